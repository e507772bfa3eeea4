// The HTTP/1.1 server: accept loop, one task per connection on its own strand, the route dispatch, the
// WebSocket handshake and the graceful shutdown. All of Beast's HTTP and WebSocket I/O templates are
// instantiated here and in websocket.cpp only.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <map>
#include <mutex>

#include "rt/channel.hpp"
#include "rt/http.hpp"
#include "rt/log.hpp"
#include "rt/websocket_impl.hpp"

namespace rt::http {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;
constexpr std::uint32_t kHeaderLimit = 16 * 1024;

std::string os_error_text(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category() ||
        ec.category() == boost::system::generic_category())
        return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
    return ec.message();
}

// The open HTTP connections, so that shutdown can close the idle ones and wait for the busy ones.
struct Connection {
    Executor ex;
    beast::tcp_stream* stream = nullptr;  // touched only on the connection's strand
    bool idle = true;                     // waiting for the first byte of the next request
};

struct Registry {
    std::mutex m;
    std::map<std::uint64_t, std::shared_ptr<Connection>> conns;
    std::uint64_t next_id = 0;
    bool shutting_down = false;
    std::shared_ptr<Doorbell> changed = Doorbell::make();

    std::uint64_t add(std::shared_ptr<Connection> c) {
        std::lock_guard lk(m);
        conns.emplace(next_id, std::move(c));
        return next_id++;
    }
    void remove(std::uint64_t id) {
        std::lock_guard lk(m);
        conns.erase(id);
        changed->ring();
    }
    // Marks the connection idle or busy; returns false when the server is shutting down.
    bool set_idle(std::uint64_t id, bool idle) {
        std::lock_guard lk(m);
        if (auto it = conns.find(id); it != conns.end()) it->second->idle = idle;
        return !shutting_down;
    }
    bool stopping() {
        std::lock_guard lk(m);
        return shutting_down;
    }
    void begin_shutdown() {
        std::lock_guard lk(m);
        shutting_down = true;
        for (auto& entry : conns) {
            auto c = entry.second;
            if (!c->idle) continue;
            asio::dispatch(c->ex, [c] {
                if (c->stream != nullptr) {
                    boost::system::error_code ec;
                    c->stream->socket().cancel(ec);
                }
            });
        }
    }
    bool empty() {
        std::lock_guard lk(m);
        return conns.empty();
    }
};

bool header_has_token(const Request& req, bhttp::field f, std::string_view token) {
    for (auto it = req.find(f); it != req.end() && it->name() == f; ++it) {
        std::string_view v = it->value();
        while (!v.empty()) {
            auto comma = v.find(',');
            auto item = v.substr(0, comma);
            while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
            while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
            if (beast::iequals(item, token)) return true;
            if (comma == std::string_view::npos) break;
            v.remove_prefix(comma + 1);
        }
    }
    return false;
}

// The standard refusal of a request that cannot be upgraded, checked before any handler runs.
std::optional<Response> upgrade_refusal(const Request& req) {
    if (req.method() != Verb::get) return text(Status::method_not_allowed, "Request method must be `GET`");
    if (req.version() < 11)
        return text(Status::upgrade_required, "WebSocket request couldn't be upgraded: HTTP/1.1 is required");
    if (!header_has_token(req, bhttp::field::connection, "upgrade"))
        return text(Status::bad_request, "Connection header did not include 'upgrade'");
    if (!header_has_token(req, bhttp::field::upgrade, "websocket"))
        return text(Status::bad_request, "`Upgrade` header did not include 'websocket'");
    auto ver = req.find(bhttp::field::sec_websocket_version);
    if (ver == req.end() || ver->value() != "13")
        return text(Status::bad_request, "`Sec-WebSocket-Version` header did not include '13'");
    if (req.find(bhttp::field::sec_websocket_key) == req.end())
        return text(Status::bad_request, "`Sec-WebSocket-Key` header missing");
    return std::nullopt;
}

Task<void> write_response(beast::tcp_stream& stream, Response& res, bool head,
                          boost::system::error_code& ec) {
    res.prepare_payload();
    if (head) {
        bhttp::response_serializer<bhttp::string_body> sr(res);
        auto [e, n] = co_await bhttp::async_write_header(stream, sr, asio::as_tuple(asio::use_awaitable));
        ec = e;
    } else {
        auto [e, n] = co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
        ec = e;
    }
}

Task<Reply> run_handler(const Handler& h, Context& ctx) {
    try {
        co_return co_await h(ctx);
    } catch (const std::exception& e) {
        log::get("").error("request handler for {} failed: {}", ctx.path, e.what());
    }
    co_return text(Status::internal_server_error, "internal error");
}

Task<void> run_connection(tcp::socket sock, std::shared_ptr<const Router> router,
                          std::shared_ptr<Registry> reg) {
    auto conn = std::make_shared<Connection>();
    conn->ex = sock.get_executor();
    std::string peer;
    {
        boost::system::error_code ec;
        auto ep = sock.remote_endpoint(ec);
        if (!ec) peer = ep.address().to_string() + ":" + std::to_string(ep.port());
    }
    beast::tcp_stream stream(std::move(sock));
    conn->stream = &stream;
    auto id = reg->add(conn);
    struct Cleanup {
        std::shared_ptr<Connection> c;
        std::shared_ptr<Registry> r;
        std::uint64_t id;
        bool active = true;
        void done() {
            if (!active) return;
            active = false;
            c->stream = nullptr;
            r->remove(id);
        }
        ~Cleanup() { done(); }
    } cleanup{conn, reg, id};

    beast::flat_buffer buf;
    for (;;) {
        if (buf.size() == 0) {
            if (!reg->set_idle(id, true)) break;
            // The first bytes of the next request end the idle state; reading them directly saves a round
            // through the reactor per request.
            auto [ec, n] = co_await stream.socket().async_read_some(buf.prepare(4096),
                                                                    asio::as_tuple(asio::use_awaitable));
            if (!ec) buf.commit(n);
            reg->set_idle(id, false);
            if (ec) break;
        }
        bhttp::request_parser<bhttp::string_body> parser;
        parser.body_limit(kBodyLimit);
        parser.header_limit(kHeaderLimit);
        auto [rec, rn] = co_await bhttp::async_read(stream, buf, parser, asio::as_tuple(asio::use_awaitable));
        if (rec) {
            if (rec == bhttp::error::end_of_stream || rec == asio::error::operation_aborted ||
                rec == asio::error::connection_reset || rec == asio::error::eof)
                break;
            // A malformed request gets an HTTP error; the connection then closes and the server goes on.
            Response res =
                rec == bhttp::error::body_limit ? text(Status::payload_too_large, "length limit exceeded")
                : rec == bhttp::error::header_limit
                    ? text(Status::request_header_fields_too_large, "request header fields too large")
                    : text(Status::bad_request, "bad request");
            res.keep_alive(false);
            boost::system::error_code wec;
            co_await write_response(stream, res, false, wec);
            break;
        }
        Request req = parser.release();
        bool head = req.method() == Verb::head;
        std::string_view target = req.target();
        auto qmark = target.find('?');
        std::string path(target.substr(0, qmark));
        std::string query(qmark == std::string_view::npos ? std::string_view{} : target.substr(qmark + 1));

        auto m = router->match(head ? Verb::get : req.method(), path);
        std::optional<Reply> reply;
        if (m.handler == nullptr) {
            if (m.path_known) {
                Response r = empty(Status::method_not_allowed);
                r.set(bhttp::field::allow, m.allow);
                reply = std::move(r);
            } else {
                reply = empty(Status::not_found);
            }
        } else if (m.bad_encoding) {
            reply =
                text(Status::bad_request, "Invalid URL: path parameter is not valid percent-encoded UTF-8");
        } else if (auto refusal = m.websocket ? upgrade_refusal(req) : std::nullopt) {
            reply = std::move(*refusal);
        } else {
            Context ctx{req, std::move(m.params), path, query, peer};
            reply = co_await run_handler(*m.handler, ctx);
        }

        if (auto* up = std::get_if<Upgrade>(&*reply)) {
            if (!m.websocket) {
                log::get("").error("route {} answered an upgrade without being a WebSocket route", path);
                break;
            }
            // From here on this is a WebSocket session: shutdown no longer waits for it.
            cleanup.done();
            websocket::stream<beast::tcp_stream> ws(std::move(stream));
            std::string proto = up->subprotocol.value_or("");
            ws.set_option(websocket::stream_base::decorator([proto](websocket::response_type& res) {
                res.erase(bhttp::field::server);
                if (!proto.empty()) res.set(bhttp::field::sec_websocket_protocol, proto);
            }));
            // No idle pings of the library's own: the protocols on top keep their own ticks. The handshake
            // limit also bounds the wait for the peer's answer to our close frame.
            websocket::stream_base::timeout t{};
            t.handshake_timeout = std::chrono::seconds(30);
            t.idle_timeout = websocket::stream_base::none();
            t.keep_alive_pings = false;
            ws.set_option(t);
            ws.read_message_max(16 * 1024 * 1024);
            // One frame per message: tunnels write 64 KiB messages, and splitting them costs throughput.
            ws.auto_fragment(false);
            auto [aec] = co_await ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
            if (aec) co_return;
            t.handshake_timeout = std::chrono::seconds(5);
            ws.set_option(t);
            auto impl = std::make_shared<WebSocket::Impl>(std::move(ws), proto);
            auto run = std::move(up->run);
            co_await run(WebSocket(std::move(impl)));
            co_return;
        }

        auto& res = std::get<Response>(*reply);
        res.version(req.version());
        res.keep_alive(req.keep_alive() && !reg->stopping());
        bool keep = res.keep_alive();
        boost::system::error_code wec;
        co_await write_response(stream, res, head, wec);
        if (wec || !keep) break;
    }
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.socket().close(ec);
}

Task<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<const Router> router,
                       std::shared_ptr<Registry> reg) {
    for (;;) {
        auto [ec, sock] = co_await acceptor->async_accept(new_strand(), asio::as_tuple(asio::use_awaitable));
        if (ec) {
            if (ec == asio::error::operation_aborted || !acceptor->is_open() || reg->stopping()) co_return;
            // Out of descriptors and the like: keep serving, after a short pause.
            log::get("").warn("accept failed: {}", ec.message());
            co_await sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        boost::system::error_code nec;
        sock.set_option(tcp::no_delay(true), nec);  // failure ignored
        auto ex = sock.get_executor();
        spawn_on(ex, run_connection(std::move(sock), router, reg), "http connection");
    }
}

}  // namespace

Result<tcp::acceptor> bind(Executor ex, const std::string& addr) {
    auto colon = addr.rfind(':');
    if (colon == std::string::npos) return fail("invalid socket address");
    std::string host = addr.substr(0, colon);
    std::string port = addr.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::vector<tcp::endpoint> eps;
    boost::system::error_code ec;
    auto literal = asio::ip::make_address(host, ec);
    char* end = nullptr;
    unsigned long pnum = std::strtoul(port.c_str(), &end, 10);
    bool port_ok = !port.empty() && end && *end == '\0' && pnum <= 65535 &&
                   port.find_first_not_of("0123456789") == std::string::npos;
    if (!ec && port_ok) {
        eps.emplace_back(literal, static_cast<unsigned short>(pnum));
    } else {
        if (!port_ok) return fail("invalid port value");
        tcp::resolver resolver(ex);
        auto results = resolver.resolve(host, port, ec);
        if (ec) return fail(ec.message());
        for (const auto& r : results) eps.push_back(r.endpoint());
        if (eps.empty()) return fail("could not resolve to any address");
    }
    boost::system::error_code last;
    for (const auto& ep : eps) {
        tcp::acceptor a(ex);
        a.open(ep.protocol(), last);
        if (last) continue;
        a.set_option(tcp::acceptor::reuse_address(true), last);
        a.bind(ep, last);
        if (last) continue;
        a.listen(1024, last);
        if (last) continue;
        return a;
    }
    return fail(os_error_text(last));
}

Task<void> serve(tcp::acceptor acceptor, std::shared_ptr<const Router> router, Task<void> shutdown) {
    auto reg = std::make_shared<Registry>();
    auto acc = std::make_shared<tcp::acceptor>(std::move(acceptor));
    // The accept loop shares this task's strand, so closing the acceptor below never races it.
    auto ex = co_await asio::this_coro::executor;
    spawn_on(ex, accept_loop(acc, router, reg), "accept loop");
    co_await std::move(shutdown);
    boost::system::error_code ec;
    acc->close(ec);
    reg->begin_shutdown();
    while (!reg->empty()) co_await reg->changed->wait_until(Clock::now() + std::chrono::milliseconds(100));
}

}  // namespace rt::http
