/*
 * Keeps shell sessions running independently of the clients attached to them. open_session
 * connects to the target and starts two tasks: an output pump that copies shell output into the
 * scrollback and a broadcast, and a supervisor that feeds input and resizes to the shell and
 * replaces a lost one through reconnect. The record left in the Store holds the sending ends, from
 * which attach builds a client's view. Dropping a record takes its kill sender with it, which
 * stops the supervisor and so lets go of the shell. Where both are needed, the store's mutex is
 * taken before a session's own mutexes.
 */
#include "session.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <thread>

#include "rt/clock.hpp"
#include "rt/log.hpp"
#include "rt/select.hpp"

namespace session {

namespace asio = boost::asio;
using rt::Clock;
using rt::log::esc;
using ssh_target::CloseReason;
using ssh_target::Input;
using ssh_target::TermSize;

namespace {

spdlog::logger& logger() {
    return rt::log::get("session");
}

// Starts at 1 and rises by one per opened session in this process, on any thread. The number tells
// apart two sessions that have used the same ID (see remove_own).
std::uint64_t next_instance() {
    static std::atomic<std::uint64_t> counter{0};
    return ++counter;
}

// The fill has to come before clear(): afterwards the string is empty and the range would cover
// nothing.
void scrub(std::string& secret) {
    std::fill(secret.begin(), secret.end(), '\0');
    secret.clear();
}

// Key derivation takes tens of milliseconds of one core and 19 MiB. When many sessions open at once, letting
// all of them derive together starves every other task of CPU (keystroke echo of running sessions went up
// to 200 ms while 50 sessions connected): derivations run on the background pool, at most half the cores at
// a time and at the lowest priority. `fn` holds no owning members (see "Coroutines under GCC 12" in
// ARCHITECTURE.md).
template <class F>
rt::Task<std::invoke_result_t<F>> derive(F fn) {
    co_return co_await rt::background(fn);
}

constexpr std::string_view kLostNotice = "relay: lost the connection to the target, reconnecting";
constexpr std::string_view kReconnectedNotice =
    "relay: reconnected \xe2\x80\x94 this is a new shell, anything running before has ended";
constexpr std::string_view kGaveUpNotice = "relay: gave up reconnecting \xe2\x80\x94 session closed";

}  // namespace

SessionStore new_session_store() {
    return std::make_shared<Store>();
}

// ---------------------------------------------------------------------------------------------------------
// The store

void Store::insert(const std::string& id, RelaySession session) {
    std::lock_guard lock(mutex_);
    // A session already under this ID is dropped without a reason, under the lock like every removal.
    sessions_.insert_or_assign(id, std::move(session));
}

// Returns nullopt when the session was stored, or hands the session back when the ID is taken, so
// the caller decides when the refused one is destroyed. The check and the insertion share one hold
// of the lock, so of two openers racing for an ID exactly one registers.
std::optional<RelaySession> Store::insert_if_absent(const std::string& id, RelaySession session) {
    std::lock_guard lock(mutex_);
    if (sessions_.contains(id)) return {std::move(session)};
    sessions_.emplace(id, std::move(session));
    return std::nullopt;
}

bool Store::contains(const std::string& id) const {
    std::lock_guard lock(mutex_);
    return sessions_.contains(id);
}

std::size_t Store::size() const {
    std::lock_guard lock(mutex_);
    return sessions_.size();
}

// Lookup, refusal and subscription happen under one hold of the store's lock, so the session
// cannot be removed halfway through. A refused or missing session is not touched, so a refused
// attempt does not extend its idle time.
AttachOutcome Store::attach(const std::string& id, bool refuse_brokered) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return AttachOutcome{AttachOutcome::Missing, std::nullopt};
    if (refuse_brokered && it->second.brokered()) return AttachOutcome{AttachOutcome::Refused, std::nullopt};
    return AttachOutcome{AttachOutcome::Attached, session::attach(it->second)};
}

// An unknown ID is ignored: the session may have ended since the caller last saw it.
void Store::touch(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(id);
    if (it != sessions_.end()) session::touch(*it->second.last_seen);
}

// The reason is sent while the extracted node still owns the record. Destroying the record first
// would drop its kill sender, and the watchers would see the session end without a reason. Returns
// false when there is no such session.
bool Store::end_and_remove(const std::string& id, std::string reason) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return false;
    auto node = sessions_.extract(it);
    end_session(node.mapped(), std::move(reason));
    return true;  // the record is dropped here, still under the lock
}

// Removes the record only if it is still the caller's own. If instance 4 was replaced under the
// same ID by instance 5, the late supervisor of 4 gets false here and session 5 stays.
bool Store::remove_own(const std::string& id, std::uint64_t instance) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end() || it->second.instance != instance) return false;
    sessions_.erase(it);
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// Notices, ending, deadlines

std::string notice_line(std::string_view text) {
    std::string line;
    // 33 is the exact size of the frame around the text: 20 bytes before it (line break 2, colour
    // sequence 11, two three-byte characters, a space) and 13 after it (a space, 6, reset sequence
    // 4, line break 2). The line is built with a single reservation.
    line.reserve(text.size() + 33);
    line += "\r\n\x1b[38;5;179m\xe2\x94\x80\xe2\x94\x80 ";
    line += text;
    line += " \xe2\x94\x80\xe2\x94\x80\x1b[0m\r\n";
    return line;
}

// Sent into a session's output channel, a notice takes the same path as shell output: the pump
// adds it to the scrollback and broadcasts it, so clients that attach later see it too.
void notice(const rt::Sender<std::string>& output, std::string_view text) {
    output.send(notice_line(text));
}

// Only signals: the supervisor and every attachment hold receivers of this watch. Taking the
// record out of the store is left to the caller.
void end_session(RelaySession& session, std::string reason) {
    if (session.kill_tx) session.kill_tx.send(KillSignal(std::move(reason)));
}

// Completes when the deadline is reached, at once if it has already passed. Without a deadline it
// never completes by itself, so it can be raced against other work without a special case. The
// remaining time is computed once: a deadline of 10000 read at 8500 waits 1500 ms on the steady
// timer, whatever the other clock does meanwhile.
rt::Task<void> deadline_reached(std::optional<std::int64_t> deadline_ms) {
    auto ex = co_await asio::this_coro::executor;
    if (!deadline_ms) {
        asio::steady_timer forever(ex, Clock::time_point::max());
        for (;;) co_await forever.async_wait(asio::use_awaitable);
    }
    const std::int64_t remaining = *deadline_ms - rt::now_ms();
    if (remaining <= 0) co_return;
    asio::steady_timer timer(ex, std::chrono::milliseconds(remaining));
    co_await timer.async_wait(asio::use_awaitable);
}

void touch(LastSeen& last_seen) {
    const auto now = Clock::now();
    std::lock_guard lock(last_seen.mutex);
    last_seen.at = now;
}

Attachment attach(RelaySession& session) {
    touch(*session.last_seen);
    std::string backlog;
    // Optional only so that the receiver can be created inside the locked scope below and moved
    // out after it.
    std::optional<rt::BroadcastReceiver<Chunk>> output;
    {
        std::lock_guard lock(session.scrollback->mutex);
        backlog.assign(session.scrollback->bytes.begin(), session.scrollback->bytes.end());
        output.emplace(session.output_broadcast.subscribe());
    }
    return Attachment{std::move(backlog), std::move(*output),          session.input_tx, session.input_budget,
                      session.resize_tx,  session.kill_tx.subscribe(), session.last_seen};
}

// Takes the bytes whole or not at all; false means nothing was queued. With a limit of 100 and 90
// used, 10 more bytes are accepted and 11 are refused. The reader's charge travels with the input,
// so the client's socket stays charged until the item is consumed or dropped.
bool queue_input(Attachment& attachment, std::string bytes, rt::Charge reader_charge) {
    rt::ByteBudget& budget = *attachment.input_budget;
    if (budget.used() + bytes.size() > budget.limit()) return false;
    // Charged before the move below, which would leave no size to charge for.
    rt::Charge bound = budget.charge(bytes.size());
    attachment.input.send(Input{std::move(bytes), std::move(reader_charge), std::move(bound)});
    return true;  // a closed input channel drops the item, and with it both charges
}

// ---------------------------------------------------------------------------------------------------------
// Output pump

void append_scrollback(std::deque<char>& bytes, std::string_view chunk) {
    // A chunk that fills the limit alone replaces everything kept, and only its tail is copied.
    if (chunk.size() >= kScrollbackLimit) {
        bytes.assign(chunk.end() - static_cast<std::ptrdiff_t>(kScrollbackLimit), chunk.end());
        return;
    }
    bytes.insert(bytes.end(), chunk.begin(), chunk.end());
    // Trims the oldest bytes after appending. Were the limit 10, with 8 bytes kept and 5 arriving,
    // the size would reach 13 and the first 3 would go.
    if (bytes.size() > kScrollbackLimit)
        bytes.erase(bytes.begin(),
                    bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() - kScrollbackLimit));
}

// Runs until the output channel yields nothing more. The supervisor holds a sender of that channel
// in its reconnect context, so the pump outlives a lost shell and serves the next one. The lambda
// takes its state as parameters, not captures: parameters are moved into the coroutine's frame,
// while captures would die with the temporary lambda.
void spawn_output_pump(rt::Receiver<std::string> output, std::shared_ptr<Scrollback> scrollback,
                       rt::BroadcastSender<Chunk> broadcast, rt::Executor ex) {
    rt::spawn_on(
        std::move(ex),
        [](rt::Receiver<std::string> output, std::shared_ptr<Scrollback> scrollback,
           rt::BroadcastSender<Chunk> broadcast) -> rt::Task<void> {
            while (auto bytes = co_await output.recv()) {
                // One immutable string is shared by all subscribers instead of being copied for
                // each.
                auto chunk = std::make_shared<const std::string>(std::move(*bytes));
                // Append and broadcast under one hold: an attaching socket copies the scrollback and
                // subscribes under the same lock, so it gets every chunk exactly once.
                std::lock_guard lock(scrollback->mutex);
                // The append reads the chunk and so precedes the move into the broadcast. Nothing
                // may be awaited while the lock is held: the coroutine could resume on another
                // thread, and a mutex must be unlocked by the thread that locked it.
                append_scrollback(scrollback->bytes, *chunk);
                broadcast.send(std::move(chunk));
            }
        }(std::move(output), std::move(scrollback), std::move(broadcast)),
        "session output pump");
}

// ---------------------------------------------------------------------------------------------------------
// Opening

rt::Task<rt::Result<void>> open_session(SessionStore store, OpenRequest req) {
    // Key derivation costs tens of milliseconds: keep it off the asynchronous workers. The callable holds
    // only a pointer into this frame, which outlives the call.
    const OpenRequest* r = &req;
    auto seal = [r] { return credential_cache::CachedCredential::seal(r->passphrase, r->password); };
    // Must finish before the connect call, which is given the password by move. The sealed copy is
    // what later reconnects open.
    auto sealed = co_await derive(seal);

    auto [kill_tx, kill_rx] = rt::watch<KillSignal>(std::nullopt);
    auto [broadcast_tx, broadcast_rx] = rt::broadcast<Chunk>(kBroadcastCapacity);
    auto scrollback = std::make_shared<Scrollback>();
    auto [output_tx, output_rx] = rt::channel<std::string>();
    auto [close_tx, close_rx] = rt::oneshot<CloseReason>();

    auto shell = co_await ssh_target::connect_and_open_shell(req.route, req.target, std::move(req.password),
                                                             req.expected_fingerprint, output_tx,
                                                             std::move(close_tx), req.cols, req.rows);
    // Before the error check, so that it runs whether or not the connection succeeded.
    scrub(req.password);
    if (!shell) co_return shell.error();

    // The session's tasks stay on the context of its opener (see spawn_output_pump).
    const rt::Executor ex = co_await asio::this_coro::executor;
    // Started only once there is a shell, so a failed opening leaves no task behind. Output sent
    // during the connect waits in the channel until now.
    spawn_output_pump(std::move(output_rx), scrollback, broadcast_tx, ex);

    auto [input_tx, input_rx] = rt::channel<Input>();
    auto [resize_tx, resize_rx] = rt::channel<TermSize>();

    const std::uint64_t instance = next_instance();
    // When the request named no fingerprint, the one the server showed on this first connection
    // becomes the expected one for each reconnect.
    ReconnectCtx ctx{
        req.route,
        req.session_id,
        req.target,
        std::move(sealed),
        req.passphrase,
        req.expected_fingerprint ? req.expected_fingerprint
                                 : std::optional<std::string>(shell->server_fingerprint),
        output_tx,
    };
    spawn_supervisor(
        SupervisorArgs{
            std::move(ctx),
            store,
            req.session_id,
            instance,
            std::move(input_rx),
            std::move(resize_rx),
            ShellEnds{std::move(shell->input), std::move(shell->resize), std::move(close_rx)},
            std::move(kill_rx),
            req.cols,
            req.rows,
        },
        ex);

    // Idle time is counted from the opening until a client attaches or touches the session.
    auto last_seen = std::make_shared<LastSeen>();
    last_seen->at = Clock::now();
    RelaySession record{
        req.deadline_ms,
        req.owner,
        req.target,
        req.vault_id,
        req.record_id,
        std::nullopt,
        std::move(input_tx),
        std::move(resize_tx),
        rt::ByteBudget::make(kInputLimit),
        std::move(scrollback),
        std::move(last_seen),
        std::move(broadcast_tx),
        std::move(kill_tx),
        rt::now_ms(),
        instance,
    };
    if (auto refused = store->insert_if_absent(req.session_id, std::move(record))) {
        // Another opener of the same free ID registered first. Its session stays; this one is dropped here,
        // before any client saw it: without its kill sender the supervisor stops and the shell is closed.
        logger().info(
            "session {}: another connection registered this ID first; the shell opened here is closed",
            esc(req.session_id));
    }
    // Losing the registration race counts as success too: a session exists under the requested ID,
    // though not the one opened here.
    co_return rt::Result<void>{};
}

// ---------------------------------------------------------------------------------------------------------
// Supervisor and reconnect

std::chrono::seconds reconnect_delay(int attempt) {
    // Doubles from one second up to a cap: attempts 1 to 6 wait 1, 2, 4, 8, 16 and 30 seconds (32
    // is cut to 30), and later ones stay at 30. The loop stops at the cap, so a large attempt
    // number cannot overflow the duration.
    std::chrono::seconds d{1};
    for (int i = 1; i < attempt && d < std::chrono::seconds(30); ++i)
        d = std::min(d * 2, std::chrono::seconds(30));
    return d;
}

namespace {

// Anything but Unchanged counts, so a session whose kill sender has gone stops just like one that
// was sent a reason.
bool kill_seen(rt::WatchReceiver<KillSignal>& kill) {
    return kill.try_changed() != rt::WatchStatus::Unchanged;
}

}  // namespace

// Ends in one of three ways: NewShell with the new shell's ends, Stopped when the kill signal
// fires, or GaveUp when the cached credential cannot be opened or every attempt has failed. The
// kill signal is checked at the start, during each delay and during each attempt. It is not raced
// against the key derivation; the first delay picks up a signal that came meanwhile.
rt::Task<ReconnectOutcome> reconnect(ReconnectCtx& ctx, std::uint32_t cols, std::uint32_t rows,
                                     rt::WatchReceiver<KillSignal>& kill) {
    using namespace asio::experimental::awaitable_operators;
    notice(ctx.output_tx, kLostNotice);
    rt::Select select;
    select.attach(kill);
    auto killed = [&] { return kill_seen(kill); };
    if (killed()) co_return ReconnectOutcome{ReconnectOutcome::Stopped, std::nullopt};

    const ReconnectCtx* c = &ctx;  // only a pointer into the caller's frame (see open_session)
    auto open = [c] { return c->sealed_password.open(c->passphrase); };
    auto opened = co_await derive(open);
    if (!opened) {
        logger().error("session {}: cannot open cached credential: {}", esc(ctx.session_id),
                       opened.error().message);
        co_return ReconnectOutcome{ReconnectOutcome::GaveUp, std::nullopt};
    }
    std::string password = std::move(*opened);

    for (int attempt = 1; attempt <= kReconnectAttempts; ++attempt) {
        // The delay comes before the attempt, so even the first try waits a second after the loss.
        // A result other than kTimedOut can only be the kill signal.
        const auto until = Clock::now() + reconnect_delay(attempt);
        if (co_await select.next_until(until, killed) != rt::Select::kTimedOut) {
            scrub(password);
            co_return ReconnectOutcome{ReconnectOutcome::Stopped, std::nullopt};
        }

        // Each attempt needs a pair of its own, because the sending end is moved into the call.
        // The receiver is passed on only if this attempt yields the shell.
        auto [close_tx, close_rx] = rt::oneshot<CloseReason>();
        // An ended session must not go on connecting (and sending its password): the attempt is abandoned
        // as soon as the kill signal fires.
        auto attempt_task =
            ssh_target::connect_and_open_shell(ctx.route, ctx.target, password, ctx.expected_fingerprint,
                                               ctx.output_tx, std::move(close_tx), cols, rows);
        auto kill_task = select.next(killed);
        // The operator cancels whichever side has not finished. Index 1 is the kill signal; index
        // 0 is the connect result, which may itself be a failure and then leads to the next
        // attempt.
        auto raced = co_await (std::move(attempt_task) || std::move(kill_task));
        if (raced.index() == 1) {
            scrub(password);
            co_return ReconnectOutcome{ReconnectOutcome::Stopped, std::nullopt};
        }
        auto& shell = std::get<0>(raced);
        if (shell) {
            logger().info("session {}: reconnected to {}:{} on attempt {}", esc(ctx.session_id),
                          esc(ctx.target.host), ctx.target.port, attempt);
            notice(ctx.output_tx, kReconnectedNotice);
            scrub(password);
            co_return ReconnectOutcome{
                ReconnectOutcome::NewShell,
                ShellEnds{std::move(shell->input), std::move(shell->resize), std::move(close_rx)}};
        }
        logger().warn("session {}: reconnect attempt {}/{} to {}:{} failed: {}", esc(ctx.session_id), attempt,
                      kReconnectAttempts, esc(ctx.target.host), ctx.target.port, shell.error().message);
    }
    scrub(password);
    co_return ReconnectOutcome{ReconnectOutcome::GaveUp, std::nullopt};
}

namespace {

// The session's only consumer of input and resizes. It owns the current shell's ends in its frame,
// so returning from any branch drops them.
rt::Task<void> run_supervisor(SupervisorArgs a) {
    rt::Sender<std::string> last_notice = a.ctx.output_tx;
    rt::Select select;
    select.attach(a.kill_rx, a.input_rx, a.resize_rx, a.shell.close_reason);
    std::uint32_t cols = a.cols;
    std::uint32_t rows = a.rows;

    rt::RecvResult<Input> in;
    rt::RecvResult<TermSize> rs;
    rt::RecvResult<CloseReason> ended;
    auto killed = [&] { return kill_seen(a.kill_rx); };
    auto from_input = [&] { return rt::took(a.input_rx, in); };
    auto from_resize = [&] { return rt::took(a.resize_rx, rs); };
    auto shell_ended = [&] { return rt::took(a.shell.close_reason, ended); };
    for (;;) {
        // The case numbers follow the order of the arguments: 0 kill, 1 input, 2 resize, and the
        // default is the end of the shell.
        switch (co_await select.next(killed, from_input, from_resize, shell_ended)) {
            case 0:
                co_return;
            case 1:
                // Closed means that the record and all attachments have let go of their senders,
                // so nobody can type into this shell any more.
                if (in.closed()) co_return;
                // Dropped (with its charges) when that shell is gone; otherwise the charges go on with it.
                a.shell.input.send(std::move(*in.value));
                in = {};
                continue;
            case 2:
                if (rs.closed()) co_return;
                // Remembered as well as forwarded, so that a reconnect opens the new shell at the
                // latest size, not the one the session started with.
                std::tie(cols, rows) = *rs.value;
                a.shell.resize.send(*rs.value);
                continue;
            default:
                break;
        }
        // Only a shell that exited by itself ends the session here; any other ending leads to a
        // reconnect. The instance number keeps this from removing a newer session under the same
        // ID.
        if (ended.item() && *ended.value == CloseReason::Exited) {
            a.store->remove_own(a.session_id, a.instance);
            co_return;
        }
        // Lost, or the close-reason channel closed without a value. Input and resizes wait in their
        // queues (with their charges) while the reconnect runs.
        auto outcome = co_await reconnect(a.ctx, cols, rows, a.kill_rx);
        select.attach(a.kill_rx);  // the reconnect watched it with a doorbell of its own
        if (outcome.kind == ReconnectOutcome::Stopped) co_return;
        if (outcome.kind == ReconnectOutcome::GaveUp) {
            // Queued before the record is removed, since the removal drops the session's kill
            // sender and ends it for those watching.
            notice(last_notice, kGaveUpNotice);
            a.store->remove_own(a.session_id, a.instance);
            co_return;
        }
        a.shell =
            std::move(*outcome.shell);  // the old shell's senders go; queued input now reaches the new one
        ended = {};
        // The receiver was replaced together with the shell, so the new one has to be attached or
        // its end would not wake the select. The predicates refer to the members of `a` and need
        // no change.
        select.attach(a.shell.close_reason);
    }
}

}  // namespace

void spawn_supervisor(SupervisorArgs args, rt::Executor ex) {
    rt::spawn_on(std::move(ex), run_supervisor(std::move(args)), "session supervisor");
}

// ---------------------------------------------------------------------------------------------------------
// Idle and grant sweeper

std::vector<std::pair<std::string, std::string>> Store::sweep(std::uint64_t idle_timeout_secs,
                                                              Clock::time_point now, std::int64_t now_ms) {
    // Works in two passes: the first only collects IDs, so the map is not changed while it is
    // iterated; the second ends them. The lock is released in between, so an ID may have gone by
    // then and is skipped. Returns the sessions actually ended, with their reasons.
    std::vector<std::pair<std::string, std::string>> due;
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, s] : sessions_) {
            // Checked before idleness, so a session that is both past its deadline and idle is
            // reported with the grant's reason. The deadline itself already counts as reached.
            if (s.deadline_ms && now_ms >= *s.deadline_ms) {
                due.emplace_back(id, std::string(kGrantEnded));
                continue;
            }
            Clock::time_point seen;
            {
                std::lock_guard seen_lock(s.last_seen->mutex);
                seen = s.last_seen->at;
            }
            // A client may touch the session after `now` was taken. That counts as 0, because a
            // negative difference would turn into a huge number in the unsigned comparison below.
            // Whole seconds are compared: with a timeout of 60, a session idle for 60.9 seconds
            // stays and one idle for 61 goes.
            const auto idle =
                now > seen ? std::chrono::duration_cast<std::chrono::seconds>(now - seen).count() : 0;
            if (static_cast<std::uint64_t>(idle) > idle_timeout_secs)
                due.emplace_back(id, std::string(kIdleTimeout));
        }
    }
    std::vector<std::pair<std::string, std::string>> ended;
    if (due.empty()) return ended;
    std::lock_guard lock(mutex_);
    for (auto& [id, reason] : due) {
        auto it = sessions_.find(id);
        if (it == sessions_.end()) continue;
        auto node = sessions_.extract(it);
        logger().info("sweep: ending session {} ({})", esc(id), reason);
        end_session(node.mapped(), reason);
        ended.emplace_back(std::move(id), std::move(reason));
    }
    return ended;
}

// Sweeps once at the start and then for the life of the process; the task's own pointer keeps the
// store alive.
void spawn_idle_sweeper(SessionStore store, std::uint64_t idle_timeout_secs) {
    rt::spawn(
        [](SessionStore store, std::uint64_t idle_timeout_secs) -> rt::Task<void> {
            auto next = Clock::now();
            for (;;) {
                store->sweep(idle_timeout_secs, Clock::now(), rt::now_ms());
                // Advances from the planned time, not from the current one, so the time a sweep
                // takes does not shift the schedule.
                next += kSweepPeriod;
                co_await rt::sleep_until(next);
            }
        }(std::move(store), idle_timeout_secs),
        "idle sweeper");
}

}  // namespace session
