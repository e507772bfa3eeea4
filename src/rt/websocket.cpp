#include "rt/websocket.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <poll.h>

#include "rt/websocket_impl.hpp"

namespace rt {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

// Bytes of incomplete messages across every socket. A reservation either fits or is refused whole.
std::atomic<std::size_t> g_partial_bytes{0};

bool reserve_partial(std::size_t n) {
    std::size_t used = g_partial_bytes.load(std::memory_order_relaxed);
    do {
        if (n > kPartialBudget - std::min(used, kPartialBudget)) return false;
    } while (!g_partial_bytes.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return true;
}

void give_back_partial(std::size_t n) {
    g_partial_bytes.fetch_sub(n, std::memory_order_relaxed);
}

// A buffer that grew for a large message is not kept for the socket's whole life.
constexpr std::size_t kKeptBufferCapacity = 256 * 1024;

// How often a reader held back by its budget looks whether the peer has gone.
constexpr auto kLeftCheck = std::chrono::milliseconds(250);

// Whether the peer has ended its side of the TCP connection (or reset it), without reading: records it.
bool peer_has_left(WebSocket::Impl& impl) {
    pollfd p{beast::get_lowest_layer(impl.ws).socket().native_handle(), POLLRDHUP, 0};
    if (::poll(&p, 1, 0) != 1 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) return false;
    impl.peer_left = true;
    return true;
}

void close_tcp(WebSocket::Impl& impl) {
    boost::system::error_code ec;
    beast::get_lowest_layer(impl.ws).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(impl.ws).socket().close(ec);
}

Task<void> read_loop(std::shared_ptr<WebSocket::Impl> impl, Sender<WsMessage> tx,
                     std::shared_ptr<ByteBudget> budget) {
    beast::flat_buffer buf;
    std::size_t reserved = 0;  // of the partial budget, for the bytes of the message in `buf`
    budget->attach(impl->reader_bell);
    for (;;) {
        // Between messages only: a message is never held half-read while its consumer is slow.
        // While held back the peer is not read, so its end would go unheard until the budget has room: it is
        // looked for now and then. A peer that has gone sends nothing more; what it sent that has not been
        // read yet goes with it, and the queue ends after what it holds.
        if (reserved == 0 && !budget->has_room()) {
            impl->held_back = true;
            while (!budget->has_room() && !impl->dropped && !peer_has_left(*impl)) {
                const auto next_check = Clock::now() + kLeftCheck;
                co_await impl->reader_bell->wait_until(next_check);
            }
            impl->held_back = false;
            if (impl->dropped || impl->peer_left) break;
        }
        const std::size_t before = buf.size();
        auto [ec, n] = co_await impl->ws.async_read_some(buf, 0, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            // The close frame itself was passed on by the control callback when it was read.
            if (ec == websocket::error::closed) {
                if (!impl->peer_closed) tx.send(WsMessage::close());
            } else if (!impl->dropped) {
                impl->peer_left = true;
            }
            break;
        }
        const std::size_t grown = buf.size() - before;
        if (!impl->ws.is_message_done()) {
            if (!reserve_partial(grown)) {
                close_tcp(*impl);
                break;
            }
            reserved += grown;
            continue;
        }
        give_back_partial(reserved);
        reserved = 0;
        auto kind = impl->ws.got_text() ? WsKind::Text : WsKind::Binary;
        std::string data = beast::buffers_to_string(buf.data());
        buf.consume(buf.size());
        if (buf.capacity() > kKeptBufferCapacity) buf = beast::flat_buffer();
        Charge charge = budget->charge(data.size());
        tx.send(WsMessage{kind, std::move(data), std::move(charge)});
    }
    give_back_partial(reserved);
    impl->reader_ended = true;
    impl->ws.control_callback();
}

}  // namespace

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
    impl->dropped = true;
    impl->reader_bell->ring();
    // The socket belongs to its strand: close it there, whoever drops the owner.
    asio::dispatch(impl->ws.get_executor(), [impl] { close_tcp(*impl); });
}

std::size_t partial_bytes_in_use() {
    return g_partial_bytes.load(std::memory_order_relaxed);
}

bool WebSocket::reader_held_back() const {
    return impl_ && impl_->held_back.load();
}

bool WebSocket::reader_ended() const {
    return !impl_ || impl_->reader_ended.load();
}

bool WebSocket::peer_left() const {
    return !impl_ || impl_->peer_left.load();
}

std::string WebSocket::peer_address() const {
    boost::system::error_code ec;
    auto ep = beast::get_lowest_layer(impl_->ws).socket().remote_endpoint(ec);
    return ec ? std::string() : ep.address().to_string();
}

Receiver<WsMessage> WebSocket::start_reader() {
    auto pair = channel<WsMessage>();
    auto tx = std::move(pair.first);
    auto rx = std::move(pair.second);
    auto impl = impl_;
    impl->reader_started = true;
    auto budget = ByteBudget::make(kReadBudget);
    // Pings, pongs and the close frame never reach the read's result: report them from the control
    // callback, so that a pong counts as a message from the peer. One of them waits at a time (a budget of
    // one slot), so a peer that floods pings cannot grow the queue.
    auto control = ByteBudget::make(1);
    // The peer's close frame is passed on as soon as it is read, not once the closing handshake is over:
    // the owner lets go of what it holds (a target, an agent) while the handshake is still finishing, and
    // a peer that never ends its TCP side cannot delay that. The callback belongs to the stream inside
    // `impl`, so the plain pointer cannot outlive it.
    auto* self = impl.get();
    impl->ws.control_callback([tx, control, self](websocket::frame_type kind, std::string_view payload) {
        if (kind == websocket::frame_type::close) {
            if (!self->peer_closed.exchange(true)) {
                self->reader_ended = true;
                tx.send(WsMessage::close());
            }
            return;
        }
        if (!control->has_room()) return;
        auto k = kind == websocket::frame_type::ping ? WsKind::Ping : WsKind::Pong;
        tx.send(WsMessage{k, std::string(payload), control->charge(1)});
    });
    spawn_on(impl->ws.get_executor(), read_loop(impl, std::move(tx), std::move(budget)), "websocket reader");
    return rx;
}

Task<bool> WebSocket::send_binary_view(std::string_view bytes) {
    if (impl_->peer_closed) co_return false;
    auto& ws = impl_->ws;
    ws.binary(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(bytes.data(), bytes.size()),
                                           asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

Task<bool> WebSocket::send(WsMessage msg) {
    // After the peer's close frame nothing more is read by it; Beast would hold the write until the
    // closing handshake is over only to fail it.
    if (impl_->peer_closed) co_return false;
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
