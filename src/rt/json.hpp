// Strict JSON for everything that comes from outside: a duplicated member is an error, integers are typed
// exactly (no fraction, no exponent, range-checked), unknown members are ignored, and the whole text counts
// (a NUL byte never ends it early). Output keeps member order (ordered_json) so documents are written in the
// order their formats give.
//
// Decoding outside input gives its callers a Result and lets no exception out of this module: the field
// readers below throw DecodeError for module code to use inside `decode` / `decode_value`, which turn it
// (and any error of the JSON library) into a Failure in one place.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "rt/failure.hpp"

namespace rt::json {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// Parses text; syntax errors and duplicated members give a Failure whose message describes the problem.
Result<Json> parse_strict(std::string_view text);

// Which rule a text broke. Request bodies answer the two differently: text that is not JSON is bad input,
// while well-formed JSON that names a member twice is a body that does not fit its type.
enum class ParseFault {
    none,
    syntax,     // not JSON: bad syntax, a raw NUL, a byte-order mark, nesting beyond the limit
    duplicate,  // an object names a member twice (the text up to there is well formed)
};
struct StrictParse {
    Result<Json> json;
    ParseFault fault = ParseFault::none;  // set whenever `json` is a failure
};
// parse_strict with the kind of failure told apart; the failure texts are the same.
StrictParse parse_strict_with_fault(std::string_view text);

// The members of an object in the order of the text, each repetition of a key kept.
using Members = std::vector<std::pair<std::string, Json>>;
// parse_strict for a file whose later top-level members replace earlier ones of the same key: the keys of
// the top-level object may repeat (its reader decides which counts), while inside every member's value a
// member given twice is still an error. None when the document is well formed but not an object. Failure
// texts as parse_strict's.
Result<std::optional<Members>> parse_strict_repeating_top_level_keys(std::string_view text);

// Thrown by the field readers below; `decode` turns it into a Failure. Messages name the member path.
struct DecodeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Field readers for decoding objects. `obj` must be an object (checked by `expect_object`).
// Absent members are errors for req_*; for opt_* absence and null both give nullopt.
void expect_object(const Json& j, std::string_view what = "value");
// A body given as an array of values in field order, as the object of those fields: the first `required`
// values must be there, later ones may be left off, no more than `names` holds.
Json array_as_object(const Json& arr, std::span<const char* const> names, std::size_t required);
const Json* member(const Json& obj, std::string_view key);  // nullptr when absent
std::string req_string(const Json& obj, std::string_view key);
std::optional<std::string> opt_string(const Json& obj, std::string_view key);
bool req_bool(const Json& obj, std::string_view key);
std::optional<bool> opt_bool(const Json& obj, std::string_view key);
std::uint64_t req_u64(const Json& obj, std::string_view key);
std::optional<std::uint64_t> opt_u64(const Json& obj, std::string_view key);
std::uint32_t req_u32(const Json& obj, std::string_view key);
std::optional<std::uint32_t> opt_u32(const Json& obj, std::string_view key);
std::uint16_t req_u16(const Json& obj, std::string_view key);
std::optional<std::uint16_t> opt_u16(const Json& obj, std::string_view key);
std::int64_t req_i64(const Json& obj, std::string_view key);
std::optional<std::int64_t> opt_i64(const Json& obj, std::string_view key);

// Value-level readers (for array elements and members already looked up); `what` names the value in
// errors. The as_opt_* forms give nullopt for null.
std::uint64_t as_u64(const Json& v, std::string_view what);
std::int64_t as_i64(const Json& v, std::string_view what);
std::uint8_t as_u8(const Json& v, std::string_view what);
std::string as_string(const Json& v, std::string_view what);
bool as_bool(const Json& v, std::string_view what);
std::optional<std::string> as_opt_string(const Json& v, std::string_view what);
std::optional<std::int64_t> as_opt_i64(const Json& v, std::string_view what);

namespace detail {
template <class T>
struct Unwrap {
    using type = T;
};
template <class T>
struct Unwrap<Result<T>> {
    using type = T;
};
// What `fn(const Json&)` gives, with a Result taken off: a decoder may return T or Result<T>.
template <class F>
using Decoded = typename Unwrap<std::invoke_result_t<F, const Json&>>::type;
// The message of an error the JSON library threw, without the library's "[json.exception...] " prefix.
std::string library_message(const std::exception& e);
}  // namespace detail

// Runs `fn(const Json&)` on a value already parsed; `fn` returns T or Result<T>. A DecodeError (or an error
// of the JSON library, such as reading a member as the wrong type) becomes a Failure with its message.
template <class F>
auto decode_value(const Json& j, F&& fn) -> Result<detail::Decoded<F>> {
    try {
        return std::forward<F>(fn)(j);
    } catch (const DecodeError& e) { return Failure(e.what()); } catch (const Json::exception& e) {
        return Failure(detail::library_message(e));
    }
}

// Parses strictly and decodes with `fn` as decode_value does.
template <class F>
auto decode(std::string_view text, F&& fn) -> Result<detail::Decoded<F>> {
    auto parsed = parse_strict(text);
    if (!parsed) return parsed.error();
    return decode_value(*parsed, std::forward<F>(fn));
}

// Compact and the 2-space indented layout.
// Appends `text` as a JSON string exactly as dump writes it: quotes, backslashes and control characters
// escaped, everything else as it stands; text that is not UTF-8 gets dump's replacement characters. For
// answers written directly, without building a document (long lists).
void append_string(std::string& out, std::string_view text);

inline std::string dump(const OJson& j) {
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}
inline std::string dump_pretty(const OJson& j) {
    return j.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace rt::json
