/*
 * Builds one Config value from environment variables, stopping at the first setting that fails.
 * Lookups are layered: env_text fetches a raw value, env_nonempty trims it and drops blanks, and
 * read_secret adds the choice between a file and a plain variable. Paths, the bind address and the
 * idle timeout fall back to defaults, while a missing secret is a failure.
 */
#include "config.hpp"

#include <algorithm>
#include <cstdlib>

#include "rt/ed25519.hpp"
#include "rt/encoding.hpp"
#include "rt/files.hpp"

namespace config {

namespace {

constexpr const char* kDefaultBindAddr = "0.0.0.0:8878";
constexpr std::uint64_t kDefaultIdleTimeoutSecs = 900;
// Secrets are tokens and passphrases: a file larger than this is not one.
constexpr std::size_t kMaxSecretFileBytes = 64 * 1024;

// The whole secret file as UTF-8 text, or the reason it could not be read. Only a regular file of at most
// kMaxSecretFileBytes is read: a path naming /dev/zero or a FIFO must fail start-up, not fill the memory or
// hang it.
rt::Result<std::string> read_utf8_file(const std::string& path) {
    RT_TRY(content, rt::files::read_regular(path, kMaxSecretFileBytes));
    if (!rt::is_valid_utf8(content)) return rt::fail("stream did not contain valid UTF-8");
    return content;
}

}  // namespace

// Anything but digits after one optional plus gives nullopt: "+15" is 15, while "+", "++5", "-1"
// and " 7" are refused.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, because unsigned overflow would wrap silently. With value
        // 1844674407370955161, a next digit of 5 just fits (UINT64_MAX ends in 5), but for 6 the
        // limit drops to 1844674407370955160 and the text is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<std::string> env_text(std::string_view name) {
    // getenv needs a terminated string, which a string_view does not promise, hence the temporary
    // copy.
    const char* raw = std::getenv(std::string(name).c_str());
    if (raw == nullptr) return std::nullopt;
    std::string value(raw);
    if (!rt::is_valid_utf8(value)) return std::nullopt;
    return value;
}

std::optional<std::string> env_nonempty(std::string_view name) {
    auto value = env_text(name);
    if (!value) return std::nullopt;
    std::string trimmed(rt::trim(*value));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

rt::Result<std::string> read_secret(std::string_view name) {
    std::string file_var = std::string(name) + "_FILE";
    // A blank _FILE variable counts as unset and falls through to the plain one. Once a path is
    // given, a bad file is a failure and the plain variable is not tried.
    if (auto path = env_nonempty(file_var)) {
        auto content = read_utf8_file(*path);
        if (!content) {
            return rt::fail(file_var + " points at " + rt::quoted(*path) +
                            " but it could not be read: " + content.error().message);
        }
        std::string secret(rt::trim(*content));
        if (secret.empty()) return rt::fail(file_var + " at " + rt::quoted(*path) + " is empty");
        return secret;
    }
    if (auto value = env_nonempty(name)) return *value;
    return rt::fail(std::string(name) + " (or " + file_var + ") is not set \xe2\x80\x94 see .env.example");
}

rt::Result<Config> Config::from_env() {
    Config cfg;
    cfg.bind_addr = env_text("BIND_ADDR").value_or(kDefaultBindAddr);

    cfg.idle_timeout_secs = kDefaultIdleTimeoutSecs;
    if (auto raw = env_text("IDLE_TIMEOUT_SECS")) {
        // Unparsable text such as "900s" keeps the default and does not stop start-up; "0" parses
        // and is stored as 0.
        if (auto n = parse_u64(*raw)) cfg.idle_timeout_secs = *n;
    }

    RT_TRY(token, read_secret("RELAY_AUTH_TOKEN"));
    cfg.relay_auth_token = std::move(token);
    RT_TRY(passphrase, read_secret("RELAY_CACHE_PASSPHRASE"));
    cfg.relay_cache_passphrase = std::move(passphrase);

    if (auto key_text = env_nonempty("BROKER_TRUST_PUBKEY")) {
        auto decoded = rt::hex_decode(rt::trim(*key_text));
        if (!decoded) return rt::fail("BROKER_TRUST_PUBKEY is not valid hex");
        // Must come before the copy below, which writes as many bytes as were decoded into a
        // 32-byte array.
        if (decoded->size() != 32) return rt::fail("BROKER_TRUST_PUBKEY must be 32 bytes (64 hex chars)");
        std::array<std::uint8_t, 32> key{};
        std::copy(decoded->begin(), decoded->end(), key.begin());
        if (!rt::is_valid_ed25519_point(key)) {
            return rt::fail("BROKER_TRUST_PUBKEY is not a valid Ed25519 public key");
        }
        // If the passphrase read below fails, cfg is dropped with the failure, so no caller gets a
        // key without its passphrase.
        cfg.broker_trust_pubkey = key;

        // Brokered credentials are sealed with their own passphrase, required once the broker is enabled.
        RT_TRY(broker_passphrase, read_secret("RELAY_BROKER_CACHE_PASSPHRASE"));
        cfg.relay_broker_cache_passphrase = std::move(broker_passphrase);
    }

    cfg.broker_store_path = env_nonempty("BROKER_STORE_PATH").value_or("broker_store.json");
    cfg.rdp_recordings_path = env_nonempty("RDP_RECORDINGS_PATH").value_or("rdp_recordings");
    return cfg;
}

}  // namespace config
