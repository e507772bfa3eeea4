#include "broker_routes.hpp"

#include <algorithm>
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

constexpr std::string_view kMissingTicket =
    "missing ticket \xe2\x80\x94 send it as an `Authorization: Bearer <ticket>` header, or (from a browser, "
    "which cannot set headers on a WebSocket) as a `zembrask.ticket.<ticket>` WebSocket subprotocol";

bool visible_ascii(std::string_view v) {
    for (unsigned char c : v)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    return true;
}

std::optional<std::string_view> first_header(const http::Request& req, http::bhttp::field f) {
    auto it = req.find(f);
    if (it == req.end()) return std::nullopt;
    return it->value();
}

// Every refusal of the broker routes goes through the server's one failure-to-answer mapping, so status
// and content type never drift apart from one handler to the next.
http::Response refuse(http::Status status, std::string text) {
    return http::refuse(status, rt::Failure(std::move(text)));
}

http::Response forbidden(std::string text) {
    return refuse(http::Status::forbidden, std::move(text));
}

}  // namespace

const std::string& BrokerState::broker_passphrase() const {
    if (!cache_passphrase)
        rt::broken_invariant(
            "BrokerState.cache_passphrase must be Some whenever trust_pubkey is Some \xe2\x80\x94 enforced "
            "by Config::from_env");
    return *cache_passphrase;
}

std::optional<std::string> extract_ticket(const http::Context& ctx) {
    // Untrimmed: the parsed value would turn "Bearer " followed by blanks into "Bearer".
    if (auto auth = ctx.raw_header("authorization")) {
        if (visible_ascii(*auth) && auth->size() >= 7 && auth->starts_with("Bearer "))
            return std::string(rt::trim(auth->substr(7)));
    }
    auto protos = first_header(ctx.req, http::bhttp::field::sec_websocket_protocol);
    if (!protos || !visible_ascii(*protos)) return std::nullopt;
    for (auto item : http::split_items(*protos))
        if (item.size() > kTicketPrefix.size() && item.starts_with(kTicketPrefix))
            return std::string(item.substr(kTicketPrefix.size()));
    return std::nullopt;
}

std::optional<std::string> select_subprotocol(const http::Request& req) {
    auto protos = first_header(req, http::bhttp::field::sec_websocket_protocol);
    if (!protos || !visible_ascii(*protos)) return std::nullopt;
    const auto items = http::split_items(*protos);
    if (std::find(items.begin(), items.end(), WS_SUBPROTOCOL) == items.end()) return std::nullopt;
    return std::string(WS_SUBPROTOCOL);
}

Guarded verify_ticket_from_headers(const http::Context& ctx,
                                   const std::optional<std::array<std::uint8_t, 32>>& key) {
    if (!key) return refuse(http::Status::service_unavailable, "PAM broker is not configured on this relay");
    auto ticket = extract_ticket(ctx);
    if (!ticket) return refuse(http::Status::unauthorized, std::string(kMissingTicket));
    auto claims = broker_ticket::verify_ticket(*ticket, *key, rt::now_ms());
    if (!claims) return refuse(http::Status::unauthorized, claims.error().message);
    return std::move(*claims);
}

Guarded verify_record_ticket(const http::Context& ctx,
                             const std::optional<std::array<std::uint8_t, 32>>& key) {
    auto g = verify_ticket_from_headers(ctx, key);
    if (auto* claims = std::get_if<broker_ticket::TicketClaims>(&g); claims && claims->scope != "record")
        return forbidden("this ticket is scoped for observation only and cannot open or provision a session");
    return g;
}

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
    return refuse(http::Status::bad_request, std::move(message));
}

http::Response internal_error(const std::string& detail) {
    // Details carry what requests named (hosts, user names, IDs): escaped, so none can forge a log line.
    rt::log::get("broker_routes").error("{}", rt::log::esc(detail));
    return refuse(http::Status::internal_server_error, "internal error");
}

rt::Task<std::variant<ProvisionedRoute, http::Response>> provision_route(
    const BrokerState& state, std::optional<std::string> agent_id,
    std::optional<std::string> agent_password) {
    using Routed = std::variant<ProvisionedRoute, http::Response>;
    if (!agent_id || rt::trim(*agent_id).empty()) {
        Routed direct = ProvisionedRoute{dial::Route::direct(), std::nullopt};
        co_return direct;
    }
    if (!agent_password || agent_password->empty()) {
        Routed refused = bad_request("the agent's connect password is required to reach a target through it");
        co_return refused;
    }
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

rt::Task<rt::Result<dial::Route>> entry_route(const BrokerState& state,
                                              const broker_store::BrokerEntry& entry) {
    if (!entry.via_agent) co_return dial::Route::direct();
    // Opening costs a key derivation: off the workers, as sealing is. The job refers to this frame, which
    // outlives it.
    const credential_cache::CachedCredential& sealed = entry.via_agent->credential;
    auto open = [&state, &sealed] { return sealed.open(state.broker_passphrase()); };
    auto password = co_await rt::background(open);
    if (!password)
        co_return rt::fail("the stored agent password could not be decrypted: " + password.error().message);
    co_return dial::Route::agent(state.bridge, entry.via_agent->id, std::move(*password));
}

namespace {

ProvisionBody read_body(const Json& j) {
    using namespace rt::json;
    ProvisionBody b;
    if (j.is_array()) {
        // Values in field order; the four required ones first, optional ones may be left off at the end.
        static constexpr const char* names[] = {"record_id",       "target_host",         "target_port",
                                                "target_username", "confirm_fingerprint", "password",
                                                "via_agent_id",    "via_agent_password"};
        if (j.size() < 4)
            throw DecodeError("invalid length " + std::to_string(j.size()) +
                              ", expected at least 4 elements");
        if (j.size() > 8)
            throw DecodeError("invalid length " + std::to_string(j.size()) + ", expected at most 8");
        Json obj = Json::object();
        for (std::size_t i = 0; i < j.size(); ++i) obj[names[i]] = j[i];
        return read_body(obj);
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
    // The field readers throw; their error goes back as a failure and never leaves the module.
    try {
        return read_body(j);
    } catch (const rt::json::DecodeError& e) { return rt::fail(e.what()); }
}

rt::Task<http::Reply> provision(std::shared_ptr<const BrokerState> state, http::Context& ctx) {
    // The body is read and decoded before the ticket is looked at.
    auto decoded = http::decode_body(ctx, ProvisionBody::from_json);
    if (auto* r = std::get_if<http::Response>(&decoded)) co_return std::move(*r);
    auto body = std::get<ProvisionBody>(std::move(decoded));

    auto guarded = verify_record_ticket(ctx, state->trust_pubkey);
    if (auto* r = std::get_if<http::Response>(&guarded)) co_return std::move(*r);
    const auto& claims = std::get<broker_ticket::TicketClaims>(guarded);
    if (claims.role != "admin") co_return forbidden("PAM broker provisioning requires an admin-role ticket");
    auto record = broker_store::Uuid::parse(claims.record_id);
    if (!record) co_return bad_request("ticket record_id is not a valid UUID");
    if (body.record_id != claims.record_id)
        co_return bad_request("record_id in the request body does not match the ticket");

    auto routing = provision_route(*state, body.via_agent_id, body.via_agent_password);
    auto routed = co_await std::move(routing);
    if (auto* r = std::get_if<http::Response>(&routed)) co_return std::move(*r);
    auto& pr = std::get<ProvisionedRoute>(routed);
    ssh_target::TargetHost target{body.target_host, body.target_port, body.target_username};

    if (!body.confirm_fingerprint) {
        auto fp = co_await ssh_target::probe_host_key(pr.route, target);
        if (!fp) co_return bad_request("could not reach target: " + fp.error().message);
        rt::json::OJson answer;
        answer["step"] = "fingerprint";
        answer["fingerprint"] = *fp;
        co_return http::json(http::Status::ok, answer);
    }
    if (!body.password) co_return bad_request("password is required when confirm_fingerprint is set");
    auto verified = co_await ssh_target::probe_and_verify_auth(pr.route, target, *body.password,
                                                               *body.confirm_fingerprint);
    if (!verified) co_return bad_request("could not verify credentials: " + verified.error().message);

    // The derivation and the durable save (fsync) run off the workers; the jobs refer to this frame.
    auto seal = [&state, &body] {
        return credential_cache::CachedCredential::seal(state->broker_passphrase(), *body.password);
    };
    broker_store::BrokerEntry entry;
    entry.target = target;
    entry.credential = co_await rt::background(seal);
    entry.host_key_fingerprint = *body.confirm_fingerprint;
    entry.protocol = "ssh";
    entry.rdp_domain = std::nullopt;
    entry.record_session = false;
    entry.via_agent = std::move(pr.agent);
    auto save = [&state, &record, &entry] { return state->store->provision(*record, std::move(entry)); };
    if (auto saved = co_await rt::blocking(save); !saved)
        co_return internal_error("failed to persist broker credential: " + saved.error().message);
    rt::json::OJson answer;
    answer["step"] = "provisioned";
    co_return http::json(http::Status::ok, answer);
}

rt::Task<http::Reply> deprovision(std::shared_ptr<const BrokerState> state, http::Context& ctx) {
    auto guarded = verify_record_ticket(ctx, state->trust_pubkey);
    if (auto* r = std::get_if<http::Response>(&guarded)) co_return std::move(*r);
    const auto& claims = std::get<broker_ticket::TicketClaims>(guarded);
    if (claims.role != "admin")
        co_return forbidden("PAM broker deprovisioning requires an admin-role ticket");
    auto record = broker_store::Uuid::parse(claims.record_id);
    if (!record) co_return bad_request("ticket record_id is not a valid UUID");
    auto remove = [&state, &record] { return state->store->remove(*record); };
    auto removed = co_await rt::blocking(remove);
    if (!removed) co_return internal_error("failed to remove broker credential: " + removed.error().message);
    rt::json::OJson answer;
    answer["removed"] = *removed;
    co_return http::json(http::Status::ok, answer);
}

http::Router routes(std::shared_ptr<const BrokerState> state) {
    http::Router r;
    r.post("/v1/broker/provision", [state](http::Context& ctx) { return provision(state, ctx); });
    r.post("/v1/broker/deprovision", [state](http::Context& ctx) { return deprovision(state, ctx); });
    return r;
}

}  // namespace broker_routes
