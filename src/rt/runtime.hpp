// The asynchronous runtime: one single-threaded io_context per worker thread, a blocking pool for work that
// must not stall the workers, a low-priority background pool for long computations, spawning that never
// lets an exception end a worker, and timers.
#pragma once

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "rt/clock.hpp"

namespace rt {

namespace asio = boost::asio;
template <class T = void>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;

// How many dedicated threads (see dedicated()) one kind of work may hold at once. Each kind has its own,
// so a flood of one (certificate probes to a silent target) never takes the threads of another (live
// sessions). Shared by the runtime and the threads that hold a place, from any thread.
class ThreadQuota {
public:
    explicit ThreadQuota(unsigned limit) : limit_(limit) {}
    static std::shared_ptr<ThreadQuota> make(unsigned limit) { return std::make_shared<ThreadQuota>(limit); }
    // Takes a place; false (nothing taken) when all are held.
    bool try_take() {
        std::lock_guard lk(m_);
        if (used_ >= limit_) return false;
        ++used_;
        return true;
    }
    void give_back() {
        std::lock_guard lk(m_);
        --used_;
    }
    unsigned in_use() const {
        std::lock_guard lk(m_);
        return used_;
    }
    unsigned limit() const { return limit_; }

private:
    const unsigned limit_;
    mutable std::mutex m_;
    unsigned used_ = 0;  // guarded by m_
};

// A pool of threads that start as work arrives, never more than `limit` at once: none before the first
// job, and a thread left idle for kIdleEnd ends unless it is the last. Jobs queue while every thread is busy
// and the pool is full.
class ThreadPool {
public:
    // How long a thread waits for a job before it ends.
    static constexpr std::chrono::milliseconds kIdleEnd{5000};
    // `lowest_priority`: each thread runs at nice 19 (on Linux the nice value belongs to the thread).
    ThreadPool(unsigned limit, bool lowest_priority, std::chrono::milliseconds idle_end = kIdleEnd)
        : limit_(limit), lowest_priority_(lowest_priority), idle_end_(idle_end) {}
    // Jobs never started are dropped here.
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // A job: run() once on a pool thread; or refuse() when no thread can be started for it and none is
    // running (it would otherwise wait for ever); or destroyed unrun when the pool stops first.
    struct Job {
        virtual ~Job() = default;
        virtual void run() = 0;
        virtual void refuse(std::exception_ptr /*error*/) {}
    };
    void post(std::unique_ptr<Job> job);
    // Takes no further job; waits for the jobs that are running, keeps the rest unrun until destruction.
    void stop();
    unsigned limit() const { return limit_; }
    // Threads alive now (running a job or waiting for one).
    unsigned threads() const;

private:
    void serve();
    const unsigned limit_;
    const bool lowest_priority_;
    const std::chrono::milliseconds idle_end_;
    mutable std::mutex m_;
    std::condition_variable work_cv_;         // a job queued, or stop
    std::condition_variable ended_cv_;        // a thread ended
    std::deque<std::unique_ptr<Job>> queue_;  // guarded by m_
    unsigned threads_ = 0;                    // guarded by m_
    unsigned idle_ = 0;                       // guarded by m_: threads waiting for a job
    bool stopped_ = false;                    // guarded by m_
};

// One single-threaded io_context per worker thread: a task's executor is its context, which serialises
// everything that runs there without a strand and keeps a task's wake-ups on its own thread. New tasks and
// accepted connections are spread over the contexts in turn.
class Runtime {
public:
    // `workers` asynchronous worker threads (0: one per processor core); `blocking` threads for blocking
    // work.
    explicit Runtime(unsigned workers = 0, unsigned blocking = 64);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    ThreadPool& blocking_pool() { return pool_; }
    // Half as many threads as cores, at the lowest scheduling priority, for long stretches of pure
    // computation (key derivations): they take what the workers and the rest of the machine leave, and at
    // most half the cores at once.
    ThreadPool& background_pool() { return background_; }
    // The executor of the next worker context (round robin).
    Executor executor();

    // Starts the worker threads, from a thread of its own: they come up after it returns (the contexts are
    // kept alive until shutdown()).
    void start();
    // Stops every worker: tasks still suspended are dropped when the runtime is destroyed; blocking work that
    // is already running is waited for, blocking work not yet started is discarded.
    void shutdown();

    // The runtime of this process, or nullptr when none exists.
    static Runtime* current();
    // True on a worker thread (one that runs an io_context), where nothing may block.
    static bool on_worker_thread();

    // Threads of their own for work that holds a thread for a whole session (an RDP client): at most
    // kMaxDedicated at once in the default quota, so a flood of sessions cannot exhaust the process, and
    // never taken from the blocking pool, whose threads stay free for name lookups and file writes. Other
    // kinds of long blocking work (RDP provisioning checks) bring a quota of their own.
    static constexpr unsigned kMaxDedicated = 256;
    // Takes a place in `quota` (the default quota when null); false when it is full.
    bool begin_dedicated(ThreadQuota* quota = nullptr);
    void end_dedicated(ThreadQuota* quota = nullptr);
    // Dedicated threads running now, of every quota.
    unsigned dedicated_count() const;

private:
    // An io_context whose services can be shut down ahead of its destruction: tasks on one context hold
    // sockets and timers of others, so every context is shut down before any is destroyed.
    struct Context : asio::io_context {
        using asio::io_context::io_context;
        void shutdown_services() { shutdown(); }
    };
    std::vector<std::unique_ptr<Context>> contexts_;
    std::atomic<std::size_t> next_{0};
    ThreadPool pool_;
    ThreadPool background_;
    std::thread starter_;  // starts threads_, which only it touches until it is joined
    std::vector<std::thread> threads_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
    bool stopped_ = false;
    ThreadQuota sessions_{kMaxDedicated};  // the default quota
    mutable std::mutex dedicated_m_;
    std::condition_variable dedicated_cv_;
    unsigned dedicated_ = 0;  // guarded by dedicated_m_
};

// The process runtime's executor (the runtime must exist).
Executor default_executor();
// An executor for a new task (or a socket and its tasks): one worker context, taken in turn. Everything
// on it runs on one thread, so it serves as the strand of the task's socket.
Executor new_strand();

namespace detail {
void log_task_failure(const std::string& name, std::exception_ptr e);
}

// Starts `task` as a detached task on `ex`. An exception escaping the task is logged at ERROR and goes no
// further: it never ends a worker thread or the process.
inline void spawn_on(Executor ex, Task<void> task, std::string name = "task") {
    asio::co_spawn(std::move(ex), std::move(task), [name = std::move(name)](std::exception_ptr e) {
        if (e) detail::log_task_failure(name, e);
    });
}
// As spawn_on, on a new strand of the process runtime.
inline void spawn(Task<void> task, std::string name = "task") {
    spawn_on(new_strand(), std::move(task), std::move(name));
}

namespace detail {
// Runs `fn` on `pool` and completes `handler` on its own executor with the outcome: (exception, value).
template <class R, class F, class Handler>
struct PoolJob final : ThreadPool::Job {
    PoolJob(F f, Handler h) : fn(std::move(f)), handler(std::move(h)) {}
    void run() override {
        std::exception_ptr error;
        std::optional<R> value;
        try {
            value.emplace(fn());
        } catch (...) { error = std::current_exception(); }
        auto ex = asio::get_associated_executor(handler);
        asio::dispatch(ex, [h = std::move(handler), error, value = std::move(value)]() mutable {
            std::move(h)(error, std::move(value));
        });
    }
    void refuse(std::exception_ptr error) override {
        auto ex = asio::get_associated_executor(handler);
        asio::dispatch(
            ex, [h = std::move(handler), error]() mutable { std::move(h)(error, std::optional<R>{}); });
    }
    F fn;
    Handler handler;
};
template <class F, class Handler>
struct PoolJob<void, F, Handler> final : ThreadPool::Job {
    PoolJob(F f, Handler h) : fn(std::move(f)), handler(std::move(h)) {}
    void run() override {
        std::exception_ptr error;
        try {
            fn();
        } catch (...) { error = std::current_exception(); }
        auto ex = asio::get_associated_executor(handler);
        asio::dispatch(ex, [h = std::move(handler), error]() mutable { std::move(h)(error); });
    }
    void refuse(std::exception_ptr error) override {
        auto ex = asio::get_associated_executor(handler);
        asio::dispatch(ex, [h = std::move(handler), error]() mutable { std::move(h)(error); });
    }
    F fn;
    Handler handler;
};
template <class R>
struct PoolSignature {
    using type = void(std::exception_ptr, std::optional<R>);  // a value unless an exception
};
template <>
struct PoolSignature<void> {
    using type = void(std::exception_ptr);
};

// Awaits `fn` run on `pool`; an exception thrown by `fn` is rethrown in the awaiting task.
template <class F>
Task<std::invoke_result_t<F>> run_on_pool(ThreadPool& pool, F fn) {
    using R = std::invoke_result_t<F>;
    // Named, not a temporary inside co_await (GCC 12).
    auto init = [&pool, fn = std::move(fn)](auto handler) mutable {
        using Job = PoolJob<R, F, decltype(handler)>;
        pool.post(std::make_unique<Job>(std::move(fn), std::move(handler)));
    };
    auto op = asio::async_initiate<const asio::use_awaitable_t<>, typename PoolSignature<R>::type>(
        std::move(init), asio::use_awaitable);
    if constexpr (std::is_void_v<R>) {
        co_await std::move(op);
    } else {
        std::optional<R> value = co_await std::move(op);
        co_return std::move(*value);
    }
}
}  // namespace detail

// Runs `fn` on the blocking pool and awaits its result; an exception thrown by `fn` is rethrown here.
template <class F>
Task<std::invoke_result_t<F>> blocking(F fn) {
    auto* runtime = Runtime::current();
    auto op = detail::run_on_pool(runtime->blocking_pool(), std::move(fn));
    co_return co_await std::move(op);
}

// Runs the computation `fn` on the background pool, whose threads run at the lowest priority, and awaits
// its result; an exception thrown by `fn` is rethrown here. Jobs queue when every background thread is
// busy.
template <class F>
Task<std::invoke_result_t<F>> background(F fn) {
    auto* runtime = Runtime::current();
    auto op = detail::run_on_pool(runtime->background_pool(), std::move(fn));
    co_return co_await std::move(op);
}

// Runs `fn` on a thread of its own and awaits its result: nullopt when `quota` (Runtime::kMaxDedicated
// threads when none is given) is full (nothing runs) or `fn` threw (the exception is logged at ERROR).
// `fn` owns what it uses (captures by value): a task dropped at shutdown stops waiting, the thread goes on.
template <class F>
Task<std::optional<std::invoke_result_t<F>>> dedicated(F fn, std::string name = "dedicated thread",
                                                       std::shared_ptr<ThreadQuota> quota = nullptr) {
    using R = std::invoke_result_t<F>;
    static_assert(!std::is_void_v<R>, "a dedicated thread hands back a value");
    auto* runtime = Runtime::current();
    if (runtime == nullptr || !runtime->begin_dedicated(quota.get())) co_return std::nullopt;
    struct Shared {
        std::mutex m;
        std::optional<R> result;
        bool done = false;
        asio::steady_timer* waiter = nullptr;  // cancelled (on its own executor) once done
        Executor ex;
    };
    auto shared = std::make_shared<Shared>();
    shared->ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(shared->ex, Clock::time_point::max());
    shared->waiter = &timer;
    // A task dropped while it waits takes its timer along: the thread must not touch it afterwards.
    struct Unhook {
        Shared* s;
        ~Unhook() {
            std::lock_guard lk(s->m);
            s->waiter = nullptr;
        }
    } unhook{shared.get()};
    std::thread([fn = std::move(fn), shared, runtime, name = std::move(name), quota]() mutable {
        std::optional<R> r;
        try {
            r.emplace(fn());
        } catch (...) { detail::log_task_failure(name, std::current_exception()); }
        {
            std::lock_guard lk(shared->m);
            shared->result = std::move(r);
            shared->done = true;
            if (shared->waiter != nullptr)
                asio::post(shared->ex, [shared] {
                    std::lock_guard lk2(shared->m);
                    if (shared->waiter != nullptr) shared->waiter->cancel();
                });
        }
        runtime->end_dedicated(quota.get());
    }).detach();
    for (;;) {
        {
            std::lock_guard lk(shared->m);
            if (shared->done) co_return std::move(shared->result);
        }
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

// Runs `task` on a new strand of the started process runtime and blocks the calling thread (which must not
// be a worker) until it ends; for main and tests.
template <class T>
T block_on(Task<T> task) {
    std::promise<T> p;
    auto f = p.get_future();
    asio::co_spawn(new_strand(), std::move(task), [&p](std::exception_ptr e, auto... v) {
        if (e)
            p.set_exception(e);
        else
            p.set_value(std::move(v)...);
    });
    return f.get();
}
inline void block_on(Task<void> task) {
    std::promise<void> p;
    auto f = p.get_future();
    asio::co_spawn(new_strand(), std::move(task), [&p](std::exception_ptr e) {
        if (e)
            p.set_exception(e);
        else
            p.set_value();
    });
    f.get();
}

Task<void> sleep_for(Clock::duration d);
Task<void> sleep_until(Clock::time_point t);

}  // namespace rt
