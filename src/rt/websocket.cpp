#include "rt/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "rt/websocket_impl.hpp"

namespace rt {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&& o) noexcept {
    if (this != &o) {
        drop();
        impl_ = std::move(o.impl_);
    }
    return *this;
}
WebSocket::~WebSocket() {
    drop();
}

Executor WebSocket::executor() const {
    return impl_->ws.get_executor();
}

const std::string& WebSocket::subprotocol() const {
    return impl_->subprotocol;
}

void WebSocket::drop() {
    if (!impl_) return;
    auto impl = std::move(impl_);
    // The socket belongs to its strand: close it there, whoever drops the owner.
    asio::dispatch(impl->ws.get_executor(), [impl] {
        boost::system::error_code ec;
        beast::get_lowest_layer(impl->ws).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(impl->ws).socket().close(ec);
    });
}

Receiver<WsMessage> WebSocket::start_reader() {
    auto pair = channel<WsMessage>();
    auto tx = std::move(pair.first);
    auto rx = std::move(pair.second);
    auto impl = impl_;
    impl->reader_started = true;
    // Pings, pongs and the close frame never reach async_read's result: report them from the control
    // callback, so that a pong counts as a message from the peer.
    impl->ws.control_callback([tx](websocket::frame_type kind, std::string_view payload) {
        if (kind == websocket::frame_type::ping) tx.send(WsMessage{WsKind::Ping, std::string(payload)});
        if (kind == websocket::frame_type::pong) tx.send(WsMessage{WsKind::Pong, std::string(payload)});
    });
    spawn_on(
        impl->ws.get_executor(),
        [](std::shared_ptr<Impl> impl, Sender<WsMessage> tx) -> Task<void> {
            beast::flat_buffer buf;
            for (;;) {
                auto [ec, n] = co_await impl->ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
                if (ec) {
                    if (ec == websocket::error::closed) tx.send(WsMessage::close());
                    break;
                }
                auto kind = impl->ws.got_text() ? WsKind::Text : WsKind::Binary;
                tx.send(WsMessage{kind, beast::buffers_to_string(buf.data())});
                buf.consume(n);
            }
            impl->ws.control_callback();
        }(impl, std::move(tx)),
        "websocket reader");
    return rx;
}

Task<bool> WebSocket::send(WsMessage msg) {
    auto& ws = impl_->ws;
    boost::system::error_code ec;
    switch (msg.kind) {
        case WsKind::Text:
        case WsKind::Binary: {
            ws.text(msg.kind == WsKind::Text);
            auto [e, n] =
                co_await ws.async_write(asio::buffer(msg.data), asio::as_tuple(asio::use_awaitable));
            ec = e;
            break;
        }
        case WsKind::Ping: {
            auto [e] = co_await ws.async_ping(websocket::ping_data(msg.data.substr(0, 125)),
                                              asio::as_tuple(asio::use_awaitable));
            ec = e;
            break;
        }
        case WsKind::Pong: {
            auto [e] = co_await ws.async_pong(websocket::ping_data(msg.data.substr(0, 125)),
                                              asio::as_tuple(asio::use_awaitable));
            ec = e;
            break;
        }
        case WsKind::Close: {
            if (!ws.is_open()) co_return false;
            auto [e] = co_await ws.async_close(websocket::close_reason(websocket::close_code::none),
                                               asio::as_tuple(asio::use_awaitable));
            ec = e;
            break;
        }
    }
    co_return !ec;
}

}  // namespace rt
