#include "dial.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "rt/channel.hpp"
#include "rt/files.hpp"
#include "rt/log.hpp"
#include "rt/os.hpp"
#include "rt/select.hpp"

namespace dial {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

std::string Route::describe() const {
    if (const auto* agent = std::get_if<Agent>(&kind)) return "via agent " + agent->host_id;
    return "direct";
}

// ---------------------------------------------------------------------------------------------------------
// AgentGuard

AgentGuard::AgentGuard(bridge::BridgeState bridge, std::string host_id)
    : bridge_(std::move(bridge)), host_id_(std::move(host_id)) {}

AgentGuard::AgentGuard(bridge::BridgeState bridge, bridge::Pairing pairing)
    : bridge_(std::move(bridge)), host_id_(pairing.host_id), pairing_(std::move(pairing)) {}

AgentGuard::AgentGuard(AgentGuard&& o) noexcept
    : bridge_(std::move(o.bridge_)), host_id_(std::move(o.host_id_)), pairing_(std::move(o.pairing_)) {
    o.bridge_.reset();
    o.pairing_.reset();
}

AgentGuard& AgentGuard::operator=(AgentGuard&& o) noexcept {
    if (this != &o) {
        release();
        bridge_ = std::move(o.bridge_);
        host_id_ = std::move(o.host_id_);
        pairing_ = std::move(o.pairing_);
        o.bridge_.reset();
        o.pairing_.reset();
    }
    return *this;
}

AgentGuard::~AgentGuard() {
    release();
}

void AgentGuard::release() {
    if (!bridge_) return;
    auto bridge = std::move(*bridge_);
    bridge_.reset();
    // The drop never waits: the release runs as its own task. Without a runtime there is nothing to release
    // to (every host's task runs on it).
    if (rt::Runtime::current() == nullptr) return;
    try {
        if (pairing_)
            rt::spawn(bridge::release_agent(std::move(bridge), std::move(*pairing_)), "agent release");
        else
            rt::spawn(bridge::release_agent(std::move(bridge), std::move(host_id_)), "agent release");
    } catch (...) {
        // Spawning can only fail for want of memory; a destructor must not throw.
    }
    pairing_.reset();
}

// ---------------------------------------------------------------------------------------------------------
// Direct TCP

namespace {

class TcpStream final : public AsyncStream::Impl {
public:
    explicit TcpStream(tcp::socket s) : sock_(std::move(s)) {}
    rt::Executor get_executor() override { return sock_.get_executor(); }
    void read_some(asio::mutable_buffer buf, AsyncStream::Handler h) override {
        sock_.async_read_some(buf, std::move(h));
    }
    void write_some(asio::const_buffer buf, AsyncStream::Handler h) override {
        sock_.async_write_some(buf, std::move(h));
    }
    void shutdown_send() override {
        error_code ec;
        sock_.shutdown(tcp::socket::shutdown_send, ec);
    }
    void close() override {
        error_code ec;
        sock_.close(ec);
    }
    int release_descriptor() override {
        error_code ec;
        int fd = sock_.release(ec);
        return ec ? -1 : fd;
    }
    tcp::socket* tcp_socket() override { return &sock_; }

private:
    tcp::socket sock_;
};

}  // namespace

rt::Result<std::vector<tcp::endpoint>> resolve(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const std::string service = std::to_string(port);
    errno = 0;
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (rc != 0) {
        if (rc == EAI_SYSTEM) return rt::fail(rt::os_error_text(errno));
        return rt::fail(std::string("failed to lookup address information: ") + ::gai_strerror(rc));
    }
    std::vector<tcp::endpoint> eps;
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        tcp::endpoint ep;
        std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
        ep.resize(ai->ai_addrlen);
        ep.port(port);
        eps.push_back(ep);
    }
    ::freeaddrinfo(res);
    return eps;
}

namespace {

// One connection attempt. It runs as its own task so that a name lookup that does not return cannot hold
// the caller past its time limit; the caller abandons it by closing the socket on the attempt's strand.
struct Attempt {
    explicit Attempt(rt::Executor ex) : strand(std::move(ex)), sock(strand) {}
    rt::Executor strand;
    tcp::socket sock;
    bool abandoned = false;
};
using AttemptResult = rt::Result<tcp::socket>;

rt::Task<void> run_attempt(std::shared_ptr<Attempt> a, std::string host, std::uint16_t port,
                           rt::OneshotSender<AttemptResult> tx) {
    // By reference: the frame outlives the lookup (see bridge::hash_password on rt::blocking's closures).
    auto lookup = [&host, port] { return resolve(host, port); };
    auto eps = co_await rt::blocking(lookup);
    if (a->abandoned) co_return;
    if (!eps) {
        tx.send(std::move(eps.error()));
        co_return;
    }
    if (eps->empty()) {
        tx.send(rt::fail("could not resolve to any addresses"));
        co_return;
    }
    error_code last;
    for (const auto& ep : *eps) {
        error_code ec;
        if (a->sock.is_open()) a->sock.close(ec);
        a->sock.open(ep.protocol(), ec);
        if (ec) {
            last = ec;
            continue;
        }
        auto [cec] = co_await a->sock.async_connect(ep, asio::as_tuple(asio::use_awaitable));
        if (a->abandoned) co_return;
        if (!cec) {
            tx.send(std::move(a->sock));
            co_return;
        }
        last = cec;
    }
    tx.send(rt::fail(rt::io_error_text(last)));
}

rt::Task<rt::Result<Dialed>> dial_direct(const std::string& host, std::uint16_t port,
                                         const std::string& target,
                                         std::chrono::steady_clock::duration limit) {
    const auto deadline = deadline_after(limit);

    auto attempt = std::make_shared<Attempt>(co_await asio::this_coro::executor);
    // Not a structured binding: clang 14 (the fuzz build) cannot capture one in the arm below.
    auto answer = rt::oneshot<AttemptResult>();
    auto rx = std::move(answer.second);
    rt::spawn_on(attempt->strand, run_attempt(attempt, host, port, std::move(answer.first)), "direct dial");
    rt::Select select;
    select.attach(rx);
    rt::RecvResult<AttemptResult> r;
    auto answered = [&] { return rt::took(rx, r); };
    if (co_await select.next_until(deadline, answered) == rt::Select::kTimedOut) {
        asio::post(attempt->strand, [attempt] {
            attempt->abandoned = true;
            error_code ec;
            attempt->sock.close(ec);
        });
        co_return rt::fail("connect to " + target + " timed out");
    }
    // Closed without a word: the attempt cannot end so, short of an exception.
    std::optional<AttemptResult> outcome;
    if (r.item()) outcome.emplace(std::move(*r.value));
    if (!outcome) co_return rt::fail("could not reach " + target + ": connection attempt failed");
    if (!*outcome) co_return rt::fail("could not reach " + target + ": " + outcome->error().message);

    tcp::socket sock = std::move(outcome->value());
    rt::set_no_delay(sock.native_handle());
    co_return Dialed{AsyncStream(std::make_unique<TcpStream>(std::move(sock))), std::nullopt};
}

// The C resolver and a host application would both read a name only up to a NUL byte: something else
// than what was asked for would be reached.
rt::Result<void> refuse_nul(const std::string& target) {
    if (target.find('\0') == std::string::npos) return {};
    return rt::fail("could not reach " + rt::log::esc(target) + ": host name contains a NUL byte");
}

rt::Failure agent_failure(const std::string& host_id, const rt::Failure& pairing) {
    return rt::fail("could not reach the target through agent " + host_id + ": " + pairing.message);
}

}  // namespace

rt::Task<rt::Result<Dialed>> dial(Route route, std::string host, std::uint16_t port,
                                  std::chrono::steady_clock::duration limit) {
    std::string target = host + ":" + std::to_string(port);
    RT_CO_TRY_VOID(refuse_nul(target));
    if (auto* agent = std::get_if<Route::Agent>(&route.kind)) {
        // Pairing has no time limit of its own: its waits are a password hash and a few queue operations.
        auto tunnel =
            co_await bridge::pair_agent_tunnel(agent->bridge, agent->host_id, agent->password, target);
        if (!tunnel) co_return agent_failure(agent->host_id, tunnel.error());
        AgentGuard guard(agent->bridge, tunnel->pairing());
        Dialed d{AsyncStream(std::make_unique<bridge::AgentTunnel>(std::move(*tunnel))), std::nullopt};
        d.guard.emplace(std::move(guard));
        co_return d;
    }
    co_return co_await dial_direct(host, port, target, limit);
}

// ---------------------------------------------------------------------------------------------------------
// File-descriptor adapters

// The pump's side of a PumpControl.
struct PumpHooks {
    static void carried_to_stream(PumpControl* c, std::size_t n) {
        if (c != nullptr) c->to_stream_ += n;
    }
    static void carried_from_stream(PumpControl* c, std::size_t n) {
        if (c != nullptr) c->from_stream_ += n;
    }
    static void stream_ended(PumpControl* c) {
        if (c != nullptr) c->stream_ended_ = true;
    }
    static void ended(PumpControl* c) {
        if (c != nullptr) c->ended_ = true;
    }
    static void write_timed_out(PumpControl* c) {
        if (c != nullptr) c->write_timed_out_ = true;
    }
    // Installs the shutdown; when the control was aborted already, runs it at once.
    static void on_abort(PumpControl& c, std::function<void()> f) {
        std::unique_lock lk(c.m_);
        if (!c.aborted_) {
            c.on_abort_ = std::move(f);
            return;
        }
        lk.unlock();
        f();
    }
};

void PumpControl::abort() {
    std::function<void()> f;
    {
        std::lock_guard lk(m_);
        if (aborted_) return;
        aborted_ = true;
        f = std::move(on_abort_);
    }
    if (f) f();
}

bool PumpControl::aborted() const {
    std::lock_guard lk(m_);
    return aborted_;
}

namespace {

using LocalSocket = asio::local::stream_protocol::socket;
constexpr std::size_t kPumpChunk = 64 * 1024;

// The library's end is gone altogether (closed, not only shut for writing). On a local stream socket that
// shows as a hang-up once both directions are shut.
bool hung_up(int fd) {
    pollfd p{fd, 0, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

// Both directions of one adapter. Both coroutines run on the local socket's strand; the last one to end
// drops the stream and the guard.
struct Pump {
    Pump(Dialed d, LocalSocket s, std::shared_ptr<PumpControl> c)
        : stream(std::move(d.stream)),
          guard(std::move(d.guard)),
          local(std::move(s)),
          control(std::move(c)) {}
    AsyncStream stream;
    std::optional<AgentGuard> guard;
    LocalSocket local;
    std::shared_ptr<PumpControl> control;  // may be empty
    bool ended = false;
    // Since when a write of the library's bytes to the stream has waited without progress (none: no write
    // waiting).
    std::optional<std::chrono::steady_clock::time_point> writing_since;
    bool library_done = false;  // the library shut its writing side
    bool stream_done = false;   // the stream ended towards the library
    void end() {
        if (ended) return;
        ended = true;
        stream.close();
        guard.reset();
        error_code ec;
        local.close(ec);
        PumpHooks::stream_ended(control.get());
        PumpHooks::ended(control.get());
    }
};

rt::Task<void> library_to_stream(std::shared_ptr<Pump> p) {
    std::vector<char> buf(kPumpChunk);
    for (;;) {
        auto [ec, n] =
            co_await p->local.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (p->ended) co_return;
        if (ec == asio::error::eof) break;
        if (ec) {
            p->end();
            co_return;
        }
        // Piece by piece, so the write watch sees each bit of progress.
        for (std::size_t done = 0; done < n;) {
            p->writing_since = std::chrono::steady_clock::now();
            auto [wec, wn] = co_await p->stream.async_write_some(asio::buffer(buf.data() + done, n - done),
                                                                 asio::as_tuple(asio::use_awaitable));
            p->writing_since.reset();
            PumpHooks::carried_to_stream(p->control.get(), wn);
            done += wn;
            if (p->ended) co_return;
            if (wec) {
                p->end();
                co_return;
            }
        }
    }
    p->library_done = true;
    p->stream.shutdown_send();
    if (p->stream_done) {
        p->end();
        co_return;
    }
    // A half-closed library may still read. Once it closes its end altogether, nothing will ever read what
    // the stream brings, and an agent tunnel would not end by itself: look for the hang-up while the other
    // direction runs (a rare state, so a short poll is enough).
    while (!p->ended && !p->stream_done) {
        if (hung_up(p->local.native_handle())) {
            p->end();
            co_return;
        }
        co_await rt::sleep_for(100ms);
    }
}

// How a direction of the pump stopped carrying: the stream ended towards the library, the pump ended, or
// (splicing only) the kernel cannot do it here and nothing was carried yet.
enum class Carried { eof, ended, unavailable };

rt::Task<Carried> copy_to_library(std::shared_ptr<Pump> p) {
    std::vector<char> buf(kPumpChunk);
    for (;;) {
        auto [ec, n] =
            co_await p->stream.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (p->ended) co_return Carried::ended;
        if (ec == asio::error::eof) co_return Carried::eof;
        if (ec) {
            p->end();
            co_return Carried::ended;
        }
        PumpHooks::carried_from_stream(p->control.get(), n);
        auto [wec, wn] = co_await asio::async_write(p->local, asio::buffer(buf.data(), n),
                                                    asio::as_tuple(asio::use_awaitable));
        if (p->ended) co_return Carried::ended;
        if (wec) {
            p->end();
            co_return Carried::ended;
        }
    }
}

// A TCP target's bytes go to the library through a pipe the kernel fills and empties by itself (splice):
// they are never copied into the relay and out again, tens of MiB a second for a desktop that changes all
// the time. The pipe is drained before the next read, so it never holds more than one read.
rt::Task<Carried> splice_to_library(std::shared_ptr<Pump> p, tcp::socket& sock) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) co_return Carried::unavailable;
    const rt::files::Fd pipe_out(fds[0]);
    const rt::files::Fd pipe_in(fds[1]);
    error_code ec;
    sock.non_blocking(true, ec);
    if (!ec) p->local.non_blocking(true, ec);
    if (ec) co_return Carried::unavailable;
    const int from = sock.native_handle();
    const int to = p->local.native_handle();
    const auto failed = [&p] {
        p->end();
        return Carried::ended;
    };
    for (;;) {
        const ssize_t n =
            ::splice(from, nullptr, pipe_in.get(), nullptr, kPumpChunk, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n == 0) co_return Carried::eof;
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN) co_return failed();
            auto [wec] =
                co_await sock.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
            if (p->ended) co_return Carried::ended;
            if (wec) co_return failed();
            continue;
        }
        PumpHooks::carried_from_stream(p->control.get(), static_cast<std::size_t>(n));
        for (ssize_t left = n; left > 0;) {
            const ssize_t m = ::splice(pipe_out.get(), nullptr, to, nullptr, static_cast<std::size_t>(left),
                                       SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (m > 0) {
                left -= m;
                continue;
            }
            if (m < 0 && errno == EINTR) continue;
            if (m == 0 || errno != EAGAIN) co_return failed();
            auto [wec] =
                co_await p->local.async_wait(LocalSocket::wait_write, asio::as_tuple(asio::use_awaitable));
            if (p->ended) co_return Carried::ended;
            if (wec) co_return failed();
        }
    }
}

rt::Task<void> stream_to_library(std::shared_ptr<Pump> p) {
    Carried carried = Carried::unavailable;
    if (tcp::socket* sock = p->stream.tcp_socket()) carried = co_await splice_to_library(p, *sock);
    if (carried == Carried::unavailable) carried = co_await copy_to_library(p);
    if (carried == Carried::ended) co_return;
    p->stream_done = true;
    PumpHooks::stream_ended(p->control.get());
    error_code ec;
    p->local.shutdown(LocalSocket::shutdown_send, ec);
    if (p->library_done) p->end();
}

// Ends the pump once a write to the stream has waited for the control's write limit without progress,
// looking every quarter of the limit (so it ends within 1.25 times the limit). Holds the pump only while it
// looks.
rt::Task<void> watch_writes(std::weak_ptr<Pump> weak, std::chrono::steady_clock::duration limit) {
    const auto interval = std::max<std::chrono::steady_clock::duration>(limit / 4, 1ms);
    for (;;) {
        co_await rt::sleep_for(interval);
        auto p = weak.lock();
        if (!p || p->ended) co_return;
        if (p->writing_since && std::chrono::steady_clock::now() - *p->writing_since >= limit) {
            rt::log::get("dial").warn("a write to the target made no progress for {} s: stream closed",
                                      std::chrono::duration_cast<std::chrono::seconds>(limit).count());
            PumpHooks::write_timed_out(p->control.get());
            p->end();
            co_return;
        }
    }
}

void start_pump(Dialed dialed, LocalSocket local, std::shared_ptr<PumpControl> control = nullptr) {
    auto ex = local.get_executor();
    auto p = std::make_shared<Pump>(std::move(dialed), std::move(local), control);
    if (control) {
        std::weak_ptr<Pump> weak = p;
        PumpHooks::on_abort(*control, [ex, weak] {
            asio::post(ex, [weak] {
                if (auto live = weak.lock()) live->end();
            });
        });
        rt::spawn_on(ex, watch_writes(weak, control->write_limit()), "fd pump write watch");
    }
    rt::spawn_on(ex, library_to_stream(p), "fd pump");
    rt::spawn_on(ex, stream_to_library(std::move(p)), "fd pump");
}

struct OneShot {
    OneShot(rt::Executor ex) : acceptor(ex), timer(ex) {}
    asio::local::stream_protocol::acceptor acceptor;
    asio::steady_timer timer;
    std::string dir;
    std::string path;
    std::optional<Dialed> dialed;
    std::shared_ptr<PumpControl> control;  // may be empty
    bool aborted = false;                  // the control was aborted before the wait began
    void remove_listener() {
        error_code ec;
        acceptor.close(ec);
        ::unlink(path.c_str());
        ::rmdir(dir.c_str());
    }
};

rt::Task<void> accept_once(std::shared_ptr<OneShot> o) {
    using namespace asio::experimental::awaitable_operators;
    auto nobody = [&o] {
        // The stream and its guard go now, not whenever the last copy of `o` does.
        o->dialed.reset();
        PumpHooks::stream_ended(o->control.get());
        PumpHooks::ended(o->control.get());
    };
    if (o->aborted) {  // the cancel came before there was a wait to cancel
        o->remove_listener();
        nobody();
        co_return;
    }
    auto accept = o->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    auto timeout = o->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto which = co_await (std::move(accept) || std::move(timeout));
    o->remove_listener();
    if (which.index() != 0) {  // nobody came (or the control aborted the wait)
        nobody();
        co_return;
    }
    auto [ec, sock] = std::move(std::get<0>(which));
    if (ec) {
        nobody();
        co_return;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(sock.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        cred.pid != ::getpid()) {
        rt::log::get("dial").warn("refused a connection to the one-shot socket from pid {}", cred.pid);
        nobody();
        co_return;
    }
    start_pump(std::move(*o->dialed), std::move(sock), o->control);
}

}  // namespace

rt::Result<int> socketpair_for(Dialed dialed) {
    // A plain socket needs no pump: the library gets its descriptor, and the bytes no extra copy and no
    // extra thread hop.
    if (!dialed.guard) {
        if (int fd = dialed.stream.release_descriptor(); fd >= 0) {
            // As the end of a fresh socket pair would be: close-on-exec and blocking (Asio left it
            // non-blocking).
            int fd_flags = ::fcntl(fd, F_GETFD);
            if (fd_flags >= 0) ::fcntl(fd, F_SETFD, fd_flags | FD_CLOEXEC);
            int fl_flags = ::fcntl(fd, F_GETFL);
            if (fl_flags >= 0) ::fcntl(fd, F_SETFL, fl_flags & ~O_NONBLOCK);
            return fd;
        }
    }
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return rt::fail("could not create a socket pair: " + rt::os_error_text(errno));
    // The pump shares the stream's context, so a read of one side and the write to the other stay on it.
    LocalSocket ours(dialed.stream.get_executor());
    error_code ec;
    ours.assign(asio::local::stream_protocol(), fds[0], ec);
    if (ec) {
        ::close(fds[0]);
        ::close(fds[1]);
        return rt::fail("could not create a socket pair: " + ec.message());
    }
    start_pump(std::move(dialed), std::move(ours));
    return fds[1];
}

rt::Result<std::string> unix_socket_for(Dialed dialed, std::chrono::steady_clock::duration accept_limit) {
    return unix_socket_for(std::move(dialed), accept_limit, nullptr);
}

rt::Result<std::string> unix_socket_for(Dialed dialed, std::chrono::steady_clock::duration accept_limit,
                                        std::shared_ptr<PumpControl> control) {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
    std::string templ = base + "/zrs-sock-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr)  // mkdtemp makes the directory 0700
        return rt::fail("could not create a private socket directory: " + rt::os_error_text(errno));

    // The listener and the pump live on the stream's own context: an agent tunnel is only used there.
    auto o = std::make_shared<OneShot>(dialed.stream.get_executor());
    o->dir = buf.data();
    o->path = o->dir + "/s";
    if (o->path.size() >= sizeof(sockaddr_un{}.sun_path)) {
        ::rmdir(o->dir.c_str());
        return rt::fail("could not create a private socket: path too long");
    }
    error_code ec;
    asio::local::stream_protocol::endpoint ep(o->path);
    o->acceptor.open(ep.protocol(), ec);
    if (!ec) o->acceptor.bind(ep, ec);
    if (!ec) o->acceptor.listen(1, ec);
    if (ec) {
        o->remove_listener();
        return rt::fail("could not create a private socket: " + ec.message());
    }
    o->dialed.emplace(std::move(dialed));
    o->control = control;
    o->timer.expires_after(accept_limit);
    if (control) {
        // Before the library has connected, an abort ends the wait for it (the pump then takes over).
        std::weak_ptr<OneShot> weak = o;
        auto ex = o->acceptor.get_executor();
        PumpHooks::on_abort(*control, [ex, weak] {
            asio::post(ex, [weak] {
                if (auto live = weak.lock()) {
                    live->aborted = true;
                    live->timer.cancel();
                }
            });
        });
    }
    std::string path = o->path;
    auto ex = o->acceptor.get_executor();
    rt::spawn_on(std::move(ex), accept_once(std::move(o)), "one-shot socket");
    return path;
}

// ---------------------------------------------------------------------------------------------------------
// Blocking streams

namespace {

using Kind = IoError::Kind;

IoError os_io_error(int err) {
    Kind kind = Kind::other;
    if (err == EAGAIN || err == EWOULDBLOCK) kind = Kind::would_block;  // SO_RCVTIMEO passed
    if (err == EPIPE) kind = Kind::broken_pipe;
    if (err == EINVAL) kind = Kind::invalid_input;
    return IoError{kind, rt::os_error_text(err)};
}

// Blocking here would stall every task of the worker, and an operation on the worker's own context would
// wait for itself for ever.
void require_blocking_thread(const char* what) {
    if (rt::Runtime::on_worker_thread()) rt::broken_invariant(what);
}

// Runs `task` on `ex` and blocks this thread until it ends; nullopt when the runtime dropped the task
// before it ended (the runtime has stopped).
template <class T>
std::optional<T> run_blocking(const rt::Executor& ex, rt::Task<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    asio::co_spawn(ex, std::move(task), [promise](const std::exception_ptr& e, T value) {
        if (e)
            promise->set_exception(e);
        else
            promise->set_value(std::move(value));
    });
    try {
        return future.get();
    } catch (const std::future_error&) { return std::nullopt; }
}

IoError runtime_stopped() {
    return IoError{Kind::other, "the runtime has stopped"};
}

IoResult<std::size_t> from_tunnel(error_code ec, std::size_t n) {
    if (!ec) return n;
    if (ec == asio::error::eof) return std::size_t{0};
    if (ec == boost::system::errc::broken_pipe) return IoError{Kind::broken_pipe, ec.message()};
    return IoError{Kind::other, ec.message()};
}

// Waits for the tunnel's next bytes until the deadline, through its doorbell: only the arm takes from the
// tunnel, so a wait that ends on the deadline has consumed nothing.
rt::Task<IoResult<std::size_t>> read_within(bridge::AgentTunnel& tunnel, std::span<std::uint8_t> buf,
                                            std::optional<rt::Clock::time_point> deadline) {
    rt::Select select(tunnel.read_bell());
    std::optional<std::pair<error_code, std::size_t>> got;
    auto arrived = [&] {
        got = tunnel.try_read_some(asio::buffer(buf.data(), buf.size()));
        return got.has_value();
    };
    if (co_await select.next_until(deadline, arrived) == rt::Select::kTimedOut)
        co_return IoError{Kind::would_block, "read timed out"};
    co_return from_tunnel(got->first, got->second);
}

rt::Task<IoResult<std::size_t>> write_once(AsyncStream& stream, std::span<const std::uint8_t> buf) {
    auto [ec, n] = co_await stream.async_write_some(asio::buffer(buf.data(), buf.size()),
                                                    asio::as_tuple(asio::use_awaitable));
    co_return from_tunnel(ec, n);
}

}  // namespace

std::optional<rt::Clock::time_point> deadline_after(rt::Clock::duration limit) {
    const auto now = rt::Clock::now();
    if (limit > rt::Clock::time_point::max() - now) return std::nullopt;
    return now + limit;
}

IoResult<void> RdpStream::read_exact(std::span<std::uint8_t> buf) {
    while (!buf.empty()) {
        auto r = read(buf);
        if (!r) return r.error();
        if (*r == 0) return IoError{Kind::unexpected_eof, "failed to fill whole buffer"};
        buf = buf.subspan(*r);
    }
    return {};
}

IoResult<std::size_t> RdpStream::read_to_end(std::vector<std::uint8_t>& out) {
    constexpr std::size_t kChunk = 16 * 1024;
    std::size_t total = 0;
    for (;;) {
        const std::size_t before = out.size();
        out.resize(before + kChunk);
        auto r = read(std::span(out).subspan(before));
        out.resize(before + (r ? *r : 0));
        if (!r) return r.error();
        if (*r == 0) return total;
        total += *r;
    }
}

IoResult<void> RdpStream::write_all(std::span<const std::uint8_t> buf) {
    while (!buf.empty()) {
        auto r = write(buf);
        if (!r) return r.error();
        if (*r == 0) return IoError{Kind::other, "failed to write whole buffer"};
        buf = buf.subspan(*r);
    }
    return {};
}

// ---------------------------------------------------------------------------------------------------------
// TcpRdpStream

TcpRdpStream::TcpRdpStream(int fd) : fd_(fd) {
    // The receive time-out only applies to a blocking socket (Asio leaves its sockets non-blocking).
    int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) != 0) ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
}

TcpRdpStream::~TcpRdpStream() {
    if (fd_ >= 0) ::close(fd_);
}

IoResult<std::size_t> TcpRdpStream::read(std::span<std::uint8_t> buf) {
    for (;;) {
        ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return os_io_error(errno);
    }
}

IoResult<std::size_t> TcpRdpStream::write(std::span<const std::uint8_t> buf) {
    for (;;) {
        ssize_t n = ::send(fd_, buf.data(), buf.size(), MSG_NOSIGNAL);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return os_io_error(errno);
    }
}

IoResult<void> TcpRdpStream::flush() {
    return {};  // nothing is buffered above the socket
}

IoResult<void> TcpRdpStream::set_read_timeout(Timeout timeout) {
    timeval tv{};  // zero: no time-out
    if (timeout) {
        if (*timeout == std::chrono::nanoseconds::zero())
            return IoError{Kind::invalid_input, "cannot set a 0 duration timeout"};
        if (*timeout < std::chrono::nanoseconds::zero())
            return IoError{Kind::invalid_input, "cannot set a negative duration timeout"};
        // Rounded up: a time-out below a microsecond would otherwise become zero, which means none.
        auto us = std::chrono::ceil<std::chrono::microseconds>(*timeout).count();
        tv.tv_sec = static_cast<time_t>(us / 1'000'000);
        tv.tv_usec = static_cast<suseconds_t>(us % 1'000'000);
    }
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return os_io_error(errno);
    return {};
}

// ---------------------------------------------------------------------------------------------------------
// SyncTunnel

SyncTunnel::SyncTunnel(bridge::BridgeState bridge, bridge::AgentTunnel tunnel)
    : handle_(tunnel.get_executor()), guard_(std::move(bridge), tunnel.pairing()) {
    auto impl = std::make_unique<bridge::AgentTunnel>(std::move(tunnel));
    tunnel_ = impl.get();
    stream_ = AsyncStream(std::move(impl));
}

IoResult<std::size_t> SyncTunnel::read(std::span<std::uint8_t> buf) {
    require_blocking_thread("dial::SyncTunnel::read on a worker thread");
    Timeout timeout;
    {
        std::lock_guard lk(timeout_m_);
        timeout = read_timeout_;
    }
    std::lock_guard lk(tunnel_m_);
    std::optional<rt::Clock::time_point> deadline;
    if (timeout) deadline = deadline_after(*timeout);
    auto r = run_blocking(handle_, read_within(*tunnel_, buf, deadline));
    if (!r) return runtime_stopped();
    return std::move(*r);
}

IoResult<std::size_t> SyncTunnel::write(std::span<const std::uint8_t> buf) {
    require_blocking_thread("dial::SyncTunnel::write on a worker thread");
    std::lock_guard lk(tunnel_m_);
    auto r = run_blocking(handle_, write_once(stream_, buf));
    if (!r) return runtime_stopped();
    return std::move(*r);
}

IoResult<void> SyncTunnel::flush() {
    std::lock_guard lk(tunnel_m_);
    return {};  // each write is already a frame in the host's queue
}

IoResult<void> SyncTunnel::set_read_timeout(Timeout timeout) {
    std::lock_guard lk(timeout_m_);
    read_timeout_ = timeout;
    return {};
}

Dialed SyncTunnel::into_dialed() && {
    std::lock_guard lk(tunnel_m_);
    tunnel_ = nullptr;
    Dialed d{std::move(stream_), std::nullopt};
    d.guard.emplace(std::move(guard_));
    return d;
}

rt::Result<Dialed> into_dialed(std::unique_ptr<RdpStream> stream) {
    if (auto* tunnel = dynamic_cast<SyncTunnel*>(stream.get())) return std::move(*tunnel).into_dialed();
    auto* tcp_stream = dynamic_cast<TcpRdpStream*>(stream.get());
    if (tcp_stream == nullptr) return rt::fail("internal: a stream of unknown kind cannot be pumped");
    tcp::socket sock(rt::new_strand());
    const int fd = tcp_stream->release();
    int domain = AF_INET;
    socklen_t len = sizeof domain;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) domain = AF_INET;
    error_code ec;
    sock.assign(domain == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return rt::fail("internal: cannot pump the TCP socket: " + ec.message());
    }
    // Asio's operations want a non-blocking socket (as open_stream made it, the stream set it blocking).
    sock.non_blocking(true, ec);
    return Dialed{AsyncStream(std::make_unique<TcpStream>(std::move(sock))), std::nullopt};
}

// ---------------------------------------------------------------------------------------------------------
// Pairing for the RDP client

rt::Task<rt::Result<bridge::AgentTunnel>> pair(bridge::BridgeState bridge, std::string host_id,
                                               std::string password, std::string target) {
    RT_CO_TRY_VOID(refuse_nul(target));
    auto tunnel = co_await bridge::pair_agent_tunnel(bridge, host_id, std::move(password), std::move(target));
    if (!tunnel) co_return agent_failure(host_id, tunnel.error());
    co_return std::move(tunnel);
}

namespace {

// One pairing of pair_blocking, between the task that runs it and the thread that waits for it.
struct PendingPair {
    std::mutex m;
    std::condition_variable cv;
    std::optional<rt::Result<bridge::AgentTunnel>> result;  // guarded by m
    bool abandoned = false;                                 // guarded by m
};

rt::Task<void> run_pair(std::shared_ptr<PendingPair> p, bridge::BridgeState bridge, std::string host_id,
                        std::string password, std::string target) {
    auto r = co_await pair(bridge, std::move(host_id), std::move(password), std::move(target));
    std::optional<rt::Result<bridge::AgentTunnel>> unwanted;
    {
        std::lock_guard lk(p->m);
        if (p->abandoned)
            unwanted.emplace(std::move(r));
        else
            p->result.emplace(std::move(r));
    }
    if (!unwanted) {
        p->cv.notify_all();
        co_return;
    }
    if (!*unwanted) co_return;
    // Nobody waits any more: the tunnel goes, and so does the host's viewer slot.
    bridge::Pairing pairing = (*unwanted)->pairing();
    unwanted.reset();
    co_await bridge::release_agent(std::move(bridge), std::move(pairing));
}

}  // namespace

std::optional<rt::Result<std::unique_ptr<SyncTunnel>>> pair_blocking(
    bridge::BridgeState bridge, std::string host_id, std::string password, std::string target,
    std::chrono::steady_clock::duration limit) {
    require_blocking_thread("dial::pair_blocking on a worker thread");
    auto p = std::make_shared<PendingPair>();
    const auto deadline = deadline_after(limit);
    rt::spawn(run_pair(p, bridge, std::move(host_id), std::move(password), std::move(target)),
              "agent pairing");
    std::unique_lock lk(p->m);
    auto done = [&p] { return p->result.has_value(); };
    if (deadline) {
        if (!p->cv.wait_until(lk, *deadline, done)) {
            p->abandoned = true;
            return std::nullopt;
        }
    } else {
        p->cv.wait(lk, done);
    }
    auto r = std::move(*p->result);
    lk.unlock();
    if (!r) return rt::Result<std::unique_ptr<SyncTunnel>>(std::move(r.error()));
    return rt::Result<std::unique_ptr<SyncTunnel>>(
        std::make_unique<SyncTunnel>(std::move(bridge), std::move(*r)));
}

}  // namespace dial
