// Fuzzes the client's text messages on the brokered RDP socket, read as the route reads them: as an input
// event, and as a control message. Any text gives a message or a failure with a message, never a crash; a
// message that is read reads back the same from the JSON written for it; its fast-path event keeps the
// wheel's rotation non-negative; a paste types exactly two events per UTF-16 code unit, a press then a
// release of the same unit.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "broker_rdp_routes.hpp"
#include "rdp_wire.hpp"
#include "rt/json.hpp"

namespace {

using rt::json::OJson;
namespace input = broker_rdp_routes;

OJson to_object(const input::RdpInputJsEvent& event) {
    OJson j = OJson::object();
    if (const auto* k = std::get_if<input::KeyEvent>(&event)) {
        j["type"] = "key";
        j["scancode"] = k->scancode;
        j["extended"] = k->extended;
        j["pressed"] = k->pressed;
    } else if (const auto* m = std::get_if<input::MouseMoveEvent>(&event)) {
        j["type"] = "mouseMove";
        j["x"] = m->x;
        j["y"] = m->y;
    } else if (const auto* b = std::get_if<input::MouseButtonEvent>(&event)) {
        j["type"] = "mouseButton";
        j["button"] = b->button;
        j["pressed"] = b->pressed;
        j["x"] = b->x;
        j["y"] = b->y;
    } else {
        const auto& w = std::get<input::MouseWheelEvent>(event);
        j["type"] = "mouseWheel";
        j["delta"] = w.delta;
        j["horizontal"] = w.horizontal;
        j["x"] = w.x;
        j["y"] = w.y;
    }
    return j;
}

bool same(const input::RdpInputJsEvent& a, const input::RdpInputJsEvent& b) {
    if (a.index() != b.index()) return false;
    if (const auto* k = std::get_if<input::KeyEvent>(&a)) {
        const auto& o = std::get<input::KeyEvent>(b);
        return k->scancode == o.scancode && k->extended == o.extended && k->pressed == o.pressed;
    }
    if (const auto* m = std::get_if<input::MouseMoveEvent>(&a)) {
        const auto& o = std::get<input::MouseMoveEvent>(b);
        return m->x == o.x && m->y == o.y;
    }
    if (const auto* btn = std::get_if<input::MouseButtonEvent>(&a)) {
        const auto& o = std::get<input::MouseButtonEvent>(b);
        return btn->button == o.button && btn->pressed == o.pressed && btn->x == o.x && btn->y == o.y;
    }
    const auto& w = std::get<input::MouseWheelEvent>(a);
    const auto& o = std::get<input::MouseWheelEvent>(b);
    return w.delta == o.delta && w.horizontal == o.horizontal && w.x == o.x && w.y == o.y;
}

void check_input(std::string_view text) {
    auto event = input::parse_input_event(text);
    if (!event) {
        if (event.error().message.empty()) __builtin_trap();
        return;
    }
    auto back = input::parse_input_event(rt::json::dump(to_object(*event)));
    if (!back || !same(*back, *event)) __builtin_trap();
    auto fp = input::convert_input(std::move(*event));
    if (fp) {
        if (const auto* m = std::get_if<input::FpMouse>(&*fp); m != nullptr && m->rotation < 0)
            __builtin_trap();
    }
}

std::size_t utf16_units(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;  // CR LF is one CR
        if ((c & 0xC0) != 0x80) n += c >= 0xF0 ? 2 : 1;  // valid UTF-8 only: a lead byte starts a character
    }
    return n;
}

void check_paste(const std::string& text) {
    auto events = input::paste_events(text);
    if (events.size() % 2 != 0) __builtin_trap();
    for (std::size_t i = 0; i < events.size(); i += 2) {
        const auto* press = std::get_if<input::FpUnicode>(&events[i]);
        const auto* release = std::get_if<input::FpUnicode>(&events[i + 1]);
        if (press == nullptr || release == nullptr || press->flags != 0 ||
            release->flags != input::kKbdRelease || press->code_unit != release->code_unit)
            __builtin_trap();
    }
    // The strict parser hands out only valid UTF-8, whose code units are easy to count independently.
    if (events.size() != 2 * utf16_units(text)) __builtin_trap();
}

void check_control(std::string_view text) {
    auto msg = rdp_wire::parse_client_msg(text);
    if (!msg) {
        if (msg.error().message.empty()) __builtin_trap();
        return;
    }
    OJson j = OJson::object();
    if (const auto* r = std::get_if<rdp_wire::Resize>(&*msg)) {
        j["type"] = "resize";
        j["width"] = r->width;
        j["height"] = r->height;
    } else {
        const auto& p = std::get<rdp_wire::Paste>(*msg);
        j["type"] = "paste";
        j["text"] = p.text;
        check_paste(p.text);
    }
    auto back = rdp_wire::parse_client_msg(rt::json::dump(j));
    if (!back || back->index() != msg->index()) __builtin_trap();
    if (const auto* r = std::get_if<rdp_wire::Resize>(&*back)) {
        const auto& o = std::get<rdp_wire::Resize>(*msg);
        if (r->width != o.width || r->height != o.height) __builtin_trap();
    } else if (std::get<rdp_wire::Paste>(*back).text != std::get<rdp_wire::Paste>(*msg).text) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    check_input(text);
    check_control(text);
    return 0;
}
