// Fuzzes the strict JSON reader and the typed field readers that every request body goes through.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rt/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto classified = rt::json::parse_strict_with_fault(text);
    auto parsed = rt::json::parse_strict(text);
    // Both forms agree, and the whole text counts: a NUL byte anywhere is never JSON.
    if (parsed.ok() != classified.json.ok() ||
        parsed.ok() != (classified.fault == rt::json::ParseFault::none))
        __builtin_trap();
    if (parsed && text.find('\0') != std::string_view::npos) __builtin_trap();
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
