// The access broker's routes and what they share: the broker state, the ticket guards, the error-response
// convention and the dial routes of provisioning requests and stored entries.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "bridge.hpp"
#include "broker_store.hpp"
#include "broker_ticket.hpp"
#include "dial.hpp"
#include "rt/http.hpp"
#include "session.hpp"
#include "share_links.hpp"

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

// The dial route of a provisioning request, with the agent record to store (sealed password), or a 400.
// The sealing runs on the background pool, off the asynchronous workers.
struct ProvisionedRoute {
    dial::Route route;
    std::optional<broker_store::AgentVia> agent;
};
rt::Task<std::variant<ProvisionedRoute, rt::http::Response>> provision_route(
    const BrokerState& state, std::optional<std::string> agent_id, std::optional<std::string> agent_password);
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

// The broker group of the route table.
rt::http::Router routes(std::shared_ptr<const BrokerState> state);

}  // namespace broker_routes
