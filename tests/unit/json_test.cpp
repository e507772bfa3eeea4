/*
 * Checks strict JSON parsing, the typed member readers, the decode wrappers and the dump functions
 * by their exact results and messages. Many tests walk a table: a text goes through parse_error,
 * or a reader through decode_error, and the message that comes back is compared. Parsing reports a
 * failure in its Result, while the readers throw DecodeError; the decode tests check that both end
 * as a Failure. The tests share no state and may run in any order.
 */
#include "rt/json.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <type_traits>

namespace {

using rt::json::DecodeError;
using rt::json::Json;

// A failed parse is recorded and a null Json is returned, so the calling test runs on. EXPECT is
// needed here because the ASSERT macros work only in functions that return void.
Json parse_ok(std::string_view text) {
    auto r = rt::json::parse_strict(text);
    EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().message);
    return r.ok() ? *r : Json();
}

// Returns "" if the text parses after all. No expected message is empty, so the caller's own check
// then fails too.
std::string parse_error(std::string_view text) {
    auto r = rt::json::parse_strict(text);
    EXPECT_FALSE(r.ok()) << text;
    return r.ok() ? "" : r.error().message;
}

// The message of the DecodeError thrown by `fn`, or "" when none is thrown.
template <class F>
std::string decode_error(F&& fn) {
    // Only DecodeError is caught. An exception of another type leaves this helper and fails the
    // test, so a reader that throws the wrong type is noticed.
    try {
        fn();
    } catch (const DecodeError& e) { return e.what(); }
    return "";
}

TEST(ParseStrict, FindsDuplicateMembersAtAnyDepth) {
    struct Case {
        const char* text;
        const char* message;
    };
    // In the second row "y" stands between the two "x" members, so comparing with the previous key
    // alone would miss the repeat. In the third, "k" in the first array element does not count
    // against the second element, which repeats it within itself. Equal values, as with the two
    // nulls, are no excuse.
    const Case cases[] = {
        {R"({"id":1,"id":2})", "duplicate field `id`"},
        {R"({"a":{"x":1,"y":2,"x":3}})", "duplicate field `x`"},
        {R"([{"k":1},{"k":2,"k":3}])", "duplicate field `k`"},
        {R"({"outer":[{"in":{"z":null,"z":null}}]})", "duplicate field `z`"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.message) << c.text;
}

TEST(ParseStrict, SameKeyInSiblingObjectsIsFine) {
    // "id" occurs five times but once per object, so the set of keys already seen must be kept for
    // each object separately.
    auto j = parse_ok(R"({"a":{"id":1},"b":{"id":2},"c":[{"id":3},{"id":4}],"id":5})");
    EXPECT_EQ(j["b"]["id"], 2);
    EXPECT_EQ(j["id"], 5);
}

TEST(ParseStrict, RejectsMalformedInput) {
    // Common leniencies are refused along with plain damage: trailing commas, text after the
    // value, comments, single quotes and leading zeros. The string holding a raw 0xFF byte fails
    // because it is not UTF-8.
    for (const char* bad :
         {"", "{", "{\"a\":1,}", "[1,]", "{\"a\":1} x", "// c\n{}", "{'a':1}", "nul", "\"\xff\"", "01"}) {
        auto msg = parse_error(bad);
        EXPECT_FALSE(msg.empty()) << bad;
        // The JSON library starts its exception texts with this tag; it must be removed before a
        // message reaches callers.
        EXPECT_EQ(msg.find("[json.exception"), std::string::npos) << msg;
    }
}

TEST(ParseStrict, LimitsNesting) {
    // The limit is tested from both sides: 127 nested arrays parse, 128 do not.
    std::string ok(127, '[');
    ok += std::string(127, ']');
    parse_ok(ok);
    std::string deep(128, '[');
    deep += std::string(128, ']');
    EXPECT_EQ(parse_error(deep), "recursion limit exceeded");
    // Objects count towards the same limit. All 200 are closed properly around the value 1, so
    // depth is the only thing wrong with this text.
    std::string deep_objects;
    for (int i = 0; i < 200; ++i) deep_objects += "{\"a\":";
    deep_objects += "1" + std::string(200, '}');
    EXPECT_EQ(parse_error(deep_objects), "recursion limit exceeded");
}

// The whole text counts: a NUL byte is never JSON, wherever it stands, and never hides what follows it.
TEST(ParseStrict, RawNulIsAnErrorWhereverItStands) {
    using namespace std::string_literals;
    // The text is a std::string built with the s suffix; a char pointer would end at the first NUL
    // and hide the very byte under test.
    struct Case {
        std::string text;
        const char* message_part;
    };
    const Case cases[] = {
        {"{\"a\":1}\0{\"b\":2}"s, "line 1, column 8: syntax error - unexpected U+0000 (NUL)"},
        {"{}\0"s, "line 1, column 3: syntax error - unexpected U+0000 (NUL)"},
        {"12\0"s, "line 1, column 3: syntax error - unexpected U+0000 (NUL)"},
        {"[1,\n \0 2]"s, "line 2, column 2: syntax error - unexpected U+0000 (NUL)"},
        {"\0"s, "line 1, column 1: syntax error - unexpected U+0000 (NUL)"},
        {"\"a\0b\""s, "control character U+0000 (NUL) must be escaped"},
        {"{\"a\" 1}\0"s,
         "column 6: syntax error while parsing object separator"},  // the earlier error stands
        {"{\"a\":1,\"a\":2}\0"s, "duplicate field `a`"},
    };
    // On failure the text is printed through dump, which escapes the NUL and so keeps the output
    // readable.
    for (const auto& c : cases) {
        auto msg = parse_error(c.text);
        EXPECT_NE(msg.find(c.message_part), std::string::npos) << rt::json::dump(c.text) << " gave " << msg;
    }
    // Written as an escape, a NUL is an ordinary character of the string.
    EXPECT_EQ(parse_ok(R"({"a":"x\u0000y"})")["a"].get<std::string>(), "x\0y"s);
}

// Callers need the kind of fault because the two are answered differently: a JSON request body
// gets 400 for bad syntax and 422 for a repeated member.
TEST(ParseStrict, TellsSyntaxFromDuplicateMembers) {
    using rt::json::ParseFault;
    struct Case {
        const char* text;
        ParseFault fault;
    };
    // In the fourth row the second "a" is met before the text breaks off, so the fault is
    // duplicate although the syntax is broken too. A leading byte order mark counts as a syntax
    // fault.
    const Case cases[] = {
        {R"({"a":1})", ParseFault::none},
        {R"({"a":1,"a":2})", ParseFault::duplicate},
        {R"([{"x":{"k":1,"k":1}}])", ParseFault::duplicate},
        {R"({"a":1,"a":2,)", ParseFault::duplicate},  // the first fault met decides, as for every reader
        {R"({"a":1,)", ParseFault::syntax},
        {"\xEF\xBB\xBF{}", ParseFault::syntax},
        {"[[[[", ParseFault::syntax},
    };
    for (const auto& c : cases) {
        // The fault must be `none` exactly when a value is present. The plain parse of the same
        // text must then agree in outcome and message, so the two entry points cannot drift apart.
        auto r = rt::json::parse_strict_with_fault(c.text);
        EXPECT_EQ(r.fault, c.fault) << c.text;
        EXPECT_EQ(r.json.ok(), c.fault == ParseFault::none) << c.text;
        auto plain = rt::json::parse_strict(c.text);
        // Asserted, not just expected, because the next line reads the error of both results and
        // they must have failed together.
        ASSERT_EQ(plain.ok(), r.json.ok()) << c.text;
        if (!plain.ok()) { EXPECT_EQ(plain.error().message, r.json.error().message) << c.text; }
    }
    // The brackets balance, so only the nesting limit refuses this text; that refusal is classed
    // as syntax.
    std::string deep(200, '[');
    EXPECT_EQ(rt::json::parse_strict_with_fault(deep + std::string(200, ']')).fault, ParseFault::syntax);
}

// The allowance for files whose later entries replace earlier ones covers the keys of the top-level object
// and nothing else: every value below it, and a top level that is not an object, keep the strict rules.
TEST(ParseStrict, RepeatingTopLevelKeysOnly) {
    struct Case {
        const char* text;
        std::string members;  // "key=value;" in the text's order, "<none>" for no object, else the error
    };
    auto render = [](const rt::Result<std::optional<rt::json::Members>>& r) {
        if (!r) return r.error().message;
        if (!*r) return std::string("<none>");
        std::string out;
        for (const auto& [k, v] : **r) out += k + "=" + v.dump() + ";";
        return out;
    };
    // Repeated top-level keys are all kept, in the order of the text, and the caller decides which
    // one wins. The two "k" members in the third row sit in separate values and do not clash, but
    // "x" twice inside one value is refused even though a later "a" follows it. The unfinished
    // object has twelve characters, so its end is reported at column 13.
    const Case cases[] = {
        {R"({})", ""},
        {R"({"a":1,"b":{"x":[1,{"y":2}]},"a":"two"})", R"(a=1;b={"x":[1,{"y":2}]};a="two";)"},
        {R"({"a":{"k":1},"b":2,"a":{"k":3},"a":null})", R"(a={"k":1};b=2;a={"k":3};a=null;)"},
        {R"({"a":[],"a":[[]],"a":{}})", "a=[];a=[[]];a={};"},
        {R"({"a":{"x":1,"x":2},"a":{}})", "duplicate field `x`"},
        {R"({"a":[{"k":1,"k":1}]})", "duplicate field `k`"},
        {R"([{"k":1,"k":2}])", "duplicate field `k`"},
        {R"([{"k":1},{"k":2}])", "<none>"},
        {R"("text")", "<none>"},
        {R"({"a":1,"a":2)",
         "parse error at line 1, column 13: syntax error while parsing object - unexpected end of input; "
         "expected '}'"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(render(rt::json::parse_strict_repeating_top_level_keys(c.text)), c.members) << c.text;
    }
    // The plain strict parse of the same text still refuses the repetition.
    EXPECT_EQ(parse_error(R"({"a":1,"a":2})"), "duplicate field `a`");
}

TEST(FieldReaders, ReadPresentValuesAndIgnoreUnknownMembers) {
    // The numbers sit at the edge of their types. 18446744073709551615 is the largest u64 and
    // would lose digits if it passed through a double. The "extra" member is never asked for and
    // must not disturb the other reads.
    auto j = parse_ok(R"({"s":"text","b":true,"u":18446744073709551615,"p":65535,"w":4294967295,
                          "i":-9223372036854775808,"n":null,"extra":[1,2]})");
    EXPECT_EQ(rt::json::req_string(j, "s"), "text");
    EXPECT_EQ(rt::json::req_bool(j, "b"), true);
    EXPECT_EQ(rt::json::req_u64(j, "u"), 18446744073709551615ull);
    EXPECT_EQ(rt::json::req_u16(j, "p"), 65535);
    EXPECT_EQ(rt::json::req_u32(j, "w"), 4294967295u);
    EXPECT_EQ(rt::json::req_i64(j, "i"), INT64_MIN);
    // Optional readers treat a null member and an absent one alike; both give nullopt.
    EXPECT_EQ(rt::json::opt_string(j, "n"), std::nullopt);
    EXPECT_EQ(rt::json::opt_string(j, "absent"), std::nullopt);
    EXPECT_EQ(rt::json::opt_u16(j, "p"), 65535);
    EXPECT_EQ(rt::json::opt_bool(j, "n"), std::nullopt);
    EXPECT_EQ(rt::json::opt_i64(j, "i"), INT64_MIN);
    EXPECT_EQ(rt::json::opt_u64(j, "n"), std::nullopt);
    // member does tell them apart: it returns nullptr only when the key is absent, and for "n" a
    // pointer to the null value.
    EXPECT_EQ(rt::json::member(j, "absent"), nullptr);
    EXPECT_NE(rt::json::member(j, "n"), nullptr);
}

TEST(FieldReaders, ReportTheMemberInErrors) {
    using namespace rt::json;
    // "port" and "exp" are whole numbers written in floating-point form, which makes them a wrong
    // type and not a wrong value. "big" is one above the u16 maximum, and "i" is one above the i64
    // maximum.
    auto j =
        parse_ok(R"({"port":1.0,"big":65536,"neg":-1,"exp":1e3,"str":5,"flag":"yes","i":9223372036854775808,
                          "nul":null,"s":"x"})");
    struct Case {
        // std::function lets lambdas of different types share one table. Each captures `j` by
        // reference and discards the value it reads, since only the thrown message matters.
        std::function<void()> read;
        const char* message;
    };
    // An integer outside the range gives "invalid value"; anything that is not an integer gives
    // "invalid type". A null is a wrong type for a required member, not a missing one, and an
    // optional reader still refuses a present value that does not fit. as_u8 puts the caller's
    // label into the message as given, so "salt[3]" names a single element.
    const Case cases[] = {
        {[&] { (void)req_string(j, "password"); }, "missing field `password`"},
        {[&] { (void)req_u16(j, "port"); }, "invalid type for `port`: expected u16"},
        {[&] { (void)req_u64(j, "exp"); }, "invalid type for `exp`: expected u64"},
        {[&] { (void)req_u16(j, "big"); }, "invalid value for `big`: expected u16"},
        {[&] { (void)req_u64(j, "neg"); }, "invalid value for `neg`: expected u64"},
        {[&] { (void)req_u32(j, "neg"); }, "invalid value for `neg`: expected u32"},
        {[&] { (void)req_u16(j, "s"); }, "invalid type for `s`: expected u16"},
        {[&] { (void)req_string(j, "str"); }, "invalid type for `str`: expected a string"},
        {[&] { (void)req_string(j, "nul"); }, "invalid type for `nul`: expected a string"},
        {[&] { (void)opt_string(j, "str"); }, "invalid type for `str`: expected a string"},
        {[&] { (void)req_bool(j, "flag"); }, "invalid type for `flag`: expected a boolean"},
        {[&] { (void)req_i64(j, "i"); }, "invalid value for `i`: expected i64"},
        {[&] { (void)opt_u16(j, "big"); }, "invalid value for `big`: expected u16"},
        {[&] { (void)as_u8(Json(256), "salt[3]"); }, "invalid value for `salt[3]`: expected u8"},
        {[&] { (void)as_u8(Json(-1), "salt[0]"); }, "invalid value for `salt[0]`: expected u8"},
        {[&] { (void)as_u8(Json(1.5), "x"); }, "invalid type for `x`: expected u8"},
        {[&] { expect_object(Json::array(), "credential"); },
         "invalid type for `credential`: expected an object"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_error(c.read), c.message);
    // 0 and 255 are the ends of the u8 range, the counterparts of -1 and 256 refused above.
    EXPECT_EQ(as_u8(Json(255), "x"), 255);
    EXPECT_EQ(as_u8(Json(0), "x"), 0);
}

TEST(Decode, TurnsParseAndDecodeErrorsIntoFailures) {
    auto read_port = [](const Json& j) {
        rt::json::expect_object(j);
        return rt::json::req_u16(j, "port");
    };
    auto ok = rt::json::decode(R"({"port":22})", read_port);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(*ok, 22);
    // The repeat is refused by the parser before read_port runs; a decoder looking up "port" could
    // not tell that there had been two.
    auto dup = rt::json::decode(R"({"port":22,"port":23})", read_port);
    ASSERT_FALSE(dup.ok());
    EXPECT_EQ(dup.error().message, "duplicate field `port`");
    // A number written as a string is not converted.
    auto typed = rt::json::decode(R"({"port":"22"})", read_port);
    ASSERT_FALSE(typed.ok());
    EXPECT_EQ(typed.error().message, "invalid type for `port`: expected u16");
}

// Every way a decoder can refuse comes back as a Failure; nothing is thrown past decode_value.
TEST(DecodeValue, ResultAndThrowingDecodersGiveFailuresNotExceptions) {
    const Json j = parse_ok(R"({"port":22,"name":"n"})");
    // Refuses in both ways: it returns a failure for the missing name and lets req_u16 throw for a
    // bad port.
    auto by_result = [](const Json& v) -> rt::Result<std::uint16_t> {
        if (rt::json::member(v, "name") == nullptr) return rt::fail("missing field `name`");
        return rt::json::req_u16(v, "port");  // may still throw: caught all the same
    };
    auto ok = rt::json::decode_value(j, by_result);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(*ok, 22);
    // A decoder that already returns a Result must not have it wrapped in a second one.
    static_assert(std::is_same_v<decltype(ok), rt::Result<std::uint16_t>>);

    struct Case {
        std::function<rt::Result<std::uint16_t>(const Json&)> fn;
        const char* message;
    };
    // An empty message marks the row that must succeed. The rows using at and get raise the JSON
    // library's own exceptions, and their messages must arrive without the library's tag.
    const Case cases[] = {
        {by_result, ""},
        {[](const Json&) -> rt::Result<std::uint16_t> { return rt::fail("refused by the decoder"); },
         "refused by the decoder"},
        {[](const Json& v) -> rt::Result<std::uint16_t> { return rt::json::req_u16(v, "name"); },
         "invalid type for `name`: expected u16"},
        // Module code that reads the library's values directly: its errors are decoding failures too.
        {[](const Json& v) -> rt::Result<std::uint16_t> { return v.at("name").get<std::uint16_t>(); },
         "type must be number, but is string"},
        {[](const Json& v) -> rt::Result<std::uint16_t> { return v.at("absent").get<std::uint16_t>(); },
         "key 'absent' not found"},
    };
    for (const auto& c : cases) {
        auto r = rt::json::decode_value(j, c.fn);
        if (*c.message == '\0') {
            EXPECT_TRUE(r.ok());
            continue;
        }
        ASSERT_FALSE(r.ok()) << c.message;
        EXPECT_EQ(r.error().message, c.message);
    }

    // The throwing form of decoders still works, and decode parses first.
    auto thrown = rt::json::decode_value(j, [](const Json& v) { return rt::json::req_string(v, "port"); });
    ASSERT_FALSE(thrown.ok());
    EXPECT_EQ(thrown.error().message, "invalid type for `port`: expected a string");
    // The explicit length carries the view past the NUL; built from the pointer alone it would end
    // there and hold a valid object. by_result would complain about the missing name, so finding
    // U+0000 in the message shows that parsing refused first.
    auto text = rt::json::decode(std::string_view("{\"port\":1}\0x", 13), by_result);
    ASSERT_FALSE(text.ok());
    EXPECT_NE(text.error().message.find("U+0000"), std::string::npos);
}

TEST(Dump, KeepsMemberOrderAndIndentsByTwo) {
    // OJson keeps members in the order of insertion, so "zeta" stays ahead of "alpha"; a sorted
    // object would swap them and fail both comparisons.
    rt::json::OJson j;
    j["zeta"] = 1;
    j["alpha"] = rt::json::OJson::array({1, 2});
    EXPECT_EQ(rt::json::dump(j), R"({"zeta":1,"alpha":[1,2]})");
    EXPECT_EQ(rt::json::dump_pretty(j), "{\n  \"zeta\": 1,\n  \"alpha\": [\n    1,\n    2\n  ]\n}");
}

}  // namespace
