// Bounded memory between a fast producer and a slow consumer: a byte budget and the charges that hold it.
//
// A producer charges what it queues (charge()) and takes no more input while the budget is spent
// (has_room() false); the charge travels with the item through any number of queues and gives its bytes
// back when the item is destroyed, which is when the consumer has written it out (or dropped it). The
// release rings the producer's doorbell, so a producer that stopped taking input looks again. A WebSocket
// reader that pauses on a spent budget is the usual producer: every byte pipe in the relay is then bounded
// end to end by the budgets of the sockets that feed it.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "rt/channel.hpp"

namespace rt {

class ByteBudget;

// Bytes held against a budget; given back when the last copy is destroyed (or release() is called). Cheap
// to move; copies share the one hold.
class Charge {
public:
    struct Hold;
    Charge() = default;
    void release() { hold_.reset(); }
    std::size_t bytes() const;
    explicit operator bool() const { return hold_ != nullptr; }

private:
    friend class ByteBudget;
    explicit Charge(std::shared_ptr<Hold> h) : hold_(std::move(h)) {}
    std::shared_ptr<Hold> hold_;
};

class ByteBudget : public std::enable_shared_from_this<ByteBudget> {
public:
    static std::shared_ptr<ByteBudget> make(std::size_t limit) {
        return std::shared_ptr<ByteBudget>(new ByteBudget(limit));
    }

    // Holds `n` bytes until the returned charge is destroyed. Never refuses: a producer that checks
    // has_room() before each item overshoots the limit by at most one item.
    Charge charge(std::size_t n);
    // True while less than the limit is held.
    bool has_room() const;
    std::size_t used() const;
    std::size_t limit() const { return limit_; }
    // `bell` is rung whenever bytes are given back (the producer's select doorbell).
    void attach(std::shared_ptr<Doorbell> bell);
    // Waits until the budget has room.
    Task<void> room();

private:
    friend struct Charge::Hold;
    explicit ByteBudget(std::size_t limit) : limit_(limit) {}
    void give_back(std::size_t n);

    const std::size_t limit_;
    mutable std::mutex m_;
    std::size_t used_ = 0;            // guarded by m_
    std::shared_ptr<Doorbell> bell_;  // guarded by m_
};

struct Charge::Hold {
    std::shared_ptr<ByteBudget> budget;
    std::size_t bytes = 0;
    ~Hold();
};

inline std::size_t Charge::bytes() const {
    return hold_ ? hold_->bytes : 0;
}

inline Charge::Hold::~Hold() {
    if (budget) budget->give_back(bytes);
}

inline Charge ByteBudget::charge(std::size_t n) {
    {
        std::lock_guard lk(m_);
        used_ += n;
    }
    auto h = std::make_shared<Charge::Hold>();
    h->budget = shared_from_this();
    h->bytes = n;
    return Charge(std::move(h));
}

inline bool ByteBudget::has_room() const {
    std::lock_guard lk(m_);
    return used_ < limit_;
}

inline std::size_t ByteBudget::used() const {
    std::lock_guard lk(m_);
    return used_;
}

inline void ByteBudget::attach(std::shared_ptr<Doorbell> bell) {
    std::lock_guard lk(m_);
    bell_ = std::move(bell);
    bell_->ring();
}

inline void ByteBudget::give_back(std::size_t n) {
    std::shared_ptr<Doorbell> bell;
    {
        std::lock_guard lk(m_);
        used_ -= n;
        bell = bell_;
    }
    if (bell) bell->ring();
}

inline Task<void> ByteBudget::room() {
    auto bell = Doorbell::make();
    attach(bell);
    while (!has_room()) co_await bell->wait();
}

}  // namespace rt
