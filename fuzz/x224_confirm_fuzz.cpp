// Fuzzes the reading of the X.224 Connection Confirm that an RDP target sends before TLS, as the probe reads
// it: the first four bytes give the length through tpkt_length, then the whole packet is parsed. Any
// bytes give a protocol or a failure with a message, never a crash; a protocol is always one carried over
// TLS; a length that is accepted stays within the bound the reader allocates for.
#include <cstddef>
#include <cstdint>
#include <span>

#include "rdp_target.hpp"

namespace x224 = rdp_target::x224;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    auto length = x224::tpkt_length(bytes, x224::TpktReader::own_confirm);
    if (length) {
        if (*length < x224::kTpktHeaderSize || *length > x224::kMaxConfirmSize) __builtin_trap();
    } else if (length.error().message.empty()) {
        __builtin_trap();
    }
    auto selected = x224::parse_connection_confirm(bytes);
    if (!selected) {
        if (selected.error().message.empty()) __builtin_trap();
        return 0;
    }
    if (!length || *length != size) __builtin_trap();  // only a whole packet of the stated length parses
    constexpr std::uint32_t kTls =
        x224::kProtocolSsl | x224::kProtocolHybrid | x224::kProtocolRdstls | x224::kProtocolHybridEx;
    if ((*selected & kTls) == 0) __builtin_trap();
    return 0;
}
