// Tickets are made here the way the vault service makes them: an Ed25519 key generated with OpenSSL,
// claims encoded by hand, the base64 text signed with EVP_DigestSign. Nothing of the relay's own
// verification or encoding code is used to build them.
#include "broker_ticket.hpp"

#include <array>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <string>
#include <vector>

#include "rt/clock.hpp"

namespace {

using broker_ticket::TicketClaims;
using broker_ticket::verify_ticket;

// Stateless deleter that makes unique_ptr the sole owner of a key made by OpenSSL. unique_ptr does
// not call it for a null pointer.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// An Ed25519 key pair of the test's own.
struct SigningKey {
    // Move-only, so a SigningKey cannot be copied by accident; the helpers take it by const
    // reference.
    Pkey pkey;
    std::array<std::uint8_t, 32> public_key{};

    // Generates a fresh key pair and keeps the public half as raw bytes, the form verify_ticket
    // takes. The constructor aborts on failure because gtest's ASSERT macros need a function
    // returning void and cannot be used in a constructor.
    SigningKey() {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY* raw = nullptr;
        // The short-circuit keeps OpenSSL's order: context, then keygen_init, then keygen. Because
        // raw starts out null, keygen allocates the key itself and leaves it to the caller to
        // free.
        if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &raw) != 1) std::abort();
        EVP_PKEY_CTX_free(ctx);
        // Ownership passes to pkey here. raw stays usable below, since it still points at the same
        // live key.
        pkey.reset(raw);
        // len goes in as the room in the buffer and comes back as the bytes written, so the check
        // against 32 catches a short result too.
        std::size_t len = public_key.size();
        if (EVP_PKEY_get_raw_public_key(raw, public_key.data(), &len) != 1 || len != 32) std::abort();
    }

    // Returns the raw 64-byte signature over exactly the bytes of message; hex() turns it into the
    // 128 digits that a ticket carries.
    std::vector<std::uint8_t> sign(std::string_view message) const {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        std::vector<std::uint8_t> sig(64);
        std::size_t len = sig.size();
        // The digest argument stays null because Ed25519 does its own hashing and OpenSSL refuses
        // a separate digest for it. For the same reason the message goes through the one-shot
        // EVP_DigestSign, not through update calls.
        if (EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey.get()) != 1 ||
            EVP_DigestSign(ctx, sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()),
                           message.size()) != 1 ||
            len != 64) {
            std::abort();
        }
        EVP_MD_CTX_free(ctx);
        return sig;
    }
};

// Two digits per byte, high half first: 0xA7 gives "a7", or "A7" with upper set.
std::string hex(const std::vector<std::uint8_t>& bytes, bool upper = false) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Standard base64 from OpenSSL, optionally turned into the URL-safe alphabet and stripped of padding.
std::string base64(std::string_view data, bool url_safe = true, bool pad = false) {
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock appends. Four bytes of data give 4 * 2 + 1 = 9.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    // n does not count the NUL, so this cuts it off; left in, it would become part of the signed
    // text.
    out.resize(static_cast<std::size_t>(n));
    if (url_safe) {
        // The two alphabets differ in just these two characters, so the swap keeps the length and
        // leaves "=" to the next step.
        for (char& c : out) {
            if (c == '+') c = '-';
            if (c == '/') c = '_';
        }
    }
    // Four bytes "abcd" encode to "YWJjZA==" and leave here as "YWJjZA".
    if (!pad) {
        while (!out.empty() && out.back() == '=') out.pop_back();
    }
    return out;
}

// A fixed "now" in milliseconds, passed to verify_ticket explicitly, so that the expiry results do
// not depend on the machine's clock.
constexpr std::int64_t kNow = 1'700'000'000'000;

// Writes just the five required claims, so a ticket made from it also exercises the defaults of
// the optional ones. The expiry is one minute after kNow unless a test gives its own.
std::string claims_json(std::int64_t exp_ms = kNow + 60'000) {
    return R"({"vault_id":"11111111-1111-1111-1111-111111111111","record_id":"22222222-2222-2222-2222-222222222222",)"
           R"("device_pubkey":"dev-1","role":"viewer","exp_ms":)" +
           std::to_string(exp_ms) + "}";
}

// gtest builds a new fixture for each test, so both key pairs are fresh every time. verify()
// trusts key alone; other_key exists to sign forgeries.
class TicketTest : public ::testing::Test {
protected:
    SigningKey key;
    SigningKey other_key;

    // Signs the claims piece exactly as it stands.
    std::string signed_piece(const std::string& piece, const SigningKey& k) const {
        // The signature covers the base64 text itself, not the JSON inside it, and the dot belongs
        // to neither part. Taking the piece as given lets tests sign text that is not valid base64
        // at all.
        return piece + "." + hex(k.sign(piece));
    }
    std::string ticket(const std::string& json) const { return signed_piece(base64(json), key); }

    rt::Result<TicketClaims> verify(const std::string& t, std::int64_t now = kNow) const {
        return verify_ticket(t, key.public_key, now);
    }
    // Gives the refusal's text, or a marker that equals no expected message. A ticket accepted by
    // mistake then shows up as a readable mismatch, and error() is not read on a success.
    std::string failure(const std::string& t, std::int64_t now = kNow) const {
        auto r = verify(t, now);
        return r ? std::string("<accepted>") : r.error().message;
    }
};

// The optional claims get values that differ from their defaults, so a claim that was skipped
// would show. The unknown member "extra" must not cause a refusal, and now equals exp_ms (5), the
// last moment at which the ticket is good. grant_ends_ms lies before now and is still handed on as
// it stands.
TEST_F(TicketTest, GenuineTicketGivesItsClaims) {
    auto r = verify(
        ticket(
            R"({"vault_id":"v","record_id":"r","device_pubkey":"d","role":"admin","exp_ms":5,"scope":"vault",)"
            R"("grant_ends_ms":-7,"jti":"link-1","once":true,"extra":{"ignored":[1,2]}})"),
        5);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->vault_id, "v");
    EXPECT_EQ(r->record_id, "r");
    EXPECT_EQ(r->device_pubkey, "d");
    EXPECT_EQ(r->role, "admin");
    EXPECT_EQ(r->exp_ms, 5);
    EXPECT_EQ(r->scope, "vault");
    EXPECT_EQ(r->grant_ends_ms, -7);
    EXPECT_EQ(r->jti, "link-1");
    EXPECT_TRUE(r->once);
}

TEST_F(TicketTest, OptionalClaimsTakeTheirDefaults) {
    // The same result is expected from three spellings: optional members left out, null for the
    // two that may be null, and an array that stops after the five required values. The array also
    // has blanks around it, which JSON allows.
    for (
        const std::string& json : std::vector<std::string>{
            claims_json(),
            R"({"vault_id":"11111111-1111-1111-1111-111111111111","record_id":"22222222-2222-2222-2222-222222222222",)"
            R"("device_pubkey":"dev-1","role":"viewer","exp_ms":1700000060000,"grant_ends_ms":null,"jti":null})",
            R"( ["11111111-1111-1111-1111-111111111111","22222222-2222-2222-2222-222222222222","dev-1","viewer",1700000060000] )"}) {
        SCOPED_TRACE(json);
        auto r = verify(ticket(json));
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->scope, "record");
        EXPECT_EQ(r->grant_ends_ms, std::nullopt);
        EXPECT_EQ(r->jti, std::nullopt);
        EXPECT_FALSE(r->once);
        EXPECT_EQ(r->device_pubkey, "dev-1");
        EXPECT_EQ(r->exp_ms, kNow + 60'000);
    }
}

// The order is vault_id, record_id, device_pubkey, role, exp_ms, scope, grant_ends_ms, jti, once.
// Reordering the fields of TicketClaims for the parser would change what such an array means.
TEST_F(TicketTest, ArrayFormTakesTheValuesInFieldOrder) {
    auto r = verify(ticket(R"(["v","r","d","admin",1700000060000,"vault",99,"j",true])"));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->role, "admin");
    EXPECT_EQ(r->scope, "vault");
    EXPECT_EQ(r->grant_ends_ms, 99);
    EXPECT_EQ(r->jti, "j");
    EXPECT_TRUE(r->once);
}

// RFC 8032's first test vector signs the empty message: as a ticket, an empty claims piece. Its signature
// must verify, so verification goes on to the claims, which are no JSON.
TEST(TicketVector, Rfc8032SignatureOfEmptyClaimsPieceVerifies) {
    const std::array<std::uint8_t, 32> key = {
        0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe, 0xd3, 0xc9, 0x64, 0x07, 0x3a,
        0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6, 0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};
    const std::string sig =
        "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
        "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b";
    // With nothing before the dot the signed message is empty. The error about the claims is the
    // proof that the signature passed, since a bad signature is reported before the claims are
    // looked at.
    auto r = verify_ticket("." + sig, key, kNow);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, broker_ticket::kClaimsNotJson);
    std::string bad = sig;
    // Swaps the final "b" for "c": still 128 hex digits, so the structural checks pass and the
    // signature check alone can refuse it.
    bad[127] = 'c';
    EXPECT_EQ(verify_ticket("." + bad, key, kNow).error().message, broker_ticket::kSignatureInvalid);
}

TEST_F(TicketTest, UpperCaseSignatureVerifiesLikeLowerCase) {
    const std::string piece = base64(claims_json());
    EXPECT_TRUE(verify(piece + "." + hex(key.sign(piece), /*upper=*/true)));
}

// Each structural fault is reported with the text of the first check it fails.
TEST_F(TicketTest, StructuralFaultsAreNamedByTheFirstFailingCheck) {
    // Piece and signature are genuine, so each case below is refused for its shape alone.
    const std::string piece = base64(claims_json());
    const std::string sig = hex(key.sign(piece));
    struct Case {
        const char* name;
        std::string ticket;
        std::string_view expected;
    };
    // The checks run in the order dot, hex, length, signature. 127 digits are an odd count and
    // fail as hex, while 126 decode to 63 bytes and fail on length. The ticket is split at its
    // first dot, so a second one lands in the signature and is no hex digit. Nothing is trimmed: a
    // leading blank becomes part of the signed text and breaks the signature.
    const std::vector<Case> cases = {
        {"empty", "", broker_ticket::kMalformed},
        {"no dot", piece + sig, broker_ticket::kMalformed},
        {"second dot", piece + "." + sig + ".", broker_ticket::kSignatureNotHex},
        {"127 digits", piece + "." + sig.substr(0, 127), broker_ticket::kSignatureNotHex},
        {"non-hex digit", piece + "." + sig.substr(0, 127) + "g", broker_ticket::kSignatureNotHex},
        {"blank in signature", piece + "." + sig.substr(0, 126) + " 0", broker_ticket::kSignatureNotHex},
        {"126 digits", piece + "." + sig.substr(0, 126), broker_ticket::kSignatureLength},
        {"empty signature", piece + ".", broker_ticket::kSignatureLength},
        {"130 digits", piece + "." + sig + "00", broker_ticket::kSignatureLength},
        {"surrounding blank", " " + piece + "." + sig, broker_ticket::kSignatureInvalid},
        {"trailing line feed", piece + "." + sig + "\n", broker_ticket::kSignatureNotHex},
    };
    for (const auto& c : cases) { EXPECT_EQ(failure(c.ticket), c.expected) << c.name; }
}

TEST_F(TicketTest, ForgedAndTamperedTicketsFailTheSignature) {
    const std::string json = claims_json();
    const std::string piece = base64(json);
    // Well-formed claims with a later expiry, about eleven and a half days on, so nothing but the
    // signature can give the change away.
    std::string tampered_claims = base64(claims_json(kNow + 999'999'999));
    std::string flipped_sig = hex(key.sign(piece));
    // Picks a digit that differs from the present one whatever it is, so the signature is sure to
    // change and still be hex.
    flipped_sig[10] = flipped_sig[10] == '0' ? '1' : '0';
    struct Case {
        const char* name;
        std::string ticket;
    };
    const std::vector<Case> cases = {
        {"signed by another key", signed_piece(piece, other_key)},
        {"signature over the decoded JSON", piece + "." + hex(key.sign(json))},
        {"claims replaced under the old signature", tampered_claims + "." + hex(key.sign(piece))},
        {"one signature digit changed", piece + "." + flipped_sig},
        {"all-zero signature", piece + "." + std::string(128, '0')},
        // Tampering that breaks the base64 or the JSON is still caught by the signature first.
        {"claims piece cut short", piece.substr(0, piece.size() - 1) + "." + hex(key.sign(piece))},
        {"claims piece with padding added", piece + "=." + hex(key.sign(piece))},
        // A bad signature wins over the expiry.
        {"expired and forged", signed_piece(base64(claims_json(kNow - 1)), other_key)},
    };
    for (const auto& c : cases) {
        // Peeking reads the oldest queued error without removing it, so an entry left by one case
        // would make the later ones fail as well.
        EXPECT_EQ(failure(c.ticket), broker_ticket::kSignatureInvalid) << c.name;
        // A refused signature must not leave an error on the thread's queue for unrelated TLS code.
        EXPECT_EQ(ERR_peek_error(), 0UL) << c.name;
    }
}

// The pieces are signed exactly as they stand, so they pass the signature check and reach the
// base64 decoder.
TEST_F(TicketTest, ClaimsPieceMustBeStrictUnpaddedUrlSafeBase64) {
    // Claims whose length is no multiple of 3, so that their padded form ends in "=".
    std::string json = claims_json();
    // A trailing blank is legal JSON white space; it takes a length of 3k to 3k + 1, which pads
    // with "==".
    if (json.size() % 3 == 0) json += ' ';
    // Five characters leave one over after a group of four, and its 6 bits cannot fill a byte.
    // "QR" holds 12 bits: 8 make the byte 0x41 and the last four are 0001, where a strict decoder
    // wants zeros, as in "QQ".
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"padding", base64(json, true, /*pad=*/true)},
        {"standard alphabet plus", "ab+c"},
        {"standard alphabet slash", "ab/c"},
        {"blank inside", "eyJh IjoxfQ"},
        {"length 1 mod 4", "eyJhI"},
        {"unused bits set", "QR"},
        {"percent-encoded", "eyJ%3D"},
    };
    // Guards the test's own premise: without "=" in the first piece, that case would check nothing
    // about padding.
    ASSERT_NE(cases[0].second.find('='), std::string::npos);
    for (const auto& [name, piece] : cases) {
        EXPECT_EQ(failure(signed_piece(piece, key)), broker_ticket::kClaimsNotBase64) << name;
    }
}

TEST_F(TicketTest, ClaimsMustBeOneWellTypedJsonValue) {
    // An object left open after a comma, so that a case can append its own exp_ms and further
    // members; the "missing exp_ms" case cuts the comma off again.
    const std::string head = R"({"vault_id":"v","record_id":"r","device_pubkey":"d","role":"x",)";
    // All of these are properly signed and encoded, so the refusal comes from reading the claims.
    // 9223372036854775808 is one more than a signed 64-bit integer holds, and 17e11 is refused for
    // its notation although its value is whole. An array may have five to nine values, hence the
    // cases with four and ten. The vault_id case has also long expired, which shows that claims
    // are read before the expiry is compared.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"not JSON", "not json"},
        {"empty", ""},
        {"two values", claims_json() + " {}"},
        {"trailing garbage", claims_json() + "x"},
        {"byte-order mark", "\xEF\xBB\xBF" + claims_json()},
        {"string at top level", R"("claims")"},
        {"number at top level", "42"},
        {"duplicate key", head + R"("exp_ms":1700000060000,"role":"admin"})"},
        {"missing exp_ms", head.substr(0, head.size() - 1) + "}"},
        {"missing role", R"({"vault_id":"v","record_id":"r","device_pubkey":"d","exp_ms":1700000060000})"},
        {"exp_ms with fraction", head + R"("exp_ms":1700000060000.0})"},
        {"exp_ms with exponent", head + R"("exp_ms":17e11})"},
        {"exp_ms as string", head + R"("exp_ms":"1700000060000"})"},
        {"exp_ms beyond 64 bits", head + R"("exp_ms":9223372036854775808})"},
        {"exp_ms null", head + R"("exp_ms":null})"},
        {"grant_ends_ms as string", head + R"("exp_ms":1700000060000,"grant_ends_ms":"5"})"},
        {"once as number", head + R"("exp_ms":1700000060000,"once":1})"},
        {"once null", head + R"("exp_ms":1700000060000,"once":null})"},
        {"scope null", head + R"("exp_ms":1700000060000,"scope":null})"},
        {"jti as number", head + R"("exp_ms":1700000060000,"jti":7})"},
        {"vault_id as number", R"({"vault_id":1,"record_id":"r","device_pubkey":"d","role":"x","exp_ms":1})"},
        {"array too short", R"(["v","r","d","x"])"},
        {"array too long", R"(["v","r","d","x",1700000060000,"record",null,null,false,0])"},
        {"invalid UTF-8 in a string", head + "\"exp_ms\":1700000060000,\"jti\":\"\xC3\x28\"}"},
    };
    for (const auto& [name, json] : cases) {
        EXPECT_EQ(failure(ticket(json)), broker_ticket::kClaimsNotJson) << name;
    }
}

TEST_F(TicketTest, ExpiryIsExactToTheMillisecond) {
    struct Case {
        std::int64_t exp_ms;
        std::int64_t now;
        bool accepted;
    };
    // A ticket is good while now <= exp_ms, the last millisecond included. The two extremes guard
    // against comparing by subtraction: the minimum less kNow would overflow.
    const std::vector<Case> cases = {
        {kNow, kNow, true},
        {kNow, kNow - 1, true},
        {kNow - 1, kNow, false},
        // A clock before the epoch reads 0: only negative expiries have passed then.
        {0, 0, true},
        {-1, 0, false},
        {std::numeric_limits<std::int64_t>::max(), kNow, true},
        {std::numeric_limits<std::int64_t>::min(), kNow, false},
    };
    for (const auto& c : cases) {
        auto r = verify(ticket(claims_json(c.exp_ms)), c.now);
        if (c.accepted) {
            // gtest evaluates the streamed text only when the expectation fails, so error() is not
            // touched for an accepted ticket.
            EXPECT_TRUE(r) << c.exp_ms << " at " << c.now << ": " << r.error().message;
        } else {
            ASSERT_FALSE(r) << c.exp_ms << " at " << c.now;
            EXPECT_EQ(r.error().message, broker_ticket::kExpired);
        }
    }
}

TEST(TicketClock, NowIsWallClockMilliseconds) {
    using namespace std::chrono;
    // Reading the system clock on both sides brackets now_ms() without a tolerance. The
    // comparisons allow equality because all three reads can fall within one millisecond.
    const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    const auto now = rt::now_ms();
    const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
    EXPECT_EQ(broker_ticket::default_scope(), "record");
}

}  // namespace
