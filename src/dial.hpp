// Reaching a target: a direct TCP connection, or an agent tunnel through a registered host (bridge.hpp).
// Callers get one stream type for both (dial::AsyncStream, stream.hpp) and never need to know which they
// have. Libraries that only take a file descriptor or a socket path (the SSH and RDP clients) get one
// through the adapters. The RDP client, which runs blocking on a thread of its own, gets a blocking stream
// (dial::RdpStream) over TCP or over an agent tunnel (dial::SyncTunnel), in the last section.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "bridge.hpp"
#include "rt/failure.hpp"
#include "rt/runtime.hpp"
#include "stream.hpp"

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
// A host name holding a NUL byte is refused before any route is taken ("could not reach {}: host name
// contains a NUL byte", the target escaped): no resolver or host would read the name the caller meant.
rt::Task<rt::Result<Dialed>> dial(Route route, std::string host, std::uint16_t port,
                                  std::chrono::steady_clock::duration limit);

// ---------------------------------------------------------------------------------------------------------
// Direct TCP: what dial() and the RDP client's blocking open (rdp_target) share.

// The TCP addresses (IPv4 and IPv6) the operating system's resolver gives for `host` and `port`, in its
// order; empty when it gives none (each caller words that case its own way). It blocks. A failure's text
// is the operating system's error text for a system error, else "failed to lookup address information: "
// followed by the resolver's own text.
rt::Result<std::vector<boost::asio::ip::tcp::endpoint>> resolve(const std::string& host, std::uint16_t port);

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

// How long a write of the library's bytes to the dialed stream may wait without any progress: a target
// (or an agent host) that stops reading would otherwise hold the library's thread in its own write for as
// long as the target keeps the connection open. A live RDP server takes its input within milliseconds;
// past this the pump ends, as if aborted.
inline constexpr std::chrono::seconds kStreamWriteLimit{20};

// What the pump of a one-shot socket has carried, and its off switch. Shutting the pump down is how a
// caller bounds a library that blocks in its own reads and writes: the library's socket ends at once, in
// whatever phase it is. Every member may be used from any thread.
class PumpControl {
public:
    explicit PumpControl(std::chrono::steady_clock::duration write_limit = kStreamWriteLimit)
        : write_limit_(write_limit) {}
    // Bytes written to the dialed stream (the library's bytes) and bytes taken from it so far.
    std::uint64_t to_stream() const { return to_stream_.load(); }
    std::uint64_t from_stream() const { return from_stream_.load(); }
    // The dialed stream came to its end (or failed) towards the library.
    bool stream_ended() const { return stream_ended_.load(); }
    // Both directions have stopped and the stream is closed; the counts are final.
    bool ended() const { return ended_.load(); }
    // Ends both directions and drops the stream (before the library connected: the listener too). Later
    // calls do nothing. A control may be aborted before it is given to a pump: the pump then ends at once.
    void abort();
    bool aborted() const;
    // The pump ended because a write to the stream made no progress for the write limit.
    bool write_timed_out() const { return write_timed_out_.load(); }
    std::chrono::steady_clock::duration write_limit() const { return write_limit_; }

private:
    friend struct PumpHooks;
    const std::chrono::steady_clock::duration write_limit_;
    std::atomic<std::uint64_t> to_stream_{0};
    std::atomic<std::uint64_t> from_stream_{0};
    std::atomic<bool> stream_ended_{false};
    std::atomic<bool> ended_{false};
    std::atomic<bool> write_timed_out_{false};
    mutable std::mutex m_;
    bool aborted_ = false;            // guarded by m_
    std::function<void()> on_abort_;  // guarded by m_; posts the shutdown onto the pump's strand
};

// As above, with the pump counting into and stopped by `control`.
rt::Result<std::string> unix_socket_for(Dialed dialed, std::chrono::steady_clock::duration accept_limit,
                                        std::shared_ptr<PumpControl> control);

// ---------------------------------------------------------------------------------------------------------
// Blocking streams for the RDP client.
//
// The RDP client runs on a thread of its own (rt::dedicated) and paces its loop by a read time-out: a read
// whose time-out passes before any byte is there fails with kind would_block on both implementations, so
// the client tells an empty wait from a real failure by the kind alone, and a read of 0 bytes is the end of
// the stream.
//
// Failures here are IoError values, not rt::Failure: the client branches on the kind (a time-out is no
// failure to it) and rt::Failure carries only texts. IoError::failure() gives the rt::Failure form for
// reports.

// The point `limit` from now on the monotonic clock; none when that is too far away to be a point in time
// (which waits as having no deadline do).
std::optional<rt::Clock::time_point> deadline_after(rt::Clock::duration limit);

struct IoError {
    enum class Kind {
        would_block,     // the read time-out passed before any byte was there
        broken_pipe,     // the peer is gone for writing ("agent gone" on a tunnel)
        invalid_input,   // a zero read time-out on TCP
        unexpected_eof,  // read_exact met the end of the stream first
        other,
    };
    Kind kind = Kind::other;
    std::string message;

    rt::Failure failure() const { return rt::Failure(message); }
};

// A value or an IoError, used as rt::Result is.
template <class T>
class [[nodiscard]] IoResult {
public:
    // Asio needs a default for results of tasks that ended by an exception; it is a failure.
    IoResult() : v_(std::in_place_index<1>, IoError{IoError::Kind::other, "no result"}) {}
    IoResult(T value)
        : v_(std::in_place_index<0>, std::move(value)) {}              // NOLINT(google-explicit-constructor)
    IoResult(IoError e) : v_(std::in_place_index<1>, std::move(e)) {}  // NOLINT(google-explicit-constructor)
    [[nodiscard]] bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    [[nodiscard]] const IoError& error() const { return std::get<1>(v_); }

private:
    std::variant<T, IoError> v_;
};

template <>
class [[nodiscard]] IoResult<void> {
public:
    IoResult() = default;
    IoResult(IoError e) : e_(std::move(e)) {}  // NOLINT(google-explicit-constructor)
    [[nodiscard]] bool ok() const { return !e_.has_value(); }
    explicit operator bool() const { return ok(); }
    [[nodiscard]] const IoError& error() const { return *e_; }

private:
    std::optional<IoError> e_;
};

// A blocking byte stream with a read time-out, owned by one thread at a time (it can be moved between
// threads as a std::unique_ptr<RdpStream>). Only read, write, flush and set_read_timeout are the
// implementations' own; the conveniences are built on them.
class RdpStream {
public:
    using Timeout = std::optional<std::chrono::nanoseconds>;

    RdpStream() = default;
    RdpStream(const RdpStream&) = delete;
    RdpStream& operator=(const RdpStream&) = delete;
    virtual ~RdpStream() = default;

    // At least one byte, or 0 at the end of the stream (or for an empty buffer); waits at most the read
    // time-out, then fails with kind would_block having consumed nothing.
    virtual IoResult<std::size_t> read(std::span<std::uint8_t> buf) = 0;
    // Fills the whole buffer: kind unexpected_eof when the stream ends first. A failure part-way leaves
    // the bytes read so far in the buffer and says nothing of how many: a caller that must lose nothing on
    // a time-out reads with read().
    IoResult<void> read_exact(std::span<std::uint8_t> buf);
    // Appends everything up to the end of the stream to `out`; the number of bytes appended. On a failure
    // what was read stays appended.
    IoResult<std::size_t> read_to_end(std::vector<std::uint8_t>& out);

    // Some of the buffer (at least one byte of a non-empty buffer), or a failure.
    virtual IoResult<std::size_t> write(std::span<const std::uint8_t> buf) = 0;
    virtual IoResult<void> flush() = 0;
    // All of the buffer, then nothing else: no flush.
    IoResult<void> write_all(std::span<const std::uint8_t> buf);

    // The time-out of each following read; none waits as long as it takes.
    virtual IoResult<void> set_read_timeout(Timeout timeout) = 0;
};

// The operating system's TCP stream: the socket's own read, write and receive time-out (SO_RCVTIMEO).
// A zero (or negative) time-out is refused with kind invalid_input; one below the socket option's
// resolution of a microsecond is taken as a microsecond (a zero would mean "no time-out" to the kernel).
class TcpRdpStream final : public RdpStream {
public:
    // Takes ownership of a connected TCP socket and puts it in blocking mode.
    explicit TcpRdpStream(int fd);
    ~TcpRdpStream() override;

    IoResult<std::size_t> read(std::span<std::uint8_t> buf) override;
    IoResult<std::size_t> write(std::span<const std::uint8_t> buf) override;
    IoResult<void> flush() override;
    IoResult<void> set_read_timeout(Timeout timeout) override;
    int native_handle() const { return fd_; }
    // Hands the socket over: the stream no longer owns it (-1 afterwards).
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// An agent tunnel driven from a blocking thread: each operation runs on the tunnel's own worker context
// and the calling thread waits for it. It must therefore never be called on a worker thread (where it
// would wait for itself): doing so is a broken invariant. Operations on one tunnel never overlap (one lock
// is held for each whole operation, so a write waits for a read in progress on another thread).
//
// - read: waits for bytes with the stored time-out; when the time-out passes first, fails with kind
//   would_block, "read timed out", having consumed nothing (the bytes that arrive later are the next
//   read's). A zero time-out returns what has already arrived or fails at once. The end of the host's
//   channel (the host gone, or the host's task let the tunnel go) is the end of the stream: 0.
// - write: one binary frame to the host (waiting while the tunnel's write budget is spent); kind
//   broken_pipe, "agent gone", once the host's task is gone.
// - flush: nothing to do, success.
// - set_read_timeout: stores the value for the following reads and never fails (zero accepted; a negative
//   time-out counts as zero).
// Dropping it closes the tunnel and releases the host (AgentGuard) on the runtime. If the runtime has
// stopped, an operation in progress fails with kind other, "the runtime has stopped".
class SyncTunnel final : public RdpStream {
public:
    // The guard is built from the tunnel's pairing, so it releases the host only while this pairing holds it.
    SyncTunnel(bridge::BridgeState bridge, bridge::AgentTunnel tunnel);

    IoResult<std::size_t> read(std::span<std::uint8_t> buf) override;
    IoResult<std::size_t> write(std::span<const std::uint8_t> buf) override;
    IoResult<void> flush() override;
    IoResult<void> set_read_timeout(Timeout timeout) override;
    // The tunnel and its guard as an asynchronous stream; this object is then empty and must only be
    // dropped.
    Dialed into_dialed() &&;

private:
    rt::Executor handle_;  // the tunnel's worker context, where each operation runs
    AgentGuard guard_;     // declared before the tunnel, so the tunnel is closed before the host is released
    std::mutex tunnel_m_;  // held for each whole operation
    AsyncStream stream_;   // the tunnel, for writes
    bridge::AgentTunnel* tunnel_ = nullptr;  // the same tunnel, for reads that never wait
    std::mutex timeout_m_;
    Timeout read_timeout_;  // guarded by timeout_m_
};

// A blocking stream of open_stream's making turned back into an asynchronous one, so it can be pumped on
// the runtime: a TcpRdpStream's socket on a fresh strand, a SyncTunnel's tunnel with its guard. Other
// streams are refused.
rt::Result<Dialed> into_dialed(std::unique_ptr<RdpStream> stream);

// The relay-side pairing for the RDP client's tunnel: the steps of bridge::pair_agent_tunnel with the
// target ("host:port"), its failures worded as dial() words them ("could not reach the target through
// agent {}: {}"). A target holding a NUL byte is refused as dial() refuses it, before any pairing.
// A pairing that succeeds holds the host's viewer slot until the tunnel's user releases it (a SyncTunnel
// does so when dropped).
rt::Task<rt::Result<bridge::AgentTunnel>> pair(bridge::BridgeState bridge, std::string host_id,
                                               std::string password, std::string target);

// pair() run on the runtime from a blocking thread (never a worker: a broken invariant), waiting at most
// `limit`: the tunnel as a SyncTunnel, the pairing's failure, or nullopt when the limit passed first. A
// pairing abandoned so is not left holding the host: should it still succeed, the host is released at once.
std::optional<rt::Result<std::unique_ptr<SyncTunnel>>> pair_blocking(
    bridge::BridgeState bridge, std::string host_id, std::string password, std::string target,
    std::chrono::steady_clock::duration limit);

}  // namespace dial
