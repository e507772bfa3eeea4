/*
 * Seals a text credential under a passphrase and opens it again. Sealing draws a random salt,
 * derives a key from it with Argon2id and encrypts with AES-256-GCM under a random nonce; the
 * record keeps salt, nonce and ciphertext, and opening derives the same key from the stored salt.
 * The JSON functions carry those three fields as arrays of byte values. Failures while encrypting
 * or deriving a key end in rt::broken_invariant, whereas decryption and decoding return theirs to
 * the caller.
 */
#include "credential_cache.hpp"

#include <algorithm>
#include <argon2.h>
#include <climits>
#include <memory>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

namespace credential_cache {

namespace {

// These costs are not stored in the record. Changing one derives a different key from the same
// passphrase and salt, so credentials sealed before the change no longer open.
constexpr std::uint32_t kArgonPasses = 2;
constexpr std::uint32_t kArgonMemoryKib = 19456;
constexpr std::uint32_t kArgonLanes = 1;
constexpr std::size_t kTagLen = 16;

// Frees the context on every return path, including the many early failures in decrypt.
struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

[[noreturn]] void encrypt_failed() {
    ERR_clear_error();
    rt::broken_invariant("aes-gcm encrypt failed");
}

// Every failure in decrypt gives this same message, so a caller cannot tell a wrong passphrase
// from altered or truncated data.
rt::Failure decrypt_failed() {
    // Leave no error behind on this thread's queue for unrelated OpenSSL users.
    ERR_clear_error();
    return rt::Failure(std::string(kDecryptFailed));
}

template <std::size_t N>
std::array<std::uint8_t, N> read_fixed(const rt::json::Json& v, std::string_view what) {
    if (!v.is_array())
        throw rt::json::DecodeError("invalid type for `" + std::string(what) + "`: expected an array");
    // An exact length is required before the loop, so v[i] stays within the array and no element
    // of out is left at its initial zero.
    if (v.size() != N) {
        throw rt::json::DecodeError("invalid length for `" + std::string(what) + "`: expected " +
                                    std::to_string(N) + " elements, found " + std::to_string(v.size()));
    }
    std::array<std::uint8_t, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = rt::json::as_u8(v[i], what);
    return out;
}

// Accepts any length, even zero; a ciphertext too short to hold a tag is refused later, by
// decrypt.
rt::Bytes read_bytes(const rt::json::Json& v, std::string_view what) {
    if (!v.is_array())
        throw rt::json::DecodeError("invalid type for `" + std::string(what) + "`: expected an array");
    rt::Bytes out;
    out.reserve(v.size());
    for (const auto& e : v) out.push_back(rt::json::as_u8(e, what));
    return out;
}

// N is deduced from the span, so this serves the fixed-size salt and nonce as well as the
// ciphertext, whose span has a dynamic extent. Bytes 0x0a 0xff become [10,255].
template <std::size_t N>
rt::json::OJson byte_array(std::span<const std::uint8_t, N> bytes) {
    auto arr = rt::json::OJson::array();
    for (auto b : bytes) arr.push_back(static_cast<unsigned>(b));
    return arr;
}

}  // namespace

Key derive_key(std::string_view passphrase, std::span<const std::uint8_t> salt) {
    Key key{};
    int rc = argon2id_hash_raw(kArgonPasses, kArgonMemoryKib, kArgonLanes, passphrase.data(),
                               passphrase.size(), salt.data(), salt.size(), key.data(), key.size());
    if (rc != ARGON2_OK) rt::broken_invariant("argon2 failed");
    return key;
}

Encrypted encrypt(const Key& key, std::span<const std::uint8_t> plaintext) {
    Encrypted out;
    // GCM must not see the same nonce twice under one key, so each call draws its own.
    rt::random_fill(out.nonce);
    // OpenSSL takes lengths as int. Leaving room for the tag caps the plaintext at 2147483631
    // bytes, and the sealed result then still passes the size check in decrypt.
    if (plaintext.size() > static_cast<std::size_t>(INT_MAX) - kTagLen) encrypt_failed();

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) encrypt_failed();
    // The cipher is chosen first without key or nonce, because the nonce length has to be set
    // before the nonce itself is passed in.
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) encrypt_failed();
    const int nonce_len = static_cast<int>(out.nonce.size());
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, nonce_len, nullptr) != 1) encrypt_failed();
    if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), out.nonce.data()) != 1) encrypt_failed();

    // GCM output is as long as its input, and the tag follows it: 20 bytes of text give 36 bytes,
    // with the tag at offset 20. Empty text gives the tag alone.
    out.ciphertext.resize(plaintext.size() + kTagLen);
    int len = 0;
    int total = 0;
    if (!plaintext.empty()) {
        if (EVP_EncryptUpdate(ctx.get(), out.ciphertext.data(), &len, plaintext.data(),
                              static_cast<int>(plaintext.size())) != 1)
            encrypt_failed();
        total = len;
    }
    // Writes no further bytes in GCM mode but completes the tag, so it has to run before the tag
    // is fetched.
    if (EVP_EncryptFinal_ex(ctx.get(), out.ciphertext.data() + total, &len) != 1) encrypt_failed();
    total += len;
    if (static_cast<std::size_t>(total) != plaintext.size()) encrypt_failed();
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen),
                            out.ciphertext.data() + total) != 1)
        encrypt_failed();
    return out;
}

rt::Result<rt::Bytes> decrypt(const Key& key, const Nonce& nonce, std::span<const std::uint8_t> ciphertext) {
    // The lower bound keeps the subtraction below from wrapping around. Exactly 16 bytes is valid
    // and stands for an empty plaintext.
    if (ciphertext.size() < kTagLen || ciphertext.size() > static_cast<std::size_t>(INT_MAX)) {
        return decrypt_failed();
    }
    const std::size_t body_len = ciphertext.size() - kTagLen;

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return decrypt_failed();
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1)
        return decrypt_failed();
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1)
        return decrypt_failed();
    if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1)
        return decrypt_failed();

    rt::Bytes plain(body_len);
    int len = 0;
    int total = 0;
    if (body_len > 0) {
        const int body = static_cast<int>(body_len);
        // The bytes written here are not yet authenticated and must not leave this function until
        // the final call below has accepted the tag.
        if (EVP_DecryptUpdate(ctx.get(), plain.data(), &len, ciphertext.data(), body) != 1) {
            return decrypt_failed();
        }
        total = len;
    }
    // The tag is set from a copy: OpenSSL's interface takes a non-const pointer.
    std::array<std::uint8_t, kTagLen> tag{};
    std::copy(ciphertext.end() - kTagLen, ciphertext.end(), tag.begin());
    // The expected tag must be set before EVP_DecryptFinal_ex, which compares it with the computed
    // one.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen), tag.data()) != 1)
        return decrypt_failed();
    if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + total, &len) != 1) {
        // On a tag mismatch the buffer holds unverified output, so it is wiped before being
        // released.
        OPENSSL_cleanse(plain.data(), plain.size());
        return decrypt_failed();
    }
    return plain;
}

CachedCredential CachedCredential::seal(std::string_view passphrase, std::string_view plaintext) {
    CachedCredential c;
    rt::random_fill(c.salt);
    // The salt must be filled first: open derives its key from the stored salt and has to arrive
    // at the same one.
    Key key = derive_key(passphrase, c.salt);
    Encrypted enc = encrypt(key, rt::as_bytes(plaintext));
    OPENSSL_cleanse(key.data(), key.size());
    c.nonce = enc.nonce;
    c.ciphertext = std::move(enc.ciphertext);
    return c;
}

rt::Result<std::string> CachedCredential::open(std::string_view passphrase) const {
    Key key = derive_key(passphrase, salt);
    auto plain = decrypt(key, nonce, ciphertext);
    // Wiped before the result is examined, so the key is cleared on failure as well as on success.
    // OPENSSL_cleanse is used because a plain memset on a dying buffer may be optimised away.
    OPENSSL_cleanse(key.data(), key.size());
    if (!plain) return plain.error();
    std::string text(rt::as_text(*plain));
    // The text has been copied out, so the intermediate buffer is cleared; the returned string is
    // then the caller's to look after.
    OPENSSL_cleanse(plain->data(), plain->size());
    if (!rt::is_valid_utf8(text)) {
        OPENSSL_cleanse(text.data(), text.size());
        return rt::fail("decrypted credential was not valid UTF-8");
    }
    return text;
}

rt::json::OJson CachedCredential::to_json() const {
    rt::json::OJson j = rt::json::OJson::object();
    j["salt"] = byte_array(std::span<const std::uint8_t, 16>(salt));
    j["nonce"] = byte_array(std::span<const std::uint8_t, 12>(nonce));
    j["ciphertext"] = byte_array(std::span<const std::uint8_t>(ciphertext));
    return j;
}

namespace {

// Takes either an object with named members or an array in the order salt, nonce, ciphertext;
// to_json writes the object form. Errors are thrown as DecodeError.
CachedCredential read_credential(const rt::json::Json& j) {
    CachedCredential c;
    if (j.is_array()) {
        if (j.size() != 3) {
            throw rt::json::DecodeError("invalid length for `credential`: expected 3 elements, found " +
                                        std::to_string(j.size()));
        }
        c.salt = read_fixed<16>(j[0], "salt");
        c.nonce = read_fixed<12>(j[1], "nonce");
        c.ciphertext = read_bytes(j[2], "ciphertext");
        return c;
    }
    if (!j.is_object()) {
        throw rt::json::DecodeError("invalid type for `credential`: expected an object or an array");
    }
    // Returns a reference into j, so nothing is copied before the readers check type and length.
    auto required = [&j](std::string_view key) -> const rt::json::Json& {
        const rt::json::Json* m = rt::json::member(j, key);
        if (m == nullptr) throw rt::json::DecodeError("missing field `" + std::string(key) + "`");
        return *m;
    };
    c.salt = read_fixed<16>(required("salt"), "salt");
    c.nonce = read_fixed<12>(required("nonce"), "nonce");
    c.ciphertext = read_bytes(required("ciphertext"), "ciphertext");
    return c;
}

}  // namespace

// Checks shape only. Whether the ciphertext is genuine shows when open is called with the
// passphrase.
rt::Result<CachedCredential> CachedCredential::from_json(const rt::json::Json& j) {
    return rt::json::decode_value(j, read_credential);
}

}  // namespace credential_cache
