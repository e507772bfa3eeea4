// Log level directives: the general level is always INFO; directives set levels for targets and the
// targets below them, the most specific one winning.
#include "rt/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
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

namespace {

using spdlog::level::level_enum;

// Loggers are often made before the set-up runs (a module's static, an early message); the set-up must give
// them the level the directives set for their target, as it does for loggers made afterwards.
TEST(LogSetup, RelevelsLoggersMadeBeforeItByTheirTarget) {
    ::setenv("SPDLOG_LEVEL", "zembrask_relay_server::early=debug,zembrask_relay_server::quiet=error", 1);
    auto& early = rt::log::get("early");
    auto& quiet = rt::log::get("quiet");
    EXPECT_EQ(early.level(), level_enum::info);  // no directives are read before the set-up
    rt::log::init();
    EXPECT_EQ(early.level(), level_enum::debug);
    EXPECT_EQ(quiet.level(), level_enum::err);
    EXPECT_EQ(rt::log::get("later").level(), level_enum::info);
    EXPECT_EQ(rt::log::get("").level(), level_enum::info);
    ::setenv("SPDLOG_LEVEL", "zembrask_relay_server::later=trace", 1);
    rt::log::init();
    EXPECT_EQ(early.level(), level_enum::info);
    EXPECT_EQ(rt::log::get("later").level(), level_enum::trace);
    ::unsetenv("SPDLOG_LEVEL");
    rt::log::init();
}

// What `fn` writes to standard output (file descriptor 1), which is a file here, never a terminal.
std::string capture_stdout(const std::function<void()>& fn) {
    std::fflush(stdout);
    char path[] = "/tmp/log_test_XXXXXX";
    const int fd = ::mkstemp(path);
    EXPECT_GE(fd, 0);
    const int saved = ::dup(1);
    ::dup2(fd, 1);
    fn();
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    std::string out;
    char buf[4096];
    ::lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    ::unlink(path);
    return out;
}

TEST(LogSetup, ColoursUnlessNoColorIsNonEmptyEvenWithoutATerminal) {
    struct Case {
        const char* no_color;  // nullptr = unset
        bool coloured;
    };
    const Case cases[] = {{nullptr, true}, {"", true}, {"1", false}, {"false", false}};
    for (const auto& c : cases) {
        if (c.no_color != nullptr) {
            ::setenv("NO_COLOR", c.no_color, 1);
        } else {
            ::unsetenv("NO_COLOR");
        }
        rt::log::init();
        auto out = capture_stdout([] { rt::log::get("colours").info("a line"); });
        EXPECT_NE(out.find("a line"), std::string::npos) << out;
        EXPECT_EQ(out.find("\x1b[") != std::string::npos, c.coloured)
            << (c.no_color ? c.no_color : "(unset)") << ": " << rt::log::esc(out);
    }
    ::unsetenv("NO_COLOR");
}

}  // namespace
