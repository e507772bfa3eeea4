// Access tickets signed by a key of the test's own: an Ed25519 key pair made per signer, and the ticket
// form the relay verifies (base64url of the claims' JSON without padding, ".", the signature in hex).
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <openssl/evp.h>
#include <string>

#include "rt/encoding.hpp"

namespace test_tickets {

struct Signer {
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key{nullptr, EVP_PKEY_free};
    std::array<std::uint8_t, 32> public_key{};

    Signer() {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY* raw = nullptr;
        if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &raw) != 1) std::abort();
        EVP_PKEY_CTX_free(ctx);
        key.reset(raw);
        std::size_t len = public_key.size();
        if (EVP_PKEY_get_raw_public_key(raw, public_key.data(), &len) != 1) std::abort();
    }

    // The ticket of `claims_json`, as it stands.
    std::string sign(const std::string& claims_json) const {
        const std::string piece = rt::base64url_encode_nopad(rt::as_bytes(claims_json));
        std::array<std::uint8_t, 64> sig{};
        std::size_t len = sig.size();
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        if (EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key.get()) != 1 ||
            EVP_DigestSign(ctx, sig.data(), &len, reinterpret_cast<const unsigned char*>(piece.data()),
                           piece.size()) != 1)
            std::abort();
        EVP_MD_CTX_free(ctx);
        return piece + "." + rt::hex_lower(sig);
    }
};

}  // namespace test_tickets
