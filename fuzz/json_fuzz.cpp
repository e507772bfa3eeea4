// Fuzzes the strict JSON reader and the typed field readers that every request body goes through.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rt/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = rt::json::parse_strict(text);
    if (!parsed || !parsed->is_object()) return 0;
    try {
        (void)rt::json::opt_string(*parsed, "a");
        (void)rt::json::opt_u64(*parsed, "b");
        (void)rt::json::opt_i64(*parsed, "c");
        (void)rt::json::opt_u16(*parsed, "d");
        (void)rt::json::opt_bool(*parsed, "e");
    } catch (const rt::json::DecodeError&) {}
    // Whatever is accepted must come back out as text that is accepted again.
    auto again = rt::json::parse_strict(parsed->dump());
    if (!again) __builtin_trap();
    return 0;
}
