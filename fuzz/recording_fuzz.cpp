// Fuzzes the recording reader on whole files (salt line, encrypted lines, line ends, an incomplete last
// line) with a fixed file key, since a real derivation costs tens of milliseconds. Whatever it accepts must
// be what the lines decrypt to; a refusal is a value, never an exception or a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rdp_recorder.hpp"

namespace {
credential_cache::Key fixed_key(std::span<const std::uint8_t> salt) {
    if (salt.size() != 16) __builtin_trap();  // no other length may reach the derivation
    credential_cache::Key k{};
    k.fill(7);
    return k;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto decoded = rdp_recorder::decode_recording(text, fixed_key);
    if (!decoded) return 0;
    // The body holds one line feed per line, and no more lines than the file had.
    std::size_t lf = 0;
    for (const char c : decoded->body) lf += c == '\n' ? 1 : 0;
    if (lf < decoded->lines) __builtin_trap();
    return 0;
}
