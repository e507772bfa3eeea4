// Waiting for the first of several sources, fairly, with an optional deadline. Every task that listens to
// more than one queue, watch or timer at once goes through this one helper.
//
// The sources share one doorbell (attach()); an arm is a callable that polls its source without waiting
// (try_recv and the like), keeps what it took, and returns true when it took something (an item, a close,
// a lag report). next() polls the arms starting at a random one and going round, so no source can starve
// the others; when none has anything it waits for the doorbell (or the deadline) and polls again. Nothing is
// taken from a source except by its arm, so a wait that ends by the deadline, or a task dropped while it
// waits, never loses an item.
//
//     rt::Select select;
//     select.attach(incoming, from_host);
//     rt::RecvResult<WsMessage> in, out;
//     auto from_peer = [&] { return (in = incoming.try_recv()).status != rt::RecvStatus::Empty; };
//     auto to_peer = [&] { return (out = from_host.try_recv()).status != rt::RecvStatus::Empty; };
//     for (;;) {
//         switch (co_await select.next_until(next_tick, from_peer, to_peer)) {
//             case 0: ...; case 1: ...; case rt::Select::kTimedOut: ...;
//         }
//     }
//
// Arms are passed by reference: build them once, as named lambdas, before the loop (a prvalue lambda inside
// a co_await expression is one of the shapes GCC 12 miscompiles; see ARCHITECTURE.md).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "rt/channel.hpp"
#include "rt/runtime.hpp"

namespace rt {

namespace detail {
// A small per-thread generator for the starting arm; fairness needs no cryptographic quality.
std::uint32_t select_start(std::uint32_t n);
}  // namespace detail

class Select {
public:
    static constexpr int kTimedOut = -1;
    static constexpr int kNone = -2;  // poll(): no arm had anything

    Select() : bell_(Doorbell::make()) {}
    explicit Select(std::shared_ptr<Doorbell> bell) : bell_(std::move(bell)) {}

    // The shared doorbell, for sources that are not receivers (a budget, an I/O completion).
    const std::shared_ptr<Doorbell>& bell() const { return bell_; }

    // Gives each source (anything with attach(shared_ptr<Doorbell>)) this select's doorbell. A source
    // replaced later (a new shell's queue) is attached again.
    template <class... Sources>
    void attach(Sources&... sources) {
        (sources.attach(bell_), ...);
    }

    // One round without waiting: the index of the first arm (from a random start) that took something, or
    // kNone.
    template <class... Arms>
    int poll(Arms&... arms) {
        constexpr int n = static_cast<int>(sizeof...(Arms));
        static_assert(n > 0, "a select needs at least one arm");
        const int start = static_cast<int>(detail::select_start(static_cast<std::uint32_t>(n)));
        for (int k = 0; k < n; ++k) {
            const int i = (start + k) % n;
            if (call(i, arms...)) return i;
        }
        return kNone;
    }

    // The index of the arm that took something; waits as long as it takes.
    template <class... Arms>
    Task<int> next(Arms&... arms) {
        for (;;) {
            if (int i = poll(arms...); i != kNone) co_return i;
            co_await bell_->wait();
        }
    }

    // As next(), or kTimedOut once `deadline` has passed with nothing taken. Without a deadline it waits as
    // long as it takes.
    template <class... Arms>
    Task<int> next_until(std::optional<Clock::time_point> deadline, Arms&... arms) {
        for (;;) {
            if (int i = poll(arms...); i != kNone) co_return i;
            if (!deadline) {
                co_await bell_->wait();
            } else if (!co_await bell_->wait_until(*deadline)) {
                // A ring may have come with the deadline: what is there is still taken first.
                if (int i = poll(arms...); i != kNone) co_return i;
                co_return kTimedOut;
            }
        }
    }

private:
    template <class... Arms>
    static bool call(int i, Arms&... arms) {
        int j = 0;
        bool took = false;
        ((j++ == i ? (took = static_cast<bool>(arms())) : false), ...);
        return took;
    }
    std::shared_ptr<Doorbell> bell_;
};

// An arm's usual shape for a receiver: polls it into `out` and reports whether there was anything (an item,
// the end or a lag report).
template <class Rx, class Out>
bool took(Rx& rx, Out& out) {
    out = rx.try_recv();
    return out.status != RecvStatus::Empty;
}

}  // namespace rt
