// Fuzzes the sealed-credential JSON form (as found in the broker store file); whatever is accepted must
// write back and read again the same. Opening is not fuzzed: each attempt costs a full key derivation.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "credential_cache.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = rt::json::parse_strict(text);
    if (!parsed) return 0;
    // A refusal is a value; an exception escaping from_json is a fault and ends the run.
    auto cred = credential_cache::CachedCredential::from_json(*parsed);
    if (!cred) return 0;
    auto back = rt::json::parse_strict(rt::json::dump_pretty(cred->to_json()));
    if (!back) __builtin_trap();
    auto again = credential_cache::CachedCredential::from_json(*back);
    if (!again || !(*again == *cred)) __builtin_trap();
    return 0;
}
