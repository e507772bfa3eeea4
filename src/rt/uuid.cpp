/*
 * Turns UUID text into bytes and back: the text's length alone picks one of four accepted layouts,
 * each wrapper is stripped, and every layout ends in the same decoding of 32 bare digits.
 */
#include "rt/uuid.hpp"

#include <algorithm>

#include "rt/encoding.hpp"

namespace rt {

namespace {

// 32 hex digits into 16 bytes.
std::optional<Uuid> from_simple(std::string_view digits) {
    // Keeps the copy below within the 16 bytes: two digits make one byte.
    if (digits.size() != 32) return std::nullopt;
    auto bytes = hex_decode(digits);
    if (!bytes) return std::nullopt;
    Uuid u;
    std::copy(bytes->begin(), bytes->end(), u.bytes.begin());
    return u;
}

// 8-4-4-4-12 digits with hyphens exactly at their places.
std::optional<Uuid> from_hyphenated(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    std::string digits;
    digits.reserve(32);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        // Refuses both a hyphen elsewhere and another character at a hyphen's place, so 36 - 4 =
        // 32 characters remain.
        if (hyphen_place != (text[i] == '-')) return std::nullopt;
        if (!hyphen_place) digits.push_back(text[i]);
    }
    return from_simple(digits);
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
    switch (text.size()) {
        case 32:
            return from_simple(text);
        case 36:
            return from_hyphenated(text);
        case 38:
            if (text.front() != '{' || text.back() != '}') return std::nullopt;
            return from_hyphenated(text.substr(1, 36));
        case 45:
            if (!text.starts_with("urn:uuid:")) return std::nullopt;
            // The prefix, matched in lower case only, takes 9 of the 45 characters and leaves 36.
            return from_hyphenated(text.substr(9));
        default:
            return std::nullopt;
    }
}

std::string Uuid::to_string() const {
    const std::string hex = hex_lower(bytes);
    // Offsets count digits without hyphens; the last group is the remaining 12.
    return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) +
           '-' + hex.substr(20);
}

}  // namespace rt
