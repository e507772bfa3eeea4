// What the unit tests of the asynchronous modules share: a started process runtime for the whole test
// program, a bridge state whose password hash is cheap, and the one check for peer programs a test needs.
#pragma once

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <unistd.h>

#include "bridge.hpp"
#include "rt/runtime.hpp"

namespace test_support {

// Four workers and eight blocking threads, started before the first test and stopped after the last.
class RuntimeEnv : public ::testing::Environment {
public:
    void SetUp() override {
        std::signal(SIGPIPE, SIG_IGN);  // as the relay itself does: a peer that hangs up is an error code
        runtime = std::make_unique<rt::Runtime>(4, 8);
        runtime->start();
    }
    void TearDown() override { runtime.reset(); }
    std::unique_ptr<rt::Runtime> runtime;
};
inline const auto* const kRuntimeEnv = ::testing::AddGlobalTestEnvironment(new RuntimeEnv);

// A cheap stand-in for Argon2id where a test is about the bridge, not the hash.
inline bridge::Hash fast_hash(std::string_view password, const bridge::Salt& salt) {
    bridge::Hash h{};
    for (std::size_t i = 0; i < password.size(); ++i)
        h[i % h.size()] ^= static_cast<std::uint8_t>(password[i] + i);
    for (std::size_t i = 0; i < salt.size(); ++i) h[(i + 7) % h.size()] += salt[i];
    return h;
}

// A bridge state with the given token; the cheap hash unless `real_hash`. Tests hold hashes in flight on
// purpose, so they never queue behind each other.
inline bridge::BridgeState make_bridge_state(std::string auth_token, bool real_hash = false) {
    bridge::BridgeState s;
    s.auth_token = std::move(auth_token);
    s.hosts = bridge::new_bridge_store();
    s.web_tokens = bridge::new_web_tokens();
    if (!real_hash) s.hosts->hasher = fast_hash;
    s.hosts->hash_slots = std::make_shared<bridge::HashSlots>(16);
    return s;
}

// True when `program` (a path, or a name looked up in PATH) can be run.
inline bool installed(std::string_view program) {
    if (program.find('/') != std::string_view::npos) return ::access(std::string(program).c_str(), X_OK) == 0;
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "";
    while (!dirs.empty()) {
        const auto colon = dirs.find(':');
        const std::filesystem::path dir(std::string(dirs.substr(0, colon)));
        if (!dir.empty() && ::access((dir / program).c_str(), X_OK) == 0) return true;
        dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
    }
    return false;
}

// The one place that decides what a test does without a peer it needs (a program, or a file of one): it is
// skipped with what is missing and why it is needed, and fails instead when CI is set, where every peer
// belongs to the run. Call it, or need_programs, first in the test or its SetUp, and return when
// `IsSkipped()` or `HasFatalFailure()` says so.
inline void missing_peer(std::string_view what, std::string_view why) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && *ci != '\0' && std::string_view(ci) != "false" && std::string_view(ci) != "0")
        FAIL() << what << " is not installed (" << why << "), and CI runs every test";
    GTEST_SKIP() << what << " is not installed: " << why;
}

// missing_peer for the first of `programs` that is not installed; nothing when all are.
template <class Programs = std::initializer_list<std::string_view>>
void need_programs(const Programs& programs, std::string_view why) {
    for (const std::string_view program : programs)
        if (!installed(program)) return missing_peer(program, why);
}

}  // namespace test_support
