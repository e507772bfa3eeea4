// Sealing secrets with an operator passphrase: Argon2id key derivation and AES-256-GCM.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "rt/encoding.hpp"
#include "rt/failure.hpp"
#include "rt/json.hpp"

namespace credential_cache {

using Key = std::array<std::uint8_t, 32>;
using Salt = std::array<std::uint8_t, 16>;
using Nonce = std::array<std::uint8_t, 12>;

// The one failure text of decryption; it names no cause on purpose.
inline constexpr std::string_view kDecryptFailed =
    "decryption failed \xe2\x80\x94 wrong passphrase or corrupted entry";

// Argon2id (v0x13, 19456 KiB, 2 passes, 1 lane) over the passphrase and salt. Deterministic and costly
// (about 19 MiB and tens of milliseconds). The salt must have at least 8 bytes.
Key derive_key(std::string_view passphrase, std::span<const std::uint8_t> salt);

struct Encrypted {
    Nonce nonce;
    rt::Bytes ciphertext;  // encrypted bytes followed by the 16-byte tag
};

// AES-256-GCM under a fresh random nonce, no associated data.
Encrypted encrypt(const Key& key, std::span<const std::uint8_t> plaintext);
// Decryption and tag check; any failure gives kDecryptFailed.
rt::Result<rt::Bytes> decrypt(const Key& key, const Nonce& nonce, std::span<const std::uint8_t> ciphertext);

// A secret text sealed with a passphrase; carries everything needed to open it except the passphrase.
struct CachedCredential {
    Salt salt{};
    Nonce nonce{};
    rt::Bytes ciphertext;

    // Fresh salt and nonce on every call.
    static CachedCredential seal(std::string_view passphrase, std::string_view plaintext);
    rt::Result<std::string> open(std::string_view passphrase) const;

    // {"salt":[..],"nonce":[..],"ciphertext":[..]}, bytes as integers.
    [[nodiscard]] rt::json::OJson to_json() const;
    // The object form (any key order, unknown keys ignored) or the array [salt, nonce, ciphertext]; the
    // failure names the offending member.
    static rt::Result<CachedCredential> from_json(const rt::json::Json& j);

    bool operator==(const CachedCredential&) const = default;
};

}  // namespace credential_cache
