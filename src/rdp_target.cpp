#include "rdp_target.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

#include "rt/os.hpp"
#include "rt/runtime.hpp"

namespace rdp_target {

namespace {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;
using dial::IoError;
using dial::IoResult;
using Kind = IoError::Kind;

Deadline deadline_after(Clock::duration limit) {
    const auto now = Clock::now();
    if (limit > Clock::time_point::max() - now) return std::nullopt;
    return now + limit;
}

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

// The first address of the operating system's resolver, its failures worded as dial's are.
struct FirstAddress {
    sockaddr_storage addr{};
    socklen_t len = 0;
    int family = 0;
};
rt::Result<FirstAddress> resolve(const std::string& host, std::uint16_t port, const std::string& address) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    errno = 0;
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
    if (rc != 0) {
        const std::string why =
            rc == EAI_SYSTEM ? rt::os_error_text(errno)
                             : std::string("failed to lookup address information: ") + ::gai_strerror(rc);
        return rt::Failure("resolve " + address + ": " + why);
    }
    std::optional<FirstAddress> first;
    for (addrinfo* ai = res; ai != nullptr && !first; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        first.emplace();
        std::memcpy(&first->addr, ai->ai_addr, ai->ai_addrlen);
        first->len = ai->ai_addrlen;
        first->family = ai->ai_family;
    }
    ::freeaddrinfo(res);
    if (!first) return rt::Failure("resolve " + address + ": no address");
    return *first;
}

// Connects within the limit; the socket (blocking again) or the errno.
std::pair<int, int> connect_within(const FirstAddress& to, Clock::duration limit) {
    const int fd = ::socket(to.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return {-1, errno};
    auto fail = [fd](int err) {
        ::close(fd);
        return std::pair{-1, err};
    };
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to.addr), to.len) != 0) {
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
    auto resolved = resolve(target.host, target.port, address);
    if (!resolved) return resolved.error();
    // Only the first address is tried: its failure is the answer.
    auto [fd, err] = connect_within(*resolved, connect_limit);
    if (fd < 0) return rt::Failure("TCP connect to " + address + ": " + rt::os_error_text(err));
    auto stream = std::make_unique<dial::TcpRdpStream>(fd);  // owns the socket from here on

    // Both are comforts, not conditions: a failure leaves the socket as it is.
    const int on = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const int idle = 60;
    const int interval = 15;
    if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0) {
        (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
        (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    }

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

// The first error of OpenSSL's queue for this thread as text, leaving the queue empty: a leftover entry
// would be read as the cause of an unrelated later failure on the same thread.
std::string take_ssl_error(const char* fallback) {
    const unsigned long code = ::ERR_get_error();
    ::ERR_clear_error();
    if (code == 0) return fallback;
    std::array<char, 256> buf{};
    ::ERR_error_string_n(code, buf.data(), buf.size());
    return buf.data();
}

// The chain as the server presented it, leaf first, recorded by the verifier.
struct SeenChain {
    std::vector<std::vector<std::uint8_t>> der;
};

std::vector<std::uint8_t> der_of(X509* cert) {
    unsigned char* out = nullptr;
    const int n = ::i2d_X509(cert, &out);
    if (n <= 0) return {};
    std::vector<std::uint8_t> der(out, out + n);
    ::OPENSSL_free(out);
    return der;
}

// Accepts every chain, recording it: no trust anchors, names or dates are looked at, since the trust
// decision is the fingerprint comparison after the handshake. OpenSSL still verifies the server's
// handshake signature with the leaf's key after this returns.
int accept_any_cert(X509_STORE_CTX* ctx, void* arg) {
    auto* seen = static_cast<SeenChain*>(arg);
    seen->der.clear();
    X509* leaf = ::X509_STORE_CTX_get0_cert(ctx);
    if (leaf != nullptr) seen->der.push_back(der_of(leaf));
    if (STACK_OF(X509)* chain = ::X509_STORE_CTX_get0_untrusted(ctx); chain != nullptr) {
        for (int i = 0; i < sk_X509_num(chain); ++i) {
            X509* c = sk_X509_value(chain, i);
            if (c != leaf) seen->der.push_back(der_of(c));
        }
    }
    ::ERR_clear_error();
    return 1;
}

// The signature schemes offered to the server, in this order.
constexpr const char* kSigalgs =
    "RSA+SHA256:RSA+SHA384:RSA+SHA512:rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:"
    "ECDSA+SHA256:ECDSA+SHA384:ed25519";

bool is_ip_address(const std::string& s) {
    std::array<unsigned char, sizeof(in6_addr)> buf{};
    return ::inet_pton(AF_INET, s.c_str(), buf.data()) == 1 ||
           ::inet_pton(AF_INET6, s.c_str(), buf.data()) == 1;
}

// A host name as SNI may carry it: dot-separated labels of letters, digits, '-' and '_' (seen in real
// host names), each of 1 to 63 characters, 253 at most in all, one trailing dot allowed.
bool is_dns_name(std::string s) {
    if (!s.empty() && s.back() == '.') s.pop_back();
    if (s.empty() || s.size() > 253) return false;
    std::size_t label = 0;
    for (char c : s) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
            continue;
        }
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '_';
        if (!ok || ++label > 63) return false;
    }
    return label > 0;
}

struct CtxFree {
    void operator()(SSL_CTX* c) const { ::SSL_CTX_free(c); }
};
struct SslFree {
    void operator()(SSL* s) const { ::SSL_free(s); }
};

}  // namespace

struct TlsStream::Impl {
    std::unique_ptr<dial::RdpStream> inner;
    std::unique_ptr<SSL_CTX, CtxFree> ctx;
    std::unique_ptr<SSL, SslFree> ssl;
    std::unique_ptr<SeenChain> seen = std::make_unique<SeenChain>();  // the verifier writes here
    BIO* net_in = nullptr;   // bytes from the server, for OpenSSL (owned by ssl)
    BIO* net_out = nullptr;  // bytes from OpenSSL, for the server (owned by ssl)
    Deadline deadline;       // only while a probe holds the stream
    std::array<std::uint8_t, 16 * 1024> chunk{};

    // Writes everything OpenSSL has produced to the server.
    IoResult<void> send_pending() {
        for (;;) {
            const int n = ::BIO_read(net_out, chunk.data(), static_cast<int>(chunk.size()));
            if (n <= 0) return {};
            auto w = inner->write_all(std::span(chunk.data(), static_cast<std::size_t>(n)));
            if (!w) return w.error();
        }
    }

    // Reads the next bytes of the server into OpenSSL; at the end of the stream OpenSSL is told so.
    IoResult<void> receive() {
        auto r = read_until(*inner, chunk, deadline);
        if (!r) return r.error();
        if (*r == 0) {
            BIO_set_mem_eof_return(net_in, 0);
            return IoError{Kind::unexpected_eof, "the server closed the connection"};
        }
        ::BIO_write(net_in, chunk.data(), static_cast<int>(*r));
        return {};
    }

    IoResult<void> handshake() {
        for (;;) {
            ::ERR_clear_error();
            const int rc = ::SSL_do_handshake(ssl.get());
            const int err = rc == 1 ? SSL_ERROR_NONE : ::SSL_get_error(ssl.get(), rc);
            auto sent = send_pending();
            if (rc == 1) {
                if (!sent) return sent.error();
                return inner->flush();
            }
            if (err != SSL_ERROR_WANT_READ) {
                // The alert OpenSSL wrote (already sent above, as far as the stream took it) explains it to
                // the server; the queue's first entry explains it here.
                return IoError{Kind::other, take_ssl_error("the TLS handshake failed")};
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
        ::ERR_clear_error();
        std::size_t n = 0;
        const int rc = ::SSL_read_ex(impl_->ssl.get(), buf.data(), buf.size(), &n);
        if (rc == 1) return n;
        const int err = ::SSL_get_error(impl_->ssl.get(), rc);
        if (err == SSL_ERROR_ZERO_RETURN) {
            ::ERR_clear_error();
            return std::size_t{0};
        }
        // TLS 1.3 may answer a key update while reading.
        auto sent = impl_->send_pending();
        if (!sent) return sent.error();
        if (err != SSL_ERROR_WANT_READ) return IoError{Kind::other, take_ssl_error("TLS read failed")};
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
    ::ERR_clear_error();
    std::size_t n = 0;
    if (::SSL_write_ex(impl_->ssl.get(), buf.data(), buf.size(), &n) != 1)
        return IoError{Kind::other, take_ssl_error("TLS write failed")};
    auto sent = impl_->send_pending();
    if (!sent) return sent.error();
    return n;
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
    // OpenSSL 3 loads its default provider by itself; this only makes the first use race-free.
    static std::once_flag provider_init;
    std::call_once(provider_init, [] { ::OPENSSL_init_ssl(0, nullptr); });
    ::ERR_clear_error();

    const bool ip = is_ip_address(server_name);
    if (!ip && !is_dns_name(server_name)) return IoError{Kind::invalid_input, "invalid DNS name"};

    auto impl = std::make_unique<TlsStream::Impl>();
    impl->inner = std::move(stream);
    impl->deadline = deadline;
    impl->ctx.reset(::SSL_CTX_new(::TLS_client_method()));
    if (!impl->ctx) return IoError{Kind::other, take_ssl_error("cannot create the TLS configuration")};
    SSL_CTX* ctx = impl->ctx.get();
    if (::SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        ::SSL_CTX_set1_sigalgs_list(ctx, kSigalgs) != 1)
        return IoError{Kind::other, take_ssl_error("cannot configure TLS")};
    ::SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    ::SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    ::SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    ::SSL_CTX_set_cert_verify_callback(ctx, accept_any_cert, impl->seen.get());

    impl->ssl.reset(::SSL_new(ctx));
    if (!impl->ssl) return IoError{Kind::other, take_ssl_error("cannot create the TLS connection")};
    impl->net_in = ::BIO_new(::BIO_s_mem());
    impl->net_out = ::BIO_new(::BIO_s_mem());
    if (impl->net_in == nullptr || impl->net_out == nullptr) {
        ::BIO_free(impl->net_in);
        ::BIO_free(impl->net_out);
        return IoError{Kind::other, take_ssl_error("cannot create the TLS buffers")};
    }
    ::SSL_set_bio(impl->ssl.get(), impl->net_in, impl->net_out);
    ::SSL_set_connect_state(impl->ssl.get());
    if (!ip && ::SSL_set_tlsext_host_name(impl->ssl.get(), server_name.c_str()) != 1)
        return IoError{Kind::invalid_input, take_ssl_error("invalid DNS name")};

    auto done = impl->handshake();
    impl->deadline.reset();
    if (!done) return done.error();

    if (impl->seen->der.empty() || impl->seen->der.front().empty())
        return IoError{Kind::other, "server did not present a TLS certificate"};
    const std::vector<std::uint8_t>& leaf_der = impl->seen->der.front();
    const unsigned char* p = leaf_der.data();
    X509* leaf = ::d2i_X509(nullptr, &p, static_cast<long>(leaf_der.size()));
    if (leaf == nullptr)
        return IoError{Kind::other, "parse server cert: " + take_ssl_error("invalid certificate")};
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
    out.fingerprint = cert_fingerprint(leaf_der);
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
    auto total = x224::confirm_length(packet);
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

std::string cert_fingerprint(std::span<const std::uint8_t> der) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    if (::EVP_Digest(der.data(), der.size(), md.data(), &len, ::EVP_sha256(), nullptr) != 1 || len != 32)
        rt::broken_invariant("SHA-256 failed");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (unsigned i = 0; i < len; ++i) {
        out += kHex[md[i] >> 4];
        out += kHex[md[i] & 15];
    }
    return out;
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

rt::Result<std::size_t> confirm_length(std::span<const std::uint8_t> header) {
    if (header.size() < kTpktHeaderSize) return rt::Failure("X.224 Connection Confirm: short TPKT header");
    if (header[0] != kTpktVersion)
        return rt::Failure("X.224 Connection Confirm: not a TPKT packet (version " +
                           std::to_string(header[0]) + ")");
    const std::size_t total = static_cast<std::size_t>(header[2]) << 8 | header[3];
    if (total < kTpktHeaderSize + kFixedPart)
        return rt::Failure("X.224 Connection Confirm: TPKT length " + std::to_string(total) + " too short");
    if (total > kMaxConfirmSize)
        return rt::Failure("X.224 Connection Confirm: TPKT length " + std::to_string(total) + " too long");
    return total;
}

rt::Result<std::uint32_t> parse_connection_confirm(std::span<const std::uint8_t> packet) {
    auto total = confirm_length(packet);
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
    if (variable[0] == kNegFailure)
        return rt::Failure("the server refused the security negotiation: " + failure_name(value));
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
// The connection on the RDP client library: not built yet.

namespace rdp_target {

namespace {
class NoWake final : public Wake {
public:
    void notify() override {}
};
}  // namespace

std::shared_ptr<Wake> make_wake() {
    return std::make_shared<NoWake>();
}

struct RdpSession::Impl {};
RdpSession::RdpSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RdpSession::~RdpSession() = default;
std::uint16_t RdpSession::width() const {
    return 0;
}
std::uint16_t RdpSession::height() const {
    return 0;
}
PumpOutcome RdpSession::pump() {
    return Closed{"server closed the connection: not enough bytes"};
}
rt::Result<void> RdpSession::send_input(std::span<const rdp_wire::FastPathEvent> /*events*/) {
    return {};
}

rt::Result<std::unique_ptr<RdpSession>> connect(const RdpTarget& /*target*/, const dial::Route& /*route*/,
                                                const std::string& /*password*/,
                                                const std::string& /*expected_fingerprint*/,
                                                std::uint16_t /*width*/, std::uint16_t /*height*/,
                                                const ConnectOptions& /*options*/) {
    return rt::fail("connect_begin: the RDP client is not built in");
}

}  // namespace rdp_target
