// Private to websocket.cpp and http_server.cpp: the Beast stream behind rt::WebSocket, and the layer under
// it.
#pragma once

#include <atomic>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "rt/websocket.hpp"

namespace rt {

// The layer Beast's WebSocket stream writes and reads through: the TCP stream, plus what Beast leaves out.
// - Every write to the peer is watched: one that makes no progress for kSendProgressLimit closes the TCP
//   connection, so a peer that stops reading fails the send instead of holding its owner for ever. The
//   limit is per write to the socket, and a large message is many of them, so a slow peer that still
//   reads is never cut.
// - The closing handshake is bounded: after the close frames, Beast waits for the peer to end its side of
//   the TCP connection and has no limit of its own there; the connection is closed after kCloseLimit.
// - The handshake answer can be caught instead of written (capture_handshake), so the caller writes its own
//   form of it.
class WsTransport {
public:
    using executor_type = boost::beast::tcp_stream::executor_type;

    explicit WsTransport(boost::beast::tcp_stream&& tcp) : core_(std::make_shared<Core>(std::move(tcp))) {}

    executor_type get_executor() noexcept { return core_->tcp.get_executor(); }
    // The TCP stream (Beast's get_lowest_layer finds it through this).
    boost::beast::tcp_stream& next_layer() noexcept { return core_->tcp; }
    const boost::beast::tcp_stream& next_layer() const noexcept { return core_->tcp; }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return core_->tcp.async_read_some(buffers, std::forward<Token>(token));
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            WriteOp<ConstBuffers>{core_, buffers}, token, core_->tcp);
    }

    // From now on writes are kept, not sent, until take_handshake.
    void capture_handshake() { core_->capturing = true; }
    // What was kept since capture_handshake; writes go to the peer again.
    std::string take_handshake() {
        core_->capturing = false;
        return std::exchange(core_->captured, {});
    }

    template <class Handler>
    friend void async_teardown(boost::beast::role_type role, WsTransport& t, Handler&& handler) {
        asio::async_compose<Handler, void(boost::system::error_code)>(TeardownOp{t.core_, role}, handler,
                                                                      t.core_->tcp);
    }

private:
    // Shared with the timers' handlers, which may run after the stream has gone.
    struct Core : std::enable_shared_from_this<Core> {
        boost::beast::tcp_stream tcp;
        asio::steady_timer write_timer;
        asio::steady_timer close_timer;
        std::uint64_t writes = 0;         // writes started so far
        std::uint64_t watched_write = 0;  // the write in flight, 0 when none
        bool capturing = false;
        std::string captured;

        explicit Core(boost::beast::tcp_stream&& s)
            : tcp(std::move(s)), write_timer(tcp.get_executor()), close_timer(tcp.get_executor()) {}

        void close_tcp() {
            boost::system::error_code ec;
            tcp.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
            tcp.socket().close(ec);
        }

        // Closes the connection unless the write `id` has ended within the limit.
        void watch_write(std::uint64_t id) {
            watched_write = id;
            write_timer.expires_after(kSendProgressLimit);
            write_timer.async_wait([weak = weak_from_this(), id](boost::system::error_code ec) {
                if (ec) return;
                if (auto core = weak.lock(); core && core->watched_write == id) core->close_tcp();
            });
        }
        void write_ended() {
            watched_write = 0;
            write_timer.cancel();
        }
    };

    template <class ConstBuffers>
    struct WriteOp {
        std::shared_ptr<Core> core;
        ConstBuffers buffers;
        bool started = false;
        bool captured = false;
        std::uint64_t id = 0;

        template <class Self>
        void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
            if (!started) {
                started = true;
                if (core->capturing) {
                    captured = true;
                    core->captured += boost::beast::buffers_to_string(buffers);
                    asio::post(core->tcp.get_executor(), std::move(self));
                    return;
                }
                id = ++core->writes;
                core->watch_write(id);
                core->tcp.async_write_some(buffers, std::move(self));
                return;
            }
            if (captured) {
                self.complete({}, asio::buffer_size(buffers));
                return;
            }
            core->write_ended();
            self.complete(ec, n);
        }
    };

    struct TeardownOp {
        std::shared_ptr<Core> core;
        boost::beast::role_type role;
        bool started = false;

        template <class Self>
        void operator()(Self& self, boost::system::error_code ec = {}) {
            if (!started) {
                started = true;
                core->close_timer.expires_after(kCloseLimit);
                core->close_timer.async_wait([weak = core->weak_from_this()](boost::system::error_code tec) {
                    if (tec) return;
                    if (auto c = weak.lock()) c->close_tcp();
                });
                boost::beast::async_teardown(role, core->tcp, std::move(self));
                return;
            }
            core->close_timer.cancel();
            self.complete(ec);
        }
    };

    std::shared_ptr<Core> core_;
};

using WsStream = boost::beast::websocket::stream<WsTransport>;

struct WebSocket::Impl {
    WsStream ws;
    std::string subprotocol;
    bool reader_started = false;
    // Rung by drop(), so a reader that waits for its budget notices that the socket has gone.
    std::shared_ptr<Doorbell> reader_bell = Doorbell::make();
    std::atomic<bool> dropped{false};
    std::atomic<bool> held_back{false};
    std::atomic<bool> reader_ended{false};
    // The peer's close frame has been read: it sends nothing more and reads nothing more of ours.
    std::atomic<bool> peer_closed{false};
    // The peer's side of the TCP connection has gone (a FIN or reset seen, or a read error) without a close
    // handshake.
    std::atomic<bool> peer_left{false};

    Impl(WsStream&& s, std::string proto) : ws(std::move(s)), subprotocol(std::move(proto)) {}
};

}  // namespace rt
