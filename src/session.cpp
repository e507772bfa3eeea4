#include "session.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <thread>

#include "broker_ticket.hpp"
#include "rt/clock.hpp"
#include "rt/log.hpp"

namespace session {

namespace asio = boost::asio;
using rt::Clock;
using ssh_target::CloseReason;
using ssh_target::TermSize;

namespace {

spdlog::logger& logger() {
    return rt::log::get("session");
}

std::uint64_t next_instance() {
    static std::atomic<std::uint64_t> counter{0};
    return ++counter;
}

void scrub(std::string& secret) {
    std::fill(secret.begin(), secret.end(), '\0');
    secret.clear();
}

// Key derivation takes tens of milliseconds of one core and 19 MiB. When many sessions open at once, letting
// all of them derive together starves every other task of CPU (keystroke echo of running sessions went up
// to 200 ms while 50 sessions connected): derivations run on the background pool, at most half the cores at
// a time and at the lowest priority. `fn` must hold no owning members: GCC 12 destroys callables with owning
// members twice on their way through a co_await.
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
// Notices, ending, deadlines

std::string notice_line(std::string_view text) {
    std::string line;
    line.reserve(text.size() + 33);
    line += "\r\n\x1b[38;5;179m\xe2\x94\x80\xe2\x94\x80 ";
    line += text;
    line += " \xe2\x94\x80\xe2\x94\x80\x1b[0m\r\n";
    return line;
}

void notice(const rt::Sender<std::string>& output, std::string_view text) {
    output.send(notice_line(text));
}

void end_session(RelaySession& session, std::string reason) {
    if (session.kill_tx) session.kill_tx.send(KillSignal(std::move(reason)));
}

bool end_and_remove(const SessionStore& store, const std::string& session_id, std::string reason) {
    std::lock_guard lock(store->mutex);
    auto it = store->sessions.find(session_id);
    if (it == store->sessions.end()) return false;
    auto node = store->sessions.extract(it);
    end_session(node.mapped(), std::move(reason));
    return true;  // the record is dropped here, still under the lock
}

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
    std::optional<rt::BroadcastReceiver<Chunk>> output;
    {
        std::lock_guard lock(session.scrollback->mutex);
        backlog.assign(session.scrollback->bytes.begin(), session.scrollback->bytes.end());
        output.emplace(session.output_broadcast.subscribe());
    }
    return Attachment{std::move(backlog), std::move(*output),          session.input_tx,
                      session.resize_tx,  session.kill_tx.subscribe(), session.last_seen};
}

// ---------------------------------------------------------------------------------------------------------
// Output pump

void append_scrollback(std::deque<char>& bytes, std::string_view chunk) {
    if (chunk.size() >= kScrollbackLimit) {
        bytes.assign(chunk.end() - static_cast<std::ptrdiff_t>(kScrollbackLimit), chunk.end());
        return;
    }
    bytes.insert(bytes.end(), chunk.begin(), chunk.end());
    if (bytes.size() > kScrollbackLimit)
        bytes.erase(bytes.begin(),
                    bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() - kScrollbackLimit));
}

void spawn_output_pump(rt::Receiver<std::string> output, std::shared_ptr<Scrollback> scrollback,
                       rt::BroadcastSender<Chunk> broadcast, rt::Executor ex) {
    rt::spawn_on(
        std::move(ex),
        [](rt::Receiver<std::string> output, std::shared_ptr<Scrollback> scrollback,
           rt::BroadcastSender<Chunk> broadcast) -> rt::Task<void> {
            while (auto bytes = co_await output.recv()) {
                auto chunk = std::make_shared<const std::string>(std::move(*bytes));
                // Append and broadcast under one hold: an attaching socket copies the scrollback and
                // subscribes under the same lock, so it gets every chunk exactly once.
                std::lock_guard lock(scrollback->mutex);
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
    auto sealed = co_await derive(seal);

    auto [kill_tx, kill_rx] = rt::watch<KillSignal>(std::nullopt);
    auto [broadcast_tx, broadcast_rx] = rt::broadcast<Chunk>(kBroadcastCapacity);
    auto scrollback = std::make_shared<Scrollback>();
    auto [output_tx, output_rx] = rt::channel<std::string>();
    auto [close_tx, close_rx] = rt::oneshot<CloseReason>();

    auto shell = co_await ssh_target::connect_and_open_shell(req.route, req.target, std::move(req.password),
                                                             req.expected_fingerprint, output_tx,
                                                             std::move(close_tx), req.cols, req.rows);
    scrub(req.password);
    if (!shell) co_return shell.error();

    // The session's tasks stay on the context of its opener (see spawn_output_pump).
    const rt::Executor ex = co_await asio::this_coro::executor;
    spawn_output_pump(std::move(output_rx), scrollback, broadcast_tx, ex);

    auto [input_tx, input_rx] = rt::channel<std::string>();
    auto [resize_tx, resize_rx] = rt::channel<TermSize>();

    const std::uint64_t instance = next_instance();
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
        std::move(scrollback),
        std::move(last_seen),
        std::move(broadcast_tx),
        std::move(kill_tx),
        rt::now_ms(),
        instance,
    };
    {
        std::lock_guard lock(store->mutex);
        // A session already under this ID is replaced and dropped without a reason.
        store->sessions.insert_or_assign(req.session_id, std::move(record));
    }
    co_return rt::Result<void>{};
}

// ---------------------------------------------------------------------------------------------------------
// Supervisor and reconnect

std::chrono::seconds reconnect_delay(int attempt) {
    std::chrono::seconds d{1};
    for (int i = 1; i < attempt && d < std::chrono::seconds(30); ++i)
        d = std::min(d * 2, std::chrono::seconds(30));
    return d;
}

bool remove_own(const SessionStore& store, const std::string& session_id, std::uint64_t instance) {
    std::lock_guard lock(store->mutex);
    auto it = store->sessions.find(session_id);
    if (it == store->sessions.end() || it->second.instance != instance) return false;
    store->sessions.erase(it);
    return true;
}

namespace {

bool kill_seen(rt::WatchReceiver<KillSignal>& kill) {
    return kill.try_changed() != rt::WatchStatus::Unchanged;
}

rt::Task<void> until_killed(rt::WatchReceiver<KillSignal>& kill, std::shared_ptr<rt::Doorbell> bell) {
    while (!kill_seen(kill)) co_await bell->wait();
}

}  // namespace

rt::Task<ReconnectOutcome> reconnect(ReconnectCtx& ctx, std::uint32_t cols, std::uint32_t rows,
                                     rt::WatchReceiver<KillSignal>& kill) {
    using namespace asio::experimental::awaitable_operators;
    notice(ctx.output_tx, kLostNotice);
    auto bell = rt::Doorbell::make();
    kill.attach(bell);
    if (kill_seen(kill)) co_return ReconnectOutcome{ReconnectOutcome::Stopped, std::nullopt};

    const ReconnectCtx* c = &ctx;  // only a pointer into the caller's frame (see open_session)
    auto open = [c] { return c->sealed_password.open(c->passphrase); };
    auto opened = co_await derive(open);
    if (!opened) {
        logger().error("session {}: cannot open cached credential: {}", ctx.session_id,
                       opened.error().message);
        co_return ReconnectOutcome{ReconnectOutcome::GaveUp, std::nullopt};
    }
    std::string password = std::move(*opened);

    for (int attempt = 1; attempt <= kReconnectAttempts; ++attempt) {
        const auto until = Clock::now() + reconnect_delay(attempt);
        bool stopped = kill_seen(kill);
        while (!stopped && co_await bell->wait_until(until)) stopped = kill_seen(kill);
        if (stopped || kill_seen(kill)) {
            scrub(password);
            co_return ReconnectOutcome{ReconnectOutcome::Stopped, std::nullopt};
        }

        auto [close_tx, close_rx] = rt::oneshot<CloseReason>();
        // An ended session must not go on connecting (and sending its password): the attempt is abandoned
        // as soon as the kill signal fires.
        auto attempt_task =
            ssh_target::connect_and_open_shell(ctx.route, ctx.target, password, ctx.expected_fingerprint,
                                               ctx.output_tx, std::move(close_tx), cols, rows);
        auto kill_task = until_killed(kill, bell);
        auto raced = co_await (std::move(attempt_task) || std::move(kill_task));
        if (raced.index() == 1) {
            scrub(password);
            co_return ReconnectOutcome{ReconnectOutcome::Stopped, std::nullopt};
        }
        auto& shell = std::get<0>(raced);
        if (shell) {
            logger().info("session {}: reconnected to {}:{} on attempt {}", ctx.session_id, ctx.target.host,
                          ctx.target.port, attempt);
            notice(ctx.output_tx, kReconnectedNotice);
            scrub(password);
            co_return ReconnectOutcome{
                ReconnectOutcome::NewShell,
                ShellEnds{std::move(shell->input), std::move(shell->resize), std::move(close_rx)}};
        }
        logger().warn("session {}: reconnect attempt {}/{} to {}:{} failed: {}", ctx.session_id, attempt,
                      kReconnectAttempts, ctx.target.host, ctx.target.port, shell.error().message);
    }
    scrub(password);
    co_return ReconnectOutcome{ReconnectOutcome::GaveUp, std::nullopt};
}

namespace {

rt::Task<void> run_supervisor(SupervisorArgs a) {
    rt::Sender<std::string> last_notice = a.ctx.output_tx;
    auto bell = rt::Doorbell::make();
    a.input_rx.attach(bell);
    a.resize_rx.attach(bell);
    a.kill_rx.attach(bell);
    a.shell.close_reason.attach(bell);
    std::uint32_t cols = a.cols;
    std::uint32_t rows = a.rows;

    enum class Next { Wait, Again, Stop, ShellExited, ShellLost };
    for (;;) {
        Next next = Next::Wait;
        for (int source : rt::shuffled_order(4)) {
            if (next != Next::Wait) break;
            switch (source) {
                case 0:
                    if (kill_seen(a.kill_rx)) next = Next::Stop;
                    break;
                case 1: {
                    auto r = a.input_rx.try_recv();
                    if (r.item()) {
                        a.shell.input.send(std::move(*r.value));  // dropped when that shell is gone
                        next = Next::Again;
                    } else if (r.closed()) {
                        next = Next::Stop;
                    }
                    break;
                }
                case 2: {
                    auto r = a.resize_rx.try_recv();
                    if (r.item()) {
                        std::tie(cols, rows) = *r.value;
                        a.shell.resize.send(*r.value);
                        next = Next::Again;
                    } else if (r.closed()) {
                        next = Next::Stop;
                    }
                    break;
                }
                default: {
                    auto r = a.shell.close_reason.try_recv();
                    if (r.item())
                        next = *r.value == CloseReason::Exited ? Next::ShellExited : Next::ShellLost;
                    else if (r.closed())
                        next = Next::ShellLost;
                    break;
                }
            }
        }
        switch (next) {
            case Next::Wait:
                co_await bell->wait();
                continue;
            case Next::Again:
                continue;
            case Next::Stop:
                co_return;
            case Next::ShellExited:
                remove_own(a.store, a.session_id, a.instance);
                co_return;
            case Next::ShellLost:
                break;
        }
        auto outcome = co_await reconnect(a.ctx, cols, rows, a.kill_rx);
        a.kill_rx.attach(bell);
        if (outcome.kind == ReconnectOutcome::Stopped) co_return;
        if (outcome.kind == ReconnectOutcome::GaveUp) {
            notice(last_notice, kGaveUpNotice);
            remove_own(a.store, a.session_id, a.instance);
            co_return;
        }
        a.shell =
            std::move(*outcome.shell);  // the old shell's senders go; queued input now reaches the new one
        a.shell.close_reason.attach(bell);
    }
}

}  // namespace

void spawn_supervisor(SupervisorArgs args, rt::Executor ex) {
    rt::spawn_on(std::move(ex), run_supervisor(std::move(args)), "session supervisor");
}

// ---------------------------------------------------------------------------------------------------------
// Idle and grant sweeper

std::vector<std::pair<std::string, std::string>> sweep(const SessionStore& store,
                                                       std::uint64_t idle_timeout_secs, Clock::time_point now,
                                                       std::int64_t now_ms) {
    std::vector<std::pair<std::string, std::string>> due;
    {
        std::lock_guard lock(store->mutex);
        for (auto& [id, s] : store->sessions) {
            if (s.deadline_ms && now_ms >= *s.deadline_ms) {
                due.emplace_back(id, std::string(kGrantEnded));
                continue;
            }
            Clock::time_point seen;
            {
                std::lock_guard seen_lock(s.last_seen->mutex);
                seen = s.last_seen->at;
            }
            const auto idle =
                now > seen ? std::chrono::duration_cast<std::chrono::seconds>(now - seen).count() : 0;
            if (static_cast<std::uint64_t>(idle) > idle_timeout_secs)
                due.emplace_back(id, std::string(kIdleTimeout));
        }
    }
    std::vector<std::pair<std::string, std::string>> ended;
    if (due.empty()) return ended;
    std::lock_guard lock(store->mutex);
    for (auto& [id, reason] : due) {
        auto it = store->sessions.find(id);
        if (it == store->sessions.end()) continue;
        auto node = store->sessions.extract(it);
        logger().info("sweep: ending session {} ({})", id, reason);
        end_session(node.mapped(), reason);
        ended.emplace_back(std::move(id), std::move(reason));
    }
    return ended;
}

void spawn_idle_sweeper(SessionStore store, std::uint64_t idle_timeout_secs) {
    rt::spawn(
        [](SessionStore store, std::uint64_t idle_timeout_secs) -> rt::Task<void> {
            auto next = Clock::now();
            for (;;) {
                sweep(store, idle_timeout_secs, Clock::now(), rt::now_ms());
                next += kSweepPeriod;
                co_await rt::sleep_until(next);
            }
        }(std::move(store), idle_timeout_secs),
        "idle sweeper");
}

}  // namespace session
