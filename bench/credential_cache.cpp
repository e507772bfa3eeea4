// seal and open must each cost one Argon2id run and nothing more: measured side by side with a bare
// argon2id_hash_raw of the same parameters, interleaved so that machine noise hits all three alike.
#include "credential_cache.hpp"

#include <algorithm>
#include <argon2.h>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {
using Clock = std::chrono::steady_clock;

// Sorts its own copy and needs at least one value. The default 30 rounds give index 15, the upper
// middle one.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}
}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 30;
    const std::string pass = "benchmark passphrase";
    const std::string secret = "target password";
    std::vector<double> bare, seal, open;
    // Made before the loop to supply the bare hash with a salt of the same length that seal uses.
    auto sealed = credential_cache::CachedCredential::seal(pass, secret);
    for (int i = 0; i < rounds; ++i) {
        std::uint8_t out[32];
        auto t0 = Clock::now();
        // Two passes over 19456 KiB with one lane and a 32-byte output. The ratios mean something
        // only while these match the parameters seal and open use.
        argon2id_hash_raw(2, 19456, 1, pass.data(), pass.size(), sealed.salt.data(), sealed.salt.size(), out,
                          32);
        auto t1 = Clock::now();
        auto s = credential_cache::CachedCredential::seal(pass, secret);
        auto t2 = Clock::now();
        // Opens the value sealed in this same round, so the check below also proves the round trip
        // before the times are kept.
        auto o = s.open(pass);
        auto t3 = Clock::now();
        if (!o || *o != secret) {
            std::fprintf(stderr, "open failed\n");
            return 1;
        }
        bare.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        seal.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
        open.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
    }
    // Each ratio divides by the bare median: at 20 ms bare, seal and open may take up to 22 ms.
    // Missing the target changes the printed text, not the exit status.
    double b = median(bare), s = median(seal), o = median(open);
    std::printf(
        "argon2id_hash_raw median %.2f ms\nseal median %.2f ms (%.3fx)\nopen median %.2f ms (%.3fx)\n", b, s,
        s / b, o, o / b);
    std::printf("target: seal and open at most 1.1x: %s\n",
                (s / b <= 1.1 && o / b <= 1.1) ? "met" : "NOT met");
    return 0;
}
