// The browser RDP path: one-time session tokens minted by a trusted caller (POST /v1/web-rdp/session) and the
// RDCleanPath proxy behind GET /v1/web-rdp. The browser's RDP component cannot open TCP or do TLS itself, so
// the relay reaches the target through the agent named in the token, sends the browser's X.224 Connection
// Request, reads the Confirm, does the TLS handshake itself, checks the target's certificate against the
// fingerprint pinned at mint time, answers the RDCleanPath response (X.224 confirm and certificate chain) and
// from then on carries the RDP bytes between the WebSocket (plaintext) and the TLS session with the target.
//
// Failure texts:
//   mint     401 "invalid or missing bearer token / access ticket" (ticket not required),
//            401 "a valid access ticket is required to mint a browser session" (required),
//            403 "this ticket does not authorize a browser session"
//            413 "browser session request larger than 8192 bytes",
//            422 (the JSON extraction's) "…: {member} longer than {n} bytes",
//            503 "too many unused browser session tokens (at most 8192)",
//            429 "too many unused browser session tokens for this ticket (at most 32)"
//   upgrade  401 "missing session token", 401 "invalid or expired session token"
//   request  "ws read: {}", "browser closed before request", "not an RDCleanPath PDU",
//            "rdcleanpath decode: {}", "RDCleanPath request missing x224 connection PDU",
//            "RDCleanPath request larger than 65536 bytes",
//            "timed out waiting for the RDCleanPath request"          (stderr "web-rdp: {}", close message)
//   pairing  the pairing's own text                                  (stderr "web-rdp pair {}: {}", close)
//   serve    "x224 send: {}", "x224 confirm: {}" (around "not TPKT (version byte {})",
//            "implausible TPKT length {}" or a read error), "tls: {}", "target certificate fingerprint
//            mismatch (expected {}, got {}) — refusing to bridge", "rdcleanpath response: {}",
//            "rdcleanpath encode: {}", "ws send response: {}", and "x224 send: timed out",
//            "x224 confirm: timed out", "tls: timed out" past kNegotiateLimit
//                                                          (stderr "web-rdp session {}: {}", no close)
//
// Every value a client chose (the agent ID, the pin) is escaped (rt::log::esc) on standard error and in logs.
//
// Memory: a token entry holds at most the bounded fields of its mint (kMaxMintBody in all); the request
// phase gathers at most kMaxRequestBytes; before TLS at most one TPKT of 4096 bytes is
// read; during the relay one kRelayChunk buffer carries target bytes (each read sent before the next) and a
// browser message's TLS bytes wait for the tunnel (never inside a step, so the browser's close and the end
// limit are heard meanwhile) and keep its read-budget charge, so the socket reader's budget holds the
// browser back.
//
// Locks: only the web-RDP token map's own lock, for one insert (mint) or one removal (upgrade); the bridge
// store is touched only inside bridge::pair_agent_tunnel and bridge::release_agent. No lock is held across
// an await.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bridge.hpp"
#include "broker_ticket.hpp"
#include "rt/channel.hpp"
#include "rt/failure.hpp"
#include "rt/http.hpp"
#include "rt/runtime.hpp"
#include "rt/websocket.hpp"
#include "stream.hpp"
#include "tls_memory.hpp"

namespace web_rdp {

inline constexpr std::string_view kRefusedCaller = "invalid or missing bearer token / access ticket";
inline constexpr std::string_view kTicketRequired =
    "a valid access ticket is required to mint a browser session";
inline constexpr std::string_view kWrongScope = "this ticket does not authorize a browser session";
inline constexpr std::string_view kMissingToken = "missing session token";
inline constexpr std::string_view kInvalidToken = "invalid or expired session token";

inline constexpr std::uint64_t kDefaultTtlSecs = 120;
inline constexpr std::uint16_t kDefaultTargetPort = 3389;
// The largest RDCleanPath request gathered from the browser. A real one is a few hundred bytes (an X.224
// request, a destination and an authentication token).
inline constexpr std::size_t kMaxRequestBytes = 64 * 1024;
// The mint body and its text members. A real body is a few hundred bytes: a host ID, a connect password,
// a fingerprint (64 hexadecimal characters, with colons 95) and a host name.
inline constexpr std::size_t kMaxMintBody = 8 * 1024;
inline constexpr std::size_t kMaxMintId = 512;
inline constexpr std::size_t kMaxMintPassword = 512;
inline constexpr std::size_t kMaxMintFingerprint = 256;
inline constexpr std::size_t kMaxMintHost = 1024;
// From the upgrade until the RDCleanPath request is complete: the component sends it as soon as the socket
// is open, so a socket that sends nothing is closed ("timed out waiting for the RDCleanPath request").
inline constexpr std::chrono::seconds kRequestLimit{15};
// One read of target bytes, sent to the browser as one message.
inline constexpr std::size_t kRelayChunk = 32768;
// From pairing until the TLS session with the target is up (X.224 exchange and handshake); a target that
// stops answering gets "x224 confirm: timed out" or "tls: timed out" and the agent is released.
inline constexpr std::chrono::seconds kNegotiateLimit{30};
// Once the browser has gone, how long the relay waits for the target to end its side (it was sent the TLS
// close notification) before it ends it itself: a target that keeps the connection open must not hold the
// agent for ever.
inline constexpr std::chrono::seconds kTargetEndLimit{5};
// The TLS server name: the relay does not know the target's own host name.
inline constexpr const char* kServerName = "rdp-target";

// ---------------------------------------------------------------------------------------------------------
// Tokens.

// The lifetime in seconds from a WEB_RDP_TOKEN_TTL_SECS value (untrimmed, unsigned decimal, a leading "+"
// allowed): 120 when unset, not a number, out of range or 0.
std::uint64_t parse_ttl(std::optional<std::string_view> value);
// parse_ttl of the environment, read on every call.
std::uint64_t token_ttl();
// `now` plus `secs`, saturated to the latest representable instant when the sum cannot be represented.
rt::Clock::time_point expiry_after(rt::Clock::time_point now, std::uint64_t secs);

// Whether a WEB_RDP_REQUIRE_TICKET value turns the ticket requirement on: exactly "1", or "true" in any case.
bool ticket_required(std::optional<std::string_view> value);

struct MintRequest {
    std::string id;
    std::string password;
    std::optional<std::string> expected_cert_sha256;
    std::optional<std::string> target_host;
    std::optional<std::uint16_t> target_port;
};
// The object form (unknown members ignored) or an array of the five values in order (the first two needed).
rt::Result<MintRequest> decode_mint_request(const rt::json::Json& j);
// "host:port" of the trimmed host (port 3389 when absent), or none when the host is absent or blank.
std::optional<std::string> target_address(const MintRequest& req);

// Who may mint: the caller's authorization header against the relay token and the trust key.
struct MintDecision {
    bool authorized = false;
    rt::http::Status status = rt::http::Status::unauthorized;  // when refused
    std::string text;                                          // when refused
    std::optional<broker_ticket::TicketClaims> ticket;         // when authorized by a ticket
};
MintDecision authorize_mint(std::optional<std::string_view> authorization, const bridge::BridgeState& state,
                            bool require_ticket, std::int64_t now_ms);

// POST /v1/web-rdp/session.
rt::Task<rt::http::Reply> mint_session(const rt::http::Context& ctx, bridge::BridgeState state);
// GET /v1/web-rdp (a WebSocket route: only valid upgrades reach it, so a plain GET never takes a token).
rt::http::Reply upgrade(const rt::http::Context& ctx, bridge::BridgeState state);
rt::http::Router routes(bridge::BridgeState state);

// ---------------------------------------------------------------------------------------------------------
// RDCleanPath messages (DER, explicit context tags).

inline constexpr std::uint64_t kCleanPathVersion = 3390;

struct CleanPathError {
    std::uint64_t error_code = 0;
    std::optional<std::uint64_t> http_status_code;
    std::optional<std::uint64_t> wsa_last_error;
    std::optional<std::uint64_t> tls_alert_code;
    bool operator==(const CleanPathError&) const = default;
};

struct CleanPathPdu {
    std::uint64_t version = kCleanPathVersion;                  // [0]
    std::optional<CleanPathError> error;                        // [1]
    std::optional<std::string> destination;                     // [2]
    std::optional<std::string> proxy_auth;                      // [3]
    std::optional<std::string> server_auth;                     // [4]
    std::optional<std::string> preconnection_blob;              // [5]
    std::optional<std::string> x224_connection_pdu;             // [6] bytes
    std::optional<std::vector<std::string>> server_cert_chain;  // [7] DER bytes each
    std::optional<std::string> server_addr;                     // [9]
    bool operator==(const CleanPathPdu&) const = default;
};

// Whether a buffer holds a complete RDCleanPath message, from its DER header and version alone.
struct Detection {
    enum Kind { NeedMore, NotCleanPath, Complete };
    Kind kind = NeedMore;
    std::size_t total = 0;  // for Complete: the message's length, header included
};
Detection detect(std::span<const std::uint8_t> bytes);

// Exactly one message, no bytes after it.
rt::Result<CleanPathPdu> decode_pdu(std::span<const std::uint8_t> der);
rt::Result<std::string> encode_pdu(const CleanPathPdu& pdu);
// The response the proxy sends: server address, X.224 confirm and chain, leaf first.
CleanPathPdu make_response(std::string server_addr, std::string x224_confirm, std::vector<std::string> chain);

// ---------------------------------------------------------------------------------------------------------
// Before TLS.

// Reads one TPKT packet (header and body) from the stream, its length checked by x224::tpkt_length for a
// relayed confirm. The read's own text on an error or the end.
rt::Task<rt::Result<std::string>> read_tpkt(dial::AsyncStream::Impl& stream);

// Trimmed, ASCII letters lowered, every ":" and blank removed.
std::string normalize_fingerprint(std::string_view expected);

// The TLS client's certificate verifier (the TLS engine's): any chain is accepted, for any name, at any time
// (trust comes from the pin comparison after the handshake) and recorded leaf first. OpenSSL still checks
// the handshake signature (TLS 1.2 and 1.3) with the presented leaf's key, with its default signature
// algorithms.
using tls_memory::AcceptAll;

// ---------------------------------------------------------------------------------------------------------
// The proxy.

// Gathers the browser's first binary messages until they hold a complete RDCleanPath request and returns its
// X.224 Connection Request bytes; past `deadline`, "timed out waiting for the RDCleanPath request".
rt::Task<rt::Result<std::string>> read_rdcleanpath_request(
    rt::Receiver<rt::WsMessage>& incoming, std::optional<rt::Clock::time_point> deadline = std::nullopt);

// X.224 exchange, TLS handshake, pin check, response, then the relay until both directions have ended. A
// failure is returned only before the relay started.
rt::Task<rt::Result<void>> serve_rdp(rt::WebSocket& ws, rt::Receiver<rt::WsMessage>& incoming,
                                     bridge::AgentTunnel& tunnel, std::string x224_request,
                                     const bridge::WebRdpToken& token);

// One browser session, start to end: request, pairing, serve, release.
rt::Task<void> handle_browser(rt::WebSocket ws, bridge::WebRdpToken token, bridge::BridgeState state);

}  // namespace web_rdp
