// Fuzzes the strict decoding of ticket claims (what a genuinely signed ticket carries).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "broker_ticket.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto claims = broker_ticket::TicketClaims::decode(text);
    (void)claims;
    return 0;
}
