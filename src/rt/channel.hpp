// Channels between tasks. All queues are unbounded (byte streams bound themselves with rt::ByteBudget) except
// the broadcast, whose lagging receivers lose the oldest items and learn how many they missed. Every receiver
// has a doorbell that is rung whenever its source may have something new; a task that waits on several
// sources at once gives them one shared doorbell and polls each with try_recv after every ring (rt::Select in
// rt/select.hpp does it). Nothing is taken from a queue by a wait, so cancelling a wait never loses an item.
#pragma once

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "rt/runtime.hpp"

namespace rt {

namespace detail {
// Set while the runtime destroys the tasks still suspended at exit. A task destroyed on one context can ring
// a doorbell whose waiter another context has already destroyed; nothing will wait again, so rings are
// dropped from then on.
inline std::atomic<bool> tearing_down{false};
}  // namespace detail

// A level-triggered wake-up: ring() never blocks and several rings before a wait count as one.
class Doorbell {
public:
    explicit Doorbell(Executor ex = default_executor()) : ch_(std::move(ex), 1) {}
    static std::shared_ptr<Doorbell> make() { return std::make_shared<Doorbell>(); }

    void ring() {
        if (detail::tearing_down.load(std::memory_order_relaxed)) return;
        ch_.try_send(boost::system::error_code{});
    }
    // Completes after a ring (possibly one that came before the call).
    Task<void> wait() { co_await ch_.async_receive(asio::as_tuple(asio::use_awaitable)); }
    // true after a ring, false when the deadline passed first.
    Task<bool> wait_until(Clock::time_point deadline) {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
        auto bell = ch_.async_receive(asio::as_tuple(asio::use_awaitable));
        auto tick = timer.async_wait(asio::as_tuple(asio::use_awaitable));
        auto which = co_await (std::move(bell) || std::move(tick));
        co_return which.index() == 0;
    }

private:
    asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
};

enum class RecvStatus { Item, Empty, Closed, Lagged };

template <class T>
struct RecvResult {
    RecvStatus status = RecvStatus::Empty;
    std::optional<T> value;    // set for Item
    std::uint64_t lagged = 0;  // set for Lagged: how many items were lost
    bool item() const { return status == RecvStatus::Item; }
    bool closed() const { return status == RecvStatus::Closed; }
};

// ---------------------------------------------------------------------------------------------------------
// Unbounded multi-producer, single-consumer queue. It closes when the last sender is gone (after the
// receiver has drained what was sent). Sending fails once the receiver is gone.

namespace detail {
template <class T>
struct QueueCore {
    std::mutex m;
    std::deque<T> q;
    std::size_t senders = 0;
    bool receiver_alive = true;
    std::shared_ptr<Doorbell> bell;
};
}  // namespace detail

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::QueueCore<T>> c) : c_(std::move(c)) {}  // senders pre-counted
    Sender(const Sender& o) : c_(o.c_) { acquire(); }
    Sender(Sender&& o) noexcept : c_(std::move(o.c_)) {}
    Sender& operator=(const Sender& o) {
        if (this != &o) {
            release();
            c_ = o.c_;
            acquire();
        }
        return *this;
    }
    Sender& operator=(Sender&& o) noexcept {
        if (this != &o) {
            release();
            c_ = std::move(o.c_);
        }
        return *this;
    }
    ~Sender() { release(); }

    // Queues `v`; false (and `v` dropped) when the receiver is gone or this sender is empty.
    bool send(T v) const {
        if (!c_) return false;
        std::lock_guard lk(c_->m);
        if (!c_->receiver_alive) return false;
        c_->q.push_back(std::move(v));
        c_->bell->ring();
        return true;
    }
    bool is_closed() const {
        if (!c_) return true;
        std::lock_guard lk(c_->m);
        return !c_->receiver_alive;
    }
    explicit operator bool() const { return c_ != nullptr; }
    void reset() { release(); }
    // True when both senders feed the same queue.
    bool same_channel(const Sender& o) const { return c_ == o.c_; }

private:
    void acquire() {
        if (!c_) return;
        std::lock_guard lk(c_->m);
        ++c_->senders;
    }
    void release() {
        if (!c_) return;
        {
            std::lock_guard lk(c_->m);
            if (--c_->senders == 0) c_->bell->ring();
        }
        c_.reset();
    }
    std::shared_ptr<detail::QueueCore<T>> c_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::QueueCore<T>> c) : c_(std::move(c)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            close();
            c_ = std::move(o.c_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    RecvResult<T> try_recv() {
        RecvResult<T> r;
        if (!c_) {
            r.status = RecvStatus::Closed;
            return r;
        }
        std::lock_guard lk(c_->m);
        if (!c_->q.empty()) {
            r.status = RecvStatus::Item;
            r.value.emplace(std::move(c_->q.front()));
            c_->q.pop_front();
        } else {
            r.status = c_->senders == 0 ? RecvStatus::Closed : RecvStatus::Empty;
        }
        return r;
    }
    // The next item, or nullopt once every sender is gone and the queue is empty.
    Task<std::optional<T>> recv() {
        for (;;) {
            auto r = try_recv();
            if (r.status == RecvStatus::Item) co_return std::move(r.value);
            if (r.status == RecvStatus::Closed) co_return std::nullopt;
            co_await bell()->wait();
        }
    }
    // Makes `b` this receiver's doorbell (for waiting on several sources at once).
    void attach(std::shared_ptr<Doorbell> b) {
        if (!c_) return;
        std::lock_guard lk(c_->m);
        c_->bell = std::move(b);
        c_->bell->ring();  // whatever is queued already must be looked at
    }
    std::shared_ptr<Doorbell> bell() const {
        std::lock_guard lk(c_->m);
        return c_->bell;
    }
    explicit operator bool() const { return c_ != nullptr; }
    // Drops the receiving end: later sends fail and queued items are released.
    void close() {
        if (!c_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lk(c_->m);
            c_->receiver_alive = false;
            dropped.swap(c_->q);
        }
        c_.reset();
    }

private:
    std::shared_ptr<detail::QueueCore<T>> c_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
    auto c = std::make_shared<detail::QueueCore<T>>();
    c->senders = 1;
    c->bell = Doorbell::make();
    return {Sender<T>(c), Receiver<T>(c)};
}

// ---------------------------------------------------------------------------------------------------------
// One-shot: one value from one sender to one receiver; the receiver learns when the sender was dropped.

template <class T>
class OneshotSender {
public:
    OneshotSender() = default;
    explicit OneshotSender(Sender<T> s) : s_(std::move(s)) {}
    // Consumes the sender; false when the receiver is gone.
    bool send(T v) {
        bool ok = s_.send(std::move(v));
        s_.reset();
        return ok;
    }
    explicit operator bool() const { return static_cast<bool>(s_); }

private:
    Sender<T> s_;
};

template <class T>
class OneshotReceiver {
public:
    OneshotReceiver() = default;
    explicit OneshotReceiver(Receiver<T> r) : r_(std::move(r)) {}
    RecvResult<T> try_recv() { return r_.try_recv(); }
    Task<std::optional<T>> recv() { return r_.recv(); }
    void attach(std::shared_ptr<Doorbell> b) { r_.attach(std::move(b)); }
    explicit operator bool() const { return static_cast<bool>(r_); }

private:
    Receiver<T> r_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto [tx, rx] = channel<T>();
    return {OneshotSender<T>(std::move(tx)), OneshotReceiver<T>(std::move(rx))};
}

// ---------------------------------------------------------------------------------------------------------
// Watch: the latest value, seen by any number of receivers; receivers learn of changes and of the
// sender's end.

namespace detail {
struct BellSet {
    std::map<std::uint64_t, std::shared_ptr<Doorbell>> bells;
    std::uint64_t next_id = 0;
    std::uint64_t add(std::shared_ptr<Doorbell> b) {
        bells.emplace(next_id, std::move(b));
        return next_id++;
    }
    void ring_all() {
        for (auto& [id, b] : bells) b->ring();
    }
};
template <class T>
struct WatchCore {
    std::mutex m;
    T value;
    std::uint64_t version = 0;
    bool sender_alive = true;
    BellSet bells;
};
}  // namespace detail

enum class WatchStatus { Changed, Unchanged, Closed };

template <class T>
class WatchReceiver {
public:
    WatchReceiver() = default;
    WatchReceiver(std::shared_ptr<detail::WatchCore<T>> c, std::uint64_t seen)
        : c_(std::move(c)), seen_(seen) {
        std::lock_guard lk(c_->m);
        bell_ = Doorbell::make();
        id_ = c_->bells.add(bell_);
    }
    WatchReceiver(const WatchReceiver& o) : WatchReceiver(o.c_, o.seen_) {}
    WatchReceiver(WatchReceiver&& o) noexcept
        : c_(std::move(o.c_)), seen_(o.seen_), id_(o.id_), bell_(std::move(o.bell_)) {}
    WatchReceiver& operator=(WatchReceiver o) noexcept {
        std::swap(c_, o.c_);
        std::swap(seen_, o.seen_);
        std::swap(id_, o.id_);
        std::swap(bell_, o.bell_);
        return *this;
    }
    ~WatchReceiver() {
        if (!c_) return;
        std::lock_guard lk(c_->m);
        c_->bells.bells.erase(id_);
    }

    // The current value (marks it seen).
    T borrow_and_update() {
        std::lock_guard lk(c_->m);
        seen_ = c_->version;
        return c_->value;
    }
    T borrow() const {
        std::lock_guard lk(c_->m);
        return c_->value;
    }
    // Changed (and marks the new value seen), Unchanged, or Closed when the sender is gone.
    WatchStatus try_changed() {
        std::lock_guard lk(c_->m);
        if (c_->version != seen_) {
            seen_ = c_->version;
            return WatchStatus::Changed;
        }
        return c_->sender_alive ? WatchStatus::Unchanged : WatchStatus::Closed;
    }
    // Waits for a value not yet seen: true, or false once the sender is gone.
    Task<bool> changed() {
        for (;;) {
            auto s = try_changed();
            if (s == WatchStatus::Changed) co_return true;
            if (s == WatchStatus::Closed) co_return false;
            co_await bell_->wait();
        }
    }
    void attach(std::shared_ptr<Doorbell> b) {
        std::lock_guard lk(c_->m);
        bell_ = b;
        c_->bells.bells[id_] = std::move(b);
        bell_->ring();
    }
    explicit operator bool() const { return c_ != nullptr; }

private:
    std::shared_ptr<detail::WatchCore<T>> c_;
    std::uint64_t seen_ = 0;
    std::uint64_t id_ = 0;
    std::shared_ptr<Doorbell> bell_;
};

template <class T>
class WatchSender {
public:
    WatchSender() = default;
    explicit WatchSender(std::shared_ptr<detail::WatchCore<T>> c) : c_(std::move(c)) {}
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender&& o) noexcept {
        if (this != &o) {
            close();
            c_ = std::move(o.c_);
        }
        return *this;
    }
    ~WatchSender() { close(); }

    void send(T v) {
        std::lock_guard lk(c_->m);
        c_->value = std::move(v);
        ++c_->version;
        c_->bells.ring_all();
    }
    T borrow() const {
        std::lock_guard lk(c_->m);
        return c_->value;
    }
    WatchReceiver<T> subscribe() const {
        std::uint64_t v;
        {
            std::lock_guard lk(c_->m);
            v = c_->version;
        }
        return WatchReceiver<T>(c_, v);
    }
    explicit operator bool() const { return c_ != nullptr; }

private:
    // The core is let go only after its lock is released: this may be the last reference, and unlocking a
    // mutex that has been freed writes to freed memory.
    void close() {
        if (!c_) return;
        {
            std::lock_guard lk(c_->m);
            c_->sender_alive = false;
            c_->bells.ring_all();
        }
        c_.reset();
    }
    std::shared_ptr<detail::WatchCore<T>> c_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
    auto c = std::make_shared<detail::WatchCore<T>>();
    c->value = std::move(initial);
    WatchSender<T> tx(c);
    return {std::move(tx), WatchReceiver<T>(c, 0)};
}

// ---------------------------------------------------------------------------------------------------------
// Broadcast with a capacity: every receiver sees every item sent after it subscribed, unless it falls more
// than `capacity` items behind; then the oldest are lost and its next try_recv reports Lagged with the count.

namespace detail {
template <class T>
struct BroadcastCore {
    std::mutex m;
    std::deque<T> buf;
    std::uint64_t head_seq = 0;  // sequence number of buf.front()
    std::uint64_t next_seq = 0;  // sequence number of the next item sent
    std::size_t capacity = 1;
    std::size_t senders = 0;
    std::size_t receivers = 0;
    BellSet bells;
};
}  // namespace detail

template <class T>
class BroadcastReceiver {
public:
    BroadcastReceiver() = default;
    explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastCore<T>> c) : c_(std::move(c)) {
        std::lock_guard lk(c_->m);
        ++c_->receivers;
        next_ = c_->next_seq;
        bell_ = Doorbell::make();
        id_ = c_->bells.add(bell_);
    }
    BroadcastReceiver(BroadcastReceiver&& o) noexcept
        : c_(std::move(o.c_)), next_(o.next_), id_(o.id_), bell_(std::move(o.bell_)) {}
    BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
        if (this != &o) {
            close();
            c_ = std::move(o.c_);
            next_ = o.next_;
            id_ = o.id_;
            bell_ = std::move(o.bell_);
        }
        return *this;
    }
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
    ~BroadcastReceiver() { close(); }

    RecvResult<T> try_recv() {
        RecvResult<T> r;
        if (!c_) {
            r.status = RecvStatus::Closed;
            return r;
        }
        std::lock_guard lk(c_->m);
        if (next_ < c_->head_seq) {
            r.status = RecvStatus::Lagged;
            r.lagged = c_->head_seq - next_;
            next_ = c_->head_seq;
        } else if (next_ < c_->next_seq) {
            r.status = RecvStatus::Item;
            r.value.emplace(c_->buf[static_cast<std::size_t>(next_ - c_->head_seq)]);
            ++next_;
        } else {
            r.status = c_->senders == 0 ? RecvStatus::Closed : RecvStatus::Empty;
        }
        return r;
    }
    // Waits for an item, a lag report or the end (every sender gone and nothing left).
    Task<RecvResult<T>> recv() {
        for (;;) {
            auto r = try_recv();
            if (r.status != RecvStatus::Empty) co_return r;
            co_await bell_->wait();
        }
    }
    void attach(std::shared_ptr<Doorbell> b) {
        std::lock_guard lk(c_->m);
        bell_ = b;
        c_->bells.bells[id_] = std::move(b);
        bell_->ring();
    }
    explicit operator bool() const { return c_ != nullptr; }

private:
    // As in WatchSender::close: the lock is released before what may be the last reference goes.
    void close() {
        if (!c_) return;
        {
            std::lock_guard lk(c_->m);
            --c_->receivers;
            c_->bells.bells.erase(id_);
        }
        c_.reset();
    }
    std::shared_ptr<detail::BroadcastCore<T>> c_;
    std::uint64_t next_ = 0;
    std::uint64_t id_ = 0;
    std::shared_ptr<Doorbell> bell_;
};

template <class T>
class BroadcastSender {
public:
    BroadcastSender() = default;
    explicit BroadcastSender(std::shared_ptr<detail::BroadcastCore<T>> c)
        : c_(std::move(c)) {}  // pre-counted
    BroadcastSender(const BroadcastSender& o) : c_(o.c_) { acquire(); }
    BroadcastSender(BroadcastSender&& o) noexcept : c_(std::move(o.c_)) {}
    BroadcastSender& operator=(const BroadcastSender& o) {
        if (this != &o) {
            release();
            c_ = o.c_;
            acquire();
        }
        return *this;
    }
    BroadcastSender& operator=(BroadcastSender&& o) noexcept {
        if (this != &o) {
            release();
            c_ = std::move(o.c_);
        }
        return *this;
    }
    ~BroadcastSender() { release(); }

    // Sends to every current receiver and returns how many there are; with none the item is dropped (0).
    std::size_t send(T v) const {
        std::lock_guard lk(c_->m);
        if (c_->receivers == 0) return 0;
        c_->buf.push_back(std::move(v));
        ++c_->next_seq;
        if (c_->buf.size() > c_->capacity) {
            c_->buf.pop_front();
            ++c_->head_seq;
        }
        c_->bells.ring_all();
        return c_->receivers;
    }
    BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(c_); }
    std::size_t receiver_count() const {
        std::lock_guard lk(c_->m);
        return c_->receivers;
    }
    explicit operator bool() const { return c_ != nullptr; }
    void reset() { release(); }

private:
    void acquire() {
        if (!c_) return;
        std::lock_guard lk(c_->m);
        ++c_->senders;
    }
    void release() {
        if (!c_) return;
        {
            std::lock_guard lk(c_->m);
            if (--c_->senders == 0) c_->bells.ring_all();
        }
        c_.reset();
    }
    std::shared_ptr<detail::BroadcastCore<T>> c_;
};

template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity) {
    auto c = std::make_shared<detail::BroadcastCore<T>>();
    c->capacity = capacity == 0 ? 1 : capacity;
    c->senders = 1;
    BroadcastSender<T> tx(c);
    BroadcastReceiver<T> rx(c);
    return {std::move(tx), std::move(rx)};
}

}  // namespace rt
