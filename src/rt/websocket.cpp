#include "rt/websocket.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <chrono>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <utility>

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

// A dynamic buffer (in Beast's sense) over the string the next message will keep: Beast reads the payload
// straight into it. The string's length runs ahead of the bytes read (what Beast prepared), so a string
// used again is not cleared before it is read into.
class MessageBuffer {
public:
    using const_buffers_type = asio::const_buffer;
    using mutable_buffers_type = asio::mutable_buffer;

    explicit MessageBuffer(std::string s) : s_(std::move(s)) {}
    std::size_t size() const { return size_; }
    std::size_t max_size() const { return s_.max_size(); }
    std::size_t capacity() const { return s_.capacity(); }
    const_buffers_type data() const { return {s_.data(), size_}; }
    mutable_buffers_type prepare(std::size_t n) {
        if (n > max_size() - size_) throw std::length_error("websocket message buffer");
        if (s_.size() < size_ + n) s_.resize(size_ + n);
        return {s_.data() + size_, n};
    }
    void commit(std::size_t n) { size_ += std::min(n, s_.size() - size_); }
    void consume(std::size_t n) {
        n = std::min(n, size_);
        s_.erase(0, n);
        size_ -= n;
    }
    // The bytes read, as the message's string; `next` is read into from now on.
    std::string take(std::string next) {
        s_.resize(size_);
        size_ = 0;
        return std::exchange(s_, std::move(next));
    }

private:
    std::string s_;
    std::size_t size_ = 0;  // bytes read into s_ (the rest of its length is prepared, not read)
};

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
    auto pool = WsBufferPool::make();
    MessageBuffer buf(pool->take());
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
        std::string data = buf.take(pool->take());
        Charge charge = budget->charge(data.size());
        tx.send(WsMessage{kind, std::move(data), std::move(charge), pool});
    }
    give_back_partial(reserved);
    impl->reader_ended = true;
    impl->ws.control_callback();
}

}  // namespace

void WsMessage::hand_back() {
    if (!recycle_) return;
    auto pool = std::move(recycle_);
    pool->give_back(std::move(data));
}

std::string WsBufferPool::take() {
    std::lock_guard lk(m_);
    if (spares_.empty()) return {};
    std::string s = std::move(spares_.back());
    spares_.pop_back();
    spare_bytes_ -= s.capacity();
    return s;
}

void WsBufferPool::give_back(std::string bytes) {
    const std::size_t cap = bytes.capacity();
    // Short strings keep their bytes inline and have nothing worth keeping.
    if (cap <= std::string().capacity()) return;
    std::lock_guard lk(m_);
    if (cap > kMaxSpareBytes - spare_bytes_) return;  // freed outside the lock
    try {
        spares_.push_back(std::move(bytes));
        spare_bytes_ += cap;
    } catch (const std::bad_alloc&) {}  // not kept
}

std::size_t WsBufferPool::spare_bytes() const {
    std::lock_guard lk(m_);
    return spare_bytes_;
}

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
