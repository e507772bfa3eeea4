// The WebSocket reader against a raw loopback client: a reader whose queued messages are not consumed
// pauses at its budget, and a close frame with an unregistered code is answered with 1002.
#include "rt/websocket.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "rt/http.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;

namespace {

bool write_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}
bool read_exact(int fd, char* p, std::size_t n) {
    while (n > 0) {
        ssize_t r = ::read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// What the server side saw: the messages it was given and still holds, and its socket's state.
struct Seen {
    std::mutex m;
    std::vector<rt::WsMessage> held;  // guarded by m
    std::atomic<bool> held_back{false};
    std::atomic<bool> release{false};
};

// A loopback server whose one route keeps every message it reads until told to let them go.
struct Server {
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();
    std::uint16_t port = 0;
    rt::OneshotSender<int> stop;
    Server() {
        auto acceptor = rt::http::bind(rt::new_strand(), "127.0.0.1:0");
        EXPECT_TRUE(acceptor);
        port = acceptor->local_endpoint().port();
        rt::http::Router r;
        auto seen_here = seen;
        r.websocket("/t", [seen_here](rt::http::Context&) -> rt::Task<rt::http::Reply> {
            co_return rt::http::Upgrade{std::nullopt, [seen_here](rt::WebSocket ws) -> rt::Task<void> {
                                            auto rx = ws.start_reader();
                                            for (;;) {
                                                auto r = rx.try_recv();
                                                if (r.closed()) break;
                                                if (r.item()) {
                                                    std::lock_guard lk(seen_here->m);
                                                    if (!seen_here->release)
                                                        seen_here->held.push_back(std::move(*r.value));
                                                }
                                                if (ws.reader_held_back()) seen_here->held_back = true;
                                                if (seen_here->release) {
                                                    std::lock_guard lk(seen_here->m);
                                                    seen_here->held.clear();
                                                }
                                                co_await rt::sleep_for(1ms);
                                            }
                                        }};
        });
        auto [tx, rx] = rt::oneshot<int>();
        stop = std::move(tx);
        rt::spawn(
            rt::http::serve(
                std::move(*acceptor), std::make_shared<const rt::http::Router>(std::move(r)),
                [](rt::OneshotReceiver<int> rx) -> rt::Task<void> { co_await rx.recv(); }(std::move(rx))),
            "test server");
    }
    ~Server() { stop.send(1); }

    // A raw client after the upgrade.
    int connect() const {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        std::string req =
            "GET /t HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        write_all(fd, req.data(), req.size());
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) head += c;
        EXPECT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
        return fd;
    }
};

// One masked frame (zero mask key), any length.
std::string frame(int opcode, const std::string& payload) {
    std::string f;
    f += static_cast<char>(0x80 | opcode);
    if (payload.size() < 126) {
        f += static_cast<char>(0x80 | payload.size());
    } else {
        f += static_cast<char>(0x80 | 127);
        for (int i = 7; i >= 0; --i) f += static_cast<char>((payload.size() >> (8 * i)) & 0xff);
    }
    f.append(4, '\0');
    return f + payload;
}

TEST(WebSocket, AReaderWhoseMessagesAreHeldPausesAtItsBudgetAndGoesOnOnceReleased) {
    Server server;
    int fd = server.connect();
    const std::string chunk(64 * 1024, 'b');
    const int frames = 64;  // 4 MiB: four times the budget
    std::atomic<int> written{0};
    std::thread writer([&] {
        auto f = frame(0x2, chunk);
        for (int i = 0; i < frames && write_all(fd, f.data(), f.size()); ++i) ++written;
    });
    for (int i = 0; i < 500 && !server.seen->held_back; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(server.seen->held_back) << "the reader never paused";
    {
        std::lock_guard lk(server.seen->m);
        EXPECT_LE(server.seen->held.size() * chunk.size(), rt::kReadBudget + chunk.size());
    }
    server.seen->release = true;  // the consumer lets go: the reader goes on and every frame is written
    writer.join();
    EXPECT_EQ(written.load(), frames);
    ::close(fd);
}

TEST(WebSocket, ACloseFrameWithAnUnregisteredCodeIsAnsweredWith1002) {
    Server server;
    for (std::uint16_t code : {999, 1004, 1005, 2999}) {
        int fd = server.connect();
        std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
        auto f = frame(0x8, payload);
        ASSERT_TRUE(write_all(fd, f.data(), f.size()));
        char h[2];
        ASSERT_TRUE(read_exact(fd, h, 2)) << code;
        EXPECT_EQ(h[0] & 0x0f, 0x8) << code;
        ASSERT_EQ(h[1] & 0x7f, 2) << code;
        char c[2];
        ASSERT_TRUE(read_exact(fd, c, 2));
        EXPECT_EQ(((static_cast<unsigned char>(c[0]) << 8) | static_cast<unsigned char>(c[1])), 1002) << code;
        ::close(fd);
    }
}

}  // namespace
