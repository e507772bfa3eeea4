#include "broker_ticket.hpp"

#include <memory>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "rt/encoding.hpp"

namespace broker_ticket {

namespace {

using rt::json::DecodeError;
using rt::json::Json;

// The JSON reader skips a leading byte-order mark; a ticket's claims are exactly one JSON value, so one is
// refused here.
bool starts_with_bom(std::string_view text) {
    return text.starts_with("\xEF\xBB\xBF");
}

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Plain RFC 8032 verification (small-order points are not singled out).
bool ed25519_verify(TrustKeyView key, std::span<const std::uint8_t> signature, std::string_view message) {
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    if (!pkey) {
        ERR_clear_error();
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
        ERR_clear_error();
        return false;
    }
    const auto* msg = reinterpret_cast<const unsigned char*>(message.data());
    bool ok = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), msg, message.size()) == 1;
    // A failed verification leaves an error on the thread's queue; later TLS code must not see it.
    if (!ok) ERR_clear_error();
    return ok;
}

}  // namespace

std::string default_scope() {
    return "record";
}

namespace {

TicketClaims read_claims(const Json& j) {
    TicketClaims c;
    if (j.is_object()) {
        c.vault_id = rt::json::req_string(j, "vault_id");
        c.record_id = rt::json::req_string(j, "record_id");
        c.device_pubkey = rt::json::req_string(j, "device_pubkey");
        c.role = rt::json::req_string(j, "role");
        c.exp_ms = rt::json::req_i64(j, "exp_ms");
        // `scope` and `once` have defaults, but a null is still the wrong type for them.
        if (const Json* v = rt::json::member(j, "scope")) c.scope = rt::json::as_string(*v, "scope");
        c.grant_ends_ms = rt::json::opt_i64(j, "grant_ends_ms");
        c.jti = rt::json::opt_string(j, "jti");
        if (const Json* v = rt::json::member(j, "once")) c.once = rt::json::as_bool(*v, "once");
        return c;
    }
    if (j.is_array()) {
        // The values in field order: the first five required, the last four may be left off.
        const std::size_t n = j.size();
        if (n < 5)
            throw DecodeError("invalid length " + std::to_string(n) + ", expected at least 5 elements");
        if (n > 9) throw DecodeError("trailing elements: expected at most 9 elements");
        c.vault_id = rt::json::as_string(j[0], "vault_id");
        c.record_id = rt::json::as_string(j[1], "record_id");
        c.device_pubkey = rt::json::as_string(j[2], "device_pubkey");
        c.role = rt::json::as_string(j[3], "role");
        c.exp_ms = rt::json::as_i64(j[4], "exp_ms");
        if (n > 5) c.scope = rt::json::as_string(j[5], "scope");
        if (n > 6) c.grant_ends_ms = rt::json::as_opt_i64(j[6], "grant_ends_ms");
        if (n > 7) c.jti = rt::json::as_opt_string(j[7], "jti");
        if (n > 8) c.once = rt::json::as_bool(j[8], "once");
        return c;
    }
    throw DecodeError("invalid type: expected the ticket claims object");
}

}  // namespace

rt::Result<TicketClaims> TicketClaims::from_json(const Json& j) {
    return rt::json::decode_value(j, read_claims);
}

rt::Result<TicketClaims> TicketClaims::decode(std::string_view text) {
    if (starts_with_bom(text)) return rt::fail("unexpected byte-order mark at line 1, column 1");
    return rt::json::decode(text, read_claims);
}

rt::Result<TicketClaims> verify_ticket(std::string_view ticket, TrustKeyView trust_key, std::int64_t now) {
    const auto dot = ticket.find('.');
    if (dot == std::string_view::npos) return rt::fail(std::string(kMalformed));
    const std::string_view claims_piece = ticket.substr(0, dot);
    const std::string_view signature_piece = ticket.substr(dot + 1);

    auto signature = rt::hex_decode(signature_piece);
    if (!signature) return rt::fail(std::string(kSignatureNotHex));
    if (signature->size() != 64) return rt::fail(std::string(kSignatureLength));

    // The signature covers the base64 text as it stands, so it is checked before anything is decoded.
    if (!ed25519_verify(trust_key, *signature, claims_piece)) return rt::fail(std::string(kSignatureInvalid));

    auto json_bytes = rt::base64url_decode_nopad(claims_piece);
    if (!json_bytes) return rt::fail(std::string(kClaimsNotBase64));

    auto claims = TicketClaims::decode(rt::as_text(*json_bytes));
    if (!claims) return rt::fail(std::string(kClaimsNotJson));

    if (now > claims->exp_ms) return rt::fail(std::string(kExpired));
    return claims;
}

}  // namespace broker_ticket
