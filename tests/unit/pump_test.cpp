// The pump between a real loopback WebSocket (a raw client plays the browser) and a scripted target: how
// each ending ends, what a watcher sends, the end limit, and a send to a browser that reads nothing.
#include "pump.hpp"

#include <atomic>
#include <cerrno>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

#include "rt/http.hpp"
#include "test_io.hpp"
#include "test_support.hpp"
#include "test_ws.hpp"

using namespace std::chrono_literals;

namespace {

// What the scripted target saw, read by the test thread.
struct Record {
    std::mutex m;
    std::string written;  // guarded by m
    std::atomic<bool> writing_ended{false};
    std::atomic<bool> finished{false};
    std::atomic<bool> returned{false};

    std::string bytes() {
        std::lock_guard lk(m);
        return written;
    }
};

// A target whose reads are what the test sends on `from` (its end is the sender's end) and whose writes are
// recorded at once; it has both writing interfaces.
struct ScriptedTarget {
    rt::Receiver<std::string> from;
    std::shared_ptr<Record> rec;
    rt::RecvResult<std::string> in;
    bool pending = false;
    bool done = false;
    bool write_done = false;

    void arm() {}
    bool ready() {
        pending = rt::took(from, in);
        return pending;
    }
    pump::Got take() {
        if (!pending) return pump::Got::none;
        pending = false;
        return in.item() ? pump::Got::unit : pump::Got::end;
    }
    std::string_view bytes() const { return *in.value; }
    void record(std::string_view b) {
        std::lock_guard lk(rec->m);
        rec->written += b;
    }
    // Overlap::one_event
    void start_write(std::string_view b) {
        record(b);
        write_done = true;
    }
    bool written() { return std::exchange(write_done, false); }
    bool write_ok() const { return true; }
    // Overlap::per_direction
    bool taking() const { return !rec->writing_ended; }
    void accept(rt::WsMessage msg) { record(msg.data); }
    bool writable() { return false; }
    void wrote() {}
    void end_writing() { rec->writing_ended = true; }
    void advance() { done = rec->writing_ended; }
    bool writing_done() const { return done; }
    void finish() { rec->finished = true; }
    bool write_in_flight() const { return false; }
};

enum class Mode { vnc, rdcleanpath };

// A loopback server whose one route runs the pump in `mode` against a scripted target fed by `feed`; `stop`
// is the VNC mode's watcher.
struct Server {
    std::shared_ptr<Record> rec = std::make_shared<Record>();
    rt::Sender<std::string> feed;
    rt::Sender<int> stop;
    std::unique_ptr<test_ws::LoopbackServer> http;

    explicit Server(Mode mode) {
        auto [ftx, frx] = rt::channel<std::string>();
        auto [stx, srx] = rt::channel<int>();
        feed = std::move(ftx);
        stop = std::move(stx);
        auto from = std::make_shared<rt::Receiver<std::string>>(std::move(frx));
        auto stops = std::make_shared<rt::Receiver<int>>(std::move(srx));
        auto rec_here = rec;
        rt::http::Router r;
        r.websocket("/t", [=](rt::http::Context&) -> rt::Task<rt::http::Reply> {
            co_return rt::http::Upgrade{std::nullopt, [=](rt::WebSocket ws) -> rt::Task<void> {
                                            auto serving = serve(std::move(ws), mode, from, stops, rec_here);
                                            co_await std::move(serving);
                                        }};
        });
        http = std::make_unique<test_ws::LoopbackServer>(std::move(r));
    }

    static rt::Task<void> serve(rt::WebSocket ws, Mode mode, std::shared_ptr<rt::Receiver<std::string>> from,
                                std::shared_ptr<rt::Receiver<int>> stops, std::shared_ptr<Record> rec) {
        const auto ex = co_await boost::asio::this_coro::executor;
        auto reader = ws.start_reader();
        rt::Select select;
        ScriptedTarget target;
        target.from = std::move(*from);
        target.rec = rec;
        select.attach(reader, target.from, *stops);
        pump::Browser browser(ws, reader, select, ex);
        rt::RecvResult<int> stopped;
        auto on_stop = [&] { return rt::took(*stops, stopped); };
        pump::Limits limits;
        if (mode == Mode::vnc) {
            auto pumping = pump::run<pump::Overlap::one_event, pump::Ending::whole, pump::Stall::watchers>(
                select, browser, target, limits, on_stop);
            co_await std::move(pumping);
        } else {
            limits.end_limit = 300ms;
            auto pumping =
                pump::run<pump::Overlap::per_direction, pump::Ending::per_direction, pump::Stall::nothing>(
                    select, browser, target, limits);
            co_await std::move(pumping);
        }
        rec->returned = true;
    }

    // A raw client after the upgrade, with a ten-second read limit.
    int connect() const {
        int fd = test_ws::upgrade(http->port, "/t");
        timeval tv{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return fd;
    }
};

// One final masked frame (zero mask key) of a short payload.
std::string frame(int opcode, const std::string& payload) {
    std::string f;
    f += static_cast<char>(0x80 | opcode);
    f += static_cast<char>(0x80 | payload.size());
    f.append(4, '\0');
    return f + payload;
}

// The next frame the server sent (short payloads only): its opcode and payload; opcode -1 when none came.
std::pair<int, std::string> next_frame(int fd) {
    unsigned char h[2];
    if (!test_io::read_exact(fd, reinterpret_cast<char*>(h), 2)) return {-1, ""};
    std::string payload(h[1] & 0x7f, '\0');
    if (!test_io::read_exact(fd, payload.data(), payload.size())) return {-1, ""};
    return {h[0] & 0x0f, payload};
}

template <class F>
bool eventually(F done) {
    for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(10ms);
    return done();
}

constexpr int kBinary = 2;
constexpr int kClose = 8;

TEST(Pump, BothModesCarryBinaryMessagesAndTargetReadsAndNothingElse) {
    for (Mode mode : {Mode::vnc, Mode::rdcleanpath}) {
        SCOPED_TRACE(mode == Mode::vnc ? "vnc" : "rdcleanpath");
        Server server(mode);
        int fd = server.connect();
        const std::string out =
            frame(1, "text") + frame(kBinary, "") + frame(kBinary, "abc") + frame(kBinary, "de");
        test_io::write_all(fd, out.data(), out.size());
        EXPECT_TRUE(eventually([&] { return server.rec->bytes() == "abcde"; })) << server.rec->bytes();
        server.feed.send("xyz");
        EXPECT_EQ(next_frame(fd), std::make_pair(kBinary, std::string("xyz")));
        ::close(fd);
        EXPECT_TRUE(eventually([&] { return server.rec->returned.load(); }));
        EXPECT_TRUE(server.rec->finished);
    }
}

TEST(Pump, WholeEndsOnTheTargetsEndWithoutACloseAndOnAWatcherWithOne) {
    {
        Server server(Mode::vnc);
        int fd = server.connect();
        server.feed = rt::Sender<std::string>();  // the target's end
        EXPECT_EQ(next_frame(fd).first, -1);
        EXPECT_TRUE(eventually([&] { return server.rec->returned.load(); }));
        ::close(fd);
    }
    {
        Server server(Mode::vnc);
        int fd = server.connect();
        server.stop.send(1);
        EXPECT_EQ(next_frame(fd).first, kClose);
        const std::string answer = frame(kClose, "");
        test_io::write_all(fd, answer.data(), answer.size());
        EXPECT_TRUE(eventually([&] { return server.rec->returned.load(); }));
        EXPECT_TRUE(server.rec->finished);
        ::close(fd);
    }
}

TEST(Pump, PerDirectionTellsTheTargetsEndAndEndsTheOtherDirectionOnTheBrowsersClose) {
    Server server(Mode::rdcleanpath);
    int fd = server.connect();
    server.feed = rt::Sender<std::string>();  // the target's end
    EXPECT_EQ(next_frame(fd).first, kClose);
    EXPECT_FALSE(server.rec->writing_ended);
    const std::string answer = frame(kClose, "");
    test_io::write_all(fd, answer.data(), answer.size());
    EXPECT_TRUE(eventually([&] { return server.rec->returned.load(); }));
    EXPECT_TRUE(server.rec->writing_ended);
    ::close(fd);
}

TEST(Pump, PerDirectionGivesATargetThatHoldsOnTheEndLimitAfterTheBrowsersEnd) {
    Server server(Mode::rdcleanpath);
    int fd = server.connect();
    const std::string bye = frame(kClose, "");
    test_io::write_all(fd, bye.data(), bye.size());
    EXPECT_TRUE(eventually([&] { return server.rec->writing_ended.load(); }));
    // The target never ends: the pump stops waiting for it after the end limit.
    EXPECT_TRUE(eventually([&] { return server.rec->returned.load(); }));
    ::close(fd);
}

TEST(Pump, AWatcherDropsABrowserThatReadsNothingInsteadOfClosing) {
    Server server(Mode::vnc);
    int fd = server.connect();
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 64; ++i) server.feed.send(chunk);
    // The sends stall behind the browser's full window; the watcher still ends the pump.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(server.rec->returned);
    server.stop.send(1);
    EXPECT_TRUE(eventually([&] { return server.rec->returned.load(); }));
    EXPECT_TRUE(server.rec->finished);
    ::close(fd);
}

}  // namespace
