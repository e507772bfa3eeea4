/*
 * Checks the JSON wire format in both directions: which client text ws::parse_client_msg accepts
 * and how its fields land in the variant, and the exact bytes ws::to_json emits for server
 * messages.
 */
#include "ws.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ClientMsg, ParsesTheThreeControlFramesStrictly) {
    // Left without its closing brace so that cases can append further members before ending the
    // object.
    const std::string connect =
        R"({"type":"connect","session_id":"s1","account_id":"a1","host":"db1","port":22,"username":"alice",)"
        R"("password":"pw","cols":80,"rows":24)";
    struct Case {
        std::string text;
        bool ok;
    };
    // Unknown members are tolerated, but a missing, duplicated or wrongly typed known one fails
    // the parse, and type matching is case-sensitive. Zero cols and rows pass, while 4294967296
    // (2^32) is one more than 32 bits can hold.
    const Case cases[] = {
        {connect + "}", true},
        {connect + R"(,"extra":[1,2]})", true},
        {R"({"type":"attach","session_id":"s1"})", true},
        {R"({"type":"attach","session_id":"s1","host":"ignored"})", true},
        {R"({"type":"resize","cols":0,"rows":0})", true},
        {R"({"type":"attach"})", false},
        {R"({"type":"attach","session_id":7})", false},
        {R"({"type":"attach","session_id":"a","session_id":"b"})", false},
        {R"({"type":"Attach","session_id":"s1"})", false},
        {R"({"session_id":"s1"})", false},
        {R"({"type":"resize","cols":-1,"rows":24})", false},
        {R"({"type":"resize","cols":4294967296,"rows":24})", false},
        {R"({"type":"resize","cols":80.5,"rows":24})", false},
        {R"(["attach","s1"])", false},
        {"not json", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ws::parse_client_msg(c.text).ok(), c.ok) << c.text;

    auto bad_port = connect;
    // The first "22" in the text is the port value; 70000 exceeds the 16-bit maximum of 65535.
    bad_port.replace(bad_port.find("22"), 2, "70000");
    EXPECT_FALSE(ws::parse_client_msg(bad_port + "}").ok());

    auto m = ws::parse_client_msg(connect + "}");
    // Must stop the test on failure, since the next line dereferences the result.
    ASSERT_TRUE(m.ok());
    const auto& c = std::get<ws::Connect>(*m);
    EXPECT_EQ(c.session_id, "s1");
    EXPECT_EQ(c.account_id, "a1");
    EXPECT_EQ(c.host, "db1");
    EXPECT_EQ(c.port, 22);
    EXPECT_EQ(c.username, "alice");
    EXPECT_EQ(c.password, "pw");
    EXPECT_EQ(c.cols, 80u);
    EXPECT_EQ(c.rows, 24u);
}

TEST(ServerMsg, IsCompactJsonWithTheTypeFirst) {
    EXPECT_EQ(ws::to_json(ws::Backlog{""}), R"({"type":"backlog","data_b64":""})");
    // The explicit length 4 keeps the leading NUL from ending the string; four bytes encode to
    // eight base64 characters, two of them padding.
    EXPECT_EQ(ws::to_json(ws::Backlog{std::string("\x00\xff\x1b[", 4)}),
              R"({"type":"backlog","data_b64":"AP8bWw=="})");
    EXPECT_EQ(ws::to_json(ws::Error{"no such session on this relay"}),
              R"({"type":"error","message":"no such session on this relay"})");
}

}  // namespace
