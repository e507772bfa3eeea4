// Brokered VNC: POST /v1/broker/vnc/provision, which stores a VNC target once an RFB server has answered
// there with its version banner, and GET /v1/broker/vnc, a WebSocket that is a plain byte pipe between the
// browser's VNC client and the target (the relay neither reads nor changes RFB); the same URL without an
// upgrade runs every check and the dial and answers a JSON report that the target is reachable.
//
// Answers of the provisioning route (plain text, nothing logged): 403 "VNC broker provisioning requires an
// admin-role ticket", 400 "ticket record_id is not a valid UUID", 400 "record_id in the request body does
// not match the ticket", the dial failure (400), 400 "timed out waiting for the RFB version banner", 400
// "could not read the RFB version banner: {}", 400 "{} answered, but did not send an RFB banner (got {})",
// 500 "could not store the VNC target: {}". Of the pipe route: the share registry's refusal (403), 400
// "ticket record_id is not a valid UUID", 404 "this host has not been provisioned for VNC access", 403
// "this host is provisioned for a different protocol", the stored agent password's failure (500), the dial
// failure (502). After the upgrade the pipe reports nothing: it closes.
//
// One pipe is one task on the socket's worker context. Memory is bounded both ways: the target's bytes are
// read into one 32 KiB buffer and each read is sent as one message before the next read, so a browser that
// stops reading stops the reads and TCP holds the target back; the browser's messages are each written
// whole to the target before the next is taken, and the socket reader's budget holds the browser back
// meanwhile. Nothing is logged; no lock is held by the pipe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "broker_routes.hpp"
#include "dial.hpp"
#include "rt/failure.hpp"
#include "rt/http.hpp"
#include "rt/websocket.hpp"
#include "share_links.hpp"

namespace broker_vnc_routes {

// ---------------------------------------------------------------------------------------------------------
// POST /v1/broker/vnc/provision

struct ProvisionBody {
    std::string record_id;
    std::string target_host;
    std::uint16_t target_port = 0;
    std::optional<std::string> via_agent_id;
    std::optional<std::string> via_agent_password;

    // The object form or the array of values in field order (the first three required); the failure names
    // the offending member.
    static rt::Result<ProvisionBody> from_json(const rt::json::Json& j);
};

// The RFB version banner is the first 12 bytes a server sends ("RFB 003.008\n").
inline constexpr std::size_t kBannerBytes = 12;
inline constexpr std::chrono::seconds kProbeDialLimit{8};
inline constexpr std::chrono::seconds kBannerLimit{8};

// UTF-8 text of `bytes`, each maximal ill-formed subsequence replaced by one U+FFFD, with trailing white
// space (Unicode White_Space) removed.
std::string banner_text(std::string_view bytes);
// The banner text of the 12 bytes a server sent, or "{address} answered, but did not send an RFB banner
// (got {rt::quoted form of the text})" when it does not begin with "RFB ".
rt::Result<std::string> check_banner(std::string_view bytes, std::string_view address);

// Dials the target (8 s), reads exactly 12 bytes (8 s) and checks them; writes nothing, and closes the
// stream and releases the agent before returning. Failures: the dial's text, "timed out waiting for the
// RFB version banner", "could not read the RFB version banner: {}", check_banner's refusal.
rt::Task<rt::Result<std::string>> probe_rfb(dial::Route route, std::string host, std::uint16_t port);

rt::Task<rt::http::Reply> provision(std::shared_ptr<const broker_routes::BrokerState> state,
                                    rt::http::Context& ctx);

// ---------------------------------------------------------------------------------------------------------
// GET /v1/broker/vnc

// The query: `session_id`, the browser page's own session ID and the holder of a single-holder share link.
// Other members are ignored; `session_id` given twice makes the query invalid (the standard refusal).
struct VncQuery {
    std::optional<std::string> session_id;

    static rt::Result<VncQuery> from_query(const rt::http::Query& query);
};

inline constexpr std::chrono::seconds kConnectDialLimit{10};
// The target's bytes are read into one buffer of this size; each read becomes one binary message.
inline constexpr std::size_t kReadBuffer = 32768;

// The plain GET's answer: {"message":…,"ready":true,"route":…,"target":"host:port"}.
std::string reachability_json(const dial::Route& route, std::string_view host, std::uint16_t port);

// The checks in order (ticket, share link: checked for a plain GET, claimed for an upgrade; record UUID,
// entry, protocol, route), the 10 s dial, then the report or the upgrade (naming "zembrask" when offered).
rt::Task<rt::http::Reply> connect(std::shared_ptr<const broker_routes::BrokerState> state,
                                  rt::http::Context& ctx);

// Carries bytes between the socket and the dialed target until either side ends, the grant ends or the
// share link is revoked. Only the last two send a close message; every end shuts down the target's
// writing side, then drops the stream, the agent guard and the socket.
rt::Task<void> pipe(rt::WebSocket socket, dial::Dialed target, broker_routes::StreamLimits limits);

// The brokered VNC group of the route table.
rt::http::Router routes(std::shared_ptr<const broker_routes::BrokerState> state);

}  // namespace broker_vnc_routes
