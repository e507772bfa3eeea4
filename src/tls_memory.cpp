/*
 * Runs an OpenSSL client connection whose two ends are memory buffers: feed() fills net_in_, the
 * step methods let OpenSSL work on it, and take_output() drains what OpenSSL wrote to net_out_.
 * create() builds the context, the connection and the buffers; set_server_name() has to run before
 * the first handshake() for the name to be sent. During the handshake the certificate callback
 * records the presented chain in the AcceptAll object the Client owns, and chain() reads it there.
 * OpenSSL's error queue belongs to the thread, so steps clear it first and take_error() empties it
 * after a failure.
 */
#include "tls_memory.hpp"

#include <arpa/inet.h>
#include <array>
#include <mutex>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "rt/encoding.hpp"

namespace tls_memory {

namespace {

constexpr const char* kRdpClientSigalgs =
    "RSA+SHA256:RSA+SHA384:RSA+SHA512:rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:"
    "ECDSA+SHA256:ECDSA+SHA384:ed25519";

bool is_ip_address(const std::string& s) {
    // Sized for the 16-byte IPv6 form, so the 4-byte IPv4 result fits too. inet_pton returns 1
    // only for text it could parse, and the parsed address itself is not used.
    std::array<unsigned char, sizeof(in6_addr)> buf{};
    return ::inet_pton(AF_INET, s.c_str(), buf.data()) == 1 ||
           ::inet_pton(AF_INET6, s.c_str(), buf.data()) == 1;
}

// A host name as SNI may carry it: dot-separated labels of letters, digits, '-' and '_' (seen in real
// host names), each of 1 to 63 characters, 253 at most in all, one trailing dot allowed.
bool is_dns_name(std::string s) {
    // The trailing dot goes before the length check, so 253 characters plus a dot still pass,
    // while a lone "." becomes empty and is refused.
    if (!s.empty() && s.back() == '.') s.pop_back();
    if (s.empty() || s.size() > 253) return false;
    std::size_t label = 0;
    for (char c : s) {
        if (c == '.') {
            // A dot with no characters before it, as in ".a" or "a..b", is an empty label.
            if (label == 0) return false;
            label = 0;
            continue;
        }
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '_';
        if (!ok || ++label > 63) return false;
    }
    // Refuses a name that still ends in a dot after one was removed: "a.." becomes "a.", whose
    // last label has length 0.
    return label > 0;
}

void append_der(std::vector<std::string>& chain, X509* cert) {
    auto der = der_of(cert);
    // A certificate that cannot be encoded adds no entry, so chain_ holds no empty strings.
    if (!der.empty()) chain.emplace_back(der.begin(), der.end());
}

}  // namespace

std::vector<std::uint8_t> der_of(X509* cert) {
    unsigned char* out = nullptr;
    // With `out` null OpenSSL allocates the buffer itself, which is why it is released with
    // OPENSSL_free after the copy.
    const int n = ::i2d_X509(cert, &out);
    if (n <= 0) return {};
    std::vector<std::uint8_t> der(out, out + n);
    ::OPENSSL_free(out);
    return der;
}

std::string take_error(std::string_view fallback) {
    const unsigned long code = ::ERR_get_error();
    ::ERR_clear_error();
    if (code == 0) return std::string(fallback);
    std::array<char, 256> buf{};
    ::ERR_error_string_n(code, buf.data(), buf.size());
    return buf.data();
}

std::string cert_fingerprint(std::span<const std::uint8_t> der) {
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    // A digest of any length but 32 would break the promise of 64 hexadecimal characters, so it
    // counts as a broken invariant.
    if (::EVP_Digest(der.data(), der.size(), md.data(), &len, ::EVP_sha256(), nullptr) != 1 || len != 32)
        rt::broken_invariant("SHA-256 failed");
    return rt::hex_lower(std::span<const std::uint8_t>(md.data(), len));
}

void CtxFree::operator()(SSL_CTX* c) const {
    ::SSL_CTX_free(c);
}
void SslFree::operator()(SSL* s) const {
    ::SSL_free(s);
}

void AcceptAll::install(SSL_CTX* ctx) {
    // With SSL_VERIFY_PEER OpenSSL stops the handshake when verification fails; the callback replaces the
    // chain verification itself (never the handshake signature check), so it decides alone.
    ::SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    ::SSL_CTX_set_cert_verify_callback(ctx, &AcceptAll::verify, this);
}

int AcceptAll::verify(X509_STORE_CTX* store, void* self) {
    auto* me = static_cast<AcceptAll*>(self);
    // Clearing first makes a repeated call replace the recorded chain instead of appending to it.
    me->chain_.clear();
    // The untrusted set is the chain as presented, leaf first.
    STACK_OF(X509)* presented = ::X509_STORE_CTX_get0_untrusted(store);
    const int n = presented == nullptr ? 0 : sk_X509_num(presented);
    for (int i = 0; i < n; ++i) append_der(me->chain_, sk_X509_value(presented, i));
    if (me->chain_.empty()) {
        // When the presented set yields nothing, the certificate under verification is recorded
        // instead, so the caller still has a leaf to compare.
        if (X509* leaf = ::X509_STORE_CTX_get0_cert(store); leaf != nullptr) append_der(me->chain_, leaf);
    }
    ::ERR_clear_error();
    // 1 lets the handshake go on. The queue was emptied just before, so an encoding error above is
    // not taken for the cause of a later failure.
    return 1;
}

Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

rt::Result<Client> Client::create(SignatureSchemes schemes) {
    // OpenSSL 3 loads its default provider by itself; this only makes the first use race-free.
    static std::once_flag provider_init;
    std::call_once(provider_init, [] { ::OPENSSL_init_ssl(0, nullptr); });
    ::ERR_clear_error();

    Client c;
    c.verifier_ = std::make_unique<AcceptAll>();
    // A fresh context per session: nothing is shared or resumed between sessions.
    c.ctx_.reset(::SSL_CTX_new(::TLS_client_method()));
    if (!c.ctx_) return rt::fail(take_error("cannot create the TLS configuration"));
    SSL_CTX* ctx = c.ctx_.get();
    // RDP servers speak TLS 1.2 or later; nothing older is offered or accepted.
    if (::SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        (schemes == SignatureSchemes::rdp_client && ::SSL_CTX_set1_sigalgs_list(ctx, kRdpClientSigalgs) != 1))
        return rt::fail(take_error("cannot configure TLS"));
    ::SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    ::SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    // Must come before SSL_new, because a connection takes its verify mode from the context when
    // it is created.
    c.verifier_->install(ctx);

    c.ssl_.reset(::SSL_new(ctx));
    if (!c.ssl_) return rt::fail(take_error("cannot create the TLS connection"));
    // An empty memory BIO answers a read with -1 and a retry flag, which SSL_get_error reports as
    // SSL_ERROR_WANT_READ; the `input` results rest on this.
    c.net_in_ = ::BIO_new(::BIO_s_mem());
    c.net_out_ = ::BIO_new(::BIO_s_mem());
    // Until SSL_set_bio hands both buffers to the connection they must be freed by hand. BIO_free
    // accepts null, so either one may be missing.
    if (c.net_in_ == nullptr || c.net_out_ == nullptr) {
        ::BIO_free(c.net_in_);
        ::BIO_free(c.net_out_);
        return rt::fail(take_error("cannot create the TLS buffers"));
    }
    ::SSL_set_bio(c.ssl_.get(), c.net_in_, c.net_out_);
    ::SSL_set_connect_state(c.ssl_.get());
    return c;
}

rt::Result<void> Client::set_server_name(const std::string& name, ServerName rule) {
    if (rule == ServerName::fixed) {
        if (::SSL_set_tlsext_host_name(ssl_.get(), name.c_str()) != 1)
            return rt::fail("server name: " + take_error("cannot be set"));
        return {};
    }
    if (is_ip_address(name)) return {};
    if (!is_dns_name(name)) return rt::fail("invalid DNS name");
    if (::SSL_set_tlsext_host_name(ssl_.get(), name.c_str()) != 1)
        return rt::fail(take_error("invalid DNS name"));
    return {};
}

Want Client::handshake(std::string_view fallback, std::string& failure) {
    ::ERR_clear_error();
    const int rc = ::SSL_do_handshake(ssl_.get());
    if (rc == 1) return Want::done;
    // net_out_ grows as needed, so missing input is the one wait expected here; other errors end
    // the session.
    if (::SSL_get_error(ssl_.get(), rc) == SSL_ERROR_WANT_READ) return Want::input;
    failure = take_error(fallback);
    return Want::failed;
}

Want Client::read(std::span<std::uint8_t> into, std::size_t& n, std::string& failure) {
    ::ERR_clear_error();
    n = 0;
    const int rc = ::SSL_read_ex(ssl_.get(), into.data(), into.size(), &n);
    if (rc == 1) return Want::done;
    const int err = ::SSL_get_error(ssl_.get(), rc);
    if (err == SSL_ERROR_WANT_READ) {
        ::ERR_clear_error();
        return Want::input;
    }
    if (err == SSL_ERROR_ZERO_RETURN) {
        ::ERR_clear_error();
        return Want::ended;
    }
    // Also reached when end_of_input() was called and the fed bytes run out without a close
    // notification.
    failure = take_error("TLS read failed");
    return Want::failed;
}

Want Client::write(std::span<const std::uint8_t> data, std::string& failure) {
    ::ERR_clear_error();
    std::size_t n = 0;
    // Partial writes are not enabled, so a return of 1 means the whole of `data` was encrypted and
    // `n` needs no check.
    if (::SSL_write_ex(ssl_.get(), data.data(), data.size(), &n) != 1) {
        failure = take_error("TLS write failed");
        return Want::failed;
    }
    return Want::done;
}

void Client::shutdown() {
    ::ERR_clear_error();
    ::SSL_shutdown(ssl_.get());  // our close notification; the server's is read by the reading direction
    ::ERR_clear_error();
}

void Client::feed(std::span<const std::uint8_t> bytes) {
    if (!bytes.empty()) ::BIO_write(net_in_, bytes.data(), static_cast<int>(bytes.size()));
}

void Client::end_of_input() {
    // From now on an empty net_in_ reads as end of file, without the retry flag, so read() no
    // longer answers `input`.
    BIO_set_mem_eof_return(net_in_, 0);
}

bool Client::has_output() const {
    return ::BIO_ctrl_pending(net_out_) > 0;
}

std::size_t Client::take_output(std::span<std::uint8_t> into) {
    if (into.empty() || !has_output()) return 0;
    const int n = ::BIO_read(net_out_, into.data(), static_cast<int>(into.size()));
    return n <= 0 ? 0 : static_cast<std::size_t>(n);
}

void Client::take_output(std::string& out) {
    const std::size_t pending = ::BIO_ctrl_pending(net_out_);
    if (pending == 0) return;
    const std::size_t at = out.size();
    out.resize(at + pending);
    // Reads behind the text already in `out`; the resize afterwards cuts off whatever part of the
    // added room was not filled.
    const int n = ::BIO_read(net_out_, out.data() + at, static_cast<int>(pending));
    out.resize(at + (n <= 0 ? 0 : static_cast<std::size_t>(n)));
}

}  // namespace tls_memory
