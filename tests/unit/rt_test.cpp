// The runtime pieces every module stands on: channels, spawning, the blocking and background pools and
// waiting on several sources at once.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "rt/budget.hpp"
#include "rt/channel.hpp"
#include "rt/failure.hpp"
#include "rt/lazy_library.hpp"
#include "rt/runtime.hpp"
#include "rt/select.hpp"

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

// Whichever end goes last frees the shared core. It must release the core's lock first: unlocking a freed
// mutex writes to freed memory (ThreadSanitizer, under make tsan, reports it as a use after free).
TEST_F(RuntimeTest, TheLastEndOfAWatchOrBroadcastLetsGoOfItsLockFirst) {
    for (int round = 0; round < 4; ++round) {
        {
            auto [tx, rx] = rt::watch<std::optional<std::string>>(std::string("kill reason"));
            { auto gone = std::move(rx); }
            tx.send(std::nullopt);
            auto last = std::move(tx);  // the only reference left goes at the end of this block
        }
        {
            auto [tx, rx] = rt::broadcast<std::string>(4);
            EXPECT_EQ(tx.send("jti"), 1u);
            tx.reset();
            auto last = std::move(rx);
            EXPECT_EQ(*last.try_recv().value, "jti");
            EXPECT_EQ(last.try_recv().status, rt::RecvStatus::Closed);
        }
    }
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

// A job for the pool tests: runs `fn`, and counts its destruction whether it ran or not.
struct CountedJob final : rt::ThreadPool::Job {
    CountedJob(std::function<void()> f, std::atomic<int>& gone) : fn(std::move(f)), destroyed(gone) {}
    ~CountedJob() override { ++destroyed; }
    void run() override { fn(); }
    std::function<void()> fn;
    std::atomic<int>& destroyed;
};

// Threads start with the work, never beyond the limit (the rest queues), and end once idle, all but the
// last; a stopped pool waits for the jobs that run and drops the others unrun.
TEST(ThreadPool, StartsThreadsAsWorkArrivesUpToItsLimitAndEndsThemWhenIdle) {
    std::atomic<int> destroyed{0};
    std::atomic<int> running{0}, most{0}, done{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    {
        rt::ThreadPool pool(3, false, 200ms);
        EXPECT_EQ(pool.threads(), 0u);
        for (int i = 0; i < 7; ++i)
            pool.post(std::make_unique<CountedJob>(
                [&, released] {
                    const int now = ++running;
                    for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {}
                    released.wait();
                    --running;
                    ++done;
                },
                destroyed));
        for (int i = 0; i < 500 && running.load() < 3; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(running.load(), 3);
        EXPECT_EQ(pool.threads(), 3u);
        release.set_value();
        for (int i = 0; i < 500 && done.load() < 7; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(done.load(), 7);
        EXPECT_EQ(most.load(), 3);
        for (int i = 0; i < 500 && pool.threads() != 1; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(pool.threads(), 1u) << "idle threads end, all but the last";
        std::this_thread::sleep_for(400ms);
        EXPECT_EQ(pool.threads(), 1u) << "the last one stays";

        // It takes the next job.
        std::promise<void> ran;
        pool.post(std::make_unique<CountedJob>([&ran] { ran.set_value(); }, destroyed));
        EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
    }
    EXPECT_EQ(destroyed.load(), 8);

    // Stopped while a job runs: that one finishes, the queued one is dropped unrun.
    destroyed = 0;
    std::atomic<int> runs{0};
    std::promise<void> go;
    std::shared_future<void> going = go.get_future().share();
    std::promise<void> started;
    {
        rt::ThreadPool pool(1, false);
        pool.post(std::make_unique<CountedJob>(
            [&, going] {
                started.set_value();
                going.wait();
                ++runs;
            },
            destroyed));
        pool.post(std::make_unique<CountedJob>([&runs] { ++runs; }, destroyed));
        started.get_future().wait();
        std::thread stopper([&pool] { pool.stop(); });
        std::this_thread::sleep_for(50ms);
        go.set_value();
        stopper.join();
        EXPECT_EQ(pool.threads(), 0u);
        EXPECT_EQ(runs.load(), 1);
    }
    EXPECT_EQ(destroyed.load(), 2);
}

// With no thread running and none to be had (the address space too small for a thread's stack), a job is
// refused with the reason at once instead of waiting in the queue for ever. In a child process, whose
// address space limit goes with it.
TEST(ThreadPool, AJobNoThreadCanBeStartedForIsRefusedNotLeftWaiting) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' shadow memory needs an unlimited address space";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            struct Refusable final : rt::ThreadPool::Job {
                void run() override { std::_Exit(2); }
                void refuse(std::exception_ptr error) override {
                    try {
                        std::rethrow_exception(error);
                    } catch (const std::system_error&) { std::_Exit(0); } catch (...) {
                    }
                    std::_Exit(3);
                }
            };
            rt::ThreadPool pool(2, false);
            rlimit limit{};
            ::getrlimit(RLIMIT_AS, &limit);
            std::ifstream status("/proc/self/status");
            std::string word;
            rlim_t vm_kib = 0;
            while (status >> word)
                if (word == "VmSize:") status >> vm_kib;
            limit.rlim_cur = vm_kib * 1024 + 2 * 1024 * 1024;  // room for 2 MiB more, not for a stack
            ::setrlimit(RLIMIT_AS, &limit);
            pool.post(std::make_unique<Refusable>());
            std::_Exit(pool.threads() == 0 ? 4 : 5);  // refuse() was not called
        },
        ::testing::ExitedWithCode(0), "");
#endif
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

// Waiting on two queues and a timer with one select: timer wake-ups in between never lose an item.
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
        rt::Select select;
        select.attach(a, b);
        rt::RecvResult<int> ra, rb;
        bool a_done = false, b_done = false;
        auto from_a = [&] { return !a_done && rt::took(a, ra); };
        auto from_b = [&] { return !b_done && rt::took(b, rb); };
        int items = 0, ticks = 0;
        while (!(a_done && b_done)) {
            switch (co_await select.next_until(rt::Clock::now() + 200us, from_a, from_b)) {
                case 0:
                    if (ra.item()) ++items;
                    a_done = ra.closed();
                    break;
                case 1:
                    if (rb.item()) ++items;
                    b_done = rb.closed();
                    break;
                case rt::Select::kTimedOut:
                    ++ticks;
                    break;
            }
        }
        co_return std::make_pair(items, ticks);
    }(std::move(arx), std::move(brx)));
    producer.join();
    EXPECT_EQ(result.first, 2000);
}

// A source that always has something must not starve another: both get served about as often.
TEST_F(RuntimeTest, SelectServesBusySourcesFairly) {
    auto [atx, arx] = rt::channel<int>();
    auto [btx, brx] = rt::channel<int>();
    for (int i = 0; i < 4000; ++i) {
        atx.send(i);
        btx.send(i);
    }
    auto counts = rt::block_on([](rt::Receiver<int> a, rt::Receiver<int> b) -> rt::Task<std::pair<int, int>> {
        rt::Select select;
        select.attach(a, b);
        rt::RecvResult<int> ra, rb;
        auto from_a = [&] { return rt::took(a, ra); };
        auto from_b = [&] { return rt::took(b, rb); };
        std::pair<int, int> n{0, 0};
        for (int i = 0; i < 2000; ++i) (co_await select.next(from_a, from_b) == 0 ? n.first : n.second)++;
        co_return n;
    }(std::move(arx), std::move(brx)));
    EXPECT_GT(counts.first, 800);
    EXPECT_GT(counts.second, 800);
}

// The deadline passes only when nothing arrived; an item sent from another thread wakes the wait early.
TEST_F(RuntimeTest, SelectDeadlineAndWakeUp) {
    auto [tx, rx] = rt::channel<int>();
    auto outcome = rt::block_on([](rt::Receiver<int> rx, rt::Sender<int> tx) -> rt::Task<std::vector<int>> {
        rt::Select select;
        select.attach(rx);
        rt::RecvResult<int> r;
        auto arm = [&] { return rt::took(rx, r); };
        std::vector<int> seen;
        seen.push_back(co_await select.next_until(rt::Clock::now() + 20ms, arm));
        std::thread later([tx = std::move(tx)] {
            std::this_thread::sleep_for(20ms);
            tx.send(7);
        });
        seen.push_back(co_await select.next_until(rt::Clock::now() + 10s, arm));
        seen.push_back(r.item() ? *r.value : -100);
        later.join();
        seen.push_back(co_await select.next_until(std::nullopt, arm));  // every sender gone: Closed
        seen.push_back(r.closed() ? 1 : 0);
        co_return seen;
    }(std::move(rx), std::move(tx)));
    EXPECT_EQ(outcome, (std::vector<int>{rt::Select::kTimedOut, 0, 7, 0, 1}));
}

// A producer that stops at a spent budget resumes when the consumer destroys what it took, wherever the
// charge travelled meanwhile.
TEST_F(RuntimeTest, ByteBudgetHoldsUntilTheLastCopyOfAChargeIsGone) {
    auto budget = rt::ByteBudget::make(100);
    EXPECT_TRUE(budget->has_room());
    auto c1 = budget->charge(60);
    auto c2 = budget->charge(50);  // overshoots by one item, as documented
    EXPECT_FALSE(budget->has_room());
    EXPECT_EQ(budget->used(), 110u);
    auto bell = rt::Doorbell::make();
    budget->attach(bell);
    rt::Charge moved = std::move(c1);
    rt::Charge copy = moved;
    moved.release();
    EXPECT_EQ(budget->used(), 110u);  // the copy still holds it
    copy.release();
    EXPECT_EQ(budget->used(), 50u);
    EXPECT_TRUE(budget->has_room());
    EXPECT_TRUE(rt::block_on([](std::shared_ptr<rt::Doorbell> b) -> rt::Task<bool> {
        co_return co_await b->wait_until(rt::Clock::now() + 1s);  // rung by the release
    }(bell)));
    // room() waits across threads.
    auto c3 = budget->charge(60);
    std::thread consumer([c3 = std::move(c3)]() mutable {
        std::this_thread::sleep_for(10ms);
        c3.release();
    });
    rt::block_on([](std::shared_ptr<rt::ByteBudget> b) -> rt::Task<void> { co_await b->room(); }(budget));
    consumer.join();
    EXPECT_EQ(budget->used(), 50u);
}

// Whole-session threads come from their own bounded set, not the blocking pool.
TEST_F(RuntimeTest, DedicatedThreadsRunBesideTheBlockingPoolAndPassResults) {
    auto result = rt::block_on([]() -> rt::Task<std::optional<std::thread::id>> {
        co_return co_await rt::dedicated([] { return std::this_thread::get_id(); });
    }());
    ASSERT_TRUE(result.has_value());
    EXPECT_NE(*result, std::this_thread::get_id());
    auto thrown = rt::block_on([]() -> rt::Task<std::optional<int>> {
        co_return co_await rt::dedicated([]() -> int { throw std::runtime_error("boom"); });
    }());
    EXPECT_FALSE(thrown.has_value());
    // A job that owns what it uses (a session's state) gets it back intact and lets it go exactly once.
    auto owned = std::make_shared<std::string>("session state");
    auto seen = rt::block_on([](std::shared_ptr<std::string> state) -> rt::Task<std::optional<std::string>> {
        std::string label(64, 'x');
        auto job = [state, label] { return *state + " " + std::to_string(label.size()); };
        co_return co_await rt::dedicated(job);
    }(owned));
    EXPECT_EQ(seen.value_or(""), "session state 64");
    for (int i = 0; i < 200 && (runtime->dedicated_count() != 0 || owned.use_count() != 1); ++i)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(owned.use_count(), 1);
    EXPECT_EQ(runtime->dedicated_count(), 0u);
}

// A quota of its own: work beyond it is refused at once without running, the default quota (sessions) is
// not touched, and a place comes back when its thread ends.
TEST_F(RuntimeTest, ADedicatedQuotaRefusesBeyondItsLimitAndLeavesTheDefaultQuotaAlone) {
    auto quota = rt::ThreadQuota::make(1);
    auto gate = std::make_shared<std::promise<void>>();
    auto opened = gate->get_future().share();
    auto first = std::make_shared<std::promise<std::optional<int>>>();
    auto first_done = first->get_future();
    rt::spawn([](std::shared_ptr<rt::ThreadQuota> q, std::shared_future<void> wait_for,
                 std::shared_ptr<std::promise<std::optional<int>>> out) -> rt::Task<void> {
        auto held = [wait_for] {
            wait_for.wait();
            return 1;
        };
        auto running = rt::dedicated(held, "held", q);
        out->set_value(co_await std::move(running));
    }(quota, opened, first));
    for (int i = 0; i < 500 && quota->in_use() == 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(quota->in_use(), 1u);
    auto ran = std::make_shared<std::atomic<bool>>(false);
    auto refused = rt::block_on([](std::shared_ptr<rt::ThreadQuota> q,
                                   std::shared_ptr<std::atomic<bool>> flag) -> rt::Task<std::optional<int>> {
        auto job = [flag] {
            flag->store(true);
            return 2;
        };
        auto running = rt::dedicated(job, "refused", q);
        co_return co_await std::move(running);
    }(quota, ran));
    EXPECT_FALSE(refused.has_value());
    EXPECT_FALSE(ran->load());
    auto beside = rt::block_on([]() -> rt::Task<std::optional<int>> {
        auto job = [] { return 3; };
        co_return co_await rt::dedicated(job);
    }());
    EXPECT_EQ(beside.value_or(0), 3);
    gate->set_value();
    EXPECT_EQ(first_done.get().value_or(0), 1);
    for (int i = 0; i < 500 && quota->in_use() != 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(quota->in_use(), 0u);
    auto again = rt::block_on([](std::shared_ptr<rt::ThreadQuota> q) -> rt::Task<std::optional<int>> {
        auto job = [] { return 4; };
        auto running = rt::dedicated(job, "again", q);
        co_return co_await std::move(running);
    }(quota));
    EXPECT_EQ(again.value_or(0), 4);
}

rt::Result<int> half(int v) {
    if (v % 2 != 0) return rt::fail("odd");
    return v / 2;
}
rt::Result<int> quarter(int v) {
    RT_TRY(h, half(v));
    RT_TRY(q, half(h));
    return q;
}
rt::Task<rt::Result<int>> quarter_later(int v) {
    RT_CO_TRY(h, half(v));
    RT_CO_TRY_VOID(rt::Result<void>{});
    co_return co_await [](int x) -> rt::Task<rt::Result<int>> { co_return half(x); }(h);
}

TEST_F(RuntimeTest, TryMacrosReturnTheFirstFailure) {
    EXPECT_EQ(*quarter(8), 2);
    EXPECT_EQ(quarter(6).error().message, "odd");
    EXPECT_EQ(*rt::block_on(quarter_later(8)), 2);
    EXPECT_EQ(rt::block_on(quarter_later(3)).error().message, "odd");
}

// A broken invariant stops only the task that meets it: it is an exception the two edges catch.
TEST_F(RuntimeTest, BrokenInvariantStopsItsTaskOnly) {
    auto ended = rt::block_on([]() -> rt::Task<std::string> {
        try {
            rt::broken_invariant("cipher failed");
        } catch (const rt::BrokenInvariant& e) { co_return e.what(); }
        co_return "not thrown";
    }());
    EXPECT_EQ(ended, "cipher failed");
}

// A library that cannot be opened (here: not there yet) is a failure with the dynamic loader's reason, not
// the end of the process, and the next load tries again; once loaded, lookups find the library's own
// definitions.
TEST(LazyLibraries, ALoadThatFailsIsReportedAndTriedAgain) {
    namespace fs = std::filesystem;
    std::string templ = (fs::temp_directory_path() / "zrs-lazy-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    const fs::path dir = templ;
    const std::string path = (dir / "libz-copy.so.1").string();
    rt::LazyLibraries libraries{{path.c_str()}, rt::LazyLibraries::Scope::local};

    auto first = libraries.load();
    ASSERT_FALSE(first);
    EXPECT_NE(first.error().message.find(path), std::string::npos) << first.error().message;

    fs::copy_file(ZRS_TEST_SHARED_LIBRARY, path);
    ASSERT_TRUE(libraries.load());
    EXPECT_TRUE(libraries.load());  // loaded: at once
    using Version = const char* (*)();
    const auto version = reinterpret_cast<Version>(libraries.symbol("zlibVersion"));
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(std::string(version()).substr(0, 2), "1.");
    fs::remove_all(dir);
}

}  // namespace
