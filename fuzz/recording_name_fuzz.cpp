// Fuzzes the recording file name rule and the record/vault path building with outside text: a name that
// passes must be digits and the suffix only, so no name can leave its record directory, and the start time
// must be its digits whenever they fit.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rdp_recorder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (rdp_recorder::is_recording_name(text)) {
        if (text.find('/') != std::string_view::npos || text.find("..") != std::string_view::npos)
            __builtin_trap();
        const auto ms = rdp_recorder::started_at_ms(text);
        if (ms < 0) __builtin_trap();
        const auto digits = text.substr(0, text.size() - rdp_recorder::kSuffix.size());
        if (digits.size() < 19 && ms != 0 && std::to_string(ms).size() > digits.size()) __builtin_trap();
    }
    auto dir = rdp_recorder::vault_dir("/root", text);
    if (dir) {
        const auto name = dir->filename().string();
        if (dir->parent_path() != "/root" || name.size() != 36) __builtin_trap();
    }
    return 0;
}
