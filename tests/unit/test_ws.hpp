// A route table served on a loopback port of this process, and a raw WebSocket client of it, for tests that
// play the browser of a socket by hand.
#pragma once

#include <cstdint>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>

#include "rt/channel.hpp"
#include "rt/http.hpp"
#include "rt/runtime.hpp"
#include "test_io.hpp"

namespace test_ws {

// Serves `router` on 127.0.0.1 (port) until dropped.
struct LoopbackServer {
    std::uint16_t port = 0;
    rt::OneshotSender<int> stop;

    explicit LoopbackServer(rt::http::Router router) {
        auto acceptor = rt::http::bind(rt::new_strand(), "127.0.0.1:0");
        EXPECT_TRUE(acceptor);
        port = acceptor->local_endpoint().port();
        auto [tx, rx] = rt::oneshot<int>();
        stop = std::move(tx);
        rt::spawn(
            rt::http::serve(
                std::move(*acceptor), std::make_shared<const rt::http::Router>(std::move(router)),
                [](rt::OneshotReceiver<int> rx) -> rt::Task<void> { co_await rx.recv(); }(std::move(rx))),
            "test server");
    }
    ~LoopbackServer() { stop.send(1); }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;
};

// A raw client of `path` on `port` after its upgrade (101 expected).
inline int upgrade(std::uint16_t port, std::string_view path) {
    int fd = test_io::connect_loopback(port);
    EXPECT_GE(fd, 0);
    std::string req = "GET " + std::string(path) +
                      " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    test_io::write_all(fd, req.data(), req.size());
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) head += c;
    EXPECT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
    return fd;
}

}  // namespace test_ws
