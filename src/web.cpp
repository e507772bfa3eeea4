/*
 * Turns the rows of files() into HTTP answers and routes. router() and route_patterns() both
 * expand the table through patterns_of(), so what is registered and what is listed stay in step. A
 * registered handler calls serve(), which picks content type, policy and caching from the file's
 * kind.
 */
#include "web.hpp"

#include <string>

#include "rt/failure.hpp"

namespace web {

namespace http = rt::http;
namespace bhttp = boost::beast::http;

namespace {

// Handlers take no input and build their answer on the spot; the router's handler type is a coroutine.
rt::Task<http::Reply> respond(const File* file) {
    co_return serve(*file);
}

// The patterns `file` is served at: its path and, for a page, its path followed by one segment.
std::vector<std::string> patterns_of(const File& file) {
    std::vector<std::string> out{std::string(file.path)};
    // A path "/x/" also gives "/x/:ticket", so a page's path has to end in a slash for the segment
    // to stand on its own.
    if (file.kind == Kind::page) out.push_back(out.front() + ":ticket");
    return out;
}

}  // namespace

http::Streamed asset(std::string_view body, std::string_view content_type, bool cacheable) {
    if (!valid_header_value(content_type))
        rt::broken_invariant("web: a content type is no valid header value");
    // 11 is how Beast writes HTTP version 1.1.
    http::Response r{http::Status::ok, 11};
    r.set(bhttp::field::content_type, content_type);
    r.set(bhttp::field::cache_control, cacheable ? kCacheable : kNoStore);
    return http::view_body(std::move(r), body);
}

http::Streamed secured_page_with_csp(std::string_view html, std::string_view policy) {
    if (!valid_header_value(policy)) rt::broken_invariant("web: a page policy is no valid header value");
    // Pages go out as no-store, so a page row's `cacheable` has no effect.
    http::Streamed s = asset(html, kHtml, false);
    s.head.set("Content-Security-Policy", policy);
    s.head.set("X-Frame-Options", "DENY");
    s.head.set("X-Content-Type-Options", "nosniff");
    s.head.set("Referrer-Policy", "no-referrer");
    return s;
}

http::Streamed serve(const File& file) {
    switch (file.kind) {
        case Kind::page:
            return secured_page_with_csp(file.bytes(), PAGE_CSP);
        case Kind::component_page:
            return secured_page_with_csp(file.bytes(), RD_PAGE_CSP);
        case Kind::script:
            return asset(file.bytes(), kJavaScript, file.cacheable);
        case Kind::style:
            return asset(file.bytes(), kCss, file.cacheable);
    }
    rt::broken_invariant("web: a served file of no known kind");
}

std::vector<std::string> route_patterns() {
    std::vector<std::string> out;
    for (const auto& file : files()) {
        auto patterns = patterns_of(file);
        out.insert(out.end(), patterns.begin(), patterns.end());
    }
    return out;
}

http::Router router() {
    http::Router r;
    for (const auto& file : files()) {
        // The handler keeps this pointer, so the table behind files() must outlive the router and
        // must not move.
        const File* f = &file;
        for (auto pattern : patterns_of(file))
            r.get(
                std::move(pattern), [f](http::Context&) { return respond(f); }, http::Router::Params::unread);
    }
    return r;
}

}  // namespace web
