// The brokered RDP WebSocket. So far only its input side is here: the client's keyboard and mouse events
// (one JSON text message each), and their translation into RDP fast-path input events, including the key
// strokes that type a pasted text. The route itself, the session worker that drives the RDP client and the
// relay's messages to the client are still to come in this module.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rdp_wire.hpp"
#include "rt/failure.hpp"

namespace broker_rdp_routes {

// ---------------------------------------------------------------------------------------------------------
// Input events of the client, tagged by "type" (case-sensitive). Every listed member is required, others
// are ignored; a member given twice, a missing member, a value of the wrong type or out of range makes the
// message invalid. Coordinates are desktop pixels, passed on unchanged (no clamping to the desktop size).

// Scan code set 1; keys of the 0xE0 prefix come with `extended` and the code without the prefix.
struct KeyEvent {
    std::uint16_t scancode = 0;
    bool extended = false;
    bool pressed = false;
};
struct MouseMoveEvent {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
};
struct MouseButtonEvent {
    std::string button;  // "left", "right", "middle"; any other name is sent as nothing
    bool pressed = false;
    std::uint16_t x = 0;
    std::uint16_t y = 0;
};
struct MouseWheelEvent {
    std::int16_t delta = 0;
    bool horizontal = false;
    std::uint16_t x = 0;
    std::uint16_t y = 0;
};
using RdpInputJsEvent = std::variant<KeyEvent, MouseMoveEvent, MouseButtonEvent, MouseWheelEvent>;

// The input event in one text message ("key", "mouseMove", "mouseButton", "mouseWheel"), or why it is not
// one.
rt::Result<RdpInputJsEvent> parse_input_event(std::string_view text);

// ---------------------------------------------------------------------------------------------------------
// Fast-path input events (rdp_wire), the form the RDP session takes them in.

using rdp_wire::FastPathEvent;
using rdp_wire::FpKeyboard;
using rdp_wire::FpMouse;
using rdp_wire::FpUnicode;
using rdp_wire::kKbdExtended;
using rdp_wire::kKbdRelease;
using rdp_wire::kPtrButton1;
using rdp_wire::kPtrButton2;
using rdp_wire::kPtrButton3;
using rdp_wire::kPtrDown;
using rdp_wire::kPtrHWheel;
using rdp_wire::kPtrMove;
using rdp_wire::kPtrWheel;
using rdp_wire::kPtrWheelNegative;

// The fast-path event of one input event; none for a button of another name than "left", "right" or
// "middle" (compared exactly).
std::optional<FastPathEvent> convert_input(RdpInputJsEvent event);

// The key strokes that type `text`: CR LF becomes CR (a lone LF or CR stays as it is), then each UTF-16
// code unit in order (a character beyond the Basic Multilingual Plane as its two surrogates) as a Unicode
// press and a release. Two events per code unit; none for an empty text. A byte that is not part of valid
// UTF-8 is typed as U+FFFD.
std::vector<FastPathEvent> paste_events(std::string_view text);

}  // namespace broker_rdp_routes

// =========================================================================================================
// Recordings: GET /v1/broker/rdp/recordings (the vault's recordings, newest first) and
// GET /v1/broker/rdp/recordings/:record_id/:filename (one recording decrypted, its header and frame lines),
// both for vault-admin tickets, the vault always the ticket's.
//
// Logged (target zembrask_relay_server::broker_rdp_routes): ERROR "failed to list RDP recordings for vault
// {}: {}", ERROR "failed to read RDP recording {}/{}/{}: {}", WARN "RDP recording {}/{}/{} ends in an
// incomplete line: answered up to its last complete line ({} lines)".

#include <memory>

#include "broker_routes.hpp"
#include "rt/http.hpp"

namespace broker_rdp_routes {

// 200 with the JSON array of rdp_recorder::RecordingMeta, or 500 "internal error".
rt::Task<rt::http::Reply> list_recordings(std::shared_ptr<const broker_routes::BrokerState> state,
                                          rt::http::Context& ctx);
// 200 application/octet-stream with the decrypted lines, 404 "no such recording", or 400 "could not read
// recording". A last line without its line feed (a recording being written, or cut by a crash) is left out.
rt::Task<rt::http::Reply> download_recording(std::shared_ptr<const broker_routes::BrokerState> state,
                                             rt::http::Context& ctx);

rt::http::Router recording_routes(std::shared_ptr<const broker_routes::BrokerState> state);

}  // namespace broker_rdp_routes
