// The relay's SSH client side (the target it dials is a TargetHost, target_host.hpp). libssh stays private to
// this module: its types appear here only as the opaque pointers it declares itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "dial.hpp"
#include "rt/budget.hpp"
#include "rt/channel.hpp"
#include "rt/failure.hpp"
#include "rt/runtime.hpp"
#include "target_host.hpp"

// The same declaration as libssh's own: a server key, opaque outside ssh_target.cpp.
using ssh_key = struct ssh_key_struct*;

namespace ssh_target {

// ---------------------------------------------------------------------------------------------------------
// SSH client side
//
// libssh runs in non-blocking mode over one end of a socketpair that dialing pumps to the target's stream.
// Every libssh call of one connection happens on that connection's own strand; whenever libssh answers
// "again" the caller waits for the descriptor to become readable (or writable while output is pending),
// so no asynchronous worker ever blocks on a target.

// The fingerprint of a server key: unpadded standard base64 of the SHA-256 of its wire encoding, 43
// characters for every key type, no "SHA256:" prefix.
std::string sha256_fingerprint(ssh_key key);

// Server-key handler of terminal sessions and of the verifying probe: any key when `expected` is absent,
// otherwise only a key whose fingerprint equals it byte for byte.
struct RelayClientHandler {
    std::optional<std::string> expected;
    bool check_server_key(ssh_key key);
};

// Server-key handler of the fingerprint probe: records the presented key's fingerprint and accepts it.
struct ObservingHandler {
    struct Seen {
        std::mutex mutex;
        std::optional<std::string> fingerprint;  // guarded by mutex
    };
    std::shared_ptr<Seen> seen;
    bool check_server_key(ssh_key key);
};

// An SSH connection whose first key exchange has completed with an accepted server key. Move-only; dropping
// it ends the connection without a disconnect message. Its methods may be awaited from any task: they run
// on the connection's own strand.
class Connection {
public:
    struct Impl;
    explicit Connection(std::unique_ptr<Impl> impl);
    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    ~Connection();

    // The fingerprint of the key the server presented in the handshake.
    const std::string& server_fingerprint() const;

    // Password login as `user`: true when the server accepted the password, false when it refused it, a
    // failure (the library's error text) when the exchange itself failed.
    rt::Task<rt::Result<bool>> authenticate_password(std::string user, std::string password);

    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

struct Opened {
    Connection connection;
    std::optional<dial::AgentGuard> guard;  // keep while the connection is in use; drop it afterwards
};

inline constexpr std::chrono::seconds kConnectLimit{30};
inline constexpr std::chrono::seconds kHandshakeLimit{30};

namespace detail {
using KeyCheck = std::function<bool(ssh_key)>;
rt::Task<rt::Result<Opened>> open_checked(dial::Route route, TargetHost target, KeyCheck check,
                                          rt::Clock::duration handshake_limit);
}  // namespace detail

// Dials the target (30-second connect limit) and runs the SSH handshake over the stream (its own 30-second
// limit, starting after the dial). Failures: dialing's message unchanged, "SSH handshake with {} ({}) timed
// out" or "SSH handshake with {} ({}) failed: {}" (label host:port, the route's description, the library's
// error; "Unknown server key" for a key the handler refused). A failed opening releases everything it built.
template <class Handler>
rt::Task<rt::Result<Opened>> open(const dial::Route& route, const TargetHost& target, Handler handler) {
    return detail::open_checked(
        route, target,
        [h = std::make_shared<Handler>(std::move(handler))](ssh_key key) { return h->check_server_key(key); },
        kHandshakeLimit);
}

// Logs in with the target's user name and the password: "password auth error: {}" when the exchange fails,
// "authentication failed for {}@{}" (user, host) when the server refuses the password.
rt::Task<rt::Result<void>> password_login(Connection& connection, const TargetHost& target,
                                          std::string password);

// ---------------------------------------------------------------------------------------------------------
// Shell channel

// How a shell ended, sent once by the shell-channel pump.
enum class CloseReason {
    Exited,  // the server reported the shell's exit status
    Lost,    // the channel or the connection ended without one
};

using TermSize = std::pair<std::uint32_t, std::uint32_t>;  // (columns, rows)

// Keyboard input on its way to a shell. The holds travel with the bytes through every queue and are given
// back when the item is destroyed, which the pump does once it has written the bytes to the channel (or
// dropped them): a shell that stops reading then stops whoever produced the input (the client socket's
// reader budget, the session's input bound) instead of letting the queues grow.
struct Input {
    std::string bytes;
    rt::Charge charge;  // the producer's hold (the socket reader's budget)
    rt::Charge bound;   // the session's hold (its input bound)
};

struct Shell {
    rt::Sender<Input> input;         // keyboard input; dropping every sender ends the shell politely
    rt::Sender<TermSize> resize;     // window changes
    std::string server_fingerprint;  // the key the server presented for this shell's connection
};

// Opens the connection (server key checked against `expected_fingerprint` when given), logs in with the
// password, opens a session channel, requests an "xterm-256color" PTY of max(cols,1) by max(rows,1) and a
// shell, and starts the detached shell-channel pump, which carries output to `output`, input and resizes to
// the channel, and reports the end on `close_reason`. The PTY request carries an explicitly empty list of
// terminal modes: the target's defaults apply, never settings of the relay's own terminal. The pump holds
// an input item (and its charges) until its bytes are written, so a shell that does not read holds back
// its producers. Failures: those of `open` and `password_login`,
// "channel open failed: {}", "PTY request failed: {}", "shell request failed: {}".
rt::Task<rt::Result<Shell>> connect_and_open_shell(dial::Route route, TargetHost target, std::string password,
                                                   std::optional<std::string> expected_fingerprint,
                                                   rt::Sender<std::string> output,
                                                   rt::OneshotSender<CloseReason> close_reason,
                                                   std::uint32_t cols, std::uint32_t rows);

// ---------------------------------------------------------------------------------------------------------
// Provisioning probes: each opens a connection of its own, checks one thing and lets it go (no channel, no
// disconnect message).

// The fingerprint of the key the server presents. Failures: the opening's message unchanged, or "host key
// was never presented during handshake".
rt::Task<rt::Result<std::string>> probe_host_key(const dial::Route& route, const TargetHost& target);

// Succeeds when the server presents exactly `expected_fingerprint` and accepts the password. Failures:
// "{} (the host key may no longer match the fingerprint shown earlier)" around any opening failure,
// "password auth error: {}", "authentication failed for {}@{}".
rt::Task<rt::Result<void>> probe_and_verify_auth(const dial::Route& route, const TargetHost& target,
                                                 std::string password, std::string expected_fingerprint);

}  // namespace ssh_target
