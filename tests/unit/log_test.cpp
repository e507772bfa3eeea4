// Log level directives: the general level is always INFO; directives set levels for targets and the
// targets below them, the most specific one winning.
#include "rt/log.hpp"

#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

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

namespace {

// Client-chosen values never forge a line or hide text: control characters and the escape character itself
// come out escaped; printable text, including non-ASCII, stays readable.
TEST(LogEscape, ControlCharactersAndBrokenUtf8AreEscaped) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain-id_42", "plain-id_42"},   {"a\nINFO forged line", "a\\nINFO forged line"},
        {"cr\rtab\t", "cr\\rtab\\t"},     {std::string("nul\0x", 5), "nul\\x00x"},
        {"esc\x1b[31m", "esc\\x1b[31m"},  {"del\x7f", "del\\x7f"},
        {"back\\slash", "back\\\\slash"}, {"caf\xc3\xa9 \xe2\x80\x94 ok", "caf\xc3\xa9 \xe2\x80\x94 ok"},
        {"c1\xc2\x85", "c1\\u{0085}"},    {"ls\xe2\x80\xa8", "ls\\u{2028}"},
        {"bad\xff\xc3", "bad\\xff\\xc3"}, {"overlong\xc0\xaf", "overlong\\xc0\\xaf"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(rt::log::esc(in), want) << rt::log::esc(in);
}

}  // namespace
