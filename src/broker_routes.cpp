/*
 * Verifies broker tickets and serves the HTTP and WebSocket routes that provision SSH credentials,
 * connect browsers to sessions, list and end those sessions, and revoke share links. A handler
 * first turns the request's ticket into claims or a ready refusal, and the record or vault it then
 * works on comes from those claims. The handlers share one BrokerState: its store holds sealed
 * credentials, its sessions the running terminals, its share_registry the claims and revocations
 * of links. A connect claims the link, opens the stored entry if the session ID is unknown, and
 * then attaches. Key derivations and durable saves are awaited through rt::background and
 * rt::blocking, with jobs that refer to the waiting coroutine's frame.
 */
#include "broker_routes.hpp"

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "credential_cache.hpp"
#include "rt/clock.hpp"
#include "rt/encoding.hpp"
#include "rt/log.hpp"
#include "ssh_target.hpp"

namespace broker_routes {

namespace http = rt::http;
using rt::json::Json;

namespace {

constexpr std::string_view kNotConfigured = "PAM broker is not configured on this relay";
constexpr std::string_view kMissingTicket =
    "missing ticket \xe2\x80\x94 send it as an `Authorization: Bearer <ticket>` header, or (from a browser, "
    "which cannot set headers on a WebSocket) as a `zembrask.ticket.<ticket>` WebSocket subprotocol";

// Gives the first occurrence of the field as a view into the request, so the result must not
// outlive `req`. A repeated header's later values are not looked at.
std::optional<std::string_view> first_header(const http::Request& req, http::bhttp::field f) {
    auto it = req.find(f);
    if (it == req.end()) return std::nullopt;
    return it->value();
}

http::Response forbidden(std::string_view text) {
    return http::refuse(http::Status::forbidden, text);
}

}  // namespace

// The reference points into this state and is valid only as long as the state is. The check stands
// before the dereference because reading an empty optional would be undefined behaviour.
const std::string& BrokerState::broker_passphrase() const {
    if (!cache_passphrase)
        rt::broken_invariant(
            "BrokerState.cache_passphrase must be Some whenever trust_pubkey is Some \xe2\x80\x94 enforced "
            "by Config::from_env");
    return *cache_passphrase;
}

// Looks in the Authorization header first and in the offered WebSocket subprotocols second. A
// header that is absent, not visible ASCII or of another scheme falls through to the subprotocols;
// the scheme is compared with its case, so "bearer abc" falls through too.
std::optional<std::string> extract_ticket(const http::Context& ctx) {
    // Untrimmed: the parsed value would turn "Bearer " followed by blanks into "Bearer".
    if (auto auth = ctx.raw_header("authorization")) {
        // Once the prefix matches, the header decides alone: "Bearer   abc" gives "abc", and
        // "Bearer " followed by blanks gives an empty ticket, not nullopt. The answer is then the
        // verifier's refusal and not the missing-ticket text, and the subprotocols are not
        // consulted.
        if (http::is_visible_ascii(*auth) && auth->size() >= 7 && auth->starts_with("Bearer "))
            return std::string(rt::trim(auth->substr(7)));
    }
    auto protos = first_header(ctx.req, http::bhttp::field::sec_websocket_protocol);
    if (!protos || !http::is_visible_ascii(*protos)) return std::nullopt;
    // The first item that is longer than the prefix wins; the bare prefix with nothing after it
    // does not count as a ticket.
    for (auto item : http::split_items(*protos))
        if (item.size() > kTicketPrefix.size() && item.starts_with(kTicketPrefix))
            return std::string(item.substr(kTicketPrefix.size()));
    return std::nullopt;
}

// Answers with the fixed protocol name or with nothing. The item that carries the ticket is
// offered in the same header but is not echoed into the response, so a client has to offer the
// plain name beside it to have a subprotocol selected.
std::optional<std::string> select_subprotocol(const http::Request& req) {
    auto protos = first_header(req, http::bhttp::field::sec_websocket_protocol);
    if (!protos || !http::is_visible_ascii(*protos)) return std::nullopt;
    const auto items = http::split_items(*protos);
    if (std::find(items.begin(), items.end(), WS_SUBPROTOCOL) == items.end()) return std::nullopt;
    return std::string(WS_SUBPROTOCOL);
}

// Yields either the verified claims or the finished refusal: 503 without a key, before the ticket
// is even looked for, and 401 for a missing ticket or one the verifier rejects. Scope and role are
// not examined here; that is left to the callers.
Guarded verify_ticket_from_headers(const http::Context& ctx,
                                   const std::optional<std::array<std::uint8_t, 32>>& key) {
    if (!key) return http::refuse(http::Status::service_unavailable, kNotConfigured);
    auto ticket = extract_ticket(ctx);
    if (!ticket) return http::refuse(http::Status::unauthorized, kMissingTicket);
    auto claims = broker_ticket::verify_ticket(*ticket, *key, rt::now_ms());
    if (!claims) return http::refuse(http::Status::unauthorized, claims.error().message);
    return std::move(*claims);
}

Guarded verify_record_ticket(const http::Context& ctx,
                             const std::optional<std::array<std::uint8_t, 32>>& key) {
    auto g = verify_ticket_from_headers(ctx, key);
    // A refusal from the first step leaves the pointer null, skips this test and is returned
    // unchanged below. For genuine claims, a scope other than exactly "record" ends in 403.
    if (auto* claims = std::get_if<broker_ticket::TicketClaims>(&g); claims && claims->scope != "record")
        return forbidden("this ticket is scoped for observation only and cannot open or provision a session");
    return g;
}

// Adds three conditions to the plain verification, in this order: vault scope, admin role, a
// vault_id that is not empty. The session handlers rely on the last one, since they use the
// vault_id as their filter without testing it again.
Guarded verify_vault_admin_ticket(const http::Context& ctx,
                                  const std::optional<std::array<std::uint8_t, 32>>& key) {
    auto g = verify_ticket_from_headers(ctx, key);
    auto* claims = std::get_if<broker_ticket::TicketClaims>(&g);
    if (!claims) return g;
    if (claims->scope != "vault") return forbidden("observing relay sessions requires a vault-scoped ticket");
    if (claims->role != "admin") return forbidden("observing relay sessions requires an admin role");
    if (claims->vault_id.empty()) return bad_request("ticket carries no vault_id");
    return g;
}

http::Response bad_request(std::string message) {
    return http::refuse(http::Status::bad_request, message);
}

// The detail goes to the log alone; the client gets a 500 with a fixed text, so callers may put
// storage errors into `detail`.
http::Response internal_error(const std::string& detail) {
    // Details carry what requests named (hosts, user names, IDs): escaped, so none can forge a log line.
    rt::log::get("broker_routes").error("{}", rt::log::esc(detail));
    return http::refuse(http::Status::internal_server_error, "internal error");
}

// Takes the record from the ticket and not from the request. A body that names a record as well
// must repeat the ticket's ID character for character: the strings are compared, not the parsed
// UUIDs, so another spelling of the same UUID is refused. Callers without a body ID pass nullopt,
// as deprovision does.
std::variant<rt::Uuid, http::Response> admit_provisioning(const http::Context& ctx, const BrokerState& state,
                                                          std::optional<std::string_view> body_record_id,
                                                          std::string_view not_admin) {
    auto guarded = verify_record_ticket(ctx, state.trust_pubkey);
    if (auto* r = std::get_if<http::Response>(&guarded)) return std::move(*r);
    const auto& claims = std::get<broker_ticket::TicketClaims>(guarded);
    if (claims.role != "admin") return forbidden(not_admin);
    auto record = rt::Uuid::parse(claims.record_id);
    if (!record) return bad_request(std::string(kBadRecord));
    if (body_record_id && *body_record_id != claims.record_id) return bad_request(std::string(kBodyMismatch));
    return *record;
}

// Produces two things that belong together: the route for the checks about to run, and the sealed
// agent credential to store so that entry_route can rebuild that route later. The optional strings
// are taken by value, so they live in this frame while the seal job runs; `state` is a reference
// the caller must keep alive.
rt::Task<std::variant<ProvisionedRoute, http::Response>> provision_route(
    const BrokerState& state, std::optional<std::string> agent_id,
    std::optional<std::string> agent_password) {
    using Routed = std::variant<ProvisionedRoute, http::Response>;
    // A blank agent ID counts as none: "  " gives the direct route with nothing to store, and a
    // password sent along with it is ignored.
    if (!agent_id || rt::trim(*agent_id).empty()) {
        Routed direct = ProvisionedRoute{dial::Route::direct(), std::nullopt};
        co_return direct;
    }
    if (!agent_password || agent_password->empty()) {
        Routed refused = bad_request("the agent's connect password is required to reach a target through it");
        co_return refused;
    }
    // The trimmed ID goes into both the route and the stored AgentVia, so later connections use
    // the same ID as this check. The password is used exactly as given, because blanks can be part
    // of it.
    std::string id(rt::trim(*agent_id));
    // A key derivation takes tens of milliseconds: not on a worker, where it would stall every socket
    // that shares it. The job refers to this frame, which outlives it.
    const std::string& password = *agent_password;
    auto seal = [&state, &password] {
        return credential_cache::CachedCredential::seal(state.broker_passphrase(), password);
    };
    auto sealed = co_await rt::background(seal);
    Routed agent = ProvisionedRoute{dial::Route::agent(state.bridge, id, password),
                                    broker_store::AgentVia{id, std::move(sealed)}};
    co_return agent;
}

// Rebuilds the route of a stored entry. An entry through an agent costs a second key derivation
// here, on top of the one open_entry spends on the target's password; a direct entry costs none.
rt::Task<rt::Result<dial::Route>> entry_route(const BrokerState& state,
                                              const broker_store::BrokerEntry& entry) {
    if (!entry.via_agent) co_return dial::Route::direct();
    auto opening = open_sealed(state, entry.via_agent->credential);
    auto password = co_await std::move(opening);
    if (!password)
        co_return rt::fail("the stored agent password could not be decrypted: " + password.error().message);
    co_return dial::Route::agent(state.bridge, entry.via_agent->id, std::move(*password));
}

// Both arguments are references used by a job on another thread, so the caller has to keep the
// state and the sealed credential alive until this task has finished. open_entry does so by
// holding the entry in its own frame.
rt::Task<rt::Result<std::string>> open_sealed(const BrokerState& state,
                                              const credential_cache::CachedCredential& sealed) {
    // Opening costs a key derivation: off the workers, as sealing is. The job refers to this frame, which
    // outlives it.
    auto open = [&state, &sealed] { return sealed.open(state.broker_passphrase()); };
    co_return co_await rt::background(open);
}

// Carries over what a socket needs after the upgrade; scope and role have been checked by then and
// are left behind. The values are given by position, so their order must follow the declaration of
// SocketClaims: a reordering there could still compile and swap them.
SocketClaims SocketClaims::kept_of(const broker_ticket::TicketClaims& claims) {
    return SocketClaims{claims.device_pubkey, claims.vault_id, claims.jti,
                        claims.exp_ms,        claims.once,     claims.grant_ends_ms};
}

// `holder` is taken by value because the request stores just a view of it: the string has to stay
// in this frame until the blocking job is done. handle_socket passes the page's session ID, which
// thereby becomes the name a link is bound to.
rt::Task<rt::Result<void>> claim_share(const BrokerState& state, const SocketClaims& claims,
                                       std::string holder) {
    share_links::ShareClaimRequest use;
    // A ticket that is not a share link has no jti. The request then goes to the registry with
    // that field at its default.
    if (claims.jti) use.jti = *claims.jti;
    use.exp_ms = claims.exp_ms;
    use.holder = std::string_view(holder);
    use.once = claims.once;
    share_links::ShareRegistry& registry = *state.share_registry;
    // The first use of a single-holder link records its holder and saves the share-link file (a write and
    // an fsync): off the workers. The job refers to this frame, which outlives it.
    auto claim = [&registry, &use] { return registry.check_and_claim(use); };
    co_return co_await rt::blocking(claim);
}

// Sends one error message and ignores whether it arrived. It does not close the socket, so callers
// return right after it and let the socket go with their frame.
rt::Task<void> refuse_socket(rt::WebSocket& socket, std::string message) {
    ws::ServerMsg msg = ws::Error{std::move(message)};
    co_await ws::send_json(socket, msg);
}

namespace {

// Tells an absent member from an empty one: the first gives `absent`, the second is an error. A
// repeated member is not noticed here, which is why ConnectQuery::from_query rejects repeats
// before it calls this.
template <class N>
rt::Result<N> query_number(const http::Query& query, const std::string& name, N absent) {
    auto it = query.find(name);
    if (it == query.end()) return absent;
    const std::string& text = it->second;
    N value = 0;
    const char* end = text.data() + text.size();
    auto [stop, ec] = std::from_chars(text.data(), end, value);
    // The whole text has to be consumed. For 16 bits "720" gives 720, "720x" stops before the end,
    // "70000" is out of range, and "-1", "+1" and " 1" fail at their first character, since
    // from_chars takes neither blanks nor a plus sign, nor a minus for an unsigned type.
    if (text.empty() || ec != std::errc() || stop != end)
        return rt::fail("invalid value for field `" + name + "`: expected an unsigned " +
                        std::to_string(sizeof(N) * 8) + "-bit number");
    return value;
}

}  // namespace

rt::Result<std::uint16_t> query_u16(const http::Query& query, const std::string& name, std::uint16_t absent) {
    return query_number(query, name, absent);
}

rt::Result<std::uint32_t> query_u32(const http::Query& query, const std::string& name, std::uint32_t absent) {
    return query_number(query, name, absent);
}

// Turns a record ID into what a connection needs: the entry, its password in clear and its route.
// The cheap tests, presence and protocol, come before the key derivations, so an ID that is
// unknown or belongs to another protocol costs none. The error text is meant to be shown to the
// client.
rt::Task<rt::Result<OpenedEntry>> open_entry(const BrokerState& state, rt::Uuid record, std::string protocol,
                                             spdlog::logger& log) {
    auto entry = state.store->get(record);
    if (!entry) co_return rt::fail(std::string(kNotProvisioned));
    if (entry->protocol != protocol) co_return rt::fail(std::string(kOtherProtocol));
    auto opening = open_sealed(state, entry->credential);
    auto password = co_await std::move(opening);
    if (!password) {
        // The socket learns only that it failed; the operator learns why.
        log.error("broker credential decrypt failed for record {}: {}", record.to_string(),
                  rt::log::esc(password.error().message));
        co_return rt::fail(std::string(kUndecryptable));
    }
    auto routing = entry_route(state, *entry);
    auto route = co_await std::move(routing);
    if (!route) co_return std::move(route.error());
    co_return OpenedEntry{std::move(*entry), std::move(*password), std::move(*route)};
}

// Holds the two things that can cut a running stream short: the end of the grant and the
// revocation of its link. Without a grant end in the claims no due time is set.
StreamLimits::StreamLimits(const BrokerState& state, const SocketClaims& claims)
    : registry_(state.share_registry), revocations_(state.share_registry->subscribe()), jti_(claims.jti) {
    if (claims.grant_ends_ms) {
        // Converts wall-clock milliseconds into a point on rt::Clock by way of the time left. A
        // grant ending at 10000 ms, looked at when it is 4000, falls due 6000 ms from now; one
        // that has already ended is clamped to 0 and falls due at once instead of in the past.
        const std::int64_t remaining = std::max<std::int64_t>(*claims.grant_ends_ms - rt::now_ms(), 0);
        due_ = rt::Clock::now() + std::chrono::milliseconds(remaining);
    }
    // The subscription was opened in the initialiser list, before this question is asked. A
    // revocation made earlier is found here and a later one arrives through revocations_; asking
    // first and subscribing afterwards would leave a gap in which one could be missed.
    revoked_ = jti_ && registry_->is_revoked(*jti_);
}

// Works through the waiting notices without blocking, so it can be called between other steps of a
// stream. The answer is sticky: once true, it stays true without touching the receiver. A stream
// without a link is not affected by revocations, and its notices are not read.
bool StreamLimits::revoked() {
    if (revoked_ || !jti_) return revoked_;
    while (!revoked_) {
        auto r = revocations_.try_recv();
        switch (r.status) {
            case rt::RecvStatus::Item:
                // Notices name any revoked link. One for another link leaves this false, and the
                // loop goes on to the next notice, because the break leaves only the switch.
                revoked_ = *r.value == *jti_;
                break;
            case rt::RecvStatus::Lagged:
                // Falling behind means notices were dropped, and ours may have been among them, so
                // the registry itself is asked. If it says no, the loop goes on with the notices
                // that are still queued.
                revoked_ = registry_->is_revoked(*jti_);
                break;
            case rt::RecvStatus::Closed:
            case rt::RecvStatus::Empty:
                return false;
        }
    }
    return true;
}

namespace {

// Reports a bad member by throwing; from_json runs it under decode_value, which makes an
// rt::Result of the outcome. Optional members stay optional because the first phase of
// provisioning sends neither fingerprint nor password.
ProvisionBody read_body(const Json& j) {
    using namespace rt::json;
    ProvisionBody b;
    if (j.is_array()) {
        // Values in field order; the four required ones first, optional ones may be left off at the end.
        static constexpr const char* names[] = {"record_id",       "target_host",         "target_port",
                                                "target_username", "confirm_fingerprint", "password",
                                                "via_agent_id",    "via_agent_password"};
        // Calls itself once with the array rewritten as an object, so both forms pass the same
        // member checks. The 4 is the number of leading names that must be present: an array of
        // three values fails, one of four is complete.
        return read_body(array_as_object(j, names, 4));
    }
    expect_object(j, "body");
    b.record_id = req_string(j, "record_id");
    b.target_host = req_string(j, "target_host");
    b.target_port = req_u16(j, "target_port");
    b.target_username = req_string(j, "target_username");
    b.confirm_fingerprint = opt_string(j, "confirm_fingerprint");
    b.password = opt_string(j, "password");
    b.via_agent_id = opt_string(j, "via_agent_id");
    b.via_agent_password = opt_string(j, "via_agent_password");
    return b;
}

}  // namespace

rt::Result<ProvisionBody> ProvisionBody::from_json(const Json& j) {
    return rt::json::decode_value(j, read_body);
}

// Runs in two requests. Without confirm_fingerprint it fetches the host key's fingerprint, answers
// step "fingerprint" and stores nothing. Repeated with that fingerprint and the password, it logs
// on to the target, and after a successful logon it seals and saves the credential and answers
// step "provisioned".
rt::Task<http::Reply> provision(std::shared_ptr<const BrokerState> state, http::Context& ctx) {
    auto beginning = begin_provisioning<ProvisionBody>(
        *state, ctx, "PAM broker provisioning requires an admin-role ticket");
    auto begun = co_await std::move(beginning);
    if (auto* r = std::get_if<http::Response>(&begun)) co_return std::move(*r);
    // The names below are references into `begun`, which therefore has to stay in this frame,
    // unmoved, until the last job has run.
    auto& provisioning = std::get<Provisioning<ProvisionBody>>(begun);
    ProvisionBody& body = provisioning.body;
    const rt::Uuid& record = provisioning.record;
    ProvisionedRoute& pr = provisioning.routed;
    ssh_target::TargetHost target{body.target_host, body.target_port, body.target_username};

    if (!body.confirm_fingerprint) {
        auto fp = co_await ssh_target::probe_host_key(pr.route, target);
        if (!fp)
            co_return http::refuse(http::Status::bad_request, fp.error().context("could not reach target"));
        rt::json::OJson answer;
        answer["step"] = "fingerprint";
        answer["fingerprint"] = *fp;
        co_return http::json(http::Status::ok, answer);
    }
    // Tested here and not while the body is decoded, because a first-phase request is valid
    // without a password.
    if (!body.password) co_return bad_request("password is required when confirm_fingerprint is set");
    // The logon is proven before anything is saved, and against the fingerprint the client
    // confirmed, not a freshly fetched one. A host that shows another key fails here, so no entry
    // is written for it.
    auto verified = co_await ssh_target::probe_and_verify_auth(pr.route, target, *body.password,
                                                               *body.confirm_fingerprint);
    if (!verified)
        co_return http::refuse(http::Status::bad_request,
                               verified.error().context("could not verify credentials"));

    // The derivation and the durable save (fsync) run off the workers; the jobs refer to this frame.
    auto seal = [&state, &body] {
        return credential_cache::CachedCredential::seal(state->broker_passphrase(), *body.password);
    };
    broker_store::BrokerEntry entry;
    entry.target = target;
    entry.credential = co_await rt::background(seal);
    // This becomes the pinned key: handle_socket passes it on as expected_fingerprint for sessions
    // it opens from this entry.
    entry.host_key_fingerprint = *body.confirm_fingerprint;
    // open_entry compares this tag exactly; the terminal socket asks for "ssh" and refuses an
    // entry with another one.
    entry.protocol = "ssh";
    entry.rdp_domain = std::nullopt;
    entry.record_session = false;
    entry.via_agent = std::move(pr.agent);
    // The job moves the entry out, so it can run just once and must come after the last field is
    // set. `entry` is not to be read after it.
    auto save = [&state, &record, &entry] { return state->store->provision(record, std::move(entry)); };
    if (auto saved = co_await rt::blocking(save); !saved)
        co_return internal_error("failed to persist broker credential: " + saved.error().message);
    rt::json::OJson answer;
    answer["step"] = "provisioned";
    co_return http::json(http::Status::ok, answer);
}

// The record to remove is the one in the ticket; no ID is read from the request, hence the
// nullopt. The answer's "removed" passes on what the store reported, while a failure of the store
// itself is a 500.
rt::Task<http::Reply> deprovision(std::shared_ptr<const BrokerState> state, http::Context& ctx) {
    auto admitted = admit_provisioning(ctx, *state, std::nullopt,
                                       "PAM broker deprovisioning requires an admin-role ticket");
    if (auto* r = std::get_if<http::Response>(&admitted)) co_return std::move(*r);
    const auto record = std::get<rt::Uuid>(admitted);
    auto remove = [&state, &record] { return state->store->remove(record); };
    auto removed = co_await rt::blocking(remove);
    if (!removed) co_return internal_error("failed to remove broker credential: " + removed.error().message);
    rt::json::OJson answer;
    answer["removed"] = *removed;
    co_return http::json(http::Status::ok, answer);
}

// ---------------------------------------------------------------------------------------------------------
// The brokered terminal WebSocket

namespace {

constexpr std::string_view kNoSuchSession = "no such session on this relay";
constexpr std::string_view kTerminated = "terminated by a vault admin";
constexpr std::string_view kNoSuchVaultSession = "no such session in this vault";
// The longest link ID accepted from a path, in bytes and after trimming.
constexpr std::size_t kMaxShareLinkId = 64;

spdlog::logger& logger() {
    return rt::log::get("broker_routes");
}

// The size a "resize" frame asks for; any other text is ignored.
std::optional<ssh_target::TermSize> resize_of(std::string_view text) {
    auto msg = parse_client_msg(text);
    if (!msg) return std::nullopt;
    // parse_client_msg can return nothing but a Resize at present. If ClientMsg gets another kind
    // of message, this std::get would throw for it, so a test of the kind has to be added here
    // first.
    const auto& size = std::get<Resize>(*msg);
    return ssh_target::TermSize{size.cols, size.rows};
}

}  // namespace

// Repeats are looked for first, since a plain lookup would silently settle on one of the values.
// session_id has to be present; cols and rows default to 0 when left out, but a malformed or
// overflowing one, such as rows=4294967296, makes the whole query invalid.
rt::Result<ConnectQuery> ConnectQuery::from_query(const http::Query& query) {
    for (const char* name : {"session_id", "cols", "rows"})
        if (query.count(name) > 1) return rt::fail(std::string("duplicate field `") + name + "`");
    auto id = query.find("session_id");
    if (id == query.end()) return rt::fail("missing field `session_id`");
    ConnectQuery out;
    out.session_id = id->second;
    RT_TRY(cols, query_u32(query, "cols", 0));
    RT_TRY(rows, query_u32(query, "rows", 0));
    out.cols = cols;
    out.rows = rows;
    return out;
}

// Turns {"type":"resize","cols":80,"rows":24} into Resize{80, 24}. The throw for another type
// stays inside json::decode, so callers see a failed result and no exception.
rt::Result<ClientMsg> parse_client_msg(std::string_view text) {
    namespace json = rt::json;
    return json::decode(text, [](const json::Json& j) -> ClientMsg {
        json::expect_object(j);
        const std::string type = json::req_string(j, "type");
        if (type == "resize") return Resize{json::req_u32(j, "cols"), json::req_u32(j, "rows")};
        throw json::DecodeError("unknown variant `" + type + "`, expected `resize`");
    });
}

// Not a coroutine itself: it hands back the task of ws::send_json, made from the same references.
// Await it while the socket and the message are still alive.
rt::Task<bool> send_json(rt::WebSocket& socket, const ServerMsg& msg) {
    return ws::send_json(socket, msg);
}

rt::Task<http::Reply> connect(std::shared_ptr<const BrokerState> state, http::Context& ctx) {
    return upgrade_brokered<ConnectQuery>(std::move(state), ctx, handle_socket);
}

// Serves one terminal socket from claim to end. Claiming comes first, then a session is opened if
// the ID is unknown, and both paths meet at the attach, so ownership is tested in one place for
// new and existing sessions alike. A refusal on the way is one error message, after which the
// return drops the socket.
rt::Task<void> handle_socket(rt::WebSocket socket, std::shared_ptr<const BrokerState> state,
                             SocketClaims claims, rt::Uuid record, ConnectQuery query) {
    auto reader = socket.start_reader();
    const std::string& id = query.session_id;
    const std::string record_text = record.to_string();

    // Done on every connect, also when the session is already running, so coming back to a session
    // does not bypass the link's rules.
    auto claiming = claim_share(*state, claims, id);
    auto claimed = co_await std::move(claiming);
    if (!claimed) {
        co_await refuse_socket(socket, claimed.error().message);
        co_return;
    }

    // A known ID skips the stored entry, its key derivations and the logon to the target. This is
    // no permission yet: whose session it is gets decided at the attach below.
    if (!state->sessions->contains(id)) {
        auto looking_up = open_entry(*state, record, "ssh", logger());
        auto found = co_await std::move(looking_up);
        if (!found) {
            co_await refuse_socket(socket, found.error().message);
            co_return;
        }
        OpenedEntry& stored = *found;
        session::OpenRequest req;
        req.session_id = id;
        req.owner = claims.device_pubkey;
        req.target = stored.entry.target;
        req.password = std::move(stored.password);
        req.route = std::move(stored.route);
        req.expected_fingerprint = stored.entry.host_key_fingerprint;  // only the key pinned at provisioning
        // The session carries the grant's end itself, as well as the socket that opened it. The
        // attach below sets it again, which matters for a session that was opened under an earlier
        // ticket.
        req.deadline_ms = claims.grant_ends_ms;
        req.vault_id = claims.vault_id;
        req.record_id = record_text;
        req.passphrase = state->broker_passphrase();  // seals the password again for reconnects
        req.cols = query.cols;
        req.rows = query.rows;
        auto opening = session::open_session(state->sessions, std::move(req));
        auto opened = co_await std::move(opening);
        if (!opened) {
            std::string text = "connect failed: " + opened.error().message;
            co_await refuse_socket(socket, std::move(text));
            co_return;
        }
    }

    // The attach: the session must be this device's, vault's and record's. A latest attach takes over the
    // grant deadline (none removes it) and, for a share link, the binding to the link; the attach itself
    // refreshes last_seen.
    auto admit = [&claims, &record_text](session::RelaySession& s) {
        // All three are compared before anything is written, so a refused attach leaves the
        // session's deadline and link binding as they were.
        if (s.owner != claims.device_pubkey || s.vault_id != claims.vault_id || s.record_id != record_text)
            return false;
        s.deadline_ms = claims.grant_ends_ms;
        // Set only when this ticket has a link. An attach with an ordinary ticket keeps an earlier
        // binding, so revoking that link still ends the session.
        if (claims.jti) s.share_jti = claims.jti;
        return true;
    };
    auto outcome = state->sessions->attach_if(id, admit);
    // Besides a refusal, this covers a session that ended between the opening or the lookup and
    // the attach. Only the refusal is worth a warning in the log.
    if (outcome.kind != session::AttachOutcome::Attached) {
        // The same answer as for an unknown ID: whether an ID is in use is nobody else's business.
        if (outcome.kind == session::AttachOutcome::Refused)
            logger().warn("broker attach refused: session {} is not owned by device {} / record {}",
                          rt::log::esc(id), rt::log::esc(claims.device_pubkey), record_text);
        std::string text(kNoSuchSession);
        co_await refuse_socket(socket, std::move(text));
        co_return;
    }
    // `id` is a reference into `query`, which is a parameter and so lives in this frame until the
    // serving is over.
    auto served =
        ws::serve_attached(socket, reader, std::move(*outcome.attachment), state->sessions, id, resize_of);
    co_await std::move(served);
}

// ---------------------------------------------------------------------------------------------------------
// Observing and ending sessions

std::vector<ObservedSession> observe_sessions(const session::Store& store, std::string_view vault_id,
                                              rt::Clock::time_point now) {
    // A session without a vault matches no vault, so it does not show up in any list.
    auto in_vault = [vault_id](const session::RelaySession& s) {
        return s.vault_id && *s.vault_id == vault_id;
    };
    // Counted first, so the list is allocated once: a vault's list can run to thousands of sessions, and
    // growing it step by step takes fresh memory several times over.
    std::size_t count = 0;
    // The store may change between the two visits. The count only sizes the allocation: with more
    // sessions than counted the list simply grows, with fewer some room stays unused.
    store.visit([&](const std::string&, const session::RelaySession& s) { count += in_vault(s) ? 1 : 0; });
    std::vector<ObservedSession> out;
    out.reserve(count);
    store.visit([&](const std::string& id, const session::RelaySession& s) {
        if (!in_vault(s)) return;
        rt::Clock::time_point seen;
        {
            std::lock_guard lock(s.last_seen->mutex);  // the store's lock is held: the documented order
            seen = s.last_seen->at;
        }
        // `now` was read before the store was locked, so a session may have been used since; that
        // gives 0 instead of a negative number, which the cast to unsigned below would turn into a
        // huge one. Otherwise whole seconds, cut off: 90.9 s idle is reported as 90.
        const auto idle =
            now > seen ? std::chrono::duration_cast<std::chrono::seconds>(now - seen).count() : 0;
        out.push_back(ObservedSession{id, s.owner, s.record_id, s.target.host, s.target.port,
                                      s.target.username, static_cast<std::uint64_t>(s.started_at_ms),
                                      static_cast<std::uint64_t>(idle)});
    });
    // Newest first; sessions started in the same millisecond keep the order in which the store was
    // visited.
    std::stable_sort(out.begin(), out.end(), [](const ObservedSession& a, const ObservedSession& b) {
        return a.started_at_ms > b.started_at_ms;
    });
    return out;
}

std::string sessions_json(const std::vector<ObservedSession>& sessions) {
    // Written directly rather than through a JSON document: a vault's list can hold thousands of sessions,
    // and building a document of them first costs several times as much as the text itself.
    std::string out;
    // An estimate of 320 bytes per session, so two sessions reserve 704. Longer names only cost a
    // further allocation.
    out.reserve(64 + sessions.size() * 320);
    out += '[';
    for (const auto& s : sessions) {
        // After the opening bracket the size is exactly 1, so a larger one means an object has
        // been written and a comma is due. An empty list comes out as "[]".
        if (out.size() > 1) out += ',';
        out += "{\"session_id\":";
        rt::json::append_string(out, s.session_id);
        out += ",\"device_pubkey\":";
        rt::json::append_string(out, s.device_pubkey);
        out += ",\"record_id\":";
        if (s.record_id)
            rt::json::append_string(out, *s.record_id);
        else
            out += "null";
        out += ",\"target_host\":";
        rt::json::append_string(out, s.target_host);
        out += ",\"target_port\":";
        out += std::to_string(s.target_port);
        out += ",\"target_username\":";
        rt::json::append_string(out, s.target_username);
        out += ",\"started_at_ms\":";
        out += std::to_string(s.started_at_ms);
        out += ",\"idle_secs\":";
        out += std::to_string(s.idle_secs);
        out += '}';
    }
    out += ']';
    return out;
}

rt::Task<http::Reply> list_sessions(std::shared_ptr<const BrokerState> state, http::Context& ctx) {
    auto guarded = verify_vault_admin_ticket(ctx, state->trust_pubkey);
    if (auto* r = std::get_if<http::Response>(&guarded)) co_return std::move(*r);
    const auto& claims = std::get<broker_ticket::TicketClaims>(guarded);
    const auto now = rt::Clock::now();  // once, before the store is locked
    // 11 is Beast's way of writing HTTP/1.1.
    http::Response r{http::Status::ok, 11};
    r.set(http::bhttp::field::content_type, "application/json");
    r.body() = sessions_json(observe_sessions(*state->sessions, claims.vault_id, now));
    co_return r;
}

rt::Task<http::Reply> terminate_session(std::shared_ptr<const BrokerState> state, http::Context& ctx) {
    const std::string id(ctx.param("session_id").value_or(""));
    auto guarded = verify_vault_admin_ticket(ctx, state->trust_pubkey);
    if (auto* r = std::get_if<http::Response>(&guarded)) co_return std::move(*r);
    const auto& claims = std::get<broker_ticket::TicketClaims>(guarded);
    const std::string& vault = claims.vault_id;
    // The same answer for an unknown ID, another vault's session and one without vault.
    auto in_vault = [&vault](const session::RelaySession& s) { return s.vault_id == vault; };
    // Test and removal are one call to the store. Looking the session up here first and removing
    // it afterwards would act on an answer that may be out of date by then.
    if (!state->sessions->end_and_remove_if(id, in_vault, std::string(kTerminated)))
        co_return bad_request(std::string(kNoSuchVaultSession));
    logger().info("admin {} terminated broker session {} in vault {}", rt::log::esc(claims.device_pubkey),
                  rt::log::esc(id), rt::log::esc(vault));
    co_return http::empty(http::Status::no_content);
}

// ---------------------------------------------------------------------------------------------------------
// Share-link revocation

std::size_t end_share_sessions(session::Store& store, std::string_view jti, std::string_view vault_id) {
    // Both the link and the vault have to match, so a caller ends sessions of its own vault and no
    // others. The binding compared here is the one handle_socket sets at the attach.
    auto opened_through = [jti, vault_id](const session::RelaySession& s) {
        return s.share_jti && *s.share_jti == jti && s.vault_id && *s.vault_id == vault_id;
    };
    return store.end_and_remove_all(opened_through, kShareRevokedReason);
}

rt::Task<http::Reply> revoke_share_link_self(std::shared_ptr<const BrokerState> state, http::Context& ctx) {
    // Its own verification: any genuine ticket may give up its own link, whatever its scope or role.
    if (!state->trust_pubkey) co_return http::refuse(http::Status::service_unavailable, kNotConfigured);
    auto ticket = extract_ticket(ctx);
    if (!ticket) co_return http::refuse(http::Status::unauthorized, "missing ticket");
    auto claims = broker_ticket::verify_ticket(*ticket, *state->trust_pubkey, rt::now_ms());
    // An expired ticket is told from a bad one by its error text. verify_ticket has to keep
    // returning exactly kExpired for it, or the holder of an expired link would get a 401 instead
    // of the 204.
    if (!claims) {
        // An expired link needs no revoking: nothing is recorded and nothing ended.
        if (claims.error().message == broker_ticket::kExpired)
            co_return http::empty(http::Status::no_content);
        co_return http::refuse(http::Status::unauthorized, claims.error().message);
    }
    if (!claims->jti) co_return bad_request("this ticket is not a share link");
    const std::string& jti = *claims->jti;
    const std::int64_t expiry = claims->exp_ms;
    // Revoking saves the share-link file (a write and an fsync): off the workers.
    auto record = [&state, &jti, expiry] { state->share_registry->revoke(jti, expiry); };
    // The revocation is recorded before the sessions are ended. The other way round, a socket
    // could attach through the link in between and be missed by the sweep.
    co_await rt::blocking(record);
    const std::size_t ended = end_share_sessions(*state->sessions, jti, claims->vault_id);
    logger().info("share link {} revoked by its holder ({} session(s) ended)", rt::log::esc(jti), ended);
    co_return http::empty(http::Status::no_content);
}

rt::Task<http::Reply> revoke_share_link(std::shared_ptr<const BrokerState> state, http::Context& ctx) {
    const std::string segment(ctx.param("jti").value_or(""));
    auto guarded = verify_vault_admin_ticket(ctx, state->trust_pubkey);
    if (auto* r = std::get_if<http::Response>(&guarded)) co_return std::move(*r);
    const auto& claims = std::get<broker_ticket::TicketClaims>(guarded);
    const std::string id(rt::trim(segment));
    // Whether the link exists is not asked: an ID of 1 to 64 bytes is recorded and answered with
    // 204 even if no session was using it. A segment of blanks is empty after trimming and
    // refused, as is one of 65 bytes.
    if (id.empty() || id.size() > kMaxShareLinkId) co_return bad_request("not a share link id");
    // Kept for the registry's default time; saving the file is a write and an fsync: off the workers.
    auto record = [&state, &id] { state->share_registry->revoke(id, std::nullopt); };
    // Recorded first and swept second, for the same reason as in revoke_share_link_self.
    co_await rt::blocking(record);
    const std::size_t ended = end_share_sessions(*state->sessions, id, claims.vault_id);
    logger().info("admin {} revoked share link {} in vault {} ({} session(s) ended)",
                  rt::log::esc(claims.device_pubkey), rt::log::esc(id), rt::log::esc(claims.vault_id), ended);
    co_return http::empty(http::Status::no_content);
}

// The handlers capture the shared pointer by value and pass a copy into each call, so the state
// outlives the router if a request is still running.
http::Router routes(std::shared_ptr<const BrokerState> state) {
    http::Router r;
    r.post("/v1/broker/provision", [state](http::Context& ctx) { return provision(state, ctx); });
    r.post("/v1/broker/deprovision", [state](http::Context& ctx) { return deprovision(state, ctx); });
    r.websocket("/v1/broker/connect", [state](http::Context& ctx) { return connect(state, ctx); });
    r.get("/v1/broker/sessions", [state](http::Context& ctx) { return list_sessions(state, ctx); });
    // The names after the colons are the keys the handlers give to ctx.param; renaming one here
    // alone would leave its handler with an empty ID.
    r.post("/v1/broker/sessions/:session_id/terminate",
           [state](http::Context& ctx) { return terminate_session(state, ctx); });
    r.post("/v1/broker/share-links/revoke",
           [state](http::Context& ctx) { return revoke_share_link_self(state, ctx); });
    r.post("/v1/broker/share-links/:jti/revoke",
           [state](http::Context& ctx) { return revoke_share_link(state, ctx); });
    return r;
}

}  // namespace broker_routes
