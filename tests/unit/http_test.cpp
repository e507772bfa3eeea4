// Route matching, query and body extraction: the refusals that later routes rely on.
#include "rt/http.hpp"

#include <gtest/gtest.h>

namespace {

namespace http = rt::http;

rt::Task<http::Reply> ok(http::Context&) {
    co_return http::text(http::Status::ok, "ok");
}

TEST(Router, MatchesParamsMethodsAndUnknownPaths) {
    http::Router r;
    r.get("/healthz", ok);
    r.post("/v1/broker/sessions/:session_id/terminate", ok);
    r.get("/s/", ok);
    r.get("/s/:ticket", ok);
    r.websocket("/v1/session", ok);

    auto m = r.match(http::Verb::post, "/v1/broker/sessions/abc%20d/terminate");
    ASSERT_NE(m.handler, nullptr);
    ASSERT_EQ(m.params.size(), 1u);
    EXPECT_EQ(m.params[0].second, "abc d");

    struct Case {
        http::Verb verb;
        const char* path;
        bool handled;
        bool known;
        const char* allow;
    };
    const Case cases[] = {
        {http::Verb::get, "/healthz", true, true, "GET,HEAD"},
        {http::Verb::post, "/healthz", false, true, "GET,HEAD"},
        {http::Verb::get, "/v1/broker/sessions/x/terminate", false, true, "POST"},
        {http::Verb::get, "/healthz/", false, false, ""},
        {http::Verb::get, "/nothing", false, false, ""},
        {http::Verb::get, "/s/", true, true, "GET,HEAD"},
        {http::Verb::get, "/s/tkt", true, true, "GET,HEAD"},
        {http::Verb::get, "/s", false, false, ""},
        {http::Verb::post, "/v1/session", false, true, "GET,HEAD"},
    };
    for (const auto& c : cases) {
        auto mm = r.match(c.verb, c.path);
        EXPECT_EQ(mm.handler != nullptr, c.handled) << c.path;
        EXPECT_EQ(mm.path_known, c.known) << c.path;
        if (!c.handled && c.known) { EXPECT_EQ(mm.allow, c.allow) << c.path; }
    }
    EXPECT_TRUE(r.match(http::Verb::get, "/v1/session").websocket);
    EXPECT_TRUE(r.match(http::Verb::get, "/s/%ff").bad_encoding);
}

TEST(Query, DecodesPairsAndRejectsBrokenEscapes) {
    auto q = http::parse_query("a=1&b=x+y&c=%41%42&empty=&flag");
    ASSERT_TRUE(q);
    EXPECT_EQ(q->find("a")->second, "1");
    EXPECT_EQ(q->find("b")->second, "x y");
    EXPECT_EQ(q->find("c")->second, "AB");
    EXPECT_EQ(q->find("empty")->second, "");
    EXPECT_EQ(q->find("flag")->second, "");
    EXPECT_FALSE(http::parse_query("a=%4"));
    EXPECT_FALSE(http::parse_query("a=%zz"));
    EXPECT_FALSE(http::parse_query("a=%ff"));  // not UTF-8
}

TEST(JsonBody, RefusalsByContentTypeSyntaxAndShape) {
    struct Case {
        const char* content_type;
        const char* body;
        unsigned status;  // 0 = accepted
    };
    const Case cases[] = {
        {"application/json", R"({"id":"x"})", 0},
        {"application/json; charset=utf-8", R"({"id":"x"})", 0},
        {"application/problem+json", R"({"id":"x"})", 0},
        {nullptr, R"({"id":"x"})", 415},
        {"text/plain", R"({"id":"x"})", 415},
        {"application/json", R"({"id":)", 400},
        {"application/json", R"({"id":"x","id":"y"})", 400},
        {"application/json", R"({"id":5})", 422},
        {"application/json", R"({})", 422},
    };
    for (const auto& c : cases) {
        http::Request req{http::Verb::post, "/x", 11};
        if (c.content_type) req.set(http::bhttp::field::content_type, c.content_type);
        req.body() = c.body;
        http::Context ctx{req, {}, "/x", "", ""};
        auto out = http::decode_body(ctx, [](const rt::json::Json& j) {
            rt::json::expect_object(j);
            return rt::json::req_string(j, "id");
        });
        if (c.status == 0) {
            ASSERT_TRUE(std::holds_alternative<std::string>(out)) << c.body;
            EXPECT_EQ(std::get<std::string>(out), "x");
        } else {
            ASSERT_TRUE(std::holds_alternative<http::Response>(out)) << c.body;
            EXPECT_EQ(std::get<http::Response>(out).result_int(), c.status) << c.body;
        }
    }
}

}  // namespace
