// Ticket verification against a bare OpenSSL Ed25519 verification of the same bytes, and one durable
// provision into a store of 10,000 entries.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <openssl/evp.h>
#include <vector>

#include "broker_store.hpp"
#include "broker_ticket.hpp"
#include "credential_cache.hpp"
#include "rt/encoding.hpp"

namespace {
using Clock = std::chrono::steady_clock;

// Takes the vector by value so that sorting leaves the caller's samples in order. With an even
// count it returns the upper of the two middle values: 20 samples give index 10, the eleventh
// smallest. The vector must not be empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Pads the number to twelve digits, so 42 ends in 000000000042 and different non-negative numbers
// give different ids. The result of parse is dereferenced unchecked, which relies on the text
// being well formed.
rt::Uuid uuid_of(int i) {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", i);
    return *rt::Uuid::parse(text);
}
}  // namespace

int main() {
    // A key pair and a signed ticket.
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(kctx);
    EVP_PKEY_keygen(kctx, &key);
    std::array<std::uint8_t, 32> pub{};
    std::size_t publen = pub.size();
    EVP_PKEY_get_raw_public_key(key, pub.data(), &publen);
    std::string claims =
        R"({"vault_id":"v","record_id":"00000000-0000-4000-8000-000000000001","device_pubkey":"d",)"
        R"("role":"admin","exp_ms":99999999999999,"scope":"record"})";
    // The signature covers this base64url text, not the raw JSON, so both timed paths must verify
    // the encoded bytes.
    std::string body = rt::base64url_encode_nopad(rt::as_bytes(claims));
    std::array<std::uint8_t, 64> sig{};
    std::size_t siglen = sig.size();
    EVP_MD_CTX* sctx = EVP_MD_CTX_new();
    // The digest argument is null because Ed25519 hashes internally; OpenSSL accepts only the
    // one-shot sign and verify calls for it.
    EVP_DigestSignInit(sctx, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(sctx, sig.data(), &siglen, reinterpret_cast<const unsigned char*>(body.data()),
                   body.size());
    // The 64 signature bytes become 128 hex digits after the dot.
    std::string ticket = body + "." + rt::hex_lower(sig);

    const int n = 20000;
    std::vector<double> bare, full;
    // Both variants run back to back in every round, so slow drift of the machine affects them
    // about equally; the median of 15 rounds then drops outliers.
    for (int round = 0; round < 15; ++round) {
        auto t0 = Clock::now();
        for (int i = 0; i < n; ++i) {
            // The key and context are built anew for each verification, so the bare figure
            // includes importing the raw public key as well as the curve arithmetic.
            EVP_PKEY* pk = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size());
            EVP_MD_CTX* ctx = EVP_MD_CTX_new();
            EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pk);
            int ok = EVP_DigestVerify(ctx, sig.data(), sig.size(),
                                      reinterpret_cast<const unsigned char*>(body.data()), body.size());
            EVP_MD_CTX_free(ctx);
            EVP_PKEY_free(pk);
            // One failed verification ends the run, so no time is ever reported for work that was
            // rejected.
            if (ok != 1) return 1;
        }
        auto t1 = Clock::now();
        for (int i = 0; i < n; ++i)
            if (!broker_ticket::verify_ticket(ticket, pub, 0)) return 1;
        auto t2 = Clock::now();
        bare.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count() / n);
        full.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count() / n);
    }
    double b = median(bare), f = median(full);
    std::printf(
        "bare OpenSSL Ed25519 verify: %.2f us\nverify_ticket (decode + verify): %.2f us (%.3fx, target <= "
        "1.2x)\n",
        b, f, f / b);

    // A store of 10,000 entries, then timed provisions (each saves durably).
    auto dir = std::filesystem::temp_directory_path() / "zrs-bench-store";
    // Clears what an earlier run may have left behind, such as one that returned early from a
    // failed provision.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    broker_store::EntryMap entries;
    broker_store::BrokerEntry proto;
    proto.target = ssh_target::TargetHost{"10.0.0.1", 22, "admin"};
    // Sealed once and copied into all entries, since each seal costs an Argon2id run.
    proto.credential = credential_cache::CachedCredential::seal("bench", "secret");
    proto.host_key_fingerprint = std::string(43, 'A');
    for (int i = 0; i < 10000; ++i) entries.emplace(uuid_of(i), proto);
    broker_store::BrokerStore store((dir / "broker_store.json").string(), std::move(entries));
    std::vector<double> times;
    // Ids from 20000 up lie outside the 0 to 9999 already stored, so each provision adds a new
    // entry and the store grows from 10,000 to 10,020.
    for (int i = 0; i < 20; ++i) {
        auto t0 = Clock::now();
        if (!store.provision(uuid_of(20000 + i), proto)) return 1;
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::printf(
        "provision into 10,000 entries (durable save): median %.1f ms, max %.1f ms (target < 100 ms)\n",
        median(times), *std::max_element(times.begin(), times.end()));
    std::filesystem::remove_all(dir);
    return 0;
}
