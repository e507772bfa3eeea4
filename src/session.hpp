// Relay sessions: SSH shells that the relay holds open on their targets and that outlive the WebSockets of
// their clients. The store maps session IDs to sessions; each session has an output pump (scrollback and
// broadcast to attached sockets), a supervisor (input, resizes, reconnects) and the shell's channel pump.
//
// Locks: the store's mutex (private to Store; callers use its operations) first, then a session's
// scrollback or last_seen mutex, never the reverse. They are ordinary mutexes and never held across a
// suspension point.
//
// Input bound: the keyboard input queued for one session (in its input channel, in the supervisor and in
// the current shell's input queue, until the shell pump has written it to the SSH channel) is held against
// the session's input budget of kInputLimit bytes. A socket whose next binary frame would take the session
// over that limit is closed (queue_input refuses it); the session and its other sockets go on. The bound is
// shared by every socket of the session, so it cannot pause them one by one; closing the offender keeps
// the queued bytes at most kInputLimit (plus one frame per socket racing for the last room) after every
// client left, until the shell reads them or the session ends. Each item also keeps the charge of the
// socket reader that read it, so a reader that pauses on its own budget stops before the bound is reached.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "credential_cache.hpp"
#include "dial.hpp"
#include "rt/budget.hpp"
#include "rt/channel.hpp"
#include "rt/failure.hpp"
#include "rt/runtime.hpp"
#include "ssh_target.hpp"

namespace session {

inline constexpr std::size_t kScrollbackLimit = 65536;
inline constexpr std::size_t kBroadcastCapacity = 256;
// Input queued per session. Typing is a few bytes a second and a large paste a few hundred KiB; 4 MiB is far
// above both, yet small enough that thousands of stuck sessions stay within a machine's memory.
inline constexpr std::size_t kInputLimit = 4 * 1024 * 1024;

// One output chunk as the attached sockets receive it (shared, so a broadcast to many sockets copies
// nothing).
using Chunk = std::shared_ptr<const std::string>;
using KillSignal = std::optional<std::string>;  // Some(reason) ends the session

struct Scrollback {
    std::mutex mutex;
    std::deque<char> bytes;  // guarded by mutex; at most kScrollbackLimit bytes between appends
};

struct LastSeen {
    std::mutex mutex;
    rt::Clock::time_point at;  // guarded by mutex
};

struct RelaySession {
    std::optional<std::int64_t> deadline_ms;  // end of the access grant; none for /v1/session sessions
    std::string owner;
    ssh_target::TargetHost target;
    std::optional<std::string> vault_id;
    std::optional<std::string> record_id;
    std::optional<std::string> share_jti;
    rt::Sender<ssh_target::Input> input_tx;
    rt::Sender<ssh_target::TermSize> resize_tx;
    std::shared_ptr<rt::ByteBudget> input_budget;  // the session's input bound (kInputLimit)
    std::shared_ptr<Scrollback> scrollback;
    std::shared_ptr<LastSeen> last_seen;
    rt::BroadcastSender<Chunk> output_broadcast;
    rt::WatchSender<KillSignal> kill_tx;
    std::int64_t started_at_ms = 0;
    // Which opening this record belongs to: a later session registered under the same ID has another
    // value, so a supervisor never removes a session that is not its own.
    std::uint64_t instance = 0;

    bool brokered() const { return vault_id.has_value() || record_id.has_value(); }
};

// What an attaching socket takes from a session.
struct Attachment {
    std::string backlog;                  // the scrollback at the moment of subscribing
    rt::BroadcastReceiver<Chunk> output;  // every chunk after the backlog
    rt::Sender<ssh_target::Input> input;
    std::shared_ptr<rt::ByteBudget> input_budget;
    rt::Sender<ssh_target::TermSize> resize;
    rt::WatchReceiver<KillSignal> kill;  // a kill sent before attaching does not count
    std::shared_ptr<LastSeen> last_seen;
};

struct AttachOutcome {
    // Refused: there is a session under the ID, but not one the caller may join (a brokered session on
    // /v1/session, another device's session on the broker route).
    enum Kind { Attached, Missing, Refused } kind = Missing;
    std::optional<Attachment> attachment;  // for Attached
};

// Attaches to a session; the caller holds the store lock (Store::attach does). Refreshes last_seen, then
// copies the scrollback and subscribes to the output under one hold of the scrollback lock, so every chunk
// reaches the socket exactly once: in the backlog or live.
Attachment attach(RelaySession& session);
// Sends Some(reason) on the session's kill signal. It does not remove the session: enders remove the entry,
// call this and drop the record under the store's lock (Store::end_and_remove).
void end_session(RelaySession& session, std::string reason);

// The one map of live relay sessions. Every operation takes the store's lock for its own duration only;
// the lock is never held across a suspension point.
class Store {
public:
    Store() = default;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Registers `session` under `id`; a session already there is replaced and dropped without a reason.
    void insert(const std::string& id, RelaySession session);
    // Registers `session` under `id` unless a session is there already: then nothing changes and `session`
    // comes back to the caller (to end it); none when it was registered. Two openers of one free ID
    // therefore never replace each other's session: the first to register keeps the ID.
    std::optional<RelaySession> insert_if_absent(const std::string& id, RelaySession session);
    bool contains(const std::string& id) const;
    std::size_t size() const;

    // Attaches to the session under `id` unless it is missing or brokered (see session::attach).
    AttachOutcome attach(const std::string& id, bool refuse_brokered);
    // Attaches to the session under `id` when `admit(RelaySession&)` accepts it. `admit` runs under the
    // store's lock, before the attach, and may change the session (a brokered attach takes over its grant
    // deadline); it must not wait or take the store's lock.
    template <class F>
    AttachOutcome attach_if(const std::string& id, F&& admit) {
        std::lock_guard lock(mutex_);
        auto it = sessions_.find(id);
        if (it == sessions_.end()) return AttachOutcome{AttachOutcome::Missing, std::nullopt};
        if (!admit(it->second)) return AttachOutcome{AttachOutcome::Refused, std::nullopt};
        return AttachOutcome{AttachOutcome::Attached, session::attach(it->second)};
    }
    // Refreshes the activity of the session now under `id`, if there still is one.
    void touch(const std::string& id);

    // The enders' convention in one call: removes the entry and sends Some(reason) on its kill signal, the
    // record being dropped under the lock. true when a session was there.
    bool end_and_remove(const std::string& id, std::string reason);
    // As end_and_remove, only when `pred(const RelaySession&)` accepts the session under `id`; true when it
    // ended one. `pred` runs under the store's lock and must not wait or take it.
    template <class P>
    bool end_and_remove_if(const std::string& id, P&& pred, std::string reason) {
        std::lock_guard lock(mutex_);
        auto it = sessions_.find(id);
        if (it == sessions_.end() || !pred(std::as_const(it->second))) return false;
        auto node = sessions_.extract(it);
        end_session(node.mapped(), std::move(reason));
        return true;  // the record is dropped here, still under the lock
    }
    // Ends every session that `pred(const RelaySession&)` accepts, all under one hold of the lock (each is
    // removed, told `reason` and dropped); how many it ended.
    template <class P>
    std::size_t end_and_remove_all(P&& pred, std::string_view reason) {
        std::lock_guard lock(mutex_);
        std::size_t ended = 0;
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            auto next = std::next(it);
            if (pred(std::as_const(it->second))) {
                auto node = sessions_.extract(it);
                end_session(node.mapped(), std::string(reason));
                ++ended;
            }
            it = next;
        }
        return ended;
    }
    // Removes the entry under `id` only when it is the session `instance`, without a reason; true when it
    // did.
    bool remove_own(const std::string& id, std::uint64_t instance);

    // One sweep at the given instants (see spawn_idle_sweeper); the (ID, reason) pairs it ended, in order.
    std::vector<std::pair<std::string, std::string>> sweep(std::uint64_t idle_timeout_secs,
                                                           rt::Clock::time_point now, std::int64_t now_ms);

    // Calls `fn(const std::string& id, const RelaySession&)` for every session, in the map's order, under
    // one hold of the lock. `fn` may take a session's own locks (the store's comes first, as always) but
    // must not wait or take the store's lock.
    template <class F>
    void visit(F&& fn) const {
        std::lock_guard lock(mutex_);
        for (const auto& [id, s] : sessions_) fn(id, s);
    }

    // Runs `fn(RelaySession&)` on the session under `id` while holding the lock; false when there is none.
    // `fn` must not wait or take the store's lock.
    template <class F>
    bool with_session(const std::string& id, F&& fn) {
        std::lock_guard lock(mutex_);
        auto it = sessions_.find(id);
        if (it == sessions_.end()) return false;
        fn(it->second);
        return true;
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, RelaySession> sessions_;  // guarded by mutex_
};
// Shared by the terminal WebSocket, the broker, the sweeper and every supervisor.
using SessionStore = std::shared_ptr<Store>;

SessionStore new_session_store();

// What a caller asks of open_session; /v1/session passes a direct route and no fingerprint, deadline,
// vault or record.
struct OpenRequest {
    std::string session_id;
    std::string owner;
    ssh_target::TargetHost target;
    std::string password;
    dial::Route route = dial::Route::direct();
    std::optional<std::string> expected_fingerprint;
    std::optional<std::int64_t> deadline_ms;
    std::optional<std::string> vault_id;
    std::optional<std::string> record_id;
    std::string passphrase;  // seals the password for reconnects
    std::uint32_t cols = 0;
    std::uint32_t rows = 0;
};

// Seals the password, opens the first shell, starts the output pump and the supervisor and registers the
// session. When another session has been registered under the same ID meanwhile (two clients opened one
// free ID at the same moment), that one keeps the ID and the session opened here is ended before any client
// saw it (its shell is closed); the answer is success either way, and the caller attaches to whichever
// session the ID holds. On failure nothing is registered or left running and the failure is the shell
// opening's, unchanged.
rt::Task<rt::Result<void>> open_session(SessionStore store, OpenRequest request);

// The notice line: CR LF, colour 179, two box-drawing lines, a blank, the text, a blank, two lines, colour
// reset, CR LF.
std::string notice_line(std::string_view text);
// Queues a notice line on a session's output channel; dropped silently when the channel is closed.
void notice(const rt::Sender<std::string>& output, std::string_view text);

// Completes once the wall clock has reached `deadline_ms` (read once, then a monotonic sleep); never for
// none.
rt::Task<void> deadline_reached(std::optional<std::int64_t> deadline_ms);

// Refreshes last_seen through the handle.
void touch(LastSeen& last_seen);

// Queues one binary frame from a client as input, with the reader's charge, against the session's input
// bound. false, with nothing queued, when the bytes would take the session over kInputLimit: the caller
// closes that socket. true also when the session's input channel is closed (the bytes are dropped).
bool queue_input(Attachment& attachment, std::string bytes, rt::Charge reader_charge);

// ---------------------------------------------------------------------------------------------------------
// Output pump

// Appends a chunk to the scrollback, keeping exactly the last kScrollbackLimit bytes.
void append_scrollback(std::deque<char>& bytes, std::string_view chunk);
// Starts the session's output pump: every chunk goes into the scrollback and, under the same hold of the
// scrollback lock, onto the broadcast. It ends when every output sender is gone. A session's tasks share
// one worker context (`ex`): output then reaches the socket of the session's opener without a thread hop.
void spawn_output_pump(rt::Receiver<std::string> output, std::shared_ptr<Scrollback> scrollback,
                       rt::BroadcastSender<Chunk> broadcast, rt::Executor ex = rt::new_strand());

// ---------------------------------------------------------------------------------------------------------
// Supervisor and reconnect

inline constexpr int kReconnectAttempts = 10;

// What a reconnect needs, owned by the supervisor.
struct ReconnectCtx {
    dial::Route route;
    std::string session_id;
    ssh_target::TargetHost target;
    credential_cache::CachedCredential sealed_password;
    std::string passphrase;
    // Every new connection must present this key. For sessions opened without one it is the key the first
    // connection presented, so a reconnect never sends the password to a different server.
    std::optional<std::string> expected_fingerprint;
    rt::Sender<std::string> output_tx;
};

// The senders of a shell and the receiver of how it ended.
struct ShellEnds {
    rt::Sender<ssh_target::Input> input;
    rt::Sender<ssh_target::TermSize> resize;
    rt::OneshotReceiver<ssh_target::CloseReason> close_reason;
};

// The waits before the attempts: 1, 2, 4, 8, 16 and then 30 seconds.
std::chrono::seconds reconnect_delay(int attempt);

struct ReconnectOutcome {
    enum Kind { NewShell, GaveUp, Stopped } kind = GaveUp;
    std::optional<ShellEnds> shell;  // for NewShell
};

// Writes the "lost" notice, opens the sealed password once and tries up to 10 times with growing waits.
// `kill` is watched during the waits and the attempts: once the session has been ended (or removed) the
// reconnect stops at once with Stopped, without another attempt.
rt::Task<ReconnectOutcome> reconnect(ReconnectCtx& ctx, std::uint32_t cols, std::uint32_t rows,
                                     rt::WatchReceiver<KillSignal>& kill);

struct SupervisorArgs {
    ReconnectCtx ctx;
    SessionStore store;
    std::string session_id;
    std::uint64_t instance = 0;
    rt::Receiver<ssh_target::Input> input_rx;
    rt::Receiver<ssh_target::TermSize> resize_rx;
    ShellEnds shell;
    rt::WatchReceiver<KillSignal> kill_rx;
    std::uint32_t cols = 0;
    std::uint32_t rows = 0;
};

// Starts the supervisor as a detached task on `ex`.
void spawn_supervisor(SupervisorArgs args, rt::Executor ex = rt::new_strand());

// ---------------------------------------------------------------------------------------------------------
// Idle and grant sweeper

inline constexpr std::string_view kGrantEnded =
    "the access grant for this host has ended \xe2\x80\x94 session closed";
inline constexpr std::string_view kIdleTimeout =
    "no client attached past the idle timeout \xe2\x80\x94 session closed";
inline constexpr auto kSweepPeriod = std::chrono::seconds(5);

// Starts the sweeper: a sweep every 5 seconds, the first at once, until the process ends.
void spawn_idle_sweeper(SessionStore store, std::uint64_t idle_timeout_secs);

}  // namespace session
