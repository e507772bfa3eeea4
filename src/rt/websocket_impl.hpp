// Private to websocket.cpp and http_server.cpp: the Beast stream behind rt::WebSocket.
#pragma once

#include <atomic>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <memory>
#include <string>

#include "rt/websocket.hpp"

namespace rt {

struct WebSocket::Impl {
    boost::beast::websocket::stream<boost::beast::tcp_stream> ws;
    std::string subprotocol;
    bool reader_started = false;
    // Rung by drop(), so a reader that waits for its budget notices that the socket has gone.
    std::shared_ptr<Doorbell> reader_bell = Doorbell::make();
    std::atomic<bool> dropped{false};
    std::atomic<bool> held_back{false};
    std::atomic<bool> reader_ended{false};
    std::atomic<bool> peer_left{false};

    Impl(boost::beast::websocket::stream<boost::beast::tcp_stream>&& s, std::string proto)
        : ws(std::move(s)), subprotocol(std::move(proto)) {}
};

}  // namespace rt
