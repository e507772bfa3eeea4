// The input events of brokered RDP: their strict decoding and their fast-path events, and the key strokes
// of a paste; what a text message asks the session for; the connect query and the desktop size it asks
// for; the provisioning body; the worker's gathering of queued input.
#include "broker_rdp_routes.hpp"

#include <cstdio>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

#include "rt/http.hpp"
#include "rt/json.hpp"
#include "test_support.hpp"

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
        {"\xe2\x82"
         "a",
         {0xFFFD, 'a'}},  // a cut sequence is one U+FFFD
    };
    for (const auto& c : cases) EXPECT_EQ(typed_units(paste_events(c.text)), c.want) << c.text;

    // Outside the Basic Multilingual Plane: four events, in this order.
    const std::vector<FastPathEvent> want = {FpUnicode{0, 0xD83D}, FpUnicode{kKbdRelease, 0xD83D},
                                             FpUnicode{0, 0xDE00}, FpUnicode{kKbdRelease, 0xDE00}};
    EXPECT_EQ(paste_events("\xf0\x9f\x98\x80"), want);
}

TEST(TextMessages, AskForOneEventAPasteOrNothing) {
    struct Case {
        std::string text;
        std::optional<std::size_t> events;  // how many events are sent, none when nothing is
    };
    const Case cases[] = {
        {R"({"type":"key","scancode":30,"extended":false,"pressed":true})", 1},
        {R"({"type":"mouseMove","x":5,"y":6})", 1},
        {R"({"type":"mouseButton","button":"back","pressed":true,"x":1,"y":1})", std::nullopt},
        {R"({"type":"resize","width":800,"height":600})", std::nullopt},
        {R"({"type":"paste","text":"ab\r\nc"})", 8},  // a, b, CR, c
        {R"({"type":"paste","text":""})", std::nullopt},
        {R"({"type":"paste","text":")" + std::string(16384, 'x') + R"("})", 2 * 16384},
        {R"({"type":"paste","text":")" + std::string(16385, 'x') + R"("})", std::nullopt},
        {R"({"type":"paste","text":"a","text":"b"})", std::nullopt},
        {R"({"type":"mouseMove","x":-1,"y":6})", std::nullopt},
        {"not json", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = input_of_text(c.text);
        ASSERT_EQ(got.has_value(), c.events.has_value()) << c.text.substr(0, 80);
        if (got) { EXPECT_EQ(got->size(), *c.events) << c.text.substr(0, 80); }
    }
    const std::vector<FastPathEvent> moved = {FpMouse{kPtrMove, 0, 5, 6}};
    EXPECT_EQ(*input_of_text(R"({"type":"mouseMove","x":5,"y":6})"), moved);
}

// The longest input there is, a 16384-byte paste with every byte escaped, is still taken; a text longer
// than the bound is refused by its length alone, whatever it holds (a valid event padded with a member
// that would be ignored).
TEST(TextMessages, TextsLongerThanTheLongestInputAreRefusedUnparsed) {
    std::string escaped;
    for (int i = 0; i < 16384; ++i) escaped += "\\u0001";
    const std::string longest_paste = R"({"type":"paste","text":")" + escaped + R"("})";
    ASSERT_LE(longest_paste.size(), kMaxInputText);
    auto typed = input_of_text(longest_paste);
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->size(), 2U * 16384);

    const auto padded = [](std::size_t size) {
        const std::string head = R"({"type":"mouseMove","x":5,"y":6,"pad":")";
        return head + std::string(size - head.size() - 2, 'p') + R"("})";
    };
    EXPECT_TRUE(input_of_text(padded(kMaxInputText)));
    EXPECT_FALSE(input_of_text(padded(kMaxInputText + 1)));
    EXPECT_FALSE(input_of_text(padded(std::size_t{16} << 20)));
}

// The input bound counts what a queued message really holds, not just its events' bytes.
TEST(Worker, InputIsChargedWhatItsQueuedMessageCosts) {
    ToRdp::Input one{{FpMouse{kPtrMove, 0, 1, 1}}, {}, {}};
    EXPECT_GE(input_cost(one), 128U);
    EXPECT_LE(input_cost(one), 256U);
    ToRdp::Input paste{paste_events(std::string(16384, 'x')), {}, {}};
    const std::size_t events = paste.events.capacity() * sizeof(FastPathEvent);
    EXPECT_GE(input_cost(paste), events);
    EXPECT_LE(input_cost(paste), events + 256);
}

TEST(ConnectQuery, ReadsTheQueryAndAsksForAtLeast640x480) {
    struct Case {
        const char* query;
        bool ok;
        const char* session_id = "";
        DesktopSize asked{};
    };
    const Case cases[] = {
        {"session_id=p1", true, "p1", {1280, 720}},
        {"session_id=p%201&width=100&height=100", true, "p 1", {640, 480}},
        {"session_id=p&width=3000", true, "p", {3000, 720}},
        {"session_id=p&width=65535&height=0", true, "p", {65535, 480}},
        {"session_id=&width=640&height=481&other=x&other=y", true, "", {640, 481}},
        {"width=800", false},
        {"session_id=p&width=65536", false},
        {"session_id=p&width=-1", false},
        {"session_id=p&width=%2B5", false},
        {"session_id=p&height=", false},
        {"session_id=p&height=7x", false},
        {"session_id=p&width=1&width=1", false},
        {"session_id=a&session_id=b", false},
    };
    for (const auto& c : cases) {
        auto query = rt::http::parse_query(c.query);
        ASSERT_TRUE(query) << c.query;
        auto got = ConnectQuery::from_query(*query);
        ASSERT_EQ(got.ok(), c.ok) << c.query;
        if (!got) {
            EXPECT_FALSE(got.error().message.empty()) << c.query;
            continue;
        }
        EXPECT_EQ(got->session_id, c.session_id) << c.query;
        EXPECT_EQ(desktop_size(*got), c.asked) << c.query;
    }
}

TEST(ProvisionBody, ReadsMembersInOrderAndNamesTheOffendingOne) {
    const auto read = [](const std::string& text) {
        auto j = rt::json::parse_strict(text);
        EXPECT_TRUE(j) << text;
        return ProvisionBody::from_json(*j);
    };
    auto full =
        read(R"({"record_id":"r","target_host":"h","target_port":3389,"target_username":"u",)"
             R"("target_domain":"D","confirm_fingerprint":"AB\n","password":"","record_session":true,)"
             R"("via_agent_id":"a","via_agent_password":"p","unknown":1})");
    ASSERT_TRUE(full) << full.error().message;
    EXPECT_EQ(full->record_id, "r");
    EXPECT_EQ(full->target_host, "h");
    EXPECT_EQ(full->target_port, 3389);
    EXPECT_EQ(full->target_username, "u");
    EXPECT_EQ(full->target_domain, "D");
    EXPECT_EQ(full->confirm_fingerprint, "AB\n");
    EXPECT_EQ(full->password, "");  // an empty password is a password
    EXPECT_TRUE(full->record_session);
    EXPECT_EQ(full->via_agent_id, "a");
    EXPECT_EQ(full->via_agent_password, "p");

    auto least = read(
        R"({"record_id":"r","target_host":"h","target_port":1,"target_username":"u","target_domain":null})");
    ASSERT_TRUE(least) << least.error().message;
    EXPECT_EQ(least->target_domain, std::nullopt);
    EXPECT_EQ(least->confirm_fingerprint, std::nullopt);
    EXPECT_EQ(least->password, std::nullopt);
    EXPECT_FALSE(least->record_session);

    auto array = read(R"(["r","h",1,"u",null,"fp","pw",true,"a","p"])");
    ASSERT_TRUE(array) << array.error().message;
    EXPECT_EQ(array->confirm_fingerprint, "fp");
    EXPECT_TRUE(array->record_session);
    EXPECT_EQ(array->via_agent_password, "p");

    struct Refused {
        const char* text;
        const char* names;  // what the failure must mention
    };
    const Refused refused[] = {
        {R"({"target_host":"h","target_port":1,"target_username":"u"})", "record_id"},
        {R"({"record_id":"r","target_host":"h","target_port":65536,"target_username":"u"})", "target_port"},
        {R"({"record_id":"r","target_host":"h","target_port":1,"target_username":"u","target_domain":5})",
         "target_domain"},
        {R"({"record_id":"r","target_host":"h","target_port":1,"target_username":"u","record_session":"yes"})",
         "record_session"},
        {R"({"record_id":"r","target_host":"h","target_port":1,"target_username":"u","record_session":null})",
         "record_session"},
        {R"({"record_id":"r","target_host":"h","target_port":1,"target_username":"u","password":false})",
         "password"},
        {R"(["r","h",1])", "at least 4"},
        {R"(["r","h",1,"u",null,null,null,false,null,null,null])", "at most 10"},
        {R"("r")", "body"},
    };
    for (const auto& c : refused) {
        auto got = read(c.text);
        ASSERT_FALSE(got) << c.text;
        EXPECT_NE(got.error().message.find(c.names), std::string::npos)
            << c.text << ": " << got.error().message;
    }
}

TEST(Worker, GathersQueuedInputWhileAtMost255EventsAreHeld) {
    const auto input = [](std::size_t n, std::uint16_t x) {
        return ToRdp{ToRdp::Input{std::vector<FastPathEvent>(n, FpMouse{kPtrMove, 0, x, 0}), {}, {}}};
    };
    auto [tx, rx] = rt::channel<ToRdp>();
    std::vector<FastPathEvent> batch;
    EXPECT_TRUE(gather_input(rx, batch));
    EXPECT_TRUE(batch.empty()) << "an empty queue gives an empty batch";

    // 100 + 100 + 55 = 255 events: still room, so the fourth comes along whole and the fifth waits.
    for (std::size_t n : {100, 100, 55, 2, 7}) tx.send(input(n, static_cast<std::uint16_t>(n)));
    EXPECT_TRUE(gather_input(rx, batch));
    ASSERT_EQ(batch.size(), 257U);
    EXPECT_EQ(std::get<FpMouse>(batch.front()).x, 100);
    EXPECT_EQ(std::get<FpMouse>(batch.back()).x, 2) << "in order, each message whole";
    batch.clear();
    EXPECT_TRUE(gather_input(rx, batch));
    EXPECT_EQ(batch.size(), 7U);

    // One message larger than a batch is taken whole.
    batch.clear();
    tx.send(input(1000, 1));
    EXPECT_TRUE(gather_input(rx, batch));
    EXPECT_EQ(batch.size(), 1000U);

    // A stop ends the worker, after the input queued before it.
    batch.clear();
    tx.send(input(3, 3));
    tx.send(ToRdp{ToRdp::Stop{}});
    tx.send(input(4, 4));
    EXPECT_FALSE(gather_input(rx, batch));
    EXPECT_EQ(batch.size(), 3U);

    // So does the socket task's end (its sender gone) once what it queued is taken.
    auto [tx2, rx2] = rt::channel<ToRdp>();
    tx2.send(input(1, 1));
    tx2.reset();
    batch.clear();
    EXPECT_FALSE(gather_input(rx2, batch));
    EXPECT_EQ(batch.size(), 1U);
}

TEST(Worker, RecordingTitleNamesTheTarget) {
    EXPECT_EQ(recording_title(rdp_target::RdpTarget{"rdp.example", 3390, "u", std::nullopt}),
              "Brokered RDP \xe2\x80\x94 rdp.example:3390");
}

}  // namespace
