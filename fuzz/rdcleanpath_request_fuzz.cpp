// Fuzzes what the proxy does with the browser's first bytes: the completeness check over a growing buffer
// and the decoding of a complete message. Any bytes give an answer, never a crash; a complete message lies
// within the bytes and carries the version; whatever decodes encodes again and decodes to the same value.
#include <cstddef>
#include <cstdint>
#include <span>

#include "web_rdp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    // The buffer as it grows, one message at a time: once an answer is final it never changes.
    std::optional<web_rdp::Detection> settled;
    for (std::size_t n = 0; n <= size; n += 1 + n / 4) {
        auto d = web_rdp::detect(bytes.first(n));
        if (settled) {
            if (d.kind != settled->kind || d.total != settled->total) __builtin_trap();
            continue;
        }
        if (d.kind == web_rdp::Detection::Complete && d.total > n) __builtin_trap();
        if (d.kind != web_rdp::Detection::NeedMore) settled = d;
    }
    auto d = web_rdp::detect(bytes);
    if (d.kind != web_rdp::Detection::Complete) {
        (void)web_rdp::decode_pdu(bytes);
        return 0;
    }
    auto pdu = web_rdp::decode_pdu(bytes.first(d.total));
    if (!pdu) {
        if (pdu.error().message.empty()) __builtin_trap();
        return 0;
    }
    if (pdu->version != web_rdp::kCleanPathVersion) __builtin_trap();
    auto der = web_rdp::encode_pdu(*pdu);
    if (!der) __builtin_trap();
    auto again = web_rdp::decode_pdu(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(der->data()), der->size()));
    if (!again || !(*again == *pdu)) __builtin_trap();
    return 0;
}
