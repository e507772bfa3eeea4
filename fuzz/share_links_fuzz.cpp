// Fuzzes the share-link file reader; whatever it accepts must write back and read again the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "share_links.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto lists = share_links::parse(text);
    if (!lists) return 0;
    auto again = share_links::parse(share_links::serialize(*lists));
    if (!again || *again != *lists) std::abort();
    return 0;
}
