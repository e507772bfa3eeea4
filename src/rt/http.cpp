// Route matching and the request helpers; no Beast I/O here, so this file compiles quickly.
#include "rt/http.hpp"

#include <array>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <chrono>
#include <cstdio>

#include "rt/encoding.hpp"

namespace rt::http {

namespace {

// Splits at each '/' after dropping one leading slash, so "/a/b" gives {"a","b"}, "/a/" gives
// {"a",""}, and both "/" and "" give one empty segment. The result is never empty. Router::add and
// Router::match both use it, which is what makes patterns and request paths comparable segment by
// segment.
std::vector<std::string> split_path(std::string_view path) {
    std::vector<std::string> out;
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    for (;;) {
        auto slash = path.find('/');
        out.emplace_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

// The value 0 to 15 of a hex digit in either case, or -1 for any other character, which
// percent_decode takes as a broken escape.
int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // tolower is undefined for negative values other than EOF, hence the casts to unsigned char.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

// The 11 is HTTP/1.1; run_connection overwrites it with the request's version when it sends a
// routed answer. Content-Length and Date are left to finish_head.
Response text(Status status, std::string body) {
    Response r{status, 11};
    r.set(bhttp::field::content_type, kTextPlain);
    r.body() = std::move(body);
    return r;
}

Response json(Status status, const json::OJson& body) {
    Response r{status, 11};
    r.set(bhttp::field::content_type, "application/json");
    r.body() = json::dump(body);
    return r;
}

Response empty(Status status) {
    return Response{status, 11};
}

namespace {
// The view is a by-value parameter, so it is copied into the coroutine frame; the lambda in
// view_body stays a plain function and no suspended task refers back to its captures.
Task<Result<std::string_view>> give(std::string_view piece) {
    co_return piece;
}
}  // namespace

Streamed view_body(Response head, std::string_view bytes) {
    Streamed s{std::move(head), bytes.size(), {}};
    // The one piece is the whole of the bytes; the second call ends the body.
    s.next = [bytes, sent = false]() mutable {
        std::string_view piece = sent ? std::string_view{} : bytes;
        sent = true;
        return give(piece);
    };
    return s;
}

// Linear search; names are stored without the leading ':' of the pattern, and the first of two
// equal names wins.
std::optional<std::string_view> Context::param(std::string_view name) const {
    for (const auto& [k, v] : params)
        if (k == name) return std::string_view(v);
    return std::nullopt;
}

// The view points into `req`, so it is valid only as long as the request is.
std::optional<std::string_view> Context::header(std::string_view name) const {
    auto it = req.find(name);
    if (it == req.end()) return std::nullopt;
    return it->value();
}

std::optional<std::string_view> Context::raw_header(std::string_view name) const {
    if (auto raw = raw_field_value(head, name)) return raw;
    return header(name);
}

std::vector<std::string> Context::ws_protocols() const {
    std::vector<std::string> out;
    // Beast keeps fields of the same name next to each other, so the walk can stop at the first
    // field with another name.
    for (auto it = req.find(bhttp::field::sec_websocket_protocol);
         it != req.end() && it->name() == bhttp::field::sec_websocket_protocol; ++it)
        for (auto item : split_items(it->value()))
            if (!item.empty()) out.emplace_back(item);
    return out;
}

// Registration order matters: match takes the first route that fits, and a literal segment has no
// precedence over a `:param` one.
void Router::add(Verb verb, std::string pattern, Handler h, bool websocket, Params params, bool may_upgrade) {
    routes_.push_back({verb, split_path(pattern), std::move(h), websocket, params, may_upgrade});
}

// The merged routes go behind the ones already here, so on a conflict the existing route wins.
void Router::merge(Router&& other) {
    for (auto& r : other.routes_) routes_.push_back(std::move(r));
    other.routes_.clear();
}

// Tries every route even after a hit, because `allow` must list all methods of the path. HEAD is
// never looked up as such: run_connection passes GET for it. The returned handler pointer refers
// into routes_, so the router must not change while a Match is in use.
Router::Match Router::match(Verb verb, std::string_view path) const {
    Match m;
    auto segs = split_path(path);
    std::vector<std::string> allowed;
    for (const auto& r : routes_) {
        if (r.segments.size() != segs.size()) continue;
        std::vector<std::pair<std::string, std::string>> params;
        bool ok = true;
        bool bad = false;
        for (std::size_t i = 0; i < segs.size() && ok; ++i) {
            const auto& p = r.segments[i];
            if (!p.empty() && p.front() == ':') {
                // A parameter needs at least one character: "/users/" does not match "/users/:id".
                if (segs[i].empty()) {
                    ok = false;
                    break;
                }
                if (r.params == Params::unread) continue;
                // Decoding comes after splitting, so "a%2Fb" stays one segment and yields the
                // value "a/b". Literal segments are compared undecoded.
                auto decoded = percent_decode(segs[i], false);
                // A bad escape does not unmatch the route; the flag travels with the match and
                // run_connection answers 400 before the handler runs.
                if (!decoded || !is_valid_utf8(*decoded)) bad = true;
                params.emplace_back(p.substr(1), decoded.value_or(std::string{}));
            } else if (p != segs[i]) {
                ok = false;
            }
        }
        if (!ok) continue;
        // Set before the verb is compared: this is what separates a 405 (known path, other method)
        // from a 404.
        m.path_known = true;
        if (r.verb == Verb::get) {
            allowed.emplace_back("GET");
            allowed.emplace_back("HEAD");
        } else {
            allowed.emplace_back(std::string(bhttp::to_string(r.verb)));
        }
        // The null check keeps the first matching route; later ones only add to `allowed`.
        if (r.verb == verb && m.handler == nullptr) {
            m.handler = &r.handler;
            m.websocket = r.websocket;
            m.may_upgrade = r.may_upgrade;
            m.params = std::move(params);
            m.bad_encoding = bad;
        }
    }
    // Joins the methods without repeats: a GET and a POST route on one path give "GET,HEAD,POST".
    for (const auto& a : allowed) {
        if (m.allow.find(a) != std::string::npos) continue;
        if (!m.allow.empty()) m.allow += ',';
        m.allow += a;
    }
    return m;
}

std::string http_date(std::int64_t unix_secs) {
    static constexpr std::array<std::string_view, 7> kDays = {"Thu", "Fri", "Sat", "Sun",
                                                              "Mon", "Tue", "Wed"};
    static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    using namespace std::chrono;
    const sys_seconds t{seconds{unix_secs}};
    // floor rounds towards the past, so `t - day` is never negative, even for times before 1970.
    const auto day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss hms{t - day};
    // 1970-01-01 was a Thursday; the floor keeps the weekday right before the epoch too.
    const auto weekday_index = static_cast<std::size_t>(((day.time_since_epoch().count() % 7) + 7) % 7);
    char buf[40];
    // The names come from the tables above rather than strftime, so the process locale cannot
    // change them.
    std::snprintf(buf, sizeof buf, "%.3s, %02u %.3s %04d %02d:%02d:%02d GMT", kDays[weekday_index].data(),
                  static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1].data(),
                  static_cast<int>(ymd.year()), static_cast<int>(hms.hours().count()),
                  static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
    return buf;
}

std::optional<std::string> percent_decode(std::string_view s, bool plus_is_space) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%') {
            // Both digits must lie inside the input: "%4" fails here, while "%41" passes and
            // becomes 4 * 16 + 1 = 65, 'A'.
            if (i + 2 >= s.size()) return std::nullopt;
            int hi = hexval(s[i + 1]);
            int lo = hexval(s[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (c == '+' && plus_is_space) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Splits on '&' and '=' before decoding, so an escaped "%26" or "%3D" stays part of its key or
// value. Repeated keys are all kept, in order of arrival.
Result<Query> parse_query(std::string_view query) {
    Query out;
    while (!query.empty()) {
        auto amp = query.find('&');
        auto pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty()) continue;
        // Only the first '=' separates: "a=b=c" gives key "a" and value "b=c".
        auto eq = pair.find('=');
        auto k = percent_decode(pair.substr(0, eq), true);
        auto v =
            percent_decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
        if (!k || !v) return Failure("invalid percent-encoding in " + rt::quoted(pair));
        if (!is_valid_utf8(*k) || !is_valid_utf8(*v)) return Failure("invalid UTF-8 in " + rt::quoted(pair));
        out.emplace(std::move(*k), std::move(*v));
    }
    return out;
}

// A message "a" with causes "b" and "c" becomes the body "a: b: c". The text reaches the client as
// it stands.
Response refuse(Status status, const Failure& failure) {
    std::string body = failure.message;
    for (const auto& cause : failure.causes) {
        body += ": ";
        body += cause;
    }
    return text(status, std::move(body));
}

Response refuse(Status status, std::string_view message) {
    return refuse(status, Failure(std::string(message)));
}

Response query_rejection(const Failure& why) {
    return refuse(Status::bad_request, why.context("Failed to deserialize query string"));
}

Response query_rejection(std::string_view why) {
    return query_rejection(Failure(std::string(why)));
}

Response body_rejection(const Failure& why) {
    return refuse(Status::unprocessable_entity,
                  why.context("Failed to deserialize the JSON body into the target type"));
}

// The checks run in a fixed order, content type (415) before the body is parsed (400 or 422), so a
// body of another type is never parsed.
Extracted<json::Json> json_body(const Context& ctx) {
    auto ct = ctx.header("content-type");
    bool is_json = false;
    if (ct) {
        // Parameters after ';' are cut off, so "application/json; charset=utf-8" is accepted.
        auto mime = rt::trim(ct->substr(0, ct->find(';')));
        auto slash = mime.find('/');
        if (slash != std::string_view::npos) {
            auto type = mime.substr(0, slash);
            auto sub = mime.substr(slash + 1);
            is_json =
                iequals(type, "application") &&
                (iequals(sub, "json") || (sub.size() > 5 && iequals(sub.substr(sub.size() - 5), "+json")));
        }
    }
    if (!is_json)
        return refuse(Status::unsupported_media_type,
                      Failure("Expected request with `Content-Type: application/json`"));
    auto parsed = json::parse_strict_with_fault(ctx.req.body());
    // Must precede the general error check: a duplicate member also leaves an error in
    // `parsed.json`, and would otherwise be answered 400 instead of 422.
    if (parsed.fault == json::ParseFault::duplicate) return body_rejection(parsed.json.error());
    if (!parsed.json)
        return refuse(Status::bad_request,
                      parsed.json.error().context("Failed to parse the request body as JSON"));
    return std::move(*parsed.json);
}

}  // namespace rt::http
