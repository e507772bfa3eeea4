// Fuzzes the banner check of VNC provisioning: whatever a server sends, the decoded text is valid UTF-8
// without trailing white space, a refusal names the address and carries the text in its quoted form, and
// the quoted form holds no raw control character. A crash or a broken promise traps.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "broker_vnc_routes.hpp"
#include "rt/encoding.hpp"

namespace {

bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string text = broker_vnc_routes::banner_text(bytes);
    if (!valid_utf8(text)) __builtin_trap();
    if (!text.empty()) {
        const char last = text.back();
        if (last == ' ' || (last >= '\t' && last <= '\r')) __builtin_trap();
    }
    const std::string quoted = rt::quoted(text);
    if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"' || !valid_utf8(quoted))
        __builtin_trap();
    for (const char c : quoted)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) __builtin_trap();
    auto checked = broker_vnc_routes::check_banner(bytes, "host:5900");
    if (checked) {
        if (*checked != text || !text.starts_with("RFB ")) __builtin_trap();
    } else if (checked.error().message !=
               "host:5900 answered, but did not send an RFB banner (got " + quoted + ")") {
        __builtin_trap();
    }
    return 0;
}
