// What the unit tests of the asynchronous modules share: a started process runtime for the whole test
// program, and a bridge state whose password hash is cheap.
#pragma once

#include <csignal>
#include <cstdint>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <string_view>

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

}  // namespace test_support
