// The WebSocket reader against a raw loopback client: messages read into reused buffers arrive byte for
// byte, a reader whose queued messages are not consumed pauses at its budget, a close frame with an
// unregistered code is answered with 1002, the process-wide budget of incomplete messages closes the one
// socket that would pass it and spares the others, and a message over the largest size is refused with 1009.
#include "rt/websocket.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "rt/http.hpp"
#include "test_io.hpp"
#include "test_support.hpp"
#include "test_ws.hpp"

using namespace std::chrono_literals;

namespace {

using test_io::read_exact;
using test_io::write_all;

// What the server side saw: the messages it was given and still holds, and its socket's state.
struct Seen {
    std::mutex m;
    std::vector<rt::WsMessage> held;  // guarded by m
    std::atomic<bool> held_back{false};
    std::atomic<bool> release{false};
    std::atomic<int> sessions{0};  // routes still running
    // Set: each message is recorded (its kind and bytes) and let go at once, not held.
    std::atomic<bool> record{false};
    std::vector<std::pair<rt::WsKind, std::string>> got;  // guarded by m
};

// A loopback server whose one route keeps every message it reads until told to let them go.
struct Server {
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();
    test_ws::LoopbackServer http{route(seen)};

    static rt::http::Router route(const std::shared_ptr<Seen>& seen_here) {
        rt::http::Router r;
        r.websocket("/t", [seen_here](rt::http::Context&) -> rt::Task<rt::http::Reply> {
            co_return rt::http::Upgrade{std::nullopt, [seen_here](rt::WebSocket ws) -> rt::Task<void> {
                                            ++seen_here->sessions;
                                            auto rx = ws.start_reader();
                                            for (;;) {
                                                auto r = rx.try_recv();
                                                if (r.closed()) break;
                                                if (r.item() && seen_here->record) {
                                                    std::lock_guard lk(seen_here->m);
                                                    seen_here->got.emplace_back(r.value->kind, r.value->data);
                                                    r.value.reset();
                                                } else if (r.item()) {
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
                                            --seen_here->sessions;
                                        }};
        });
        return r;
    }
    // Lets go of what it holds, so that readers paused behind it see their peers gone, and waits (ten seconds
    // at most) for the routes to end: a session still suspended when the runtime is torn down at the end of
    // the program would be destroyed out of order there.
    ~Server() {
        seen->release = true;
        for (int i = 0; i < 1000 && seen->sessions > 0; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(seen->sessions.load(), 0) << "sessions still running";
    }

    // A raw client after the upgrade.
    int connect() const { return test_ws::upgrade(http.port, "/t"); }
};

// A masked frame header (zero mask key, so the payload goes as it is): the first byte holds FIN and the
// opcode.
std::string header(unsigned first, std::size_t len) {
    std::string f;
    f += static_cast<char>(first);
    if (len < 126) {
        f += static_cast<char>(0x80 | len);
    } else {
        f += static_cast<char>(0x80 | 127);
        for (int i = 7; i >= 0; --i) f += static_cast<char>((len >> (8 * i)) & 0xff);
    }
    f.append(4, '\0');
    return f;
}

// One final masked frame, any length.
std::string frame(int opcode, const std::string& payload) {
    return header(0x80 | static_cast<unsigned>(opcode), payload.size()) + payload;
}

// Waits up to ten seconds for `done` (the server works on its own threads).
template <class F>
bool eventually(F done) {
    for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(10ms);
    return done();
}

// True when the server ended the connection (end of stream or reset, after whatever it sent first); false
// when it still holds it open after ten seconds.
bool peer_closed(int fd) {
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char b[4096];
    for (;;) {
        ssize_t r = ::read(fd, b, sizeof b);
        if (r == 0) return true;
        if (r < 0) return errno == ECONNRESET;
    }
}

// True while the connection is open and quiet: nothing to read, neither end of stream nor reset.
bool open_and_quiet(int fd) {
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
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

// Messages are read straight into buffers used again: a shorter message after a longer one, a fragmented one
// and a text after binary ones must come out byte for byte, with nothing left from the buffer's last use.
TEST(WebSocket, MessagesReadIntoReusedBuffersArriveByteForByte) {
    Server server;
    server.seen->record = true;
    int fd = server.connect();
    std::vector<std::pair<rt::WsKind, std::string>> sent;
    std::string wire;
    auto pattern = [](std::size_t n, char seed) {
        std::string p(n, '\0');
        for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<char>(seed + i * 7);
        return p;
    };
    for (int round = 0; round < 20; ++round) {
        // Lengths under 126 or over 65535 (the only ones header() writes in their shortest form).
        for (std::size_t n : {std::size_t{70000}, std::size_t{3}, std::size_t{65536}, std::size_t{0},
                              std::size_t{100}, std::size_t{200000}}) {
            std::string p = pattern(n, static_cast<char>(round + n));
            sent.emplace_back(rt::WsKind::Binary, p);
            wire += frame(0x2, p);
        }
        // A binary message in three fragments, then a text one.
        std::string a = pattern(80000, 'a'), b = pattern(10, 'b'), c = pattern(66000, 'c');
        sent.emplace_back(rt::WsKind::Binary, a + b + c);
        wire += header(0x2, a.size()) + a + header(0x0, b.size()) + b + header(0x80, c.size()) + c;
        sent.emplace_back(rt::WsKind::Text, "text " + std::to_string(round));
        wire += frame(0x1, sent.back().second);
    }
    std::thread writer([&] { write_all(fd, wire.data(), wire.size()); });
    const bool all = eventually([&] {
        std::lock_guard lk(server.seen->m);
        return server.seen->got.size() == sent.size();
    });
    writer.join();
    std::lock_guard lk(server.seen->m);
    ASSERT_TRUE(all) << server.seen->got.size() << " of " << sent.size() << " messages";
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(server.seen->got[i].first, sent[i].first) << "message " << i;
        EXPECT_TRUE(server.seen->got[i].second == sent[i].second) << "message " << i << " differs";
    }
    ::close(fd);
}

// The spares are few and small, and a message hands its buffer back whichever way it ends.
TEST(WebSocket, ABufferPoolKeepsFewSmallSparesThatMessagesHandBack) {
    auto pool = rt::WsBufferPool::make();
    EXPECT_TRUE(pool->take().empty());
    pool->give_back(std::string(rt::WsBufferPool::kMaxSpareBytes + 1, 'x'));
    EXPECT_EQ(pool->spare_bytes(), 0u) << "a buffer larger than the spares' bound is let go";
    for (int i = 0; i < 8; ++i) pool->give_back(std::string(100 * 1024, 'y'));
    EXPECT_EQ(pool->spare_bytes(), 2u * 100 * 1024) << "no more than the bound in all";
    {
        rt::WsMessage m(rt::WsKind::Binary, pool->take(), {}, pool);
        EXPECT_GE(m.data.capacity(), 100u * 1024);
        EXPECT_EQ(pool->spare_bytes(), 100u * 1024);
        rt::WsMessage moved = std::move(m);  // the buffer goes back once, with the message that holds it
        rt::WsMessage copy = moved;          // a copy is a message of its own, with a buffer of its own
        EXPECT_EQ(pool->spare_bytes(), 100u * 1024);
    }
    EXPECT_EQ(pool->spare_bytes(), 2u * 100 * 1024)
        << "the message's buffer is a spare again, the copy's is not";
    {
        rt::WsMessage m(rt::WsKind::Binary, pool->take(), {}, pool);
        std::string out = std::move(m.data);  // moved out: nothing to hand back
    }
    EXPECT_EQ(pool->spare_bytes(), 100u * 1024);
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

// Sockets that each stop in the middle of a large message: as many as the budget holds keep their bytes
// and can finish, the next is closed as soon as it would pass the budget (and gives its bytes back), and
// closing the stalled ones gives back the rest.
TEST(WebSocket, ThePartialBudgetClosesTheSocketThatWouldPassItAndSparesTheOthers) {
    constexpr std::size_t kAnnounced = 15 * 1024 * 1024;
    constexpr std::size_t kTail = 1024;
    constexpr std::size_t kSent = kAnnounced - kTail;  // what each stalled socket has sent of its message
    constexpr std::size_t kWithin = rt::kPartialBudget / kAnnounced;
    static_assert(kWithin >= 2 && (kWithin + 1) * kSent > rt::kPartialBudget);
    auto fill = [](std::size_t i) { return static_cast<char>('a' + i); };

    // Sockets of the tests before may still be reading their last bytes.
    ASSERT_TRUE(eventually([] { return rt::partial_bytes_in_use() == 0; })) << rt::partial_bytes_in_use();
    Server server;
    std::atomic<std::size_t> most{0};
    std::jthread watcher([&](std::stop_token stop) {  // joined on every way out, a failed assertion too
        while (!stop.stop_requested()) {
            most = std::max(most.load(), rt::partial_bytes_in_use());
            std::this_thread::sleep_for(50us);
        }
    });

    std::vector<int> fds;
    for (std::size_t i = 0; i < kWithin; ++i) {
        int fd = server.connect();
        fds.push_back(fd);
        const std::string h = header(0x82, kAnnounced), body(kSent, fill(i));
        ASSERT_TRUE(write_all(fd, h.data(), h.size()) && write_all(fd, body.data(), body.size()));
        EXPECT_TRUE(eventually([&] { return rt::partial_bytes_in_use() == (i + 1) * kSent; }))
            << i << ": " << rt::partial_bytes_in_use();
    }

    // One more would pass the budget: its connection goes and what it had reserved comes back.
    int over = server.connect();
    std::thread writer([&] {
        const std::string h = header(0x82, kAnnounced), body(kAnnounced, 'x');
        if (write_all(over, h.data(), h.size())) write_all(over, body.data(), body.size());
    });
    EXPECT_TRUE(peer_closed(over)) << "the socket past the budget was kept";
    ::shutdown(over, SHUT_RDWR);  // ends the writer either way
    writer.join();
    ::close(over);
    EXPECT_TRUE(eventually([&] { return rt::partial_bytes_in_use() == kWithin * kSent; }))
        << rt::partial_bytes_in_use();
    for (int fd : fds) EXPECT_TRUE(open_and_quiet(fd));

    // The first two finish their messages: delivered whole, and their reservations are given back.
    for (std::size_t i = 0; i < 2; ++i) {
        const std::string tail(kTail, fill(i));
        ASSERT_TRUE(write_all(fds[i], tail.data(), tail.size()));
    }
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lk(server.seen->m);
        return server.seen->held.size() == 2;
    }));
    {
        std::lock_guard lk(server.seen->m);
        std::set<char> fills;
        for (const auto& m : server.seen->held) {
            EXPECT_EQ(m.kind, rt::WsKind::Binary);
            ASSERT_EQ(m.data.size(), kAnnounced);
            EXPECT_EQ(std::count(m.data.begin(), m.data.end(), m.data[0]), static_cast<long>(kAnnounced));
            fills.insert(m.data[0]);
        }
        EXPECT_EQ(fills, (std::set<char>{fill(0), fill(1)}));
    }
    EXPECT_TRUE(eventually([&] { return rt::partial_bytes_in_use() == (kWithin - 2) * kSent; }))
        << rt::partial_bytes_in_use();

    // The rest hang up in the middle of their messages: the budget is whole again.
    for (std::size_t i = 2; i < kWithin; ++i) ::close(fds[i]);
    EXPECT_TRUE(eventually([] { return rt::partial_bytes_in_use() == 0; })) << rt::partial_bytes_in_use();
    for (std::size_t i = 0; i < 2; ++i) ::close(fds[i]);
    watcher.request_stop();
    watcher.join();
    EXPECT_LE(most.load(), rt::kPartialBudget);
}

// The largest message arrives whole, also in fragments; one byte more, announced in one frame or reached by
// a continuation, is answered with a close frame carrying 1009 and the connection ends.
TEST(WebSocket, AMessageOverTheLargestSizeIsRefusedWith1009) {
    Server server;
    {
        int fd = server.connect();
        const std::string half(rt::kMaxMessage / 2, 'm');
        const std::string first = header(0x02, half.size()), last = header(0x80, half.size());
        ASSERT_TRUE(write_all(fd, first.data(), first.size()) && write_all(fd, half.data(), half.size()) &&
                    write_all(fd, last.data(), last.size()) && write_all(fd, half.data(), half.size()));
        EXPECT_TRUE(eventually([&] {
            std::lock_guard lk(server.seen->m);
            return server.seen->held.size() == 1;
        }));
        {
            std::lock_guard lk(server.seen->m);
            ASSERT_EQ(server.seen->held.size(), 1u);
            const auto& m = server.seen->held[0].data;
            EXPECT_EQ(m.size(), rt::kMaxMessage);
            EXPECT_EQ(std::count(m.begin(), m.end(), 'm'), static_cast<long>(rt::kMaxMessage));
        }
        ::close(fd);
    }
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"one frame", header(0x82, rt::kMaxMessage + 1) + std::string(1024, 'o')},
        {"a continuation",
         header(0x02, rt::kMaxMessage) + std::string(rt::kMaxMessage, 'c') + header(0x80, 1) + "c"},
    };
    for (const auto& c : cases) {
        int fd = server.connect();
        ASSERT_TRUE(write_all(fd, c.bytes.data(), c.bytes.size())) << c.name;
        unsigned char h[4];
        ASSERT_TRUE(read_exact(fd, reinterpret_cast<char*>(h), 4)) << c.name;
        EXPECT_EQ(h[0], 0x88) << c.name;
        EXPECT_EQ(h[1], 2) << c.name;
        EXPECT_EQ((h[2] << 8) | h[3], 1009) << c.name;
        EXPECT_TRUE(peer_closed(fd)) << c.name;
        ::close(fd);
        EXPECT_TRUE(eventually([] { return rt::partial_bytes_in_use() == 0; }))
            << c.name << ": " << rt::partial_bytes_in_use();
    }
}

}  // namespace
