// Fuzzes the TPKT header check the proxy applies to the target's first bytes before TLS: any four bytes give
// a length within the bound it allocates for, or one of its two failure texts, never a crash.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rdp_target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    std::array<std::uint8_t, 4> header{data[0], data[1], data[2], data[3]};
    auto length = rdp_target::x224::tpkt_length(header, rdp_target::x224::TpktReader::relayed_confirm);
    if (length) {
        if (data[0] != 3 || *length < 4 || *length > 4096) __builtin_trap();
        if (*length != ((static_cast<std::size_t>(data[2]) << 8) | data[3])) __builtin_trap();
        return 0;
    }
    const std::string_view text = length.error().message;
    if (!text.starts_with("not TPKT (version byte ") && !text.starts_with("implausible TPKT length "))
        __builtin_trap();
    if ((data[0] == 3) != text.starts_with("implausible")) __builtin_trap();
    return 0;
}
