// Log level directives: the general level is always INFO; directives set levels for targets and the
// targets below them, the most specific one winning.
#include "rt/log.hpp"

#include <gtest/gtest.h>

namespace {

using spdlog::level::level_enum;

TEST(LogDirectives, LevelForTargets) {
    struct Case {
        const char* spec;
        const char* target;
        level_enum want;
    };
    const Case cases[] = {
        {"", "zembrask_relay_server", level_enum::info},
        {"debug", "zembrask_relay_server::bridge", level_enum::info},  // a bare level cannot lower INFO
        {"trace,zembrask_relay_server::bridge=warn", "zembrask_relay_server::bridge", level_enum::warn},
        {"zembrask_relay_server=debug", "zembrask_relay_server::bridge", level_enum::debug},
        {"zembrask_relay_server=debug", "zembrask_relay_server", level_enum::debug},
        {"zembrask_relay_server=debug,zembrask_relay_server::bridge=error", "zembrask_relay_server::bridge",
         level_enum::err},
        {"zembrask_relay_server=debug,zembrask_relay_server::bridge=error", "zembrask_relay_server::ws",
         level_enum::debug},
        {"zembrask_relay_server::br=debug", "zembrask_relay_server::bridge",
         level_enum::info},  // no prefix match
        {" zembrask_relay_server::ws = WARN ", "zembrask_relay_server::ws", level_enum::warn},
        {"zembrask_relay_server::ws=loud", "zembrask_relay_server::ws",
         level_enum::info},  // bad level ignored
        {"=debug,,", "zembrask_relay_server", level_enum::info},
    };
    for (const auto& c : cases) {
        auto d = rt::log::parse_directives(c.spec);
        EXPECT_EQ(rt::log::level_for(d, c.target), c.want) << "spec '" << c.spec << "' target " << c.target;
    }
}

}  // namespace
