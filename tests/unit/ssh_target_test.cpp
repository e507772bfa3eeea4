/*
 * Tests opening SSH connections and shells on a target host, in steps of growing realism. Host
 * parsing, fingerprints and key handlers are tested without a network, timeouts and dial errors
 * with local listeners, and logins and shells against a real server. The last tests send the same
 * calls through an agent process and an in-process bridge, which the suite must start before a
 * route can name the agent. The test thread drives each asynchronous call to its end with
 * rt::block_on, and OpenShell gathers a shell's output and its close reason.
 */
#include "ssh_target.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <random>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "bridge.hpp"
#include "rt/channel.hpp"
#include "rt/http.hpp"
#include "rt/json.hpp"
#include "test_files.hpp"
#include "test_sshd.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using ssh_target::CloseReason;
using ssh_target::TargetHost;

// Wraps plain bytes as terminal input and leaves the other two members empty.
ssh_target::Input keys(std::string bytes) {
    return ssh_target::Input{std::move(bytes), {}, {}};
}

TEST(TargetHostJson, ReadsTheThreeMembersOrTheTripleAndRefusesTheRestWithoutThrowing) {
    struct Case {
        const char* doc;
        const char* failure;  // nullptr: reads as db1, 22, alice
    };
    // Members may come in any order and unknown ones are ignored, while the array form needs
    // exactly three elements. The port has to be a JSON number that fits 16 bits, so both 70000
    // and "22" are refused.
    const Case cases[] = {
        {R"({"host":"db1","port":22,"username":"alice"})", nullptr},
        {R"({"username":"alice","extra":[1],"port":22,"host":"db1"})", nullptr},
        {R"(["db1",22,"alice"])", nullptr},
        {R"({"host":"db1","port":22,"user":"alice"})", "missing field `username`"},
        {R"({"host":"db1","port":70000,"username":"alice"})", "port"},
        {R"({"host":"db1","port":"22","username":"alice"})", "port"},
        {R"(["db1",22])", "invalid length 2"},
        {R"(["db1",22,"alice",1])", "invalid length 4"},
        {R"("db1:22")", "invalid type"},
    };
    for (const auto& c : cases) {
        auto j = rt::json::Json::parse(c.doc);
        auto t = TargetHost::from_json(j);
        if (c.failure == nullptr) {
            ASSERT_TRUE(t.ok()) << c.doc;
            EXPECT_EQ(*t, (TargetHost{"db1", 22, "alice"})) << c.doc;
        } else {
            ASSERT_FALSE(t.ok()) << c.doc;
            // Looks for a fragment, so the rest of the error wording may change as long as the
            // culprit is still named.
            EXPECT_NE(t.error().message.find(c.failure), std::string::npos)
                << c.doc << ": " << t.error().message;
        }
    }
    // Writing always uses the object form with host first, whichever form was read.
    EXPECT_EQ(rt::json::dump((TargetHost{"db1", 22, "alice"}).to_json()),
              R"({"host":"db1","port":22,"username":"alice"})");
}

// Public keys with the fingerprints `ssh-keygen -l -E sha256` shows for them.
struct KeyVector {
    const char* type;
    const char* base64;
    const char* fingerprint;
};
const KeyVector kKeys[] = {
    {"ssh-ed25519", "AAAAC3NzaC1lZDI1NTE5AAAAIHVidB3cmkI3wNgv6mBciffqeNa1EVz7rIGiv0m1rBPp",
     "eD7u2KxqAnhY2pMB0qUV7l1YOcNmG4WDT6ch1zAaWs0"},
    {"ecdsa-sha2-nistp256",
     "AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBB/fyIyG4ntHdiG8JM9PjZoCjvf3rASD94S3tJ3g1zm/"
     "TjiYuHBTF"
     "oKm1Uw6cw27To3znSJxqZEmrWI9N2hoqd8=",
     "qEMAShvFPzWpyROgwOjyxYtn68j+Jw+BxEyHAylA1xA"},
};

// Owns one imported libssh key and frees it at the end of the scope. The pointer starts as null,
// so a test can see that an import failed.
struct Key {
    ssh_key key = nullptr;
    explicit Key(const KeyVector& v) {
        ssh_pki_import_pubkey_base64(v.base64, ssh_key_type_from_name(v.type), &key);
    }
    ~Key() { ssh_key_free(key); }
};

TEST(Fingerprint, IsUnpaddedBase64OfTheSha256WithoutPrefix) {
    for (const auto& v : kKeys) {
        Key k(v);
        ASSERT_NE(k.key, nullptr) << v.type;
        const std::string fp = ssh_target::sha256_fingerprint(k.key);
        EXPECT_EQ(fp, v.fingerprint) << v.type;
        // A SHA-256 digest has 32 bytes. Base64 turns them into 44 characters, the last of which
        // is padding, and 43 remain without it.
        EXPECT_EQ(fp.size(), 43u);
        EXPECT_EQ(fp.find('='), std::string::npos);
    }
}

TEST(ServerKeyHandlers, RelayClientHandlerComparesByteForByte) {
    Key k(kKeys[0]);
    const std::string fp = kKeys[0].fingerprint;
    std::string one_off = fp;
    // Swaps one character for another valid one and keeps the length. The test for 'A' makes sure
    // that the new character really differs.
    one_off[10] = one_off[10] == 'A' ? 'B' : 'A';
    struct Case {
        std::optional<std::string> expected;
        bool accepted;
    };
    // No expectation accepts any key, but an empty string is an expectation that no key meets.
    // Padding, the usual prefix or a missing first character are not forgiven either.
    const Case cases[] = {
        {std::nullopt, true},     {fp, true},
        {one_off, false},         {fp + "=", false},
        {"SHA256:" + fp, false},  {fp.substr(1), false},
        {std::string(""), false}, {kKeys[1].fingerprint, false},
    };
    for (const auto& c : cases) {
        ssh_target::RelayClientHandler h{c.expected};
        EXPECT_EQ(h.check_server_key(k.key), c.accepted) << c.expected.value_or("(any)");
    }
}

TEST(ServerKeyHandlers, ObservingHandlerRecordsTheLastKeyAndAccepts) {
    Key a(kKeys[0]);
    Key b(kKeys[1]);
    // The record is held through a shared pointer, so it can be read apart from the handler that
    // fills it.
    ssh_target::ObservingHandler h{std::make_shared<ssh_target::ObservingHandler::Seen>()};
    EXPECT_TRUE(h.check_server_key(a.key));
    EXPECT_TRUE(h.check_server_key(b.key));
    // The fingerprint is guarded by this mutex, and a reader has to hold it just as the handler's
    // side would.
    std::lock_guard lock(h.seen->mutex);
    EXPECT_EQ(h.seen->fingerprint, std::optional<std::string>(kKeys[1].fingerprint));
}

// A listener that accepts and never says anything.
struct SilentServer {
    // Declared first, because the acceptor and the sockets are built on it and have to be
    // destroyed before it.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor;
    // Keeps accepted sockets open. If they were destroyed, the client would see the connection
    // close instead of a silent server.
    std::vector<boost::asio::ip::tcp::socket> held;
    std::thread thread;
    // Port 0 lets the system choose a free port, which port() then reports.
    explicit SilentServer(const char* address) : acceptor(io, {boost::asio::ip::make_address(address), 0}) {
        // The first accept must be queued before the thread starts, since run() returns at once
        // when there is nothing to do.
        accept();
        thread = std::thread([this] { io.run(); });
    }
    ~SilentServer() {
        // The thread has to leave run() and be joined before the members it uses are destroyed.
        io.stop();
        thread.join();
    }
    void accept() {
        acceptor.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket s) {
            // An error ends the chain of accepts. After a success, the handler queues the next one
            // itself.
            if (ec) return;
            held.push_back(std::move(s));
            accept();
        });
    }
    std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

// Accepts any server key, so a failure has to come from dialling or from the handshake. It calls
// the inner function to pass its own time limit, which lets a timeout be tested in 300 ms.
rt::Result<ssh_target::Opened> open_any(const TargetHost& target, rt::Clock::duration limit) {
    return rt::block_on(ssh_target::detail::open_checked(
        dial::Route::direct(), target, [](ssh_key) { return true; }, limit));
}

TEST(Open, AServerThatNeverSpeaksTimesOutWithTheLabelAndRoute) {
    for (const char* address : {"127.0.0.1", "::1"}) {
        SilentServer server(address);
        TargetHost target{address, server.port(), "alice"};
        auto r = open_any(target, 300ms);
        ASSERT_FALSE(r.ok());
        // Address and port are joined by a plain colon for IPv6 too: ::1 and port 4000 would read
        // "::1:4000", without brackets.
        EXPECT_EQ(r.error().message, "SSH handshake with " + std::string(address) + ":" +
                                         std::to_string(server.port()) + " (direct) timed out");
    }
}

TEST(Open, AnUnreachableTargetFailsWithTheDialMessageAlone) {
    boost::asio::io_context io;
    // Binding to port 0 and closing again yields a port number on which nobody is listening, so
    // the connection is refused at once and the limit plays no part.
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const std::uint16_t port = probe.local_endpoint().port();
    probe.close();
    auto r = open_any({"127.0.0.1", port, "alice"}, 5s);
    ASSERT_FALSE(r.ok());
    // The message must start with the dial error, with no handshake label before it. The system's
    // reason after the colon is left open.
    EXPECT_EQ(r.error().message.rfind("could not reach 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u)
        << r.error().message;
}

// ---------------------------------------------------------------------------------------------------------
// Against a real OpenSSH server on loopback, with a password account created for these tests.

using test_sshd::RealServer;

TEST_F(RealServer, OnlyTheExpectedKeyConnectsWhenOneIsGiven) {
    ASSERT_EQ(fingerprint.size(), 43u);
    std::string one_off = fingerprint;
    // Changes one character in place, so the refusal comes from the comparison and not from a
    // wrong length.
    one_off[5] = one_off[5] == 'A' ? 'B' : 'A';
    struct Case {
        std::optional<std::string> expected;
        bool ok;
    };
    // The "x" case shows that having the right fingerprint as a prefix is not enough.
    const Case cases[] = {{std::nullopt, true},
                          {fingerprint, true},
                          {one_off, false},
                          {fingerprint + "x", false},
                          {"SHA256:" + fingerprint, false}};
    for (const auto& c : cases) {
        auto r = rt::block_on(
            ssh_target::open(dial::Route::direct(), target(), ssh_target::RelayClientHandler{c.expected}));
        if (c.ok) {
            ASSERT_TRUE(r.ok()) << r.error().message;
            // The fingerprint is reported even when none was expected, so a caller can learn it on
            // a first connection.
            EXPECT_EQ(r->connection.server_fingerprint(), fingerprint);
            // A direct route has no agent to hold on to, so the guard stays empty.
            EXPECT_FALSE(r->guard.has_value());
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().message, "SSH handshake with 127.0.0.1:" + std::to_string(port) +
                                             " (direct) failed: Unknown server key");
        }
    }
}

TEST_F(RealServer, PasswordLoginTellsARefusedPasswordFromSuccess) {
    // Each password gets a connection of its own, so a refused attempt cannot affect the next one.
    for (const bool right : {false, true}) {
        auto opened =
            rt::block_on(ssh_target::open(dial::Route::direct(), target(), ssh_target::RelayClientHandler{}));
        ASSERT_TRUE(opened.ok()) << opened.error().message;
        auto r =
            rt::block_on(ssh_target::password_login(opened->connection, target(), right ? password : "nope"));
        if (right) {
            EXPECT_TRUE(r.ok()) << r.error().message;
        } else {
            ASSERT_FALSE(r.ok());
            // The message names the user and the host but leaves out the port.
            EXPECT_EQ(r.error().message, "authentication failed for " + user + "@127.0.0.1");
        }
    }
}

// A shell with its queues, as a relay session holds it.
struct OpenShell {
    rt::Receiver<std::string> output;
    rt::OneshotReceiver<CloseReason> close_reason;
    std::optional<ssh_target::Shell> shell;
    // Grows over all calls of read_until. Text found earlier satisfies a later search at once, so
    // a test that looks for the same text again has to clear it first.
    std::string seen;

    // Output until `needle` appears (or the limit passes); everything read so far.
    const std::string& read_until(std::string_view needle, std::chrono::milliseconds limit = 20s) {
        rt::block_on(
            [](OpenShell* self, std::string needle, std::chrono::milliseconds limit) -> rt::Task<void> {
                // One deadline covers the whole search. Output that keeps trickling in does not
                // extend it.
                const auto deadline = rt::Clock::now() + limit;
                auto bell = self->output.bell();
                while (self->seen.find(needle) == std::string::npos) {
                    // Takes everything already queued before it waits, and goes back to the search
                    // after each piece.
                    auto r = self->output.try_recv();
                    if (r.item()) {
                        self->seen += *r.value;
                        continue;
                    }
                    // Stops when the sender is gone or the time is up. The result looks the same
                    // as on success, so callers check the returned text for what they need.
                    if (r.closed() || !co_await bell->wait_until(deadline)) break;
                }
            }(this, std::string(needle), limit));
        return seen;
    }
    // The close reason, nullopt for a sender closed without one, or "timeout".
    std::variant<std::monostate, CloseReason, std::string> end(std::chrono::milliseconds limit = 30s) {
        return rt::block_on([](OpenShell* self, std::chrono::milliseconds limit)
                                -> rt::Task<std::variant<std::monostate, CloseReason, std::string>> {
            const auto deadline = rt::Clock::now() + limit;
            auto bell = rt::Doorbell::make();
            // Attached before the first look, so a reason that arrives between looking and waiting
            // still rings the bell.
            self->close_reason.attach(bell);
            for (;;) {
                auto r = self->close_reason.try_recv();
                // Three outcomes are kept apart: a reason was sent, the sender went away without
                // one, or neither happened in time.
                if (r.item()) co_return *r.value;
                if (r.closed()) co_return std::monostate{};
                if (!co_await bell->wait_until(deadline)) co_return std::string("timeout");
            }
        }(this, limit));
    }
};

// Opens a shell over a direct route without expecting a certain key. On failure the shell is empty
// and the error is dropped, so a test that needs the message calls connect_and_open_shell itself.
OpenShell open_shell(const TargetHost& target, const std::string& password, std::uint32_t cols = 80,
                     std::uint32_t rows = 24) {
    auto [otx, orx] = rt::channel<std::string>();
    auto [ctx, crx] = rt::oneshot<CloseReason>();
    // Both senders are moved into the call, leaving none here. A sender kept in this function
    // would delay the closing of the queues that read_until and end watch for.
    auto shell = rt::block_on(ssh_target::connect_and_open_shell(
        dial::Route::direct(), target, password, std::nullopt, std::move(otx), std::move(ctx), cols, rows));
    OpenShell s{std::move(orx), std::move(crx), std::nullopt, {}};
    if (shell) s.shell.emplace(std::move(*shell));
    return s;
}

TEST_F(RealServer, ShellCarriesInputOutputAndResizes) {
    auto s = open_shell(target(), password, 0, 0);
    ASSERT_TRUE(s.shell);
    EXPECT_EQ(s.shell->server_fingerprint, fingerprint);
    // The terminal echoes the typed line, which contains "$((40+2))". "done-42" therefore appears
    // only once the shell has run the command and computed the sum.
    s.shell->input.send(keys("stty size; echo done-$((40+2))\r"));
    EXPECT_NE(s.read_until("done-42").find("1 1\r\n"), std::string::npos) << "0x0 asks for 1x1";
    // Resizes and input travel on separate queues: ask until the new size shows.
    auto size_becomes = [&](ssh_target::TermSize size, const std::string& shown) {
        s.shell->resize.send(size);
        for (int i = 0; i < 20; ++i) {
            // Only the first five characters, "size-", are used below. In round 3 the shell is
            // sent "echo size-$((3))" and the test waits for "size-3", which the echoed input
            // cannot produce.
            const std::string marker = "size-" + std::to_string(i) + "-" + shown.substr(0, 1);
            // Drops the output of earlier rounds, so an old size cannot be mistaken for the new
            // one.
            s.seen.clear();
            s.shell->input.send(
                keys("stty size; echo " + marker.substr(0, 5) + "$((" + std::to_string(i) + "))\r"));
            const auto& out = s.read_until(marker.substr(0, 5) + std::to_string(i) + "\r\n");
            if (out.find("\r" + shown + "\r\n") != std::string::npos) return true;
        }
        return false;
    };
    // Only the size given at opening is raised to 1x1; a later resize is sent on unchanged.
    EXPECT_TRUE(size_becomes({0, 0}, "0 0")) << "a later 0x0 passes as it is";
    // A size is given as columns and rows, but stty prints rows first, so 132 by 40 shows as "40
    // 132".
    ASSERT_TRUE(size_becomes({132, 40}, "40 132"));
    // Standard error of the shell goes to the terminal too (with a PTY the server sends no extended data).
    s.shell->input.send(keys("echo to-stderr-$((3*3)) >&2\r"));
    EXPECT_NE(s.read_until("to-stderr-9\r\n").find("to-stderr-9\r\n"), std::string::npos);
}

TEST_F(RealServer, HowTheShellEndedIsReportedOnce) {
    struct Case {
        const char* command;
        std::variant<std::monostate, CloseReason, std::string> reason;
    };
    // Exiting with status 3 still counts as a normal end. A shell that kills itself ends by a
    // signal, which is reported as a lost connection.
    const Case cases[] = {
        {"exit 3\r", CloseReason::Exited}, {"kill -9 $$\r", CloseReason::Lost},  // a signal, no exit status
    };
    for (const auto& c : cases) {
        auto s = open_shell(target(), password);
        ASSERT_TRUE(s.shell);
        // Waits for the prompt, so that the command reaches a shell that is ready for it.
        s.read_until("$ ");
        s.shell->input.send(keys(c.command));
        // A timeout would come back as a string and so fail the comparison with either reason.
        EXPECT_EQ(s.end(), c.reason) << c.command;
        // The pump is gone: its output sender too, and input now fails.
        s.read_until("never", 2s);
        EXPECT_FALSE(s.shell->input.send(keys("ls\r"))) << c.command;
    }
}

TEST_F(RealServer, DroppingTheInputEndsThePumpPolitelyWithoutAReason) {
    auto s = open_shell(target(), password);
    ASSERT_TRUE(s.shell);
    s.read_until("$ ");
    // Gives up the sending side of the input. The pump takes the closed queue as a request to
    // disconnect, not as a failure.
    s.shell->input.reset();
    EXPECT_TRUE(std::holds_alternative<std::monostate>(s.end())) << "no close reason is sent";
    std::string log;
    // The server writes its log in its own time, so the test looks up to 50 times at 100 ms
    // intervals, about 5 s in all.
    for (int i = 0; i < 50; ++i) {
        log = sshd_log();
        if (log.find("session ended by relay") != std::string::npos) break;
        std::this_thread::sleep_for(100ms);
    }
    // The number before the text is the reason code in the SSH disconnect message; 11 means that
    // the application ended the connection.
    EXPECT_NE(log.find(":11: session ended by relay"), std::string::npos) << log;
}

TEST_F(RealServer, OpeningFailuresReportTheirStep) {
    auto s = open_shell(target(), "wrong password");
    EXPECT_FALSE(s.shell);
    // A failed opening must not leave the other side waiting for a reason: the queue closes within
    // a second.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(s.end(1s))) << "the close-reason sender is released";
    // Opens once more without the helper, because the helper drops the error that is checked here.
    auto [otx, orx] = rt::channel<std::string>();
    auto [ctx, crx] = rt::oneshot<CloseReason>();
    auto r = rt::block_on(ssh_target::connect_and_open_shell(
        dial::Route::direct(), target(), "wrong", std::nullopt, std::move(otx), std::move(ctx), 80, 24));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "authentication failed for " + user + "@127.0.0.1");
}

// The count includes the entries "." and ".." and the descriptor used to read the directory. These
// are the same in each call, so only the difference between two counts has a meaning.
int open_descriptors() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d) != nullptr) ++n;
        ::closedir(d);
    }
    return n;
}

TEST_F(RealServer, ConnectionsLeaveNoDescriptorBehind) {
    // Every way a connection ends: refused key, refused password, polite end, exit, lost.
    auto cycle = [&] {
        (void)rt::block_on(
            ssh_target::open(dial::Route::direct(), target(), ssh_target::RelayClientHandler{"x"}));
        (void)open_shell(target(), "wrong");
        {
            // The inner scope destroys the shell before the next connection is opened.
            auto s = open_shell(target(), password);
            s.read_until("$ ");
            s.shell->input.reset();
            s.end();
        }
        for (const char* cmd : {"exit\r", "kill -9 $$\r"}) {
            auto s = open_shell(target(), password);
            s.read_until("$ ");
            s.shell->input.send(keys(cmd));
            s.end();
        }
    };
    cycle();  // warm-up: the runtime's own descriptors
    // Connections finish closing in the background after end() returns, so the count waits for
    // them to settle.
    std::this_thread::sleep_for(500ms);
    const int before = open_descriptors();
    // Repeating the cycle makes a leak plain: one descriptor left per cycle would raise the count
    // by three.
    for (int i = 0; i < 3; ++i) cycle();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(open_descriptors(), before);
}

// ---------------------------------------------------------------------------------------------------------
// Through an agent: the relay's /v1/bridge served in-process and the scripted agent of the integration
// tests as the registered host; the agent carries the SSH bytes to the test server.

class ThroughAgent : public RealServer {
protected:
    // The bridge and the agent are started once and shared by all tests of the suite, so each test
    // has to leave the agent free for the next.
    static inline bridge::BridgeState bridge_state;
    static inline std::shared_ptr<rt::Doorbell> stop_serving;
    // Stays at -1 until the fork. The teardown checks for a positive value, since kill with -1
    // would signal every process it is allowed to reach.
    static inline pid_t agent = -1;
    static inline std::string agent_id;
    static inline std::string agent_password;

    static void SetUpTestSuite() {
        RealServer::SetUpTestSuite();
        bridge_state = bridge::BridgeState{std::nullopt, "agent-test-token", bridge::new_bridge_store(),
                                           bridge::new_web_tokens()};
        auto acceptor = rt::http::bind(rt::default_executor(), "127.0.0.1:0");
        ASSERT_TRUE(acceptor.ok());
        const auto bridge_port = acceptor->local_endpoint().port();
        // The server runs until this bell rings: the last argument to serve is a coroutine that
        // finishes when it does.
        stop_serving = rt::Doorbell::make();
        rt::spawn(rt::http::serve(
            std::move(*acceptor), std::make_shared<const rt::http::Router>(bridge::routes(bridge_state)),
            [](std::shared_ptr<rt::Doorbell> b) -> rt::Task<void> { co_await b->wait(); }(stop_serving)));

        const std::string here = __FILE__;
        // Cuts the source path at its last "/tests/" to find the project root:
        // "/src/tests/unit/x.cpp" gives "/src". This needs a compiler that is given the file with
        // its directories.
        const std::string script = here.substr(0, here.rfind("/tests/")) + "/tests/integration/lib/agent.mjs";
        // Carries the agent's standard output to the test, which reads the registration from it.
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        agent = ::fork();
        if (agent == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            // Runs in the child, which then becomes the agent. If node cannot be started, the
            // child leaves through _exit without running the test program's cleanup.
            const std::string url = "ws://127.0.0.1:" + std::to_string(bridge_port);
            ::execlp("node", "node", script.c_str(), "--url", url.c_str(), "--token", "agent-test-token",
                     nullptr);
            ::_exit(127);
        }
        ::close(out[1]);
        // The parent has closed its own writing end, so if the agent dies early, the read loop
        // sees the end of the pipe instead of blocking for ever.
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        // The first line the agent prints is a JSON object with the ID and password it was given.
        // Any other output is shown in the failure message.
        auto registered = rt::json::parse_strict(line);
        ASSERT_TRUE(registered.ok()) << "agent said: " << line;
        agent_id = (*registered)["id"].get<std::string>();
        agent_password = (*registered)["password"].get<std::string>();
    }
    static void TearDownTestSuite() {
        if (agent > 0) {
            ::kill(agent, SIGTERM);
            ::waitpid(agent, nullptr, 0);
        }
        // The bell does not exist if the setup stopped before making it.
        if (stop_serving) stop_serving->ring();
        RealServer::TearDownTestSuite();
    }
    // The default is evaluated at each call, so it yields the password stored during setup and not
    // the empty initial value.
    static dial::Route route(std::string password = agent_password) {
        return dial::Route::agent(bridge_state, agent_id, std::move(password));
    }
};

TEST_F(ThroughAgent, AShellWorksAndTheAgentIsFreeAgainOnceItEnds) {
    // The host takes one viewer at a time: the second shell only opens if the first one released it.
    for (int round = 0; round < 2; ++round) {
        auto [otx, orx] = rt::channel<std::string>();
        auto [ctx, crx] = rt::oneshot<CloseReason>();
        // The expected fingerprint is passed here, so the opening also proves that the key seen
        // through the agent is the server's own.
        auto shell = rt::block_on(ssh_target::connect_and_open_shell(route(), target(), password, fingerprint,
                                                                     std::move(otx), std::move(ctx), 80, 24));
        ASSERT_TRUE(shell.ok()) << "round " << round << ": " << shell.error().message;
        OpenShell s{std::move(orx), std::move(crx), std::move(*shell), {}};
        s.shell->input.send(keys("echo via-agent-$((5*5))\r"));
        EXPECT_NE(s.read_until("via-agent-25\r\n").find("via-agent-25\r\n"), std::string::npos);
        s.shell->input.send(keys("exit\r"));
        // The close reason is the same as over a direct route: the agent in between does not turn
        // a normal exit into a lost connection.
        EXPECT_EQ(s.end(), (std::variant<std::monostate, CloseReason, std::string>(CloseReason::Exited)));
        s.read_until("never", 3s);  // until the pump has let everything go
    }
}

TEST_F(ThroughAgent, FailuresNameTheAgentAndReleaseIt) {
    const std::string label = "127.0.0.1:" + std::to_string(port);
    // The expected value has the right length of 43, so it is refused for its content.
    auto refused = rt::block_on(
        ssh_target::open(route(), target(), ssh_target::RelayClientHandler{std::string(43, 'A')}));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message,
              "SSH handshake with " + label + " (via agent " + agent_id + ") failed: Unknown server key");

    // This fails while pairing with the agent, before any SSH handshake, so the message names the
    // agent and not the target's address.
    auto wrong = rt::block_on(ssh_target::open(route("000000"), target(), ssh_target::RelayClientHandler{}));
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().message.rfind("could not reach the target through agent " + agent_id + ": ", 0),
              0u)
        << wrong.error().message;

    // After the refused handshake the agent was released: the next opening pairs again.
    auto again =
        rt::block_on(ssh_target::open(route(), target(), ssh_target::RelayClientHandler{fingerprint}));
    EXPECT_TRUE(again.ok()) << again.error().message;
}

}  // namespace
