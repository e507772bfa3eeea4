// Helpers shared by the fuzz targets.
#pragma once

#include <string>
#include <string_view>

namespace fuzz_support {

// Every byte but the unreserved ones as %XX, so the text holds no '&', '=', '+', '/' or '%' of its own.
inline std::string percent_encode(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

}  // namespace fuzz_support
