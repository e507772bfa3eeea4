// The HTTP side of the server as handlers see it: request and response types, the route table, the
// WebSocket upgrade reply, and the standard refusals for JSON bodies and queries. The Beast I/O that serves
// it lives in http_server.cpp and websocket.cpp only.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "rt/failure.hpp"
#include "rt/headers.hpp"
#include "rt/json.hpp"
#include "rt/runtime.hpp"

namespace rt {
class WebSocket;
}

namespace rt::http {

namespace bhttp = boost::beast::http;
using Request = bhttp::request<bhttp::string_body>;
using Response = bhttp::response<bhttp::string_body>;
using Status = bhttp::status;
using Verb = bhttp::verb;

inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

Response text(Status status, std::string body);  // text/plain; charset=utf-8
Response json(Status status, const json::OJson& body);
Response empty(Status status);

// The reply of a WebSocket route that accepts: the server completes the handshake (selecting `subprotocol`
// when set) and runs `run` on the connection's own task. The connection then no longer counts as an HTTP
// connection for graceful shutdown.
struct Upgrade {
    std::optional<std::string> subprotocol;
    std::function<Task<void>(WebSocket)> run;
};

// An answer whose body is never held whole: bytes that outlive the answer (the embedded pages) or a body
// made as it is sent (a recording decrypted a piece at a time). The server sends `head` with Content-Length
// `length` (then Date), and then the pieces `next` gives, each written before the next is asked for, under
// the same write-progress limit as every answer (ServerLimits::write). A HEAD answer sends the head only.
struct Streamed {
    Response head;  // status and header fields; its own body is not sent
    std::uint64_t length = 0;
    // The next piece of the body, valid until the next call; an empty piece ends the body. A failure, or
    // pieces that do not add up to `length`, ends the connection where it stands (the client sees an answer
    // cut short; the server logs an ERROR).
    std::function<Task<Result<std::string_view>>()> next;
};
// `head` with `bytes` as its body, sent from where they lie: they must outlive the answer (static bytes).
Streamed view_body(Response head, std::string_view bytes);

using Reply = std::variant<Response, Upgrade, Streamed>;

struct Context {
    const Request& req;
    std::vector<std::pair<std::string, std::string>> params;  // `:name` segments, percent-decoded
    std::string path;                                         // without the query
    std::string query;                                        // raw, without '?'
    std::string peer;                                         // remote address, for logs
    // The request head exactly as it arrived (request line and field lines with their CR LF), kept by the
    // server before parsing; empty for a context built around a request by hand.
    std::string_view head = {};

    std::optional<std::string_view> param(std::string_view name) const;
    // The first header of that name, as parsed: blanks around the value removed.
    std::optional<std::string_view> header(std::string_view name) const;
    // The first header of that name with its trailing blanks kept, read from `head` (see raw_field_value in
    // rt/headers.hpp). Where the value cannot be read from the head (no head, a folded value) it is the
    // parsed one. For checks whose outcome depends on trailing blanks ("Bearer " followed only by blanks).
    std::optional<std::string_view> raw_header(std::string_view name) const;
    // The items of every Sec-WebSocket-Protocol header, trimmed, in order; empty items left out.
    std::vector<std::string> ws_protocols() const;
    // On a route that takes both (Router::get_or_websocket): the request is a valid WebSocket upgrade, so
    // the handler may answer Upgrade. Always false elsewhere.
    bool upgrade = false;
};

using Handler = std::function<Task<Reply>(Context&)>;

// Route table with `:param` segments. A WebSocket route is a GET whose request must be a valid upgrade
// before the handler runs (the server answers the standard refusal otherwise; HEAD, which cannot upgrade,
// gets 405 with "Allow: GET"). Every other GET also answers HEAD.
class Router {
public:
    // How a route's `:param` segments are taken. Decoded: percent-decoded into Context::params, and a
    // segment that does not decode to UTF-8 is refused with 400 before the handler runs. Unread: the
    // handler reads none of them (a page whose segment is only there for the page's own script), so any
    // non-empty segment matches as it stands, none is refused, and Context::params stays empty.
    enum class Params { decoded, unread };

    void get(std::string pattern, Handler h, Params params = Params::decoded) {
        add(Verb::get, std::move(pattern), std::move(h), false, params);
    }
    void post(std::string pattern, Handler h) {
        add(Verb::post, std::move(pattern), std::move(h), false, Params::decoded);
    }
    void websocket(std::string pattern, Handler h) {
        add(Verb::get, std::move(pattern), std::move(h), true, Params::decoded);
    }
    // A GET that may upgrade: a request that is a valid WebSocket upgrade reaches the handler with
    // Context::upgrade set and may be answered with Upgrade; any other GET (or HEAD) is served as a plain
    // GET, whatever upgrade headers it carries.
    void get_or_websocket(std::string pattern, Handler h) {
        add(Verb::get, std::move(pattern), std::move(h), false, Params::decoded, true);
    }
    void merge(Router&& other);

    struct Match {
        const Handler* handler = nullptr;
        bool websocket = false;
        bool may_upgrade = false;  // a get_or_websocket route
        std::vector<std::pair<std::string, std::string>> params;
        std::string allow;  // for 405: the methods the path has, e.g. "GET,HEAD"
        bool path_known = false;
        bool bad_encoding = false;  // a parameter that does not percent-decode to UTF-8
    };
    Match match(Verb verb, std::string_view path) const;

private:
    struct Route {
        Verb verb;
        std::vector<std::string> segments;
        Handler handler;
        bool websocket;
        Params params;
        bool may_upgrade = false;
    };
    void add(Verb verb, std::string pattern, Handler h, bool websocket, Params params,
             bool may_upgrade = false);
    std::vector<Route> routes_;
};

// The one way a failure becomes an HTTP answer: `status` with the plain-text body of the failure's message
// followed by each of its causes after ": ". The JSON-body and query refusals below are built with it.
Response refuse(Status status, const Failure& failure);
// The same for a failure that is only its message.
Response refuse(Status status, std::string_view message);

// JSON request bodies: 415 unless the content type is application/json (or +json), 400 "Failed to parse the
// request body as JSON: …" when the body is not JSON, 422 "Failed to deserialize the JSON body into the
// target type: …" when it does not fit: `fn` refuses its shape, or an object names a member twice (the body
// is JSON, but no record type has a member twice).
template <class T>
using Extracted = std::variant<T, Response>;

Extracted<json::Json> json_body(const Context& ctx);
Response body_rejection(const Failure& why);  // the 422 answer

// Extracts and decodes the body with `fn(const Json&)`, which returns Result<T> (or T, throwing
// json::DecodeError, for decoders not yet converted); its failure is answered 422.
template <class F>
auto decode_body(const Context& ctx, F&& fn) -> Extracted<json::detail::Decoded<F>> {
    auto body = json_body(ctx);
    if (auto* r = std::get_if<Response>(&body)) return std::move(*r);
    auto decoded = json::decode_value(std::get<json::Json>(body), std::forward<F>(fn));
    if (!decoded) return body_rejection(decoded.error());
    return std::move(*decoded);
}

// application/x-www-form-urlencoded query: '&'-separated pairs, '+' for a blank, percent escapes; empty
// pairs are skipped and a pair without '=' has an empty value. A pair whose escapes are broken or that does
// not decode to UTF-8 fails the whole query (the caller answers query_rejection).
using Query = std::multimap<std::string, std::string>;
Result<Query> parse_query(std::string_view query);
// The 400 answer "Failed to deserialize query string: …".
Response query_rejection(const Failure& why);
Response query_rejection(std::string_view why);
// Parses the request's query and decodes it with `fn(const Query&)`, which returns Result<T>; a query that
// does not parse or that `fn` refuses is answered query_rejection.
template <class F>
auto decode_query(const Context& ctx, F&& fn)
    -> Extracted<typename json::detail::Unwrap<std::invoke_result_t<F, const Query&>>::type> {
    auto q = parse_query(ctx.query);
    if (!q) return query_rejection(q.error());
    auto decoded = std::forward<F>(fn)(std::as_const(*q));
    if (!decoded) return query_rejection(decoded.error());
    return std::move(*decoded);
}
// Percent escapes (and '+' as a blank when `plus_is_space`); nullopt for a '%' not followed by two hex
// digits. The bytes are not checked for UTF-8 here.
std::optional<std::string> percent_decode(std::string_view s, bool plus_is_space);

// The Date header's value for a time in seconds since the epoch, in the one form HTTP senders use:
// "Sun, 06 Nov 1994 08:49:37 GMT". The server adds it to every answer after Content-Length.
std::string http_date(std::int64_t unix_secs);

// Binds a listener on "host:port": a literal address directly, otherwise the resolved addresses in order,
// the first that binds being kept. Failures carry the operating system's text, or "could not resolve to
// any address".
Result<asio::ip::tcp::acceptor> bind(Executor ex, const std::string& addr);

// The server's limits. Every time limit is far above what a working client needs, so only clients that
// stall or trickle meet them; they exist so that no client can hold a connection (and its descriptor) for
// ever. A connection that meets a time limit is closed without an answer.
struct ServerLimits {
    // From the first byte of a request to the end of its head. A head normally arrives in one packet; a
    // client that sends a byte a second is cut off here, whatever the gaps between bytes.
    std::chrono::milliseconds head = std::chrono::seconds(30);
    // For the whole body once the head is read (bodies are JSON of a few KiB; 2 MiB at most).
    std::chrono::milliseconds body = std::chrono::seconds(60);
    // A keep-alive connection waiting for its next request (and a new one for its first). Clients reuse a
    // connection within seconds or not at all; one that comes back later opens a new one.
    std::chrono::milliseconds idle = std::chrono::seconds(60);
    // Writing an answer: a write that moves no byte for this long closes the connection. A client that reads
    // slowly is served at its pace; one that stops reading cannot hold the answer (and its memory) for ever.
    std::chrono::milliseconds write = std::chrono::seconds(20);
    // Open HTTP connections (upgraded WebSockets do not count). 0: the smaller of kMaxConnections and half
    // the descriptor limit, so that HTTP connections alone never fill the descriptor table.
    std::size_t max_connections = 0;
    static constexpr std::size_t kMaxConnections = 4096;
};

// Serves `router` on `acceptor` until `shutdown` completes, then stops accepting, drops connections that
// are idle or whose request head is not complete, lets requests whose head has arrived finish (answered
// with Connection: close) and returns once every HTTP connection has closed (upgraded WebSockets are not
// waited for).
//
// Beyond `max_connections` the oldest idle connection (waiting for its next request) is closed to make room;
// when none is idle the new connection is closed at once. When the descriptor table is full, connections
// waiting to be accepted are accepted and closed at once (a descriptor is held in reserve for that), and
// accepting pauses briefly. Both are logged at WARN at most once per 10 s, with a count.
//
// Refused before any handler runs, and the connection then closed: 400 for a Transfer-Encoding other than
// one final "chunked" (or any on HTTP/1.0), 501 for a transfer coding this server does not decode, 400 for
// an HTTP/1.1 request without exactly one Host. `Expect: 100-continue` is answered with 100 Continue before
// the body is read when a handler will run; otherwise the answer comes at once and the connection closes
// (the body is never read).
Task<void> serve(asio::ip::tcp::acceptor acceptor, std::shared_ptr<const Router> router, Task<void> shutdown,
                 ServerLimits limits = {});

}  // namespace rt::http
