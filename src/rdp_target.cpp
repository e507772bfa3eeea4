#include "rdp_target.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pwd.h>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

#include "rdp_library.hpp"
#include "rt/os.hpp"
#include "rt/runtime.hpp"
#include "tls_memory.hpp"

namespace rdp_target {

namespace {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;
using dial::IoError;
using dial::IoResult;
using Kind = IoError::Kind;

using dial::deadline_after;

IoError timed_out() {
    return IoError{Kind::would_block, "timed out"};
}

// One read that waits no longer than the deadline (none: as the stream's own time-out says).
IoResult<std::size_t> read_until(dial::RdpStream& s, std::span<std::uint8_t> buf, Deadline deadline) {
    if (deadline) {
        const auto left = *deadline - Clock::now();
        if (left <= Clock::duration::zero()) return timed_out();
        auto set = s.set_read_timeout(std::chrono::duration_cast<std::chrono::nanoseconds>(left));
        if (!set) return set.error();
    }
    auto r = s.read(buf);
    if (!r && r.error().kind == Kind::would_block && deadline) return timed_out();
    return r;
}

IoResult<void> read_exact_until(dial::RdpStream& s, std::span<std::uint8_t> buf, Deadline deadline) {
    while (!buf.empty()) {
        auto r = read_until(s, buf, deadline);
        if (!r) return r.error();
        if (*r == 0) return IoError{Kind::unexpected_eof, "the server closed the connection"};
        buf = buf.subspan(*r);
    }
    return {};
}

// ---------------------------------------------------------------------------------------------------------
// Direct TCP

// Connects within the limit; the socket (blocking again) or the errno.
std::pair<int, int> connect_within(const boost::asio::ip::tcp::endpoint& to, Clock::duration limit) {
    const int fd = ::socket(to.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return {-1, errno};
    auto fail = [fd](int err) {
        ::close(fd);
        return std::pair{-1, err};
    };
    if (::connect(fd, to.data(), static_cast<socklen_t>(to.size())) != 0) {
        if (errno != EINPROGRESS) return fail(errno);
        const auto deadline = Clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return fail(ETIMEDOUT);
            pollfd p{fd, POLLOUT, 0};
            const int n = ::poll(&p, 1, static_cast<int>(left));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail(errno);
            if (n == 0) return fail(ETIMEDOUT);
            break;
        }
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return fail(errno);
        if (err != 0) return fail(err);
    }
    return {fd, 0};
}

rt::Result<OpenedStream> open_direct(const RdpTarget& target, Clock::duration connect_limit) {
    const std::string address = target.host + ":" + std::to_string(target.port);
    auto resolved = dial::resolve(target.host, target.port);
    if (!resolved) return rt::Failure("resolve " + address + ": " + resolved.error().message);
    if (resolved->empty()) return rt::Failure("resolve " + address + ": no address");
    // Only the first address is tried: its failure is the answer.
    auto [fd, err] = connect_within(resolved->front(), connect_limit);
    if (fd < 0) return rt::Failure("TCP connect to " + address + ": " + rt::os_error_text(err));
    auto stream = std::make_unique<dial::TcpRdpStream>(fd);  // owns the socket from here on
    // Both are comforts, not conditions. The connection sits idle whenever the desktop shows nothing new;
    // the probe count is the system's.
    rt::set_no_delay(fd);
    rt::set_keepalive(fd, std::nullopt);

    boost::asio::ip::tcp::endpoint local;
    auto len = static_cast<socklen_t>(local.capacity());
    if (::getsockname(fd, local.data(), &len) != 0)
        return rt::Failure("local_addr: " + rt::os_error_text(errno));
    local.resize(len);
    return OpenedStream{std::move(stream), local};
}

rt::Result<OpenedStream> open_agent(const RdpTarget& target, const dial::Route::Agent& agent,
                                    Clock::duration pair_limit) {
    if (rt::Runtime::current() == nullptr)
        return rt::Failure("internal: agent route needs the async runtime");
    const std::string address = target.host + ":" + std::to_string(target.port);
    auto paired = dial::pair_blocking(agent.bridge, agent.host_id, agent.password, address, pair_limit);
    if (!paired) return rt::Failure("pairing with agent " + agent.host_id + " timed out");
    if (!*paired) return paired->error();
    return OpenedStream{std::move(paired->value()),
                        boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4(), 0)};
}

rt::Result<OpenedStream> open_within(const RdpTarget& target, const dial::Route& route,
                                     Clock::duration limit) {
    if (const auto* agent = std::get_if<dial::Route::Agent>(&route.kind))
        return open_agent(target, *agent, limit);
    return open_direct(target, limit);
}

// ---------------------------------------------------------------------------------------------------------
// TLS

using tls_memory::der_of;
using tls_memory::take_error;
using tls_memory::Want;

}  // namespace

struct TlsStream::Impl {
    std::unique_ptr<dial::RdpStream> inner;
    tls_memory::Client tls;
    Deadline deadline;  // only while a probe holds the stream
    std::array<std::uint8_t, 16 * 1024> chunk{};

    explicit Impl(tls_memory::Client client) : tls(std::move(client)) {}

    // Writes everything OpenSSL has produced to the server.
    IoResult<void> send_pending() {
        for (;;) {
            const std::size_t n = tls.take_output(chunk);
            if (n == 0) return {};
            auto w = inner->write_all(std::span(chunk.data(), n));
            if (!w) return w.error();
        }
    }

    // Reads the next bytes of the server into OpenSSL; at the end of the stream OpenSSL is told so.
    IoResult<void> receive() {
        auto r = read_until(*inner, chunk, deadline);
        if (!r) return r.error();
        if (*r == 0) {
            tls.end_of_input();
            return IoError{Kind::unexpected_eof, "the server closed the connection"};
        }
        tls.feed(std::span(chunk.data(), *r));
        return {};
    }

    IoResult<void> handshake() {
        for (;;) {
            std::string failure;
            const Want want = tls.handshake("the TLS handshake failed", failure);
            auto sent = send_pending();
            if (want == Want::done) {
                if (!sent) return sent.error();
                return inner->flush();
            }
            if (want != Want::input) {
                // The alert OpenSSL wrote (already sent above, as far as the stream took it) explains it to
                // the server; the queue's first entry explains it here.
                return IoError{Kind::other, std::move(failure)};
            }
            if (!sent) return sent.error();
            auto f = inner->flush();
            if (!f) return f.error();
            auto got = receive();
            if (!got) return got.error();
        }
    }
};

TlsStream::TlsStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsStream::~TlsStream() = default;

dial::RdpStream& TlsStream::inner() {
    return *impl_->inner;
}

IoResult<std::size_t> TlsStream::read(std::span<std::uint8_t> buf) {
    if (buf.empty()) return std::size_t{0};
    for (;;) {
        std::size_t n = 0;
        std::string failure;
        const Want want = impl_->tls.read(buf, n, failure);
        if (want == Want::done) return n;
        if (want == Want::ended) return std::size_t{0};
        // TLS 1.3 may answer a key update while reading.
        auto sent = impl_->send_pending();
        if (!sent) return sent.error();
        if (want != Want::input) return IoError{Kind::other, std::move(failure)};
        auto got = impl_->receive();
        if (!got) {
            // A server that closes without close_notify has still ended the stream.
            if (got.error().kind == Kind::unexpected_eof) return std::size_t{0};
            return got.error();
        }
    }
}

IoResult<std::size_t> TlsStream::write(std::span<const std::uint8_t> buf) {
    if (buf.empty()) return std::size_t{0};
    std::string failure;
    if (impl_->tls.write(buf, failure) != Want::done) return IoError{Kind::other, std::move(failure)};
    auto sent = impl_->send_pending();
    if (!sent) return sent.error();
    return buf.size();
}

IoResult<void> TlsStream::flush() {
    auto sent = impl_->send_pending();
    if (!sent) return sent.error();
    return impl_->inner->flush();
}

IoResult<void> TlsStream::set_read_timeout(Timeout timeout) {
    return impl_->inner->set_read_timeout(timeout);
}

namespace {

IoResult<TlsUpgraded> tls_upgrade_until(std::unique_ptr<dial::RdpStream> stream,
                                        const std::string& server_name, Deadline deadline) {
    auto client = tls_memory::Client::create(tls_memory::SignatureSchemes::rdp_client);
    if (!client) return IoError{Kind::other, client.error().message};
    if (auto named = client->set_server_name(server_name, tls_memory::ServerName::dns_or_ip); !named)
        return IoError{Kind::invalid_input, named.error().message};

    auto impl = std::make_unique<TlsStream::Impl>(std::move(*client));
    impl->inner = std::move(stream);
    impl->deadline = deadline;
    auto done = impl->handshake();
    impl->deadline.reset();
    if (!done) return done.error();

    const auto& chain = impl->tls.chain();
    if (chain.empty() || chain.front().empty())
        return IoError{Kind::other, "server did not present a TLS certificate"};
    const std::string& leaf_der = chain.front();
    const auto* p = reinterpret_cast<const unsigned char*>(leaf_der.data());
    X509* leaf = ::d2i_X509(nullptr, &p, static_cast<long>(leaf_der.size()));
    if (leaf == nullptr)
        return IoError{Kind::other, "parse server cert: " + take_error("invalid certificate")};
    const ASN1_BIT_STRING* key_bits = ::X509_get0_pubkey_bitstr(leaf);
    std::vector<std::uint8_t> key;
    bool aligned = true;
    if (key_bits != nullptr) {
        aligned = (key_bits->flags & ASN1_STRING_FLAG_BITS_LEFT) == 0 || (key_bits->flags & 0x07) == 0;
        const unsigned char* data = ::ASN1_STRING_get0_data(key_bits);
        key.assign(data, data + ::ASN1_STRING_length(key_bits));
    }
    ::X509_free(leaf);
    ::ERR_clear_error();
    if (!aligned) return IoError{Kind::other, "server public key BIT STRING not byte-aligned"};

    TlsUpgraded out;
    const auto* leaf_bytes = reinterpret_cast<const std::uint8_t*>(leaf_der.data());
    out.fingerprint = cert_fingerprint(std::span(leaf_bytes, leaf_der.size()));
    out.server_public_key = std::move(key);
    out.stream = std::make_unique<TlsStream>(std::move(impl));
    return out;
}

// What the server answered to the X.224 Connection Request; the server's refusal as a failure.
rt::Result<std::uint32_t> negotiate(dial::RdpStream& s, Deadline deadline) {
    const auto request = x224::connection_request(x224::kProtocolSsl | x224::kProtocolHybrid);
    if (auto w = s.write_all(request); !w) return w.error().failure();
    if (auto f = s.flush(); !f) return f.error().failure();
    std::vector<std::uint8_t> packet(x224::kTpktHeaderSize);
    if (auto r = read_exact_until(s, packet, deadline); !r) return r.error().failure();
    auto total = x224::tpkt_length(packet, x224::TpktReader::own_confirm);
    if (!total) return total.error();
    packet.resize(*total);
    if (auto r = read_exact_until(s, std::span(packet).subspan(x224::kTpktHeaderSize), deadline); !r)
        return r.error().failure();
    return x224::parse_connection_confirm(packet);
}

}  // namespace

rt::Result<OpenedStream> open_stream(const RdpTarget& target, const dial::Route& route) {
    return open_within(target, route, kOpenLimit);
}

IoResult<TlsUpgraded> tls_upgrade(std::unique_ptr<dial::RdpStream> stream, const std::string& server_name) {
    return tls_upgrade_until(std::move(stream), server_name, std::nullopt);
}

rt::Result<std::string> probe_certificate(const RdpTarget& target, const dial::Route& route,
                                          Clock::duration limit) {
    const Deadline deadline = deadline_after(limit);
    auto opened = open_within(target, route, std::min<Clock::duration>(limit, kOpenLimit));
    if (!opened) return opened.error();
    auto stage = [&]() -> rt::Result<std::string> {
        // Real servers answer a TLS ClientHello only after the X.224 negotiation has chosen TLS.
        auto selected = negotiate(*opened->stream, deadline);
        if (!selected) return selected.error();
        auto upgraded = tls_upgrade_until(std::move(opened->stream), target.host, deadline);
        if (!upgraded) return upgraded.error().failure();
        return std::move(upgraded.value().fingerprint);  // the connection closes with the stream here
    };
    auto fingerprint = stage();
    if (!fingerprint)
        return rt::Failure("TLS handshake with " + target.host + ": " + fingerprint.error().message);
    return fingerprint;
}

// ---------------------------------------------------------------------------------------------------------
// X.224

namespace x224 {

namespace {

constexpr std::uint8_t kTpktVersion = 3;
constexpr std::uint8_t kCodeConnectionRequest = 0xE0;
constexpr std::uint8_t kCodeConnectionConfirm = 0xD0;
constexpr std::uint8_t kNegRequest = 0x01;
constexpr std::uint8_t kNegResponse = 0x02;
constexpr std::uint8_t kNegFailure = 0x03;
constexpr std::size_t kFixedPart = 7;  // length indicator, code, two references, class
constexpr std::size_t kNegSize = 8;

std::uint32_t le32(std::span<const std::uint8_t> b) {
    return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
           static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

std::string failure_name(std::uint32_t code) {
    switch (code) {
        case 1:
            return "the server requires TLS";
        case 2:
            return "the server does not allow TLS";
        case 3:
            return "the server has no certificate for TLS";
        case 4:
            return "the server found the request's flags inconsistent";
        case 5:
            return "the server requires CredSSP";
        case 6:
            return "the server requires TLS with user authentication";
        default:
            return "failure code " + std::to_string(code);
    }
}

}  // namespace

std::string negotiation_failure_text(std::uint32_t code) {
    return "the server refused the security negotiation: " + failure_name(code);
}

std::vector<std::uint8_t> connection_request(std::uint32_t protocols) {
    const std::size_t total = kTpktHeaderSize + kFixedPart + kNegSize;
    return {kTpktVersion,
            0,
            static_cast<std::uint8_t>(total >> 8),
            static_cast<std::uint8_t>(total & 0xFF),
            static_cast<std::uint8_t>(kFixedPart - 1 + kNegSize),  // the length indicator counts itself out
            kCodeConnectionRequest,
            0,
            0,  // destination reference
            0,
            0,  // source reference
            0,  // class 0
            kNegRequest,
            0,  // flags
            static_cast<std::uint8_t>(kNegSize),
            0,
            static_cast<std::uint8_t>(protocols & 0xFF),
            static_cast<std::uint8_t>((protocols >> 8) & 0xFF),
            static_cast<std::uint8_t>((protocols >> 16) & 0xFF),
            static_cast<std::uint8_t>(protocols >> 24)};
}

rt::Result<std::size_t> tpkt_length(std::span<const std::uint8_t> header, TpktReader reader) {
    const bool own = reader == TpktReader::own_confirm;
    const std::string prefix = own ? "X.224 Connection Confirm: " : "";
    if (header.size() < kTpktHeaderSize) return rt::Failure(prefix + "short TPKT header");
    if (header[0] != kTpktVersion)
        return rt::Failure(prefix + (own ? "not a TPKT packet (version " : "not TPKT (version byte ") +
                           std::to_string(header[0]) + ")");
    const std::size_t total = static_cast<std::size_t>(header[2]) << 8 | header[3];
    const std::size_t least = own ? kTpktHeaderSize + kFixedPart : kTpktHeaderSize;
    const std::size_t most = own ? kMaxConfirmSize : kMaxRelayedTpkt;
    if (!own && (total < least || total > most))
        return rt::Failure("implausible TPKT length " + std::to_string(total));
    if (total < least) return rt::Failure(prefix + "TPKT length " + std::to_string(total) + " too short");
    if (total > most) return rt::Failure(prefix + "TPKT length " + std::to_string(total) + " too long");
    return total;
}

rt::Result<std::uint32_t> parse_connection_confirm(std::span<const std::uint8_t> packet) {
    auto total = tpkt_length(packet, TpktReader::own_confirm);
    if (!total) return total.error();
    if (packet.size() != *total)
        return rt::Failure("X.224 Connection Confirm: " + std::to_string(packet.size()) +
                           " bytes where the TPKT header says " + std::to_string(*total));
    const auto tpdu = packet.subspan(kTpktHeaderSize);
    const std::size_t li = tpdu[0];
    if (li + 1 > tpdu.size() || li + 1 < kFixedPart)
        return rt::Failure("X.224 Connection Confirm: length indicator " + std::to_string(li) +
                           " does not fit");
    if ((tpdu[1] & 0xF0) != kCodeConnectionConfirm) {
        char code[8];
        std::snprintf(code, sizeof code, "0x%02X", tpdu[1]);
        return rt::Failure(std::string("the server refused the connection request (X.224 TPDU code ") + code +
                           ")");
    }
    const auto variable = tpdu.subspan(kFixedPart, li + 1 - kFixedPart);
    if (variable.empty())
        return rt::Failure("the server offers only standard RDP security, not TLS (no negotiation response)");
    if (variable.size() < kNegSize || variable[0] == 0 ||
        (static_cast<std::size_t>(variable[2]) | static_cast<std::size_t>(variable[3]) << 8) != kNegSize)
        return rt::Failure("X.224 Connection Confirm: malformed negotiation response");
    const std::uint32_t value = le32(variable.subspan(4, 4));
    if (variable[0] == kNegFailure) return rt::Failure(negotiation_failure_text(value));
    if (variable[0] != kNegResponse)
        return rt::Failure("X.224 Connection Confirm: unknown negotiation message type " +
                           std::to_string(variable[0]));
    if (value == kProtocolRdp) return rt::Failure("the server chose standard RDP security, not TLS");
    if ((value & (kProtocolSsl | kProtocolHybrid | kProtocolRdstls | kProtocolHybridEx)) == 0)
        return rt::Failure("the server chose an unknown security protocol " + std::to_string(value));
    return value;
}

}  // namespace x224

}  // namespace rdp_target

// ---------------------------------------------------------------------------------------------------------
// The connection on the RDP client library (FreeRDP 2).
//
// FreeRDP takes no transport of ours, so it connects to a one-shot Unix socket whose other end the relay
// pumps to the stream open_stream opened (direct or through an agent). The pump runs on the runtime's
// workers: a session costs no thread of its own beyond its owner, and shutting the pump down ends the
// library's socket in every phase, which is how the time bound of the connection is kept.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <freerdp/codec/color.h>
#include <freerdp/codec/progressive.h>
#include <freerdp/codec/rfx.h>
#include <freerdp/codecs.h>
#include <freerdp/error.h>
#include <freerdp/freerdp.h>
#include <freerdp/gdi/gdi.h>
#include <freerdp/graphics.h>
#include <freerdp/input.h>
#include <freerdp/settings.h>
#include <openssl/pem.h>
#include <thread>
#include <winpr/synch.h>
#include <winpr/wlog.h>

#include "rt/log.hpp"

namespace rdp_target {

namespace {

namespace asio = boost::asio;

// The session whose library calls run on this thread: the log appender keeps the first error there.
thread_local RdpSession::Impl* tl_session = nullptr;

class ScopedSession {
public:
    explicit ScopedSession(RdpSession::Impl* s) : prev_(std::exchange(tl_session, s)) {}
    ~ScopedSession() { tl_session = prev_; }
    ScopedSession(const ScopedSession&) = delete;
    ScopedSession& operator=(const ScopedSession&) = delete;

private:
    RdpSession::Impl* prev_;
};

void keep_first_error(RdpSession::Impl* s, const std::string& text);
void keep_negotiation_failure(RdpSession::Impl* s, const std::string& text);

// The library's log lines go to the relay's logger; its informational chatter only at debug level.
BOOL on_wlog_message(const wLogMessage* msg) {
    if (msg == nullptr || msg->TextString == nullptr) return TRUE;
    const std::string text = msg->TextString;
    auto& log = rt::log::get("rdp_target");
    const char* fn = msg->FunctionName != nullptr ? msg->FunctionName : "";
    if (msg->Level >= WLOG_WARN && tl_session != nullptr &&
        std::strcmp(fn, "nego_process_negotiation_failure") == 0)
        keep_negotiation_failure(tl_session, text);
    switch (msg->Level) {
        case WLOG_TRACE:
        case WLOG_DEBUG:
            log.trace("{}: {}", fn, rt::log::esc(text));
            break;
        case WLOG_INFO:
            log.debug("{}: {}", fn, rt::log::esc(text));
            break;
        case WLOG_WARN:
            log.warn("{}: {}", fn, rt::log::esc(text));
            break;
        default:
            log.error("{}: {}", fn, rt::log::esc(text));
            if (tl_session != nullptr) keep_first_error(tl_session, text);
            break;
    }
    return TRUE;
}
BOOL on_wlog_other(const wLogMessage* /*msg*/) {
    return TRUE;
}

// The library's configuration directory: private to this process, never under $HOME.
std::string g_config_dir;  // written once under g_library_once

void remove_config_dir() {
    std::error_code ec;
    if (!g_config_dir.empty()) std::filesystem::remove_all(g_config_dir, ec);
}

std::once_flag g_library_once;

void init_library() {
    std::call_once(g_library_once, [] {
        static wLogCallbacks callbacks{};
        callbacks.message = on_wlog_message;
        callbacks.data = on_wlog_other;
        callbacks.image = on_wlog_other;
        callbacks.package = on_wlog_other;
        wLog* root = WLog_GetRoot();
        if (root != nullptr && WLog_SetLogAppenderType(root, WLOG_APPENDER_CALLBACK)) {
            wLogAppender* appender = WLog_GetLogAppender(root);
            WLog_ConfigureAppender(appender, "callbacks", &callbacks);
        }
        const char* tmp = std::getenv("TMPDIR");
        std::string templ =
            std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/zrs-freerdp-XXXXXX";
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        if (::mkdtemp(buf.data()) != nullptr) {  // 0700
            g_config_dir = buf.data();
            std::atexit(remove_config_dir);
        }
    });
}

// Ends the pump when the connection has not become active in time.
struct Watchdog {
    explicit Watchdog(rt::Executor ex) : timer(std::move(ex)) {}
    asio::steady_timer timer;
    std::shared_ptr<dial::PumpControl> control;
    std::atomic<bool> fired{false};
};

rt::Task<void> watch(std::shared_ptr<Watchdog> w) {
    auto [ec] = co_await w->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // disarmed
    w->fired = true;
    w->control->abort();
}

void disarm(const std::shared_ptr<Watchdog>& w) {
    asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
}

class WinprWake final : public Wake {
public:
    explicit WinprWake(HANDLE event) : event_(event) {}
    ~WinprWake() override { ::CloseHandle(event_); }
    WinprWake(const WinprWake&) = delete;
    WinprWake& operator=(const WinprWake&) = delete;
    void notify() override { ::SetEvent(event_); }
    HANDLE handle() const { return event_; }

private:
    HANDLE event_;
};

std::string trim_blanks(const std::string& s) {
    const char* blanks = " \t\r\n\v\f";
    const auto b = s.find_first_not_of(blanks);
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(blanks);
    return s.substr(b, e - b + 1);
}

bool equal_ignoring_case(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The leaf's DER bytes from what the library hands the verifier: PEM (leaf first), or DER.
std::vector<std::uint8_t> leaf_der_of(const BYTE* data, std::size_t length) {
    std::vector<std::uint8_t> der;
    BIO* bio = ::BIO_new_mem_buf(data, static_cast<int>(length));
    X509* cert = bio != nullptr ? ::PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    ::BIO_free(bio);
    if (cert == nullptr) {
        const unsigned char* p = data;
        cert = ::d2i_X509(nullptr, &p, static_cast<long>(length));
    }
    if (cert != nullptr) {
        der = der_of(cert);
        ::X509_free(cert);
    }
    ::ERR_clear_error();
    return der;
}

struct Cursor {
    std::vector<std::uint8_t> rgba;
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    std::uint32_t hot_x = 0;
    std::uint32_t hot_y = 0;
};

struct Area {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t w = 0;
    std::int64_t h = 0;
};

}  // namespace

// The library's context with the session behind it.
struct ZrsContext {
    rdpContext base;
    RdpSession::Impl* session;
};

// The library's pointer with the RGBA image the relay draws.
struct ZrsPointer {
    rdpPointer base;
    Cursor* image;
};

struct RdpSession::Impl {
    freerdp* instance = nullptr;
    std::shared_ptr<dial::PumpControl> control;
    std::shared_ptr<Wake> wake;
    HANDLE wake_event = nullptr;  // the Wake's event, when it is one of ours
    RdpTarget target;
    std::string expected;  // as the caller gave it

    // The address of the relay's end of the stream to the target, which the server is told as the client's.
    std::string client_address;
    bool client_ipv6 = false;

    // The connection's progress, as the verifier and the log saw it.
    std::string first_error;
    std::optional<std::string> negotiation_failure;  // the server refused every protocol offered
    bool certificate_checked = false;
    std::optional<std::string> mismatch;  // the fingerprint seen, when it differed
    std::shared_ptr<ConnectStats> stats;

    // Changed areas not yet returned, and the pointer the relay draws over them.
    std::vector<Area> pending;
    std::optional<Cursor> cursor;  // none: no pointer drawn
    std::int64_t pointer_x = 0;
    std::int64_t pointer_y = 0;
    std::optional<Area> drawn;  // where the pointer was drawn last

    // The buffers of the batches the pumps return, handed back by the socket (and the recording) once
    // written; freed after kIdleTrim without a change, so an idle session holds no frame-sized memory.
    std::shared_ptr<rdp_wire::BatchPool> pool = rdp_wire::BatchPool::make();
    Clock::time_point last_change = Clock::now();

    std::optional<Clock::time_point> first_paint;  // since the last rectangles were returned (stats only)
    pBeginPaint begin_paint = nullptr;             // the library's own, called first
    pEndPaint end_paint = nullptr;

    ~Impl() {
        if (instance != nullptr) {
            ScopedSession scope(this);
            freerdp_disconnect(instance);
            if (instance->context != nullptr && instance->context->gdi != nullptr) gdi_free(instance);
            freerdp_context_free(instance);
            freerdp_free(instance);
        }
        if (control) control->abort();
    }

    rdpGdi* gdi() const { return instance->context->gdi; }
    std::uint16_t width() const { return static_cast<std::uint16_t>(gdi() != nullptr ? gdi()->width : 0); }
    std::uint16_t height() const { return static_cast<std::uint16_t>(gdi() != nullptr ? gdi()->height : 0); }

    // Takes the invalid region the library has gathered, leaving it empty.
    void take_invalid() {
        rdpGdi* g = gdi();
        if (g == nullptr || g->primary == nullptr || g->primary->hdc == nullptr) return;
        HGDI_WND hwnd = g->primary->hdc->hwnd;
        if (hwnd == nullptr) return;
        if (hwnd->ninvalid > 0 && hwnd->cinvalid != nullptr) {
            for (INT32 i = 0; i < hwnd->ninvalid; ++i) {
                const GDI_RGN& r = hwnd->cinvalid[i];
                if (r.w > 0 && r.h > 0) pending.push_back(Area{r.x, r.y, r.w, r.h});
            }
        }
        hwnd->ninvalid = 0;
        if (hwnd->invalid != nullptr) hwnd->invalid->null = TRUE;
    }

    std::optional<Area> pointer_area() const {
        if (!cursor || cursor->w == 0 || cursor->h == 0) return std::nullopt;
        return Area{pointer_x - cursor->hot_x, pointer_y - cursor->hot_y, cursor->w, cursor->h};
    }

    // The pointer moved or changed: where it was and where it is now are drawn again.
    void pointer_changed() {
        if (drawn) pending.push_back(*drawn);
        drawn = pointer_area();
        if (drawn) pending.push_back(*drawn);
    }

    void move_pointer(std::int64_t x, std::int64_t y) {
        if (x == pointer_x && y == pointer_y) return;
        pointer_x = x;
        pointer_y = y;
        pointer_changed();
    }

    // The pending areas as rectangles inside the desktop, alpha 255, the pointer drawn in: each copied once,
    // out of the desktop image (blue, green, red, unused) into its batch (red, green, blue, alpha).
    Rectangles rectangles() {
        take_invalid();
        Rectangles out;
        rdpGdi* g = gdi();
        if (g == nullptr || pending.empty()) {
            pending.clear();
            return out;
        }
        const std::int64_t dw = g->width;
        const std::int64_t dh = g->height;
        const std::size_t stride = g->stride;
        const std::size_t image_bytes = stride * static_cast<std::size_t>(dh);
        std::vector<rdp_wire::RectPlace> places;
        places.reserve(pending.size());
        for (const Area& a : pending) {
            const std::int64_t x0 = std::max<std::int64_t>(a.x, 0);
            const std::int64_t y0 = std::max<std::int64_t>(a.y, 0);
            const std::int64_t x1 = std::min<std::int64_t>(a.x + a.w, dw);
            const std::int64_t y1 = std::min<std::int64_t>(a.y + a.h, dh);
            if (x1 <= x0 || y1 <= y0) continue;
            if (static_cast<std::size_t>(y1 - 1) * stride + static_cast<std::size_t>(x1) * 4 > image_bytes)
                continue;
            rdp_wire::RectPlace p;
            p.x = static_cast<std::uint16_t>(x0);
            p.y = static_cast<std::uint16_t>(y0);
            p.w = static_cast<std::uint16_t>(x1 - x0);
            p.h = static_cast<std::uint16_t>(y1 - y0);
            p.length = static_cast<std::size_t>(p.w) * p.h * 4;
            places.push_back(p);
        }
        pending.clear();
        const auto pointer = pointer_area();
        out.rects.reserve(places.size());
        out.batches = rdp_wire::write_batches(*pool, places, [&](std::size_t i, std::uint8_t* px) {
            const auto& p = places[i];
            copy_out(g, p, px);
            if (pointer) draw_pointer(p, px, *pointer);
            out.rects.emplace_back(std::span<const std::uint8_t>(px, p.length), p.x, p.y, p.w, p.h);
        });
        return out;
    }

    // One rectangle of the desktop image into `dst`, as RGBA with alpha 255.
    static void copy_out(const rdpGdi* g, const rdp_wire::RectPlace& p, std::uint8_t* dst) {
        const std::size_t row = static_cast<std::size_t>(p.w) * 4;
        for (std::size_t y = 0; y < p.h; ++y) {
            const std::uint8_t* src =
                g->primary_buffer + (p.y + y) * g->stride + static_cast<std::size_t>(p.x) * 4;
            rdp_wire::bgrx_to_rgba(src, dst + y * row, p.w);
        }
    }

    void draw_pointer(const rdp_wire::RectPlace& r, std::uint8_t* px, const Area& p) const {
        const std::int64_t x0 = std::max<std::int64_t>(r.x, p.x);
        const std::int64_t y0 = std::max<std::int64_t>(r.y, p.y);
        const std::int64_t x1 = std::min<std::int64_t>(r.x + r.w, p.x + p.w);
        const std::int64_t y1 = std::min<std::int64_t>(r.y + r.h, p.y + p.h);
        for (std::int64_t y = y0; y < y1; ++y) {
            for (std::int64_t x = x0; x < x1; ++x) {
                const std::uint8_t* s =
                    cursor->rgba.data() + (static_cast<std::size_t>(y - p.y) * cursor->w + (x - p.x)) * 4;
                std::uint8_t* d = px + (static_cast<std::size_t>(y - r.y) * r.w + (x - r.x)) * 4;
                const unsigned a = s[3];
                if (a == 0) continue;
                for (int c = 0; c < 3; ++c)
                    d[c] = static_cast<std::uint8_t>((s[c] * a + d[c] * (255 - a)) / 255);
            }
        }
    }
};

namespace {

void keep_first_error(RdpSession::Impl* s, const std::string& text) {
    if (s->first_error.empty()) s->first_error = text;
}

// The library tells a Negotiation Failure of the server only in its log, by the code's name, and then tries
// again with fewer protocols on a connection that no longer exists (the relay's socket takes one connection):
// the error it keeps is that attempt's. The code read back from the line is the real cause.
void keep_negotiation_failure(RdpSession::Impl* s, const std::string& text) {
    if (s->negotiation_failure) return;
    static constexpr std::array<std::pair<std::string_view, std::uint32_t>, 6> kNames = {{
        {"Error: SSL_REQUIRED_BY_SERVER", 1},
        {"Error: SSL_NOT_ALLOWED_BY_SERVER", 2},
        {"Error: SSL_CERT_NOT_ON_SERVER", 3},
        {"Error: INCONSISTENT_FLAGS", 4},
        {"Error: HYBRID_REQUIRED_BY_SERVER", 5},
        {"Error: SSL_WITH_USER_AUTH_REQUIRED_BY_SERVER", 6},
    }};
    for (const auto& [name, code] : kNames) {
        if (text == name) {
            s->negotiation_failure = x224::negotiation_failure_text(code);
            return;
        }
    }
    // Any other code: "Error: Unknown protocol security error 99".
    constexpr std::string_view kUnknown = "Error: Unknown protocol security error ";
    std::uint32_t code = 0;
    if (text.size() > kUnknown.size() && text.compare(0, kUnknown.size(), kUnknown) == 0) {
        const char* first = text.data() + kUnknown.size();
        const char* last = text.data() + text.size();
        const auto [end, ec] = std::from_chars(first, last, code);
        if (ec == std::errc() && end == last) {
            s->negotiation_failure = x224::negotiation_failure_text(code);
            return;
        }
    }
    s->negotiation_failure = "the server refused the security negotiation (" + text + ")";
}

RdpSession::Impl* session_of(rdpContext* context) {
    return context != nullptr ? reinterpret_cast<ZrsContext*>(context)->session : nullptr;
}

int verify_certificate(freerdp* instance, const BYTE* data, size_t length, const char* /*hostname*/,
                       UINT16 /*port*/, DWORD /*flags*/) {
    RdpSession::Impl* s = session_of(instance->context);
    if (s == nullptr) return 0;
    s->certificate_checked = true;
    // The library wrote the address of its own socket (the relay's Unix socket, given as 127.0.0.1) as the
    // client's when it connected. The client information goes out only after this handshake, so the
    // address of the relay's end of the stream to the target takes its place here.
    rdpSettings* settings = instance->context->settings;
    if (!freerdp_settings_set_string(settings, FreeRDP_ClientAddress, s->client_address.c_str()) ||
        !freerdp_settings_set_bool(settings, FreeRDP_IPv6Enabled, s->client_ipv6 ? TRUE : FALSE)) {
        keep_first_error(s, "cannot set the client address");
        return 0;
    }
    const auto der = leaf_der_of(data, length);
    const std::string seen = der.empty() ? std::string("(unreadable certificate)") : cert_fingerprint(der);
    if (s->stats) {
        // What the library wrote before asking (the end of its handshake) may still be on its way through
        // the pump: the count is taken once it stands still.
        std::uint64_t carried = s->control->to_stream();
        for (int i = 0; i < 50; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const std::uint64_t now = s->control->to_stream();
            if (now == carried) break;
            carried = now;
        }
        s->stats->to_target_at_decision = carried;
    }
    if (der.empty() || !equal_ignoring_case(trim_blanks(s->expected), seen)) {
        s->mismatch = seen;
        return 0;  // the handshake ends here: no CredSSP byte leaves
    }
    return 1;
}

BOOL on_begin_paint(rdpContext* context) {
    RdpSession::Impl* s = session_of(context);
    if (s == nullptr) return FALSE;
    if (s->begin_paint != nullptr && !s->begin_paint(context)) return FALSE;
    return TRUE;
}

BOOL on_end_paint(rdpContext* context) {
    RdpSession::Impl* s = session_of(context);
    if (s == nullptr) return FALSE;
    if (s->end_paint != nullptr && !s->end_paint(context)) return FALSE;
    s->take_invalid();
    if (s->stats && !s->first_paint) s->first_paint = Clock::now();
    return TRUE;
}

BOOL pointer_new(rdpContext* context, rdpPointer* pointer) {
    auto* p = reinterpret_cast<ZrsPointer*>(pointer);
    rdpGdi* gdi = context->gdi;
    p->image = nullptr;
    if (gdi == nullptr || pointer->width == 0 || pointer->height == 0 || pointer->width > 384 ||
        pointer->height > 384)
        return TRUE;  // nothing to draw
    auto image = std::make_unique<Cursor>();
    image->w = pointer->width;
    image->h = pointer->height;
    image->hot_x = std::min(pointer->xPos, pointer->width - 1);
    image->hot_y = std::min(pointer->yPos, pointer->height - 1);
    image->rgba.resize(static_cast<std::size_t>(image->w) * image->h * 4);
    if (!freerdp_image_copy_from_pointer_data(image->rgba.data(), PIXEL_FORMAT_RGBA32, image->w * 4, 0, 0,
                                              image->w, image->h, pointer->xorMaskData,
                                              pointer->lengthXorMask, pointer->andMaskData,
                                              pointer->lengthAndMask, pointer->xorBpp, &gdi->palette))
        return FALSE;
    p->image = image.release();
    return TRUE;
}

void pointer_free(rdpContext* /*context*/, rdpPointer* pointer) {
    auto* p = reinterpret_cast<ZrsPointer*>(pointer);
    delete p->image;
    p->image = nullptr;
}

BOOL pointer_set(rdpContext* context, const rdpPointer* pointer) {
    RdpSession::Impl* s = session_of(context);
    if (s == nullptr) return FALSE;
    const auto* p = reinterpret_cast<const ZrsPointer*>(pointer);
    if (p->image != nullptr)
        s->cursor = *p->image;
    else
        s->cursor.reset();
    s->pointer_changed();
    return TRUE;
}

BOOL pointer_set_null(rdpContext* context) {
    RdpSession::Impl* s = session_of(context);
    if (s == nullptr) return FALSE;
    s->cursor.reset();
    s->pointer_changed();
    return TRUE;
}

BOOL pointer_set_position(rdpContext* context, UINT32 x, UINT32 y) {
    RdpSession::Impl* s = session_of(context);
    if (s == nullptr) return FALSE;
    s->move_pointer(x, y);
    return TRUE;
}

BOOL post_connect(freerdp* instance) {
    // The format the bitmap decoders write in themselves (as FreeRDP's own X11 client has it): any other
    // sends every decoded bitmap through a per-pixel conversion. The byte order of the browser's RGBA is
    // made in the one copy out of the image.
    if (!gdi_init(instance, PIXEL_FORMAT_BGRX32)) return FALSE;
    RdpSession::Impl* s = session_of(instance->context);
    if (s == nullptr) return FALSE;
    // The desktop set-up makes every codec, among them two RemoteFX decoders (one inside the progressive
    // codec) with a thread pool of one thread per core each, though neither codec was offered to the
    // server. They go again here: without them a session needs no thread besides its owner. A server that
    // sends RemoteFX all the same finds no decoder, and its update fails to decode (the library checks for a
    // missing decoder); the progressive codec is only reached through the graphics pipeline, which is not
    // loaded.
    if (rdpCodecs* codecs = instance->context->codecs; codecs != nullptr) {
        rfx_context_free(codecs->rfx);
        codecs->rfx = nullptr;
        progressive_context_free(codecs->progressive);
        codecs->progressive = nullptr;
    }
    rdpUpdate* update = instance->context->update;
    s->begin_paint = update->BeginPaint;
    s->end_paint = update->EndPaint;
    update->BeginPaint = on_begin_paint;
    update->EndPaint = on_end_paint;

    rdpPointer pointer{};
    pointer.size = sizeof(ZrsPointer);
    pointer.New = pointer_new;
    pointer.Free = pointer_free;
    pointer.Set = pointer_set;
    pointer.SetNull = pointer_set_null;
    pointer.SetDefault = pointer_set_null;  // no pointer image of our own: the area shows what is under it
    pointer.SetPosition = pointer_set_position;
    graphics_register_pointer(instance->context->graphics, &pointer);
    return TRUE;
}

BOOL pre_connect(freerdp* /*instance*/) {
    return TRUE;  // no channels are loaded
}

bool has_visible_char(const std::string& s) {
    return s.find_first_not_of(" \t\r\n\v\f") != std::string::npos;
}

// Every setting of the connection; false when the library refused one.
bool apply_settings(rdpSettings* st, const RdpTarget& target, const std::string& password,
                    const std::string& socket_path, std::uint16_t width, std::uint16_t height) {
    bool ok = true;
    auto b = [&](size_t id, bool v) { ok = freerdp_settings_set_bool(st, id, v ? TRUE : FALSE) && ok; };
    auto u = [&](size_t id, std::uint32_t v) { ok = freerdp_settings_set_uint32(st, id, v) && ok; };
    auto str = [&](size_t id, const std::string& v) {
        ok = freerdp_settings_set_string(st, id, v.c_str()) && ok;
    };

    // The library reaches the target only through the relay's one-shot socket.
    str(FreeRDP_ServerHostname, socket_path);
    u(FreeRDP_ServerPort, target.port);
    b(FreeRDP_GatewayEnabled, false);
    b(FreeRDP_AutoReconnectionEnabled, false);
    if (!g_config_dir.empty()) str(FreeRDP_ConfigPath, g_config_dir);
    // No licence store: the library would otherwise keep each server's client access licence in its
    // configuration directory, offer it again on the next connection, and send a hardware ID derived from
    // the client name. With the old behaviour it keeps and offers nothing, and the hardware ID is the
    // same fixed value for every client.
    b(FreeRDP_OldLicenseBehaviour, true);

    u(FreeRDP_DesktopWidth, width);
    u(FreeRDP_DesktopHeight, height);
    u(FreeRDP_DesktopScaleFactor, 100);
    u(FreeRDP_ColorDepth, 32);

    // TLS and CredSSP, never standard RDP security; the certificate is the relay's decision alone.
    b(FreeRDP_TlsSecurity, true);
    b(FreeRDP_NlaSecurity, true);
    b(FreeRDP_RdpSecurity, false);
    b(FreeRDP_ExtSecurity, false);
    b(FreeRDP_NegotiateSecurityLayer, true);
    b(FreeRDP_IgnoreCertificate, false);
    b(FreeRDP_ExternalCertificateManagement, true);
    b(FreeRDP_AutoAcceptCertificate, false);
    ok = freerdp_settings_set_uint16(st, FreeRDP_TLSMinVersion, TLS1_2_VERSION) && ok;

    str(FreeRDP_Username, target.username);
    str(FreeRDP_Password, password);
    if (target.domain && has_visible_char(*target.domain)) str(FreeRDP_Domain, *target.domain);
    b(FreeRDP_AutoLogonEnabled, false);

    u(FreeRDP_ClientBuild, 0);
    str(FreeRDP_ClientHostname, "Zembrask-Relay");
    str(FreeRDP_ClientProductId, "");
    str(FreeRDP_ClientDir, R"(C:\Windows\System32\mstscax.dll)");
    u(FreeRDP_OsMajorType, OSMAJORTYPE_WINDOWS);
    u(FreeRDP_KeyboardType, 4);
    u(FreeRDP_KeyboardSubType, 0);
    u(FreeRDP_KeyboardFunctionKey, 12);
    u(FreeRDP_KeyboardLayout, 0);
    str(FreeRDP_ImeFileName, "");
    b(FreeRDP_UnicodeInput, true);
    b(FreeRDP_HasHorizontalWheel, true);
    str(FreeRDP_AlternateShell, "");
    str(FreeRDP_ShellWorkingDirectory, "");
    // The time zone is left alone: the library fills it in from the host's own each time it writes the
    // client information, whatever the settings hold.

    // No codecs, no compression, no sound, no channels.
    b(FreeRDP_RemoteFxCodec, false);
    b(FreeRDP_NSCodec, false);
    b(FreeRDP_JpegCodec, false);
    b(FreeRDP_SupportGraphicsPipeline, false);
    b(FreeRDP_GfxH264, false);
    b(FreeRDP_GfxAVC444, false);
    b(FreeRDP_CompressionEnabled, false);
    b(FreeRDP_AudioPlayback, false);
    b(FreeRDP_RemoteConsoleAudio, false);
    b(FreeRDP_AudioCapture, false);
    b(FreeRDP_DeviceRedirection, false);
    b(FreeRDP_RedirectClipboard, false);
    b(FreeRDP_SupportDynamicChannels, false);
    b(FreeRDP_SupportMultitransport, false);
    b(FreeRDP_SoftwareGdi, true);

    // 0x86: no full-window drag, no menu animations, font smoothing.
    b(FreeRDP_DisableWallpaper, false);
    b(FreeRDP_DisableFullWindowDrag, true);
    b(FreeRDP_DisableMenuAnims, true);
    b(FreeRDP_AllowFontSmoothing, true);
    b(FreeRDP_AllowDesktopComposition, false);
    u(FreeRDP_PerformanceFlags, 0x86);
    return ok;
}

std::string library_error(const RdpSession::Impl& s) {
    if (!s.first_error.empty()) return s.first_error;
    const UINT32 code = freerdp_get_last_error(s.instance->context);
    const char* text = freerdp_get_last_error_string(code);
    return text != nullptr ? text : "unknown error";
}

}  // namespace

RdpSession::RdpSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RdpSession::~RdpSession() = default;

std::uint16_t RdpSession::width() const {
    return impl_->width();
}
std::uint16_t RdpSession::height() const {
    return impl_->height();
}

rt::Result<std::shared_ptr<Wake>> make_wake() {
    if (auto loaded = rdp_library::load(); !loaded)
        return rt::fail("the RDP client library cannot be loaded: " + loaded.error().message);
    HANDLE event = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) return rt::fail("cannot create an event for the RDP session");
    return std::shared_ptr<Wake>(std::make_shared<WinprWake>(event));
}

void prepare_process() {
    // The library reads these and would silently send the connection elsewhere.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"})
        ::unsetenv(name);
    // The library creates no client without a home directory, though it reads and writes nothing there
    // (its configuration directory is private): a service started without HOME gets the account's own,
    // as other programs would take it.
    if (const char* home = std::getenv("HOME"); home == nullptr || home[0] == '\0') {
        const passwd* pw = ::getpwuid(::getuid());
        ::setenv("HOME", pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/' ? pw->pw_dir : "/",
                 1);
    }
}

PumpOutcome RdpSession::pump() {
    Impl& s = *impl_;
    ScopedSession scope(&s);
    rdpContext* context = s.instance->context;
    std::array<HANDLE, MAXIMUM_WAIT_OBJECTS> handles{};
    DWORD n = freerdp_get_event_handles(context, handles.data(), handles.size() - 1);
    if (n == 0) return Failed{"decode: " + library_error(s)};
    if (s.wake_event != nullptr) handles[n++] = s.wake_event;
    const DWORD status = ::WaitForMultipleObjects(n, handles.data(), FALSE, 50);
    if (s.wake_event != nullptr) ::ResetEvent(s.wake_event);
    if (status == WAIT_FAILED) return Failed{"decode: waiting for the connection failed"};
    if (!freerdp_check_event_handles(context)) {
        if (s.control->write_timed_out()) return Failed{"write: timed out"};
        if (freerdp_shall_disconnect(s.instance)) return Closed{"session terminated by the server"};
        if (s.control->stream_ended()) return Closed{"server closed the connection: not enough bytes"};
        return Failed{"decode: " + library_error(s)};
    }
    if (freerdp_shall_disconnect(s.instance)) return Closed{"session terminated by the server"};
    Rectangles out = s.rectangles();
    const auto now = Clock::now();
    if (!out.rects.empty())
        s.last_change = now;
    else if (now - s.last_change > kIdleTrim && s.pool->kept() != 0)
        s.pool->trim();
    if (s.stats && s.first_paint && !out.rects.empty()) {
        s.stats->paint_to_return_ns = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - *s.first_paint).count());
        s.first_paint.reset();
    }
    return out;
}

rt::Result<void> RdpSession::send_input(std::span<const rdp_wire::FastPathEvent> events) {
    Impl& s = *impl_;
    if (events.empty()) return {};
    ScopedSession scope(&s);
    rdpInput* input = s.instance->context->input;
    const bool unicode = freerdp_settings_get_bool(s.instance->context->settings, FreeRDP_UnicodeInput);
    auto failed = [&s]() -> rt::Failure {
        const std::string why = library_error(s);
        if (s.control->write_timed_out()) return rt::Failure("write: timed out");
        if (s.control->ended() || s.control->stream_ended()) return rt::Failure("write: " + why);
        return rt::Failure("input: " + why);
    };
    // Unicode events the server does not take are dropped, counted for one WARN per call: a paste can
    // hold tens of thousands of them.
    std::size_t not_taken = 0;
    std::size_t refused = 0;
    // One PDU per event: the library's public input calls take one event each.
    for (const auto& ev : events) {
        if (const auto* k = std::get_if<rdp_wire::FpKeyboard>(&ev)) {
            UINT16 flags = (k->flags & rdp_wire::kKbdRelease) != 0 ? KBD_FLAGS_RELEASE : KBD_FLAGS_DOWN;
            if ((k->flags & rdp_wire::kKbdExtended) != 0) flags |= KBD_FLAGS_EXTENDED;
            if (!freerdp_input_send_keyboard_event(input, flags, k->code)) return failed();
        } else if (const auto* u = std::get_if<rdp_wire::FpUnicode>(&ev)) {
            if (!unicode) {
                ++not_taken;
                continue;
            }
            const UINT16 flags = (u->flags & rdp_wire::kKbdRelease) != 0 ? KBD_FLAGS_RELEASE : 0;
            if (!freerdp_input_send_unicode_keyboard_event(input, flags, u->code_unit)) {
                if (s.control->ended() || s.control->stream_ended()) return failed();
                ++refused;
            }
        } else if (const auto* m = std::get_if<rdp_wire::FpMouse>(&ev)) {
            UINT16 flags = m->flags;
            if ((flags & (rdp_wire::kPtrWheel | rdp_wire::kPtrHWheel)) != 0) {
                // The amount is a 9-bit two's complement field in the flags themselves.
                const int amount = std::min<int>(std::abs(static_cast<int>(m->rotation)), 255);
                if (amount == 0) continue;
                const bool negative = (flags & rdp_wire::kPtrWheelNegative) != 0;
                const unsigned bits = negative ? (0x200U - static_cast<unsigned>(amount)) & 0x1FFU
                                               : static_cast<unsigned>(amount);
                flags = static_cast<UINT16>((flags & ~0x1FFU) | bits);
            }
            if (!freerdp_input_send_mouse_event(input, flags, m->x, m->y)) return failed();
            s.move_pointer(m->x, m->y);
        }
    }
    if (not_taken != 0)
        rt::log::get("rdp_target")
            .warn("the server takes no Unicode input: {} key event(s) dropped", not_taken);
    if (refused != 0)
        rt::log::get("rdp_target").warn("the server refused Unicode input: {} key event(s) dropped", refused);
    return {};
}

rt::Result<std::unique_ptr<RdpSession>> connect(const RdpTarget& target, const dial::Route& route,
                                                const std::string& password,
                                                const std::string& expected_fingerprint, std::uint16_t width,
                                                std::uint16_t height, const ConnectOptions& options) {
    init_library();
    // The pump to the library and the time bound run on the runtime.
    if (rt::Runtime::current() == nullptr)
        return rt::fail("internal: the RDP connection needs the async runtime");
    const auto deadline = Clock::now() + options.limit;
    auto control = options.control ? options.control : std::make_shared<dial::PumpControl>();
    const auto aborted = [&control] { return control->aborted(); };
    if (aborted()) return rt::fail("connect_begin: aborted");
    auto opened = open_within(target, route, std::min<Clock::duration>(options.limit, kOpenLimit));
    if (!opened) return opened.error();
    if (aborted()) return rt::fail("connect_begin: aborted");
    auto dialed = dial::into_dialed(std::move(opened->stream));
    if (!dialed) return dialed.error();

    auto impl = std::make_unique<RdpSession::Impl>();
    impl->control = std::move(control);
    impl->target = target;
    impl->expected = expected_fingerprint;
    impl->wake = options.wake;
    impl->stats = options.stats;
    const auto local = opened->client_address.address();
    impl->client_address = local.to_string();
    impl->client_ipv6 = local.is_v6();
    if (auto* ours = dynamic_cast<WinprWake*>(options.wake.get())) impl->wake_event = ours->handle();
    if (impl->stats) impl->stats->control = impl->control;

    auto watchdog = std::make_shared<Watchdog>(rt::new_strand());
    watchdog->control = impl->control;
    watchdog->timer.expires_at(deadline);
    auto path = dial::unix_socket_for(std::move(*dialed), options.limit, impl->control);
    if (!path) return path.error();
    rt::spawn_on(watchdog->timer.get_executor(), watch(watchdog), "rdp connect bound");

    ScopedSession scope(impl.get());
    impl->instance = freerdp_new();
    if (impl->instance == nullptr) {
        disarm(watchdog);
        return rt::fail("connect_begin: cannot create the RDP client");
    }
    freerdp* instance = impl->instance;
    instance->ContextSize = sizeof(ZrsContext);
    instance->PreConnect = pre_connect;
    instance->PostConnect = post_connect;
    instance->VerifyX509Certificate = verify_certificate;
    if (!freerdp_context_new(instance)) {
        freerdp_free(instance);
        impl->instance = nullptr;
        disarm(watchdog);
        return rt::fail("connect_begin: cannot create the RDP client");
    }
    reinterpret_cast<ZrsContext*>(instance->context)->session = impl.get();
    rdpSettings* settings = instance->context->settings;
    if (!apply_settings(settings, target, password, *path, width, height)) {
        disarm(watchdog);
        return rt::fail("connect_begin: the RDP client refused a setting");
    }

    const bool connected = freerdp_connect(instance) == TRUE;
    disarm(watchdog);
    if (impl->mismatch) {
        return rt::Failure("certificate mismatch for " + target.host + ":" + std::to_string(target.port) +
                           " \xE2\x80\x94 expected " + expected_fingerprint + ", got " + *impl->mismatch +
                           ". Refusing to send the credential. If the server's certificate was legitimately "
                           "reissued, re-provision this host.");
    }
    if (!connected || watchdog->fired) {
        const UINT32 code = freerdp_get_last_error(instance->context);
        std::string stage = "connect_begin: ";
        if (impl->certificate_checked)
            stage = "connect_finalize: ";
        else if (code == FREERDP_ERROR_TLS_CONNECT_FAILED)
            stage = "TLS upgrade: ";
        if (!impl->certificate_checked && impl->negotiation_failure)
            return rt::Failure("connect_begin: " + *impl->negotiation_failure);
        if (watchdog->fired) return rt::Failure(stage + "timed out");
        // A server that refuses the credential may simply hang up (the shadow server does): the library
        // then only reports a failed read, which says less than what happened.
        if (impl->certificate_checked && impl->control->stream_ended())
            return rt::Failure(stage +
                               "the server closed the connection during authentication or activation (" +
                               library_error(*impl) + ")");
        return rt::Failure(stage + library_error(*impl));
    }
    impl->first_error.clear();
    return std::make_unique<RdpSession>(std::move(impl));
}

}  // namespace rdp_target
