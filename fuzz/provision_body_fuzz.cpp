// Fuzzes the decoding of a provisioning request body: any JSON must give a body or a failure value; an
// exception escaping the decoder (or a crash) is a fault.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "broker_routes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = rt::json::parse_strict(text);
    if (!parsed) return 0;
    auto body = broker_routes::ProvisionBody::from_json(*parsed);
    // A refusal must name what was wrong.
    if (!body && body.error().message.empty()) __builtin_trap();
    return 0;
}
