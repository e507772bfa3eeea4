// The HTTP/1.1 server: accept loop, one task per connection on its own strand, the route dispatch, the
// WebSocket handshake and the graceful shutdown. All of Beast's HTTP and WebSocket I/O templates are
// instantiated here and in websocket.cpp only.
//
// A connection goes through three states, kept in the registry under its lock: idle (waiting for the first
// byte of a request), head (part of a request head has arrived) and busy (the head is complete: reading the
// body, running the handler, writing the answer). Shutdown drops idle and head connections at once and lets
// busy ones finish; the connection limit makes room by closing the oldest idle one.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "rt/channel.hpp"
#include "rt/headers.hpp"
#include "rt/http.hpp"
#include "rt/log.hpp"
#include "rt/os.hpp"
#include "rt/websocket_impl.hpp"

namespace rt::http {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
// A full descriptor table or another resource failure of accept: long enough that a worker does not spin
// on a failing accept, short enough that service resumes within a blink once descriptors free up.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(50);
// Accept failures and refusals are logged at most this often, with the count since the last line.
constexpr auto kRefusalLogInterval = std::chrono::seconds(10);
// TCP keepalive on upgraded sockets: a WebSocket peer that vanished without a FIN (a laptop lid closed, a
// NAT entry dropped) is found after 60 s of silence plus 4 unanswered probes 15 s apart, two minutes in
// all, instead of never; the probes cost a few bytes a minute per idle socket. The protocols on top keep
// their own ticks, but a socket that only receives would otherwise never notice.
// (The idle time and the interval are rt::kKeepaliveIdle and rt::kKeepaliveInterval.)
constexpr int kKeepCount = 4;

// A handshake answer (Beast's, possibly after a 100 Continue) without its Server lines.
std::string without_server_field(std::string head) {
    static constexpr std::string_view kServer = "\r\nServer:";
    for (auto at = head.find(kServer); at != std::string::npos; at = head.find(kServer, at)) {
        auto end = head.find("\r\n", at + kServer.size());
        if (end == std::string::npos) break;
        head.erase(at, end - at);
    }
    return head;
}

// Counts events (failed accepts, refused connections) and logs them at WARN at most once per interval, so
// that a flood leaves a line every 10 s instead of one per attempt.
class ThrottledWarning {
public:
    explicit ThrottledWarning(std::string what) : what_(std::move(what)) {}
    void note(const std::string& detail) {
        ++count_;
        auto now = Clock::now();
        if (logged_ && now - last_ < kRefusalLogInterval) return;
        log::get("").warn("{}: {} ({} since the last report)", what_, detail, count_);
        logged_ = true;
        last_ = now;
        count_ = 0;
    }

private:
    std::string what_;
    bool logged_ = false;
    Clock::time_point last_{};
    std::uint64_t count_ = 0;
};

enum class ConnState { Idle, Head, Busy };

// One open HTTP connection as the registry sees it.
struct Connection {
    Executor ex;
    beast::tcp_stream* stream = nullptr;  // touched only on the connection's executor
};

// The open HTTP connections, so that shutdown can drop the ones without a complete request and wait for
// the busy ones, and so that the connection limit can make room. Lock: `m_`, never held across a
// co_await or while touching a socket.
class Registry : public std::enable_shared_from_this<Registry> {
public:
    explicit Registry(std::size_t limit) : limit_(limit) {}

    // Enters a new connection (as idle): its id, or nullopt when the limit is reached and no idle
    // connection can be closed to make room. Closing one is asked for here and happens on its executor.
    std::optional<std::uint64_t> admit(std::shared_ptr<Connection> c) {
        std::optional<std::uint64_t> evict;
        std::uint64_t id = 0;
        {
            std::lock_guard lk(m_);
            if (counted_ >= limit_) {
                // The oldest idle one: ids grow, and the map is ordered by id.
                for (auto& [eid, e] : conns_)
                    if (e.state == ConnState::Idle && !e.evicted) {
                        evict = eid;
                        break;
                    }
                if (!evict) return std::nullopt;
                conns_[*evict].evicted = true;
                --counted_;
            }
            id = next_id_++;
            conns_.emplace(id, Entry{std::move(c)});
            ++counted_;
        }
        if (evict) drop_if_waiting(*evict, false);
        return id;
    }

    void remove(std::uint64_t id) {
        {
            std::lock_guard lk(m_);
            auto it = conns_.find(id);
            if (it == conns_.end()) return;
            if (!it->second.evicted) --counted_;
            conns_.erase(it);
        }
        changed_->ring();
    }

    // Moves the connection to `state`; false when it must close instead: the server is shutting down (for
    // idle and head) or the connection was closed to make room (for idle).
    bool set_state(std::uint64_t id, ConnState state) {
        std::lock_guard lk(m_);
        auto it = conns_.find(id);
        if (it == conns_.end()) return false;
        it->second.state = state;
        if (state == ConnState::Busy) return true;
        return !shutting_down_ && !(state == ConnState::Idle && it->second.evicted);
    }

    bool stopping() {
        std::lock_guard lk(m_);
        return shutting_down_;
    }

    void begin_shutdown() {
        std::vector<std::uint64_t> ids;
        {
            std::lock_guard lk(m_);
            shutting_down_ = true;
            for (auto& [id, e] : conns_)
                if (e.state != ConnState::Busy) ids.push_back(id);
        }
        for (auto id : ids) drop_if_waiting(id, true);
    }

    bool empty() {
        std::lock_guard lk(m_);
        return conns_.empty();
    }

    std::size_t limit() const { return limit_; }
    Doorbell& changed() { return *changed_; }

private:
    struct Entry {
        std::shared_ptr<Connection> conn;
        ConnState state = ConnState::Idle;
        bool evicted = false;  // closed to make room; no longer counted against the limit
    };

    // Cancels the connection's read if it is still idle (or, with `head_too`, still reading a head) when this
    // runs on its executor: its state only changes there, so a request that got further meanwhile is served.
    void drop_if_waiting(std::uint64_t id, bool head_too) {
        std::shared_ptr<Connection> c;
        {
            std::lock_guard lk(m_);
            auto it = conns_.find(id);
            if (it == conns_.end()) return;
            c = it->second.conn;
        }
        asio::dispatch(c->ex, [self = shared_from_this(), c, id, head_too] {
            {
                std::lock_guard lk(self->m_);
                auto it = self->conns_.find(id);
                if (it == self->conns_.end()) return;
                auto state = it->second.state;
                if (state == ConnState::Busy || (state == ConnState::Head && !head_too)) return;
            }
            if (c->stream != nullptr) {
                boost::system::error_code ec;
                c->stream->socket().cancel(ec);
            }
        });
    }

    const std::size_t limit_;
    std::mutex m_;
    std::map<std::uint64_t, Entry> conns_;  // guarded by m_
    std::uint64_t next_id_ = 0;             // guarded by m_
    std::size_t counted_ = 0;               // guarded by m_: entries not evicted
    bool shutting_down_ = false;            // guarded by m_
    std::shared_ptr<Doorbell> changed_ = Doorbell::make();
};

// The standard refusal of a request that cannot be upgraded, checked before any handler runs.
std::optional<Response> upgrade_refusal(const Request& req) {
    if (req.method() != Verb::get) return refuse(Status::method_not_allowed, "Request method must be `GET`");
    if (req.version() < 11)
        return refuse(Status::upgrade_required,
                      "WebSocket request couldn't be upgraded: HTTP/1.1 is required");
    if (!has_token(req, bhttp::field::connection, "upgrade"))
        return refuse(Status::bad_request, "Connection header did not include 'upgrade'");
    if (!has_token(req, bhttp::field::upgrade, "websocket"))
        return refuse(Status::bad_request, "`Upgrade` header did not include 'websocket'");
    auto ver = req.find(bhttp::field::sec_websocket_version);
    if (ver == req.end() || ver->value() != "13")
        return refuse(Status::bad_request, "`Sec-WebSocket-Version` header did not include '13'");
    auto key = req.find(bhttp::field::sec_websocket_key);
    if (key == req.end()) return refuse(Status::bad_request, "`Sec-WebSocket-Key` header missing");
    if (!is_websocket_key(key->value()))
        return refuse(Status::bad_request, "`Sec-WebSocket-Key` header is not 16 bytes in base64");
    return std::nullopt;
}

// The refusals of a request head that this server will not read a body for (see serve in http.hpp).
std::optional<Response> framing_refusal(const Request& req) {
    auto coding = transfer_coding(req);
    if (coding != TransferCoding::None && req.version() < 11)
        return refuse(Status::bad_request, "Transfer-Encoding is not allowed in an HTTP/1.0 request");
    if (coding == TransferCoding::ChunkedNotLast)
        return refuse(Status::bad_request, "Transfer-Encoding must end with chunked, applied once");
    if (coding == TransferCoding::Unsupported)
        return refuse(Status::not_implemented, "unsupported transfer coding");
    if (req.version() >= 11) {
        auto hosts = req.count(bhttp::field::host);
        if (hosts == 0) return refuse(Status::bad_request, "missing Host header");
        if (hosts > 1) return refuse(Status::bad_request, "more than one Host header");
    }
    return std::nullopt;
}

// The Date value of this second, formatted once a second per worker thread.
const std::string& current_date() {
    thread_local std::int64_t cached_secs = -1;
    thread_local std::string cached;
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    if (now != cached_secs) {
        cached_secs = now;
        cached = http_date(now);
    }
    return cached;
}

// Writes `sr` up to the end of its header (`header_only`) or of its message, one write at a time, each
// given `limit` to move at least one byte: a client that stops reading is cut off there.
template <class Serializer>
Task<boost::system::error_code> write_serialized(beast::tcp_stream& stream, Serializer& sr, bool header_only,
                                                 std::chrono::milliseconds limit) {
    boost::system::error_code ec;
    while (!ec && !(header_only ? sr.is_header_done() : sr.is_done())) {
        stream.expires_after(limit);
        auto [e, n] = co_await bhttp::async_write_some(stream, sr, asio::as_tuple(asio::use_awaitable));
        ec = e;
    }
    stream.expires_never();
    co_return ec;
}

// The same for plain bytes.
Task<boost::system::error_code> write_bytes(beast::tcp_stream& stream, std::string_view bytes,
                                            std::chrono::milliseconds limit) {
    boost::system::error_code ec;
    while (!ec && !bytes.empty()) {
        stream.expires_after(limit);
        auto [e, n] =
            co_await stream.async_write_some(asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
        ec = e;
        bytes.remove_prefix(n);
    }
    stream.expires_never();
    co_return ec;
}

// The fields the server adds after the handler's own: Content-Length (the length the body has, or would
// have for HEAD; none on a 1xx or 204 answer, which cannot have a body) and Date, in this order.
void finish_head(Response& res, std::uint64_t length) {
    res.content_length(length);
    if (res.result() == Status::no_content ||
        bhttp::to_status_class(res.result()) == bhttp::status_class::informational)
        res.erase(bhttp::field::content_length);
    res.set(bhttp::field::date, current_date());
}

Task<void> write_response(beast::tcp_stream& stream, Response& res, bool head,
                          std::chrono::milliseconds limit, boost::system::error_code& ec) {
    finish_head(res, res.body().size());
    bhttp::response_serializer<bhttp::string_body> sr(res);
    if (head) sr.split(true);
    ec = co_await write_serialized(stream, sr, head, limit);
}

// Sends a streamed answer; `ec` is set when it did not go out whole (written to the end but for a short or
// long body, whose connection must end too).
Task<void> write_streamed(beast::tcp_stream& stream, Streamed& s, bool head, std::chrono::milliseconds limit,
                          const std::string& path, boost::system::error_code& ec) {
    s.head.body().clear();
    finish_head(s.head, s.length);
    bhttp::response_serializer<bhttp::string_body> sr(s.head);
    sr.split(true);
    ec = co_await write_serialized(stream, sr, true, limit);
    if (ec || head) co_return;
    std::uint64_t sent = 0;
    for (;;) {
        auto piece = co_await s.next();
        if (!piece) {
            log::get("").error("answer to {} cut short after {} of {} bytes: {}", log::esc(path), sent,
                               s.length, log::esc(piece.error().message));
            ec = asio::error::operation_aborted;
            co_return;
        }
        if (piece->empty()) break;
        if (piece->size() > s.length - sent) break;
        ec = co_await write_bytes(stream, *piece, limit);
        if (ec) co_return;
        sent += piece->size();
    }
    if (sent != s.length) {
        log::get("").error("answer to {} cut short: {} bytes of the announced {}", log::esc(path), sent,
                           s.length);
        ec = asio::error::operation_aborted;
    }
}

// Reads a request head into `parser`, appending its bytes, as they arrived, to `head` (the parser keeps
// only trimmed values). Bytes after the head stay in `buf`. Errors: the parser's, `partial_message` for a
// stream that ended inside the head, and the stream's own (a timeout, a cancel).
Task<boost::system::error_code> read_head(beast::tcp_stream& stream, beast::flat_buffer& buf,
                                          bhttp::request_parser<bhttp::string_body>& parser,
                                          std::string& head) {
    for (;;) {
        if (buf.size() > 0) {
            boost::system::error_code ec;
            auto n = parser.put(buf.data(), ec);
            head.append(static_cast<const char*>(buf.data().data()), n);
            buf.consume(n);
            if (ec && ec != bhttp::error::need_more) co_return ec;
            if (parser.is_header_done()) co_return boost::system::error_code{};
        }
        auto [ec, n] =
            co_await stream.async_read_some(buf.prepare(4096), asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::eof) co_return bhttp::error::partial_message;
        if (ec) co_return ec;
        buf.commit(n);
    }
}

// Errors after which the connection just closes: the peer left, a time limit passed, or shutdown or the
// connection limit cancelled the read.
bool silent_end(const boost::system::error_code& ec) {
    return ec == bhttp::error::end_of_stream || ec == asio::error::operation_aborted ||
           ec == asio::error::connection_reset || ec == asio::error::eof || ec == beast::error::timeout;
}

Task<Reply> run_handler(const Handler& h, Context& ctx) {
    try {
        co_return co_await h(ctx);
    } catch (const std::exception& e) {
        log::get("").error("request handler for {} failed: {}", log::esc(ctx.path), e.what());
    }
    co_return refuse(Status::internal_server_error, "internal error");
}

// The Allow value of a WebSocket route asked with HEAD: the path's methods without HEAD, which no
// WebSocket route answers.
std::string allow_without_head(std::string_view allow) {
    std::string out;
    for (auto item : split_items(allow)) {
        if (item == "HEAD") continue;
        if (!out.empty()) out += ',';
        out += item;
    }
    return out;
}

Task<void> run_connection(tcp::socket sock, std::shared_ptr<Connection> conn, std::uint64_t id,
                          std::shared_ptr<const Router> router, std::shared_ptr<Registry> reg,
                          ServerLimits limits) {
    std::string peer;
    {
        boost::system::error_code ec;
        auto ep = sock.remote_endpoint(ec);
        if (!ec) peer = ep.address().to_string() + ":" + std::to_string(ep.port());
    }
    beast::tcp_stream stream(std::move(sock));
    conn->stream = &stream;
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
            if (!reg->set_state(id, ConnState::Idle)) break;
            // The first bytes of the next request end the idle state; reading them directly saves a round
            // through the reactor per request.
            stream.expires_after(limits.idle);
            auto [ec, n] =
                co_await stream.async_read_some(buf.prepare(4096), asio::as_tuple(asio::use_awaitable));
            if (ec) break;
            buf.commit(n);
        }
        // Shutdown drops a connection whose head is not complete; one that has it is served.
        if (!reg->set_state(id, ConnState::Head)) break;
        bhttp::request_parser<bhttp::string_body> parser;
        parser.body_limit(kBodyLimit);
        parser.header_limit(kHeaderLimit);
        std::string head;
        stream.expires_after(limits.head);
        auto hec = co_await read_head(stream, buf, parser, head);
        stream.expires_never();
        if (hec) {
            if (silent_end(hec)) break;
            // A malformed request gets an HTTP error; the connection then closes and the server goes on.
            Response res =
                hec == bhttp::error::body_limit ? refuse(Status::payload_too_large, "length limit exceeded")
                : hec == bhttp::error::header_limit
                    ? refuse(Status::request_header_fields_too_large, "request header fields too large")
                    : refuse(Status::bad_request, "bad request");
            res.keep_alive(false);
            boost::system::error_code wec;
            co_await write_response(stream, res, false, limits.write, wec);
            break;
        }
        reg->set_state(id, ConnState::Busy);

        const Request& pending = parser.get();
        bool head_only = pending.method() == Verb::head;
        std::string_view target = pending.target();
        auto qmark = target.find('?');
        std::string path(target.substr(0, qmark));
        std::string query(qmark == std::string_view::npos ? std::string_view{} : target.substr(qmark + 1));

        // The answer when it is known from the head alone; the handler's otherwise.
        std::optional<Reply> reply;
        auto m = router->match(head_only ? Verb::get : pending.method(), path);
        auto framing = framing_refusal(pending);
        const bool bad_framing = framing.has_value();
        if (bad_framing) {
            reply = std::move(*framing);
        } else if (m.handler == nullptr) {
            if (m.path_known) {
                Response r = empty(Status::method_not_allowed);
                r.set(bhttp::field::allow, m.allow);
                reply = std::move(r);
            } else {
                reply = empty(Status::not_found);
            }
        } else if (m.bad_encoding) {
            reply =
                refuse(Status::bad_request, "Invalid URL: path parameter is not valid percent-encoded UTF-8");
        } else if (m.websocket && head_only) {
            Response r = refuse(Status::method_not_allowed, "Request method must be `GET`");
            r.set(bhttp::field::allow, allow_without_head(m.allow));
            reply = std::move(r);
        } else if (auto upgrade = m.websocket ? upgrade_refusal(pending) : std::nullopt) {
            reply = std::move(*upgrade);
        }
        // A framing refusal closes the connection before any body byte is read: the bytes that follow are
        // not a request. So does an early answer to a client that waits for 100 Continue before sending
        // its body: it may send it anyway, and the body must not be read as the next request.
        bool expects_continue = pending.version() >= 11 && !parser.is_done() &&
                                beast::iequals(pending[bhttp::field::expect], "100-continue");
        bool close_unread = bad_framing || (reply.has_value() && expects_continue);
        if (!close_unread && !parser.is_done()) {
            if (expects_continue) {
                static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                auto cec = co_await write_bytes(stream, kContinue, limits.write);
                if (cec) break;
            }
            stream.expires_after(limits.body);
            auto [bec, bn] =
                co_await bhttp::async_read(stream, buf, parser, asio::as_tuple(asio::use_awaitable));
            stream.expires_never();
            if (bec) {
                if (silent_end(bec)) break;
                Response res = bec == bhttp::error::body_limit
                                   ? refuse(Status::payload_too_large, "length limit exceeded")
                                   : refuse(Status::bad_request, "bad request");
                res.keep_alive(false);
                boost::system::error_code wec;
                co_await write_response(stream, res, false, limits.write, wec);
                break;
            }
        }
        Request req = parser.release();
        // A route that takes both upgrades only a request that is a valid upgrade.
        const bool may_upgrade = m.websocket || (m.may_upgrade && !head_only && !upgrade_refusal(req));
        if (!reply) {
            Context ctx{req, std::move(m.params), path, query, peer, head};
            ctx.upgrade = may_upgrade;
            reply = co_await run_handler(*m.handler, ctx);
        }

        if (auto* up = std::get_if<Upgrade>(&*reply)) {
            if (!may_upgrade) {
                log::get("").error("route {} answered an upgrade without being a WebSocket route",
                                   log::esc(path));
                break;
            }
            // From here on this is a WebSocket session: shutdown and the connection limit no longer count it.
            cleanup.done();
            rt::set_keepalive(stream.socket().native_handle(), kKeepCount);
            WsStream ws(std::move(stream));
            std::string proto = up->subprotocol.value_or("");
            if (!proto.empty()) {
                ws.set_option(websocket::stream_base::decorator([proto](websocket::response_type& res) {
                    res.set(bhttp::field::sec_websocket_protocol, proto);
                }));
            }
            // No idle pings of the library's own: the protocols on top keep their own ticks. The handshake
            // limit also bounds the wait for the peer's answer to our close frame.
            websocket::stream_base::timeout t{};
            t.handshake_timeout = std::chrono::seconds(30);
            t.idle_timeout = websocket::stream_base::none();
            t.keep_alive_pings = false;
            ws.set_option(t);
            ws.read_message_max(kMaxMessage);
            // One frame per message: tunnels write 64 KiB messages, and splitting them costs throughput.
            ws.auto_fragment(false);
            // The 101 carries no Server field: Beast adds its own name and version to every answer that has
            // none (and an empty value would still be a Server line), so its answer is caught instead of
            // written, and sent without that line; every other byte is Beast's.
            ws.next_layer().capture_handshake();
            auto [aec] = co_await ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
            std::string answer = without_server_field(ws.next_layer().take_handshake());
            auto [wec, wn] = co_await asio::async_write(ws.next_layer(), asio::buffer(answer),
                                                        asio::as_tuple(asio::use_awaitable));
            if (aec || wec) co_return;
            t.handshake_timeout = kCloseLimit;
            ws.set_option(t);
            auto impl = std::make_shared<WebSocket::Impl>(std::move(ws), proto);
            auto run = std::move(up->run);
            co_await run(WebSocket(std::move(impl)));
            co_return;
        }

        const bool keep = req.keep_alive() && !close_unread && !reg->stopping();
        boost::system::error_code wec;
        if (auto* streamed = std::get_if<Streamed>(&*reply)) {
            streamed->head.version(req.version());
            streamed->head.keep_alive(keep);
            co_await write_streamed(stream, *streamed, head_only, limits.write, path, wec);
        } else {
            auto& res = std::get<Response>(*reply);
            res.version(req.version());
            res.keep_alive(keep);
            co_await write_response(stream, res, head_only, limits.write, wec);
        }
        if (wec || !keep) break;
    }
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.socket().close(ec);
}

// A descriptor held in reserve: when the table is full, giving it up lets the accept loop take the waiting
// connections and close them at once, so their clients see a close instead of hanging in the listen queue.
class ReserveDescriptor {
public:
    ReserveDescriptor() { open(); }
    ~ReserveDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    ReserveDescriptor(const ReserveDescriptor&) = delete;
    ReserveDescriptor& operator=(const ReserveDescriptor&) = delete;

    // Accepts and closes what waits on `listener` (at most a round's worth) using the reserve's slot;
    // returns how many were closed.
    std::size_t shed(tcp::acceptor& listener) {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
        boost::system::error_code ec;
        listener.non_blocking(true, ec);
        std::size_t closed = 0;
        while (closed < 64) {
            int fd = ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) break;
            ::close(fd);
            ++closed;
        }
        open();
        return closed;
    }

private:
    void open() {
        if (fd_ < 0) fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    int fd_ = -1;
};

Task<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<const Router> router,
                       std::shared_ptr<Registry> reg, ServerLimits limits) {
    ReserveDescriptor reserve;
    ThrottledWarning accept_failed("accept failed");
    ThrottledWarning refused("HTTP connection limit reached with every connection busy");
    for (;;) {
        auto [ec, sock] = co_await acceptor->async_accept(new_strand(), asio::as_tuple(asio::use_awaitable));
        if (ec) {
            if (ec == asio::error::operation_aborted || !acceptor->is_open() || reg->stopping()) co_return;
            // Out of descriptors (or buffers): the waiting connections are closed rather than left to hang,
            // and accepting pauses briefly instead of failing again at once.
            std::string detail = rt::io_error_text(ec);
            if (ec.value() == EMFILE || ec.value() == ENFILE)
                detail += "; closed " + std::to_string(reserve.shed(*acceptor)) + " waiting connection(s)";
            accept_failed.note(detail);
            co_await sleep_for(kAcceptBackoff);
            continue;
        }
        boost::system::error_code nec;
        rt::set_no_delay(sock.native_handle());
        auto conn = std::make_shared<Connection>();
        conn->ex = sock.get_executor();
        auto id = reg->admit(conn);
        if (!id) {
            refused.note("closed a new connection (limit " + std::to_string(reg->limit()) + ")");
            sock.close(nec);
            continue;
        }
        auto ex = conn->ex;
        spawn_on(ex, run_connection(std::move(sock), std::move(conn), *id, router, reg, limits),
                 "http connection");
    }
}

std::size_t connection_limit(const ServerLimits& limits) {
    if (limits.max_connections != 0) return limits.max_connections;
    std::size_t limit = ServerLimits::kMaxConnections;
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
        limit = std::min<std::size_t>(limit, std::max<std::size_t>(16, rl.rlim_cur / 2));
    return limit;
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
    return fail(rt::io_error_text(last));
}

Task<void> serve(tcp::acceptor acceptor, std::shared_ptr<const Router> router, Task<void> shutdown,
                 ServerLimits limits) {
    auto reg = std::make_shared<Registry>(connection_limit(limits));
    auto acc = std::make_shared<tcp::acceptor>(std::move(acceptor));
    // The accept loop shares this task's strand, so closing the acceptor below never races it.
    auto ex = co_await asio::this_coro::executor;
    spawn_on(ex, accept_loop(acc, router, reg, limits), "accept loop");
    co_await std::move(shutdown);
    boost::system::error_code ec;
    acc->close(ec);
    reg->begin_shutdown();
    while (!reg->empty()) co_await reg->changed().wait_until(Clock::now() + std::chrono::milliseconds(100));
}

}  // namespace rt::http
