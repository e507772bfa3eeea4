// The relay as the RDP client of a target, up to the server's certificate: opening the byte stream to the
// target (direct TCP or through an agent), the X.224 negotiation that comes before TLS, the TLS upgrade
// that learns the certificate's fingerprint, and the certificate probe that provisioning shows to an
// administrator; the connection proper on the RDP client library (CredSSP with the pinned certificate,
// activation) and the active session that turns the server's updates into changed RGBA rectangles.
//
// Every operation blocks its thread: call them from blocking threads (rt::blocking, rt::dedicated), never
// from a runtime worker.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "dial.hpp"
#include "rdp_wire.hpp"
#include "rt/failure.hpp"
#include "stream.hpp"
#include "tls_memory.hpp"

namespace rdp_target {

// The target of one RDP connection.
struct RdpTarget {
    std::string host;  // as provisioned; also the TLS server name
    std::uint16_t port = 0;
    std::string username;
    std::optional<std::string> domain;
};

// The stream to the target and the address the RDP client gives as its own: the local address of the TCP
// socket, or 0.0.0.0 port 0 through an agent.
struct OpenedStream {
    std::unique_ptr<dial::RdpStream> stream;
    boost::asio::ip::tcp::endpoint client_address;
};

// How long a direct TCP connect and an agent pairing may take.
inline constexpr std::chrono::seconds kOpenLimit{20};
// How long a whole certificate probe may take, from the first resolver call to the end of the handshake.
inline constexpr std::chrono::seconds kProbeLimit{30};

rt::Result<OpenedStream> open_stream(const RdpTarget& target, const dial::Route& route);

// A TLS client connection over a dial::RdpStream, which it owns. Reads and writes are the TLS session's
// plain bytes; the read time-out is the underlying stream's.
class TlsStream final : public dial::RdpStream {
public:
    struct Impl;
    explicit TlsStream(std::unique_ptr<Impl> impl);
    ~TlsStream() override;

    dial::IoResult<std::size_t> read(std::span<std::uint8_t> buf) override;
    dial::IoResult<std::size_t> write(std::span<const std::uint8_t> buf) override;
    dial::IoResult<void> flush() override;
    dial::IoResult<void> set_read_timeout(Timeout timeout) override;
    dial::RdpStream& inner();

private:
    std::unique_ptr<Impl> impl_;
};

struct TlsUpgraded {
    std::unique_ptr<TlsStream> stream;
    std::vector<std::uint8_t> server_public_key;  // the leaf's subjectPublicKey BIT STRING contents
    std::string fingerprint;                      // cert_fingerprint of the leaf's DER bytes
};

// The TLS handshake as the client over `stream`. The chain is accepted as it comes (the trust decision is
// the caller's comparison of the fingerprint); the handshake signature is still checked with the leaf's
// key. SNI carries a DNS name, never an IP address; TLS 1.2 at least; no client certificate; nothing is
// kept for resumption.
dial::IoResult<TlsUpgraded> tls_upgrade(std::unique_ptr<dial::RdpStream> stream,
                                        const std::string& server_name);

// SHA-256 of a certificate's DER bytes as 64 lower-case hexadecimal characters (the TLS engine's).
using tls_memory::cert_fingerprint;

// Opens the stream, negotiates TLS in an X.224 Connection Request (no cookie, so no user name), does the
// TLS handshake and closes the connection again: the fingerprint of the target's certificate. The whole
// probe takes at most `limit`.
rt::Result<std::string> probe_certificate(const RdpTarget& target, const dial::Route& route,
                                          std::chrono::steady_clock::duration limit = kProbeLimit);

// ---------------------------------------------------------------------------------------------------------
// The connection and the active session.

// Wakes a pump in progress, so input queued for the session does not wait out the read time-out. notify()
// may come from any thread, at any time, as often as it likes; several before a pump count as one.
class Wake {
public:
    virtual ~Wake() = default;
    virtual void notify() = 0;
};
// Loads the RDP client library first: this is where a session starts using it. Fails when the library
// cannot be loaded or no event can be made (no descriptor left, say).
rt::Result<std::shared_ptr<Wake>> make_wake();

// What one pump gave: the changed rectangles (possibly none; the session goes on), or the end of the
// session with a text that can be shown to the user as it stands. The rectangles are copied once, out of
// the desktop image straight into the frame batches that go to the browser (as many as it takes, each of
// at most kMaxBatchRects rectangles); `rects` shows them where the batches hold them.
struct Rectangles {
    std::vector<rdp_wire::RectView> rects;
    std::vector<rdp_wire::SharedBatch> batches;  // in order; their buffers come from the session's pool
};
struct Closed {  // the server ended the session, or the stream ended
    std::string text;
};
struct Failed {  // a PDU could not be processed or an answer could not be written
    std::string text;
};
using PumpOutcome = std::variant<Rectangles, Closed, Failed>;

// One live RDP connection, owned by one blocking thread. After a Closed or Failed outcome, or a failed
// send_input, it must not be used again; dropping it closes the connection (and releases an agent host).
class RdpSession {
public:
    struct Impl;
    explicit RdpSession(std::unique_ptr<Impl> impl);
    ~RdpSession();
    RdpSession(const RdpSession&) = delete;
    RdpSession& operator=(const RdpSession&) = delete;

    // The desktop size the connection settled on (the server may grant another than the one asked for).
    std::uint16_t width() const;
    std::uint16_t height() const;

    // Waits at most about the read time-out (50 ms) for the server, or less when woken, processes what
    // came and returns the rectangles that changed: inside the desktop, alpha 255, the pointer drawn in.
    PumpOutcome pump();
    // Sends the events in order; an empty list succeeds and sends nothing. "input: {}" or "write: {}".
    rt::Result<void> send_input(std::span<const rdp_wire::FastPathEvent> events);

private:
    std::unique_ptr<Impl> impl_;
};

// A session whose screen has not changed for this long frees the batch buffer it keeps for reuse: a
// screen that keeps changing reuses it frame after frame, one that has settled holds no frame-sized memory.
inline constexpr std::chrono::milliseconds kIdleTrim{250};

// How long a connection may take from opening the stream until the session is active.
inline constexpr std::chrono::seconds kConnectLimit{30};

// What a connection carried, for tests and benchmarks that watch the bytes on the wire.
struct ConnectStats {
    // Bytes sent towards the target when the certificate was decided on (before any CredSSP byte).
    std::atomic<std::uint64_t> to_target_at_decision{0};
    // The pump between the RDP client and the target: its byte counts, and whether it has ended.
    std::shared_ptr<dial::PumpControl> control;
    // For the latest pump that returned rectangles: nanoseconds from the first paint it saw until it
    // returned them.
    std::atomic<std::uint64_t> paint_to_return_ns{0};
};

struct ConnectOptions {
    std::shared_ptr<Wake> wake;  // rung by whoever queues input for the session
    std::chrono::steady_clock::duration limit = kConnectLimit;  // a shorter bound, for tests
    std::shared_ptr<ConnectStats> stats;                        // filled in when given
    // The pump's control, made by connect when none is given. Aborting it ends the connection at once, in
    // any phase and for the session's whole life (a caller that must not wait out a stalled target).
    std::shared_ptr<dial::PumpControl> control;
};

// Prepares the process for the RDP client library before any thread starts: the proxy variables it would
// follow are removed from the environment, and HOME, which it needs, is set when the service has none.
void prepare_process();

// The RDP connection: the stream to the target, X.224, TLS with the server's certificate compared to
// `expected_fingerprint` (blanks around it trimmed, letter case ignored) before any CredSSP byte leaves,
// then CredSSP with the password and activation at width x height. Every failure is one text meant for a
// user or an administrator; the whole connection is bounded in time.
rt::Result<std::unique_ptr<RdpSession>> connect(const RdpTarget& target, const dial::Route& route,
                                                const std::string& password,
                                                const std::string& expected_fingerprint, std::uint16_t width,
                                                std::uint16_t height, const ConnectOptions& options = {});

// The X.224 framing (inside TPKT) that comes before TLS on an RDP connection: pure functions over bytes.
namespace x224 {

// Requested and selected protocols of the RDP negotiation.
inline constexpr std::uint32_t kProtocolRdp = 0;     // standard RDP security, no TLS
inline constexpr std::uint32_t kProtocolSsl = 1;     // TLS
inline constexpr std::uint32_t kProtocolHybrid = 2;  // CredSSP over TLS
inline constexpr std::uint32_t kProtocolRdstls = 4;
inline constexpr std::uint32_t kProtocolHybridEx = 8;

inline constexpr std::size_t kTpktHeaderSize = 4;
// A Connection Confirm is 11 bytes, 19 with the negotiation response; nothing longer is read.
inline constexpr std::size_t kMaxConfirmSize = 512;

// TPKT + X.224 Connection Request with an RDP negotiation request for `protocols`, without a cookie.
std::vector<std::uint8_t> connection_request(std::uint32_t protocols);

// Who reads a TPKT header, which sets its bounds and its failure texts.
enum class TpktReader {
    // The relay's own RDP client reading the Confirm to its request: between the smallest Connection Confirm
    // and kMaxConfirmSize; "X.224 Connection Confirm: short TPKT header", "X.224 Connection Confirm: not a
    // TPKT packet (version {})", "X.224 Connection Confirm: TPKT length {} too short" / "too long".
    own_confirm,
    // The browser RDP path reading the target's Confirm for the browser: from 4 to kMaxRelayedTpkt; "not
    // TPKT (version byte {})", "implausible TPKT length {}".
    relayed_confirm,
};
// The largest TPKT packet the browser RDP path reads before TLS.
inline constexpr std::size_t kMaxRelayedTpkt = 4096;

// The whole length of the TPKT packet that starts with these four bytes (byte 0 the version, 3; bytes 2-3
// the length, header included, big-endian), within the bounds of `reader`; anything else is refused.
rt::Result<std::size_t> tpkt_length(std::span<const std::uint8_t> header, TpktReader reader);

// What a server that answers the negotiation with a failure code refused, as failure texts carry it:
// "the server refused the security negotiation: " and the code's meaning.
std::string negotiation_failure_text(std::uint32_t code);

// A whole TPKT packet holding the X.224 Connection Confirm: the protocol the server selected, which is
// always one carried over TLS. A refusal, a negotiation failure, a confirm without negotiation response or
// one that selects standard RDP security, and any malformed packet are failures with a text that says so.
rt::Result<std::uint32_t> parse_connection_confirm(std::span<const std::uint8_t> packet);

}  // namespace x224

}  // namespace rdp_target
