// Route matching, query and body extraction: the refusals that later routes rely on.
#include "rt/http.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

namespace http = rt::http;

// Stands in for every handler in the router tests. They only compare the matched handler with
// nullptr and never run it, so the reply it builds is not looked at.
rt::Task<http::Reply> ok(http::Context&) {
    co_return http::text(http::Status::ok, "ok");
}

// Matching has three outcomes: a handler, a known path asked with the wrong verb, and an unknown
// path. The last two must stay apart because only a known path yields a list of allowed verbs.
TEST(Router, MatchesParamsMethodsAndUnknownPaths) {
    http::Router r;
    r.get("/healthz", ok);
    r.post("/v1/broker/sessions/:session_id/terminate", ok);
    // The bare "/s/" and the form with a segment are separate routes. "/s/" is served by this one,
    // "/s/tkt" by the next, and "/s" without the slash by neither.
    r.get("/s/", ok);
    r.get("/s/:ticket", ok);
    r.websocket("/v1/session", ok);

    // The parameter arrives decoded: the segment "abc%20d" comes back as "abc d". The size is
    // asserted first because the next check indexes params[0].
    auto m = r.match(http::Verb::post, "/v1/broker/sessions/abc%20d/terminate");
    ASSERT_NE(m.handler, nullptr);
    ASSERT_EQ(m.params.size(), 1u);
    EXPECT_EQ(m.params[0].second, "abc d");

    // `known` means that some route has this path under any verb. `allow` is compared only in rows
    // that are known but not handled, so in the other rows its text has no effect.
    struct Case {
        http::Verb verb;
        const char* path;
        bool handled;
        bool known;
        const char* allow;
    };
    // POST on "/healthz" finds the path but no handler and reports "GET,HEAD": a GET route lists
    // HEAD as well. A trailing slash counts, so "/healthz/" is unknown.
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
    // A websocket route is reached with GET, which is why the POST row above gets "GET,HEAD" for
    // the same path.
    EXPECT_TRUE(r.match(http::Verb::get, "/v1/session").websocket);
    // "%ff" is a well-formed escape, but the byte it gives is not valid UTF-8. The match has to
    // flag that instead of passing the raw byte on as a parameter.
    EXPECT_TRUE(r.match(http::Verb::get, "/s/%ff").bad_encoding);
}

// With Params::unread the segment is neither decoded nor stored, so an escape that would spoil an
// ordinary parameter cannot turn the request away.
TEST(Router, UnreadParamsMatchAnySegmentAsItStands) {
    http::Router r;
    r.get("/p/:ticket", ok, http::Router::Params::unread);
    // The four segments are an escape that is not UTF-8, one with no hex digits, plain text and a
    // valid escape. All must match alike and leave params empty.
    for (const char* path : {"/p/%ff", "/p/%zz", "/p/abc", "/p/%41"}) {
        auto m = r.match(http::Verb::get, path);
        EXPECT_NE(m.handler, nullptr) << path;
        EXPECT_FALSE(m.bad_encoding) << path;
        EXPECT_TRUE(m.params.empty()) << path;
    }
    // Unread still means exactly one non-empty segment: "/p/" has too little and "/p/a/b" too
    // much.
    EXPECT_EQ(r.match(http::Verb::get, "/p/").handler, nullptr);
    EXPECT_EQ(r.match(http::Verb::get, "/p/a/b").handler, nullptr);
}

TEST(HttpDate, FormatsTheFixedDateForm) {
    struct Case {
        std::int64_t secs;
        const char* want;
    };
    // The rows cover the epoch, a leap day in a century year, and a time before 1970. For -1 the
    // day must be rounded down, not towards zero: day -1 plus 86399 seconds gives 23:59:59 on 31
    // December.
    const Case cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},          {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},  {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
        {4102444799, "Thu, 31 Dec 2099 23:59:59 GMT"},
    };
    for (const auto& c : cases) EXPECT_EQ(http::http_date(c.secs), c.want) << c.secs;
}

TEST(Query, DecodesPairsAndRejectsBrokenEscapes) {
    // Splitting at "&" gives seven pieces. The empty one between the two "&" is dropped, which
    // leaves the six entries counted below. "flag" without "=" is kept with an empty value, just
    // like "empty=".
    auto q = http::parse_query("a=1&b=x+y&c=%41%42&empty=&flag&&d=%e2%80%94");
    ASSERT_TRUE(q);
    EXPECT_EQ(q->find("a")->second, "1");
    EXPECT_EQ(q->find("b")->second, "x y");
    EXPECT_EQ(q->find("c")->second, "AB");
    EXPECT_EQ(q->find("empty")->second, "");
    EXPECT_EQ(q->find("flag")->second, "");
    EXPECT_EQ(q->find("d")->second, "\xe2\x80\x94");
    EXPECT_EQ(q->size(), 6u);
    struct Case {
        const char* query;
        const char* message;
    };
    // The message quotes the whole raw pair that failed and not the rest of the query:
    // "ok=1&a=%zz" names only "a=%zz". Keys are checked like values, and "%ff" gets the other
    // message because its escape is sound and only the decoded byte is wrong.
    const Case bad[] = {
        {"a=%4", "invalid percent-encoding in \"a=%4\""},
        {"ok=1&a=%zz", "invalid percent-encoding in \"a=%zz\""},
        {"%g1=x", "invalid percent-encoding in \"%g1=x\""},
        {"a=%ff", "invalid UTF-8 in \"a=%ff\""},
    };
    for (const auto& c : bad) {
        auto r = http::parse_query(c.query);
        ASSERT_FALSE(r) << c.query;
        EXPECT_EQ(r.error().message, c.message);
    }
}

// What a route's query decoder sees and how its refusals read: one 400 text for both kinds.
TEST(Query, DecodeQueryRefusesWith400) {
    // Duplicates are counted before the lookup because a query keeps repeated keys; find alone
    // would quietly pick one of them.
    auto session_id = [](const http::Query& q) -> rt::Result<std::string> {
        if (q.count("session_id") > 1) return rt::fail("duplicate field `session_id`");
        auto it = q.find("session_id");
        if (it == q.end()) return rt::fail("missing field `session_id`");
        return it->second;
    };
    struct Case {
        const char* query;
        const char* body;  // nullptr = accepted with "a b"
    };
    const Case cases[] = {
        {"session_id=a+b&other=1", nullptr},
        {"session_id=a%20b", nullptr},
        {"", "Failed to deserialize query string: missing field `session_id`"},
        {"session_id=1&session_id=2", "Failed to deserialize query string: duplicate field `session_id`"},
        {"session_id=%zz",
         "Failed to deserialize query string: invalid percent-encoding in \"session_id=%zz\""},
    };
    for (const auto& c : cases) {
        // The 11 is Beast's number for HTTP/1.1. The query text is handed to the context directly,
        // so the "/x" target does not need to carry it.
        http::Request req{http::Verb::get, "/x", 11};
        http::Context ctx{req, {}, "/x", c.query, ""};
        // The result holds either the decoded value or a finished response. Each branch asserts
        // which one it has before std::get, which throws on the wrong alternative.
        auto out = http::decode_query(ctx, session_id);
        if (c.body == nullptr) {
            ASSERT_TRUE(std::holds_alternative<std::string>(out)) << c.query;
            EXPECT_EQ(std::get<std::string>(out), "a b");
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<http::Response>(out)) << c.query;
        const auto& r = std::get<http::Response>(out);
        EXPECT_EQ(r.result_int(), 400u);
        EXPECT_EQ(r.body(), c.body);
        EXPECT_EQ(r[http::bhttp::field::content_type], http::kTextPlain);
    }
    // The prefix comes from query_rejection, so a route that refuses a query by itself can answer
    // in the same words.
    EXPECT_EQ(http::query_rejection("bad").body(), "Failed to deserialize query string: bad");
}

// Each context call puts its text in front, so the one added last is read first: "inner: detail",
// then "outer", then "top" gives "top: outer: inner: detail".
TEST(Refuse, WritesTheMessageAndItsCausesAsPlainText) {
    auto r =
        http::refuse(http::Status::bad_gateway, rt::Failure("inner: detail").context("outer").context("top"));
    EXPECT_EQ(r.result_int(), 502u);
    EXPECT_EQ(r.body(), "top: outer: inner: detail");
    EXPECT_EQ(r[http::bhttp::field::content_type], http::kTextPlain);
    EXPECT_EQ(http::refuse(http::Status::bad_request, rt::Failure("alone")).body(), "alone");
}

// A null content_type means that the header is absent. The body is a std::string so that it can
// hold NUL bytes, which would cut a C string short.
struct BodyCase {
    const char* content_type;
    std::string body;
    unsigned status;   // 0 = accepted
    const char* text;  // the whole answer body, or nullptr to check only the status
};

// Runs one table against any decoder, so both decoder forms are held to the same answers. An
// accepted body must decode to "x". A failed ASSERT leaves this helper at once and skips the
// remaining cases, but the calling test goes on.
template <class F>
void check_body_cases(const std::vector<BodyCase>& cases, F decoder) {
    for (const auto& c : cases) {
        http::Request req{http::Verb::post, "/x", 11};
        if (c.content_type) req.set(http::bhttp::field::content_type, c.content_type);
        req.body() = c.body;
        http::Context ctx{req, {}, "/x", "", ""};
        auto out = http::decode_body(ctx, decoder);
        if (c.status == 0) {
            ASSERT_TRUE(std::holds_alternative<std::string>(out)) << c.body;
            EXPECT_EQ(std::get<std::string>(out), "x");
        } else {
            ASSERT_TRUE(std::holds_alternative<http::Response>(out)) << c.body;
            const auto& r = std::get<http::Response>(out);
            EXPECT_EQ(r.result_int(), c.status) << c.body;
            if (c.text) { EXPECT_EQ(r.body(), c.text) << c.body; }
            EXPECT_EQ(r[http::bhttp::field::content_type], http::kTextPlain);
        }
    }
}

TEST(JsonBody, RefusalsByContentTypeSyntaxAndShape) {
    using namespace std::string_literals;
    // The status tells which step refused: 415 for the content type, 400 for text that is not
    // JSON, 422 for JSON of the wrong shape. A "+json" type and a charset parameter are accepted.
    // In the NUL row the object before it takes ten characters, hence column 11; the s suffix
    // keeps the bytes behind the NUL in the string.
    const std::vector<BodyCase> cases = {
        {"application/json", R"({"id":"x"})", 0, nullptr},
        {"application/json; charset=utf-8", R"({"id":"x"})", 0, nullptr},
        {"application/problem+json", R"({"id":"x"})", 0, nullptr},
        {nullptr, R"({"id":"x"})", 415, "Expected request with `Content-Type: application/json`"},
        {"text/plain", R"({"id":"x"})", 415, nullptr},
        {"application/json", R"({"id":)", 400, nullptr},
        // A member given twice is JSON that fits no body type.
        {"application/json", R"({"id":"x","id":"y"})", 422,
         "Failed to deserialize the JSON body into the target type: duplicate field `id`"},
        {"application/json", R"({"id":"x","n":{"a":1,"a":1}})", 422, nullptr},
        {"application/json", R"({"id":5})", 422,
         "Failed to deserialize the JSON body into the target type: invalid type for `id`: expected a "
         "string"},
        {"application/json", R"({})", 422,
         "Failed to deserialize the JSON body into the target type: missing field `id`"},
        // Nothing after a NUL is ignored: the body is not JSON.
        {"application/json", "{\"id\":\"x\"}\0{\"id\":\"y\"}"s, 400,
         "Failed to parse the request body as JSON: parse error at line 1, column 11: syntax error - "
         "unexpected "
         "U+0000 (NUL) outside a string"},
        {"application/json", "{\"id\":\"x\0\"}"s, 400, nullptr},
    };
    // The throwing form of decoders, still accepted while modules move to Result.
    check_body_cases(cases, [](const rt::json::Json& j) {
        // Both calls refuse by throwing, so the 422 rows pass only if decode_body turns the
        // exception into a response.
        rt::json::expect_object(j);
        return rt::json::req_string(j, "id");
    });
    // The Result form gives the same answers.
    check_body_cases(cases, [](const rt::json::Json& j) -> rt::Result<std::string> {
        // Here decode_value catches what the inner readers throw, and decode_body receives the
        // refusal as a returned failure.
        return rt::json::decode_value(j, [](const rt::json::Json& v) {
            rt::json::expect_object(v);
            return rt::json::req_string(v, "id");
        });
    });
}

TEST(JsonBody, DecoderFailureIsAnsweredWithItsWholeChain) {
    http::Request req{http::Verb::post, "/x", 11};
    req.set(http::bhttp::field::content_type, "application/json");
    req.body() = R"({"id":"x"})";
    http::Context ctx{req, {}, "/x", "", ""};
    // The body is valid and the decoder ignores it, so the 422 can only come from the returned
    // failure.
    auto out = http::decode_body(ctx, [](const rt::json::Json&) -> rt::Result<int> {
        return rt::Failure("invalid value for `id`").context("record_id");
    });
    ASSERT_TRUE(std::holds_alternative<http::Response>(out));
    EXPECT_EQ(std::get<http::Response>(out).result_int(), 422u);
    EXPECT_EQ(std::get<http::Response>(out).body(),
              "Failed to deserialize the JSON body into the target type: record_id: invalid value for `id`");
}

}  // namespace
