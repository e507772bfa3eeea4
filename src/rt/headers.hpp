// Reading request header values: the comma-separated item lists, the raw (untrimmed) value of a field as it
// arrived, the relay's bearer-token check, and the framing and handshake checks the server makes before a
// handler runs. No I/O, no Beast templates beyond the message types.
#pragma once

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/fields.hpp>
#include <optional>
#include <string_view>
#include <vector>

namespace rt::http {

// Whether `value` holds only tab and the visible ASCII characters 0x20 to 0x7E: what this server writes into
// a header field, and what it reads as a credential or a subprotocol list.
constexpr bool is_visible_ascii(std::string_view value) {
    for (char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if (u != '\t' && (u < 0x20 || u > 0x7E)) return false;
    }
    return true;
}

// The items of a comma-separated field value ("a, b,c"), in order, with the blanks (SP, HTAB) around each
// removed. Empty items (",," or a blank value) are kept as empty views; callers that skip them say so.
std::vector<std::string_view> split_items(std::string_view value);

// Whether any field `f` of `fields` lists `token` among its items, ignoring case ("Connection: keep-alive,
// Upgrade" lists "upgrade").
bool has_token(const boost::beast::http::fields& fields, boost::beast::http::field f, std::string_view token);

// The value of the first field line named `name` (any case) in a request head as it was received (request
// line, field lines, CR LF endings), or nullopt. Only the blanks between the colon and the value are
// removed; trailing blanks stay, which the parsed message loses ("Bearer   " parses as "Bearer"). A value
// continued over folded lines is not returned here (nullopt with `folded` set): the caller falls back to the
// parsed value, whose folds the parser joined.
std::optional<std::string_view> raw_field_value(std::string_view head, std::string_view name,
                                                bool* folded = nullptr);

// The credential of an "authorization" value: nullopt when it is missing or holds a byte outside printable
// ASCII and tabs; otherwise the value with every leading "Bearer " (that case, one blank) stripped, then
// trimmed (a value without the prefix is kept whole).
std::optional<std::string_view> bearer_credential(std::optional<std::string_view> authorization);

// The bearer check of the relay's own token: the first "authorization" value (printable ASCII and tabs
// only), every leading "Bearer " (that case, one blank) stripped, then trimmed, and compared with `token`
// over its whole length. The comparison looks at every byte whatever the first difference, so its time
// tells nothing about where the values differ.
bool bearer_matches(std::optional<std::string_view> authorization, std::string_view token);

// What a route guarded by the relay's own token answers (401) when bearer_matches fails.
inline constexpr std::string_view kBadBearer = "invalid or missing bearer token";

// A Sec-WebSocket-Key as RFC 6455 has it: 16 bytes in padded standard base64 (24 characters).
bool is_websocket_key(std::string_view key);

// How a request's Transfer-Encoding fields frame its body. Only "chunked", once and last, is a framing this
// server reads; anything else must be refused before a body byte is read, or those bytes would be taken for
// the next request.
enum class TransferCoding {
    None,            // no Transfer-Encoding field: Content-Length (or nothing) frames the body
    Chunked,         // exactly one coding, "chunked"
    ChunkedNotLast,  // chunked missing, not final, or applied twice, or an empty item: 400, then close
    Unsupported,     // a coding before the final chunked that this server does not decode: 501, then close
};
TransferCoding transfer_coding(const boost::beast::http::fields& fields);

}  // namespace rt::http
