// The browser side of the relay: the pages, their scripts and style sheets and the browser libraries they
// load, all compiled into the program (nothing is read from disk) and served byte for byte by a stateless
// router that start-up merges into the route table. The handlers read nothing from the request: a page's
// ticket segment is there only for the page's own script, which reads it from the address bar.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rt/http.hpp"

namespace web {

// A header value may hold tab and the visible ASCII characters 0x20 to 0x7E, nothing else.
constexpr bool valid_header_value(std::string_view value) {
    for (char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if (u != '\t' && (u < 0x20 || u > 0x7E)) return false;
    }
    return true;
}

// The policy of the terminal, RDP canvas and VNC pages: scripts and connections only from the relay's own
// origin (the WebSockets go back to the relay itself), inline styles for the terminal emulator.
inline constexpr std::string_view PAGE_CSP =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self'; "
    "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
// The policy of the RDP component page: PAGE_CSP plus what the component needs for its WebAssembly core
// (a data: URL inside the bundle), its canvas images and its workers.
inline constexpr std::string_view RD_PAGE_CSP =
    "default-src 'none'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
    "connect-src 'self' data:; img-src 'self' data: blob:; worker-src 'self' blob:; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'";
static_assert(PAGE_CSP.size() == 174);
static_assert(RD_PAGE_CSP.size() == 230);
static_assert(valid_header_value(PAGE_CSP) && valid_header_value(RD_PAGE_CSP));

inline constexpr std::string_view kCacheable = "public, max-age=86400";
inline constexpr std::string_view kNoStore = "no-store";
inline constexpr std::string_view kHtml = "text/html; charset=utf-8";
inline constexpr std::string_view kJavaScript = "text/javascript; charset=utf-8";
inline constexpr std::string_view kCss = "text/css; charset=utf-8";

// 200 with `body` as it stands (sent from where it lies, never copied: the embedded files are static) and,
// in this order, Content-Type `content_type` and Cache-Control (kCacheable
// when `cacheable`, else kNoStore). The server adds Content-Length and Date after them. A content type that
// is no valid header value is a programming error (rt::broken_invariant).
rt::http::Streamed asset(std::string_view body, std::string_view content_type, bool cacheable);

// asset(html, kHtml, false) followed by Content-Security-Policy `policy`, X-Frame-Options "DENY",
// X-Content-Type-Options "nosniff" and Referrer-Policy "no-referrer", in this order.
rt::http::Streamed secured_page_with_csp(std::string_view html, std::string_view policy);

// What a served file is, which fixes its content type and its page headers.
enum class Kind {
    page,            // an HTML page with PAGE_CSP, at its path and at its path followed by one segment
    component_page,  // an HTML page with RD_PAGE_CSP, at its path alone
    script,          // kJavaScript
    style,           // kCss
};

// One served file: a row of the list ZRS_WEB_FILES in CMakeLists.txt, which the build turns into the table
// files() and the embedded bytes.
struct File {
    std::string_view path;  // the route
    Kind kind;
    bool cacheable;           // kCacheable, else kNoStore
    std::string_view source;  // the file served: below the source directory, or when bundled below the build
    bool bundled;             // made by the build (a bundle of ZRS_WEB_BUNDLES)
    const char* begin;
    const char* end;

    std::string_view bytes() const { return {begin, static_cast<std::size_t>(end - begin)}; }
};

// Every served file, in the order of the route table (defined in the generated web_files.cpp).
std::span<const File> files();

// The answer for `file`: asset() of its bytes, or for a page secured_page_with_csp() with its policy. It
// takes no input: every answer is a constant.
rt::http::Streamed serve(const File& file);

// Every page route and file route, GET (and so HEAD) only, in the order of the route table. A page path
// takes any single non-empty segment after it as it stands (never refused for its encoding, never read);
// a second segment, or a missing trailing slash, matches no route.
rt::http::Router router();

// The patterns router() registers, in its order (both walk files()).
std::vector<std::string> route_patterns();

}  // namespace web
