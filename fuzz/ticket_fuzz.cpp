// Fuzzes ticket verification end to end: any text must give claims or one of the fixed refusal texts.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "broker_ticket.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The public key of RFC 8032's first test vector.
    static const std::array<std::uint8_t, 32> key = {
        0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe, 0xd3, 0xc9, 0x64, 0x07, 0x3a,
        0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6, 0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};
    std::string_view ticket(reinterpret_cast<const char*>(data), size);
    auto r = broker_ticket::verify_ticket(ticket, key, 0);
    if (!r) {
        const auto& m = r.error().message;
        if (m != broker_ticket::kMalformed && m != broker_ticket::kSignatureNotHex &&
            m != broker_ticket::kSignatureLength && m != broker_ticket::kSignatureInvalid &&
            m != broker_ticket::kClaimsNotBase64 && m != broker_ticket::kClaimsNotJson &&
            m != broker_ticket::kExpired) {
            std::abort();  // the refusal texts are a closed set
        }
    }
    return 0;
}
