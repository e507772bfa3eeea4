/*
 * Takes HTTP header values apart: comma lists, raw field lines, bearer credentials, WebSocket keys
 * and transfer codings. has_token and transfer_coding cut each line of a field with split_items,
 * so repeated lines act as one longer list. raw_field_value searches the unparsed head instead,
 * and its result has the form that bearer_credential and bearer_matches take. Returned views point
 * into the caller's text, which must outlive them.
 */
#include "rt/headers.hpp"

#include <boost/beast/core/string.hpp>

#include "rt/encoding.hpp"

namespace rt::http {

namespace bhttp = boost::beast::http;

namespace {

bool blank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trim_blanks(std::string_view v) {
    while (!v.empty() && blank(v.front())) v.remove_prefix(1);
    while (!v.empty() && blank(v.back())) v.remove_suffix(1);
    return v;
}

}  // namespace

// Empty items are kept: "" gives one and "a,,b" gives three, so callers must decide what an empty
// item means.
std::vector<std::string_view> split_items(std::string_view value) {
    std::vector<std::string_view> out;
    for (;;) {
        auto comma = value.find(',');
        out.push_back(trim_blanks(value.substr(0, comma)));
        if (comma == std::string_view::npos) return out;
        value.remove_prefix(comma + 1);
    }
}

bool has_token(const bhttp::fields& fields, bhttp::field f, std::string_view token) {
    // Beast keeps fields of one name adjacent, so the walk can stop at the first other name.
    for (auto it = fields.find(f); it != fields.end() && it->name() == f; ++it)
        for (auto item : split_items(it->value()))
            if (boost::beast::iequals(item, token)) return true;
    return false;
}

std::optional<std::string_view> raw_field_value(std::string_view head, std::string_view name, bool* folded) {
    if (folded != nullptr) *folded = false;
    // The request line first; then one field per line up to the empty line.
    auto eol = head.find("\r\n");
    if (eol == std::string_view::npos) return std::nullopt;
    head.remove_prefix(eol + 2);
    while (!head.empty()) {
        eol = head.find("\r\n");
        std::string_view line = head.substr(0, eol);
        head = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);
        if (line.empty()) break;
        auto colon = line.find(':');
        // The name must touch the colon: "Name : x" does not match "Name".
        if (colon == std::string_view::npos || !boost::beast::iequals(line.substr(0, colon), name)) continue;
        // A next line that starts with a blank continues this value, so the value is refused
        // rather than returned cut short.
        if (!head.empty() && blank(head.front())) {
            if (folded != nullptr) *folded = true;
            return std::nullopt;
        }
        auto value = line.substr(colon + 1);
        while (!value.empty() && blank(value.front())) value.remove_prefix(1);
        return value;
    }
    return std::nullopt;
}

std::optional<std::string_view> bearer_credential(std::optional<std::string_view> authorization) {
    if (!authorization || !is_visible_ascii(*authorization)) return std::nullopt;
    std::string_view value = *authorization;
    constexpr std::string_view scheme = "Bearer ";
    while (value.starts_with(scheme)) value.remove_prefix(scheme.size());
    return rt::trim(value);
}

bool bearer_matches(std::optional<std::string_view> authorization, std::string_view token) {
    auto credential = bearer_credential(authorization);
    if (!credential) return false;
    std::string_view value = *credential;
    // Equal sizes keep token[i] in range below.
    if (value.size() != token.size()) return false;
    // Every byte is looked at, so the time taken says nothing about where a difference lies.
    unsigned char diff = 0;
    for (std::size_t i = 0; i < value.size(); ++i) diff |= static_cast<unsigned char>(value[i] ^ token[i]);
    return diff == 0;
}

bool is_websocket_key(std::string_view key) {
    // Sixteen bytes encode to 24 characters, "==" included, but 24 characters can also hold 17 or
    // 18 bytes, hence the second check on the decoded size.
    if (key.size() != 24) return false;
    auto decoded = rt::base64_decode(key);
    return decoded && decoded->size() == 16;
}

TransferCoding transfer_coding(const bhttp::fields& fields) {
    std::vector<std::string_view> codings;
    for (auto it = fields.find(bhttp::field::transfer_encoding);
         it != fields.end() && it->name() == bhttp::field::transfer_encoding; ++it)
        for (auto item : split_items(it->value())) codings.push_back(item);
    // Empty only when the field is absent, since even an empty value yields one item.
    if (codings.empty()) return TransferCoding::None;
    // A coding may carry parameters ("gzip;q=1" is not valid here, but "foo; bar=1" is a coding with one).
    auto name = [](std::string_view c) { return trim_blanks(c.substr(0, c.find(';'))); };
    // The last coding must be "chunked": "chunked, gzip" fails here, and so does "chunked,"
    // because its last item is empty.
    if (!boost::beast::iequals(name(codings.back()), "chunked")) return TransferCoding::ChunkedNotLast;
    bool unsupported = false;
    for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
        auto n = name(codings[i]);
        // An empty or repeated "chunked" item outranks Unsupported, whereas "gzip, chunked" ends
        // as Unsupported.
        if (n.empty() || boost::beast::iequals(n, "chunked")) return TransferCoding::ChunkedNotLast;
        unsupported = true;
    }
    return unsupported ? TransferCoding::Unsupported : TransferCoding::Chunked;
}

}  // namespace rt::http
