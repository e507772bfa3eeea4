// Strict JSON for everything that comes from outside: a duplicated member is an error, integers are typed
// exactly (no fraction, no exponent, range-checked), unknown members are ignored. Output keeps member order
// (ordered_json) so documents are written in the order their formats give.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "rt/failure.hpp"

namespace rt::json {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// Parses text; syntax errors and duplicated members give a Failure whose message describes the problem.
Result<Json> parse_strict(std::string_view text);

// Thrown by the field readers below; `decode` turns it into a Failure. Messages name the member path.
struct DecodeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Field readers for decoding objects. `obj` must be an object (checked by `expect_object`).
// Absent members are errors for req_*; for opt_* absence and null both give nullopt.
void expect_object(const Json& j, std::string_view what = "value");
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

// Parses strictly and runs `fn(const Json&)`, turning DecodeError into a Failure.
template <class F>
auto decode(std::string_view text, F&& fn) -> Result<decltype(fn(std::declval<const Json&>()))> {
    auto parsed = parse_strict(text);
    if (!parsed) return parsed.error();
    try {
        return fn(*parsed);
    } catch (const DecodeError& e) { return Failure(e.what()); }
}

// Compact and the 2-space indented layout.
inline std::string dump(const OJson& j) {
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}
inline std::string dump_pretty(const OJson& j) {
    return j.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace rt::json
