// Fuzzes where the broker routes find a ticket in a request: the request head (as the server keeps it
// and as Beast parses it) read for the Authorization value and the Sec-WebSocket-Protocol items. Any head
// gives a ticket or none and a subprotocol or none, never a crash; a ticket never holds a line end, is text
// the head holds when no field line is folded, and when it came from a subprotocol item is not empty,
// holds no comma and ends without a blank; the only subprotocol ever echoed is
// "zembrask", and only when the head names it; the protocol items are trimmed and never empty.
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "broker_routes.hpp"
#include "rt/http.hpp"

namespace {

namespace bhttp = boost::beast::http;

bool blank(char c) {
    return c == ' ' || c == '\t';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The input is the field lines; the request line is fixed so that every input reaches the fields.
    const std::string head =
        "GET /v1/broker/connect HTTP/1.1\r\n" + std::string(reinterpret_cast<const char*>(data), size);
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(16 * 1024);
    boost::system::error_code ec;
    const std::size_t used = parser.put(boost::asio::buffer(head), ec);
    if (ec || !parser.is_header_done()) return 0;
    const std::string_view kept = std::string_view(head).substr(0, used);
    const rt::http::Request req = parser.release();
    const rt::http::Context ctx{req, {}, "/v1/broker/connect", "", "", kept};

    if (auto ticket = broker_routes::extract_ticket(ctx)) {
        // A folded field line is unfolded by the parser, so only an unfolded head holds the ticket as is.
        const bool folded =
            kept.find("\n ") != std::string_view::npos || kept.find("\n\t") != std::string_view::npos;
        if (ticket->find_first_of("\r\n") != std::string::npos) __builtin_trap();
        if (!folded && kept.find(*ticket) == std::string_view::npos) __builtin_trap();
        const bool from_auth = ctx.raw_header("authorization").has_value() &&
                               ctx.raw_header("authorization")->starts_with("Bearer ");
        // An item is trimmed as a whole, so what follows its prefix ends without a blank.
        if (!from_auth &&
            (ticket->empty() || ticket->find(',') != std::string::npos || blank(ticket->back())))
            __builtin_trap();
    }
    if (auto proto = broker_routes::select_subprotocol(req)) {
        if (*proto != "zembrask" || kept.find("zembrask") == std::string_view::npos) __builtin_trap();
    }
    for (const auto& item : ctx.ws_protocols()) {
        if (item.empty() || item.find(',') != std::string::npos || blank(item.front()) || blank(item.back()))
            __builtin_trap();
    }
    return 0;
}
