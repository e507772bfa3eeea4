// Dialing targets directly and through agents, and the file-descriptor adapters that hand a dialed stream
// to libraries, with plain bytes over loopback. The last test runs the whole agent path against real peers:
// an in-process HTTP server with the bridge route, the scripted Node agent and an OpenSSH server.
#include "dial.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "bridge.hpp"
#include "rt/http.hpp"
#include "rt/json.hpp"
#include "test_io.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
namespace asio = boost::asio;
using boost::system::error_code;

namespace {

using test_io::read_exact;
using test_io::write_all;

bridge::BridgeState make_state() {
    // Tests that need the token read it back from state.auth_token instead of repeating this text.
    return test_support::make_bridge_state("dial-test-token");
}

// A loopback listener on a free port, plain POSIX.
struct Listener {
    // -1 means closed, which lets close() run early and again from the destructor without closing
    // a number that may by then belong to something else.
    int fd = -1;
    std::uint16_t port = 0;
    explicit Listener(int backlog = 16) {
        // Close-on-exec keeps the listener out of the programs that Child starts; an inherited
        // copy would hold the port open after this object is gone.
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd, backlog), 0);
        // The port was left at 0 for bind, so the kernel chose one; getsockname reads it back, in
        // network byte order.
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() { close(); }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// Everything until the end of the stream.
std::string read_to_end(int fd) {
    // Blocks until the peer ends its writing side. A read error ends the loop just like a normal
    // end, so callers judge by the bytes they got.
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r <= 0) return out;
        out.append(buf, static_cast<std::size_t>(r));
    }
}

// Accepts one connection and echoes it; at the end of its input it shuts its own writing side. Its end also
// comes when the test does, even one that stopped early and left its side open.
struct EchoServer {
    Listener listener;
    // The accepted descriptor, or -1 before there is one. The thread sets it and the destructor
    // reads it, hence the atomic.
    std::atomic<int> accepted{-1};
    std::thread thread;
    EchoServer() {
        // Started in the constructor's body, when the listener and the atomic it uses are already
        // built.
        thread = std::thread([this] {
            int c = ::accept(listener.fd, nullptr, nullptr);
            // Reached when the destructor shuts the listener down before a client came.
            if (c < 0) return;
            accepted = c;
            char buf[65536];
            for (;;) {
                ssize_t r = ::read(c, buf, sizeof buf);
                if (r <= 0) break;
                if (!write_all(c, buf, static_cast<std::size_t>(r))) break;
            }
            ::shutdown(c, SHUT_WR);  // closed by the destructor, so its number cannot be reused meanwhile
        });
    }
    ~EchoServer() {
        ::shutdown(listener.fd, SHUT_RDWR);
        // Shutting down the listener wakes a thread waiting in accept; shutting down the
        // connection wakes one waiting in read or write. Without both, the join could wait
        // forever.
        int c = accepted.load();
        if (c >= 0) ::shutdown(c, SHUT_RDWR);
        thread.join();
        // Read again after the join, when the thread can no longer change it, and closed only now
        // that nobody uses the number.
        c = accepted.load();
        if (c >= 0) ::close(c);
    }
};

// The byte pattern would repeat every 256 bytes but for the i / 977 term, which shifts it by one
// every 977 bytes: byte 977 is 244 where the plain product would give 243. A lost, repeated or
// swapped buffer of 4096 or 65536 bytes therefore shows up as a mismatch.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
    return s;
}

rt::Result<dial::Dialed> dial_now(dial::Route route, std::string host, std::uint16_t port,
                                  std::chrono::steady_clock::duration limit = 5s) {
    // Runs the dialing coroutine to its end while the test's thread waits, so the tests can stay
    // plain blocking code.
    return rt::block_on(dial::dial(std::move(route), std::move(host), port, limit));
}

// An in-process host that echoes every binary frame of its attached tunnel and records the detaches.
struct EchoHost {
    // A copy that still shares the host table with the test's own state, since hosts is held by
    // pointer; the tests look the host up through either one.
    bridge::BridgeState state;
    std::string id;
    std::string password = "agent-pw";
    // Shared with the spawned task, which may still be running when this object is destroyed.
    std::shared_ptr<std::atomic<int>> detaches = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<std::uint64_t>> last_detach = std::make_shared<std::atomic<std::uint64_t>>(0);

    explicit EchoHost(bridge::BridgeState s) : state(std::move(s)) {
        auto [tx, rx] = rt::channel<bridge::ToHost>();
        auto reg = rt::block_on(bridge::register_host(state, std::move(tx), std::nullopt, password));
        id = reg->id;
        // The task owns the receiving end of the queue and runs until that queue ends.
        rt::spawn(run(std::move(rx), detaches, last_detach), "echo host");
    }
    // Static, with all it needs passed as parameters, so that the task holds no pointer to the
    // EchoHost.
    static rt::Task<void> run(rt::Receiver<bridge::ToHost> q, std::shared_ptr<std::atomic<int>> detaches,
                              std::shared_ptr<std::atomic<std::uint64_t>> last_detach) {
        rt::Sender<rt::WsMessage> viewer;
        while (auto item = co_await q.recv()) {
            if (auto* a = std::get_if<bridge::ToHost::Attach>(&item->item)) {
                // The attach brings the sender that leads back to the viewer; until then there is
                // nobody to echo to.
                viewer = std::move(a->viewer);
            } else if (auto* f = std::get_if<bridge::ToHost::Frame>(&item->item)) {
                // Text frames are dropped: the pairing itself sends some, and an echo of those
                // would mix into the tunnel's bytes.
                if (f->message.kind == rt::WsKind::Binary && viewer) viewer.send(std::move(f->message));
            } else {
                viewer.reset();
                // Stored before the counter goes up, so whoever sees the new count also finds the
                // pairing that belongs to it.
                last_detach->store(std::get<bridge::ToHost::Detach>(item->item).pairing);
                ++*detaches;
            }
        }
    }
    // Releases run in their own time after a guard is dropped, so the tests wait for the count
    // instead of reading it once.
    bool wait_detaches(int n, std::chrono::milliseconds limit = 3000ms) const {
        auto deadline = rt::Clock::now() + limit;
        while (detaches->load() < n) {
            if (rt::Clock::now() > deadline) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }
    // value() requires that the host is still registered.
    bool viewer_active() const { return state.hosts->get(id).value().viewer_active; }
};

// ---------------------------------------------------------------------------------------------------------
// dial::dial

TEST(Dial, RoutesDescribeThemselves) {
    EXPECT_EQ(dial::Route::direct().describe(), "direct");
    EXPECT_EQ(dial::Route::agent(make_state(), "123456789", "pw").describe(), "via agent 123456789");
}

TEST(Dial, ADirectDialToAClosedPortIsRefusedAtOnce) {
    std::uint16_t port;
    {
        // Opened and dropped again just to learn a port number on which nothing listens any more.
        Listener gone;
        port = gone.port;
    }
    auto started = rt::Clock::now();
    auto r = dial_now(dial::Route::direct(), "127.0.0.1", port, 10s);
    ASSERT_FALSE(r);
    // 111 is Linux's number for ECONNREFUSED.
    EXPECT_EQ(r.error().message,
              "could not reach 127.0.0.1:" + std::to_string(port) + ": Connection refused (os error 111)");
    // Half of the dial's own 10 s limit, so a refusal that was only reported as the limit ran out
    // would fail here.
    EXPECT_LT(rt::Clock::now() - started, 5s);
}

TEST(Dial, ADirectDialThatIsNeverAnsweredTimesOut) {
    // A loopback listener that never accepts, with its tiny queue already full: the kernel drops further
    // SYNs, so the connect neither succeeds nor fails until the limit.
    Listener stalled(0);
    std::vector<int> fillers;
    // Non-blocking, because the later ones of these connects would get no answer and would hang
    // the test itself.
    for (int i = 0; i < 4; ++i) { fillers.push_back(test_io::connect_loopback(stalled.port, SOCK_NONBLOCK)); }
    // Gives the kernel time to finish the handshakes that fill the queue before the dial under
    // test begins.
    std::this_thread::sleep_for(100ms);
    auto started = rt::Clock::now();
    auto r = dial_now(dial::Route::direct(), "127.0.0.1", stalled.port, 300ms);
    auto took = rt::Clock::now() - started;
    for (int c : fillers) ::close(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "connect to 127.0.0.1:" + std::to_string(stalled.port) + " timed out");
    // Ten milliseconds of slack for clock and timer rounding.
    EXPECT_GE(took, 290ms);
}

// The resolver the RDP client's blocking open shares with dial(): the addresses and the failure text.
TEST(Dial, TheSharedResolverGivesAddressesOrItsFailureText) {
    auto literal = dial::resolve("127.0.0.1", 4711);
    ASSERT_TRUE(literal) << literal.error().message;
    // A literal address needs no lookup and gives exactly one endpoint.
    ASSERT_EQ(literal->size(), 1U);
    EXPECT_EQ(literal->front(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 4711));
    // The .invalid domain is reserved and never resolves, whatever name server the machine uses.
    auto unknown = dial::resolve("no-such-host.invalid", 4711);
    ASSERT_FALSE(unknown);
    // rfind with position 0 tests for a prefix; the rest of the message is the system's own
    // wording and may differ.
    EXPECT_EQ(unknown.error().message.rfind("failed to lookup address information: ", 0), 0U)
        << unknown.error().message;
}

TEST(Dial, ADirectStreamCarriesBytesBothWays) {
    EchoServer echo;
    // A name instead of an address, so this dial also goes through the resolver.
    auto r = dial_now(dial::Route::direct(), "localhost", echo.listener.port);
    ASSERT_TRUE(r) << r.error().message;
    // A direct connection has no agent to release, so there is no guard.
    EXPECT_FALSE(r->guard);
    // The coroutine reaches its captures through the lambda object, a temporary that lasts until
    // the end of this full expression. That is long enough because block_on returns only when the
    // coroutine is done.
    auto got = rt::block_on([&]() -> rt::Task<std::string> {
        std::string out(5, '\0');
        co_await asio::async_write(r->stream, asio::buffer(std::string_view("hello")), asio::use_awaitable);
        co_await asio::async_read(r->stream, asio::buffer(out), asio::use_awaitable);
        co_return out;
    }());
    EXPECT_EQ(got, "hello");
}

TEST(Dial, AnAgentDialWithAWrongPasswordNamesTheAgentAndCounts) {
    auto state = make_state();
    EchoHost host(state);
    auto r = dial_now(dial::Route::agent(state, host.id, "wrong"), "10.0.0.1", 22);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "could not reach the target through agent " + host.id + ": incorrect password");
    // A wrong password is counted against the host, once per attempt.
    EXPECT_EQ(state.hosts->get(host.id).value().failed, 1u);
}

TEST(Dial, AHostNameHoldingNulIsRefusedOnEveryRoute) {
    auto state = make_state();
    EchoHost host(state);
    const std::string name("127.0.0.1\0.evil.example", 23);
    for (auto route : {dial::Route::direct(), dial::Route::agent(state, host.id, host.password)}) {
        auto r = dial_now(route, name, 22);
        ASSERT_FALSE(r) << route.describe();
        // The NUL is shown as \x00, so the message displays the whole name and not just the
        // harmless-looking start.
        EXPECT_EQ(r.error().message,
                  "could not reach 127.0.0.1\\x00.evil.example:22: host name contains a NUL byte")
            << route.describe();
    }
    // The host was never paired with nor told of the name.
    EXPECT_FALSE(host.viewer_active());
    // The name is refused before the password is tried, so the host's failure count does not move.
    EXPECT_EQ(state.hosts->get(host.id).value().failed, 0u);
}

TEST(Dial, AnAgentDialGivesATunnelAndAGuardThatReleasesIt) {
    auto state = make_state();
    EchoHost host(state);
    {
        auto r = dial_now(dial::Route::agent(state, host.id, host.password), "10.0.0.1", 22);
        ASSERT_TRUE(r) << r.error().message;
        ASSERT_TRUE(r->guard);
        // The first tunnel is still alive in r, and a host takes one viewer at a time.
        auto other = dial_now(dial::Route::agent(state, host.id, host.password), "10.0.0.1", 22);
        ASSERT_FALSE(other);
        EXPECT_EQ(other.error().message, "could not reach the target through agent " + host.id +
                                             ": host already has an active viewer \xe2\x80\x94 only one "
                                             "connection at a time is supported");
        auto got = rt::block_on([&]() -> rt::Task<std::string> {
            std::string out(3, '\0');
            co_await asio::async_write(r->stream, asio::buffer(std::string_view("abc")), asio::use_awaitable);
            co_await asio::async_read(r->stream, asio::buffer(out), asio::use_awaitable);
            co_return out;
        }());
        EXPECT_EQ(got, "abc");
    }
    // Leaving the block dropped the stream and its guard. The detach arrives through the host's
    // queue, so it has to be waited for.
    ASSERT_TRUE(host.wait_detaches(1));
    EXPECT_FALSE(host.viewer_active());
}

// ---------------------------------------------------------------------------------------------------------
// File-descriptor adapters

// A stream that hides the socket behind it, so that the adapters have to pump it.
int socket_family(int fd) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    return ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 ? addr.ss_family : -1;
}

// Every operation goes straight to the inner stream. What is lost is the knowledge that a plain
// TCP socket lies underneath, and this forces the adapters onto the path they use for tunnels.
struct Opaque final : dial::AsyncStream::Impl {
    explicit Opaque(dial::AsyncStream s) : inner(std::move(s)) {}
    dial::AsyncStream inner;
    rt::Executor get_executor() override { return inner.get_executor(); }
    void read_some(asio::mutable_buffer b, dial::AsyncStream::Handler h) override {
        inner.async_read_some(b, std::move(h));
    }
    void write_some(asio::const_buffer b, dial::AsyncStream::Handler h) override {
        inner.async_write_some(b, std::move(h));
    }
    void shutdown_send() override { inner.shutdown_send(); }
    void close() override { inner.close(); }
};

rt::Result<dial::Dialed> dial_opaque(std::uint16_t port) {
    auto r = dial_now(dial::Route::direct(), "127.0.0.1", port);
    // A failed dial is passed on as it is; only a working stream is wrapped.
    if (!r) return r;
    return dial::Dialed{dial::AsyncStream(std::make_unique<Opaque>(std::move(r->stream))), std::nullopt};
}

TEST(Adapters, ADirectStreamIsHandedOverAsItsOwnSocket) {
    EchoServer echo;
    auto r = dial_now(dial::Route::direct(), "127.0.0.1", echo.listener.port);
    ASSERT_TRUE(r);
    auto fd = dial::socketpair_for(std::move(*r));
    ASSERT_TRUE(fd) << fd.error().message;
    // Close-on-exec must be set on the descriptor, or each program started later would inherit it
    // and keep the connection open.
    EXPECT_NE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC, 0);
    // No pump in between: the library talks to the TCP socket directly.
    EXPECT_EQ(socket_family(*fd), AF_INET);
    ASSERT_TRUE(write_all(*fd, "ping", 4));
    char buf[4];
    ASSERT_TRUE(read_exact(*fd, buf, 4));
    EXPECT_EQ(std::string(buf, 4), "ping");
    ::close(*fd);
}

TEST(Adapters, ASocketPairCarriesEveryByteInOrderAndPassesHalfCloses) {
    EchoServer echo;
    auto r = dial_opaque(echo.listener.port);
    ASSERT_TRUE(r);
    auto fd = dial::socketpair_for(std::move(*r));
    ASSERT_TRUE(fd) << fd.error().message;
    EXPECT_NE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC, 0);

    // Far more than the socket buffers hold, and the odd 17 bytes make the last piece a partial
    // one.
    const std::string data = pattern(3 * 1024 * 1024 + 17);
    // Writing needs its own thread: the echo comes back while data is still going out, and with
    // nobody reading, both directions would fill up and stop.
    std::thread writer([&] {
        write_all(*fd, data.data(), data.size());
        ::shutdown(*fd, SHUT_WR);  // the echo server sees the end, then ends its side in turn
    });
    // Returns only after the half-close has gone through the pump to the echo server and its own
    // end has come back.
    std::string back = read_to_end(*fd);
    writer.join();
    ::close(*fd);
    EXPECT_EQ(back.size(), data.size());
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of data.
    EXPECT_TRUE(back == data);
}

TEST(Adapters, TheStreamEndingFirstStillLetsTheLibraryWrite) {
    Listener server;
    // Written by the peer thread and read only after the join.
    std::string received;
    std::thread peer([&] {
        int c = ::accept(server.fd, nullptr, nullptr);
        write_all(c, "bye", 3);
        ::shutdown(c, SHUT_WR);
        received = read_to_end(c);
        ::close(c);
    });
    auto r = dial_opaque(server.port);
    ASSERT_TRUE(r);
    auto fd = dial::socketpair_for(std::move(*r));
    ASSERT_TRUE(fd);
    // Confirms that the pumped path is the one under test.
    EXPECT_EQ(socket_family(*fd), AF_UNIX);
    char buf[3];
    ASSERT_TRUE(read_exact(*fd, buf, 3));
    EXPECT_EQ(std::string(buf, 3), "bye");
    EXPECT_EQ(::read(*fd, buf, 1), 0);  // the end of the stream came through
    // The target has ended its side, but that closes one direction only; the other must still
    // carry bytes until the library ends it.
    EXPECT_TRUE(write_all(*fd, "still here", 10));
    ::shutdown(*fd, SHUT_WR);
    peer.join();
    ::close(*fd);
    EXPECT_EQ(received, "still here");
}

TEST(Adapters, ClosingTheLibraryEndOfATunnelReleasesTheAgent) {
    auto state = make_state();
    EchoHost host(state);
    auto r = dial_now(dial::Route::agent(state, host.id, host.password), "10.0.0.1", 22);
    ASSERT_TRUE(r);
    auto fd = dial::socketpair_for(std::move(*r));
    ASSERT_TRUE(fd);
    const std::string data = pattern(200000);
    // The writer runs beside the read for the same reason as above: 200000 echoed bytes may not
    // fit into the buffers on the way.
    std::thread writer([&] { write_all(*fd, data.data(), data.size()); });
    std::string back(data.size(), '\0');
    ASSERT_TRUE(read_exact(*fd, back.data(), back.size()));
    writer.join();
    EXPECT_TRUE(back == data);
    EXPECT_TRUE(host.viewer_active());
    // A tunnel never ends by itself when the library goes: the adapter must notice and release.
    ::close(*fd);
    // Closing the descriptor is the only sign the adapter gets, and a tunnel left attached would
    // keep the host busy for every later dial.
    ASSERT_TRUE(host.wait_detaches(1));
    EXPECT_FALSE(host.viewer_active());
}

TEST(Adapters, TheOneShotSocketAcceptsOnceFromThisProcessAndCleansUp) {
    EchoServer echo;
    auto r = dial_now(dial::Route::direct(), "127.0.0.1", echo.listener.port);
    ASSERT_TRUE(r);
    auto path = dial::unix_socket_for(std::move(*r));
    ASSERT_TRUE(path) << path.error().message;
    auto dir = std::filesystem::path(*path).parent_path();
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // Only the owner may enter the directory, which keeps other users away from the socket
    // whatever the socket's own mode is.
    EXPECT_EQ(st.st_mode & 0777, 0700);

    int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; the structure was zeroed, so the path
    // stays terminated.
    std::strncpy(a.sun_path, path->c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string data = pattern(500000);
    std::thread writer([&] {
        write_all(c, data.data(), data.size());
        ::shutdown(c, SHUT_WR);
    });
    std::string back = read_to_end(c);
    writer.join();
    ::close(c);
    EXPECT_TRUE(back == data);
    // The socket is good for one connection, so its file and its private directory are both gone
    // once that has been used.
    EXPECT_FALSE(std::filesystem::exists(*path));
    EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(Adapters, TheOneShotSocketRefusesAnotherProcessAndGivesUpAfterItsLimit) {
    auto state = make_state();
    EchoHost host(state);
    auto tunnel = dial_now(dial::Route::agent(state, host.id, host.password), "10.0.0.1", 22);
    ASSERT_TRUE(tunnel);
    auto path = dial::unix_socket_for(std::move(*tunnel));
    ASSERT_TRUE(path);
    // A child process connects: it is refused (its connection ends at once) and the listener is gone.
    pid_t child = ::fork();
    if (child == 0) {
        // The child leaves through _exit, which skips the destructors and the test framework's
        // exit work that belong to the parent.
        int c = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path->c_str(), sizeof a.sun_path - 1);
        // Exit code 2 means the connect itself failed, 1 that the read gave data or an error, and
        // 0 that the connection ended cleanly without a byte.
        if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(2);
        char b;
        ::_exit(::read(c, &b, 1) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(std::filesystem::exists(*path));
    // The refusal also gives up the tunnel behind the socket, which is what makes the host free
    // for the next dial.
    ASSERT_TRUE(host.wait_detaches(1));

    auto again = dial_now(dial::Route::agent(state, host.id, host.password), "10.0.0.1", 22);
    ASSERT_TRUE(again);
    // Nobody connects this time, so the 100 ms accept limit has to remove the socket and release
    // the tunnel.
    auto unused = dial::unix_socket_for(std::move(*again), 100ms);
    ASSERT_TRUE(unused);
    ASSERT_TRUE(host.wait_detaches(2));
    EXPECT_FALSE(std::filesystem::exists(*unused));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(*unused).parent_path()));
}

// The library's end of a one-shot socket, connected.
int connect_unix(const std::string& path) {
    int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    // A failed connect is recorded but does not stop the helper; the descriptor is returned either
    // way and the caller closes it.
    EXPECT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return c;
}

// Checks the condition before the clock, so one that already holds succeeds even with a limit of
// zero. It polls every 5 ms, and the condition may be called many times.
bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    const auto deadline = rt::Clock::now() + limit;
    while (!pred()) {
        if (rt::Clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A target that accepts and never reads: the library's writes fill every buffer, then the pump's write waits
// without progress, and past the write limit the pump ends, which ends the library's blocked write too.
TEST(Adapters, AWriteToATargetThatStopsReadingEndsThePumpAfterTheWriteLimit) {
    Listener target;
    // Keeps the accepted connection open without ever reading from it; closing it would end the
    // pump for another reason than the limit.
    std::atomic<int> held{-1};
    std::thread acceptor([&] { held = ::accept(target.fd, nullptr, nullptr); });
    auto r = dial_now(dial::Route::direct(), "127.0.0.1", target.port);
    ASSERT_TRUE(r);
    // The limit counts time without progress on a write. The test keeps a reference to the control
    // so that it can ask afterwards why the pump ended.
    auto control = std::make_shared<dial::PumpControl>(300ms);
    auto path = dial::unix_socket_for(std::move(*r), 5s, control);
    ASSERT_TRUE(path);
    int c = connect_unix(*path);
    const std::string chunk(65536, 'x');
    std::atomic<bool> writer_ended{false};
    const auto started = rt::Clock::now();
    std::thread writer([&] {
        // MSG_NOSIGNAL makes a send to an ended connection return -1 instead of killing the whole
        // test program with SIGPIPE.
        while (::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {}
        writer_ended = true;
    });
    EXPECT_TRUE(wait_for([&] { return writer_ended.load(); }, 15000ms));
    const auto took = rt::Clock::now() - started;
    EXPECT_TRUE(control->write_timed_out());
    EXPECT_TRUE(wait_for([&] { return control->ended(); }, 2000ms));
    // Some bytes did reach the target's buffers first, so the write stalled midway and did not
    // fail from the start.
    EXPECT_GT(control->to_stream(), 0u);
    EXPECT_GE(took, 300ms);
    // If the pump did not end in time, this frees the blocked writer so that the join returns and
    // the failure is reported instead of a hang.
    if (!writer_ended) ::shutdown(c, SHUT_RDWR);
    writer.join();
    acceptor.join();
    ::close(c);
    if (held >= 0) ::close(held);
}

// A caller may abort before the pump exists (a socket that ended while its session was still dialing): the
// one-shot socket is then removed at once instead of waiting out its accept limit.
TEST(Adapters, AControlAbortedBeforeThePumpStartsEndsItAtOnce) {
    EchoServer echo;
    auto r = dial_now(dial::Route::direct(), "127.0.0.1", echo.listener.port);
    ASSERT_TRUE(r);
    auto control = std::make_shared<dial::PumpControl>();
    // Called before unix_socket_for has seen the control, so the abort must be remembered and not
    // just signalled to a waiting pump.
    control->abort();
    EXPECT_TRUE(control->aborted());
    // The 30 s accept limit is far above the 2 s wait below, so only the abort can explain an
    // early end.
    auto path = dial::unix_socket_for(std::move(*r), 30s, control);
    ASSERT_TRUE(path);
    EXPECT_TRUE(wait_for([&] { return control->ended(); }, 2000ms));
    EXPECT_FALSE(std::filesystem::exists(*path));
    EXPECT_FALSE(control->write_timed_out());
}

// The pump behind a one-shot socket moves a direct TCP stream's bytes in the kernel and copies any other
// stream's: both must behave the same. The parameter says whether the stream is direct TCP.
class OneShotPump : public ::testing::TestWithParam<bool> {
protected:
    // Held by the test and handed to the pump, so the counters can still be read after the pump
    // has ended.
    std::shared_ptr<dial::PumpControl> control = std::make_shared<dial::PumpControl>();

    // The library's end of a one-shot socket pumped to the target at `port` (-1 when that failed).
    int open_library(std::uint16_t port) {
        // True dials a plain TCP stream, false wraps the same kind of connection in Opaque; the
        // target sees no difference.
        auto r = GetParam() ? dial_now(dial::Route::direct(), "127.0.0.1", port) : dial_opaque(port);
        if (!r) return -1;
        auto path = dial::unix_socket_for(std::move(*r), 5s, control);
        return path ? connect_unix(*path) : -1;
    }
};

// The library starts reading late and then reads in small pieces, so its socket fills and the pump has to
// wait for it; the target's end arrives after the last byte, and the library can still answer.
TEST_P(OneShotPump, CarriesEveryByteInOrderToASlowLibraryAndPassesTheEnd) {
    Listener server;
    const std::string data = pattern(4 * 1024 * 1024 + 13);
    std::string received;
    // The peer must write in its own thread: its 4 MiB do not fit into the buffers while the
    // library's side is still asleep.
    std::thread peer([&] {
        int c = ::accept(server.fd, nullptr, nullptr);
        write_all(c, data.data(), data.size());
        ::shutdown(c, SHUT_WR);
        received = read_to_end(c);
        ::close(c);
    });
    const int c = open_library(server.port);
    ASSERT_GE(c, 0);
    std::this_thread::sleep_for(200ms);
    std::string back;
    char buf[1000];
    // Reads until the end passed on from the target; it would never finish if the pump swallowed
    // the half-close.
    for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) back.append(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == data);
    // Counts the bytes taken from the target towards the library, which must match exactly, with
    // nothing counted twice after a partial write.
    EXPECT_EQ(control->from_stream(), data.size());
    EXPECT_TRUE(write_all(c, "still here", 10));
    ::shutdown(c, SHUT_WR);
    peer.join();
    EXPECT_EQ(received, "still here");
    // Both directions have ended by now, and only then is the pump done.
    EXPECT_TRUE(wait_for([&] { return control->ended(); }, 2000ms));
    ::close(c);
}

// A target that resets the connection mid-stream ends the pump, and the library sees its connection end.
TEST_P(OneShotPump, ATargetThatResetsEndsTheLibrarysConnection) {
    Listener server;
    std::thread peer([&] {
        int c = ::accept(server.fd, nullptr, nullptr);
        write_all(c, "partial", 7);
        // A reset may throw away data that has not been read yet, so the pause lets "partial" get
        // through the pump first.
        std::this_thread::sleep_for(100ms);
        linger hard{1, 0};  // closing with linger 0 sends a reset
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(c);
    });
    const int c = open_library(server.port);
    ASSERT_GE(c, 0);
    // The library may see either a normal end or an error here; read_to_end treats both as the
    // end.
    EXPECT_EQ(read_to_end(c), "partial");
    peer.join();
    EXPECT_TRUE(wait_for([&] { return control->ended(); }, 2000ms));
    ::close(c);
}

INSTANTIATE_TEST_SUITE_P(Streams, OneShotPump, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             // Gives each run a readable suffix in place of the bare index of the
                             // parameter.
                             return info.param ? "DirectTcp" : "OtherStream";
                         });

// ---------------------------------------------------------------------------------------------------------
// Blocking streams for the RDP client

using Kind = dial::IoError::Kind;

// A view, not a copy: the text must outlive its use. A temporary string is fine inside a single
// call expression.
std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// One read of up to `size` bytes: the text read, or the failure.
dial::IoResult<std::string> read_text(dial::RdpStream& s, std::size_t size = 64) {
    std::string buf(size, '\0');
    // A single read, which may return fewer bytes than asked for. An empty text with success
    // therefore means the end of the stream, while a time-out comes back as an error.
    auto r = s.read({reinterpret_cast<std::uint8_t*>(buf.data()), buf.size()});
    if (!r) return r.error();
    buf.resize(*r);
    return buf;
}

// Puts the text in quotes and failures after the word "error", so one string comparison covers
// both outcomes and a mismatch prints what really happened.
std::string describe(const dial::IoResult<std::string>& r) {
    if (r) return "\"" + *r + "\"";
    return "error " + std::to_string(static_cast<int>(r.error().kind)) + " " + r.error().message;
}

// A connected loopback pair: the relay's end as a TcpRdpStream, and the peer's descriptor.
struct TcpPair {
    std::unique_ptr<dial::TcpRdpStream> stream;
    int peer = -1;
    TcpPair() {
        // Needed only to make the pair; it closes at the end of the constructor, and the accepted
        // connection lives on without it.
        Listener l;
        int c = test_io::connect_loopback(l.port);
        EXPECT_GE(c, 0);
        peer = ::accept(l.fd, nullptr, nullptr);
        EXPECT_GE(peer, 0);
        // The stream takes over the connecting descriptor, which is why the destructor closes only
        // the peer's.
        stream = std::make_unique<dial::TcpRdpStream>(c);
    }
    ~TcpPair() {
        if (peer >= 0) ::close(peer);
    }
    void peer_close() {
        ::close(peer);
        peer = -1;
    }
};

TEST(RdpStreams, ATcpReadThatTimesOutIsWouldBlockAndLosesNothing) {
    TcpPair p;
    ASSERT_TRUE(p.stream->set_read_timeout(50ms));
    auto started = rt::Clock::now();
    auto r = read_text(*p.stream);
    auto took = rt::Clock::now() - started;
    ASSERT_FALSE(r) << describe(r);
    EXPECT_EQ(r.error().kind, Kind::would_block) << r.error().message;
    // Slightly below the 50 ms that were set, to allow for timer rounding.
    EXPECT_GE(took, 45ms);
    EXPECT_LT(took, 5s);
    // The time-out must leave the stream usable, with the next read getting these bytes whole.
    ASSERT_TRUE(write_all(p.peer, "late", 4));
    EXPECT_EQ(describe(read_text(*p.stream)), "\"late\"");

    // Below the option's microsecond resolution a time-out is still one, not "none": the read fails
    // instead of waiting for the byte this thread sends after 5 s.
    ASSERT_TRUE(p.stream->set_read_timeout(1ns));
    std::mutex m;
    std::condition_variable cv;
    bool returned = false;
    // A safety net: if the read wrongly waits without a limit, this thread sends a byte after 5 s,
    // so the test fails instead of hanging.
    std::thread rescue([&] {
        std::unique_lock lk(m);
        if (!cv.wait_for(lk, 5s, [&] { return returned; })) write_all(p.peer, "!", 1);
    });
    auto tiny = read_text(*p.stream);
    {
        // Set under the lock, so that the rescue thread cannot miss the change between checking
        // the flag and going to sleep.
        std::lock_guard lk(m);
        returned = true;
    }
    cv.notify_all();
    rescue.join();
    ASSERT_FALSE(tiny) << describe(tiny);
    EXPECT_EQ(tiny.error().kind, Kind::would_block);
}

TEST(RdpStreams, ZeroAndNegativeTcpTimeoutsAreRefusedAndNoneWaits) {
    TcpPair p;
    // The system's socket option takes zero as "no time-out", the opposite of what a caller asking
    // for zero expects, so such values are refused and not passed on.
    for (std::chrono::nanoseconds bad : {std::chrono::nanoseconds(0ns), std::chrono::nanoseconds(-5ms)}) {
        auto r = p.stream->set_read_timeout(bad);
        ASSERT_FALSE(r) << bad.count();
        EXPECT_EQ(r.error().kind, Kind::invalid_input);
    }
    EXPECT_EQ(p.stream->set_read_timeout(0ns).error().message, "cannot set a 0 duration timeout");
    // A time-out set and removed again: the read waits for the bytes.
    ASSERT_TRUE(p.stream->set_read_timeout(10ms));
    ASSERT_TRUE(p.stream->set_read_timeout(std::nullopt));
    std::thread peer([&] {
        std::this_thread::sleep_for(150ms);
        write_all(p.peer, "waited", 6);
    });
    // The old 10 ms limit would have run out long before the bytes sent after 150 ms; getting them
    // proves it was removed.
    auto r = read_text(*p.stream);
    peer.join();
    EXPECT_EQ(describe(r), "\"waited\"");
}

TEST(RdpStreams, TcpConveniencesCarryEverythingAndTheEndOfTheStream) {
    TcpPair p;
    const std::string data = pattern(3 * 1024 * 1024 + 5);
    std::string got;
    // Reads everything before it answers, and must do so in parallel, since write_all could not
    // finish 3 MiB with nobody taking the data.
    std::thread peer([&] {
        got = read_to_end(p.peer);
        write_all(p.peer, "0123456789", 10);
        ::shutdown(p.peer, SHUT_WR);
    });
    ASSERT_TRUE(p.stream->write_all(bytes(data)));
    ASSERT_TRUE(p.stream->flush());
    ::shutdown(p.stream->native_handle(), SHUT_WR);
    std::vector<std::uint8_t> four(4);
    ASSERT_TRUE(p.stream->read_exact(four));
    EXPECT_EQ(std::string(four.begin(), four.end()), "0123");
    // Starts with one byte already in place to show that read_to_end appends: 10 sent minus 4 read
    // leaves 6, and the count leaves the '>' out.
    std::vector<std::uint8_t> rest{'>'};
    auto n = p.stream->read_to_end(rest);
    peer.join();
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(*n, 6u);
    EXPECT_EQ(std::string(rest.begin(), rest.end()), ">456789");
    EXPECT_TRUE(got == data);
    // At the end: read gives 0, read_exact fails as such.
    EXPECT_EQ(describe(read_text(*p.stream)), "\"\"");
    auto exact = p.stream->read_exact(four);
    ASSERT_FALSE(exact);
    // read reports the end as zero bytes, but read_exact was promised four and so has to fail.
    EXPECT_EQ(exact.error().kind, Kind::unexpected_eof);
}

// A registered host without a socket: the test reads its queue and plays its task by hand.
struct QueueHost {
    bridge::BridgeState state = make_state();
    std::string id;
    std::string password = "rdp-pw";
    // Everything the bridge sends to this host lands here and stays until the test takes it, which
    // lets the tests check the exact order.
    rt::Receiver<bridge::ToHost> queue;
    rt::Sender<rt::WsMessage> viewer;  // the host's side of the attached tunnel's channel
    bridge::Pairing pairing;

    QueueHost() {
        auto [tx, rx] = rt::channel<bridge::ToHost>();
        auto reg = rt::block_on(bridge::register_host(state, std::move(tx), std::nullopt, password));
        id = reg->id;
        queue = std::move(rx);
    }
    std::optional<bridge::ToHost> next(std::chrono::milliseconds wait = 3000ms) {
        auto deadline = rt::Clock::now() + wait;
        for (;;) {
            // Tries the queue before looking at the clock, so an item that is already there is
            // returned even when the wait is over.
            auto r = queue.try_recv();
            if (r.item()) return std::move(r.value);
            if (rt::Clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(1ms);
        }
    }
    // Takes the attach and the two text frames of a pairing, as the host's task would.
    void take_pairing() {
        auto attach = next();
        ASSERT_TRUE(attach);
        auto* a = std::get_if<bridge::ToHost::Attach>(&attach->item);
        ASSERT_NE(a, nullptr);
        // Keeping this sender is what keeps the tunnel open: dropping it is how the tests end the
        // stream.
        viewer = std::move(a->viewer);
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(next());  // "web_viewer", "paired"
    }
    std::unique_ptr<dial::SyncTunnel> pair() {
        auto t = rt::block_on(dial::pair(state, id, password, "10.0.0.7:3389"));
        EXPECT_TRUE(t) << t.error().message;
        if (!t) return nullptr;
        // Copied before the tunnel is moved into the SyncTunnel below, so that a test can later
        // match the detach to its pairing.
        pairing = t->pairing();
        // Takes the three items of the pairing off the queue, so the first thing a test finds
        // there is its own doing.
        take_pairing();
        return std::make_unique<dial::SyncTunnel>(state, std::move(*t));
    }
    void send(std::string bytes) { ASSERT_TRUE(viewer.send(rt::WsMessage::binary(std::move(bytes)))); }
    // The host's task is gone: its queue and the tunnel's channel both end.
    void vanish() {
        queue.close();
        viewer.reset();
    }
    bool viewer_active() const { return state.hosts->get(id).value().viewer_active; }
};

TEST(RdpStreams, ATunnelReadThatTimesOutConsumesNothing) {
    QueueHost host;
    auto tunnel = host.pair();
    ASSERT_TRUE(tunnel);
    ASSERT_TRUE(tunnel->set_read_timeout(50ms));
    auto started = rt::Clock::now();
    auto r = read_text(*tunnel);
    auto took = rt::Clock::now() - started;
    ASSERT_FALSE(r) << describe(r);
    EXPECT_EQ(r.error().kind, Kind::would_block);
    EXPECT_EQ(r.error().message, "read timed out");
    EXPECT_GE(took, 45ms);
    EXPECT_LT(took, 5s);

    // Bytes that arrive after a time-out are the next read's, and so is the rest of a frame read in part.
    host.send("abcdef");
    // One frame of six bytes feeds two reads: the first takes "ab", and the remaining four are
    // kept for the next.
    EXPECT_EQ(describe(read_text(*tunnel, 2)), "\"ab\"");
    EXPECT_EQ(describe(read_text(*tunnel, 64)), "\"cdef\"");
    EXPECT_EQ(read_text(*tunnel).error().message, "read timed out");
    // A frame that arrives while a read waits ends the wait.
    ASSERT_TRUE(tunnel->set_read_timeout(5s));
    // Sends well inside the 5 s limit while the main thread is already waiting, so the arrival has
    // to wake the read.
    std::thread sender([&] {
        std::this_thread::sleep_for(30ms);
        host.send("during");
    });
    EXPECT_EQ(describe(read_text(*tunnel)), "\"during\"");
    sender.join();
}

TEST(RdpStreams, FramesArrivingAroundTheDeadlinesAreNeverLost) {
    QueueHost host;
    auto tunnel = host.pair();
    ASSERT_TRUE(tunnel);
    ASSERT_TRUE(tunnel->set_read_timeout(1ms));
    // 300 frames sent at moments close to the reads' 1 ms deadlines; every byte must come out in order.
    std::string sent;
    // The sender builds the expected text as it goes and hands it over once at the end, so the
    // reader may look at it only after the join.
    std::thread sender([&] {
        std::string all;
        for (int i = 0; i < 300; ++i) {
            std::string frame = "<" + std::to_string(i) + ">";
            all += frame;
            host.send(frame);
            // Mostly about a deadline apart, and now and then long enough for the reader to time out.
            std::this_thread::sleep_for(i % 50 == 0 ? 5ms : std::chrono::microseconds(300 + (i * 37) % 1500));
        }
        sent = all;
    });
    std::string got;
    int timeouts = 0;
    auto deadline = rt::Clock::now() + 20s;
    // The 300 frames add up to 30 + 360 + 1000 = 1390 bytes, so the loop normally ends at "<299>";
    // the size and time bounds only stop a run that goes wrong.
    while (got.size() < 4000 && rt::Clock::now() < deadline) {
        // Three bytes at a time splits every frame of more than that, so time-outs also fall
        // between frames whose leftovers were just used up.
        auto r = read_text(*tunnel, 3);
        if (r) {
            got += *r;
            if (got.ends_with("<299>")) break;
        } else {
            // A time-out is expected here and the loop goes on; any other error means the tunnel
            // broke.
            ASSERT_EQ(r.error().kind, Kind::would_block) << r.error().message;
            ++timeouts;
        }
    }
    sender.join();
    EXPECT_EQ(got, sent);
    // Without a single time-out the run would not have touched the race it is meant to test.
    EXPECT_GT(timeouts, 0);
}

TEST(RdpStreams, AZeroTunnelTimeoutTakesWhatIsThereOrFailsAtOnce) {
    QueueHost host;
    auto tunnel = host.pair();
    ASSERT_TRUE(tunnel);
    // Accepted here although a TCP stream refuses it: on a tunnel, zero means to look once and not
    // wait.
    ASSERT_TRUE(tunnel->set_read_timeout(0ns));
    auto started = rt::Clock::now();
    auto empty = read_text(*tunnel);
    EXPECT_LT(rt::Clock::now() - started, 1s);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().kind, Kind::would_block);
    EXPECT_EQ(empty.error().message, "read timed out");
    host.send("there");
    EXPECT_EQ(describe(read_text(*tunnel)), "\"there\"");
    // Never refused on a tunnel, nor a negative one (taken as zero).
    EXPECT_TRUE(tunnel->set_read_timeout(-1s));
    // A negative limit that was taken as "none" would leave this read waiting forever.
    EXPECT_EQ(read_text(*tunnel).error().message, "read timed out");
}

TEST(RdpStreams, WithoutATimeoutATunnelReadWaitsForBytesOrTheEnd) {
    QueueHost host;
    auto tunnel = host.pair();
    ASSERT_TRUE(tunnel);
    std::thread sender([&] {
        std::this_thread::sleep_for(150ms);
        host.send("slow");
    });
    auto started = rt::Clock::now();
    EXPECT_EQ(describe(read_text(*tunnel)), "\"slow\"");
    EXPECT_GE(rt::Clock::now() - started, 140ms);
    sender.join();
    std::thread leaver([&] {
        std::this_thread::sleep_for(100ms);
        // Dropping the last sender closes the tunnel's channel, which the waiting read must report
        // as the end of the stream and not as an error.
        host.viewer.reset();
    });
    EXPECT_EQ(describe(read_text(*tunnel)), "\"\"");  // the end of the stream
    leaver.join();
}

TEST(RdpStreams, TunnelWritesAreFramesAndAGoneHostEndsBothWays) {
    QueueHost host;
    auto tunnel = host.pair();
    ASSERT_TRUE(tunnel);
    // The length is given because the text starts with a NUL: 00, 03 and the four characters
    // "x224" make 6 bytes.
    auto n = tunnel->write(bytes(std::string("\x00\x03x224", 6)));
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(*n, 6u);
    ASSERT_TRUE(tunnel->write_all(bytes("second")));
    ASSERT_TRUE(tunnel->flush());
    // Each write must arrive as one binary frame of its own, neither joined with the next nor
    // split.
    for (std::string want : {std::string("\x00\x03x224", 6), std::string("second")}) {
        auto item = host.next();
        ASSERT_TRUE(item);
        auto* f = std::get_if<bridge::ToHost::Frame>(&item->item);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->message.kind, rt::WsKind::Binary);
        EXPECT_EQ(f->message.data, want);
    }
    host.send("last");
    // The frame sent just before is still in the channel when both ends close, so the reads below
    // must drain it before they report the end.
    host.vanish();
    // What the host sent before it went is still read, then the end; writes fail as broken pipes.
    EXPECT_EQ(describe(read_text(*tunnel)), "\"last\"");
    EXPECT_EQ(describe(read_text(*tunnel)), "\"\"");
    auto w = tunnel->write(bytes("late"));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind, Kind::broken_pipe);
    EXPECT_EQ(w.error().message, "agent gone");
}

TEST(RdpStreams, DroppingTheSyncTunnelFreesTheHostForTheNextViewer) {
    QueueHost host;
    auto tunnel = host.pair();
    ASSERT_TRUE(tunnel);
    auto busy = rt::block_on(dial::pair(host.state, host.id, host.password, "10.0.0.7:3389"));
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().message, "could not reach the target through agent " + host.id +
                                        ": host already has an active viewer \xe2\x80\x94 only one "
                                        "connection at a time is supported");
    const auto pairing = host.pairing;
    tunnel.reset();
    // The detach is the next item in the queue, which also shows that the refused second pairing
    // never sent the host anything.
    auto detach = host.next();
    ASSERT_TRUE(detach);
    auto* d = std::get_if<bridge::ToHost::Detach>(&detach->item);
    ASSERT_NE(d, nullptr);
    // The detach names the pairing it ends, so a host can tell a late one from the end of its
    // current viewer.
    EXPECT_EQ(d->pairing, pairing.id);
    EXPECT_FALSE(host.viewer_active());
    auto next = host.pair();
    EXPECT_TRUE(next);
}

TEST(RdpStreams, PairingFailuresNameTheAgent) {
    QueueHost host;
    struct Case {
        std::string id, password, target, want;
    };
    const std::string prefix = "could not reach the target through agent ";
    const Case cases[] = {
        {host.id, "wrong", "h:3389", prefix + host.id + ": incorrect password"},
        {"999999999", "x", "h:3389", prefix + "999999999: no host is registered under that ID"},
        {host.id, host.password, std::string("h\0x:3389", 8),
         "could not reach h\\x00x:3389: host name "
         "contains a NUL byte"},
    };
    for (const auto& c : cases) {
        auto r = rt::block_on(dial::pair(host.state, c.id, c.password, c.target));
        ASSERT_FALSE(r) << c.want;
        EXPECT_EQ(r.error().message, c.want);
    }
    EXPECT_EQ(host.state.hosts->get(host.id).value().failed, 1u);  // only the wrong password counted
    EXPECT_FALSE(host.viewer_active());
}

TEST(RdpStreams, ABlockingPairingGivesUpAtItsLimitAndReleasesWhatCameLate) {
    QueueHost host;
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    // Holds up the password check until the test lets it go, which keeps the pairing unfinished
    // past the 100 ms limit. The 10 s bound keeps a failing test from hanging.
    host.state.hosts->hasher = [&](std::string_view pw, const bridge::Salt& salt) {
        std::unique_lock lk(m);
        cv.wait_for(lk, 10s, [&] { return release; });
        return test_support::fast_hash(pw, salt);
    };
    auto gave_up = dial::pair_blocking(host.state, host.id, host.password, "10.0.0.7:3389", 100ms);
    // An empty outer result means the limit ran out, as opposed to a pairing that finished with an
    // error.
    EXPECT_FALSE(gave_up);
    {
        std::lock_guard lk(m);
        release = true;
    }
    cv.notify_all();
    // The pairing completes after all, and its host is handed back at once.
    host.take_pairing();
    // Nobody is waiting for the late tunnel any more, so it must be released right after it was
    // attached; otherwise the host would stay busy for good.
    auto detach = host.next();
    ASSERT_TRUE(detach);
    EXPECT_TRUE(std::holds_alternative<bridge::ToHost::Detach>(detach->item));
    EXPECT_FALSE(host.viewer_active());

    // The release flag stays set, so the hasher no longer waits. The result has two layers: the
    // outer one says the answer came in time, the inner one holds the tunnel or the reason for the
    // failure.
    auto paired = dial::pair_blocking(host.state, host.id, host.password, "10.0.0.7:3389", 5s);
    ASSERT_TRUE(paired);
    ASSERT_TRUE(*paired) << paired->error().message;
    host.take_pairing();
    host.send("via pair_blocking");
    EXPECT_EQ(describe(read_text(*paired->value())), "\"via pair_blocking\"");
    auto refused = dial::pair_blocking(host.state, host.id, "wrong", "10.0.0.7:3389", 5s);
    ASSERT_TRUE(refused);
    ASSERT_FALSE(*refused);
    EXPECT_EQ(refused->error().message,
              "could not reach the target through agent " + host.id + ": incorrect password");
}

TEST(RdpStreams, ATunnelOperationOnAWorkerThreadIsABrokenInvariant) {
    QueueHost host;
    auto tunnel = host.pair();
    ASSERT_TRUE(tunnel);
    // block_on runs this coroutine on one of the runtime's worker threads, where a blocking read
    // would stall the tasks that have to deliver its bytes. The read must throw instead of
    // waiting.
    auto refused = rt::block_on([&]() -> rt::Task<bool> {
        bool thrown = false;
        try {
            (void)read_text(*tunnel);
        } catch (const rt::BrokenInvariant&) { thrown = true; }
        co_return thrown;
    }());
    EXPECT_TRUE(refused);
}

// ---------------------------------------------------------------------------------------------------------
// The bridge route in this process, with a host that answers at once

// Serves the bridge route on a loopback port of this process until dropped.
struct InProcessRelay {
    bridge::BridgeState state;
    std::uint16_t port = 0;
    rt::OneshotSender<int> stop;
    explicit InProcessRelay(bridge::BridgeState s) : state(std::move(s)) {
        // Port 0 lets the system choose a free one, which is read back from the acceptor below.
        auto acceptor = rt::http::bind(rt::new_strand(), "127.0.0.1:0");
        EXPECT_TRUE(acceptor);
        port = acceptor->local_endpoint().port();
        auto [tx, rx] = rt::oneshot<int>();
        stop = std::move(tx);
        auto router = std::make_shared<const rt::http::Router>(bridge::routes(state));
        rt::spawn(rt::http::serve(std::move(*acceptor), router,
                                  [](rt::OneshotReceiver<int> rx) -> rt::Task<void> {
                                      // The receiver is a parameter and not a capture: parameters
                                      // are moved into the coroutine's own frame, while captures
                                      // would die with this temporary lambda long before the
                                      // server stops.
                                      co_await rx.recv();
                                  }(std::move(rx))),
                  "test server");
    }
    // Signals the server to stop but does not wait until it has.
    ~InProcessRelay() { stop.send(1); }
};

// A host on a raw socket that sends a binary frame the moment it reads "web_viewer", before anything else:
// the quickest a real host can answer with its target's first bytes.
struct EagerHost {
    int fd = -1;
    std::string id;
    std::thread reader;
    EagerHost(std::uint16_t port, const std::string& token, const std::string& password) {
        fd = test_io::connect_loopback(port);
        EXPECT_GE(fd, 0);
        std::string req =
            "GET /v1/bridge HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
            "Authorization: Bearer " +
            token + "\r\n\r\n";
        write_all(fd, req.data(), req.size());
        // Read one byte at a time up to the blank line, so no byte of a frame that follows the
        // response is swallowed with it.
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) head += c;
        // 101 is the status that accepts the switch to WebSocket.
        EXPECT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
        send(0x1, R"({"type":"host_register","password":")" + password + "\"}");
        // Read here before the reader thread starts, so that only one thread at a time takes
        // frames from the socket.
        auto reg = rt::json::parse_strict(next_frame().second);
        id = (*reg)["id"].get<std::string>();
        reader = std::thread([this] {
            for (;;) {
                auto [op, payload] = next_frame();
                // Stops when the socket ends or the relay sends a close frame.
                if (op < 0 || op == 0x8) return;
                // A ping is answered with a pong carrying the same payload, as the WebSocket
                // protocol requires.
                if (op == 0x9) send(0xA, payload);
                if (op == 0x1 && payload.find("\"web_viewer\"") != std::string::npos)
                    send(0x2, "first bytes");
            }
        });
    }
    ~EagerHost() {
        ::shutdown(fd, SHUT_RDWR);
        // The shutdown before this wakes the reader from its blocking read. The descriptor is
        // closed only after the join, so its number cannot be reused while the thread still reads
        // from it.
        reader.join();
        ::close(fd);
    }
    void send(int opcode, const std::string& payload) {  // short frames only, masked with a zero key
        std::string f;
        // 0x80 marks the frame as a complete message.
        f += static_cast<char>(0x80 | opcode);
        // Here 0x80 says a mask key follows, which clients must send; a key of zeros leaves the
        // payload as it is. Lengths 126 and 127 announce longer forms, so payloads may have at
        // most 125 bytes: "first bytes" has 11 and gives 0x8b.
        f += static_cast<char>(0x80 | payload.size());
        f.append(4, '\0');
        f += payload;
        write_all(fd, f.data(), f.size());
    }
    std::pair<int, std::string> next_frame() {
        unsigned char h[2];
        if (!read_exact(fd, reinterpret_cast<char*>(h), 2)) return {-1, {}};
        std::size_t len = h[1] & 0x7f;
        // 126 means the real length follows in two bytes, the high one first: 0x01 0x2c gives 300.
        // Frames from a server carry no mask, so the payload comes right after.
        if (len == 126) {
            unsigned char e[2];
            read_exact(fd, reinterpret_cast<char*>(e), 2);
            len = (std::size_t{e[0]} << 8) | e[1];
        }
        std::string p(len, '\0');
        if (len > 0 && !read_exact(fd, p.data(), len)) return {-1, {}};
        return {h[0] & 0x0f, p};
    }
};

TEST(HostLoop, AHostThatAnswersAtOnceLosesNoneOfItsFirstBytes) {
    auto state = make_state();
    InProcessRelay relay(state);
    EagerHost host(relay.port, state.auth_token, "eager");
    // Whether the first frame could overtake the tunnel's setup depends on timing, so one good
    // round proves little.
    for (int round = 0; round < 40; ++round) {
        rt::Result<dial::Dialed> d = rt::fail("not tried");
        for (int i = 0; i < 200; ++i) {  // the previous round's release runs as its own task
            // The target's port does not matter, since this host answers without connecting
            // anywhere.
            d = dial_now(dial::Route::agent(state, host.id, "eager"), "127.0.0.1", 9);
            if (d) break;
            std::this_thread::sleep_for(2ms);
        }
        ASSERT_TRUE(d) << d.error().message;
        // A dropped frame would leave the read waiting: give up after a while (the tunnel honours
        // cancellation).
        auto got = rt::block_on([&]() -> rt::Task<std::string> {
            using namespace asio::experimental::awaitable_operators;
            std::string out(11, '\0');
            asio::steady_timer timer(co_await asio::this_coro::executor, 2s);
            // as_tuple turns a cancelled or failed read into a returned error code, so the losing
            // side of the race does not throw.
            auto read = asio::async_read(d->stream, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
            auto limit = timer.async_wait(asio::as_tuple(asio::use_awaitable));
            // The first to finish cancels the other, and the await returns only when both have
            // ended, so nothing still refers to the buffer or the timer afterwards.
            auto which = co_await (std::move(read) || std::move(limit));
            if (which.index() != 0) co_return std::string("<nothing within 2 s>");
            // Cut to the bytes that really came, so a stream that ended early shows up as a
            // shorter text.
            out.resize(std::get<1>(std::get<0>(which)));
            co_return out;
        }());
        ASSERT_EQ(got, "first bytes") << "round " << round;
    }
}

// ---------------------------------------------------------------------------------------------------------
// The whole agent path against real peers

// A child process with its standard output on a pipe; killed when dropped.
struct Child {
    pid_t pid = -1;
    int out = -1;
    explicit Child(std::vector<std::string> argv) {
        int p[2];
        // On failure both members stay -1, and the destructor then has nothing to kill or close.
        // Close-on-exec drops the pipe's original descriptors in the new program, while the copy
        // made by dup2 stays open as its standard output.
        if (::pipe2(p, O_CLOEXEC) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::dup2(p[1], 1);
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            // execvp finds the end of the argument list by this null pointer.
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        ::close(p[1]);
        out = p[0];
    }
    std::string line() {
        std::string s;
        // Reads byte by byte, so nothing after the line break is taken from the pipe. It blocks
        // until a full line or the end of the output comes.
        char c;
        while (::read(out, &c, 1) == 1 && c != '\n') s += c;
        return s;
    }
    ~Child() {
        // The guard matters: kill with a pid of -1 would signal every process the user may reach.
        // Waiting afterwards leaves no zombie behind.
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        if (out >= 0) ::close(out);
    }
};

bool port_answers(std::uint16_t port) {
    int c = test_io::connect_loopback(port);
    if (c < 0) return false;
    ::close(c);
    return true;
}

std::string agent_script() {
    // Starts from this source file's own path: up from tests/unit to tests, then down to
    // integration/lib. The script is found whatever the working directory is, provided __FILE__
    // resolves from there.
    return (std::filesystem::path(__FILE__).parent_path().parent_path() / "integration" / "lib" / "agent.mjs")
        .string();
}

TEST(RealPeers, TheRelayReadsAnOpenSshBannerThroughTheScriptedAgent) {
    test_support::need_programs({"/usr/sbin/sshd", "node"}, "the scripted agent's path to a real SSH server");
    // A skip or a fatal failure inside a helper only leaves the helper, so the test has to check
    // and return by itself.
    if (IsSkipped() || HasFatalFailure()) return;
    // The process id keeps runs at the same time out of each other's files.
    auto dir = std::filesystem::temp_directory_path() / ("zrs-dial-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // On common Linux installations sshd uses this directory for privilege separation and will not
    // start as root without it.
    std::filesystem::create_directories("/run/sshd");
    ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f " + (dir / "hostkey").string()).c_str()), 0);
    std::uint16_t sshd_port;
    {
        // Borrows a free port number and gives it back before sshd binds it.
        Listener probe;
        sshd_port = probe.port;
    }
    {
        std::ofstream cfg(dir / "sshd_config");
        cfg << "ListenAddress 127.0.0.1\nPort " << sshd_port << "\nHostKey " << (dir / "hostkey").string()
            << "\nPidFile " << (dir / "sshd.pid").string() << "\nUsePAM no\nStrictModes no\n";
    }
    // -D keeps sshd in the foreground, so the pid that Child holds is the server's own and killing
    // it really stops it.
    Child sshd(
        {"/usr/sbin/sshd", "-D", "-f", (dir / "sshd_config").string(), "-E", (dir / "sshd.log").string()});
    // Polls for roughly two seconds at most, 200 tries 10 ms apart; the line after asks once more
    // to turn a failure into a message.
    for (int i = 0; i < 200 && !port_answers(sshd_port); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(port_answers(sshd_port)) << "sshd did not start";

    // The relay's side: the bridge route on a loopback port of this process.
    auto state = make_state();
    // Replaces the state's hasher with the real key derivation, so this one path runs with the
    // true cost and result of a password check.
    state.hosts->hasher = [](std::string_view pw, const bridge::Salt& salt) {
        return credential_cache::derive_key(pw, salt);
    };
    auto acceptor = rt::http::bind(rt::new_strand(), "127.0.0.1:0");
    ASSERT_TRUE(acceptor) << acceptor.error().message;
    std::uint16_t relay_port = acceptor->local_endpoint().port();
    auto [stop_tx, stop_rx] = rt::oneshot<int>();
    auto router = std::make_shared<const rt::http::Router>(bridge::routes(state));
    rt::spawn(rt::http::serve(std::move(*acceptor), router,
                              [](rt::OneshotReceiver<int> rx) -> rt::Task<void> {
                                  co_await rx.recv();
                              }(std::move(stop_rx))),
              "test server");

    Child agent({"node", agent_script(), "--url", "ws://127.0.0.1:" + std::to_string(relay_port), "--token",
                 state.auth_token, "--password", "agent secret"});
    // Waits for the agent's first line of output, a JSON object whose "id" is what the dial needs,
    // so registration is finished by the time it returns.
    auto registered = rt::json::parse_strict(agent.line());
    ASSERT_TRUE(registered);
    std::string id = (*registered)["id"].get<std::string>();

    auto banner_of = [](int fd) {
        std::string s;
        char c;
        while (s.size() < 255 && ::read(fd, &c, 1) == 1 && c != '\n') s += c;
        return s;
    };
    {
        auto r = dial_now(dial::Route::agent(state, id, "agent secret"), "127.0.0.1", sshd_port);
        ASSERT_TRUE(r) << r.error().message;
        auto banner = rt::block_on([&]() -> rt::Task<std::string> {
            std::string line;
            char c = 0;
            while (line.size() < 255) {
                // One byte per read, which also checks that a larger frame is handed out in parts
                // without loss.
                auto [ec, n] = co_await r->stream.async_read_some(asio::buffer(&c, 1),
                                                                  asio::as_tuple(asio::use_awaitable));
                if (ec || c == '\n') break;
                line += c;
            }
            co_return line;
        }());
        EXPECT_EQ(banner.rfind("SSH-2.0-OpenSSH", 0), 0u) << banner;
    }
    // Again through the socket pair a library would get, once the first tunnel's release is through.
    rt::Result<dial::Dialed> again = rt::fail("not tried");
    // The release of the first tunnel runs as its own task, and until it is through the agent
    // counts as busy; up to 100 tries 20 ms apart bridge that.
    for (int i = 0; i < 100; ++i) {
        again = dial_now(dial::Route::agent(state, id, "agent secret"), "127.0.0.1", sshd_port);
        if (again) break;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(again) << again.error().message;
    auto fd = dial::socketpair_for(std::move(*again));
    ASSERT_TRUE(fd);
    // The same banner must come out of a plain blocking descriptor, this time through the
    // adapter's pump.
    auto banner = banner_of(*fd);
    ::close(*fd);
    EXPECT_EQ(banner.rfind("SSH-2.0-OpenSSH", 0), 0u) << banner;

    stop_tx.send(1);
    std::filesystem::remove_all(dir);
}

}  // namespace
