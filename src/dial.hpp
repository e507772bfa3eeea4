// Reaching a target: a direct TCP connection, or an agent tunnel through a registered host (bridge.hpp).
// Callers get one stream type for both (dial::AsyncStream, stream.hpp) and never need to know which they
// have. Libraries that only take a file descriptor
// or a socket path (the SSH and RDP clients) get one through the adapters at the end.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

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
