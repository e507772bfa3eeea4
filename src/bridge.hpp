// The agent bridge: the registry of hosts (desktop applications that keep a WebSocket open on /v1/bridge and
// act as agents), their generated IDs and connect passwords, the pairing check every viewer passes, the
// /v1/bridge socket protocol, and the web-RDP token map. The relay-side tunnel through a host
// (bridge::AgentTunnel, bridge::pair_agent_tunnel) is declared in dial.hpp beside the stream interface it
// implements; including either header gives both.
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
#include <variant>

#include "credential_cache.hpp"
#include "rt/channel.hpp"
#include "rt/http.hpp"
#include "rt/runtime.hpp"
#include "rt/websocket.hpp"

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

// How many password hashes may run at once. Each takes a core and ~19 MiB for tens of milliseconds; with
// more of them than cores the asynchronous workers lose their processors and every other request waits, so
// the rest wait their turn here, asynchronously, before going to the blocking pool (in arrival order).
class HashSlots {
public:
    explicit HashSlots(unsigned slots);
    // The cores less two (at least one): room is left for the asynchronous workers.
    static unsigned default_count();
    rt::Task<void> acquire();
    void release();

private:
    std::mutex m_;
    unsigned free_;                                      // guarded by m_
    std::deque<std::shared_ptr<rt::Doorbell>> waiting_;  // guarded by m_
};

// The map of registered hosts. The lock is held only for a look-up and the change that goes with it: never
// across an await, a password hash or a socket write (every send under it goes into an unbounded queue).
struct BridgeStore {
    std::mutex mutex;
    std::unordered_map<std::string, PendingHost> entries;  // guarded by mutex
    // The password hash (Argon2id); replaceable before first use so tests can hold a hash in flight.
    // It runs on the blocking pool; an exception thrown by it counts as a failed hash.
    std::function<Hash(std::string_view password, const Salt& salt)> hasher;
    std::shared_ptr<HashSlots> hash_slots;
};

// A one-time browser-RDP session token's entry.
struct WebRdpToken {
    std::string agent_id;
    std::string agent_password;
    std::optional<std::string> expected_cert_sha256;
    std::optional<std::string> target;
    rt::Clock::time_point expires_at;  // valid while now is before it
};

struct WebTokenMap {
    std::mutex mutex;
    std::unordered_map<std::string, WebRdpToken> tokens;  // guarded by mutex; keyed by 32 hex characters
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

// Who holds a host's viewer slot: the host ID, the registration it paired with and the pairing's own
// identity (0 for a kick, which never holds the slot).
struct Pairing {
    std::string host_id;
    std::uint64_t registration = 0;
    std::uint64_t id = 0;
};

// The password hash, run on the blocking pool; nullopt when it delivered no result.
rt::Task<std::optional<Hash>> hash_password(std::shared_ptr<BridgeStore> store, std::string password,
                                            Salt salt);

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
                                                  std::optional<std::string> requested_password);

// Removes the entry under `id` if it is still the given registration's.
void remove_host(const BridgeState& state, const std::string& id, std::uint64_t registration);

enum class CheckKind { Viewer, Kick };
struct CheckPassed {
    rt::Sender<ToHost> to_host;
    Pairing pairing;  // for a viewer, it now holds the slot
};
struct CheckRefused {
    std::string text;
};
struct HashFailed {};
using CheckOutcome = std::variant<CheckPassed, CheckRefused, HashFailed>;

// The two-phase pairing check: copy salt and hash under the lock, hash the given password without it, then
// look again. A viewer check that passes takes the host's viewer slot; a kick check stops after the password
// comparison. When the entry was replaced by a new registration during the hash, the check starts again
// against the new one (at most kMaxPairingRestarts times) and counts no failure against the replaced one.
rt::Task<CheckOutcome> check_pairing(BridgeState state, std::string host_id, std::string password,
                                     CheckKind kind);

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

}  // namespace bridge

// The agent tunnel and the dial route types sit in dial.hpp; it needs the declarations above first.
#include "dial.hpp"
