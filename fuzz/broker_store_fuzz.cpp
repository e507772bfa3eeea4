// Fuzzes the broker store file reader; whatever it accepts must write back and read again the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "broker_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto entries = broker_store::parse_store(text);
    if (!entries) return 0;
    auto again = broker_store::parse_store(broker_store::serialize_store(*entries));
    if (!again || *again != *entries) std::abort();
    return 0;
}
