// Validity of Ed25519 public keys as compressed curve points.
#pragma once

#include <array>
#include <cstdint>

namespace rt {

// True when the 32 bytes decompress to a point of the Ed25519 curve. Decompression works as the common
// implementations do: bit 255 is the sign of x, the remaining 255 bits are y taken modulo p (a non-canonical
// y is reduced, not refused), and the point exists when (y^2 - 1) / (d*y^2 + 1) is a square. Small-order
// points are valid here; x = 0 with the sign bit set is accepted as x = 0.
bool is_valid_ed25519_point(const std::array<std::uint8_t, 32>& compressed);

}  // namespace rt
