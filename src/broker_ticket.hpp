// Access tickets: the bearer credential the vault service signs with its Ed25519 key. This module only
// verifies them; what a ticket may do is decided by the routes.
//
// Ticket text: base64url (no padding) of the claims JSON, ".", then the 64-byte signature over that base64
// text as 128 hexadecimal digits.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "rt/failure.hpp"
#include "rt/json.hpp"

namespace broker_ticket {

// The fixed texts of a refused ticket: the whole vocabulary of verification.
inline constexpr std::string_view kMalformed = "malformed ticket";
inline constexpr std::string_view kSignatureNotHex = "ticket signature is not valid hex";
inline constexpr std::string_view kSignatureLength = "ticket signature must be 64 bytes";
inline constexpr std::string_view kSignatureInvalid = "ticket signature verification failed";
inline constexpr std::string_view kClaimsNotBase64 = "ticket claims are not valid base64";
inline constexpr std::string_view kClaimsNotJson = "ticket claims are not valid JSON";
inline constexpr std::string_view kExpired = "ticket has expired";

// Returns a new text "record": the scope of a ticket that names none.
std::string default_scope();

struct TicketClaims {
    std::string vault_id;
    std::string record_id;
    std::string device_pubkey;
    std::string role;
    std::int64_t exp_ms = 0;
    std::string scope = default_scope();
    std::optional<std::int64_t> grant_ends_ms;
    std::optional<std::string> jti;
    bool once = false;

    // Reads an object (unknown members ignored) or an array of the values in field order (the first five
    // required); the failure names the offending member.
    static rt::Result<TicketClaims> from_json(const rt::json::Json& j);
    // Strict decoding of the claims document: exactly one JSON value, no duplicate members.
    static rt::Result<TicketClaims> decode(std::string_view text);
};

// An Ed25519 public key as its 32 raw bytes.
using TrustKeyView = std::span<const std::uint8_t, 32>;

// Verifies `ticket` (taken exactly as given, never trimmed) under `trust_key` at time `now` and returns the
// claims, or a Failure whose message is one of the fixed texts above. Checks, in order: the ".", the hex and
// length of the signature, the signature over the claims piece, the base64, the JSON, the expiry. `now` is
// the wall clock (rt::now_ms) read by the caller just before.
rt::Result<TicketClaims> verify_ticket(std::string_view ticket, TrustKeyView trust_key, std::int64_t now);

}  // namespace broker_ticket
