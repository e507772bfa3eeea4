#include "ssh_target.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <poll.h>
#include <unistd.h>

#include "rt/select.hpp"
#include "ssh_library.hpp"

namespace ssh_target {

// ---------------------------------------------------------------------------------------------------------
// Target address

rt::json::OJson TargetHost::to_json() const {
    rt::json::OJson j = rt::json::OJson::object();
    j["host"] = host;
    j["port"] = port;
    j["username"] = username;
    return j;
}

namespace {

// The reader proper; the field readers throw DecodeError, which from_json turns into a failure.
TargetHost read_target(const rt::json::Json& j) {
    using rt::json::DecodeError;
    TargetHost t;
    if (j.is_object()) {
        t.host = rt::json::req_string(j, "host");
        t.port = rt::json::req_u16(j, "port");
        t.username = rt::json::req_string(j, "username");
        return t;
    }
    if (j.is_array()) {
        if (j.size() != 3) {
            throw DecodeError("invalid length " + std::to_string(j.size()) +
                              ", expected struct TargetHost with 3 elements");
        }
        if (!j[0].is_string()) throw DecodeError("invalid type for `host`: expected a string");
        t.host = j[0].get<std::string>();
        auto port = rt::json::as_u64(j[1], "port");
        if (port > 65535) throw DecodeError("invalid value for `port`: expected u16");
        t.port = static_cast<std::uint16_t>(port);
        if (!j[2].is_string()) throw DecodeError("invalid type for `username`: expected a string");
        t.username = j[2].get<std::string>();
        return t;
    }
    throw DecodeError("invalid type: expected struct TargetHost");
}

}  // namespace

rt::Result<TargetHost> TargetHost::from_json(const rt::json::Json& j) {
    return rt::json::decode_value(j, read_target);
}

// ---------------------------------------------------------------------------------------------------------
// SSH client side

namespace asio = boost::asio;
using rt::Clock;

namespace {

void init_library() {
    static std::once_flag once;
    std::call_once(once, [] { ssh_init(); });
}

std::string library_error(ssh_session s) {
    const char* e = s == nullptr ? nullptr : ssh_get_error(s);
    if (e == nullptr || *e == '\0') return "connection closed by the server";
    return e;
}

// Far enough to mean "no limit" while keeping timer arithmetic away from overflow; waits loop anyway.
Clock::time_point no_deadline() {
    return Clock::now() + std::chrono::hours(24);
}

}  // namespace

std::string sha256_fingerprint(ssh_key key) {
    unsigned char* hash = nullptr;
    size_t len = 0;
    if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len) != 0 || hash == nullptr)
        rt::broken_invariant("cannot hash an SSH server key");
    char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, len);
    ssh_clean_pubkey_hash(&hash);
    if (text == nullptr) rt::broken_invariant("cannot format an SSH key fingerprint");
    std::string shown(text);
    ssh_string_free_char(text);
    constexpr std::string_view prefix = "SHA256:";
    if (shown.size() >= prefix.size() && shown.compare(0, prefix.size(), prefix) == 0)
        return shown.substr(prefix.size());
    return shown;
}

bool RelayClientHandler::check_server_key(ssh_key key) {
    if (!expected) return true;
    return sha256_fingerprint(key) == *expected;
}

bool ObservingHandler::check_server_key(ssh_key key) {
    std::string fp = sha256_fingerprint(key);
    std::lock_guard lock(seen->mutex);
    seen->fingerprint = std::move(fp);
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// One libssh session and the descriptor it talks through.

struct Connection::Impl {
    rt::Executor strand;
    ssh_session session = nullptr;
    int fd = -1;  // the library's end of the socketpair
    // libssh closes a descriptor it was given when the session is freed, but not after ssh_disconnect: after
    // a disconnect the descriptor is ours to close again.
    bool fd_taken = false;
    bool disconnected = false;
    asio::posix::stream_descriptor watch;  // a dup() of fd, used only to wait for readiness
    std::shared_ptr<rt::Doorbell> bell = rt::Doorbell::make();  // rung by readiness and by the shell's queues
    std::string fingerprint;

    Impl(rt::Executor ex, int library_fd) : strand(ex), fd(library_fd), watch(ex) {}
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() {
        boost::system::error_code ec;
        watch.close(ec);
        if (session != nullptr) ssh_free(session);
        if (fd >= 0 && (!fd_taken || disconnected)) ::close(fd);
    }

    // Sends the disconnect message while libssh still holds the descriptor (after a lost connection it has
    // closed it itself, and there is nobody to tell).
    void disconnect(const char* description) {
        if (session == nullptr || disconnected || ssh_get_fd(session) == SSH_INVALID_SOCKET) return;
        ssh_session_set_disconnect_message(session, description);
        ssh_disconnect(session);
        disconnected = true;
    }
};

namespace {

enum class Wake { Ready, Timeout, Cancelled };

// Waits until the descriptor is readable (or writable while libssh has output pending), the connection's
// doorbell rings (the shell pump attaches its queues to it) or the deadline passes. Must run on the
// connection's strand.
//
// The waits are registered first and the descriptor is then looked at once more: the reactor is
// edge-triggered and does not look at readiness when a wait starts, so data that arrived between libssh's
// last look and the registration would otherwise wake nobody until the next packet.
rt::Task<Wake> wait_io(Connection::Impl& c, Clock::time_point deadline) {
    using asio::posix::descriptor_base;
    const bool want_write = (ssh_get_poll_flags(c.session) & SSH_WRITE_PENDING) != 0;
    auto bell = c.bell;
    auto ring = [bell](boost::system::error_code ec) {
        if (!ec) bell->ring();
    };
    c.watch.async_wait(descriptor_base::wait_read, ring);
    if (want_write) c.watch.async_wait(descriptor_base::wait_write, ring);
    pollfd pfd{c.watch.native_handle(), static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), 0};
    const bool ready_now = ::poll(&pfd, 1, 0) > 0;
    const bool woke = ready_now || co_await bell->wait_until(deadline);
    boost::system::error_code ec;
    c.watch.cancel(ec);  // the waits that did not fire
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return Wake::Cancelled;
    co_return woke ? Wake::Ready : Wake::Timeout;
}

struct Driven {
    enum { Done, TimedOut, Cancelled } how = Done;
    int rc = SSH_ERROR;
};

// Calls `step` until it stops answering `again`, waiting for the descriptor in between.
template <class Step>
rt::Task<Driven> drive(Connection::Impl& c, Clock::time_point deadline, int again, Step step) {
    for (;;) {
        int rc = step();
        if (rc != again) co_return Driven{Driven::Done, rc};
        Wake w = co_await wait_io(c, deadline);
        if (w == Wake::Cancelled) co_return Driven{Driven::Cancelled, rc};
        if (w == Wake::Timeout && Clock::now() >= deadline) co_return Driven{Driven::TimedOut, rc};
    }
}

const char* const kCancelled = "cancelled";

struct Handshake {
    enum { Ok, TimedOut, Failed } how = Ok;
    std::string error;
};

rt::Task<Handshake> run_handshake(Connection::Impl& c, const TargetHost& target,
                                  const detail::KeyCheck& check, Clock::time_point deadline) {
    c.session = ssh_new();
    if (c.session == nullptr) co_return Handshake{Handshake::Failed, "cannot create an SSH session"};
    ssh_session s = c.session;
    // Nothing from ssh_config files: every setting is the library's default.
    int off = 0;
    ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &off);
    // The host name only names the target in the library's messages; the bytes go through the descriptor.
    if (ssh_options_set(s, SSH_OPTIONS_HOST, target.host.c_str()) != SSH_OK)
        ssh_options_set(s, SSH_OPTIONS_HOST, "ssh-target");
    ssh_options_set(s, SSH_OPTIONS_USER, target.username.c_str());
    unsigned int port = target.port;
    ssh_options_set(s, SSH_OPTIONS_PORT, &port);
    socket_t fd = c.fd;
    if (ssh_options_set(s, SSH_OPTIONS_FD, &fd) != SSH_OK)
        co_return Handshake{Handshake::Failed, library_error(s)};
    ssh_set_blocking(s, 0);

    c.fd_taken = true;
    auto connect = [s] { return ssh_connect(s); };
    auto d = co_await drive(c, deadline, SSH_AGAIN, connect);
    if (d.how == Driven::TimedOut) co_return Handshake{Handshake::TimedOut, {}};
    if (d.how == Driven::Cancelled) co_return Handshake{Handshake::Failed, kCancelled};
    if (d.rc != SSH_OK) co_return Handshake{Handshake::Failed, library_error(s)};

    // libssh offers no callback inside the key exchange: the key is judged as soon as the exchange is done,
    // before anything else (and before any credential) is sent.
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(s, &key) != SSH_OK || key == nullptr)
        co_return Handshake{Handshake::Failed, library_error(s)};
    std::string fp = sha256_fingerprint(key);
    bool accepted = check(key);
    ssh_key_free(key);
    if (!accepted) co_return Handshake{Handshake::Failed, "Unknown server key"};
    c.fingerprint = std::move(fp);
    co_return Handshake{};
}

}  // namespace

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

const std::string& Connection::server_fingerprint() const {
    return impl_->fingerprint;
}

rt::Task<rt::Result<bool>> Connection::authenticate_password(std::string user, std::string password) {
    Impl* c = impl_.get();
    // Captureless: the task it makes holds its own copies of the arguments.
    auto attempt = [](Impl* c, std::string user, std::string password) -> rt::Task<rt::Result<bool>> {
        ssh_session s = c->session;
        auto login = [&] { return ssh_userauth_password(s, user.c_str(), password.c_str()); };
        auto d = co_await drive(*c, no_deadline(), SSH_AUTH_AGAIN, login);
        if (d.how == Driven::Cancelled) co_return rt::fail(kCancelled);
        if (d.rc == SSH_AUTH_SUCCESS) co_return true;
        if (d.rc == SSH_AUTH_DENIED || d.rc == SSH_AUTH_PARTIAL) co_return false;
        co_return rt::fail(library_error(s));
    };
    auto on_strand =
        asio::co_spawn(c->strand, attempt(c, std::move(user), std::move(password)), asio::use_awaitable);
    co_return co_await std::move(on_strand);
}

namespace detail {

rt::Task<rt::Result<Opened>> open_checked(dial::Route route, TargetHost target, KeyCheck check,
                                          Clock::duration handshake_limit) {
    if (auto loaded = ssh_library::load(); !loaded)
        co_return rt::fail("the SSH client library cannot be loaded: " + loaded.error().message);
    init_library();
    const std::string label = target.host + ":" + std::to_string(target.port);
    const std::string how = route.describe();
    auto dialed = co_await dial::dial(route, target.host, target.port, kConnectLimit);
    if (!dialed) co_return dialed.error();
    const auto deadline = Clock::now() + handshake_limit;

    std::optional<dial::AgentGuard> guard = std::move(dialed->guard);
    dialed->guard.reset();
    auto fd = dial::socketpair_for(std::move(*dialed));
    if (!fd)
        co_return rt::fail("SSH handshake with " + label + " (" + how + ") failed: " + fd.error().message);
    // libssh writes without waiting: the descriptor must never block.
    int flags = ::fcntl(*fd, F_GETFL);
    if (flags >= 0) ::fcntl(*fd, F_SETFL, flags | O_NONBLOCK);

    // The connection lives on its opener's worker context: the shell pump, the session's output and the
    // socket that asked for it then meet on one thread, and a keystroke's echo crosses none.
    rt::Executor strand = co_await asio::this_coro::executor;
    auto impl = std::make_unique<Connection::Impl>(strand, *fd);
    int watch_fd = ::dup(*fd);
    if (watch_fd < 0)
        co_return rt::fail("SSH handshake with " + label + " (" + how + ") failed: " + std::strerror(errno));
    impl->watch.assign(watch_fd);

    Handshake hs =
        co_await asio::co_spawn(strand, run_handshake(*impl, target, check, deadline), asio::use_awaitable);
    if (hs.how != Handshake::Ok) {
        impl.reset();  // the stream first, then (on return) the agent guard
        if (hs.how == Handshake::TimedOut)
            co_return rt::fail("SSH handshake with " + label + " (" + how + ") timed out");
        co_return rt::fail("SSH handshake with " + label + " (" + how + ") failed: " + hs.error);
    }
    co_return Opened{Connection(std::move(impl)), std::move(guard)};
}

}  // namespace detail

rt::Task<rt::Result<void>> password_login(Connection& connection, const TargetHost& target,
                                          std::string password) {
    const std::string user = target.username;
    const std::string host = target.host;
    auto r = co_await connection.authenticate_password(user, std::move(password));
    if (!r) co_return rt::fail("password auth error: " + r.error().message);
    if (!*r) co_return rt::fail("authentication failed for " + user + "@" + host);
    co_return rt::Result<void>{};
}

// ---------------------------------------------------------------------------------------------------------
// Shell channel

namespace {

// At most this much output per drain of the channel; then the pump lets other work run on its thread.
constexpr std::size_t kDrainBudget = 256 * 1024;
// Consecutive channel data read in one go is passed on as one chunk of at most this size (the largest
// packet the channel accepts anyway): a flood of tiny packets then costs the sockets a few frames instead
// of thousands, while no chunk grows beyond what a single packet could carry.
constexpr std::size_t kChunkLimit = 32 * 1024;
constexpr int kDrainRounds = 256;
constexpr auto kCloseFlushLimit = std::chrono::seconds(5);

struct ShellPump {
    std::optional<dial::AgentGuard> guard;
    std::optional<Connection> conn;
    ssh_channel channel = nullptr;  // owned by the libssh session
    ssh_event event = nullptr;
    ssh_channel_callbacks_struct callbacks{};
    rt::Receiver<Input> input_rx;
    rt::Receiver<TermSize> resize_rx;
    rt::Sender<std::string> output;
    rt::OneshotSender<CloseReason> close_reason;

    bool exited = false;  // an exit status arrived
    bool closed = false;  // the server closed the channel
    std::size_t drained = 0;
    std::string pending;  // output not yet handed to the output queue

    ShellPump() = default;
    ShellPump(const ShellPump&) = delete;
    ShellPump& operator=(const ShellPump&) = delete;
    ~ShellPump() {
        // The agent first, then the connection (which frees the channel), then the queues.
        guard.reset();
        if (event != nullptr && conn) {
            ssh_event_remove_session(event, conn->impl().session);
            ssh_event_free(event);
        }
        conn.reset();
        input_rx.close();
        resize_rx.close();
        output.reset();
        close_reason = {};
    }

    Connection::Impl& c() { return conn->impl(); }

    static int on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* user) {
        auto* self = static_cast<ShellPump*>(user);
        // Only the standard stream is terminal output; extended data is consumed and dropped.
        if (is_stderr == 0) {
            const char* bytes = static_cast<const char*>(data);
            if (self->pending.size() + len > kChunkLimit) self->flush_output();
            self->pending.append(bytes, len);
            self->drained += len;
        }
        return static_cast<int>(len);
    }
    void flush_output() {
        if (pending.empty()) return;
        output.send(std::move(pending));
        pending = std::string();
    }
    static void on_exit_status(ssh_session, ssh_channel, int, void* user) {
        static_cast<ShellPump*>(user)->exited = true;
    }
    static void on_close(ssh_session, ssh_channel, void* user) {
        static_cast<ShellPump*>(user)->closed = true;
    }

    void install_callbacks() {
        callbacks = {};
        ssh_callbacks_init(&callbacks);
        callbacks.userdata = this;
        callbacks.channel_data_function = &ShellPump::on_data;
        callbacks.channel_exit_status_function = &ShellPump::on_exit_status;
        callbacks.channel_close_function = &ShellPump::on_close;
        ssh_set_channel_callbacks(channel, &callbacks);
    }

    std::optional<CloseReason> ended() {
        if (exited) return CloseReason::Exited;
        if (closed || ssh_channel_is_closed(channel) != 0 || ssh_is_connected(c().session) == 0)
            return CloseReason::Lost;
        return std::nullopt;
    }

    // Processes what the descriptor has, up to the output budget; true when anything was processed. The
    // output stays pending: while the descriptor keeps having more, it grows into chunks of kChunkLimit,
    // and it is handed on as soon as the pump is about to wait or the channel ends.
    bool drain() {
        drained = 0;
        bool any = false;
        for (int round = 0; round < kDrainRounds && drained < kDrainBudget; ++round) {
            int rc = ssh_event_dopoll(event, 0);
            if (rc != SSH_OK) break;  // nothing ready (again) or the connection failed (error)
            any = true;
            if (exited || closed) break;
        }
        return any;
    }
};

std::uint32_t at_least_one(std::uint32_t v) {
    return std::max<std::uint32_t>(v, 1);
}
int as_wire_int(std::uint32_t v) {
    return static_cast<int>(std::min<std::uint32_t>(v, INT_MAX));
}

// "pty-req" with an empty list of terminal modes (only the terminating TTY_OP_END byte), so the target's
// own defaults apply. libssh 0.10 sends exactly that list from ssh_channel_request_pty_size; later versions
// fill in modes of their own there, so with them the empty list is given explicitly.
int request_pty(ssh_channel ch, int width, int height) {
#if LIBSSH_VERSION_INT >= SSH_VERSION_INT(0, 11, 0)
    static constexpr unsigned char kNoModes[] = {0};  // TTY_OP_END
    return ssh_channel_request_pty_size_modes(ch, "xterm-256color", width, height, kNoModes, sizeof kNoModes);
#else
    return ssh_channel_request_pty_size(ch, "xterm-256color", width, height);
#endif
}

// Channel, PTY and shell, on the connection's strand.
rt::Task<rt::Result<void>> open_channel(ShellPump& p, std::uint32_t cols, std::uint32_t rows) {
    Connection::Impl& c = p.c();
    ssh_session s = c.session;
    p.channel = ssh_channel_new(s);
    if (p.channel == nullptr) co_return rt::fail("channel open failed: " + library_error(s));
    p.install_callbacks();
    ssh_channel ch = p.channel;

    auto open_channel = [ch] { return ssh_channel_open_session(ch); };
    auto d = co_await drive(c, no_deadline(), SSH_AGAIN, open_channel);
    if (d.how == Driven::Cancelled) co_return rt::fail(kCancelled);
    if (d.rc != SSH_OK) co_return rt::fail("channel open failed: " + library_error(s));

    const int width = as_wire_int(at_least_one(cols));
    const int height = as_wire_int(at_least_one(rows));
    auto pty = [ch, width, height] { return request_pty(ch, width, height); };
    d = co_await drive(c, no_deadline(), SSH_AGAIN, pty);
    if (d.how == Driven::Cancelled) co_return rt::fail(kCancelled);
    if (d.rc != SSH_OK) co_return rt::fail("PTY request failed: " + library_error(s));

    auto shell = [ch] { return ssh_channel_request_shell(ch); };
    d = co_await drive(c, no_deadline(), SSH_AGAIN, shell);
    if (d.how == Driven::Cancelled) co_return rt::fail(kCancelled);
    if (d.rc != SSH_OK) co_return rt::fail("shell request failed: " + library_error(s));

    p.event = ssh_event_new();
    if (p.event == nullptr || ssh_event_add_session(p.event, s) != SSH_OK) {
        if (p.event != nullptr) ssh_event_free(p.event);
        p.event = nullptr;
        co_return rt::fail("shell request failed: cannot watch the connection");
    }
    co_return rt::Result<void>{};
}

// Writes one input chunk completely, waiting for window space; gives up when the channel ends or a write
// fails (the rest of the chunk is lost).
rt::Task<void> write_input(ShellPump& p, const std::string& data) {
    const char* at = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        auto piece = static_cast<uint32_t>(std::min<std::size_t>(left, UINT32_MAX));
        int n = ssh_channel_write(p.channel, at, piece);
        if (n < 0) co_return;
        at += n;
        left -= static_cast<std::size_t>(n);
        if (left == 0 || p.ended()) co_return;
        if (co_await wait_io(p.c(), no_deadline()) == Wake::Cancelled) co_return;
    }
}

// The polite end after the last input sender went away: close the channel, let it reach the descriptor,
// then say goodbye.
rt::Task<void> close_politely(ShellPump& p) {
    Connection::Impl& c = p.c();
    if (ssh_is_connected(c.session) == 0) co_return;
    ssh_channel_close(p.channel);
    const auto deadline = Clock::now() + kCloseFlushLimit;
    while ((ssh_get_poll_flags(c.session) & SSH_WRITE_PENDING) != 0 && ssh_is_connected(c.session) != 0) {
        Wake w = co_await wait_io(c, deadline);
        if (w == Wake::Cancelled || Clock::now() >= deadline) break;
        ssh_event_dopoll(p.event, 0);
    }
    ssh_event_remove_session(p.event, c.session);
    ssh_event_free(p.event);
    p.event = nullptr;
    c.disconnect("session ended by relay");
}

rt::Task<void> yield_now() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// The shell-channel pump: one pass handles one thing from the channel, the input queue or the resize queue,
// looking at them from a random first one on.
rt::Task<void> run_pump(std::unique_ptr<ShellPump> p) {
    // One doorbell for the descriptor and both queues: the select polls the three, and when none has
    // anything the pump waits for the descriptor (which rings the same doorbell) or a queue.
    rt::Select select(p->c().bell);
    select.attach(p->input_rx, p->resize_rx);
    bool resize_open = true;
    bool any = false;
    std::optional<CloseReason> reason;
    rt::RecvResult<Input> in;
    rt::RecvResult<TermSize> rs;
    auto from_channel = [&] {
        any = p->drain();
        reason = p->ended();
        return any || reason.has_value();
    };
    auto from_input = [&] { return rt::took(p->input_rx, in); };
    auto from_resize = [&] { return resize_open && rt::took(p->resize_rx, rs); };
    for (;;) {
        const int which = select.poll(from_channel, from_input, from_resize);
        if (which == 0) {
            if (reason) {
                p->flush_output();  // the last output goes before the reason
                p->close_reason.send(*reason);
                break;
            }
        } else if (which == 1) {
            if (in.closed()) {
                co_await close_politely(*p);
                p->flush_output();
                break;
            }
            co_await write_input(*p, in.value->bytes);
            in = {};            // written: its charges go back to the producers
            p->flush_output();  // output that arrived while the write waited
        } else if (which == 2) {
            if (rs.item()) {
                ssh_channel_change_pty_size(p->channel, as_wire_int(rs.value->first),
                                            as_wire_int(rs.value->second));
                p->flush_output();
            } else {
                resize_open = false;  // its end: this source drops out of the wait
                continue;
            }
        } else {
            // Output can arrive inside any libssh call (the shell's first prompt often comes with the answer
            // to the shell request): nothing may stay behind while the pump waits.
            p->flush_output();
            co_await wait_io(p->c(), no_deadline());
            continue;
        }
        co_await yield_now();
    }
    // Release order: agent guard, connection (with its channel), queues, output sender, close-reason sender.
    in = {};
    p.reset();
}

}  // namespace

rt::Task<rt::Result<Shell>> connect_and_open_shell(dial::Route route, TargetHost target, std::string password,
                                                   std::optional<std::string> expected_fingerprint,
                                                   rt::Sender<std::string> output,
                                                   rt::OneshotSender<CloseReason> close_reason,
                                                   std::uint32_t cols, std::uint32_t rows) {
    RelayClientHandler handler{std::move(expected_fingerprint)};
    auto opened = co_await open(route, target, std::move(handler));
    if (!opened) co_return opened.error();

    auto pump = std::make_unique<ShellPump>();
    pump->guard = std::move(opened->guard);
    pump->conn.emplace(std::move(opened->connection));
    pump->output = std::move(output);
    pump->close_reason = std::move(close_reason);

    if (auto r = co_await password_login(*pump->conn, target, std::move(password)); !r) co_return r.error();

    rt::Executor strand = pump->c().strand;
    auto ch = co_await asio::co_spawn(strand, open_channel(*pump, cols, rows), asio::use_awaitable);
    if (!ch) co_return ch.error();

    auto [input_tx, input_rx] = rt::channel<Input>();
    auto [resize_tx, resize_rx] = rt::channel<TermSize>();
    pump->input_rx = std::move(input_rx);
    pump->resize_rx = std::move(resize_rx);
    std::string fingerprint = pump->c().fingerprint;
    rt::spawn_on(strand, run_pump(std::move(pump)), "ssh shell pump");
    co_return Shell{std::move(input_tx), std::move(resize_tx), std::move(fingerprint)};
}

// ---------------------------------------------------------------------------------------------------------
// Provisioning probes

rt::Task<rt::Result<std::string>> probe_host_key(const dial::Route& route, const TargetHost& target) {
    ObservingHandler handler{std::make_shared<ObservingHandler::Seen>()};
    auto seen = handler.seen;
    auto opening = open(route, target, std::move(handler));
    auto opened = co_await std::move(opening);
    if (!opened) co_return opened.error();
    std::optional<std::string> fingerprint;
    {
        std::lock_guard lock(seen->mutex);
        fingerprint = seen->fingerprint;
    }
    // The agent goes back first, then the connection: no login was made.
    opened->guard.reset();
    { auto done = std::move(opened->connection); }
    if (!fingerprint) co_return rt::fail("host key was never presented during handshake");
    co_return std::move(*fingerprint);
}

rt::Task<rt::Result<void>> probe_and_verify_auth(const dial::Route& route, const TargetHost& target,
                                                 std::string password, std::string expected_fingerprint) {
    RelayClientHandler handler{std::move(expected_fingerprint)};
    auto opening = open(route, target, std::move(handler));
    auto opened = co_await std::move(opening);
    if (!opened)
        co_return rt::fail(opened.error().message +
                           " (the host key may no longer match the fingerprint shown earlier)");
    auto login = co_await password_login(opened->connection, target, std::move(password));
    opened->guard.reset();
    { auto done = std::move(opened->connection); }
    co_return login;
}

}  // namespace ssh_target
