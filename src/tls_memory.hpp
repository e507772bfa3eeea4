// A TLS client session over memory buffers: OpenSSL never touches a socket. The caller moves the bytes
// between the session and its transport (a blocking RdpStream, an agent tunnel on the runtime), so one
// engine serves both the blocking RDP client path and the browser RDP relay.
//
// The session accepts any certificate chain for any name at any time and records it, leaf first: trust is
// the caller's fingerprint comparison after the handshake. OpenSSL still checks the handshake signature
// (TLS 1.2 and 1.3) with the presented leaf's key. TLS 1.2 at least, no client certificate, no session
// resumption (a fresh configuration per session, no tickets).
//
// Every call returns at once: nothing here waits. Not thread-safe: one session, one caller at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rt/failure.hpp"

struct ssl_st;
struct ssl_ctx_st;
struct bio_st;
struct x509_store_ctx_st;
struct x509_st;

namespace tls_memory {

// The first error of OpenSSL's queue for this thread as text (`fallback` when the queue is empty), leaving
// the queue empty: a leftover entry would be read as the cause of an unrelated later failure on the same
// thread.
std::string take_error(std::string_view fallback);

// The DER bytes of a certificate; empty when it cannot be encoded.
std::vector<std::uint8_t> der_of(x509_st* cert);

// SHA-256 of DER bytes (or any bytes) as 64 lower-case hexadecimal characters.
std::string cert_fingerprint(std::span<const std::uint8_t> der);

struct CtxFree {
    void operator()(ssl_ctx_st* c) const;
};
struct SslFree {
    void operator()(ssl_st* s) const;
};

// The server certificate verifier: accepts every chain, recording it as presented, DER bytes each, leaf
// first. OpenSSL still checks the handshake signature with the leaf's key after it returns.
class AcceptAll {
public:
    static constexpr std::string_view kDebugText = "AcceptAll";
    // Installs the verifier on a client context; `this` must outlive every connection made from it.
    void install(ssl_ctx_st* ctx);
    // The presented chain, leaf first; empty before the handshake.
    const std::vector<std::string>& chain() const { return chain_; }

private:
    static int verify(x509_store_ctx_st* store, void* self);
    std::vector<std::string> chain_;
};

// What the session sends as the TLS server name.
enum class ServerName {
    // A DNS name as SNI, an IP address as no SNI; anything else is refused ("invalid DNS name").
    dns_or_ip,
    // The name as it is, always as SNI; a refusal is "server name: {OpenSSL's text}".
    fixed,
};

// The signature schemes offered to the server.
enum class SignatureSchemes {
    // The library's defaults.
    library,
    // RSA PKCS#1 and PSS with SHA-256/384/512, ECDSA P-256 and P-384, Ed25519, in this order.
    rdp_client,
};

// What a step of the session asks of its driver.
enum class Want {
    done,    // the step is complete
    input,   // more bytes from the server are needed (feed them, then try again)
    ended,   // the server's close notification (a read) has arrived
    failed,  // the session cannot go on; `failure` says why
};

class Client {
public:
    // A client session ready for its server name and handshake; fails only when OpenSSL cannot make one.
    static rt::Result<Client> create(SignatureSchemes schemes);

    // Sets what the handshake sends as the server name, by `rule`.
    rt::Result<void> set_server_name(const std::string& name, ServerName rule);

    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;
    ~Client();

    // One handshake attempt. On `failed`, `failure` holds OpenSSL's text or `fallback`; the alert OpenSSL
    // wrote is in the output either way.
    Want handshake(std::string_view fallback, std::string& failure);

    // Decrypts into `into`: `done` with `n` bytes, `input`, `ended` or `failed` ("TLS read failed" when
    // OpenSSL says nothing). A read may produce output (a TLS 1.3 key update answer).
    Want read(std::span<std::uint8_t> into, std::size_t& n, std::string& failure);
    // Encrypts all of `data` into the output: `done` or `failed` ("TLS write failed").
    Want write(std::span<const std::uint8_t> data, std::string& failure);
    // Writes our close notification into the output.
    void shutdown();

    // Bytes from the server, for the session.
    void feed(std::span<const std::uint8_t> bytes);
    // The server's stream has ended: a read past the fed bytes is the end, not a wait.
    void end_of_input();

    // Whether the session holds bytes for the server.
    bool has_output() const;
    // Moves up to `into.size()` bytes for the server into `into`; 0 when there are none.
    std::size_t take_output(std::span<std::uint8_t> into);
    // Appends every byte for the server to `out`.
    void take_output(std::string& out);

    // The chain the server presented, DER bytes each, leaf first; empty before the handshake.
    const std::vector<std::string>& chain() const { return verifier_->chain(); }

private:
    Client() = default;
    std::unique_ptr<AcceptAll> verifier_;  // the context refers to it: it does not move
    std::unique_ptr<ssl_ctx_st, CtxFree> ctx_;
    std::unique_ptr<ssl_st, SslFree> ssl_;
    bio_st* net_in_ = nullptr;   // bytes from the server, for OpenSSL (owned by ssl_)
    bio_st* net_out_ = nullptr;  // bytes from OpenSSL, for the server (owned by ssl_)
};

}  // namespace tls_memory
