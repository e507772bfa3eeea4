/*
 * Parses JSON text under stricter rules than the library's own, reads typed values out of the
 * result and writes strings as JSON. The parse entry points share one routine whose callback
 * checks nesting and repeated keys while the library is still reading; it hands failures back as
 * values. The field readers work on an already parsed document and throw DecodeError instead, so
 * their callers need a handler. They find a field through one lookup, then check its type and
 * range before converting it.
 */
#include "rt/json.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <vector>

#include "rt/encoding.hpp"

namespace rt::json {

namespace {

// Up to 127 nested arrays or objects are accepted; deeper input is refused so that hostile documents cannot
// exhaust the stack of the recursive code that walks them. The callback's depth counts enclosing levels.
constexpr int kMaxDepth = 127;

// Thrown from the parser callback to abandon the parse at the second occurrence of a key. It does
// not derive from std::exception, so strict_parse has to catch it by its own type.
struct DuplicateKey {
    std::string key;
};
struct TooDeep {};

std::string tick(std::string_view name) {
    std::string s = "`";
    s.append(name);
    s += '`';
    return s;
}

[[noreturn]] void type_error(std::string_view key, std::string_view expected) {
    throw DecodeError("invalid type for " + tick(key) + ": expected " + std::string(expected));
}
// Used when the JSON type is right but the number does not fit; a wrong JSON type goes to
// type_error.
[[noreturn]] void value_error(std::string_view key, std::string_view expected) {
    throw DecodeError("invalid value for " + tick(key) + ": expected " + std::string(expected));
}

// Exact integer reading: only JSON integers (no fraction, no exponent) count.
std::uint64_t read_unsigned(const Json& v, std::string_view what, std::uint64_t max, std::string_view name) {
    // The library stores a non-negative integer from text as unsigned, so this is the usual path.
    // With a max of 65535, 70000 ends in a value error. A literal too large for 64 bits is stored
    // as a floating-point number and so falls through to the type error below.
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n > max) value_error(what, name);
        return n;
    }
    // This test is also true for unsigned values, which have already returned above. What remains
    // is signed storage: negative numbers from text, or values built in code from a signed
    // integer. The sign is tested before the cast, since -1 would otherwise turn into a huge
    // unsigned number.
    if (v.is_number_integer()) {
        auto n = v.get<std::int64_t>();
        if (n < 0 || static_cast<std::uint64_t>(n) > max) value_error(what, name);
        return static_cast<std::uint64_t>(n);
    }
    type_error(what, name);
}

// Backs the opt_ readers: a missing key, an explicit null and an `obj` that is not an object all
// give nullptr.
const Json* present(const Json& obj, std::string_view key) {
    const Json* m = member(obj, key);
    if (m == nullptr || m->is_null()) return nullptr;
    return m;
}

// Backs the req_ readers. An explicit null counts as present here, so the caller reports it as a
// wrong type, not as a missing field. The reference points into `obj` and lives no longer than it
// does.
const Json& required(const Json& obj, std::string_view key) {
    const Json* m = member(obj, key);
    if (m == nullptr) throw DecodeError("missing field " + tick(key));
    return *m;
}

std::string strip_library_prefix(std::string what) {
    // nlohmann prefixes its messages with "[json.exception.parse_error.101] ".
    if (!what.empty() && what.front() == '[') {
        // Searching for the bracket together with its space lets the erase drop both; a message
        // without that pair is returned unchanged.
        auto close = what.find("] ");
        if (close != std::string::npos) what.erase(0, close + 2);
    }
    return what;
}

// The library takes a NUL byte outside a string for the end of the input, so "{}\0junk" would parse as {}.
// A NUL is never valid JSON (inside a string it must be written \u0000), so the whole text is read by its
// length: an error before the NUL stands; the library's "end of input" at the NUL, or a parse that ended
// there successfully, becomes a syntax error at the NUL itself.
Failure nul_failure(std::string_view text, std::size_t at) {
    auto before = text.substr(0, at);
    auto newline = before.rfind('\n');
    std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    std::size_t column = newline == std::string_view::npos ? at + 1 : at - newline;
    return Failure("parse error at line " + std::to_string(line) + ", column " + std::to_string(column) +
                   ": syntax error - unexpected U+0000 (NUL) outside a string");
}

}  // namespace

namespace detail {

std::string library_message(const std::exception& e) {
    return strip_library_prefix(e.what());
}

}  // namespace detail

namespace {

// The strict parse; with `top` set, the keys of a top-level object may repeat and its members are moved,
// in the order of the text, into `*top` as they complete (the document keeps nulls in their place).
StrictParse strict_parse(std::string_view text, Members* top) {
    auto syntax = [](Failure f) { return StrictParse{std::move(f), ParseFault::syntax}; };
    // The parser would skip a byte-order mark silently; JSON from outside must not carry one.
    if (text.starts_with("\xEF\xBB\xBF")) return syntax(Failure("expected value at line 1 column 1"));
    // Finds the first NUL anywhere, even inside a string; whether it matters is decided only after
    // the library has stopped.
    const std::size_t nul = text.find('\0');
    // One set of seen keys per open object, innermost last, so the same key may appear in
    // different objects. Arrays push nothing.
    std::vector<std::set<std::string>> keys;
    bool top_is_object = false;
    // A value that completes at depth 1 is a member of the top-level object (when that is an object).
    auto take_member = [&top, &top_is_object](int depth, Json& parsed) {
        // The key event has already appended an entry with a null value, so the value that
        // completes belongs to the last entry. The top-level object itself ends at depth 0 and is
        // not taken; a nested object or array that is a member ends at depth 1.
        if (top != nullptr && top_is_object && depth == 1 && !top->empty())
            top->back().second = std::move(parsed);
    };
    auto callback = [&keys, &top, &top_is_object, &take_member](int depth, Json::parse_event_t event,
                                                                Json& parsed) -> bool {
        switch (event) {
            case Json::parse_event_t::object_start:
                // The outermost level starts at depth 0, so the 127th nested level arrives with
                // depth 126 and passes, while the 128th arrives with 127 and is refused.
                if (depth >= kMaxDepth) throw TooDeep{};
                if (depth == 0) top_is_object = true;
                keys.emplace_back();
                break;
            case Json::parse_event_t::array_start:
                if (depth >= kMaxDepth) throw TooDeep{};
                break;
            case Json::parse_event_t::object_end:
                if (!keys.empty()) keys.pop_back();
                take_member(depth, parsed);
                break;
            case Json::parse_event_t::array_end:
            case Json::parse_event_t::value:
                take_member(depth, parsed);
                break;
            case Json::parse_event_t::key: {
                auto key = parsed.get<std::string>();
                // Only keys of the top-level object skip the duplicate check. Deeper ones still
                // reach it, so {"a":{"b":1,"b":2}} fails even when `top` is set.
                if (top != nullptr && top_is_object && depth == 1) {
                    top->emplace_back(std::move(key), Json());
                    break;
                }
                if (!keys.back().insert(key).second) throw DuplicateKey{std::move(key)};
                break;
            }
            default:
                break;
        }
        // Returning true keeps the value in the document; false would make the library discard it.
        return true;
    };
    try {
        Json j = Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true,
                             /*ignore_comments=*/false);
        // A parse that succeeds although the text holds a NUL must have stopped at that NUL,
        // because one inside a string is a parse error.
        if (nul != std::string_view::npos) return syntax(nul_failure(text, nul));
        if (top != nullptr && !top_is_object) top->clear();
        return StrictParse{std::move(j), ParseFault::none};
    } catch (const DuplicateKey& d) {
        return StrictParse{Failure("duplicate field " + tick(d.key)), ParseFault::duplicate};
    } catch (const TooDeep&) {
        return syntax(Failure("recursion limit exceeded"));
    } catch (const Json::parse_error& e) {
        // `byte` counts the characters read, the NUL included when the parser stopped on it.
        std::string what = strip_library_prefix(e.what());
        // Both conditions are needed. A raw NUL inside a string also stops the parser at this
        // byte, but with a message about a control character, and that message is kept.
        if (nul != std::string_view::npos && e.byte == nul + 1 &&
            what.find("unexpected end of input") != std::string::npos)
            return syntax(nul_failure(text, nul));
        return syntax(Failure(std::move(what)));
    } catch (const Json::exception& e) { return syntax(Failure(strip_library_prefix(e.what()))); }
}

}  // namespace

StrictParse parse_strict_with_fault(std::string_view text) {
    return strict_parse(text, nullptr);
}

// Has three outcomes: a failure, an empty optional when the text is valid but not an object, or
// the members in text order. {"a":1,"a":2} gives two entries for `a`. Members gathered before a
// failure are dropped.
Result<std::optional<Members>> parse_strict_repeating_top_level_keys(std::string_view text) {
    Members members;
    auto parsed = strict_parse(text, &members);
    if (!parsed.json) return parsed.json.error();
    if (!parsed.json->is_object()) return std::optional<Members>();
    return std::optional<Members>(std::move(members));
}

Result<Json> parse_strict(std::string_view text) {
    return std::move(parse_strict_with_fault(text).json);
}

void expect_object(const Json& j, std::string_view what) {
    if (!j.is_object()) type_error(what, "an object");
}

// Gives positional input the shape the field readers expect. With names a, b, c and `required` 2,
// [1,2] becomes {"a":1,"b":2}; c stays absent, so an opt_ reader sees nothing there. `arr` must be
// an array: a scalar reports size 1, and indexing it throws the library's type_error.
Json array_as_object(const Json& arr, std::span<const char* const> names, std::size_t required) {
    if (arr.size() < required)
        throw DecodeError("invalid length " + std::to_string(arr.size()) + ", expected at least " +
                          std::to_string(required) + " elements");
    if (arr.size() > names.size())
        throw DecodeError("invalid length " + std::to_string(arr.size()) + ", expected at most " +
                          std::to_string(names.size()));
    Json obj = Json::object();
    for (std::size_t i = 0; i < arr.size(); ++i) obj[names[i]] = arr[i];
    return obj;
}

// The pointer refers into `obj`, so it must not be used after `obj` is destroyed or the member is
// removed.
const Json* member(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(std::string(key));
    if (it == obj.end()) return nullptr;
    return &*it;
}

std::string req_string(const Json& obj, std::string_view key) {
    const Json& v = required(obj, key);
    if (!v.is_string()) type_error(key, "a string");
    return v.get<std::string>();
}

// Only absence or null yields nullopt; a value of the wrong type still throws. The other opt_
// readers follow the same rule.
std::optional<std::string> opt_string(const Json& obj, std::string_view key) {
    const Json* v = present(obj, key);
    if (v == nullptr) return std::nullopt;
    if (!v->is_string()) type_error(key, "a string");
    return v->get<std::string>();
}

bool req_bool(const Json& obj, std::string_view key) {
    const Json& v = required(obj, key);
    if (!v.is_boolean()) type_error(key, "a boolean");
    return v.get<bool>();
}

std::optional<bool> opt_bool(const Json& obj, std::string_view key) {
    const Json* v = present(obj, key);
    if (v == nullptr) return std::nullopt;
    if (!v->is_boolean()) type_error(key, "a boolean");
    return v->get<bool>();
}

std::uint64_t req_u64(const Json& obj, std::string_view key) {
    return as_u64(required(obj, key), key);
}

std::optional<std::uint64_t> opt_u64(const Json& obj, std::string_view key) {
    const Json* v = present(obj, key);
    if (v == nullptr) return std::nullopt;
    return as_u64(*v, key);
}

// The narrowing cast loses nothing because read_unsigned has already refused anything above the
// u32 maximum. The u16 and u8 readers rely on the same bound.
std::uint32_t req_u32(const Json& obj, std::string_view key) {
    return static_cast<std::uint32_t>(
        read_unsigned(required(obj, key), key, std::numeric_limits<std::uint32_t>::max(), "u32"));
}

std::optional<std::uint32_t> opt_u32(const Json& obj, std::string_view key) {
    const Json* v = present(obj, key);
    if (v == nullptr) return std::nullopt;
    return static_cast<std::uint32_t>(
        read_unsigned(*v, key, std::numeric_limits<std::uint32_t>::max(), "u32"));
}

std::uint16_t req_u16(const Json& obj, std::string_view key) {
    return static_cast<std::uint16_t>(
        read_unsigned(required(obj, key), key, std::numeric_limits<std::uint16_t>::max(), "u16"));
}

std::optional<std::uint16_t> opt_u16(const Json& obj, std::string_view key) {
    const Json* v = present(obj, key);
    if (v == nullptr) return std::nullopt;
    return static_cast<std::uint16_t>(
        read_unsigned(*v, key, std::numeric_limits<std::uint16_t>::max(), "u16"));
}

std::int64_t req_i64(const Json& obj, std::string_view key) {
    return as_i64(required(obj, key), key);
}

std::optional<std::int64_t> opt_i64(const Json& obj, std::string_view key) {
    const Json* v = present(obj, key);
    if (v == nullptr) return std::nullopt;
    return as_i64(*v, key);
}

std::string as_string(const Json& v, std::string_view what) {
    if (!v.is_string()) type_error(what, "a string");
    return v.get<std::string>();
}

bool as_bool(const Json& v, std::string_view what) {
    if (!v.is_boolean()) type_error(what, "a boolean");
    return v.get<bool>();
}

std::optional<std::string> as_opt_string(const Json& v, std::string_view what) {
    if (v.is_null()) return std::nullopt;
    return as_string(v, what);
}

std::optional<std::int64_t> as_opt_i64(const Json& v, std::string_view what) {
    if (v.is_null()) return std::nullopt;
    return as_i64(v, what);
}

std::uint64_t as_u64(const Json& v, std::string_view what) {
    return read_unsigned(v, what, std::numeric_limits<std::uint64_t>::max(), "u64");
}

// Signed storage always fits. Unsigned storage fits up to 9223372036854775807; one more is a value
// error, where a bare cast would give a negative number. Fractions such as 1.5 are type errors.
std::int64_t as_i64(const Json& v, std::string_view what) {
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            value_error(what, "i64");
        return static_cast<std::int64_t>(n);
    }
    type_error(what, "i64");
}

std::uint8_t as_u8(const Json& v, std::string_view what) {
    return static_cast<std::uint8_t>(read_unsigned(v, what, 255, "u8"));
}

// Appends `text` as a quoted JSON string and leaves what `out` already holds untouched. Bytes that
// need no escape are copied in whole runs: for a"b, the quote at index 1 flushes `a`, adds the
// escape and moves `plain` to 2, and the final append adds `b`.
void append_string(std::string& out, std::string_view text) {
    if (!rt::is_valid_utf8(text)) {
        out += dump(OJson(std::string(text)));
        return;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t plain = 0;  // start of the run of bytes that need no escape
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Where char is signed, bytes of multi-byte characters would be negative and pass for
        // control characters without this cast.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text, plain, i - plain);
        plain = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 15];
        }
    }
    // Flushes the run after the last escape; when the text ends in an escaped byte, `plain` equals
    // the size and nothing is added.
    out.append(text, plain);
    out += '"';
}

}  // namespace rt::json
