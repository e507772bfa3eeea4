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
// Fast-path input events, as the RDP client library takes them.

inline constexpr std::uint8_t kKbdRelease = 0x01;
inline constexpr std::uint8_t kKbdExtended = 0x02;

inline constexpr std::uint16_t kPtrWheelNegative = 0x0100;
inline constexpr std::uint16_t kPtrWheel = 0x0200;
inline constexpr std::uint16_t kPtrHWheel = 0x0400;
inline constexpr std::uint16_t kPtrMove = 0x0800;
inline constexpr std::uint16_t kPtrButton1 = 0x1000;  // left
inline constexpr std::uint16_t kPtrButton2 = 0x2000;  // right
inline constexpr std::uint16_t kPtrButton3 = 0x4000;  // middle
inline constexpr std::uint16_t kPtrDown = 0x8000;

struct FpKeyboard {
    std::uint8_t flags = 0;  // kKbdRelease, kKbdExtended
    std::uint8_t code = 0;
    bool operator==(const FpKeyboard&) const = default;
};
struct FpUnicode {
    std::uint8_t flags = 0;  // kKbdRelease
    std::uint16_t code_unit = 0;
    bool operator==(const FpUnicode&) const = default;
};
// The rotation is never negative: WHEEL_NEGATIVE in the flags carries the direction.
struct FpMouse {
    std::uint16_t flags = 0;
    std::int16_t rotation = 0;
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    bool operator==(const FpMouse&) const = default;
};
using FastPathEvent = std::variant<FpKeyboard, FpUnicode, FpMouse>;

// The fast-path event of one input event; none for a button of another name than "left", "right" or
// "middle" (compared exactly).
std::optional<FastPathEvent> convert_input(RdpInputJsEvent event);

// The key strokes that type `text`: CR LF becomes CR (a lone LF or CR stays as it is), then each UTF-16
// code unit in order (a character beyond the Basic Multilingual Plane as its two surrogates) as a Unicode
// press and a release. Two events per code unit; none for an empty text. A byte that is not part of valid
// UTF-8 is typed as U+FFFD.
std::vector<FastPathEvent> paste_events(std::string_view text);

}  // namespace broker_rdp_routes
