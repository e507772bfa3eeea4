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

// How a route reads a text frame from an attached client: the terminal size it asks for, or nothing (the
// frame is then ignored).
using ResizeReader = std::optional<ssh_target::TermSize> (*)(std::string_view text);

// The attached part of a terminal socket, shared by /v1/session and /v1/broker/connect: starts the 30-second
// heartbeat (its first tick at once), sends the backlog, then serves, fairly, whichever comes first:
// - a client frame: binary is input (a frame that would take the session over its input bound closes this
//   socket), text is read with `read_resize` (anything else is ignored), ping and pong do nothing; every
//   one refreshes the session's activity; a close, the end of the stream or a read error detaches;
// - output: one binary frame per chunk (a failed send detaches; a lagging socket skips what it lost);
// - the kill signal: the goodbye (the notice line "relay: " + reason in a binary frame, "error" with the
//   reason, a close frame without code; the reason is "session closed" when there is none);
// - the heartbeat: refreshes the activity through the attachment's handle.
// A session removed without a reason (its shell exited, reconnecting gave up) still has its last output on
// the way: it is passed on until the output ends, at most two seconds, and then comes the goodbye; an output
// that ends is followed by the goodbye too. The session itself is never touched here.
rt::Task<void> serve_attached(rt::WebSocket& socket, rt::Receiver<rt::WsMessage>& reader,
                              session::Attachment attachment, session::SessionStore store,
                              std::string session_id, ResizeReader read_resize);

// The route handler: 401 "invalid or missing bearer token" (rt::http::bearer_matches decides), or the
// upgrade running handle_socket.
rt::Task<rt::http::Reply> upgrade(rt::http::Context& ctx, WsState state);
// One socket from its first frame to its end.
rt::Task<void> handle_socket(rt::WebSocket socket, WsState state);

rt::http::Router routes(WsState state);

}  // namespace ws
