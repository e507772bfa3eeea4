// Fuzzes the query-string reader and percent decoding that every query and path parameter goes through.
// Whatever a query decodes to must come back the same after encoding it again, and every byte string must
// survive percent-encoding and decoding unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "rt/encoding.hpp"
#include "rt/http.hpp"

namespace {

using fuzz_support::percent_encode;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    for (bool plus : {false, true}) {
        auto round = rt::http::percent_decode(percent_encode(text), plus);
        if (!round || *round != text) __builtin_trap();
        auto decoded = rt::http::percent_decode(text, plus);
        // Decoding never makes text longer, and text without escapes decodes to itself.
        if (decoded && decoded->size() > text.size()) __builtin_trap();
        if (text.find('%') == std::string_view::npos && (!plus || text.find('+') == std::string_view::npos) &&
            (!decoded || *decoded != text))
            __builtin_trap();
    }

    auto q = rt::http::parse_query(text);
    if (!q) {
        if (q.error().message.empty()) __builtin_trap();
        return 0;
    }
    std::string again;
    for (const auto& [k, v] : *q) {
        if (!rt::is_valid_utf8(k) || !rt::is_valid_utf8(v)) __builtin_trap();
        if (!again.empty()) again += '&';
        again += percent_encode(k) + "=" + percent_encode(v);
    }
    auto back = rt::http::parse_query(again);
    if (!back || *back != *q) __builtin_trap();
    return 0;
}
