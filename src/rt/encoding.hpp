// Byte strings, text checks and the encodings the relay speaks (hex, base64 variants).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rt {

using Bytes = std::vector<std::uint8_t>;

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_text(std::span<const std::uint8_t> b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::string hex_lower(std::span<const std::uint8_t> data);
// Even number of hex digits in either case; nothing else.
std::optional<Bytes> hex_decode(std::string_view text);

// Standard alphabet. `pad` selects whether '=' padding is written.
std::string base64_encode(std::span<const std::uint8_t> data, bool pad = true);
// Standard alphabet with the padding required and canonical trailing bits.
std::optional<Bytes> base64_decode(std::string_view text);
// URL-safe alphabet without padding, strictly: no '=', no stray characters, canonical trailing bits.
std::string base64url_encode_nopad(std::span<const std::uint8_t> data);
std::optional<Bytes> base64url_decode_nopad(std::string_view text);

// The code point of UTF-8 text at `i` (< text.size()), with `i` advanced past it. An ill-formed sequence
// (overlong forms, surrogates and values past U+10FFFF included) gives nullopt, with `i` advanced past its
// maximal subpart: the longest prefix that could still have begun a valid sequence, at least one byte. A
// lossy decoder takes each nullopt as one kReplacementCharacter, which is the Unicode recommended practice
// ("\xE2\x82" is one U+FFFD, "\xC0\x80" two); a strict one stops at the first.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& i);
inline constexpr char32_t kReplacementCharacter = 0xFFFD;
// Appends the UTF-8 form of `cp` (a Unicode scalar value).
void append_utf8(std::string& out, char32_t cp);
// Whether `c` has the Unicode White_Space property.
bool is_white_space(char32_t c);

bool is_valid_utf8(std::string_view text);
// Trims white space in the Unicode sense (White_Space property) from both ends of UTF-8 text.
std::string_view trim(std::string_view text);
// Debug-quoted form: double quotes, backslash before '"' and '\\', escapes for control characters.
std::string quoted(std::string_view text);

// Secure random bytes from the operating system; a failure is a broken invariant.
void random_fill(std::span<std::uint8_t> out);
template <std::size_t N>
std::array<std::uint8_t, N> random_array();

}  // namespace rt

#include <array>
template <std::size_t N>
std::array<std::uint8_t, N> rt::random_array() {
    std::array<std::uint8_t, N> a{};
    random_fill(a);
    return a;
}
