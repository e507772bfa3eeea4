// Whole-file reads and writes for the tests of modules that keep files.
#pragma once

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "rt/files.hpp"

namespace test_files {

// The file's bytes; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces the file's contents with `text`.
inline void write_file(const std::filesystem::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// The directory step of a replace, after its rename: the open of the directory or its flush.
enum class DirectoryFault { open, sync };

inline const char* name_of(DirectoryFault fault) {
    return fault == DirectoryFault::open ? "directory open" : "directory sync";
}

// The system's directory calls, the one at `fault` failing with EIO.
inline rt::files::DirectoryCalls failing_directory_calls(DirectoryFault fault) {
    auto calls = rt::files::system_directory_calls();
    auto fail = [] {
        errno = EIO;
        return -1;
    };
    if (fault == DirectoryFault::open) {
        calls.open = [fail](const std::string&) { return fail(); };
    } else {
        calls.sync = [fail](int) { return fail(); };
    }
    return calls;
}

// A store's writer that replaces for real, with the directory step failing at `fault`.
inline rt::files::Replacer replacer_failing_at(DirectoryFault fault) {
    return [fault](const std::string& path, std::string_view text) {
        return rt::files::replace_file(path, text, failing_directory_calls(fault));
    };
}

}  // namespace test_files
