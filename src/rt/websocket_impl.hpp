// Private to websocket.cpp and http_server.cpp: the Beast stream behind rt::WebSocket.
#pragma once

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <string>

#include "rt/websocket.hpp"

namespace rt {

struct WebSocket::Impl {
    boost::beast::websocket::stream<boost::beast::tcp_stream> ws;
    std::string subprotocol;
    bool reader_started = false;

    Impl(boost::beast::websocket::stream<boost::beast::tcp_stream>&& s, std::string proto)
        : ws(std::move(s)), subprotocol(std::move(proto)) {}
};

}  // namespace rt
