// Byte rate of an agent tunnel against a direct loopback TCP stream, side by side, with 64 KiB writes.
//
// The relay side runs in this process: the /v1/bridge route on a loopback port and dial::dial. The host is a
// small native WebSocket client (below) so that the figure measures the relay rather than a slow host; it
// carries binary frames to and from a loopback target. Each measurement moves the same number of bytes over
// a fresh connection, in both directions:
//   relay -> target: the relay writes 64 KiB chunks to the dialed stream; timed until the target has them
//   all; target -> relay: the target writes 64 KiB chunks; timed until the relay has read them all.
// Direct and tunnel runs alternate; the median of each is reported with the tunnel/direct ratio.
//
// Usage: bench_agent_tunnel [MiB per run, default 256] [rounds, default 5]
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bridge.hpp"
#include "dial.hpp"
#include "rt/http.hpp"
#include "rt/json.hpp"
#include "rt/runtime.hpp"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kChunk = 64 * 1024;

bool write_all(int fd, const void* data, std::size_t n) {
    auto* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}
bool read_exact(int fd, void* data, std::size_t n) {
    auto* p = static_cast<char*>(data);
    while (n > 0) {
        ssize_t r = ::read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

int connect_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

int listen_loopback(std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// A minimal WebSocket client host: registers, and on "web_viewer" connects to the loopback target and
// carries binary frames both ways. Frames to the relay are masked with a zero key (legal, and free).
class BenchHost {
public:
    BenchHost(std::uint16_t relay_port, const std::string& token, const std::string& password) {
        fd_ = connect_loopback(relay_port);
        std::string req =
            "GET /v1/bridge HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
            "Authorization: Bearer " +
            token + "\r\n\r\n";
        write_all(fd_, req.data(), req.size());
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && ::read(fd_, &c, 1) == 1) head += c;
        if (head.rfind("HTTP/1.1 101", 0) != 0) throw std::runtime_error("upgrade refused: " + head);
        send_frame(0x1, R"({"type":"host_register","password":")" + password + "\"}");
        auto [op, text] = read_frame();
        auto reg = rt::json::parse_strict(text);
        id = (*reg)["id"].get<std::string>();
        reader_ = std::thread([this] { read_loop(); });
    }
    ~BenchHost() {
        ::shutdown(fd_, SHUT_RDWR);
        reader_.join();
        ::close(fd_);
    }
    std::string id;

private:
    void send_frame(int opcode, std::string_view payload) {
        std::lock_guard lk(write_mutex_);
        unsigned char h[14];
        std::size_t n = 0;
        h[n++] = static_cast<unsigned char>(0x80 | opcode);
        if (payload.size() < 126) {
            h[n++] = static_cast<unsigned char>(0x80 | payload.size());
        } else if (payload.size() < 65536) {
            h[n++] = 0x80 | 126;
            h[n++] = static_cast<unsigned char>(payload.size() >> 8);
            h[n++] = static_cast<unsigned char>(payload.size());
        } else {
            h[n++] = 0x80 | 127;
            for (int i = 7; i >= 0; --i) h[n++] = static_cast<unsigned char>(payload.size() >> (8 * i));
        }
        for (int i = 0; i < 4; ++i) h[n++] = 0;  // zero masking key
        write_all(fd_, h, n);
        write_all(fd_, payload.data(), payload.size());
    }
    // Buffered reads, so the host costs a fraction of a syscall per frame.
    bool take(void* out, std::size_t n) {
        auto* p = static_cast<char*>(out);
        while (n > 0) {
            if (rpos_ == rlen_) {
                if (rbuf_.empty()) rbuf_.resize(1 << 20);
                ssize_t r = ::read(fd_, rbuf_.data(), rbuf_.size());
                if (r <= 0) return false;
                rlen_ = static_cast<std::size_t>(r);
                rpos_ = 0;
            }
            std::size_t k = std::min(n, rlen_ - rpos_);
            std::memcpy(p, rbuf_.data() + rpos_, k);
            rpos_ += k;
            p += k;
            n -= k;
        }
        return true;
    }
    std::pair<int, std::string> read_frame() {
        unsigned char h[2];
        if (!take(h, 2)) return {-1, {}};
        int op = h[0] & 0x0f;
        std::uint64_t len = h[1] & 0x7f;
        if (len == 126) {
            unsigned char e[2];
            take(e, 2);
            len = (std::uint64_t{e[0]} << 8) | e[1];
        } else if (len == 127) {
            unsigned char e[8];
            take(e, 8);
            len = 0;
            for (unsigned char b : e) len = (len << 8) | b;
        }
        last_fin_ = (h[0] & 0x80) != 0;
        std::string payload(len, '\0');
        if (len > 0 && !take(payload.data(), len)) return {-1, {}};
        return {op, std::move(payload)};
    }
    void read_loop() {
        int data_op = 0;  // the opcode of the message that continuation frames belong to
        for (;;) {
            auto [op, payload] = read_frame();
            if (op < 0 || op == 0x8) break;
            if (op == 0x1 || op == 0x2) data_op = op;
            if (op == 0x0) {
                op = data_op;
                if (op == 0x1) {
                    partial_ += payload;
                    if (!last_fin_) continue;
                    payload = std::move(partial_);
                    partial_.clear();
                }
            } else if (op == 0x1 && !last_fin_) {
                partial_ = std::move(payload);
                continue;
            }
            if (op == 0x9) {
                send_frame(0xA, payload);
            } else if (op == 0x2) {
                if (target_ >= 0) write_all(target_, payload.data(), payload.size());
            } else if (op == 0x1) {
                auto msg = rt::json::parse_strict(payload);
                if (!msg || !msg->is_object()) continue;
                auto type = (*msg)["type"].get<std::string>();
                if (type == "web_viewer") {
                    auto target = (*msg)["target"].get<std::string>();
                    drop_target();
                    target_ = connect_loopback(
                        static_cast<std::uint16_t>(std::stoi(target.substr(target.rfind(':') + 1))));
                    int fd = target_;
                    target_reader_ = std::thread([this, fd] {
                        std::vector<char> buf(kChunk);
                        for (;;) {
                            ssize_t r = ::read(fd, buf.data(), buf.size());
                            if (r <= 0) break;
                            send_frame(0x2, std::string_view(buf.data(), static_cast<std::size_t>(r)));
                        }
                    });
                } else if (type == "viewer_left") {
                    drop_target();
                }
            }
        }
        drop_target();
    }
    void drop_target() {
        if (target_ < 0) return;
        ::shutdown(target_, SHUT_RDWR);
        target_reader_.join();
        ::close(target_);
        target_ = -1;
    }
    int fd_ = -1;
    int target_ = -1;
    bool last_fin_ = true;
    std::string rbuf_;
    std::size_t rpos_ = 0;
    std::size_t rlen_ = 0;
    std::string partial_;
    std::thread reader_;
    std::thread target_reader_;
    std::mutex write_mutex_;
};

// The target: for each connection, either swallow `bytes` and note when they are all in (sink), or write
// `bytes` in 64 KiB chunks (source).
struct Target {
    int listener = -1;
    std::uint16_t port = 0;
    Target() { listener = listen_loopback(port); }
    ~Target() { ::close(listener); }

    // Accepts one connection and runs `fn` on it in a thread.
    template <class F>
    std::thread serve_one(F fn) {
        return std::thread([this, fn] {
            int c = ::accept(listener, nullptr, nullptr);
            fn(c);
            ::close(c);
        });
    }
};

double mib_per_s(std::size_t bytes, Clock::duration d) {
    return static_cast<double>(bytes) / (1024.0 * 1024.0) / std::chrono::duration<double>(d).count();
}

// The previous tunnel's release runs as its own task: an agent dial may have to wait for it.
rt::Result<dial::Dialed> dial_target(const dial::Route& route, std::uint16_t port) {
    for (int attempt = 0;; ++attempt) {
        auto d = rt::block_on(dial::dial(route, "127.0.0.1", port, std::chrono::seconds(5)));
        if (d || route.is_direct() || attempt == 200) return d;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// relay -> target
double run_send(const dial::Route& route, Target& target, std::size_t bytes) {
    Clock::time_point done{};
    auto sink = target.serve_one([&](int c) {
        std::vector<char> buf(1 << 20);
        std::size_t got = 0;
        while (got < bytes) {
            ssize_t r = ::read(c, buf.data(), buf.size());
            if (r <= 0) break;
            got += static_cast<std::size_t>(r);
        }
        done = Clock::now();
    });
    auto dialed = dial_target(route, target.port);
    if (!dialed) throw std::runtime_error(dialed.error().message);
    std::string chunk(kChunk, 'x');
    auto start = Clock::now();
    rt::block_on([&]() -> rt::Task<void> {
        for (std::size_t sent = 0; sent < bytes; sent += kChunk)
            co_await asio::async_write(dialed->stream, asio::buffer(chunk), asio::use_awaitable);
    }());
    sink.join();
    auto rate = mib_per_s(bytes, done - start);
    dialed->stream.close();
    return rate;
}

// target -> relay
double run_receive(const dial::Route& route, Target& target, std::size_t bytes) {
    auto source = target.serve_one([&](int c) {
        std::string chunk(kChunk, 'y');
        for (std::size_t sent = 0; sent < bytes; sent += kChunk)
            if (!write_all(c, chunk.data(), chunk.size())) break;
        char b;
        ::read(c, &b, 1);  // hold the connection until the relay side is done
    });
    auto dialed = dial_target(route, target.port);
    if (!dialed) throw std::runtime_error(dialed.error().message);
    auto start = Clock::now();
    rt::block_on([&]() -> rt::Task<void> {
        std::vector<char> buf(kChunk);
        std::size_t got = 0;
        while (got < bytes) {
            auto [ec, n] = co_await dialed->stream.async_read_some(asio::buffer(buf),
                                                                   asio::as_tuple(asio::use_awaitable));
            if (ec) break;
            got += n;
        }
    }());
    auto rate = mib_per_s(bytes, Clock::now() - start);
    dialed->stream.close();
    dialed->guard.reset();  // the host lets the target go, which ends the source
    source.join();
    return rate;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 256;
    int rounds = argc > 2 ? std::stoi(argv[2]) : 5;
    std::size_t bytes = mib * 1024 * 1024;

    rt::Runtime runtime;
    runtime.start();
    bridge::BridgeState state{std::nullopt, "bench-token", bridge::new_bridge_store(),
                              bridge::new_web_tokens()};
    auto acceptor = rt::http::bind(rt::new_strand(), "127.0.0.1:0");
    if (!acceptor) {
        std::fprintf(stderr, "bind: %s\n", acceptor.error().message.c_str());
        return 1;
    }
    std::uint16_t relay_port = acceptor->local_endpoint().port();
    auto [stop_tx, stop_rx] = rt::oneshot<int>();
    rt::spawn(
        rt::http::serve(
            std::move(*acceptor), std::make_shared<const rt::http::Router>(bridge::routes(state)),
            [](rt::OneshotReceiver<int> rx) -> rt::Task<void> { co_await rx.recv(); }(std::move(stop_rx))),
        "bench server");

    Target target;
    {
        BenchHost host(relay_port, state.auth_token, "bench-pw");
        auto agent = dial::Route::agent(state, host.id, "bench-pw");
        std::vector<double> direct_send, tunnel_send, direct_recv, tunnel_recv;
        for (int r = 0; r < rounds; ++r) {
            direct_send.push_back(run_send(dial::Route::direct(), target, bytes));
            tunnel_send.push_back(run_send(agent, target, bytes));
            direct_recv.push_back(run_receive(dial::Route::direct(), target, bytes));
            tunnel_recv.push_back(run_receive(agent, target, bytes));
            std::printf(
                "round %d: relay->target direct %.0f tunnel %.0f MiB/s; target->relay direct %.0f tunnel "
                "%.0f MiB/s\n",
                r + 1, direct_send.back(), tunnel_send.back(), direct_recv.back(), tunnel_recv.back());
        }
        double ds = median(direct_send), ts = median(tunnel_send), dr = median(direct_recv),
               tr = median(tunnel_recv);
        std::printf("median relay->target: direct %.0f MiB/s, tunnel %.0f MiB/s, ratio %.0f%%\n", ds, ts,
                    100 * ts / ds);
        std::printf("median target->relay: direct %.0f MiB/s, tunnel %.0f MiB/s, ratio %.0f%%\n", dr, tr,
                    100 * tr / dr);
    }
    stop_tx.send(1);
    runtime.shutdown();
    return 0;
}
