// The byte pump between a browser's WebSocket and a target: one loop that carries each direction's units
// (a message one way, a read of the target the other), for the brokered VNC pipe and the RDCleanPath relay.
//
// The loop is one task, and it reads nothing it cannot hold: a read of the target is sent to the browser
// before the next read, so a browser that stops reading holds the target back through TCP; a browser
// message keeps its read-budget charge until the target has taken it (the message written whole under
// Overlap::one_event, or kept by the target side behind those before it under Overlap::per_direction), so a
// target that stops reading holds the browser back through the socket reader's budget, never through the
// relay's memory. What the two users want differently is named in the call: whether the directions overlap,
// how the pump ends, and what a send to a browser that stops reading hears meanwhile.
//
// A target side `T` has, for its reading direction: arm() (makes sure its bell rings when there is
// something), ready() (the select's arm), take() -> Got, bytes() (the unit after Got::unit); for its writing
// direction, under Overlap::one_event: start_write(bytes), written() (the select's arm), write_ok(); under
// Overlap::per_direction: taking() (whether it still takes the browser's units), accept(message),
// writable() (the select's arm: a piece went to the target), wrote(), end_writing() (the browser's end),
// advance() (after every event), writing_done(); and finish() and write_in_flight() for the end.
#pragma once

#include <boost/asio/bind_executor.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "rt/channel.hpp"
#include "rt/clock.hpp"
#include "rt/runtime.hpp"
#include "rt/select.hpp"
#include "rt/websocket.hpp"

namespace pump {

// How the two directions share the task.
enum class Overlap {
    // One event at a time: while a unit is written to one side, nothing is read from either (only the
    // watchers are heard).
    one_event,
    // Both directions at once: the browser's units are taken (and their end heard) while the target is still
    // writing earlier ones; every unit one read of the target gave goes to the browser before the next read.
    per_direction,
};

// How a pump ends.
enum class Ending {
    // The first end of either side, a failed write either way, or a watcher ends both directions.
    whole,
    // Each direction ends on its own. The browser's end (or a failed write to the target) ends the target's
    // writing side, after which the target has the end limit to finish; the target's end (or a failed send
    // to the browser) ends the other direction, and a target that ended is told to the browser with a close
    // message.
    per_direction,
};

// What a send to a browser that stops reading hears while it waits.
enum class Stall {
    // The watchers and the deadline: the socket is dropped when one of them fires, which ends the send.
    watchers,
    // Nothing: the send is awaited (the socket's own send limit ends it).
    nothing,
};

// What a side has after its arm rang.
enum class Got { none, unit, end };

// The outcome of one asynchronous operation, filled by its completion handler on the task's own context
// and announced on the task's doorbell. Shared with the handler, so a task that has moved on (a time
// limit) leaves nothing dangling.
struct Completion {
    explicit Completion(std::shared_ptr<rt::Doorbell> b) : bell(std::move(b)) {}
    std::shared_ptr<rt::Doorbell> bell;
    bool in_flight = false;
    bool done = false;
    boost::system::error_code ec;
    std::size_t n = 0;

    void start() {
        in_flight = true;
        done = false;
        ec = {};
        n = 0;
    }
    // The completion handler, run on `ex`.
    auto handler(const rt::Executor& ex, const std::shared_ptr<Completion>& self) {
        return boost::asio::bind_executor(ex, [self](boost::system::error_code e, std::size_t bytes) {
            self->in_flight = false;
            self->done = true;
            self->ec = e;
            self->n = bytes;
            self->bell->ring();
        });
    }
    // An arm: true once, when the operation has completed.
    bool take() {
        if (!done) return false;
        done = false;
        return true;
    }
};

// The browser's side: the socket's reader and the sends to it.
class Browser {
public:
    // Sends started run on `ex`, the pump's own context; completions ring `select`'s doorbell.
    Browser(rt::WebSocket& socket, rt::Receiver<rt::WsMessage>& reader, rt::Select& select, rt::Executor ex);

    // The select's arm: a message, or the reader's end.
    bool ready() { return rt::took(reader_, in_); }
    // After ready(): a binary message with bytes, the end (the reader's, or a close message), or nothing to
    // carry (a text, ping or empty message).
    Got take() const;
    std::string_view bytes() const { return in_.value->data; }
    // The message taken, with its read-budget charge.
    rt::WsMessage message() { return std::move(*in_.value); }
    // Gives the message taken back, and its read-budget charge with it.
    void release() { in_.value.reset(); }

    // Stall::watchers: a send of `bytes` (kept alive by the caller until it completes), started; sent() is
    // its arm and send_ok() its outcome.
    void start_send(std::string_view bytes);
    bool sent() { return sent_->take(); }
    bool send_ok() const { return sent_->n != 0; }
    bool send_in_flight() const { return sent_->in_flight; }
    // Stall::nothing: a send of a copy of `bytes`, awaited.
    rt::Task<bool> send(std::string_view bytes);
    // The close message, awaited.
    rt::Task<bool> close();

    // The browser's TCP connection has ended (not a close handshake).
    bool left() const { return socket_.peer_left(); }
    // Drops the socket: a send that no longer moves ends.
    void abandon() { socket_.drop(); }

private:
    rt::WebSocket& socket_;
    rt::Receiver<rt::WsMessage>& reader_;
    rt::Executor ex_;
    rt::RecvResult<rt::WsMessage> in_;
    std::shared_ptr<Completion> sent_;
};

// What the caller watches besides the two sides, and the limits in time.
struct Limits {
    // Ending::whole: the caller's deadline (the grant's end), heard as a watcher.
    std::optional<rt::Clock::time_point> due;
    // Ending::per_direction: how long the target's direction may go on after the browser's has ended.
    std::chrono::milliseconds end_limit{0};
};

// Carries units between `browser` and `target` until the pump ends (see Ending). `watch` are the caller's
// arms (the select has their sources attached); the first to fire ends the pump as a watcher, and then a
// close message goes to the browser when no send to it is in flight. At the end the target is finished
// (its writing side shut, its stream closed), a send still in flight is abandoned, and the pump returns
// once nothing refers to either side any more.
template <Overlap overlap, Ending ending, Stall stall, class Target, class... Watch>
rt::Task<void> run(rt::Select& select, Browser& browser, Target& target, Limits limits, Watch&... watch) {
    constexpr int kWatchers = sizeof...(Watch);
    constexpr int kBrowser = kWatchers;
    constexpr int kTarget = kWatchers + 1;
    bool watcher = false;      // a watcher (or the caller's deadline) ended the pump
    bool target_done = false;  // the target's reading direction has ended
    std::optional<rt::Clock::time_point> deadline = limits.due;
    auto on_sent = [&browser] { return browser.sent(); };
    auto on_written = [&] {
        if constexpr (overlap == Overlap::one_event) return target.written();
        return false;
    };
    auto on_left = [&browser] { return browser.left(); };
    auto from_browser = [&] {
        if constexpr (overlap == Overlap::per_direction)
            if (!target.taking()) return false;
        return browser.ready();
    };
    auto from_target = [&] { return !target_done && target.ready(); };
    auto to_target = [&] {
        if constexpr (overlap == Overlap::per_direction) return target.writable();
        return false;
    };

    // One unit of the target's to the browser; false when the send failed or was abandoned.
    auto send_unit = [&]() -> rt::Task<bool> {
        if constexpr (stall == Stall::watchers) {
            browser.start_send(target.bytes());
            const int s = co_await select.next_until(deadline, watch..., on_sent);
            if (s != kWatchers) {
                // The browser has stopped reading: no close message can pass its send; the socket is dropped
                // instead, which ends the send.
                browser.abandon();
                co_return false;
            }
            co_return browser.send_ok();
        } else {
            auto sending = browser.send(target.bytes());
            co_return co_await std::move(sending);
        }
    };
    // The target's units after its arm rang: one (Overlap::one_event) or every one there is, each sent before
    // the next is taken. Whether the target's direction goes on.
    auto from_target_units = [&]() -> rt::Task<bool> {
        for (;;) {
            const Got got = target.take();
            if (got == Got::none) co_return true;
            if (got == Got::end) {
                if constexpr (ending == Ending::per_direction) {
                    auto closing = browser.close();
                    co_await std::move(closing);
                }
                co_return false;
            }
            auto sending = send_unit();
            if (!co_await std::move(sending)) co_return false;
            if constexpr (overlap == Overlap::one_event) co_return true;
        }
    };

    if constexpr (overlap == Overlap::per_direction) {
        // Units the target had before the pump began (bytes that came with the end of a handshake).
        auto first = from_target_units();
        target_done = !co_await std::move(first);
    }
    for (;;) {
        if constexpr (ending == Ending::per_direction) {
            if (target_done && target.writing_done()) break;
            if (!target.taking() && !deadline) deadline = rt::Clock::now() + limits.end_limit;
        }
        target.arm();
        int event = 0;
        if constexpr (overlap == Overlap::one_event)
            event = co_await select.next_until(deadline, watch..., from_browser, from_target);
        else
            event = co_await select.next_until(deadline, watch..., from_browser, from_target, to_target);
        if (event == rt::Select::kTimedOut) {
            // Ending::whole: the caller's deadline. Ending::per_direction: the target (or its tunnel) still
            // holds its side after the browser's end: the pump stops waiting, so the target is freed.
            watcher = ending == Ending::whole;
            break;
        }
        if (event < kWatchers) {
            watcher = true;
            break;
        }
        if (event == kBrowser) {
            const Got got = browser.take();
            if constexpr (overlap == Overlap::one_event) {
                if (got == Got::end) break;
                if (got == Got::none) continue;
                // Written whole before the next message is taken; the watchers and the browser leaving are
                // still heard if the target stops reading meanwhile (the message's read-budget charge holds
                // the reader back until then).
                target.start_write(browser.bytes());
                const int w = co_await select.next_until(deadline, watch..., on_written, on_left);
                if (w == kWatchers + 1) break;
                if (w != kWatchers) {
                    watcher = true;
                    break;
                }
                if (!target.write_ok()) break;
                browser.release();
            } else {
                if (got == Got::end) target.end_writing();
                if (got == Got::unit) target.accept(browser.message());
            }
        } else if (event == kTarget) {
            auto units = from_target_units();
            const bool more = co_await std::move(units);
            if (!more) {
                if constexpr (ending == Ending::whole) break;
                target_done = true;
            }
        } else if constexpr (overlap == Overlap::per_direction) {
            target.wrote();
        }
        if constexpr (overlap == Overlap::per_direction) target.advance();
    }

    if (watcher && !browser.send_in_flight()) {
        auto closing = browser.close();
        co_await std::move(closing);
    }
    target.finish();
    if (browser.send_in_flight()) browser.abandon();
    // A send still refers to the socket and the target's buffer, a write to the target's stream: both stay
    // until what is in flight has ended, which the finish and the drop make prompt.
    while (browser.send_in_flight() || target.write_in_flight()) co_await select.bell()->wait();
}

}  // namespace pump
