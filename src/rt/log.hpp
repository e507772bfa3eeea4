// Logging: one spdlog logger per module, named after its target "zembrask_relay_server::<module>".
// The general level is always INFO; SPDLOG_LEVEL may set levels for particular targets (and their
// sub-targets) as comma-separated target=level directives. Colours are on, whether or not standard output
// is a terminal, unless NO_COLOR is set to a non-empty value.
#pragma once

#include <memory>
#include <optional>
#include <spdlog/spdlog.h>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rt::log {

// Call once at start-up before any logger is used (loggers made earlier are reconfigured: the new sink, and
// their level under SPDLOG_LEVEL). Reads SPDLOG_LEVEL and NO_COLOR.
void init();

// The logger of a module: `module` is the path below the crate target ("bridge", "" for main).
// Cheap after the first call for a module; safe from any thread.
spdlog::logger& get(std::string_view module);

// A value that a client chose (a session ID, a host or user name, a path) as it may appear in a log line:
// control characters (C0, DEL and C1), and the backslash that introduces an escape, are written as
// escapes (\n, \r, \t, \\, \xNN, \u{NNNN}), so no client can forge a line or hide text from an operator.
// Bytes that are not UTF-8 are written as \xNN. Everything else stays as it is.
std::string esc(std::string_view value);

// The level for a target under the directives (exposed for tests). A directive "a" covers "a" and "a::…";
// the most specific (longest) matching target wins; a bare level is ignored (the general level stays INFO).
struct Directive {
    std::string target;
    spdlog::level::level_enum level;
};
std::vector<Directive> parse_directives(std::string_view spec);
spdlog::level::level_enum level_for(const std::vector<Directive>& directives, std::string_view target);

}  // namespace rt::log
