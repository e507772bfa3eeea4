// Reaching a target: a direct TCP connection, or an agent tunnel through a registered host. Callers get one
// stream type for both and never need to know which they have. Libraries that only take a file descriptor
// or a socket path (the SSH and RDP clients) get one through the adapters at the end.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "rt/failure.hpp"
#include "rt/runtime.hpp"

namespace dial {

// An owned asynchronous byte stream over TCP or an agent tunnel. It models Asio's AsyncReadStream and
// AsyncWriteStream (completion signature void(error_code, size_t); the end of the stream is
// asio::error::eof), so Asio, Beast and OpenSSL stream code can use it directly.
class AsyncStream {
public:
    using executor_type = rt::Executor;
    using Handler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

    // The implementation behind the stream (TCP socket, agent tunnel, or a test double).
    struct Impl {
        virtual ~Impl() = default;
        virtual executor_type get_executor() = 0;
        virtual void read_some(boost::asio::mutable_buffer buf, Handler h) = 0;
        virtual void write_some(boost::asio::const_buffer buf, Handler h) = 0;
        virtual void shutdown_send() = 0;  // shuts down the writing side; never fails
        virtual void close() = 0;          // ends the stream both ways
        // Hands over the operating-system socket behind the stream, which is then ownerless here: -1 for a
        // stream that is not one socket (or cannot let it go).
        virtual int release_descriptor() { return -1; }
    };

    AsyncStream() = default;
    explicit AsyncStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
    AsyncStream(AsyncStream&&) noexcept = default;
    AsyncStream& operator=(AsyncStream&&) noexcept = default;

    executor_type get_executor() { return impl_->get_executor(); }

    template <class MutableBufferSequence, class Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        auto buf = first_buffer(boost::asio::buffer_sequence_begin(buffers),
                                boost::asio::buffer_sequence_end(buffers));
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this, buf](auto handler) { impl_->read_some(buf, Handler(std::move(handler))); }, token);
    }
    template <class ConstBufferSequence, class Token>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
        auto buf = first_cbuffer(boost::asio::buffer_sequence_begin(buffers),
                                 boost::asio::buffer_sequence_end(buffers));
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this, buf](auto handler) { impl_->write_some(buf, Handler(std::move(handler))); }, token);
    }
    void shutdown_send() { impl_->shutdown_send(); }
    void close() { impl_->close(); }
    int release_descriptor() { return impl_->release_descriptor(); }
    explicit operator bool() const { return impl_ != nullptr; }

private:
    template <class It>
    static boost::asio::mutable_buffer first_buffer(It b, It e) {
        for (; b != e; ++b)
            if (boost::asio::mutable_buffer(*b).size() != 0) return *b;
        return {};
    }
    template <class It>
    static boost::asio::const_buffer first_cbuffer(It b, It e) {
        for (; b != e; ++b)
            if (boost::asio::const_buffer(*b).size() != 0) return *b;
        return {};
    }
    std::unique_ptr<Impl> impl_;
};

}  // namespace dial

// The bridge's store and pairing come next: the tunnel below and the agent route need them.
#include "bridge.hpp"

namespace bridge {

// The error of a write to a tunnel whose host is gone: message "agent gone", equivalent to broken_pipe.
const boost::system::error_category& tunnel_category();
boost::system::error_code agent_gone();

// A byte stream carried as binary WebSocket frames over a registered host's /v1/bridge connection. Owned by
// one user at a time (movable, not shared). Reads return the bytes of the host's binary frames in order
// (other frames are ignored; an empty binary frame is not the end), the end of the stream once the host's
// task let the tunnel go or ended; each write becomes exactly one binary frame to the host and never waits;
// shutting down the writing side sends nothing. A pending read honours per-operation cancellation and then
// consumes nothing. Dropping the tunnel closes its viewer channel but tells the host nothing: the release
// (dial::AgentGuard or release_agent) does that.
class AgentTunnel final : public dial::AsyncStream::Impl {
public:
    AgentTunnel(rt::Executor ex, rt::Sender<ToHost> to_host, rt::Receiver<rt::WsMessage> from_host,
                Pairing pairing);
    AgentTunnel(AgentTunnel&&) noexcept;
    AgentTunnel& operator=(AgentTunnel&&) noexcept;
    ~AgentTunnel() override;

    rt::Executor get_executor() override;
    void read_some(boost::asio::mutable_buffer buf, dial::AsyncStream::Handler h) override;
    void write_some(boost::asio::const_buffer buf, dial::AsyncStream::Handler h) override;
    void shutdown_send() override {}
    void close() override;

    // The pairing this tunnel holds the host's viewer slot with (for an identity-checked release).
    const Pairing& pairing() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The relay pairs with a host as a viewer without a socket: the pairing check, then "web_viewer" with the
// target (or null), "paired" and the attach queued to the host. Fails with a refusal text, "password
// hashing failed", or "host disconnected before pairing completed" (after releasing the host).
rt::Task<rt::Result<AgentTunnel>> pair_agent_tunnel(BridgeState state, std::string host_id,
                                                    std::string password, std::optional<std::string> target);

}  // namespace bridge

namespace dial {

// How to reach a target: directly, or through an agent given by host ID and connect password (with the
// bridge state through which it is paired). The target's host and port travel beside it.
struct Route {
    struct Direct {};
    struct Agent {
        bridge::BridgeState bridge;
        std::string host_id;
        std::string password;
    };
    std::variant<Direct, Agent> kind;

    static Route direct() { return Route{Direct{}}; }
    static Route agent(bridge::BridgeState b, std::string id, std::string password) {
        return Route{Agent{std::move(b), std::move(id), std::move(password)}};
    }
    bool is_direct() const { return std::holds_alternative<Direct>(kind); }
    // "direct", or "via agent " followed by the host ID.
    std::string describe() const;
};

// Hands the host back (bridge::release_agent, spawned as its own task) when dropped, once; a moved-from
// guard does nothing. A guard made from a pairing releases only while that pairing still holds the host;
// one made from a host ID alone releases whatever entry is under the ID.
class AgentGuard {
public:
    AgentGuard(bridge::BridgeState bridge, std::string host_id);
    AgentGuard(bridge::BridgeState bridge, bridge::Pairing pairing);
    AgentGuard(AgentGuard&&) noexcept;
    AgentGuard& operator=(AgentGuard&&) noexcept;
    AgentGuard(const AgentGuard&) = delete;
    AgentGuard& operator=(const AgentGuard&) = delete;
    ~AgentGuard();

private:
    void release();
    std::optional<bridge::BridgeState> bridge_;
    std::string host_id_;
    std::optional<bridge::Pairing> pairing_;
};

struct Dialed {
    AsyncStream stream;
    std::optional<AgentGuard> guard;  // present exactly for an agent route; keep it while using the stream
};

// "connect to {} timed out", "could not reach {}: {}", "could not reach the target through agent {}: {}".
rt::Task<rt::Result<Dialed>> dial(Route route, std::string host, std::uint16_t port,
                                  std::chrono::steady_clock::duration limit);

// ---------------------------------------------------------------------------------------------------------
// File-descriptor adapters. Each hands a library one end of a local stream socket and pumps the other end
// to the dialed stream in a task that owns the stream and the guard: bytes are neither lost nor reordered;
// the end of the stream passes through in each direction on its own (half-close); an error on either side
// ends both; and once the library has closed its end, or both directions have ended, the stream is closed
// and the guard dropped, which releases the agent.

// A socketpair: returns the library's end (close-on-exec; the caller owns and closes it). A direct TCP
// stream is handed over as it is: its own descriptor is returned and nothing is pumped.
rt::Result<int> socketpair_for(Dialed dialed);

// A one-shot Unix socket at a unique path in a private (0700) directory, for libraries that only connect to
// a path. Exactly one connection is accepted, and only from this process (SO_PEERCRED); the listener is then
// closed and its path and directory removed. If nothing connects within `accept_limit`, the listener is
// removed the same way and the stream dropped. Returns the socket's path.
rt::Result<std::string> unix_socket_for(
    Dialed dialed, std::chrono::steady_clock::duration accept_limit = std::chrono::seconds(30));

}  // namespace dial
