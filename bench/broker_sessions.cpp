// The admin's session list: 1,000 sessions of one vault among 10,000 in the store, read from the store and
// rendered as the JSON the route answers (target: median under 5 ms).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <malloc.h>
#include <string>
#include <vector>

#include "broker_routes.hpp"
#include "session.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Sorts its own copy. For the 300 rounds it returns index 150, the upper of the two middle values;
// an empty vector is not allowed.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    // The allocator as the relay's main sets it up: blocks below 1 MiB come from the heap.
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
    constexpr int kSessions = 10000;
    constexpr int kVaults = 10;  // 1,000 sessions each
    session::Store store;
    const auto now = Clock::now();
    for (int i = 0; i < kSessions; ++i) {
        session::RelaySession s;
        s.owner = "device-" + std::to_string(i % 97) + "-pubkey-0123456789abcdef0123456789abcdef";
        s.target = {"db-" + std::to_string(i % 300) + ".internal.example", 22,
                    "user" + std::to_string(i % 50)};
        char vault[40];
        // The remainder spreads sessions evenly over the vaults: sessions 3, 13, 23 and so on land
        // in vault 3, which makes 1,000 of 10,000.
        std::snprintf(vault, sizeof vault, "00000000-0000-4000-8000-%012d", i % kVaults);
        s.vault_id = vault;
        char record[40];
        std::snprintf(record, sizeof record, "11111111-0000-4000-8000-%012d", i);
        s.record_id = record;
        s.scrollback = std::make_shared<session::Scrollback>();
        s.last_seen = std::make_shared<session::LastSeen>();
        // Gives each session a different age, so the list isn't all ties: session 3 was last seen
        // 111 ms ago and session 9999 369,963 ms ago, below the point where the remainder would
        // wrap.
        s.last_seen->at = now - std::chrono::milliseconds(i * 37 % 900000);
        // Only the first half of the pair is kept; the other is destroyed at the end of this
        // statement.
        s.kill_tx = rt::watch<session::KillSignal>(std::nullopt).first;
        // The largest product, 9999 * 7919 = 79,182,081, fits an int and stays under one day in
        // milliseconds, so start times are distinct too.
        s.started_at_ms = 1'700'000'000'000 + (i * 7919) % 86'400'000;
        store.insert("page-session-" + std::to_string(i) + "-0123456789abcdef", std::move(s));
    }
    // Must match the format used when filling the store, with a suffix from 0 to 9, or the size
    // check below fails.
    const std::string vault = "00000000-0000-4000-8000-000000000003";

    std::vector<double> observe, render, total;
    std::size_t bytes = 0;
    for (int round = 0; round < 300; ++round) {
        const auto t0 = Clock::now();
        auto list = broker_routes::observe_sessions(store, vault, Clock::now());
        const auto t1 = Clock::now();
        const std::string json = broker_routes::sessions_json(list);
        const auto t2 = Clock::now();
        // Checked after the last clock reading, so it costs no measured time; a wrong count ends
        // the run without a figure.
        if (list.size() != kSessions / kVaults) return 1;
        bytes = json.size();
        observe.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        render.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
        total.push_back(std::chrono::duration<double, std::milli>(t2 - t0).count());
    }
    std::printf(
        "session list, 1,000 of 10,000 sessions (%zu bytes of JSON): median %.3f ms (store and sort %.3f ms, "
        "JSON %.3f ms; target < 5 ms)\n",
        bytes, median(total), median(observe), median(render));
    return 0;
}
