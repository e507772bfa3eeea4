// Record IDs: 128-bit UUIDs in the textual forms clients send.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rt {

// A record ID. Parses the hyphenated form (either case), 32 digits without hyphens, the braced form and the
// URN form; always written hyphenated in lower case.
struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    static std::optional<Uuid> parse(std::string_view text);
    std::string to_string() const;

    friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

}  // namespace rt
