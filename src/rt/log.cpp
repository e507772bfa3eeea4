/*
 * Keeps one process-wide registry of the output sink, the parsed level directives and the loggers
 * by module. init() fills it from the environment and reconfigures the loggers that already exist,
 * while get() finds a module's logger or creates it on first use. Both work under the registry's
 * mutex and take the level from level_for(), applied to the target name that target_of() builds.
 * esc() uses none of this state: it only rewrites a string for use in a log line.
 */
#include "rt/log.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace rt::log {

namespace {

constexpr std::string_view kCrate = "zembrask_relay_server";

// Upper-case level names in the log line ("INFO", "WARN"), as operators of such servers expect.
class LevelFlag : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        // Indexed by spdlog's level number, so the order must follow its enum. Critical shares the
        // text of err, and the padding keeps the names five characters wide.
        static constexpr std::string_view names[] = {"TRACE", "DEBUG", " INFO", " WARN",
                                                     "ERROR", "ERROR", "  OFF"};
        auto n = names[static_cast<int>(msg.level)];
        dest.append(n.data(), n.data() + n.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

struct Registry {
    std::mutex m;
    std::shared_ptr<spdlog::sinks::sink> sink;
    std::vector<Directive> directives;
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

Registry& registry() {
    static Registry r;
    return r;
}

std::shared_ptr<spdlog::sinks::sink> make_sink() {
    // Colours also when standard output is a pipe or a file: only a non-empty NO_COLOR turns them off, so
    // what an operator sees does not depend on how the process was started.
    const char* no_color = std::getenv("NO_COLOR");
    auto mode =
        (no_color != nullptr && *no_color != '\0') ? spdlog::color_mode::never : spdlog::color_mode::always;
    auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(mode);
    auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    // The flag has to be added before set_pattern, which compiles the pattern and looks custom
    // flags up as it goes. %^ and %$ bound the coloured part, here just the level name.
    f->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
    sink->set_formatter(std::move(f));
    return sink;
}

std::string target_of(std::string_view module) {
    std::string t(kCrate);
    if (!module.empty()) {
        t += "::";
        t += module;
    }
    return t;
}

std::optional<spdlog::level::level_enum> parse_level(std::string_view s) {
    std::string l(s);
    std::transform(l.begin(), l.end(), l.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (l == "trace") return spdlog::level::trace;
    if (l == "debug") return spdlog::level::debug;
    if (l == "info") return spdlog::level::info;
    if (l == "warn" || l == "warning") return spdlog::level::warn;
    if (l == "error") return spdlog::level::err;
    if (l == "off") return spdlog::level::off;
    return std::nullopt;
}

std::string_view strip(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

std::vector<Directive> parse_directives(std::string_view spec) {
    std::vector<Directive> out;
    while (!spec.empty()) {
        auto comma = spec.find(',');
        auto item = strip(spec.substr(0, comma));
        // With no comma left, the item was the whole rest, and the empty view ends the loop.
        spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
        auto eq = item.find('=');
        if (eq == std::string_view::npos) continue;  // a bare level: the general level stays INFO
        auto target = strip(item.substr(0, eq));
        auto level = parse_level(strip(item.substr(eq + 1)));
        if (target.empty() || !level) continue;  // malformed directives are ignored
        out.push_back({std::string(target), *level});
    }
    return out;
}

spdlog::level::level_enum level_for(const std::vector<Directive>& directives, std::string_view target) {
    auto level = spdlog::level::info;
    std::size_t best = 0;
    for (const auto& d : directives) {
        // The "::" check keeps "a" from covering "ab", and the size check requires something
        // longer than one character after the directive's target. So "a" covers "a::b".
        bool covers =
            target == d.target || (target.size() > d.target.size() + 1 && target.starts_with(d.target) &&
                                   target.substr(d.target.size(), 2) == "::");
        // With a=debug and a::b=warn, the target a::b::c gets warn in either order, since the
        // longer match wins. Because of >=, the later of two directives for the same target
        // counts.
        if (covers && d.target.size() >= best) {
            best = d.target.size();
            level = d.level;
        }
    }
    return level;
}

void init() {
    auto& r = registry();
    std::lock_guard lk(r.m);
    r.sink = make_sink();
    const char* spec = std::getenv("SPDLOG_LEVEL");
    r.directives = parse_directives(spec ? spec : "");
    // The map is keyed by module; the directives name targets, which is what the logger is named after.
    for (auto& [module, logger] : r.loggers) {
        // The logger objects are kept and changed in place, because get() has handed out
        // references to them.
        logger->sinks().assign(1, r.sink);
        logger->set_level(level_for(r.directives, target_of(module)));
    }
}

spdlog::logger& get(std::string_view module) {
    auto& r = registry();
    std::lock_guard lk(r.m);
    auto it = r.loggers.find(module);
    if (it != r.loggers.end()) return *it->second;
    // Before init() there is no sink and no directive, so a logger made this early writes to a
    // default sink at INFO until init() reconfigures it.
    if (!r.sink) r.sink = make_sink();
    auto name = target_of(module);
    auto logger = std::make_shared<spdlog::logger>(name, r.sink);
    logger->set_level(level_for(r.directives, name));
    // Flushes after each message, whatever its level, so lines do not linger in a buffer when
    // output goes to a pipe.
    logger->flush_on(spdlog::level::trace);
    // Taken before the pointer is moved into the map. It stays valid after the lock is released
    // because entries are never erased.
    auto& ref = *logger;
    r.loggers.emplace(std::string(module), std::move(logger));
    return ref;
}

std::string esc(std::string_view value) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(value.size());
    auto hex_byte = [&out](unsigned char c) {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    };
    std::size_t i = 0;
    while (i < value.size()) {
        const auto c = static_cast<unsigned char>(value[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c == 0x7f) {
            hex_byte(c);
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // A UTF-8 sequence: kept when well formed, unless it encodes a C1 control or a line separator.
            std::size_t len = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c <= 0xdf ? 2 : 0;
            // The chain above gives 3 to lead bytes over 0xf4 as well, and no sequence can start
            // with them.
            if (c > 0xf4) len = 0;
            std::uint32_t cp = len == 2 ? c & 0x1f : len == 3 ? c & 0x0f : c & 0x07;
            // A sequence cut off by the end of the value fails here, before the loop could read
            // past it.
            bool ok = len != 0 && i + len <= value.size();
            for (std::size_t k = 1; ok && k < len; ++k) {
                const auto cc = static_cast<unsigned char>(value[i + k]);
                ok = (cc & 0xc0) == 0x80;
                cp = (cp << 6) | (cc & 0x3f);
            }
            // Rejects overlong forms, surrogates and values above 0x10ffff. E0 80 80, for example,
            // decodes to 0, which is below 0x800. Two-byte overlongs need no test, as their lead
            // bytes C0 and C1 already gave length 0.
            if (ok)
                ok = !(len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) &&
                     !(len == 4 && (cp < 0x10000 || cp > 0x10ffff));
            if (!ok) {
                // Only the lead byte is escaped, and scanning resumes at the next one, so E2
                // followed by "A" becomes \xe2A and the letter is not swallowed.
                hex_byte(c);
                ++i;
                continue;
            }
            if ((cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029) {
                out += fmt::format("\\u{{{:04x}}}", cp);
            } else {
                out.append(value.substr(i, len));
            }
            i += len;
            continue;
        }
        ++i;
    }
    return out;
}

}  // namespace rt::log
