/*
 * Serves one terminal socket per client: the bearer token is checked before the upgrade, the first
 * text frame decides which session is meant, and the socket is then attached to it. A connect
 * frame for an ID the store does not hold opens the session first; after that, connect and attach
 * follow the same path. The attached loop waits on the client, the session's output, the kill
 * signal and a clock together, and keeps its state in locals of one coroutine. Control messages
 * leave as JSON text frames, terminal bytes as binary frames. Returning from the loop ends this
 * socket's part and leaves the session in the store.
 */
#include "ws.hpp"

#include "rt/encoding.hpp"
#include "rt/json.hpp"
#include "rt/log.hpp"
#include "rt/select.hpp"

namespace ws {

namespace http = rt::http;
using rt::Clock;

namespace {

constexpr std::string_view kBadFirstFrame = "first message must be a connect or attach control frame";
constexpr std::string_view kResizeFirst = "first message must be connect or attach, not resize";
constexpr std::string_view kNoSuchSession = "no such session on this relay";
constexpr auto kHeartbeat = std::chrono::seconds(30);
// A session removed without a reason (its shell exited, reconnecting gave up) still has its last output on
// the way: the socket passes it on until the output ends, at most this long, before saying goodbye.
constexpr auto kFinalOutputLimit = std::chrono::seconds(2);

spdlog::logger& logger() {
    return rt::log::get("ws");
}

// Server messages are built inside these coroutines, never as temporaries inside a co_await expression.
rt::Task<bool> send_error(rt::WebSocket& socket, std::string message) {
    ServerMsg msg = Error{std::move(message)};
    co_return co_await send_json(socket, msg);
}
rt::Task<bool> send_backlog(rt::WebSocket& socket, std::string bytes) {
    ServerMsg msg = Backlog{std::move(bytes)};
    co_return co_await send_json(socket, msg);
}

rt::Task<void> goodbye(rt::WebSocket& socket, rt::WatchReceiver<session::KillSignal>& kill) {
    // The reason is copied into a local before the first send, so the notice line and the error
    // message carry the same text even if the watch changes while a send is waiting.
    session::KillSignal value = kill.borrow();
    std::string reason = value ? *value : std::string("session closed");
    std::string notice = session::notice_line("relay: " + reason);
    co_await socket.send_binary(std::move(notice));
    co_await send_error(socket, reason);
    co_await socket.send(rt::WsMessage::close());
}

// The size a "resize" frame of /v1/session asks for; every other text, valid or not, is ignored.
std::optional<ssh_target::TermSize> resize_of(std::string_view text) {
    // The whole client parser runs here, so a resize frame without "rows" fails to parse and is
    // dropped, and a second connect or attach parses well but holds no Resize and is dropped too.
    auto control = parse_client_msg(text);
    if (!control) return std::nullopt;
    const auto* rs = std::get_if<Resize>(&*control);
    if (rs == nullptr) return std::nullopt;
    return ssh_target::TermSize{rs->cols, rs->rows};
}

}  // namespace

rt::Result<ClientMsg> parse_client_msg(std::string_view text) {
    namespace json = rt::json;
    return json::decode(text, [](const json::Json& j) -> ClientMsg {
        json::expect_object(j);
        const std::string type = json::req_string(j, "type");
        if (type == "connect") {
            Connect c;
            c.session_id = json::req_string(j, "session_id");
            c.account_id = json::req_string(j, "account_id");
            c.host = json::req_string(j, "host");
            c.port = json::req_u16(j, "port");
            c.username = json::req_string(j, "username");
            c.password = json::req_string(j, "password");
            c.cols = json::req_u32(j, "cols");
            c.rows = json::req_u32(j, "rows");
            return c;
        }
        if (type == "attach") return Attach{json::req_string(j, "session_id")};
        if (type == "resize") return Resize{json::req_u32(j, "cols"), json::req_u32(j, "rows")};
        // An unknown type leaves the callback by an exception, in the same way as a DecodeError
        // anywhere else in it. This wording does not reach the client from here: handle_socket
        // answers with kBadFirstFrame and resize_of drops the frame.
        throw json::DecodeError("unknown variant `" + type +
                                "`, expected one of `connect`, `attach`, `resize`");
    });
}

std::string to_json(const ServerMsg& msg) {
    rt::json::OJson j = rt::json::OJson::object();
    if (const auto* b = std::get_if<Backlog>(&msg)) {
        j["type"] = "backlog";
        // Terminal output need not be valid UTF-8 and can be cut in the middle of a character, so
        // it travels as base64 inside the JSON string.
        j["data_b64"] = rt::base64_encode(rt::as_bytes(b->data), true);
    } else {
        j["type"] = "error";
        j["message"] = std::get<Error>(msg).message;
    }
    return rt::json::dump(j);
}

rt::Task<bool> send_json(rt::WebSocket& socket, const ServerMsg& msg) {
    // This is a plain function, not a coroutine: the message is turned into text during the call,
    // so the returned task does not depend on the caller's message.
    return socket.send_text(to_json(msg));
}

rt::Task<http::Reply> upgrade(http::Context& ctx, WsState state) {
    // The refusal has to come before the upgrade: here the caller can still be given an HTTP
    // status, later there is only a socket.
    if (!http::bearer_matches(ctx.header("authorization"), state.auth_token))
        co_return http::refuse(http::Status::unauthorized, http::kBadBearer);
    co_return http::Upgrade{std::nullopt, [state = std::move(state)](rt::WebSocket socket) {
                                return handle_socket(std::move(socket), state);
                            }};
}

rt::Task<void> handle_socket(rt::WebSocket socket, WsState state) {
    auto reader = socket.start_reader();
    auto first = co_await reader.recv();
    // A stream that ended, or a first frame that is not text, gets a bare close; the error
    // messages below are for clients that did send a text frame.
    if (!first || first->kind != rt::WsKind::Text) {
        co_await socket.send(rt::WsMessage::close());
        co_return;
    }
    auto msg = parse_client_msg(first->data);
    if (!msg) {
        std::string text(kBadFirstFrame);
        co_await send_error(socket, std::move(text));
        co_return;
    }
    if (std::holds_alternative<Resize>(*msg)) {
        std::string text(kResizeFirst);
        co_await send_error(socket, std::move(text));
        co_return;
    }

    std::string id;
    if (auto* c = std::get_if<Connect>(&*msg)) {
        id = c->session_id;
        // A connect for a session that already exists skips the opening, and its host, user name,
        // password and size are then not used. Repeating a connect after a lost socket therefore
        // attaches again instead of starting a second shell.
        if (!state.store->contains(id)) {
            session::OpenRequest req;
            req.session_id = c->session_id;
            req.owner = c->account_id;
            req.target = ssh_target::TargetHost{c->host, c->port, c->username};
            req.password = std::move(c->password);
            req.route = dial::Route::direct();
            req.passphrase = state.cache_passphrase;
            req.cols = c->cols;
            req.rows = c->rows;
            auto opened = co_await session::open_session(state.store, std::move(req));
            if (!opened) {
                std::string text = "connect failed: " + opened.error().message;
                co_await send_error(socket, std::move(text));
                co_return;
            }
        }
    } else {
        id = std::get<Attach>(*msg).session_id;
    }

    auto outcome = state.store->attach(id, true);
    if (outcome.kind != session::AttachOutcome::Attached) {
        // A refused attach and an unknown ID get the same text, so the client cannot tell that the
        // session exists; the difference is written to the log alone.
        if (outcome.kind == session::AttachOutcome::Refused)
            logger().warn("/v1/session attach refused: session {} is a PAM-broker session", rt::log::esc(id));
        std::string text(kNoSuchSession);
        co_await send_error(socket, std::move(text));
        co_return;
    }
    auto served =
        serve_attached(socket, reader, std::move(*outcome.attachment), state.store, std::move(id), resize_of);
    co_await std::move(served);
}

rt::Task<void> serve_attached(rt::WebSocket& socket, rt::Receiver<rt::WsMessage>& reader,
                              session::Attachment attachment, session::SessionStore store, std::string id,
                              ResizeReader read_resize) {
    session::Attachment& att = attachment;
    // Starting at the current time makes the heartbeat arm ready in the first round; from there it
    // moves on in steps of 30 seconds.
    auto next_tick = Clock::now();  // the heartbeat's first tick is at once
    co_await send_backlog(socket, std::move(att.backlog));

    rt::Select select;
    select.attach(reader, att.output, att.kill);
    std::optional<Clock::time_point> removed_at;  // set once the session went away without a reason
    enum class Kill { Goodbye, Removed };
    Kill kill_event = Kill::Goodbye;
    rt::RecvResult<rt::WsMessage> in;
    rt::RecvResult<session::Chunk> out;
    auto from_client = [&] { return rt::took(reader, in); };
    auto from_session = [&] { return rt::took(att.output, out); };
    // This arm has two phases. Until the session is removed it asks the watch; afterwards it looks
    // at the clock alone, so a closed watch cannot set removed_at again and push the limit back.
    // Removed at second 10 with output still open, the goodbye is due at second 12.
    auto killed = [&] {
        if (removed_at) {
            kill_event = Kill::Goodbye;
            return Clock::now() >= *removed_at + kFinalOutputLimit;
        }
        switch (att.kill.try_changed()) {
            case rt::WatchStatus::Changed:
                kill_event = Kill::Goodbye;
                return true;
            case rt::WatchStatus::Closed:
                kill_event = Kill::Removed;
                return true;
            default:
                return false;
        }
    };
    auto heartbeat = [&] { return Clock::now() >= next_tick; };
    for (;;) {
        // The wait must end at the earlier deadline: with the next tick at second 30 and a removal
        // at second 10, it wakes at second 12.
        const auto wake = removed_at ? std::min(next_tick, *removed_at + kFinalOutputLimit) : next_tick;
        // The case numbers below are the positions of the arms in this call, so both have to be
        // changed together.
        switch (co_await select.next_until(wake, from_client, from_session, killed, heartbeat)) {
            case 0: {  // the client
                if (in.closed()) co_return;
                rt::WsMessage& m = *in.value;
                if (m.kind == rt::WsKind::Close) co_return;
                if (m.kind == rt::WsKind::Binary) {
                    // The reader's charge goes with the bytes until the shell pump has written them.
                    if (!session::queue_input(att, std::move(m.data), std::move(m.charge))) {
                        logger().warn(
                            "session {}: a client's input would exceed the {} bytes queued for the "
                            "session; its socket is closed",
                            rt::log::esc(id), session::kInputLimit);
                        co_return;
                    }
                } else if (m.kind == rt::WsKind::Text) {
                    if (auto size = read_resize(m.data)) att.resize.send(*size);
                }
                in = {};
                store->touch(id);
                break;
            }
            case 1:  // the session's output
                if (out.item()) {
                    // A failed send means this client is gone; returning detaches it without
                    // touching the session.
                    if (!co_await socket.send_binary(**out.value)) co_return;
                } else if (out.closed()) {
                    // The output pump only ends after the session was removed: say why.
                    co_await goodbye(socket, att.kill);
                    co_return;
                }
                // Lagged: a slow reader loses the oldest chunks without notice.
                break;
            case 2:  // the kill signal
                if (kill_event == Kill::Goodbye) {
                    co_await goodbye(socket, att.kill);
                    co_return;
                }
                removed_at = Clock::now();  // forward what is still coming, then the goodbye
                break;
            case 3:  // the heartbeat
                session::touch(*att.last_seen);
                // The step is added to the planned time, not to the current one, so ticks do not
                // drift. If a send held the loop for 70 seconds, the overdue ticks run in the
                // following rounds, one at a time, until the plan has caught up.
                next_tick += kHeartbeat;
                break;
            default:  // woke for a deadline: the arms look at the clock on the next round
                break;
        }
    }
}

http::Router routes(WsState state) {
    http::Router r;
    // The handler keeps its own state and hands a copy to each upgrade, so sockets do not depend
    // on the router's lifetime for it.
    r.websocket("/v1/session",
                [state = std::move(state)](http::Context& ctx) { return upgrade(ctx, state); });
    return r;
}

}  // namespace ws
