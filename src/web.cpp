#include "web.hpp"

#include <cstddef>
#include <string>

#include "rt/failure.hpp"

// The files themselves: bytes between the symbols zrs_web_<name> and zrs_web_<name>_end, which the build
// generates from the list ZRS_WEB_FILES in CMakeLists.txt (a name here that the list lacks fails the link).
#define ZRS_WEB_FILE(name)                                                        \
    extern "C" __attribute__((visibility("hidden"))) const char zrs_web_##name[]; \
    extern "C" __attribute__((visibility("hidden"))) const char zrs_web_##name##_end[];
ZRS_WEB_FILE(terminal_html)
ZRS_WEB_FILE(app_js)
ZRS_WEB_FILE(app_css)
ZRS_WEB_FILE(xterm_js)
ZRS_WEB_FILE(xterm_css)
ZRS_WEB_FILE(addon_fit_js)
ZRS_WEB_FILE(rdp_html)
ZRS_WEB_FILE(rdp_js)
ZRS_WEB_FILE(rdp_css)
ZRS_WEB_FILE(vnc_html)
ZRS_WEB_FILE(vnc_js)
ZRS_WEB_FILE(boot_js)
ZRS_WEB_FILE(vnc_css)
ZRS_WEB_FILE(novnc_js)
ZRS_WEB_FILE(rd_html)
ZRS_WEB_FILE(rd_js)
#undef ZRS_WEB_FILE

namespace web {

namespace http = rt::http;
namespace bhttp = boost::beast::http;

namespace {

std::string_view bytes(const char* begin, const char* end) {
    return {begin, static_cast<std::size_t>(end - begin)};
}

// Handlers take no input and build their answer on the spot; the router's handler type is a coroutine.
rt::Task<http::Reply> respond(http::Streamed (*serve)()) {
    co_return serve();
}

struct Route {
    std::string_view pattern;
    http::Streamed (*serve)();
};

// The order of the route table.
constexpr Route kRoutes[] = {
    {"/s/", page},
    {"/s/:ticket", page},
    {"/web/app.js", app_js},
    {"/web/app.css", app_css},
    {"/web/xterm.js", xterm_js},
    {"/web/xterm.css", xterm_css},
    {"/web/addon-fit.js", addon_fit_js},
    {"/r/", rdp_page},
    {"/r/:ticket", rdp_page},
    {"/web/rdp.js", rdp_js},
    {"/web/rdp.css", rdp_css},
    {"/v/", vnc_page},
    {"/v/:ticket", vnc_page},
    {"/web/vnc.js", vnc_js},
    {"/web/boot.js", boot_js},
    {"/web/vnc.css", vnc_css},
    {"/web/novnc.js", novnc_js},
    {"/rd/", rd_page},
    {"/rd/rd.js", rd_js},
};

}  // namespace

http::Streamed asset(std::string_view body, std::string_view content_type, bool cacheable) {
    if (!rt::http::is_visible_ascii(content_type))
        rt::broken_invariant("web: a content type is no valid header value");
    http::Response r{http::Status::ok, 11};
    r.set(bhttp::field::content_type, content_type);
    r.set(bhttp::field::cache_control, cacheable ? kCacheable : kNoStore);
    return http::view_body(std::move(r), body);
}

http::Streamed secured_page_with_csp(std::string_view html, std::string_view policy) {
    if (!rt::http::is_visible_ascii(policy))
        rt::broken_invariant("web: a page policy is no valid header value");
    http::Streamed s = asset(html, kHtml, false);
    s.head.set("Content-Security-Policy", policy);
    s.head.set("X-Frame-Options", "DENY");
    s.head.set("X-Content-Type-Options", "nosniff");
    s.head.set("Referrer-Policy", "no-referrer");
    return s;
}

http::Streamed page() {
    return secured_page_with_csp(bytes(zrs_web_terminal_html, zrs_web_terminal_html_end), PAGE_CSP);
}
http::Streamed app_js() {
    return asset(bytes(zrs_web_app_js, zrs_web_app_js_end), kJavaScript, false);
}
http::Streamed app_css() {
    return asset(bytes(zrs_web_app_css, zrs_web_app_css_end), kCss, false);
}
http::Streamed xterm_js() {
    return asset(bytes(zrs_web_xterm_js, zrs_web_xterm_js_end), kJavaScript, true);
}
http::Streamed xterm_css() {
    return asset(bytes(zrs_web_xterm_css, zrs_web_xterm_css_end), kCss, true);
}
http::Streamed addon_fit_js() {
    return asset(bytes(zrs_web_addon_fit_js, zrs_web_addon_fit_js_end), kJavaScript, true);
}

http::Streamed rdp_page() {
    return secured_page_with_csp(bytes(zrs_web_rdp_html, zrs_web_rdp_html_end), PAGE_CSP);
}
http::Streamed rdp_js() {
    return asset(bytes(zrs_web_rdp_js, zrs_web_rdp_js_end), kJavaScript, false);
}
http::Streamed rdp_css() {
    return asset(bytes(zrs_web_rdp_css, zrs_web_rdp_css_end), kCss, false);
}

http::Streamed vnc_page() {
    return secured_page_with_csp(bytes(zrs_web_vnc_html, zrs_web_vnc_html_end), PAGE_CSP);
}
http::Streamed vnc_js() {
    return asset(bytes(zrs_web_vnc_js, zrs_web_vnc_js_end), kJavaScript, false);
}
http::Streamed boot_js() {
    return asset(bytes(zrs_web_boot_js, zrs_web_boot_js_end), kJavaScript, false);
}
http::Streamed vnc_css() {
    return asset(bytes(zrs_web_vnc_css, zrs_web_vnc_css_end), kCss, false);
}
http::Streamed novnc_js() {
    return asset(bytes(zrs_web_novnc_js, zrs_web_novnc_js_end), kJavaScript, false);
}
http::Streamed rd_page() {
    return secured_page_with_csp(bytes(zrs_web_rd_html, zrs_web_rd_html_end), RD_PAGE_CSP);
}
http::Streamed rd_js() {
    return asset(bytes(zrs_web_rd_js, zrs_web_rd_js_end), kJavaScript, false);
}

http::Router router() {
    http::Router r;
    for (const auto& route : kRoutes) {
        auto* serve = route.serve;
        r.get(
            std::string(route.pattern), [serve](http::Context&) { return respond(serve); },
            http::Router::Params::unread);
    }
    return r;
}

std::vector<std::string_view> route_patterns() {
    std::vector<std::string_view> out;
    for (const auto& route : kRoutes) out.push_back(route.pattern);
    return out;
}

}  // namespace web
