// The agent bridge: the registry of hosts (desktop applications that keep a WebSocket open on /v1/bridge and
// act as agents), their generated IDs and connect passwords, the pairing check every viewer passes, the
// /v1/bridge socket protocol, the relay-side tunnel through a host (bridge::AgentTunnel, one implementation
// of dial::AsyncStream from stream.hpp), and the web-RDP token map.
//
// Memory between the two sides of a pairing is bounded: every frame a peer sends travels with its socket
// reader's charge (rt::WsMessage::charge) through the host's queue or the viewer channel until the task on
// the other side has written it out, so a side that reads nothing holds the sender back by TCP. A relay-side
// tunnel charges what it writes to a budget of its own (kTunnelWriteBudget) and waits while it is spent.
//
// Locks: the bridge store and the web-RDP token map each keep one private mutex, held only inside their
// operations (never across an await, a hash or a socket write); HashSlots has its own. None is taken while
// another is held.
//
// Every registration and every successful pairing carries an identity of its own. Removing a host, the end
// of a viewer and a release act only on the registration or pairing they belong to, so a connection that
// ends after a newer registration took over its stable ID never disturbs the newer one.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

#include "credential_cache.hpp"
#include "rt/budget.hpp"
#include "rt/channel.hpp"
#include "rt/failure.hpp"
#include "rt/http.hpp"
#include "rt/runtime.hpp"
#include "rt/websocket.hpp"
#include "stream.hpp"

namespace bridge {

using Salt = credential_cache::Salt;
using Hash = credential_cache::Key;

// ---------------------------------------------------------------------------------------------------------
// Limits of the socket protocol (the same in both directions).

inline constexpr std::size_t kMaxTextFrame = 4096;        // longer text frames are dropped
inline constexpr std::uint32_t kMaxTextFrames = 500;      // per attach (host side) / per viewer connection
inline constexpr std::chrono::seconds kTickPeriod{15};    // ping tick
inline constexpr std::chrono::seconds kSilenceLimit{50};  // since the peer's last message of any kind
inline constexpr std::uint32_t kMaxFailedAttempts = 5;    // from this count on, every pairing is refused
// How often a pairing check starts again when the registration it hashed against was replaced meanwhile.
inline constexpr int kMaxPairingRestarts = 3;
// Bytes a relay-side tunnel may have queued to its host before a write waits: as much as a socket reader
// holds (rt::kReadBudget), 16 frames of 64 KiB, so a tunnel streams at full rate and a stalled host costs at
// most this much per tunnel.
inline constexpr std::size_t kTunnelWriteBudget = 1024 * 1024;

// Refusal texts of the pairing check.
inline constexpr std::string_view kNoSuchHost = "no host is registered under that ID";
inline constexpr std::string_view kTooManyAttempts =
    "too many failed attempts \xe2\x80\x94 ask the host to regenerate its password";
inline constexpr std::string_view kIncorrectPassword = "incorrect password";
inline constexpr std::string_view kViewerActive =
    "host already has an active viewer \xe2\x80\x94 only one connection at a time is supported";
inline constexpr std::string_view kHostGoneBeforePairing = "host disconnected before pairing completed";
inline constexpr std::string_view kHashingFailed = "password hashing failed";
inline constexpr std::string_view kBadFirstMessage = "first message must be host_register or viewer_connect";
inline constexpr std::string_view kViewerLeft = R"({"type":"viewer_left"})";

// ---------------------------------------------------------------------------------------------------------
// Shared state.

// An element of a host's queue: the only way into the host's socket task.
struct ToHost {
    // A new viewer channel; the host's frames go into it from now on. `pairing` names the pairing it serves.
    struct Attach {
        rt::Sender<rt::WsMessage> viewer;
        std::uint64_t pairing = 0;
    };
    // A WebSocket message sent to the host as it stands.
    struct Frame {
        rt::WsMessage message;
    };
    // Let the attached viewer go. With a pairing identity only that pairing's viewer is let go; 0 means
    // whoever is attached (a kick, or a release by host ID alone).
    struct Detach {
        std::uint64_t pairing = 0;
    };
    std::variant<Attach, Frame, Detach> item;
};

// Who holds a host's viewer slot: the host ID, the registration it paired with and the pairing's own
// identity (0 for a kick, which never holds the slot).
struct Pairing {
    std::string host_id;
    std::uint64_t registration = 0;
    std::uint64_t id = 0;
};

// One registered host. The connect password itself is never kept, only its salt and hash.
struct PendingHost {
    rt::Sender<ToHost> to_host;
    Salt salt{};
    Hash hash{};
    std::uint32_t failed = 0;  // wrong passwords against this registration; never reset
    bool viewer_active = false;
    std::uint64_t registration = 0;    // identity of this registration
    std::uint64_t viewer_pairing = 0;  // identity of the pairing that holds the viewer slot; 0 when free
};

// How many password hashes may run at once, and who goes next. Each hash takes a core and ~19 MiB for tens
// of milliseconds; with more of them than cores the asynchronous workers lose their processors and every
// other request waits, so the rest wait their turn here, asynchronously, before going to the blocking pool.
// Waiters are grouped by party (the peer's address for a socket, "relay" for the relay's own pairings):
// each party's waiters go in arrival order, and parties take turns, one hash each, so a client that queues
// hundreds of hashes delays another party's pairing by at most one turn. A waiter that is dropped before
// its turn leaves the queue; one dropped after it was handed a slot gives the slot on.
class HashSlots : public std::enable_shared_from_this<HashSlots> {
public:
    explicit HashSlots(unsigned slots);
    // The cores less two (at least one): room is left for the asynchronous workers.
    static unsigned default_count();

    // A held slot; destroying it gives the slot to the next waiter.
    class Slot {
    public:
        Slot() = default;
        explicit Slot(std::shared_ptr<HashSlots> slots) : slots_(std::move(slots)) {}
        Slot(Slot&&) noexcept = default;
        Slot& operator=(Slot&& o) noexcept;
        ~Slot();

    private:
        std::shared_ptr<HashSlots> slots_;
    };
    rt::Task<Slot> acquire(std::string party);
    // Waiters not yet handed a slot.
    std::size_t waiting() const;

private:
    struct Waiter {
        std::shared_ptr<rt::Doorbell> bell;
        std::string party;
        bool granted = false;  // guarded by m_
    };
    void release();
    void abandon(const std::shared_ptr<Waiter>& w);

    mutable std::mutex m_;
    unsigned free_;                                                                // guarded by m_
    std::deque<std::string> turns_;                                                // guarded by m_
    std::unordered_map<std::string, std::deque<std::shared_ptr<Waiter>>> queues_;  // guarded by m_
};

// Who asks for a hash, and whether it is still wanted when its turn comes (a socket that has gone is not:
// its job is dropped before the hash starts).
struct HashJob {
    std::string party = "relay";
    std::function<bool()> wanted;  // empty: always wanted
};

enum class CheckKind { Viewer, Kick };
struct CheckPassed;
struct CheckRefused {
    std::string text;
};

// The map of registered hosts. Its lock is private and held only inside these operations: a look-up and
// the change that goes with it, never across an await, a password hash or a socket write (every send under
// it goes into an unbounded queue). Entries that leave the map are destroyed after the lock is released.
class BridgeStore {
public:
    BridgeStore();
    BridgeStore(const BridgeStore&) = delete;
    BridgeStore& operator=(const BridgeStore&) = delete;

    // The password hash (Argon2id); replaceable before first use so tests can hold a hash in flight.
    // It runs on the blocking pool; an exception thrown by it counts as a failed hash.
    std::function<Hash(std::string_view password, const Salt& salt)> hasher;
    std::shared_ptr<HashSlots> hash_slots;

    // Enters `entry` under `id`, replacing (and dropping) an entry already there.
    void put(const std::string& id, PendingHost entry);
    // Enters `entry` under a generated ID that no entry holds (look-up and insertion under one hold of the
    // lock, so two hosts never get the same ID); returns the ID.
    std::string put_generated(PendingHost entry);
    // Removes the entry under `id` if it is still the given registration's.
    void remove(const std::string& id, std::uint64_t registration);
    // A copy of the entry under `id`.
    std::optional<PendingHost> get(const std::string& id) const;
    bool contains(const std::string& id) const;

    // The pairing check's first phase: the entry's salt, hash and registration, or a refusal.
    struct Snapshot {
        Salt salt{};
        Hash hash{};
        std::uint64_t registration = 0;
    };
    std::variant<Snapshot, CheckRefused> snapshot(const std::string& id) const;
    // Its second phase, with the hash computed against `snap`: a pass (a viewer takes the slot), a refusal
    // (a wrong password counts), or nullopt when a new registration took the ID meanwhile.
    std::optional<std::variant<CheckPassed, CheckRefused>> decide(const std::string& id, const Snapshot& snap,
                                                                  const Hash& computed, CheckKind kind);
    // Frees the viewer slot if `pairing_id` holds it in the given registration (0 for either: any); with
    // `detach`, tells the host's task to let its viewer go. False when nothing matched.
    bool free_slot(const std::string& id, std::uint64_t registration, std::uint64_t pairing_id, bool detach);

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, PendingHost> entries_;  // guarded by mutex_
};

// A one-time browser-RDP session token's entry.
struct WebRdpToken {
    std::string agent_id;
    std::string agent_password;
    std::optional<std::string> expected_cert_sha256;
    std::optional<std::string> target;
    rt::Clock::time_point expires_at;  // valid while now is before it
};

// One-time browser-RDP session tokens, keyed by 32 hexadecimal characters. The lock is private; each
// operation holds it for a few map operations only. The live tokens are bounded in all (kMaxWebTokens) and
// per minting ticket (kMaxWebTokensPerTicket): any record ticket, a single-use viewer link's included, may
// mint, and every token is held until it is used or swept.
inline constexpr std::size_t kMaxWebTokens = 8192;
inline constexpr std::size_t kMaxWebTokensPerTicket = 32;
class WebTokenMap {
public:
    enum class Inserted { Ok, TooMany, TooManyForTicket };
    // Enters the token (replacing one minted under the same text, which 128 random bits make unheard of).
    // `ticket` names the minting ticket (empty for the relay token, which only the bound in all limits).
    // When a bound is reached, entries expired by `now` are dropped first; a token beyond it is refused.
    Inserted insert(std::string token, WebRdpToken entry, std::string ticket = {},
                    rt::Clock::time_point now = rt::Clock::now());
    // Takes the token's entry out of the map, whether or not it has expired.
    std::optional<WebRdpToken> take(const std::string& token);
    // Removes every entry whose expiry is not after `now`; returns how many went.
    std::size_t remove_expired(rt::Clock::time_point now);
    bool contains(const std::string& token) const;
    std::size_t size() const;

private:
    struct Held {
        WebRdpToken entry;
        std::string ticket;
    };
    // With mutex_ held.
    void erase(std::unordered_map<std::string, Held>::iterator it);
    std::size_t remove_expired_locked(rt::Clock::time_point now);

    mutable std::mutex mutex_;
    std::unordered_map<std::string, Held> tokens_;             // guarded by mutex_
    std::unordered_map<std::string, std::size_t> per_ticket_;  // guarded by mutex_: live tokens of each
};

// Shared by the /v1/bridge route, the browser-RDP routes, agent routes and guards. Copies share both maps.
struct BridgeState {
    std::optional<std::array<std::uint8_t, 32>> trust_pubkey;
    std::string auth_token;
    std::shared_ptr<BridgeStore> hosts;
    std::shared_ptr<WebTokenMap> web_tokens;
};

std::shared_ptr<BridgeStore> new_bridge_store();
std::shared_ptr<WebTokenMap> new_web_tokens();

// ---------------------------------------------------------------------------------------------------------
// IDs and passwords.

// A number below n without bias from 32-bit words: m = v * n; accept the high half when the low half is at
// most the zone (n shifted left until bit 31 is its top bit, minus 1), else draw again.
std::uint32_t uniform_zone(std::uint32_t n);
std::uint32_t uniform_below(std::uint32_t n, const std::function<std::uint32_t()>& next_word);
// A word from this thread's cryptographically secure generator (fed from the operating system).
std::uint32_t secure_word();

std::string generate_id();        // 9 digits, zero-padded
std::string generate_password();  // 6 digits, zero-padded
// Exactly 9 bytes, each an ASCII digit.
bool is_valid_stable_id(std::string_view text);

// ---------------------------------------------------------------------------------------------------------
// Registration, pairing and release.

// The password hash, run on the blocking pool once the job's party has its turn for a slot; nullopt when
// it delivered no result or the job was no longer wanted when its turn came (then nothing ran).
rt::Task<std::optional<Hash>> hash_password(std::shared_ptr<BridgeStore> store, std::string password,
                                            Salt salt, HashJob job);
// The forms without a job ask as the relay (overloads, not default arguments: see "Coroutines under GCC 12"
// in ARCHITECTURE.md).
inline rt::Task<std::optional<Hash>> hash_password(std::shared_ptr<BridgeStore> store, std::string password,
                                                   Salt salt) {
    return hash_password(std::move(store), std::move(password), salt, HashJob());
}

struct Registered {
    std::string id;
    std::string password;  // the password in force (sent to the host once, never stored)
    std::uint64_t registration = 0;
};
// Enters a host: the requested ID when it is a valid stable ID (replacing an entry under it), else a fresh
// generated ID that no entry holds; the requested password unless absent or empty, else a generated one.
// nullopt when the password hash failed (nothing is entered).
rt::Task<std::optional<Registered>> register_host(BridgeState state, rt::Sender<ToHost> to_host,
                                                  std::optional<std::string> requested_id,
                                                  std::optional<std::string> requested_password, HashJob job);
inline rt::Task<std::optional<Registered>> register_host(BridgeState state, rt::Sender<ToHost> to_host,
                                                         std::optional<std::string> requested_id,
                                                         std::optional<std::string> requested_password) {
    return register_host(std::move(state), std::move(to_host), std::move(requested_id),
                         std::move(requested_password), HashJob());
}

// Removes the entry under `id` if it is still the given registration's.
void remove_host(const BridgeState& state, const std::string& id, std::uint64_t registration);

struct CheckPassed {
    rt::Sender<ToHost> to_host;
    Pairing pairing;  // for a viewer, it now holds the slot
};
struct HashFailed {};
using CheckOutcome = std::variant<CheckPassed, CheckRefused, HashFailed>;

// The two-phase pairing check: copy salt and hash under the lock, hash the given password without it, then
// look again. A viewer check that passes takes the host's viewer slot; a kick check stops after the password
// comparison. When the entry was replaced by a new registration during the hash, the check starts again
// against the new one (at most kMaxPairingRestarts times) and counts no failure against the replaced one.
rt::Task<CheckOutcome> check_pairing(BridgeState state, std::string host_id, std::string password,
                                     CheckKind kind, HashJob job);
inline rt::Task<CheckOutcome> check_pairing(BridgeState state, std::string host_id, std::string password,
                                            CheckKind kind) {
    return check_pairing(std::move(state), std::move(host_id), std::move(password), kind, HashJob());
}

// Clears viewer_active of the entry under the pairing's ID if that pairing still holds it. The end of a
// WebSocket viewer.
void end_viewer(const BridgeState& state, const Pairing& pairing);

// Frees the host's viewer slot and tells its task to let the viewer go. The identity-checked form acts only
// while this pairing holds the slot; the form by host ID acts on whatever entry is under the ID.
rt::Task<void> release_agent(BridgeState state, Pairing pairing);
rt::Task<void> release_agent(BridgeState state, std::string host_id);
// The same, at once (it never waits).
void release_agent_now(const BridgeState& state, const Pairing& pairing);
void release_agent_now(const BridgeState& state, const std::string& host_id);

// ---------------------------------------------------------------------------------------------------------
// The /v1/bridge socket protocol.

struct HostRegister {
    std::optional<std::string> id;
    std::optional<std::string> password;
};
struct ViewerConnect {
    std::string id;
    std::string password;
};
struct HostKickViewer {
    std::string id;
    std::string password;
};
using ClientMsg = std::variant<HostRegister, ViewerConnect, HostKickViewer>;
// A client message from JSON text: an object with "type" anywhere, or the array form (kind first, then the
// fields in order). nullopt when it is not one (bad JSON, unknown type, missing, repeated or mistyped field).
std::optional<ClientMsg> parse_client_msg(std::string_view text);

struct MsgRegistered {
    std::string id;
    std::string password;
};
struct MsgPaired {};
struct MsgWebViewer {
    std::optional<std::string> target;
};
struct MsgError {
    std::string message;
};
using ServerMsg = std::variant<MsgRegistered, MsgPaired, MsgWebViewer, MsgError>;
// Compact JSON, fields in their order, "type" first.
std::string to_json(const ServerMsg& msg);
rt::Task<bool> send_json(rt::WebSocket& socket, const ServerMsg& msg);

// GET /v1/bridge: 401 "invalid or missing bearer token", or the upgrade served by handle_socket.
rt::http::Reply upgrade(const rt::http::Context& ctx, BridgeState state);
// Serves one upgraded connection: reads the first message and runs the host, viewer or kick exchange.
rt::Task<void> handle_socket(rt::WebSocket socket, BridgeState state);

// The /v1/bridge route.
rt::http::Router routes(BridgeState state);

// ---------------------------------------------------------------------------------------------------------
// Web-RDP tokens.

// 16 random bytes as 32 lower-case hexadecimal characters.
std::string random_token();
// Removes every entry whose expiry is not after `now`; logs the count at DEBUG when it is not zero.
std::size_t sweep_web_tokens(WebTokenMap& map, rt::Clock::time_point now);
// A detached task that sweeps every 60 seconds, the first sweep at once.
void spawn_web_token_sweeper(std::shared_ptr<WebTokenMap> map);

// ---------------------------------------------------------------------------------------------------------
// The relay-side agent tunnel.

// The error of a write to a tunnel whose host is gone: message "agent gone", equivalent to broken_pipe.
const boost::system::error_category& tunnel_category();
boost::system::error_code agent_gone();

// A byte stream carried as binary WebSocket frames over a registered host's /v1/bridge connection. Owned by
// one user at a time (movable, not shared). Reads return the bytes of the host's binary frames in order
// (other frames are ignored; an empty binary frame is not the end), the end of the stream once the host's
// task let the tunnel go or ended; each write becomes exactly one binary frame to the host; shutting down
// the writing side sends nothing. Flow control both ways: a frame read from the host keeps its socket
// reader's charge until the tunnel's user has read all of it, and each frame written carries a charge on
// the tunnel's own budget (kTunnelWriteBudget) until the host's task has sent it; while that budget is
// spent a write waits. Pending reads and writes honour per-operation cancellation and then consume or queue
// nothing. Dropping the tunnel closes its viewer channel but tells the host nothing: the release
// (dial::AgentGuard or release_agent) does that.
class AgentTunnel final : public dial::AsyncStream::Impl {
public:
    AgentTunnel(rt::Executor ex, rt::Sender<ToHost> to_host, rt::Receiver<rt::WsMessage> from_host,
                Pairing pairing);
    AgentTunnel(AgentTunnel&&) noexcept;
    AgentTunnel& operator=(AgentTunnel&&) noexcept;
    ~AgentTunnel() override;

    rt::Executor get_executor() override;
    void read_some(boost::asio::mutable_buffer buf, dial::AsyncStream::Handler h) override;
    void write_some(boost::asio::const_buffer buf, dial::AsyncStream::Handler h) override;
    void shutdown_send() override {}
    void close() override;

    // A read that never waits, for callers that wait through rt::Select on read_bell() (with a deadline,
    // say): the bytes as read_some would give them, the end of the stream (asio::error::eof), or nullopt
    // when nothing has arrived yet. Nothing is taken unless a result is returned.
    std::optional<std::pair<boost::system::error_code, std::size_t>> try_read_some(
        boost::asio::mutable_buffer buf);
    // Rung whenever a frame arrives from the host, the host's task lets the tunnel go, or it is closed.
    std::shared_ptr<rt::Doorbell> read_bell() const;
    // A write that never waits, for callers that wait through rt::Select on write_bell(): the bytes queued
    // as write_some would queue them, a failure, or nullopt while the write budget is spent (nothing queued).
    std::optional<std::pair<boost::system::error_code, std::size_t>> try_write_some(
        boost::asio::const_buffer buf);
    // From now on `bell` is rung, instead of the tunnel's own, whenever the write budget gives bytes back
    // and when the tunnel is closed: a caller that waits for both directions through one rt::Select passes
    // that select's doorbell (its read_bell(), say). No write_some may be waiting then.
    void attach_write_bell(std::shared_ptr<rt::Doorbell> bell);

    // The pairing this tunnel holds the host's viewer slot with (for an identity-checked release).
    const Pairing& pairing() const;
    // Bytes written and not yet sent to the host.
    std::size_t unsent_bytes() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The relay pairs with a host as a viewer without a socket: the pairing check, then "web_viewer" with the
// target (or null), "paired" and the attach queued to the host. Fails with a refusal text, "password
// hashing failed", or "host disconnected before pairing completed" (after releasing the host).
rt::Task<rt::Result<AgentTunnel>> pair_agent_tunnel(BridgeState state, std::string host_id,
                                                    std::string password, std::optional<std::string> target);

}  // namespace bridge
