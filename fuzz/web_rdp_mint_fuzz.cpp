// Fuzzes the body of POST /v1/web-rdp/session, read as the route reads it: strict JSON, then the mint
// request, then the target address and the pinned fingerprint it is turned into. Any text gives a request
// or a failure with a message, never a crash; a request that is read reads back the same from its object
// form and from its array form; the address is the trimmed host and the port (3389 when absent); the
// fingerprint holds no colon, blank or upper-case letter.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rt/encoding.hpp"
#include "rt/json.hpp"
#include "web_rdp.hpp"

namespace {

using rt::json::OJson;

template <class T>
OJson or_null(const std::optional<T>& v) {
    return v ? OJson(*v) : OJson(nullptr);
}

bool same(const web_rdp::MintRequest& a, const web_rdp::MintRequest& b) {
    return a.id == b.id && a.password == b.password && a.expected_cert_sha256 == b.expected_cert_sha256 &&
           a.target_host == b.target_host && a.target_port == b.target_port;
}

void check_round_trip(const web_rdp::MintRequest& req) {
    OJson obj = OJson::object();
    obj["id"] = req.id;
    obj["password"] = req.password;
    obj["expected_cert_sha256"] = or_null(req.expected_cert_sha256);
    obj["target_host"] = or_null(req.target_host);
    obj["target_port"] = or_null(req.target_port);
    OJson arr = OJson::array({req.id, req.password, or_null(req.expected_cert_sha256),
                              or_null(req.target_host), or_null(req.target_port)});
    for (const auto& form : {obj, arr}) {
        auto parsed = rt::json::parse_strict(rt::json::dump(form));
        if (!parsed) __builtin_trap();
        auto back = web_rdp::decode_mint_request(*parsed);
        if (!back || !same(*back, req)) __builtin_trap();
    }
}

void check_address(const web_rdp::MintRequest& req) {
    auto address = web_rdp::target_address(req);
    const std::string_view host = req.target_host ? rt::trim(*req.target_host) : std::string_view{};
    if (host.empty()) {
        if (address) __builtin_trap();
        return;
    }
    const std::string want =
        std::string(host) + ":" + std::to_string(req.target_port.value_or(web_rdp::kDefaultTargetPort));
    if (!address || *address != want) __builtin_trap();
}

void check_fingerprint(std::string_view expected) {
    const std::string fp = web_rdp::normalize_fingerprint(expected);
    if (fp.size() > expected.size()) __builtin_trap();
    for (const char c : fp)
        if (c == ':' || c == ' ' || (c >= 'A' && c <= 'Z')) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    check_fingerprint(text);
    auto parsed = rt::json::parse_strict(text);
    if (!parsed) return 0;
    auto req = web_rdp::decode_mint_request(*parsed);
    if (!req) {
        if (req.error().message.empty()) __builtin_trap();
        return 0;
    }
    check_round_trip(*req);
    check_address(*req);
    if (req->expected_cert_sha256) check_fingerprint(*req->expected_cert_sha256);
    return 0;
}
