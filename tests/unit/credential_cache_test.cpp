/*
 * Checks the credential cache layer by layer: key derivation from a passphrase, authenticated
 * encryption under that key, the sealed value that joins salt, nonce and ciphertext, and its JSON
 * form. Fixed vectors from other implementations pin the exact bytes, while round trips cover the
 * random parts that no fixed value can match. The vectors share a counting nonce and a salt text,
 * so known_sealed can put together a sealed value without calling seal. Failures are compared by
 * their full message text, so a changed wording in the library shows up here.
 */
#include "credential_cache.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <string>

#include "rt/encoding.hpp"
#include "rt/json.hpp"

namespace {

using credential_cache::CachedCredential;
using credential_cache::Key;
using credential_cache::Nonce;

// The result is dereferenced without a check, so callers must pass valid hex with an even number
// of digits.
rt::Bytes from_hex(std::string_view hex) {
    return *rt::hex_decode(hex);
}

// Callers pass exactly N characters: "zembrask-salt-16" has 16 and fits array_of<16>. A
// string_view made from a literal leaves out its terminating NUL, so that byte does not count.
template <std::size_t N>
std::array<std::uint8_t, N> array_of(std::string_view text) {
    std::array<std::uint8_t, N> a{};
    EXPECT_EQ(text.size(), N);
    std::copy(text.begin(), text.end(), a.begin());
    return a;
}

// Key 00 01 .. 1f and nonce 64 65 .. 6f, as used by the expected values below.
Key counting_key() {
    Key k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
    return k;
}
Nonce counting_nonce() {
    Nonce n{};
    // Runs from 100 to 111, the same bytes as range(100, 112) in the Python call that produced the
    // sealed value further down.
    for (std::size_t i = 0; i < n.size(); ++i) n[i] = static_cast<std::uint8_t>(100 + i);
    return n;
}

// The dash is written as its three UTF-8 bytes, so the text does not depend on the source file's
// encoding. In bytes it is 18 before the dash, 3 for the dash and 36 after it, 57 in all.
const std::string kDecryptFailed = "decryption failed \xe2\x80\x94 wrong passphrase or corrupted entry";

TEST(DeriveKey, MatchesIndependentArgon2id) {
    // Expected keys from two other implementations with the same parameters (Argon2id v19, 2 passes,
    // 19456 KiB, 1 lane, 32 bytes):
    //   echo -n 'correct horse battery staple' | argon2 zembrask-salt-16 -id -t 2 -k 19456 -p 1 -l 32 -r
    //   python3: cryptography's Argon2id(salt, length=32, iterations=2, lanes=1,
    //   memory_cost=19456).derive(pw)
    // (the command-line tool cannot read an empty password; the second row is from python3 only).
    struct Case {
        std::string passphrase;
        std::string salt;
        std::string key_hex;
    };
    const Case cases[] = {
        {"correct horse battery staple", "zembrask-salt-16",
         "84094b1ebc101f252b4a2c99073ffefe459a8109b01bc58ac62508a2e97b184f"},
        {"", "saltsaltsaltsalt", "eec85a441e25f6466323a9d5ffbdd735907fe23d6839d779c44cf0ebfb91a8e8"},
    };
    for (const auto& c : cases) {
        // The salt is passed as the raw bytes of its text, just as the argon2 command line takes
        // it.
        Key k = credential_cache::derive_key(c.passphrase, rt::as_bytes(c.salt));
        EXPECT_EQ(rt::hex_lower(k), c.key_hex);
    }
    // The same inputs must give the same key, or a stored value could never be opened again.
    EXPECT_EQ(credential_cache::derive_key("p", rt::as_bytes("saltsaltsaltsalt")),
              credential_cache::derive_key("p", rt::as_bytes("saltsaltsaltsalt")));
    // The salts differ in a single bit of the last byte, 't' being 0x74 and 'T' 0x54, so this also
    // shows that the end of the salt counts.
    EXPECT_NE(credential_cache::derive_key("p", rt::as_bytes("saltsaltsaltsalt")),
              credential_cache::derive_key("p", rt::as_bytes("saltsaltsaltsalT")));
}

TEST(Cipher, DecryptsIndependentAesGcmOutput) {
    // Ciphertexts with tag from python3 cryptography's AESGCM(key).encrypt(nonce, plaintext, None), identical
    // to node's createCipheriv('aes-256-gcm') update + final + getAuthTag, for the counting key and nonce.
    struct Case {
        std::string plaintext;
        // The encrypted bytes followed by the 16-byte tag. "hunter2" gives 7 + 16 = 23 bytes, or
        // 46 hex digits; the empty plaintext gives the tag alone, 32 digits.
        std::string ciphertext_hex;
    };
    const Case cases[] = {
        {"", "609bd50f6ad76df665f048ba8c5fd706"},
        {"hunter2", "206eb0121c9b6467b6f721bf2cbb23d5c486cade92b26e"},
        {"p\xc3\xa4ssw\xc3\xb6rd", "38d87a150a9e95284c06633f028643d83b73fac00afd59a3efdd"},
    };
    for (const auto& c : cases) {
        auto plain = credential_cache::decrypt(counting_key(), counting_nonce(), from_hex(c.ciphertext_hex));
        // An assertion, not an expectation, because the next line dereferences the result.
        ASSERT_TRUE(plain.ok()) << c.ciphertext_hex;
        EXPECT_EQ(rt::as_text(*plain), c.plaintext);
    }
}

TEST(Cipher, EncryptRoundTripsWithFreshNonces) {
    const Key key = counting_key();
    // The lengths sit around AES's 16-byte block, just below, at and just above it, with the empty
    // input and a long one at the ends.
    for (std::size_t len : {0u, 1u, 15u, 16u, 17u, 4096u}) {
        rt::Bytes plain(len, 0x5a);
        auto a = credential_cache::encrypt(key, plain);
        auto b = credential_cache::encrypt(key, plain);
        // GCM does not pad, so the ciphertext is as long as the plaintext plus the tag: 17 bytes
        // become 33.
        EXPECT_EQ(a.ciphertext.size(), len + 16);
        // The key and the plaintext are the same for both calls, so the nonce must come from
        // encrypt itself. Using a GCM nonce twice under one key would break both secrecy and the
        // tag.
        EXPECT_NE(a.nonce, b.nonce);
        auto back = credential_cache::decrypt(key, a.nonce, a.ciphertext);
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(*back, plain);
    }
}

TEST(Cipher, AnyAlterationFailsWithTheOneText) {
    const Key key = counting_key();
    const Nonce nonce = counting_nonce();
    // The sealed "hunter2" from the test above: bytes 0 to 6 are the body, 7 to 22 the tag.
    const rt::Bytes good = from_hex("206eb0121c9b6467b6f721bf2cbb23d5c486cade92b26e");
    Key other_key = key;
    other_key[31] ^= 1;
    Nonce other_nonce = nonce;
    other_nonce[0] ^= 0x80;
    rt::Bytes body_flip = good;
    body_flip[0] ^= 1;
    rt::Bytes tag_flip = good;
    tag_flip.back() ^= 1;
    // With 22 bytes left, the last 16 are still taken as a tag, but they now start one byte early
    // and cannot match.
    const rt::Bytes truncated(good.begin(), good.end() - 1);
    // One byte less than a tag, so there is no complete tag to split off; this must come back as
    // an error like the others.
    const rt::Bytes short_of_tag(good.begin(), good.begin() + 15);
    struct Case {
        const char* what;
        Key k;
        Nonce n;
        rt::Bytes c;
    };
    const Case cases[] = {
        {"wrong key", other_key, nonce, good},
        {"wrong nonce", key, other_nonce, good},
        {"body byte", key, nonce, body_flip},
        {"tag byte", key, nonce, tag_flip},
        {"truncated", key, nonce, truncated},
        {"shorter than a tag", key, nonce, short_of_tag},
        {"empty", key, nonce, {}},
    };
    for (const auto& c : cases) {
        auto r = credential_cache::decrypt(c.k, c.n, c.c);
        ASSERT_FALSE(r.ok()) << c.what;
        // One text for every cause: a caller cannot tell a wrong key from damaged data, and the
        // authentication tag cannot tell them apart either.
        EXPECT_EQ(r.error().message, kDecryptFailed) << c.what;
    }
    EXPECT_EQ(kDecryptFailed.size(), 57u);
    // Ties the library's constant to the literal spelled out here; comparing results with the
    // constant alone would let its wording change unnoticed.
    EXPECT_EQ(credential_cache::kDecryptFailed, kDecryptFailed);
}

// A sealed value built from independently computed parts: salt, nonce and
//   python3: AESGCM(Argon2id(salt=b'zembrask-salt-16', length=32, iterations=2, lanes=1, memory_cost=19456)
//            .derive(b'correct horse battery staple')).encrypt(bytes(range(100, 112)), b'ssh-password', None)
CachedCredential known_sealed() {
    CachedCredential c;
    c.salt = array_of<16>("zembrask-salt-16");
    c.nonce = counting_nonce();
    // 28 bytes: 12 for "ssh-password" and 16 for the tag.
    c.ciphertext = from_hex("8b7e709fe59a7afac11c6dc963bbdc6c4c04f490f001b33526909796");
    return c;
}

TEST(CachedCredential, OpensAnIndependentlySealedValue) {
    // Works only if open derives the key from the stored salt with the same Argon2id parameters as
    // the Python call, then decrypts with the stored nonce.
    auto text = known_sealed().open("correct horse battery staple");
    ASSERT_TRUE(text.ok()) << text.error().message;
    EXPECT_EQ(*text, "ssh-password");
}

TEST(CachedCredential, SealDrawsFreshSaltAndNonce) {
    auto a = CachedCredential::seal("pp", "secret");
    auto b = CachedCredential::seal("pp", "secret");
    EXPECT_NE(a.salt, b.salt);
    EXPECT_NE(a.nonce, b.nonce);
    EXPECT_NE(a.ciphertext, b.ciphertext);
    // Six bytes of "secret" and the tag.
    EXPECT_EQ(a.ciphertext.size(), 6u + 16u);
    EXPECT_EQ(*a.open("pp"), "secret");
    EXPECT_EQ(*b.open("pp"), "secret");

    // An empty secret is a valid value: it seals to the bare tag and opens as a successful empty
    // string, not as an error.
    auto empty = CachedCredential::seal("pp", "");
    EXPECT_EQ(empty.ciphertext.size(), 16u);
    auto opened = empty.open("pp");
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(*opened, "");
}

TEST(CachedCredential, WrongPassphraseOrAnyChangedByteFails) {
    const CachedCredential good = known_sealed();
    std::vector<std::pair<std::string, CachedCredential>> cases;
    // Must stay the first entry: the loop below picks the shortened passphrase by index 0, and
    // this entry's sealed value is unchanged.
    cases.emplace_back("wrong passphrase", good);
    // Each change is made to a new copy of the good value, so one case never carries the damage of
    // another.
    auto altered = [&](const char* what, const std::function<void(CachedCredential&)>& change) {
        CachedCredential c = good;
        change(c);
        cases.emplace_back(what, c);
    };
    // A changed salt derives a different key, so the tag check fails. Changing the first and then
    // the last byte shows that both ends of the salt are used.
    altered("salt first", [](auto& c) { c.salt[0] ^= 1; });
    altered("salt last", [](auto& c) { c.salt[15] ^= 0x80; });
    altered("nonce", [](auto& c) { c.nonce[11] ^= 1; });
    altered("ciphertext", [](auto& c) { c.ciphertext[3] ^= 1; });
    altered("tag", [](auto& c) { c.ciphertext.back() ^= 1; });
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto r =
            cases[i].second.open(i == 0 ? "correct horse battery stapl" : "correct horse battery staple");
        ASSERT_FALSE(r.ok()) << cases[i].first;
        EXPECT_EQ(r.error().message, kDecryptFailed) << cases[i].first;
    }
}

TEST(CachedCredential, NonUtf8PlaintextIsRefused) {
    CachedCredential c;
    c.salt = array_of<16>("0123456789abcdef");
    const Key key = credential_cache::derive_key("pp", c.salt);
    // "café" in Latin-1. In UTF-8, 0xe9 starts a three-byte sequence, and here nothing follows it.
    const rt::Bytes latin1{'c', 'a', 'f', 0xe9};
    auto enc = credential_cache::encrypt(key, latin1);
    c.nonce = enc.nonce;
    c.ciphertext = enc.ciphertext;
    auto r = c.open("pp");
    // The key and the tag are right, so decryption succeeds and the refusal comes from the text
    // check, which has its own message.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "decrypted credential was not valid UTF-8");
}

// The document parsed strictly and read as a sealed value.
rt::Result<CachedCredential> read_credential(std::string_view doc) {
    auto parsed = rt::json::parse_strict(doc);
    // A document that does not parse returns the parser's error, and from_json is not reached.
    if (!parsed) return parsed.error();
    return CachedCredential::from_json(*parsed);
}

TEST(CachedCredentialJson, WritesOneElementPerLineInKeyOrder) {
    CachedCredential c;
    for (std::size_t i = 0; i < 16; ++i) c.salt[i] = static_cast<std::uint8_t>(i);
    for (std::size_t i = 0; i < 12; ++i) c.nonce[i] = static_cast<std::uint8_t>(240 + i);
    // The smallest and the largest byte value, both written as plain decimal numbers.
    c.ciphertext = {0, 255};
    std::string expected = "{\n  \"salt\": [\n";
    // A comma follows each element except the last: i = 14 ends in ",\n", i = 15 in a bare line
    // break.
    for (int i = 0; i < 16; ++i) expected += "    " + std::to_string(i) + (i < 15 ? ",\n" : "\n");
    expected += "  ],\n  \"nonce\": [\n";
    for (int i = 0; i < 12; ++i) expected += "    " + std::to_string(240 + i) + (i < 11 ? ",\n" : "\n");
    expected += "  ],\n  \"ciphertext\": [\n    0,\n    255\n  ]\n}";
    EXPECT_EQ(rt::json::dump_pretty(c.to_json()), expected);

    auto back = read_credential(rt::json::dump_pretty(c.to_json()));
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(*back, c);
}

// Builds a JSON array of n equal numbers: bytes_json(3) gives "[7,7,7]" and bytes_json(0) gives
// "[]".
std::string bytes_json(std::size_t n, int value = 7) {
    std::string s = "[";
    for (std::size_t i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string(value);
    return s + "]";
}

TEST(CachedCredentialJson, ReadsObjectInAnyOrderAndTheArrayForm) {
    const std::string salt = bytes_json(16, 1);
    const std::string nonce = bytes_json(12, 2);
    const std::string ct = "[3,4,5]";
    // Three spellings of one value: members in the written order, members in another order with an
    // unknown "comment" that is ignored, and a bare array read by position as salt, nonce,
    // ciphertext.
    const std::string docs[] = {
        R"({"salt":)" + salt + R"(,"nonce":)" + nonce + R"(,"ciphertext":)" + ct + "}",
        R"({"ciphertext":)" + ct + R"(,"comment":"kept by hand","salt":)" + salt + R"(,"nonce":)" + nonce +
            "}",
        "[" + salt + "," + nonce + "," + ct + "]",
    };
    CachedCredential expected;
    expected.salt.fill(1);
    expected.nonce.fill(2);
    expected.ciphertext = {3, 4, 5};
    for (const auto& doc : docs) {
        auto r = read_credential(doc);
        ASSERT_TRUE(r.ok()) << doc << ": " << r.error().message;
        EXPECT_EQ(*r, expected) << doc;
    }
}

TEST(CachedCredentialJson, RefusesMalformedValues) {
    const std::string salt = bytes_json(16);
    const std::string nonce = bytes_json(12);
    auto obj = [](const std::string& s, const std::string& n, const std::string& c) {
        return R"({"salt":)" + s + R"(,"nonce":)" + n + R"(,"ciphertext":)" + c + "}";
    };
    // Replacing the opening bracket of a 15-element array with a comma gives "[256,7,...,7]", 16
    // elements in all. The length is therefore right, and only the first element can be the reason
    // for the refusal.
    const std::string salt_256 = "[256" + bytes_json(15).replace(0, 1, ",");
    const std::string salt_neg = "[-1" + bytes_json(15).replace(0, 1, ",");
    const std::string salt_float = "[1.0" + bytes_json(15).replace(0, 1, ",");
    struct Case {
        std::string doc;
        std::string message;
    };
    // Numbers outside 0 to 255 are reported as a wrong value, while 1.0 is a wrong type even
    // though it is a whole number.
    const Case cases[] = {
        {obj(bytes_json(15), nonce, "[]"), "invalid length for `salt`: expected 16 elements, found 15"},
        {obj(bytes_json(17), nonce, "[]"), "invalid length for `salt`: expected 16 elements, found 17"},
        {obj(salt, bytes_json(11), "[]"), "invalid length for `nonce`: expected 12 elements, found 11"},
        {obj(salt_256, nonce, "[]"), "invalid value for `salt`: expected u8"},
        {obj(salt_neg, nonce, "[]"), "invalid value for `salt`: expected u8"},
        {obj(salt_float, nonce, "[]"), "invalid type for `salt`: expected u8"},
        {obj(salt, nonce, "[1,300]"), "invalid value for `ciphertext`: expected u8"},
        {obj(salt, nonce, R"("AAAA")"), "invalid type for `ciphertext`: expected an array"},
        {R"({"salt":)" + salt + R"(,"ciphertext":[]})", "missing field `nonce`"},
        {R"({"salt":)" + salt + R"(,"salt":)" + salt + R"(,"nonce":)" + nonce + R"(,"ciphertext":[]})",
         "duplicate field `salt`"},
        {"[" + salt + "," + nonce + "]", "invalid length for `credential`: expected 3 elements, found 2"},
        {"[" + salt + "," + nonce + ",[],[]]",
         "invalid length for `credential`: expected 3 elements, found 4"},
        {R"("sealed")", "invalid type for `credential`: expected an object or an array"},
        {"null", "invalid type for `credential`: expected an object or an array"},
    };
    for (const auto& c : cases) {
        auto r = read_credential(c.doc);
        ASSERT_FALSE(r.ok()) << c.doc;
        EXPECT_EQ(r.error().message, c.message) << c.doc;
    }
}

}  // namespace
