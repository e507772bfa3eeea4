// Fuzzes the route matcher with a table like the relay's: any verb and path must match without crashing,
// the outcome must be consistent (a handler only on a known path, an Allow list exactly when the path is
// known but the verb is not), and a matched route's parameters must be UTF-8 that, encoded again into the
// route's pattern, matches the same route with the same parameters.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "rt/encoding.hpp"
#include "rt/http.hpp"

namespace {

namespace http = rt::http;

// A handler that says which pattern it was registered for.
struct Tag {
    // Position of the route's row in kTable, which leads from a matched handler back to its
    // pattern, verb and websocket flag.
    std::size_t index;
    // Gives Tag the call shape the router accepts as a handler. The fuzzer only inspects the
    // stored Tag and does not run it.
    rt::Task<http::Reply> operator()(http::Context&) const { co_return http::empty(http::Status::ok); }
};

// One row of the table; a path segment that starts with a colon is a parameter, and the rest of
// the segment is its name.
struct Pattern {
    http::Verb verb;
    bool websocket;
    const char* path;
};

constexpr Pattern kTable[] = {
    {http::Verb::get, false, "/healthz"},
    {http::Verb::get, false, "/s/"},
    {http::Verb::get, false, "/s/:ticket"},
    {http::Verb::get, false, "/r/"},
    {http::Verb::get, false, "/r/:ticket"},
    {http::Verb::get, false, "/v/"},
    {http::Verb::get, false, "/v/:ticket"},
    {http::Verb::get, false, "/rd/"},
    {http::Verb::get, false, "/rd/rd.js"},
    {http::Verb::get, false, "/web/terminal.js"},
    {http::Verb::get, false, "/web/style.css"},
    {http::Verb::get, true, "/v1/session"},
    {http::Verb::get, true, "/v1/bridge"},
    {http::Verb::post, false, "/v1/web-rdp/session"},
    {http::Verb::get, true, "/v1/web-rdp"},
    {http::Verb::post, false, "/v1/broker/provision"},
    {http::Verb::post, false, "/v1/broker/deprovision"},
    {http::Verb::get, true, "/v1/broker/connect"},
    {http::Verb::post, false, "/v1/broker/rdp/provision"},
    {http::Verb::get, true, "/v1/broker/rdp"},
    {http::Verb::post, false, "/v1/broker/vnc/provision"},
    {http::Verb::get, false, "/v1/broker/vnc"},
    {http::Verb::get, false, "/v1/broker/rdp/recordings"},
    {http::Verb::get, false, "/v1/broker/rdp/recordings/:record_id/:filename"},
    {http::Verb::get, false, "/v1/broker/sessions"},
    {http::Verb::post, false, "/v1/broker/sessions/:session_id/terminate"},
    {http::Verb::post, false, "/v1/broker/share-links/revoke"},
    {http::Verb::post, false, "/v1/broker/share-links/:jti/revoke"},
};

// Built on the first call and reused for every later input, so an input costs only the matching.
// Each handler carries the index of its own row.
const http::Router& router() {
    static const http::Router r = [] {
        http::Router out;
        for (std::size_t i = 0; i < std::size(kTable); ++i) {
            const auto& p = kTable[i];
            // Tested before the verb, because websocket rows also hold the GET verb and would
            // otherwise be registered as plain GET routes.
            if (p.websocket) {
                out.websocket(p.path, Tag{i});
            } else if (p.verb == http::Verb::get) {
                out.get(p.path, Tag{i});
            } else {
                // Takes every remaining row, so a row with a verb other than GET or POST needs its
                // own branch here.
                out.post(p.path, Tag{i});
            }
        }
        return out;
    }();
    return r;
}

// Splits at each slash after the leading one and keeps empty segments: "/s/:ticket" gives "s" and
// ":ticket", "/s/" gives "s" and "". The path must not be empty, since its first character is
// dropped unchecked.
std::vector<std::string_view> segments(std::string_view path) {
    std::vector<std::string_view> out;
    path.remove_prefix(1);
    for (;;) {
        auto slash = path.find('/');
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) return out;
        path.remove_prefix(slash + 1);
    }
}

using fuzz_support::percent_encode;

// Items are split at bare commas and compared exactly: "GET,HEAD" passes, while "GET, HEAD" fails
// on the item " HEAD".
bool allow_is_well_formed(std::string_view allow) {
    if (allow.empty()) return false;
    while (!allow.empty()) {
        auto comma = allow.find(',');
        auto item = allow.substr(0, comma);
        if (item != "GET" && item != "HEAD" && item != "POST") return false;
        if (comma == std::string_view::npos) break;
        allow.remove_prefix(comma + 1);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static constexpr std::array kVerbs = {http::Verb::get,  http::Verb::post,    http::Verb::head,
                                          http::Verb::put,  http::Verb::delete_, http::Verb::options,
                                          http::Verb::patch};
    if (size == 0) return 0;
    // The first byte picks the verb, modulo seven: 9 gives index 2, HEAD. Verbs that no row uses
    // exercise the Allow list.
    const http::Verb verb = kVerbs[data[0] % kVerbs.size()];
    // May be empty, lack a leading slash or hold any bytes.
    std::string_view path(reinterpret_cast<const char*>(data + 1), size - 1);

    const auto& r = router();
    auto m = r.match(verb, path);
    if (m.handler != nullptr && !m.path_known) __builtin_trap();
    if (!m.path_known && !m.allow.empty()) __builtin_trap();
    if (m.path_known && m.handler == nullptr && !allow_is_well_formed(m.allow)) __builtin_trap();
    // Bad encoding may be reported only together with the route whose parameters failed to decode.
    if (m.bad_encoding && m.handler == nullptr) __builtin_trap();
    if (m.handler == nullptr || m.bad_encoding) return 0;

    const Tag* tag = m.handler->target<Tag>();
    if (tag == nullptr) __builtin_trap();
    const Pattern& p = kTable[tag->index];
    // The verb must be the row's own, so a HEAD request handed a GET row's handler traps as well.
    if (p.verb != verb || m.websocket != p.websocket) __builtin_trap();

    // Put the decoded parameters back into the pattern, encoded: the same route, the same values.
    std::string again;
    std::size_t next = 0;
    for (auto seg : segments(p.path)) {
        again += '/';
        if (!seg.empty() && seg.front() == ':') {
            // Parameters must come in pattern order, named without the colon.
            if (next >= m.params.size() || m.params[next].first != seg.substr(1)) __builtin_trap();
            const auto& value = m.params[next++].second;
            if (value.empty() || !rt::is_valid_utf8(value)) __builtin_trap();
            // A raw slash inside a value would split it into two segments, so the value goes back
            // encoded.
            again += percent_encode(value);
        } else {
            again += seg;
        }
    }
    // Catches parameters beyond those the pattern names.
    if (next != m.params.size()) __builtin_trap();
    auto back = r.match(verb, again);
    if (back.handler == nullptr || back.bad_encoding || back.handler->target<Tag>()->index != tag->index ||
        back.params != m.params)
        __builtin_trap();
    return 0;
}
