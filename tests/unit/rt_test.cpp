// The runtime pieces every module stands on: channels, spawning, the blocking and background pools and
// waiting on several sources at once.
#include <atomic>
#include <cerrno>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

#include "rt/channel.hpp"
#include "rt/runtime.hpp"

using namespace std::chrono_literals;

namespace {

class RuntimeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        runtime = new rt::Runtime(4, 4);
        runtime->start();
    }
    static void TearDownTestSuite() {
        delete runtime;
        runtime = nullptr;
    }
    static rt::Runtime* runtime;
};
rt::Runtime* RuntimeTest::runtime = nullptr;

TEST_F(RuntimeTest, UnboundedChannelDeliversInOrderAndClosesWithLastSender) {
    auto [tx, rx] = rt::channel<int>();
    auto tx2 = tx;
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE((i % 2 ? tx : tx2).send(i));
    tx.reset();
    EXPECT_TRUE(tx2.send(1000));
    tx2.reset();
    auto got = rt::block_on([](rt::Receiver<int> rx) -> rt::Task<std::vector<int>> {
        std::vector<int> v;
        while (auto x = co_await rx.recv()) v.push_back(*x);
        co_return v;
    }(std::move(rx)));
    ASSERT_EQ(got.size(), 1001u);
    for (int i = 0; i <= 1000; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], i);
}

TEST_F(RuntimeTest, SendFailsOnceReceiverIsGone) {
    auto [tx, rx] = rt::channel<std::string>();
    EXPECT_FALSE(tx.is_closed());
    rx.close();
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send("lost"));
}

TEST_F(RuntimeTest, ReceiverWakesForItemsSentFromOtherThreads) {
    auto [tx, rx] = rt::channel<int>();
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t)
        producers.emplace_back([tx = tx, t] {
            for (int i = 0; i < 2500; ++i) tx.send(t * 10000 + i);
        });
    tx.reset();
    auto got = rt::block_on([](rt::Receiver<int> rx) -> rt::Task<std::vector<int>> {
        std::vector<int> v;
        while (auto x = co_await rx.recv()) v.push_back(*x);
        co_return v;
    }(std::move(rx)));
    for (auto& p : producers) p.join();
    ASSERT_EQ(got.size(), 10000u);
    // Each producer's items arrive in its own order.
    std::vector<int> last(4, -1);
    for (int x : got) {
        EXPECT_GT(x % 10000, last[static_cast<std::size_t>(x / 10000)]);
        last[static_cast<std::size_t>(x / 10000)] = x % 10000;
    }
}

TEST_F(RuntimeTest, OneshotTellsValueFromDroppedSender) {
    {
        auto [tx, rx] = rt::oneshot<int>();
        EXPECT_TRUE(tx.send(7));
        EXPECT_EQ(rt::block_on(rx.recv()), std::optional<int>(7));
    }
    {
        auto [tx, rx] = rt::oneshot<int>();
        { auto gone = std::move(tx); }
        EXPECT_EQ(rt::block_on(rx.recv()), std::nullopt);
    }
}

TEST_F(RuntimeTest, WatchSeesLatestValueAndSenderEnd) {
    auto [tx, rx] = rt::watch<std::optional<std::string>>(std::nullopt);
    auto rx2 = tx.subscribe();
    EXPECT_EQ(rx.try_changed(), rt::WatchStatus::Unchanged);
    tx.send(std::string("first"));
    tx.send(std::string("second"));
    EXPECT_TRUE(rt::block_on(rx.changed()));
    EXPECT_EQ(rx.borrow(), std::optional<std::string>("second"));
    EXPECT_EQ(rx.try_changed(), rt::WatchStatus::Unchanged);
    { auto gone = std::move(tx); }
    EXPECT_FALSE(rt::block_on(rx.changed()));
    EXPECT_EQ(rx2.try_changed(), rt::WatchStatus::Changed);  // the value it never saw
    EXPECT_EQ(rx2.try_changed(), rt::WatchStatus::Closed);
}

TEST_F(RuntimeTest, BroadcastLaggingReceiverLosesOldestAndLearnsHowMany) {
    auto [tx, first] = rt::broadcast<int>(4);
    auto late = tx.subscribe();
    for (int i = 0; i < 10; ++i) EXPECT_EQ(tx.send(i), 2u);
    auto r = late.try_recv();
    ASSERT_EQ(r.status, rt::RecvStatus::Lagged);
    EXPECT_EQ(r.lagged, 6u);
    for (int want = 6; want < 10; ++want) {
        auto item = late.try_recv();
        ASSERT_TRUE(item.item());
        EXPECT_EQ(*item.value, want);
    }
    EXPECT_EQ(late.try_recv().status, rt::RecvStatus::Empty);
    auto fresh = tx.subscribe();  // sees only what comes after subscribing
    tx.send(10);
    EXPECT_EQ(*fresh.try_recv().value, 10);
    tx.reset();
    EXPECT_EQ(*late.try_recv().value, 10);
    EXPECT_EQ(late.try_recv().status, rt::RecvStatus::Closed);
}

TEST_F(RuntimeTest, BroadcastWithoutReceiversDropsTheItem) {
    auto [tx, rx] = rt::broadcast<int>(8);
    { auto gone = std::move(rx); }
    EXPECT_EQ(tx.send(1), 0u);
    auto later = tx.subscribe();
    EXPECT_EQ(later.try_recv().status, rt::RecvStatus::Empty);
}

TEST_F(RuntimeTest, BlockingPoolRunsOffTheWorkersAndPassesExceptions) {
    auto worker_id = std::this_thread::get_id();
    auto ids = rt::block_on([]() -> rt::Task<std::pair<std::thread::id, std::thread::id>> {
        auto here = std::this_thread::get_id();
        auto there = co_await rt::blocking([] { return std::this_thread::get_id(); });
        co_return std::make_pair(here, there);
    }());
    EXPECT_NE(ids.first, ids.second);
    EXPECT_NE(ids.second, worker_id);
    EXPECT_THROW(rt::block_on([]() -> rt::Task<int> {
                     co_return co_await rt::blocking([]() -> int { throw std::runtime_error("boom"); });
                 }()),
                 std::runtime_error);
}

TEST_F(RuntimeTest, BackgroundWorkRunsAtTheLowestPriorityAndLeavesTheWorkersAlone) {
    struct Seen {
        std::thread::id worker, background;
        int worker_nice = 0, background_nice = 0;
    };
    auto nice_here = [] {
        errno = 0;
        return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    };
    const int base = nice_here();  // the workers keep the process's own priority
    auto seen = rt::block_on([&]() -> rt::Task<Seen> {
        Seen s;
        s.worker = std::this_thread::get_id();
        auto job = [&s, &nice_here] {
            s.background = std::this_thread::get_id();
            s.background_nice = nice_here();
            return 0;
        };
        co_await rt::background(job);
        s.worker_nice = nice_here();
        co_return s;
    }());
    EXPECT_NE(seen.worker, seen.background);
    EXPECT_EQ(seen.background_nice, 19);
    EXPECT_EQ(seen.worker_nice, base);
    EXPECT_THROW(rt::block_on([]() -> rt::Task<int> {
                     co_return co_await rt::background([]() -> int { throw std::runtime_error("boom"); });
                 }()),
                 std::runtime_error);
}

TEST_F(RuntimeTest, SpawnedTaskExceptionNeverEndsWorkers) {
    for (int i = 0; i < 8; ++i)
        rt::spawn(
            []() -> rt::Task<void> {
                co_await rt::sleep_for(1ms);
                throw std::logic_error("task bug");
            }(),
            "failing");
    std::this_thread::sleep_for(50ms);
    // All workers still serve.
    std::atomic<int> done{0};
    for (int i = 0; i < 8; ++i)
        rt::spawn([](std::atomic<int>& d) -> rt::Task<void> {
            co_await rt::sleep_for(1ms);
            ++d;
        }(done));
    for (int i = 0; i < 200 && done < 8; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(done.load(), 8);
}

// Waiting on two queues and a timer with one doorbell: timer wake-ups in between never lose an item.
TEST_F(RuntimeTest, SelectOverChannelsAndTimerLosesNothing) {
    auto [atx, arx] = rt::channel<int>();
    auto [btx, brx] = rt::channel<int>();
    std::thread producer([atx = atx, btx = btx] {
        for (int i = 0; i < 2000; ++i) {
            (i % 2 ? atx : btx).send(i);
            if (i % 100 == 0) std::this_thread::sleep_for(1ms);
        }
    });
    atx.reset();
    btx.reset();
    auto result = rt::block_on([](rt::Receiver<int> a, rt::Receiver<int> b) -> rt::Task<std::pair<int, int>> {
        auto bell = rt::Doorbell::make();
        a.attach(bell);
        b.attach(bell);
        int items = 0, ticks = 0;
        bool a_done = false, b_done = false;
        while (!(a_done && b_done)) {
            bool progressed = false;
            for (int which : rt::shuffled_order(2)) {
                auto& rx = which == 0 ? a : b;
                auto r = rx.try_recv();
                if (r.item()) {
                    ++items;
                    progressed = true;
                }
                if (r.closed()) (which == 0 ? a_done : b_done) = true;
            }
            if (progressed) continue;
            if (!co_await bell->wait_until(rt::Clock::now() + 200us)) ++ticks;
        }
        co_return std::make_pair(items, ticks);
    }(std::move(arx), std::move(brx)));
    producer.join();
    EXPECT_EQ(result.first, 2000);
}

}  // namespace
