// The relay's configuration, read once from the environment at start-up.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rt/failure.hpp"

namespace config {

struct Config {
    std::string bind_addr;
    std::uint64_t idle_timeout_secs = 900;
    std::string relay_auth_token;
    std::string relay_cache_passphrase;
    // Present exactly when the broker is enabled; then the broker passphrase is present too.
    std::optional<std::array<std::uint8_t, 32>> broker_trust_pubkey;
    std::optional<std::string> relay_broker_cache_passphrase;
    std::string broker_store_path;
    std::string rdp_recordings_path;

    // Reads and validates the environment; the failure carries one message and never a secret's value.
    static rt::Result<Config> from_env();
};

// The secret for `name`: the trimmed content of the file named by `<name>_FILE` when that is set (it wins),
// else the trimmed value of `name`. The file must be a regular file of at most 64 KiB of UTF-8; otherwise
// "<name>_FILE points at \"<path>\" but it could not be read: <why>", where <why> is the operating system's
// text, "not a regular file (a FIFO)" and the like, "larger than 65536 bytes", or "stream did not contain
// valid UTF-8". An empty file: "<name>_FILE at \"<path>\" is empty".
rt::Result<std::string> read_secret(std::string_view name);

// The variable's value as it stands (untrimmed); nothing when it is unset or not valid UTF-8. Variables are
// read, never set, once the relay runs.
std::optional<std::string> env_text(std::string_view name);

// A decimal u64 with an optional leading '+' and nothing else around the digits; nullopt otherwise (also on
// overflow).
std::optional<std::uint64_t> parse_u64(std::string_view text);

// The variable's value trimmed of white space; nothing when unset, not UTF-8, or empty after trimming.
std::optional<std::string> env_nonempty(std::string_view name);

}  // namespace config
