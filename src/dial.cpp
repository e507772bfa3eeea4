#include "dial.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "rt/channel.hpp"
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

private:
    tcp::socket sock_;
};

// The operating system's name service, as the standard library's socket-address lookup words its failures.
struct Resolved {
    std::vector<tcp::endpoint> endpoints;
    std::string error;  // empty on success
};
Resolved resolve(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    errno = 0;
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (rc != 0) {
        if (rc == EAI_SYSTEM) return {{}, rt::os_error_text(errno)};
        return {{}, std::string("failed to lookup address information: ") + ::gai_strerror(rc)};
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
    if (eps.empty()) return {{}, "could not resolve to any addresses"};
    return {std::move(eps), {}};
}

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
    if (!eps.error.empty()) {
        tx.send(rt::fail(eps.error));
        co_return;
    }
    error_code last;
    for (const auto& ep : eps.endpoints) {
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
    tx.send(rt::fail(last.category() == boost::system::system_category() ? rt::os_error_text(last.value())
                                                                         : last.message()));
}

rt::Task<rt::Result<Dialed>> dial_direct(const std::string& host, std::uint16_t port,
                                         const std::string& target,
                                         std::chrono::steady_clock::duration limit) {
    auto now = rt::Clock::now();
    auto deadline = limit >= rt::Clock::time_point::max() - now ? rt::Clock::time_point::max() : now + limit;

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
    error_code ec;
    sock.set_option(tcp::no_delay(true), ec);  // a failure only costs latency
    co_return Dialed{AsyncStream(std::make_unique<TcpStream>(std::move(sock))), std::nullopt};
}

}  // namespace

rt::Task<rt::Result<Dialed>> dial(Route route, std::string host, std::uint16_t port,
                                  std::chrono::steady_clock::duration limit) {
    std::string target = host + ":" + std::to_string(port);
    // The C resolver and a host application would both read the name only up to the NUL: something else
    // than what was asked for would be reached.
    if (host.find('\0') != std::string::npos)
        co_return rt::fail("could not reach " + rt::log::esc(target) + ": host name contains a NUL byte");
    if (auto* agent = std::get_if<Route::Agent>(&route.kind)) {
        // Pairing has no time limit of its own: its waits are a password hash and a few queue operations.
        auto tunnel =
            co_await bridge::pair_agent_tunnel(agent->bridge, agent->host_id, agent->password, target);
        if (!tunnel)
            co_return rt::fail("could not reach the target through agent " + agent->host_id + ": " +
                               tunnel.error().message);
        AgentGuard guard(agent->bridge, tunnel->pairing());
        Dialed d{AsyncStream(std::make_unique<bridge::AgentTunnel>(std::move(*tunnel))), std::nullopt};
        d.guard.emplace(std::move(guard));
        co_return d;
    }
    co_return co_await dial_direct(host, port, target, limit);
}

// ---------------------------------------------------------------------------------------------------------
// File-descriptor adapters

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
    Pump(Dialed d, LocalSocket s)
        : stream(std::move(d.stream)), guard(std::move(d.guard)), local(std::move(s)) {}
    AsyncStream stream;
    std::optional<AgentGuard> guard;
    LocalSocket local;
    bool ended = false;
    bool library_done = false;  // the library shut its writing side
    bool stream_done = false;   // the stream ended towards the library
    void end() {
        if (ended) return;
        ended = true;
        stream.close();
        error_code ec;
        local.close(ec);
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
        auto [wec, wn] = co_await asio::async_write(p->stream, asio::buffer(buf.data(), n),
                                                    asio::as_tuple(asio::use_awaitable));
        if (p->ended) co_return;
        if (wec) {
            p->end();
            co_return;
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

rt::Task<void> stream_to_library(std::shared_ptr<Pump> p) {
    std::vector<char> buf(kPumpChunk);
    for (;;) {
        auto [ec, n] =
            co_await p->stream.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (p->ended) co_return;
        if (ec == asio::error::eof) break;
        if (ec) {
            p->end();
            co_return;
        }
        auto [wec, wn] = co_await asio::async_write(p->local, asio::buffer(buf.data(), n),
                                                    asio::as_tuple(asio::use_awaitable));
        if (p->ended) co_return;
        if (wec) {
            p->end();
            co_return;
        }
    }
    p->stream_done = true;
    error_code ec;
    p->local.shutdown(LocalSocket::shutdown_send, ec);
    if (p->library_done) p->end();
}

void start_pump(Dialed dialed, LocalSocket local) {
    auto ex = local.get_executor();
    auto p = std::make_shared<Pump>(std::move(dialed), std::move(local));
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
    void remove_listener() {
        error_code ec;
        acceptor.close(ec);
        ::unlink(path.c_str());
        ::rmdir(dir.c_str());
    }
};

rt::Task<void> accept_once(std::shared_ptr<OneShot> o) {
    using namespace asio::experimental::awaitable_operators;
    auto accept = o->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    auto timeout = o->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto which = co_await (std::move(accept) || std::move(timeout));
    o->remove_listener();
    if (which.index() != 0) co_return;  // nobody came: the stream and its guard go with `o`
    auto [ec, sock] = std::move(std::get<0>(which));
    if (ec) co_return;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(sock.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        cred.pid != ::getpid()) {
        rt::log::get("dial").warn("refused a connection to the one-shot socket from pid {}", cred.pid);
        co_return;
    }
    start_pump(std::move(*o->dialed), std::move(sock));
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
    const char* tmp = std::getenv("TMPDIR");
    std::string base = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
    std::string templ = base + "/zrs-sock-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr)  // mkdtemp makes the directory 0700
        return rt::fail("could not create a private socket directory: " + rt::os_error_text(errno));

    auto o = std::make_shared<OneShot>(rt::new_strand());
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
    o->timer.expires_after(accept_limit);
    std::string path = o->path;
    auto ex = o->acceptor.get_executor();
    rt::spawn_on(std::move(ex), accept_once(std::move(o)), "one-shot socket");
    return path;
}

}  // namespace dial
