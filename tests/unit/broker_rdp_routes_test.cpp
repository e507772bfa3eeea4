// The input events of brokered RDP: their strict decoding and their fast-path events, and the key strokes
// of a paste.
#include "broker_rdp_routes.hpp"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using namespace broker_rdp_routes;

std::string describe(const FastPathEvent& e) {
    char buf[64];
    if (const auto* k = std::get_if<FpKeyboard>(&e)) {
        std::snprintf(buf, sizeof buf, "key flags %02X code %02X", k->flags, k->code);
    } else if (const auto* u = std::get_if<FpUnicode>(&e)) {
        std::snprintf(buf, sizeof buf, "unicode flags %02X unit %04X", u->flags, u->code_unit);
    } else {
        const auto& m = std::get<FpMouse>(e);
        std::snprintf(buf, sizeof buf, "mouse flags %04X rotation %d at %u,%u", m.flags, m.rotation, m.x,
                      m.y);
    }
    return buf;
}

// What one text message becomes: the fast-path event, "nothing" (valid but sent as nothing) or "invalid".
std::string outcome(const char* text) {
    auto event = parse_input_event(text);
    if (!event) return event.error().message.empty() ? "invalid without a reason" : "invalid";
    auto fp = convert_input(std::move(*event));
    return fp ? describe(*fp) : "nothing";
}

TEST(InputEvents, MapToFastPathEventsAsTheTableSays) {
    struct Case {
        const char* text;
        const char* want;
    };
    const Case cases[] = {
        // Keys: RELEASE when not pressed, EXTENDED when extended, the low 8 bits of the scan code.
        {R"({"type":"key","scancode":30,"extended":false,"pressed":true})", "key flags 00 code 1E"},
        {R"({"type":"key","scancode":30,"extended":false,"pressed":false})", "key flags 01 code 1E"},
        {R"({"type":"key","scancode":30,"extended":true,"pressed":true})", "key flags 02 code 1E"},
        {R"({"type":"key","scancode":72,"extended":true,"pressed":false})", "key flags 03 code 48"},
        {R"({"type":"key","scancode":286,"extended":false,"pressed":true})", "key flags 00 code 1E"},
        {R"({"pressed":true,"extended":false,"scancode":65535,"type":"key","repeat":true})",
         "key flags 00 code FF"},
        // Pointer: coordinates passed on unchanged.
        {R"({"type":"mouseMove","x":10,"y":20})", "mouse flags 0800 rotation 0 at 10,20"},
        {R"({"type":"mouseMove","x":65535,"y":0})", "mouse flags 0800 rotation 0 at 65535,0"},
        {R"({"type":"mouseButton","button":"left","pressed":true,"x":1,"y":2})",
         "mouse flags 9000 rotation 0 at 1,2"},
        {R"({"type":"mouseButton","button":"left","pressed":false,"x":1,"y":2})",
         "mouse flags 1000 rotation 0 at 1,2"},
        {R"({"type":"mouseButton","button":"right","pressed":true,"x":10,"y":20})",
         "mouse flags A000 rotation 0 at 10,20"},
        {R"({"type":"mouseButton","button":"right","pressed":false,"x":10,"y":20})",
         "mouse flags 2000 rotation 0 at 10,20"},
        {R"({"type":"mouseButton","button":"middle","pressed":true,"x":0,"y":0})",
         "mouse flags C000 rotation 0 at 0,0"},
        {R"({"type":"mouseButton","button":"Left","pressed":true,"x":0,"y":0})", "nothing"},
        {R"({"type":"mouseButton","button":"back","pressed":true,"x":0,"y":0})", "nothing"},
        // Wheel: the direction in WHEEL_NEGATIVE, the rotation its magnitude.
        {R"({"type":"mouseWheel","delta":-120,"horizontal":false,"x":0,"y":0})",
         "mouse flags 0300 rotation 120 at 0,0"},
        {R"({"type":"mouseWheel","delta":120,"horizontal":false,"x":0,"y":0})",
         "mouse flags 0200 rotation 120 at 0,0"},
        {R"({"type":"mouseWheel","delta":-32768,"horizontal":false,"x":0,"y":0})",
         "mouse flags 0300 rotation 32767 at 0,0"},
        {R"({"type":"mouseWheel","delta":32767,"horizontal":false,"x":0,"y":0})",
         "mouse flags 0200 rotation 32767 at 0,0"},
        {R"({"type":"mouseWheel","delta":0,"horizontal":false,"x":3,"y":4})",
         "mouse flags 0200 rotation 0 at 3,4"},
        {R"({"type":"mouseWheel","delta":120,"horizontal":true,"x":5,"y":6})",
         "mouse flags 0400 rotation 120 at 5,6"},
        {R"({"type":"mouseWheel","delta":-1,"horizontal":true,"x":5,"y":6})",
         "mouse flags 0500 rotation 1 at 5,6"},
        // Invalid: a missing member, a member twice, a wrong type, out of range, an unknown or miscased kind.
        {R"({"type":"key","scancode":30,"pressed":true})", "invalid"},
        {R"({"type":"key","scancode":30,"extended":false,"pressed":true,"pressed":false})", "invalid"},
        {R"({"type":"key","scancode":65536,"extended":false,"pressed":true})", "invalid"},
        {R"({"type":"key","scancode":-1,"extended":false,"pressed":true})", "invalid"},
        {R"({"type":"key","scancode":30,"extended":0,"pressed":true})", "invalid"},
        {R"({"type":"key","scancode":"30","extended":false,"pressed":true})", "invalid"},
        {R"({"type":"Key","scancode":30,"extended":false,"pressed":true})", "invalid"},
        {R"({"type":"mouseMove","x":-1,"y":0})", "invalid"},
        {R"({"type":"mouseMove","x":1.5,"y":0})", "invalid"},
        {R"({"type":"mouseMove","x":1})", "invalid"},
        {R"({"type":"mousemove","x":1,"y":1})", "invalid"},
        {R"({"type":"mouseButton","button":1,"pressed":true,"x":0,"y":0})", "invalid"},
        {R"({"type":"mouseWheel","delta":32768,"horizontal":false,"x":0,"y":0})", "invalid"},
        {R"({"type":"mouseWheel","delta":-32769,"horizontal":false,"x":0,"y":0})", "invalid"},
        {R"({"type":"mouseWheel","delta":-120,"x":0,"y":0})", "invalid"},
        {R"({"type":"resize","width":800,"height":600})", "invalid"},
        {R"({"scancode":30,"extended":false,"pressed":true})", "invalid"},
        {"not json", "invalid"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.want) << c.text;
}

// The code units a paste types, checked to come as a press then a release each.
std::vector<std::uint16_t> typed_units(const std::vector<FastPathEvent>& events) {
    std::vector<std::uint16_t> units;
    EXPECT_EQ(events.size() % 2, 0u);
    for (std::size_t i = 0; i + 1 < events.size(); i += 2) {
        const auto* press = std::get_if<FpUnicode>(&events[i]);
        const auto* release = std::get_if<FpUnicode>(&events[i + 1]);
        if (press == nullptr || release == nullptr) {
            ADD_FAILURE() << "not a Unicode event at " << i;
            return units;
        }
        EXPECT_EQ(press->flags, 0) << i;
        EXPECT_EQ(release->flags, kKbdRelease) << i;
        EXPECT_EQ(press->code_unit, release->code_unit) << i;
        units.push_back(press->code_unit);
    }
    return units;
}

TEST(Paste, TypesUtf16CodeUnitsWithCrLfAsCr) {
    using Units = std::vector<std::uint16_t>;
    struct Case {
        std::string text;
        Units want;
    };
    const Case cases[] = {
        {"a\r\nb", {'a', '\r', 'b'}},
        {"a\nb", {'a', '\n', 'b'}},
        {"a\rb", {'a', '\r', 'b'}},
        {"\r\r\n\n", {'\r', '\r', '\n'}},
        {"x\r", {'x', '\r'}},
        {"", {}},
        {"\xc3\xa9\xe2\x80\x94", {0x00E9, 0x2014}},  // two bytes, three bytes
        {"\xf0\x9f\x98\x80", {0xD83D, 0xDE00}},      // U+1F600: high surrogate first
        {"\xf4\x8f\xbf\xbf", {0xDBFF, 0xDFFF}},      // U+10FFFF, the last code point
        {std::string("a\0b", 3), {'a', 0, 'b'}},     // a NUL is typed like any character
        {"\xff\x61\xc3", {0xFFFD, 'a', 0xFFFD}},     // bytes that are not UTF-8 around an "a"
        {"\xed\xa0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},  // an encoded surrogate is not UTF-8
        {"\xc0\xaf", {0xFFFD, 0xFFFD}},              // nor is an overlong form
    };
    for (const auto& c : cases) EXPECT_EQ(typed_units(paste_events(c.text)), c.want) << c.text;

    // Outside the Basic Multilingual Plane: four events, in this order.
    const std::vector<FastPathEvent> want = {FpUnicode{0, 0xD83D}, FpUnicode{kKbdRelease, 0xD83D},
                                             FpUnicode{0, 0xDE00}, FpUnicode{kKbdRelease, 0xDE00}};
    EXPECT_EQ(paste_events("\xf0\x9f\x98\x80"), want);
}

}  // namespace
