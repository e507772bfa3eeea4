// The relay's two clocks: the monotonic rt::Clock, and the wall clock as its records and tickets see it.
#pragma once

#include <chrono>
#include <cstdint>

namespace rt {

// Monotonic time: deadlines, idle times, expiries and pacing.
using Clock = std::chrono::steady_clock;

// Signed 64-bit milliseconds since the Unix epoch, 0 before the epoch, read at each call. Tickets, grants,
// share-link claims and revocations and recording names use it; idle times, expiries and pacing use the
// monotonic rt::Clock.
inline std::int64_t now_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

}  // namespace rt
