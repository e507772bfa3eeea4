#include "rdp_target.hpp"

#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <random>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "rt/channel.hpp"
#include "test_io.hpp"
#include "test_support.hpp"
#include "tls_memory.hpp"

namespace {

using namespace std::chrono_literals;
namespace x224 = rdp_target::x224;
using Bytes = std::vector<std::uint8_t>;

// A self-signed P-256 certificate made for these tests with `openssl req -x509`, and its fingerprint as
// `openssl x509 -outform der | sha256sum` prints it.
constexpr const char* kCertPem = R"(-----BEGIN CERTIFICATE-----
MIIBgDCCASegAwIBAgIUQAihOVb0yFoYO0ApD3OsPWUW1s8wCgYIKoZIzj0EAwIw
FTETMBEGA1UEAwwKcmRwLXRhcmdldDAgFw0yNjEyMTYyMTM1MTVaGA8yMTI2MTEy
MjIxMzUxNVowFTETMBEGA1UEAwwKcmRwLXRhcmdldDBZMBMGByqGSM49AgEGCCqG
SM49AwEHA0IABKwp4dwPecNzGK6FNPVImSUg/KvFqderikDJY974bXjtPa04XlJn
FN3No7B2+POeU43PIL7/G1Lt6CYAecwsFCGjUzBRMB0GA1UdDgQWBBTBVATda1fC
jWvrGOK32M80cjG2jDAfBgNVHSMEGDAWgBTBVATda1fCjWvrGOK32M80cjG2jDAP
BgNVHRMBAf8EBTADAQH/MAoGCCqGSM49BAMCA0cAMEQCIE5Pm9qzfp6Mcbfg8uRI
XNhq8XrMVSlVgkAUVqJ+V80MAiAeBGu00hsaEKzf/RO6NcVCzGE+nbZkNDpw6oPo
XYKMEQ==
-----END CERTIFICATE-----
)";
constexpr const char* kKeyPem = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg1KewIVSp1qipAMrL
5ZuCU6j+ZR8Qp6r2fTVTQt2PmnuhRANCAASsKeHcD3nDcxiuhTT1SJklIPyrxanX
q4pAyWPe+G147T2tOF5SZxTdzaOwdvjznlONzyC+/xtS7egmAHnMLBQh
-----END PRIVATE KEY-----
)";
constexpr const char* kCertFingerprint = "2f6f7363a756a5fb2a6ff5d5248a75a1e839bae11b6fac4908d90b3c0270700e";

X509* load_cert() {
    BIO* b = BIO_new_mem_buf(kCertPem, -1);
    X509* c = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    return c;
}

EVP_PKEY* load_key() {
    BIO* b = BIO_new_mem_buf(kKeyPem, -1);
    EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    return k;
}

Bytes cert_der() {
    X509* c = load_cert();
    unsigned char* out = nullptr;
    const int n = i2d_X509(c, &out);
    Bytes der(out, out + n);
    OPENSSL_free(out);
    X509_free(c);
    return der;
}

Bytes confirm(std::uint8_t type, std::uint32_t value) {
    return {3,
            0,
            0,
            19,
            14,
            0xD0,
            0,
            0,
            0x12,
            0x34,
            0,
            type,
            0,
            8,
            0,
            static_cast<std::uint8_t>(value),
            static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16),
            static_cast<std::uint8_t>(value >> 24)};
}

TEST(CertFingerprint, IsTheSha256OfTheDerBytesInLowerCaseHex) {
    EXPECT_EQ(rdp_target::cert_fingerprint(cert_der()), kCertFingerprint);
    const std::string abc = "abc";
    const Bytes bytes(abc.begin(), abc.end());
    EXPECT_EQ(rdp_target::cert_fingerprint(bytes),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    for (const Bytes& input : {Bytes{}, Bytes(1, 0xFF), Bytes(100000, 0x5A)}) {
        const auto fp = rdp_target::cert_fingerprint(input);
        EXPECT_EQ(fp.size(), 64U);
        EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos) << fp;
    }
}

TEST(X224, ConnectionRequestAsksForTlsAndCredSspWithoutCookie) {
    const Bytes expected = {0x03, 0x00, 0x00, 0x13, 0x0E, 0xE0, 0x00, 0x00, 0x00, 0x00,
                            0x00, 0x01, 0x00, 0x08, 0x00, 0x03, 0x00, 0x00, 0x00};
    EXPECT_EQ(x224::connection_request(x224::kProtocolSsl | x224::kProtocolHybrid), expected);
}

TEST(X224, ConnectionConfirmTable) {
    struct Case {
        const char* name;
        Bytes packet;
        std::uint32_t selected;  // 0: a failure is expected
        const char* error;       // part of the failure text
    };
    Bytes no_neg = {3, 0, 0, 11, 6, 0xD0, 0, 0, 0, 0, 0};
    Bytes disconnect = {3, 0, 0, 11, 6, 0x80, 0, 0, 0, 0, 0};
    Bytes oversized = confirm(2, 2);
    oversized[2] = 0x02;  // 512 + 19
    Bytes bad_li = confirm(2, 2);
    bad_li[4] = 40;
    Bytes bad_neg_len = confirm(2, 2);
    bad_neg_len[13] = 7;
    Bytes truncated = confirm(2, 1);
    truncated.pop_back();
    Bytes long_tpkt = confirm(2, 2);
    long_tpkt.push_back(0);
    const std::vector<Case> cases = {
        {"TLS", confirm(2, x224::kProtocolSsl), x224::kProtocolSsl, ""},
        {"CredSSP", confirm(2, x224::kProtocolHybrid), x224::kProtocolHybrid, ""},
        {"CredSSP with early user auth", confirm(2, x224::kProtocolHybridEx), x224::kProtocolHybridEx, ""},
        {"standard RDP security", confirm(2, 0), 0, "standard RDP security"},
        {"no negotiation response", no_neg, 0, "standard RDP security"},
        {"negotiation failure", confirm(3, 5), 0,
         "refused the security negotiation: the server requires CredSSP"},
        {"unknown failure code", confirm(3, 99), 0, "failure code 99"},
        {"disconnect request", disconnect, 0, "refused the connection request (X.224 TPDU code 0x80)"},
        {"empty", {}, 0, "short TPKT header"},
        {"short TPKT", {3, 0, 0}, 0, "short TPKT header"},
        {"not TPKT", {0x16, 3, 1, 0, 19}, 0, "not a TPKT packet"},
        {"HTTP", {'H', 'T', 'T', 'P', '/', '1', '.', '1'}, 0, "not a TPKT packet"},
        {"length below a confirm", {3, 0, 0, 10, 6, 0xD0, 0, 0, 0, 0}, 0, "too short"},
        {"oversized length", oversized, 0, "too long"},
        {"truncated packet", truncated, 0, "where the TPKT header says"},
        {"bytes beyond the length", long_tpkt, 0, "where the TPKT header says"},
        {"length indicator beyond the packet", bad_li, 0, "length indicator"},
        {"negotiation length not 8", bad_neg_len, 0, "malformed negotiation response"},
        {"unknown negotiation type", confirm(7, 1), 0, "unknown negotiation message type 7"},
        {"unknown protocol", confirm(2, 0x40), 0, "unknown security protocol"},
    };
    for (const auto& c : cases) {
        auto r = x224::parse_connection_confirm(c.packet);
        if (c.selected != 0) {
            ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message;
            EXPECT_EQ(*r, c.selected) << c.name;
        } else {
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_NE(r.error().message.find(c.error), std::string::npos)
                << c.name << ": " << r.error().message;
        }
    }
    // The header alone says how much more to read, within the same bounds.
    EXPECT_EQ(*x224::tpkt_length(confirm(2, 1), x224::TpktReader::own_confirm), 19U);
    EXPECT_FALSE(x224::tpkt_length(oversized, x224::TpktReader::own_confirm).ok());
    // The same header read for the browser path has its own bounds and texts.
    struct Header {
        std::vector<std::uint8_t> bytes;
        x224::TpktReader reader;
        std::string want;  // the length, or the failure text
    };
    using R = x224::TpktReader;
    const Header headers[] = {
        {{3, 0, 0, 11}, R::own_confirm, "11"},
        {{3, 0, 0, 10}, R::own_confirm, "X.224 Connection Confirm: TPKT length 10 too short"},
        {{3, 0, 2, 1}, R::own_confirm, "X.224 Connection Confirm: TPKT length 513 too long"},
        {{22, 3, 1, 0}, R::own_confirm, "X.224 Connection Confirm: not a TPKT packet (version 22)"},
        {{3, 0, 0}, R::own_confirm, "X.224 Connection Confirm: short TPKT header"},
        {{3, 0, 0, 4}, R::relayed_confirm, "4"},
        {{3, 0, 2, 1}, R::relayed_confirm, "513"},
        {{3, 0, 0, 3}, R::relayed_confirm, "implausible TPKT length 3"},
        {{22, 3, 1, 0}, R::relayed_confirm, "not TPKT (version byte 22)"},
    };
    for (const auto& h : headers) {
        auto r = x224::tpkt_length(h.bytes, h.reader);
        EXPECT_EQ(r ? std::to_string(*r) : r.error().message, h.want);
    }
}

// ---------------------------------------------------------------------------------------------------------
// A loopback RDP-like server for one connection.

enum class Mode {
    x224_then_tls,  // reads the Connection Request, confirms TLS, then the TLS handshake as a server
    tls_only,       // a TLS server that expects the ClientHello at once (as no real RDP server does)
    refuse_tls,     // answers the request with a negotiation failure
    silent,         // accepts and never answers
    close_at_once,  // accepts and closes
};

class TestServer {
public:
    // `failure_code`: what refuse_tls answers.
    explicit TestServer(Mode mode, std::uint32_t failure_code = 2)
        : mode_(mode), failure_code_(failure_code) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listen_fd_, 4) != 0 ||
            ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            std::abort();
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;
    ~TestServer() {
        stop_ = true;
        ::shutdown(listen_fd_, SHUT_RDWR);
        thread_.join();
        ::close(listen_fd_);
    }

    std::uint16_t port() const { return port_; }
    // Valid once the probe has returned.
    const Bytes& request() const { return request_; }
    const std::string& sni() const { return sni_; }
    bool sni_seen() const { return sni_seen_; }

private:
    // Waits for the peer's bytes or its close, giving up when the server stops.
    bool wait_readable(int fd) const {
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) return true;
        }
        return false;
    }

    void serve() {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        switch (mode_) {
            case Mode::close_at_once:
                break;
            case Mode::silent: {
                std::array<char, 64> sink{};
                while (wait_readable(fd) && ::recv(fd, sink.data(), sink.size(), 0) > 0) {}
                break;
            }
            case Mode::refuse_tls:
            case Mode::x224_then_tls: {
                request_.resize(19);
                if (!test_io::read_exact(fd, reinterpret_cast<char*>(request_.data()), request_.size()))
                    break;
                const Bytes answer =
                    mode_ == Mode::refuse_tls ? confirm(3, failure_code_) : confirm(2, x224::kProtocolHybrid);
                if (!test_io::write_all(fd, reinterpret_cast<const char*>(answer.data()), answer.size()))
                    break;
                if (mode_ == Mode::x224_then_tls) tls_accept(fd);
                break;
            }
            case Mode::tls_only:
                tls_accept(fd);
                break;
        }
        // Let the client see the end of the stream before the socket goes.
        ::shutdown(fd, SHUT_WR);
        std::array<char, 256> sink{};
        while (wait_readable(fd) && ::recv(fd, sink.data(), sink.size(), 0) > 0) {}
        ::close(fd);
    }

    static int on_servername(SSL* ssl, int* /*alert*/, void* arg) {
        auto* self = static_cast<TestServer*>(arg);
        if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name); name != nullptr) {
            self->sni_seen_ = true;
            self->sni_ = name;
        }
        return SSL_TLSEXT_ERR_OK;
    }

    void tls_accept(int fd) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        X509* cert = load_cert();
        EVP_PKEY* key = load_key();
        SSL_CTX_use_certificate(ctx, cert);
        SSL_CTX_use_PrivateKey(ctx, key);
        SSL_CTX_set_tlsext_servername_callback(ctx, on_servername);
        SSL_CTX_set_tlsext_servername_arg(ctx, this);
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) SSL_shutdown(ssl);
        SSL_free(ssl);
        X509_free(cert);
        EVP_PKEY_free(key);
        SSL_CTX_free(ctx);
        ERR_clear_error();
    }

    Mode mode_;
    std::uint32_t failure_code_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    Bytes request_;
    std::string sni_;
    bool sni_seen_ = false;
    std::thread thread_;
};

rdp_target::RdpTarget target(const std::string& host, std::uint16_t port) {
    return rdp_target::RdpTarget{host, port, "alice", std::nullopt};
}

TEST(ProbeCertificate, NegotiatesThenLearnsTheFingerprint) {
    struct Case {
        const char* host;
        bool sni;
    };
    // An IP address is never sent as SNI; a host name is.
    for (const Case& c : {Case{"127.0.0.1", false}, Case{"localhost", true}}) {
        TestServer server(Mode::x224_then_tls);
        auto fp = rdp_target::probe_certificate(target(c.host, server.port()), dial::Route::direct());
        ASSERT_TRUE(fp.ok()) << c.host << ": " << fp.error().message;
        EXPECT_EQ(*fp, kCertFingerprint);
        // The request is the neutral one: no cookie, so the user name never leaves.
        EXPECT_EQ(server.request(), x224::connection_request(x224::kProtocolSsl | x224::kProtocolHybrid));
        EXPECT_EQ(server.sni_seen(), c.sni) << c.host;
        if (c.sni) { EXPECT_EQ(server.sni(), c.host); }
    }
}

TEST(ProbeCertificate, FailuresOfTheNegotiationAndHandshakeStage) {
    struct Case {
        Mode mode;
        const char* error;  // after "TLS handshake with 127.0.0.1: "
    };
    const std::vector<Case> cases = {
        {Mode::close_at_once, "the server closed the connection"},
        {Mode::refuse_tls, "the server refused the security negotiation: the server does not allow TLS"},
        // A TLS server that reads our X.224 request as a ClientHello fails the handshake in its own way.
        {Mode::tls_only, ""},
        {Mode::silent, "timed out"},
    };
    for (const auto& c : cases) {
        TestServer server(c.mode);
        const auto started = std::chrono::steady_clock::now();
        auto fp =
            rdp_target::probe_certificate(target("127.0.0.1", server.port()), dial::Route::direct(), 500ms);
        ASSERT_FALSE(fp.ok()) << static_cast<int>(c.mode);
        const std::string prefix = "TLS handshake with 127.0.0.1: ";
        EXPECT_EQ(fp.error().message.rfind(prefix, 0), 0U) << fp.error().message;
        EXPECT_NE(fp.error().message.find(c.error), std::string::npos) << fp.error().message;
        // Generous: a probe that ignored its bound would wait here for ever.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << fp.error().message;
    }
}

TEST(OpenStream, DirectFailuresAndTheClientAddress) {
    int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&a), len), 0);
    ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const std::uint16_t closed_port = ntohs(a.sin_port);  // bound, never listening: refused

    auto refused = rdp_target::open_stream(target("127.0.0.1", closed_port), dial::Route::direct());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "TCP connect to 127.0.0.1:" + std::to_string(closed_port) +
                                           ": Connection refused (os error 111)");
    ::close(probe);

    auto unresolved = rdp_target::open_stream(target("no-such-host.invalid", 3389), dial::Route::direct());
    ASSERT_FALSE(unresolved.ok());
    EXPECT_EQ(unresolved.error().message.rfind("resolve no-such-host.invalid:3389: ", 0), 0U)
        << unresolved.error().message;

    TestServer server(Mode::close_at_once);
    auto opened = rdp_target::open_stream(target("127.0.0.1", server.port()), dial::Route::direct());
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    EXPECT_EQ(opened->client_address.address().to_string(), "127.0.0.1");
    EXPECT_NE(opened->client_address.port(), 0);
    EXPECT_NE(opened->client_address.port(), server.port());
    // The connection probes while the desktop is idle.
    auto* tcp = dynamic_cast<dial::TcpRdpStream*>(opened->stream.get());
    ASSERT_NE(tcp, nullptr);
    int keepalive = 0;
    socklen_t keepalive_len = sizeof keepalive;
    ASSERT_EQ(::getsockopt(tcp->native_handle(), SOL_SOCKET, SO_KEEPALIVE, &keepalive, &keepalive_len), 0);
    EXPECT_NE(keepalive, 0);
}

TEST(OpenStream, AgentRouteGivesThePairingFailureUnchanged) {
    auto route = dial::Route::agent(test_support::make_bridge_state("rdp-target-test"), "host-1", "pw");
    auto r = rdp_target::open_stream(target("10.0.0.5", 3389), route);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message,
              "could not reach the target through agent host-1: no host is registered under that ID");
}

TEST(TlsUpgrade, RefusesAServerNameThatIsNeitherDnsNameNorAddress) {
    TestServer server(Mode::close_at_once);
    auto opened = rdp_target::open_stream(target("127.0.0.1", server.port()), dial::Route::direct());
    ASSERT_TRUE(opened.ok());
    auto r = rdp_target::tls_upgrade(std::move(opened->stream), "bad name/with slash");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, dial::IoError::Kind::invalid_input);
}

// ---------------------------------------------------------------------------------------------------------
// The TLS engine against an OpenSSL server in the same thread, the bytes moved by hand.

struct MemoryServer {
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    BIO* in = nullptr;
    BIO* out = nullptr;
    std::string sni;  // what the client sent, "-" when nothing

    MemoryServer() {
        ctx = SSL_CTX_new(TLS_server_method());
        X509* cert = load_cert();
        EVP_PKEY* key = load_key();
        SSL_CTX_use_certificate(ctx, cert);
        SSL_CTX_use_PrivateKey(ctx, key);
        X509_free(cert);
        EVP_PKEY_free(key);
        ssl = SSL_new(ctx);
        in = BIO_new(BIO_s_mem());
        out = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl, in, out);
        SSL_set_accept_state(ssl);
    }
    ~MemoryServer() {
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    }
    MemoryServer(const MemoryServer&) = delete;
    MemoryServer& operator=(const MemoryServer&) = delete;

    // Moves the client's output here and the server's there, once each way.
    void exchange(tls_memory::Client& client) {
        std::string bytes;
        client.take_output(bytes);
        if (!bytes.empty()) BIO_write(in, bytes.data(), static_cast<int>(bytes.size()));
        std::array<std::uint8_t, 4096> chunk{};
        for (int n; (n = BIO_read(out, chunk.data(), static_cast<int>(chunk.size()))) > 0;)
            client.feed(std::span(chunk.data(), static_cast<std::size_t>(n)));
    }

    // Runs both handshakes to their end; the client's last result.
    tls_memory::Want handshake(tls_memory::Client& client, std::string& failure) {
        tls_memory::Want want = tls_memory::Want::input;
        for (int round = 0; round < 10 && want == tls_memory::Want::input; ++round) {
            want = client.handshake("the TLS handshake failed", failure);
            exchange(client);
            SSL_do_handshake(ssl);
            const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
            sni = name == nullptr ? "-" : name;
            exchange(client);
        }
        ERR_clear_error();
        return want;
    }
};

TEST(TlsMemory, HandshakeRecordsTheChainAndCarriesBytesUntilTheCloseNotification) {
    using tls_memory::ServerName;
    using tls_memory::SignatureSchemes;
    using tls_memory::Want;
    struct Case {
        std::string name;
        ServerName rule;
        SignatureSchemes schemes;
        std::string sni;  // what the server saw, "-" for none, or the refusal
    };
    const Case cases[] = {
        {"rdp.example.test", ServerName::dns_or_ip, SignatureSchemes::rdp_client, "rdp.example.test"},
        {"127.0.0.1", ServerName::dns_or_ip, SignatureSchemes::rdp_client, "-"},
        {"::1", ServerName::dns_or_ip, SignatureSchemes::rdp_client, "-"},
        {"bad name/with slash", ServerName::dns_or_ip, SignatureSchemes::rdp_client, "invalid DNS name"},
        {"rdp-target", ServerName::fixed, SignatureSchemes::library, "rdp-target"},
    };
    for (const auto& c : cases) {
        auto client = tls_memory::Client::create(c.schemes);
        ASSERT_TRUE(client.ok()) << c.name;
        if (auto named = client->set_server_name(c.name, c.rule); !named) {
            EXPECT_EQ(named.error().message, c.sni) << c.name;
            continue;
        }
        EXPECT_TRUE(client->chain().empty());
        MemoryServer server;
        std::string failure;
        ASSERT_EQ(server.handshake(*client, failure), Want::done) << c.name << ": " << failure;
        EXPECT_EQ(server.sni, c.sni) << c.name;
        ASSERT_EQ(client->chain().size(), 1U) << c.name;
        const auto* leaf = reinterpret_cast<const std::uint8_t*>(client->chain().front().data());
        EXPECT_EQ(tls_memory::cert_fingerprint(std::span(leaf, client->chain().front().size())),
                  kCertFingerprint);

        // Both ways, then the server's close notification ends the client's reading.
        const std::string hello = "hello server";
        ASSERT_EQ(client->write(std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()),
                                failure),
                  Want::done);
        server.exchange(*client);
        std::array<char, 64> got{};
        std::size_t n = 0;
        ASSERT_EQ(SSL_read_ex(server.ssl, got.data(), got.size(), &n), 1);
        EXPECT_EQ(std::string(got.data(), n), hello);
        ASSERT_EQ(SSL_write_ex(server.ssl, "hi", 2, &n), 1);
        SSL_shutdown(server.ssl);
        server.exchange(*client);
        std::array<std::uint8_t, 64> plain{};
        ASSERT_EQ(client->read(plain, n, failure), Want::done) << failure;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(plain.data()), n), "hi");
        EXPECT_EQ(client->read(plain, n, failure), Want::ended);
        client->shutdown();
        EXPECT_TRUE(client->has_output());
    }
}

TEST(TlsMemory, AServerThatEndsWithoutCloseNotificationOrAnswersGarbageFails) {
    using tls_memory::Want;
    // Nothing after the handshake but the end of the stream.
    auto client = tls_memory::Client::create(tls_memory::SignatureSchemes::library);
    ASSERT_TRUE(client.ok());
    MemoryServer server;
    std::string failure;
    ASSERT_EQ(server.handshake(*client, failure), Want::done) << failure;
    std::array<std::uint8_t, 64> plain{};
    std::size_t n = 0;
    EXPECT_EQ(client->read(plain, n, failure), Want::input);
    client->end_of_input();
    EXPECT_EQ(client->read(plain, n, failure), Want::failed);
    EXPECT_FALSE(failure.empty());

    // Bytes that are no TLS record: the handshake fails with OpenSSL's text and an alert to send.
    auto other = tls_memory::Client::create(tls_memory::SignatureSchemes::rdp_client);
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(other->handshake("the TLS handshake failed", failure), Want::input);
    std::string hello;
    other->take_output(hello);
    EXPECT_FALSE(hello.empty());
    const std::string garbage = "HTTP/1.1 400 Bad Request\r\n\r\n";
    other->feed(std::span(reinterpret_cast<const std::uint8_t*>(garbage.data()), garbage.size()));
    failure.clear();
    EXPECT_EQ(other->handshake("the TLS handshake failed", failure), Want::failed);
    EXPECT_NE(failure, "");
    EXPECT_EQ(ERR_peek_error(), 0UL);  // the queue is left empty
}

// ---------------------------------------------------------------------------------------------------------
// A real RDP server: freerdp-shadow-cli on its own Xvfb display, both on loopback only.

std::string run_and_read(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    std::array<char, 256> buf{};
    while (std::fgets(buf.data(), buf.size(), p) != nullptr) out += buf.data();
    ::pclose(p);
    return out;
}

bool executable(const char* path) {
    return ::access(path, X_OK) == 0;
}

// Starts a program with the given environment (added to ours), its input on /dev/null and its output in
// `log` (fd 3 may be handed on); the child's PID. Everything is prepared before the fork: the runtime's
// threads are running, so the child only calls what is safe after a fork.
pid_t start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::filesystem::path& log, int fd3 = -1) {
    const std::string log_path = log.string();
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);  // the first of a name wins
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    const int null = ::open("/dev/null", O_RDONLY);
    const int out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(null, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    if (fd3 == 3) ::fcntl(3, F_SETFD, 0);  // dup2 onto itself would keep close-on-exec
    if (fd3 >= 0 && fd3 != 3) ::dup2(fd3, 3);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
}

void stop(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 50; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
}

std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Reads from `fd` until a newline, the end or the time limit; true once the newline has come.
bool read_line(int fd, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::array<char, 32> buf{};
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n <= 0) return false;
        if (std::memchr(buf.data(), '\n', static_cast<std::size_t>(n)) != nullptr) return true;
    }
}

// The last 2000 bytes of a program's log.
std::string tail_of(const std::filesystem::path& log) {
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.size() > 2000) text = text.substr(text.size() - 2000);
    return text;
}

// Waits up to 15 s (a loaded machine is slow to start a desktop) until `pid` listens on the port: empty, or
// why not, with the end of the program's log.
std::string wait_listening(pid_t pid, std::uint16_t port, const std::filesystem::path& log) {
    for (int i = 0; i < 300; ++i) {
        const int fd = test_io::connect_loopback(port);
        if (fd >= 0) {
            ::close(fd);
            return {};
        }
        if (::waitpid(pid, nullptr, WNOHANG) == pid) break;
        std::this_thread::sleep_for(50ms);
    }
    return "not listening on port " + std::to_string(port) + "; its output:\n" + tail_of(log);
}

class ShadowServer : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* bin : {"/usr/bin/Xvfb", "/usr/bin/freerdp-shadow-cli", "/usr/bin/winpr-hash"})
            if (!executable(bin)) GTEST_SKIP() << bin << " is not installed: no real RDP server to probe";
        dir_ = std::filesystem::temp_directory_path() / ("rdp-target-test-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_ / "home");
        run_and_read("/usr/bin/winpr-hash -u alice -p pw -d TESTDOM -f sam > " + (dir_ / "sam").string());

        // Other X servers on this machine may share the abstract socket names without sharing /tmp, where
        // the lock files are: a display that looked free can be taken. Each attempt takes a random high
        // display and starts over when either program ends early.
        std::string why;
        for (int attempt = 0; attempt < 3; ++attempt) {
            stop(shadow_);
            stop(xvfb_);
            const std::string display = std::to_string(200 + std::random_device{}() % 700);
            int pipe_fds[2];
            ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
            // Xvfb writes the display number to fd 3 once it accepts clients.
            xvfb_ = start({"/usr/bin/Xvfb", ":" + display, "-displayfd", "3", "-screen", "0", "1024x768x24",
                           "-nolisten", "tcp", "-nolisten", "unix", "-listen", "local"},
                          {}, dir_ / "xvfb.log", pipe_fds[1]);
            ::close(pipe_fds[1]);
            // The whole line, newline included: Xvfb writes the number and the newline apart, and treats a
            // failed write as fatal, so a pipe closed after the number alone kills the display it announced.
            const bool ready = read_line(pipe_fds[0], 5s);
            ::close(pipe_fds[0]);
            if (!ready) {
                why = "Xvfb did not start on :" + display + "; its output:\n" + tail_of(dir_ / "xvfb.log");
                continue;
            }
            port_ = free_port();
            shadow_ =
                start({"/usr/bin/freerdp-shadow-cli", "/bind-address:127.0.0.1",
                       "/port:" + std::to_string(port_), "/sec:nla", "/sam-file:" + (dir_ / "sam").string()},
                      {"HOME=" + (dir_ / "home").string(), "DISPLAY=:" + display}, dir_ / "shadow.log");
            why = wait_listening(shadow_, port_, dir_ / "shadow.log");
            display_ = ":" + display;
            if (why.empty()) return;
            why = "freerdp-shadow-cli " + why + "\nXvfb's output:\n" + tail_of(dir_ / "xvfb.log");
        }
        FAIL() << why;
    }

    void TearDown() override {
        stop(shadow_);
        stop(xvfb_);
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    std::filesystem::path dir_;
    pid_t xvfb_ = -1;
    pid_t shadow_ = -1;
    std::uint16_t port_ = 0;
    std::string display_;
};

TEST_F(ShadowServer, ProbeGivesTheFingerprintOfTheServersCertificateFile) {
    auto fp = rdp_target::probe_certificate(target("127.0.0.1", port_), dial::Route::direct());
    ASSERT_TRUE(fp.ok()) << fp.error().message;
    const auto crt = dir_ / "home/.config/freerdp/shadow/shadow.crt";
    ASSERT_TRUE(std::filesystem::exists(crt));
    std::string expected =
        run_and_read("openssl x509 -in '" + crt.string() + "' -outform der | sha256sum | cut -d' ' -f1");
    if (!expected.empty() && expected.back() == '\n') expected.pop_back();
    EXPECT_EQ(*fp, expected);

    // Without the X.224 exchange first the server refuses TLS: the handshake on a fresh stream fails.
    auto opened = rdp_target::open_stream(target("127.0.0.1", port_), dial::Route::direct());
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    (void)opened->stream->set_read_timeout(std::chrono::nanoseconds(5s));
    EXPECT_FALSE(rdp_target::tls_upgrade(std::move(opened->stream), "127.0.0.1").ok());
}

// ---------------------------------------------------------------------------------------------------------
// Sessions on the RDP client library against the real servers.

// The desktop as the pumped rectangles paint it.
struct Screen {
    std::uint16_t w = 0;
    std::uint16_t h = 0;
    Bytes px;
    std::size_t rects = 0;
    bool all_inside = true;
    bool all_opaque = true;

    Screen(std::uint16_t width, std::uint16_t height)
        : w(width), h(height), px(static_cast<std::size_t>(width) * height * 4) {}
    void paint(const std::vector<rdp_wire::FrameRect>& list) {
        for (const auto& r : list) {
            ++rects;
            if (r.w == 0 || r.h == 0 || r.x + r.w > w || r.y + r.h > h ||
                r.data.size() != static_cast<std::size_t>(r.w) * r.h * 4) {
                all_inside = false;
                continue;
            }
            for (std::size_t i = 3; i < r.data.size(); i += 4) all_opaque = all_opaque && r.data[i] == 255;
            for (std::uint16_t y = 0; y < r.h; ++y)
                std::memcpy(&px[((r.y + y) * static_cast<std::size_t>(w) + r.x) * 4],
                            &r.data[static_cast<std::size_t>(y) * r.w * 4],
                            static_cast<std::size_t>(r.w) * 4);
        }
    }
    std::array<std::uint8_t, 4> at(std::uint16_t x, std::uint16_t y) const {
        const std::size_t o = (static_cast<std::size_t>(y) * w + x) * 4;
        return {px[o], px[o + 1], px[o + 2], px[o + 3]};
    }
    Bytes block(std::uint16_t x, std::uint16_t y, std::uint16_t size) const {
        Bytes out;
        for (std::uint16_t yy = y; yy < y + size; ++yy)
            out.insert(out.end(), px.begin() + ((yy * static_cast<std::size_t>(w) + x) * 4),
                       px.begin() + ((yy * static_cast<std::size_t>(w) + x + size) * 4));
        return out;
    }
};

// Pumps into the screen until `done` holds or the session ends or `limit` passes; the last outcome.
template <class Done>
rdp_target::PumpOutcome pump_until(rdp_target::RdpSession& s, Screen& screen, Done done,
                                   std::chrono::milliseconds limit = 10000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    rdp_target::PumpOutcome last = rdp_target::Rectangles{};
    while (std::chrono::steady_clock::now() < deadline) {
        last = s.pump();
        auto* r = std::get_if<rdp_target::Rectangles>(&last);
        if (r == nullptr) return last;
        screen.paint(r->rects);
        if (done()) return last;
    }
    return last;
}

std::string outcome_text(const rdp_target::PumpOutcome& o) {
    if (const auto* c = std::get_if<rdp_target::Closed>(&o)) return "closed: " + c->text;
    if (const auto* f = std::get_if<rdp_target::Failed>(&o)) return "failed: " + f->text;
    return "rectangles";
}

rdp_target::RdpTarget alice(std::uint16_t port) {
    return rdp_target::RdpTarget{"127.0.0.1", port, "alice", std::string("TESTDOM")};
}

std::string fingerprint_of(std::uint16_t port) {
    auto fp = rdp_target::probe_certificate(target("127.0.0.1", port), dial::Route::direct());
    return fp ? *fp : std::string();
}

TEST_F(ShadowServer, ASessionGetsTheGrantedSizePaintsTheDesktopAndEndsWithTheServer) {
    const std::string fp = fingerprint_of(port_);
    ASSERT_EQ(fp.size(), 64U);
    auto s = rdp_target::connect(alice(port_), dial::Route::direct(), "pw", fp, 1280, 720);
    ASSERT_TRUE(s.ok()) << s.error().message;
    ASSERT_EQ((*s)->width(), 1024);
    ASSERT_EQ((*s)->height(), 768);

    Screen screen(1024, 768);
    run_and_read("DISPLAY=" + display_ + " xsetroot -solid '#3366cc' 2>&1");
    const std::array<std::uint8_t, 4> blue = {0x33, 0x66, 0xcc, 0xff};
    auto painted = [&] { return screen.at(512, 384) == blue && screen.at(5, 5) == blue; };
    auto o = pump_until(**s, screen, painted);
    EXPECT_TRUE(painted()) << outcome_text(o) << ", " << screen.rects << " rectangles";
    EXPECT_TRUE(screen.all_inside);
    EXPECT_TRUE(screen.all_opaque);

    // The server going away ends the session with a text for the user.
    stop(shadow_);
    o = pump_until(
        **s, screen, [] { return false; }, 5000ms);
    const std::string text = outcome_text(o);
    EXPECT_TRUE(text == "closed: server closed the connection: not enough bytes" ||
                text == "closed: session terminated by the server")
        << text;
}

TEST_F(ShadowServer, TheExpectedFingerprintMatchesInAnyCaseAndWithBlanksAround) {
    const std::string fp = fingerprint_of(port_);
    ASSERT_EQ(fp.size(), 64U);
    std::string upper = fp;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& given : {upper, "  " + fp + " \n", "\t" + upper + "\n"}) {
        auto s = rdp_target::connect(alice(port_), dial::Route::direct(), "pw", given, 800, 600);
        EXPECT_TRUE(s.ok()) << "[" << given << "]: " << s.error().message;
    }
}

TEST_F(ShadowServer, AWrongPasswordFailsInTheFinalStage) {
    const std::string fp = fingerprint_of(port_);
    auto s = rdp_target::connect(alice(port_), dial::Route::direct(), "not the password", fp, 800, 600);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message.rfind("connect_finalize: ", 0), 0U) << s.error().message;
    EXPECT_GT(s.error().message.size(), std::string("connect_finalize: ").size());
}

// Bytes sent towards the target after the certificate decision, once the pump has ended.
std::uint64_t bytes_after_decision(const rdp_target::ConnectStats& stats) {
    for (int i = 0; i < 200 && !stats.control->ended(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(stats.control->ended());
    return stats.control->to_stream() - stats.to_target_at_decision.load();
}

TEST_F(ShadowServer, AMismatchRefusesBeforeAnyCredSspByteLeaves) {
    const std::string fp = fingerprint_of(port_);
    const std::string wrong = " 00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff\n";
    auto stats = std::make_shared<rdp_target::ConnectStats>();
    rdp_target::ConnectOptions options;
    options.stats = stats;
    auto s = rdp_target::connect(alice(port_), dial::Route::direct(), "pw", wrong, 800, 600, options);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message, "certificate mismatch for 127.0.0.1:" + std::to_string(port_) +
                                     " \xE2\x80\x94 expected " + wrong + ", got " + fp +
                                     ". Refusing to send the credential. If the server's certificate was "
                                     "legitimately reissued, re-provision this host.");
    // At most one TLS record (the alert) follows the decision; CredSSP's first message alone is larger.
    const std::uint64_t refused = bytes_after_decision(*stats);
    EXPECT_LE(refused, 31U);

    auto matching = std::make_shared<rdp_target::ConnectStats>();
    options.stats = matching;
    s = rdp_target::connect(alice(port_), dial::Route::direct(), "pw", fp, 800, 600, options);
    ASSERT_TRUE(s.ok()) << s.error().message;
    s = rt::fail("dropped");  // closes the session
    EXPECT_GT(bytes_after_decision(*matching), 200U + refused);
}

TEST_F(ShadowServer, MouseAndKeysReachTheDisplay) {
    const std::string fp = fingerprint_of(port_);
    auto s = rdp_target::connect(alice(port_), dial::Route::direct(), "pw", fp, 1024, 768);
    ASSERT_TRUE(s.ok()) << s.error().message;
    Screen screen(1024, 768);
    using rdp_wire::FpKeyboard, rdp_wire::FpMouse, rdp_wire::FpUnicode;
    const std::vector<rdp_wire::FastPathEvent> events = {
        FpMouse{rdp_wire::kPtrMove, 0, 123, 45},
        // Neither may end the session: a wheel without rotation sends nothing, and this server takes no
        // Unicode input.
        FpMouse{rdp_wire::kPtrWheel, 0, 123, 45},
        FpMouse{rdp_wire::kPtrWheel | rdp_wire::kPtrWheelNegative, 120, 123, 45},
        FpMouse{rdp_wire::kPtrWheel, 1000, 123, 45},
        FpUnicode{0, 'a'},
        FpUnicode{rdp_wire::kKbdRelease, 'a'},
        FpKeyboard{0, 0x3A},  // Caps Lock, which the display shows as a lit indicator
        FpKeyboard{rdp_wire::kKbdRelease, 0x3A},
    };
    ASSERT_TRUE((*s)->send_input({}).ok());
    auto sent = (*s)->send_input(events);
    ASSERT_TRUE(sent.ok()) << sent.error().message;
    std::string where;
    std::string caps;
    auto arrived = [&] {
        where = run_and_read("DISPLAY=" + display_ + " xdotool getmouselocation 2>&1");
        caps = run_and_read("DISPLAY=" + display_ + " xset q 2>&1 | grep -o 'Caps Lock: *[a-z]*'");
        return where.rfind("x:123 y:45 ", 0) == 0 && caps.find("on") != std::string::npos;
    };
    auto o = pump_until(**s, screen, arrived);
    EXPECT_TRUE(arrived()) << outcome_text(o) << "; mouse: " << where << "; " << caps;
    EXPECT_TRUE(std::holds_alternative<rdp_target::Rectangles>(o)) << outcome_text(o);
}

TEST_F(ShadowServer, ASilentOrClosingServerFailsWithinTheBound) {
    struct Case {
        Mode mode;
        const char* text;  // the start of the failure
    };
    for (const Case& c :
         {Case{Mode::silent, "connect_begin: timed out"}, Case{Mode::close_at_once, "connect_begin: "},
          Case{Mode::refuse_tls, "connect_begin: "}}) {
        TestServer server(c.mode);
        rdp_target::ConnectOptions options;
        options.limit = 1500ms;
        const auto started = std::chrono::steady_clock::now();
        auto s = rdp_target::connect(alice(server.port()), dial::Route::direct(), "pw", kCertFingerprint, 800,
                                     600, options);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().message.rfind(c.text, 0), 0U) << s.error().message;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 15s) << s.error().message;
    }
}

// The server's Negotiation Failure is the cause the connection reports, whatever the library tried after it
// (it tries again with fewer protocols, on a connection that is gone). The codes the library logs as
// warnings, one it logs as an error, and one it does not know.
TEST(Connect, ANegotiationFailureOfTheServerIsTheCause) {
    struct Case {
        std::uint32_t code;
        const char* cause;
    };
    for (const Case& c : {Case{2, "the server does not allow TLS"}, Case{1, "the server requires TLS"},
                          Case{5, "the server requires CredSSP"},
                          Case{3, "the server has no certificate for TLS"}, Case{99, "failure code 99"}}) {
        TestServer server(Mode::refuse_tls, c.code);
        rdp_target::ConnectOptions options;
        options.limit = 5s;
        auto s = rdp_target::connect(alice(server.port()), dial::Route::direct(), "pw", kCertFingerprint, 800,
                                     600, options);
        ASSERT_FALSE(s.ok()) << c.code;
        EXPECT_EQ(s.error().message,
                  std::string("connect_begin: the server refused the security negotiation: ") + c.cause);
    }
}

// An in-process agent host that forwards its tunnel to a TCP port on loopback, as a real agent does.
struct ForwardingHost {
    bridge::BridgeState state = test_support::make_bridge_state("rdp-target-agent");
    std::string id;
    std::string password = "agent-pw";
    std::uint16_t port;

    explicit ForwardingHost(std::uint16_t to) : port(to) {
        auto [tx, rx] = rt::channel<bridge::ToHost>();
        auto reg = rt::block_on(bridge::register_host(state, std::move(tx), std::nullopt, password));
        id = reg->id;
        rt::spawn(run(std::move(rx), port), "forwarding host");
    }
    static rt::Task<void> run(rt::Receiver<bridge::ToHost> q, std::uint16_t port) {
        auto viewer = std::make_shared<rt::Sender<rt::WsMessage>>();
        int fd = -1;
        std::thread reader;
        while (auto item = co_await q.recv()) {
            if (auto* a = std::get_if<bridge::ToHost::Attach>(&item->item)) {
                *viewer = std::move(a->viewer);
                fd = test_io::connect_loopback(port);
                reader = std::thread([fd, viewer] {
                    std::array<char, 16384> buf{};
                    for (;;) {
                        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
                        if (n <= 0) break;
                        rt::WsMessage m;
                        m.kind = rt::WsKind::Binary;
                        m.data.assign(buf.data(), static_cast<std::size_t>(n));
                        viewer->send(std::move(m));
                    }
                });
            } else if (auto* f = std::get_if<bridge::ToHost::Frame>(&item->item)) {
                // Text frames are the bridge's own messages (the target, "paired"); binary ones the bytes.
                if (fd >= 0 && f->message.kind == rt::WsKind::Binary)
                    (void)test_io::write_all(fd, f->message.data.data(), f->message.data.size());
            } else {
                break;
            }
        }
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        if (reader.joinable()) reader.join();
        if (fd >= 0) ::close(fd);
        viewer->reset();
    }
};

TEST_F(ShadowServer, TheAgentRouteCarriesTheSession) {
    const std::string fp = fingerprint_of(port_);
    ForwardingHost host(port_);
    auto route = dial::Route::agent(host.state, host.id, host.password);
    auto stats = std::make_shared<rdp_target::ConnectStats>();
    rdp_target::ConnectOptions options;
    options.stats = stats;
    auto s = rdp_target::connect(alice(port_), route, "pw", fp, 1024, 768, options);
    ASSERT_TRUE(s.ok()) << s.error().message;
    EXPECT_EQ((*s)->width(), 1024);
    Screen screen(1024, 768);
    auto o = pump_until(**s, screen, [&] { return screen.rects > 0; });
    EXPECT_GT(screen.rects, 0U) << outcome_text(o);
    EXPECT_GT(stats->control->from_stream(), 1000U);
}

// xrdp with its own certificate (the one of these tests) and TLS only, on loopback.
class XrdpServer : public ::testing::Test {
protected:
    void SetUp() override {
        if (!executable("/usr/sbin/xrdp") || !std::filesystem::exists("/etc/xrdp/xrdp.ini"))
            GTEST_SKIP() << "xrdp is not installed: no second RDP server to probe";
        dir_ = std::filesystem::temp_directory_path() / ("rdp-target-xrdp-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        std::ofstream(dir_ / "cert.pem") << kCertPem;
        std::ofstream(dir_ / "key.pem") << kKeyPem;
        port_ = free_port();
        // The installed configuration with the listening address, the certificate and the log changed.
        std::ifstream in("/etc/xrdp/xrdp.ini");
        std::ofstream out(dir_ / "xrdp.ini");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("port=", 0) == 0 && !in_session_section_) {
                line = "port=tcp://127.0.0.1:" + std::to_string(port_);
            } else if (line.rfind("certificate=", 0) == 0) {
                line = "certificate=" + (dir_ / "cert.pem").string();
            } else if (line.rfind("key_file=", 0) == 0) {
                line = "key_file=" + (dir_ / "key.pem").string();
            } else if (line.rfind("security_layer=", 0) == 0) {
                line = "security_layer=tls";
            } else if (line.rfind("LogFile=", 0) == 0) {
                line = "LogFile=" + (dir_ / "xrdp.log").string();
            } else if (line.rfind("EnableSyslog=", 0) == 0) {
                line = "EnableSyslog=false";
            } else if (!line.empty() && line[0] == '[' && line != "[Globals]") {
                in_session_section_ = true;
            }
            out << line << "\n";
        }
        out.close();
        xrdp_ = start({"/usr/sbin/xrdp", "--nodaemon", "--config", (dir_ / "xrdp.ini").string()}, {},
                      dir_ / "xrdp.out");
        const std::string why = wait_listening(xrdp_, port_, dir_ / "xrdp.out");
        ASSERT_TRUE(why.empty()) << "xrdp " << why;
    }

    void TearDown() override {
        stop(xrdp_);
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    std::filesystem::path dir_;
    pid_t xrdp_ = -1;
    std::uint16_t port_ = 0;
    bool in_session_section_ = false;
};

TEST_F(XrdpServer, ProbeGivesTheFingerprintOfTheServersCertificateFile) {
    auto fp = rdp_target::probe_certificate(target("127.0.0.1", port_), dial::Route::direct());
    ASSERT_TRUE(fp.ok()) << fp.error().message;
    std::string expected = run_and_read("openssl x509 -in '" + (dir_ / "cert.pem").string() +
                                        "' -outform der | sha256sum | cut -d' ' -f1");
    if (!expected.empty() && expected.back() == '\n') expected.pop_back();
    EXPECT_EQ(*fp, expected);
    EXPECT_EQ(*fp, kCertFingerprint);
}

TEST_F(XrdpServer, PixelsComeOpaqueThePointerIsDrawnInAndUnicodeIsTaken) {
    rdp_target::RdpTarget t{"127.0.0.1", port_, "nobody", std::nullopt};
    auto s = rdp_target::connect(t, dial::Route::direct(), "pw", kCertFingerprint, 1024, 768);
    ASSERT_TRUE(s.ok()) << s.error().message;
    const std::uint16_t w = (*s)->width();
    const std::uint16_t h = (*s)->height();
    Screen screen(w, h);
    // The login screen arrives, in pixels whose alpha the server leaves at 0.
    pump_until(**s, screen, [&] { return screen.rects > 0; });
    pump_until(
        **s, screen, [] { return false; }, 1500ms);
    ASSERT_GT(screen.rects, 0U);
    EXPECT_TRUE(screen.all_inside);
    EXPECT_TRUE(screen.all_opaque);

    // Where the pointer is, the picture shows it; once it has moved on, the area shows the desktop again.
    using rdp_wire::FpMouse, rdp_wire::FpUnicode;
    const std::vector<rdp_wire::FastPathEvent> here = {FpMouse{rdp_wire::kPtrMove, 0, 40, 40}};
    const std::vector<rdp_wire::FastPathEvent> away = {FpMouse{rdp_wire::kPtrMove, 0, 400, 300}};
    ASSERT_TRUE((*s)->send_input(here).ok());
    pump_until(
        **s, screen, [] { return false; }, 1500ms);
    const Bytes with_pointer = screen.block(40, 40, 12);
    ASSERT_TRUE((*s)->send_input(away).ok());
    pump_until(
        **s, screen, [] { return false; }, 1500ms);
    EXPECT_NE(screen.block(40, 40, 12), with_pointer);
    ASSERT_TRUE((*s)->send_input(here).ok());
    pump_until(
        **s, screen, [] { return false; }, 1500ms);
    EXPECT_EQ(screen.block(40, 40, 12), with_pointer);

    const std::vector<rdp_wire::FastPathEvent> typed = {FpUnicode{0, 0x00e9},
                                                        FpUnicode{rdp_wire::kKbdRelease, 0x00e9}};
    auto sent = (*s)->send_input(typed);
    EXPECT_TRUE(sent.ok()) << sent.error().message;
    auto o = pump_until(
        **s, screen, [] { return false; }, 500ms);
    EXPECT_TRUE(std::holds_alternative<rdp_target::Rectangles>(o)) << outcome_text(o);
}

}  // namespace
