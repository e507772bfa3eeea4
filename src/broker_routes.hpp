// The access broker's routes and what they share: the broker state, the ticket guards, the error-response
// convention and the dial routes of provisioning requests and stored entries; SSH provisioning, the
// brokered terminal WebSocket, the session list and termination for vault admins, and share-link
// revocation.
//
// Logged (target zembrask_relay_server::broker_routes): ERROR "broker credential decrypt failed for record
// {}: {}", WARN "broker attach refused: session {} is not owned by device {} / record {}", INFO "admin {}
// terminated broker session {} in vault {}", INFO "share link {} revoked by its holder ({} session(s)
// ended)", INFO "admin {} revoked share link {} in vault {} ({} session(s) ended)". Tickets never are.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <spdlog/fwd.h>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bridge.hpp"
#include "broker_store.hpp"
#include "broker_ticket.hpp"
#include "dial.hpp"
#include "rt/channel.hpp"
#include "rt/clock.hpp"
#include "rt/http.hpp"
#include "rt/websocket.hpp"
#include "session.hpp"
#include "share_links.hpp"
#include "ws.hpp"

namespace broker_routes {

// The plain subprotocol that the ticket-carrying WebSocket routes know and echo.
inline constexpr std::string_view WS_SUBPROTOCOL = "zembrask";
// Marks a subprotocol item that carries a ticket.
inline constexpr std::string_view kTicketPrefix = "zembrask.ticket.";

struct BrokerState {
    std::optional<std::array<std::uint8_t, 32>> trust_pubkey;
    bridge::BridgeState bridge;
    std::shared_ptr<share_links::ShareRegistry> share_registry;
    std::shared_ptr<broker_store::BrokerStore> store;
    session::SessionStore sessions;
    std::optional<std::string> cache_passphrase;
    std::string recordings_dir;

    // The broker cache passphrase. Its absence while a trust key is configured is a broken invariant: the
    // handling task stops (an exception that the server turns into a 500 and an ERROR line).
    const std::string& broker_passphrase() const;
};

// A guard's outcome: the verified claims, or the finished response the route returns unchanged.
using Guarded = std::variant<broker_ticket::TicketClaims, rt::http::Response>;

// The ticket from "authorization: Bearer …" or, failing that, a "zembrask.ticket.…" subprotocol item. The
// Authorization value is read as it arrived (Context::raw_header), trailing blanks included, so "Bearer "
// followed only by blanks is an empty ticket (then refused as malformed) and the subprotocol is not looked
// at.
std::optional<std::string> extract_ticket(const rt::http::Context& ctx);
Guarded verify_ticket_from_headers(const rt::http::Context& ctx,
                                   const std::optional<std::array<std::uint8_t, 32>>& trust_key);
Guarded verify_record_ticket(const rt::http::Context& ctx,
                             const std::optional<std::array<std::uint8_t, 32>>& trust_key);
Guarded verify_vault_admin_ticket(const rt::http::Context& ctx,
                                  const std::optional<std::array<std::uint8_t, 32>>& trust_key);

// "zembrask" when the request offers it as a subprotocol item (header bytes TAB or printable ASCII only).
std::optional<std::string> select_subprotocol(const rt::http::Request& req);

// The error answers of the broker routes, plain text like every refusal here.
rt::http::Response bad_request(std::string message);
// Logs `detail` at ERROR (escaped: it may carry what a request named) and answers 500 "internal error".
rt::http::Response internal_error(const std::string& detail);

inline constexpr std::string_view kBadRecord = "ticket record_id is not a valid UUID";
inline constexpr std::string_view kBodyMismatch = "record_id in the request body does not match the ticket";

// What every provisioning route checks once it has read its body: a record ticket (its 503/401/403), the
// admin role (403 `not_admin`), a ticket record_id that is a UUID (400 kBadRecord) and, when the request has
// a body, the very text of its record_id, with no case folding or UUID normalisation (400 kBodyMismatch).
// The record, or the answer the route returns unchanged.
std::variant<rt::Uuid, rt::http::Response> admit_provisioning(const rt::http::Context& ctx,
                                                              const BrokerState& state,
                                                              std::optional<std::string_view> body_record_id,
                                                              std::string_view not_admin);

// The dial route of a provisioning request, with the agent record to store (sealed password), or a 400.
// The sealing runs on the background pool, off the asynchronous workers.
struct ProvisionedRoute {
    dial::Route route;
    std::optional<broker_store::AgentVia> agent;
};
rt::Task<std::variant<ProvisionedRoute, rt::http::Response>> provision_route(
    const BrokerState& state, std::optional<std::string> agent_id, std::optional<std::string> agent_password);
// What every provisioning route has once its prologue is through: the decoded body, the record and the
// body's dial route.
template <class Body>
struct Provisioning {
    Body body;
    rt::Uuid record;
    ProvisionedRoute routed;
};
// The prologue every provisioning route shares: the body (`Body::from_json`, with the standard 415/400/422
// refusals) read and decoded before the ticket is looked at, then admit_provisioning (`not_admin` a
// constant), then provision_route of the body's agent fields. Its outcome, or the answer the route returns
// unchanged. `state` and `ctx` must outlive the task: await it where it is called.
template <class Body>
rt::Task<std::variant<Provisioning<Body>, rt::http::Response>> begin_provisioning(
    const BrokerState& state, rt::http::Context& ctx, std::string_view not_admin) {
    auto decoded = rt::http::decode_body(ctx, Body::from_json);
    if (auto* r = std::get_if<rt::http::Response>(&decoded)) co_return std::move(*r);
    auto body = std::get<Body>(std::move(decoded));
    auto admitted = admit_provisioning(ctx, state, body.record_id, not_admin);
    if (auto* r = std::get_if<rt::http::Response>(&admitted)) co_return std::move(*r);
    const auto record = std::get<rt::Uuid>(admitted);
    auto routing = provision_route(state, body.via_agent_id, body.via_agent_password);
    auto routed = co_await std::move(routing);
    if (auto* r = std::get_if<rt::http::Response>(&routed)) co_return std::move(*r);
    co_return Provisioning<Body>{std::move(body), record, std::get<ProvisionedRoute>(std::move(routed))};
}

// A sealed credential opened with the broker passphrase, on the background pool (a key derivation).
// `state` and `sealed` must outlive the task: await it where it is called.
rt::Task<rt::Result<std::string>> open_sealed(const BrokerState& state,
                                              const credential_cache::CachedCredential& sealed);
// The dial route of a stored entry, opening the sealed agent password on the background pool. Failure:
// "the stored agent password could not be decrypted: {}" with the opening failure's text. `state` and
// `entry` must outlive the task: await it where it is called.
rt::Task<rt::Result<dial::Route>> entry_route(const BrokerState& state,
                                              const broker_store::BrokerEntry& entry);

struct ProvisionBody {
    std::string record_id;
    std::string target_host;
    std::uint16_t target_port = 0;
    std::string target_username;
    std::optional<std::string> confirm_fingerprint;
    std::optional<std::string> password;
    std::optional<std::string> via_agent_id;
    std::optional<std::string> via_agent_password;

    // The object form or the array of values in field order; the failure names the offending member.
    static rt::Result<ProvisionBody> from_json(const rt::json::Json& j);
};

rt::Task<rt::http::Reply> provision(std::shared_ptr<const BrokerState> state, rt::http::Context& ctx);
rt::Task<rt::http::Reply> deprovision(std::shared_ptr<const BrokerState> state, rt::http::Context& ctx);

// ---------------------------------------------------------------------------------------------------------
// GET /v1/broker/connect: the brokered terminal WebSocket of the share-link page

// The upgrade request's query. Members other than these three are ignored; one of these given twice, or a
// number that is not an unsigned 32-bit decimal, makes the query invalid (the standard query refusal).
struct ConnectQuery {
    std::string session_id;  // the page's own ID of its relay session, kept across reloads; any text
    std::uint32_t cols = 0;  // the size of a new session's terminal
    std::uint32_t rows = 0;

    static rt::Result<ConnectQuery> from_query(const rt::http::Query& query);
};

// A text frame from the browser: {"type":"resize","cols":…,"rows":…}, both unsigned 32-bit numbers.
using Resize = ws::Resize;
using ClientMsg = std::variant<Resize>;
rt::Result<ClientMsg> parse_client_msg(std::string_view text);

// Messages to the browser: "backlog" and "error", compact JSON with "type" first; the same messages as
// /v1/session's, so the terminal loop both routes share speaks them alike.
using ServerMsg = ws::ServerMsg;
using Backlog = ws::Backlog;
using Error = ws::Error;
// Sends one message as a text frame; the result is the send's.
rt::Task<bool> send_json(rt::WebSocket& socket, const ServerMsg& msg);

// ---------------------------------------------------------------------------------------------------------
// What every brokered stream (terminal, remote desktop, VNC pipe) shares: the claims it keeps, the share
// claim, the refusal after the upgrade, the stored entry it opens and the limits it ends on. Each route
// brings its own protocol part.

// What the socket keeps of the verified ticket (never the ticket itself).
struct SocketClaims {
    std::string device_pubkey;
    std::string vault_id;
    std::optional<std::string> jti;
    std::int64_t exp_ms = 0;
    bool once = false;
    std::optional<std::int64_t> grant_ends_ms;

    static SocketClaims kept_of(const broker_ticket::TicketClaims& claims);
};

// The share claim of a socket's ticket by `holder` (the socket's session ID), on the blocking pool: the
// registry's refusal text, or nothing. `state` and `claims` must outlive the task.
rt::Task<rt::Result<void>> claim_share(const BrokerState& state, const SocketClaims& claims,
                                       std::string holder);

// The upgrade of a brokered WebSocket route: the query (`Query::from_query`, the standard 400 refusal), then
// a record ticket (its 503/401/403), then a record_id that is a UUID (400 "ticket record_id is not a valid
// UUID"); then the upgrade, naming WS_SUBPROTOCOL when offered, whose socket
// `serve(socket, state, claims, record, query)` serves.
template <class Query, class Serve>
rt::Task<rt::http::Reply> upgrade_brokered(std::shared_ptr<const BrokerState> state, rt::http::Context& ctx,
                                           Serve serve) {
    auto decoded = rt::http::decode_query(ctx, Query::from_query);
    if (auto* r = std::get_if<rt::http::Response>(&decoded)) co_return std::move(*r);
    auto query = std::get<Query>(std::move(decoded));
    auto guarded = verify_record_ticket(ctx, state->trust_pubkey);
    if (auto* r = std::get_if<rt::http::Response>(&guarded)) co_return std::move(*r);
    auto& claims = std::get<broker_ticket::TicketClaims>(guarded);
    auto record = rt::Uuid::parse(claims.record_id);
    if (!record) co_return bad_request(std::string(kBadRecord));
    co_return rt::http::Upgrade{
        select_subprotocol(ctx.req),
        [state, kept = SocketClaims::kept_of(claims), record = *record, query = std::move(query),
         serve](rt::WebSocket socket) { return serve(std::move(socket), state, kept, record, query); }};
}

// A refusal after the upgrade: {"type":"error","message":…}, the one error message every brokered socket
// speaks, whose send may fail unnoticed; the caller then ends its task, which drops the connection without
// a close frame.
rt::Task<void> refuse_socket(rt::WebSocket& socket, std::string message);

// A query number: decimal digits only, within the type; `absent` when the member is not there. Failure:
// "invalid value for field `{name}`: expected an unsigned {16|32}-bit number".
rt::Result<std::uint16_t> query_u16(const rt::http::Query& query, const std::string& name,
                                    std::uint16_t absent);
rt::Result<std::uint32_t> query_u32(const rt::http::Query& query, const std::string& name,
                                    std::uint32_t absent);

// The refusals of a brokered socket whose record has no usable entry.
inline constexpr std::string_view kNotProvisioned =
    "this host has not been provisioned for PAM-broker access";
inline constexpr std::string_view kOtherProtocol =
    "this host is provisioned for a different protocol \xe2\x80\x94 use the matching broker route";
inline constexpr std::string_view kUndecryptable = "stored credential could not be decrypted";

// A record's stored entry with its password opened and its dial route made.
struct OpenedEntry {
    broker_store::BrokerEntry entry;
    std::string password;
    dial::Route route;
};
// The entry of `record` for `protocol` ("ssh", "rdp"), as the socket refuses it otherwise: kNotProvisioned,
// kOtherProtocol, kUndecryptable (the cause logged at ERROR on `log` as "broker credential decrypt failed
// for record {}: {}"), or entry_route's failure text. `state` must outlive the task.
rt::Task<rt::Result<OpenedEntry>> open_entry(const BrokerState& state, rt::Uuid record, std::string protocol,
                                             spdlog::logger& log);

// The two limits a brokered stream ends on besides its peers: the grant's end and the revocation of the
// share link it was opened with. Made right after the share claim: a revocation announced between the
// claim and the subscription is found in the registry's list.
class StreamLimits {
public:
    StreamLimits(const BrokerState& state, const SocketClaims& claims);

    // The grant's end in monotonic time (the wall clock read once, as session::deadline_reached), or none.
    const std::optional<rt::Clock::time_point>& due() const { return due_; }
    // An arm: whether the grant has ended.
    bool grant_ended() const { return due_ && rt::Clock::now() >= *due_; }
    // An arm: whether the link has been revoked, taking every announcement there is; announcements lost
    // while the receiver fell behind are looked up in the registry's list, which keeps every revocation
    // until it expires.
    bool revoked();
    // The announcements, for the select that waits on them.
    rt::BroadcastReceiver<std::string>& revocations() { return revocations_; }

private:
    std::optional<rt::Clock::time_point> due_;
    std::shared_ptr<const share_links::ShareRegistry> registry_;
    rt::BroadcastReceiver<std::string> revocations_;
    std::optional<std::string> jti_;
    bool revoked_ = false;
};

// upgrade_brokered with handle_socket.
rt::Task<rt::http::Reply> connect(std::shared_ptr<const BrokerState> state, rt::http::Context& ctx);
// One upgraded socket: claims the share link, opens the record's session or finds the one under the query's
// ID, checks that it is this device's, vault's and record's, and then serves the terminal until the socket
// or the session ends. Refusals are an "error" message, then the connection is dropped without a close
// frame; all of them come before the backlog.
rt::Task<void> handle_socket(rt::WebSocket socket, std::shared_ptr<const BrokerState> state,
                             SocketClaims claims, rt::Uuid record, ConnectQuery query);

// ---------------------------------------------------------------------------------------------------------
// Observing and ending sessions: GET /v1/broker/sessions, POST /v1/broker/sessions/:session_id/terminate

// One relay session of a vault as its admin sees it; members in this order in the JSON.
struct ObservedSession {
    std::string session_id;
    std::string device_pubkey;
    std::optional<std::string> record_id;
    std::string target_host;
    std::uint16_t target_port = 0;
    std::string target_username;
    std::uint64_t started_at_ms = 0;
    std::uint64_t idle_secs = 0;  // whole seconds from last_seen to `now`, 0 when last_seen is later
};

// The sessions whose vault is `vault_id`, newest first (a stable sort: equal start times keep the store's
// order). `now` is the monotonic instant the idle times are measured to.
std::vector<ObservedSession> observe_sessions(const session::Store& store, std::string_view vault_id,
                                              rt::Clock::time_point now);
// The list as the route answers it: a compact JSON array.
std::string sessions_json(const std::vector<ObservedSession>& sessions);

rt::Task<rt::http::Reply> list_sessions(std::shared_ptr<const BrokerState> state, rt::http::Context& ctx);
// 204, or 400 "no such session in this vault" for an unknown ID, another vault's session or one without
// vault.
rt::Task<rt::http::Reply> terminate_session(std::shared_ptr<const BrokerState> state, rt::http::Context& ctx);

// ---------------------------------------------------------------------------------------------------------
// Share-link revocation: POST /v1/broker/share-links/revoke (the holder), /v1/broker/share-links/:jti/revoke
// (a vault admin)

// The reason the sessions of a revoked link end with: the registry's own refusal text.
inline constexpr std::string_view kShareRevokedReason = share_links::kRevokedText;

// Ends (removes, tells "this share link has been revoked") every session of `vault_id` whose share_jti is
// `jti`; how many it ended.
std::size_t end_share_sessions(session::Store& store, std::string_view jti, std::string_view vault_id);

rt::Task<rt::http::Reply> revoke_share_link_self(std::shared_ptr<const BrokerState> state,
                                                 rt::http::Context& ctx);
rt::Task<rt::http::Reply> revoke_share_link(std::shared_ptr<const BrokerState> state, rt::http::Context& ctx);

// The broker group of the route table.
rt::http::Router routes(std::shared_ptr<const BrokerState> state);

}  // namespace broker_routes
