#include "rt/runtime.hpp"

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <mutex>
#include <random>
#include <sys/resource.h>
#include <unistd.h>

#include "rt/channel.hpp"
#include "rt/log.hpp"

namespace rt {

namespace {
std::atomic<Runtime*> g_current{nullptr};
thread_local bool t_worker = false;
}  // namespace

namespace {
// Lowers the calling thread's scheduling priority to the lowest. Failure only costs the other tasks some
// latency.
void lower_thread_priority() {
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
}
}  // namespace

ThreadPool::~ThreadPool() {
    stop();
    std::deque<std::unique_ptr<Job>> unrun;
    {
        std::lock_guard lk(m_);
        unrun.swap(queue_);
    }
    // Destroyed outside the lock: a job's handler may end a task, which may post more work.
}

void ThreadPool::post(std::unique_ptr<Job> job) {
    std::unique_lock lk(m_);
    if (stopped_) {
        lk.unlock();
        job.reset();  // dropped unrun, as at shutdown; outside the lock (see the destructor)
        return;
    }
    queue_.push_back(std::move(job));
    if (queue_.size() <= idle_) {
        work_cv_.notify_one();
        return;
    }
    if (threads_ >= limit_) return;  // waits for the next thread to finish its job
    try {
        std::thread([this] { serve(); }).detach();
        ++threads_;
    } catch (const std::system_error& e) {
        log::get("").error("could not start a pool thread: {}", e.what());
        // The job waits for a thread that is running; with none, it fails now rather than wait for ever.
        if (threads_ > 0) return;
        auto refused = std::move(queue_.back());
        queue_.pop_back();
        lk.unlock();
        refused->refuse(std::current_exception());
    }
}

void ThreadPool::serve() {
    if (lowest_priority_) lower_thread_priority();
    std::unique_lock lk(m_);
    for (;;) {
        if (queue_.empty() && !stopped_) {
            ++idle_;
            const bool woken =
                work_cv_.wait_for(lk, idle_end_, [this] { return !queue_.empty() || stopped_; });
            --idle_;
            // The last thread stays: work that comes with many requests (a name lookup per dial) then
            // finds a thread waiting rather than starting one each time.
            if (!woken) {
                if (threads_ > 1) break;
                continue;
            }
        }
        if (stopped_) break;
        auto job = std::move(queue_.front());
        queue_.pop_front();
        lk.unlock();
        job->run();
        job.reset();
        lk.lock();
    }
    --threads_;
    ended_cv_.notify_all();
}

void ThreadPool::stop() {
    std::unique_lock lk(m_);
    stopped_ = true;
    work_cv_.notify_all();
    ended_cv_.wait(lk, [this] { return threads_ == 0; });
}

unsigned ThreadPool::threads() const {
    std::lock_guard lk(m_);
    return threads_;
}

Runtime::Runtime(unsigned workers, unsigned blocking)
    : pool_(blocking, false), background_(std::max(1u, std::thread::hardware_concurrency() / 2), true) {
    unsigned n = workers == 0 ? std::max(1u, std::thread::hardware_concurrency()) : workers;
    for (unsigned i = 0; i < n; ++i) {
        contexts_.push_back(std::make_unique<Context>(1));
        // Each context's reactor (three descriptors) is made now, not by the first socket or timer on the
        // context: made then, with the descriptor table full, it would fail inside Asio's accept, where
        // nothing can catch it, and end the process.
        asio::ip::tcp::socket warm(*contexts_.back());
    }
    detail::tearing_down.store(false);
    g_current.store(this);
}

Runtime::~Runtime() {
    shutdown();
    // Dropping the suspended tasks destroys objects that belong to other contexts: shut every context's
    // services down first, destroy the contexts after.
    detail::tearing_down.store(true);
    for (auto& ctx : contexts_) ctx->shutdown_services();
    // A dedicated thread ends once the task that fed it is gone (dropped just now); it may still use the
    // process's loggers and libraries, so it is waited for, for a bounded time.
    {
        std::unique_lock lk(dedicated_m_);
        dedicated_cv_.wait_for(lk, std::chrono::seconds(10), [this] { return dedicated_ == 0; });
    }
    // Objects made on a context (a doorbell in a static, say) may outlive the runtime: the contexts are
    // kept, shut down, until the process ends.
    static auto* retired = new std::vector<std::unique_ptr<Context>>();  // never destroyed
    static std::mutex retired_mutex;
    std::lock_guard lk(retired_mutex);
    for (auto& ctx : contexts_) retired->push_back(std::move(ctx));
    contexts_.clear();
    Runtime* self = this;
    g_current.compare_exchange_strong(self, nullptr);
}

Executor Runtime::executor() {
    auto i = next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size();
    return contexts_[i]->get_executor();
}

void Runtime::start() {
    // A thread costs its starter a clone and a stack mapping, a millisecond for a context per core: they
    // are started from a thread of their own while the caller goes on (to bind the listener, say). Work
    // posted meanwhile waits in its context until that context's thread runs.
    for (auto& ctx : contexts_) guards_.emplace_back(ctx->get_executor());
    starter_ = std::thread([this] {
        for (auto& ctx : contexts_)
            threads_.emplace_back([c = ctx.get()] {
                t_worker = true;
                c->run();
            });
    });
}

void Runtime::shutdown() {
    if (stopped_) return;
    stopped_ = true;
    if (starter_.joinable()) starter_.join();
    guards_.clear();
    for (auto& ctx : contexts_) ctx->stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
    pool_.stop();
    background_.stop();
}

bool Runtime::begin_dedicated(ThreadQuota* quota) {
    if (!(quota != nullptr ? quota : &sessions_)->try_take()) return false;
    std::lock_guard lk(dedicated_m_);
    ++dedicated_;
    return true;
}

void Runtime::end_dedicated(ThreadQuota* quota) {
    (quota != nullptr ? quota : &sessions_)->give_back();
    std::lock_guard lk(dedicated_m_);
    --dedicated_;
    dedicated_cv_.notify_all();
}

unsigned Runtime::dedicated_count() const {
    std::lock_guard lk(dedicated_m_);
    return dedicated_;
}

Runtime* Runtime::current() {
    return g_current.load();
}

bool Runtime::on_worker_thread() {
    return t_worker;
}

Executor default_executor() {
    if (auto* r = Runtime::current()) return r->executor();
    // Without a runtime (pure unit tests) objects still need an executor to be built; nothing runs on it.
    static auto* idle = new asio::io_context(1);
    return idle->get_executor();
}

Executor new_strand() {
    return default_executor();
}

namespace detail {
void log_task_failure(const std::string& name, std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        log::get("").error("task {} ended by an exception: {}", name, ex.what());
    } catch (...) { log::get("").error("task {} ended by an unknown exception", name); }
}
}  // namespace detail

Task<void> sleep_for(Clock::duration d) {
    co_await sleep_until(Clock::now() + d);
}

Task<void> sleep_until(Clock::time_point t) {
    asio::steady_timer timer(co_await asio::this_coro::executor, t);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

namespace detail {
std::uint32_t select_start(std::uint32_t n) {
    // xorshift32, seeded per thread from the operating system.
    thread_local std::uint32_t x = [] {
        std::uint32_t seed = std::random_device{}();
        return seed == 0 ? 0x9e3779b9u : seed;
    }();
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return n <= 1 ? 0 : x % n;
}
}  // namespace detail

}  // namespace rt
