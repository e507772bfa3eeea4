// GET /v1/session: the desktop application's terminal channel. The client authenticates with the relay auth
// token, sends one JSON control frame ("connect" or "attach"), receives the scrollback once as "backlog" and
// then raw terminal bytes; binary frames from it are keyboard input, "resize" frames change the PTY size.
// Closing the socket only detaches.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "rt/failure.hpp"
#include "rt/http.hpp"
#include "rt/runtime.hpp"
#include "rt/websocket.hpp"
#include "session.hpp"

namespace ws {

struct WsState {
    std::string cache_passphrase;
    std::string auth_token;
    session::SessionStore store;
};

// Client control frames.
struct Connect {
    std::string session_id;
    std::string account_id;
    std::string host;
    std::uint16_t port = 0;
    std::string username;
    std::string password;
    std::uint32_t cols = 0;
    std::uint32_t rows = 0;
};
struct Attach {
    std::string session_id;
};
struct Resize {
    std::uint32_t cols = 0;
    std::uint32_t rows = 0;
};
using ClientMsg = std::variant<Connect, Attach, Resize>;

// A text frame as a control frame: one JSON object whose "type" names the kind, every listed field present
// and of its type, other fields ignored.
rt::Result<ClientMsg> parse_client_msg(std::string_view text);

// Server messages, "type" first.
struct Backlog {
    std::string data;  // raw bytes, sent in base64
};
struct Error {
    std::string message;
};
using ServerMsg = std::variant<Backlog, Error>;
std::string to_json(const ServerMsg& msg);
// Sends one server message as a text frame; the result is the send's.
rt::Task<bool> send_json(rt::WebSocket& socket, const ServerMsg& msg);

// The route handler: 401 "invalid or missing bearer token" (rt::http::bearer_matches decides), or the
// upgrade running handle_socket.
rt::Task<rt::http::Reply> upgrade(rt::http::Context& ctx, WsState state);
// One socket from its first frame to its end.
rt::Task<void> handle_socket(rt::WebSocket socket, WsState state);

rt::http::Router routes(WsState state);

}  // namespace ws
