// The address and account of a target: what every kind of target (SSH, RDP, VNC) is provisioned with and
// dialed by. Kept apart from the SSH client so that whoever only holds a target needs no SSH library.
#pragma once

#include <cstdint>
#include <string>

#include "rt/failure.hpp"
#include "rt/json.hpp"

namespace ssh_target {

// One target. Nothing is checked here: empty texts and port 0 are held as they are; whoever builds a
// target decides what to accept.
struct TargetHost {
    std::string host;  // name or address exactly as supplied; used for dialing and in messages
    std::uint16_t port = 0;
    std::string username;

    // {"host", "port", "username"} in this order.
    rt::json::OJson to_json() const;
    // An object with all three members (others skipped) or an array of exactly the three values in that
    // order; otherwise the JSON reader's missing-field, type, value or length failure. Throws nothing.
    static rt::Result<TargetHost> from_json(const rt::json::Json& j);

    friend bool operator==(const TargetHost&, const TargetHost&) = default;
};

}  // namespace ssh_target
