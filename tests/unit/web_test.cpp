// The page service: which paths it answers, the exact headers of pages and files, and that every answer is
// the file in the source tree byte for byte (the test reads the disk; the program never does).
#include "web.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cctype>
#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "test_files.hpp"

namespace {

namespace http = rt::http;
using Headers = std::vector<std::pair<std::string, std::string>>;

const std::string kSource = ZRS_SOURCE_DIR;

struct Served {
    bool matched = false;
    bool bad_encoding = false;
    http::Response res;          // the streamed head with the pieces gathered into its body
    const char* data = nullptr;  // where the one piece of the body lies
};

// The head of a streamed answer with its pieces as the body, as a client receives it; checks that the
// pieces add up to the announced length and that the body comes in one piece, the bytes where they lie.
http::Response gathered(http::Streamed s, const char** data = nullptr) {
    http::Response res = s.head;
    boost::asio::io_context io;
    for (int i = 0;; ++i) {
        auto piece = boost::asio::co_spawn(io, s.next(), boost::asio::use_future);
        io.restart();
        io.run();
        auto got = piece.get();
        EXPECT_TRUE(got.ok());
        if (!got || got->empty()) break;
        EXPECT_EQ(i, 0) << "the body comes in one piece";
        if (data != nullptr) *data = got->data();
        res.body().append(*got);
    }
    EXPECT_EQ(res.body().size(), s.length);
    return res;
}

// Matches `path` in the page router and runs its handler, as the server would for a GET.
Served get(std::string_view path, http::Verb verb = http::Verb::get) {
    static const http::Router router = web::router();
    Served out;
    auto m = router.match(verb, path);
    out.matched = m.handler != nullptr;
    out.bad_encoding = m.bad_encoding;
    if (!out.matched) return out;
    http::Request req{verb, std::string(path), 11};
    http::Context ctx{req, std::move(m.params), std::string(path), "", ""};
    boost::asio::io_context io;
    auto reply = boost::asio::co_spawn(io, (*m.handler)(ctx), boost::asio::use_future);
    io.run();
    out.res = gathered(std::get<http::Streamed>(reply.get()), &out.data);
    return out;
}

Headers headers_of(const http::Response& res) {
    Headers out;
    for (const auto& f : res) out.emplace_back(std::string(f.name_string()), std::string(f.value()));
    return out;
}

const Headers kPageHeaders = {
    {"Content-Type", "text/html; charset=utf-8"},
    {"Cache-Control", "no-store"},
    {"Content-Security-Policy", std::string(web::PAGE_CSP)},
    {"X-Frame-Options", "DENY"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
};

bool ends_with(std::string_view s, std::string_view end) {
    return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

// Every row of the served-file table, at its path: the file on disk byte for byte (a bundle as the build
// wrote it), with the content type its name gives, cached only when it is a published library file, and
// with the page headers exactly when it is a page.
TEST(WebRoutes, EveryFileIsServedAsOnDiskWithItsTypeAndCachePolicy) {
    ASSERT_FALSE(web::files().empty());
    for (const auto& f : web::files()) {
        const std::string path(f.path);
        const std::string source(f.source);
        const auto s = get(path);
        ASSERT_TRUE(s.matched) << path;
        EXPECT_EQ(s.res.result(), http::Status::ok) << path;
        const std::string disk =
            test_files::read_file((f.bundled ? std::string(ZRS_BINARY_DIR) : kSource) + "/" + source);
        ASSERT_FALSE(disk.empty()) << source;
        EXPECT_TRUE(s.res.body() == disk) << path << " differs from " << source;
        // Every answer is sent from the one embedded copy, never from a copy of its own.
        EXPECT_EQ(get(path).data, s.data) << path;
        EXPECT_EQ(s.data, f.begin) << path;
        const bool page = f.kind == web::Kind::page || f.kind == web::Kind::component_page;
        EXPECT_EQ(page, ends_with(source, ".html")) << path;
        if (page) {
            Headers want = kPageHeaders;
            if (f.kind == web::Kind::component_page) want[2].second = std::string(web::RD_PAGE_CSP);
            EXPECT_EQ(headers_of(s.res), want) << path;
            continue;
        }
        const char* type =
            ends_with(source, ".css") ? "text/css; charset=utf-8" : "text/javascript; charset=utf-8";
        EXPECT_TRUE(ends_with(source, ".css") || ends_with(source, ".js")) << source;
        const bool library = !f.bundled && source.rfind("web/node_modules/", 0) == 0;
        const char* cache = library ? "public, max-age=86400" : "no-store";
        // A script or style sheet gets these two headers and nothing else (no policy, no frame options).
        EXPECT_EQ(headers_of(s.res), (Headers{{"Content-Type", type}, {"Cache-Control", cache}})) << path;
    }
    // The three files of the terminal emulator are the cacheable ones; the bundles, built from libraries
    // too, must match the page's own module and are never cached.
    std::vector<std::string_view> cacheable;
    for (const auto& f : web::files())
        if (f.cacheable) cacheable.push_back(f.path);
    EXPECT_EQ(cacheable,
              (std::vector<std::string_view>{"/web/xterm.js", "/web/xterm.css", "/web/addon-fit.js"}));
}

TEST(WebRoutes, PagesAreIdenticalForAnySingleSegment) {
    std::vector<const web::File*> pages;
    for (const auto& f : web::files())
        if (f.kind == web::Kind::page) pages.push_back(&f);
    ASSERT_EQ(pages.size(), 3u) << "the terminal, RDP canvas and VNC pages";
    // Escapes that do not decode, bytes that are no UTF-8, an escaped slash: the segment is never read, so
    // none of them may change the answer (nor be refused as a bad parameter).
    const char* segments[] = {"eyJhbGciOi.abc123", "%zz",      "%",   "%ff%fe", "a%2Fb",
                              "%E2%80%94",         "\xc3\x28", "a+b", "...",    "~"};
    for (const web::File* p : pages) {
        const std::string prefix(p->path);
        const auto base = get(prefix);
        ASSERT_TRUE(base.matched) << prefix;
        EXPECT_EQ(headers_of(base.res), kPageHeaders) << prefix;
        EXPECT_TRUE(base.res.body() == test_files::read_file(kSource + "/" + std::string(p->source)))
            << p->source;
        for (const char* seg : segments) {
            const std::string path = prefix + seg;
            const auto s = get(path);
            ASSERT_TRUE(s.matched) << path;
            EXPECT_FALSE(s.bad_encoding) << path;
            EXPECT_EQ(headers_of(s.res), kPageHeaders) << path;
            EXPECT_TRUE(s.res.body() == base.res.body()) << path;
            EXPECT_EQ(s.res.body().find(seg), std::string::npos) << "the segment is echoed: " << path;
        }
    }
    // Three pages, three bodies: no page route answers with another page.
    EXPECT_NE(get("/r/").res.body(), get("/s/").res.body());
    EXPECT_NE(get("/v/").res.body(), get("/s/").res.body());
    EXPECT_NE(get("/v/").res.body(), get("/r/").res.body());
}

// The router registers the table's rows in their order, each at its path and a page also at its path
// followed by one segment, and nothing else.
TEST(WebRoutes, RowsFollowTheRouteTableOrder) {
    std::vector<std::string> want;
    for (const auto& f : web::files()) {
        want.emplace_back(f.path);
        if (f.kind == web::Kind::page) want.push_back(std::string(f.path) + ":ticket");
    }
    EXPECT_EQ(web::route_patterns(), want);
    for (const auto& pattern : web::route_patterns()) {
        std::string path(pattern);
        if (const auto at = path.find(":ticket"); at != std::string::npos) path.replace(at, 7, "tkt");
        EXPECT_TRUE(get(path).matched) << pattern;
    }
}

TEST(WebRoutes, UnknownPathsAndOtherMethodsMatchNothing) {
    const char* unmatched[] = {
        "/s",
        "/s/a/b",
        "/s//",
        "/s/a/",
        "/web/",
        "/web/app.js/",
        "/web/nothing.js",
        "/r",
        "/r/a/b",
        "/r/a/",
        "/web/rdp.js/",
        "/web/rdp.html",
        "/v",
        "/v/a/b",
        "/v/a/",
        "/v//",
        "/web/vnc.html",
        "/web/novnc.js/",
        "/web/noVNC.js",
        "/web/novnc_js.js",
        "/rd",
        "/rd/tkt",
        "/rd/a/b",
        "/rd//",
        "/rd/rd.js/",
        "/rd/rd.html",
        "/web/rd.js",
        "/WEB/app.js",
        "/web/app.js%00",
        "/RD/",
    };
    for (const char* path : unmatched) EXPECT_FALSE(get(path).matched) << path;
    // GET only: a POST to a page is a known path with another method.
    const http::Router router = web::router();
    for (const char* path :
         {"/s/tkt", "/r/tkt", "/web/rdp.js", "/v/tkt", "/web/novnc.js", "/rd/", "/rd/rd.js"}) {
        const auto post = router.match(http::Verb::post, path);
        EXPECT_EQ(post.handler, nullptr) << path;
        EXPECT_TRUE(post.path_known) << path;
        EXPECT_EQ(post.allow, "GET,HEAD") << path;
    }
}

// The component page has no ticket variant and carries the component policy; its bundle is built at build
// time, so the test checks what makes it the bundle: the page module at its end and the component inside.
TEST(WebRoutes, ComponentPageAndBundle) {
    Headers page_headers = kPageHeaders;
    page_headers[2].second = std::string(web::RD_PAGE_CSP);
    const auto page = get("/rd/");
    ASSERT_TRUE(page.matched);
    EXPECT_EQ(page.res.result(), http::Status::ok);
    EXPECT_EQ(headers_of(page.res), page_headers);
    EXPECT_NE(page.res["Content-Security-Policy"], web::PAGE_CSP);
    EXPECT_TRUE(page.res.body() == test_files::read_file(kSource + "/web/rd.html"));
    EXPECT_NE(page.res.body().find(R"(<script type="module" src="/rd/rd.js" crossorigin></script>)"),
              std::string::npos);

    const auto bundle = get("/rd/rd.js");
    ASSERT_TRUE(bundle.matched);
    EXPECT_EQ(bundle.res.result(), http::Status::ok);
    EXPECT_EQ(headers_of(bundle.res),
              (Headers{{"Content-Type", "text/javascript; charset=utf-8"}, {"Cache-Control", "no-store"}}));
    const std::string& js = bundle.res.body();
    EXPECT_TRUE(js == test_files::read_file(std::string(ZRS_BINARY_DIR) + "/web/rd_js.js"));
    // The component's element, its WebAssembly core as a data: URL, its licence line, then the page module.
    const auto element = js.find(R"(customElements.define("iron-remote-desktop")");
    const auto wasm = js.find("data:application/wasm;base64,");
    const auto licence = js.find("MIT OR Apache-2.0");
    const auto page_module = js.find("function sessionToken(");
    ASSERT_NE(element, std::string::npos);
    ASSERT_NE(wasm, std::string::npos);
    ASSERT_NE(page_module, std::string::npos);
    EXPECT_LT(licence, element);
    EXPECT_LT(element, page_module);
    EXPECT_LT(wasm, page_module);
    EXPECT_EQ(js.find("node_modules/", page_module), std::string::npos);
    EXPECT_NE(js.find("function startPage(", page_module), std::string::npos);
}

// The client library is made by the build from noVNC's modules: one script module that exports the RFB class
// by name and as its default, sets the global NoVNC, keeps noVNC's licence notice at its top, and (like every
// file that must match the page's own script) is never cached.
TEST(WebRoutes, NoVncBundleExportsRfbAndCarriesItsLicence) {
    const auto s = get("/web/novnc.js");
    ASSERT_TRUE(s.matched);
    EXPECT_EQ(headers_of(s.res),
              (Headers{{"Content-Type", "text/javascript; charset=utf-8"}, {"Cache-Control", "no-store"}}));
    const std::string& body = s.res.body();
    ASSERT_GT(body.size(), 100000u) << "the whole client, not a stub";
    EXPECT_EQ(body.rfind("/*! noVNC 1.7.0, ", 0), 0u) << body.substr(0, 80);
    const std::string banner = body.substr(0, body.find("*/"));
    EXPECT_NE(banner.find("Mozilla Public License 2.0"), std::string::npos) << banner;
    EXPECT_NE(body.find("Permission is hereby granted"), std::string::npos) << "pako's MIT notice";
    // Minified names are the bundler's choice: find the class's name through the global, then the exports.
    const std::string global = "globalThis.NoVNC=";
    const auto at = body.find(global);
    ASSERT_NE(at, std::string::npos);
    auto end = at + global.size();
    while (end < body.size() &&
           (std::isalnum(static_cast<unsigned char>(body[end])) || body[end] == '_' || body[end] == '$'))
        ++end;
    const std::string cls = body.substr(at + global.size(), end - at - global.size());
    ASSERT_FALSE(cls.empty());
    const auto exp = body.rfind("export{");
    ASSERT_NE(exp, std::string::npos);
    const std::string exports = body.substr(exp, body.find('}', exp) - exp + 1);
    EXPECT_NE(exports.find(cls + " as RFB"), std::string::npos) << exports << " / " << cls;
    EXPECT_NE(exports.find(" as default"), std::string::npos) << exports;
    // The library's own top-level await stays a top-level await: the page's import waits for it.
    EXPECT_NE(body.find("await"), std::string::npos);
}

// The VNC page loads exactly its two style sheets and its two module scripts, in this order, and no
// classic script: a module that imports the library is what makes the page wait for it.
TEST(WebRoutes, VncPageLoadsItsSheetsAndModulesInOrder) {
    const std::string html = get("/v/").res.body();
    const char* in_order[] = {
        R"(<link rel="stylesheet" href="/web/app.css">)",
        R"(<link rel="stylesheet" href="/web/vnc.css">)",
        R"(<script type="module" src="/web/boot.js"></script>)",
        R"(<script type="module" src="/web/vnc.js"></script>)",
    };
    std::size_t from = 0;
    for (const char* tag : in_order) {
        const auto at = html.find(tag, from);
        ASSERT_NE(at, std::string::npos) << tag;
        from = at + 1;
    }
    std::size_t scripts = 0;
    for (auto at = html.find("<script"); at != std::string::npos; at = html.find("<script", at + 1))
        ++scripts;
    EXPECT_EQ(scripts, 2u);
    EXPECT_EQ(html.find("/web/novnc.js"), std::string::npos) << "only vnc.js loads the library";
    EXPECT_NE(get("/web/vnc.js").res.body().find("from '/web/novnc.js'"), std::string::npos);
    const std::string boot = get("/web/boot.js").res.body();
    EXPECT_NE(boot.rfind("import ", 0), 0u) << "the watchdog imports nothing";
    EXPECT_EQ(boot.find("\nimport "), std::string::npos) << "the watchdog imports nothing";
    EXPECT_EQ(boot.find("import("), std::string::npos) << "the watchdog imports nothing";
}

TEST(WebPolicies, ComponentPolicyIsThePagePolicyWithItsFourAdditions) {
    EXPECT_EQ(web::PAGE_CSP.size(), 174u);
    EXPECT_EQ(web::RD_PAGE_CSP.size(), 230u);
    std::string derived(web::PAGE_CSP);
    auto insert_after = [&](std::string_view anchor, std::string_view what) {
        const auto at = derived.find(anchor);
        ASSERT_NE(at, std::string::npos) << anchor;
        derived.insert(at + anchor.size(), what);
    };
    insert_after("script-src 'self'", " 'wasm-unsafe-eval'");
    insert_after("connect-src 'self'", " data:");
    insert_after("img-src 'self' data:", " blob:");
    insert_after("img-src 'self' data: blob:;", " worker-src 'self' blob:;");
    EXPECT_EQ(derived, web::RD_PAGE_CSP);
}

TEST(WebHeaders, ValuesOutsideTabAndVisibleAsciiAreProgrammingErrors) {
    struct Case {
        std::string value;
        bool valid;
    };
    const Case cases[] = {
        {"", true},      {"a\tb c~", true},      {std::string(1, '\x7e'), true},
        {"a\rb", false}, {"a\nb", false},        {std::string(1, '\x1f'), false},
        {"\x7f", false}, {"caf\xc3\xa9", false}, {std::string("a\0b", 3), false},
    };
    for (const auto& c : cases) EXPECT_EQ(web::valid_header_value(c.value), c.valid) << c.value;
    EXPECT_THROW(web::asset("x", "text/plain\r\nSet-Cookie: a=b", false), rt::BrokenInvariant);
    EXPECT_THROW(web::secured_page_with_csp("x", "default-src 'none'\n"), rt::BrokenInvariant);
    const auto page = gathered(web::secured_page_with_csp("<p>", web::RD_PAGE_CSP));
    EXPECT_EQ(page["Content-Security-Policy"], web::RD_PAGE_CSP);
    EXPECT_EQ(page.body(), "<p>");
}

}  // namespace
