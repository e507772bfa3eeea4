#include "ws.hpp"

#include <random>

#include "rt/encoding.hpp"
#include "rt/json.hpp"
#include "rt/log.hpp"

namespace ws {

namespace http = rt::http;
using rt::Clock;

namespace {

constexpr std::string_view kBadFirstFrame = "first message must be a connect or attach control frame";
constexpr std::string_view kResizeFirst = "first message must be connect or attach, not resize";
constexpr std::string_view kNoSuchSession = "no such session on this relay";
constexpr std::string_view kBadToken = "invalid or missing bearer token";
constexpr auto kHeartbeat = std::chrono::seconds(30);
// A session removed without a reason (its shell exited, reconnecting gave up) still has its last output on
// the way: the socket passes it on until the output ends, at most this long, before saying goodbye.
constexpr auto kFinalOutputLimit = std::chrono::seconds(2);

int random_start(int n) {
    thread_local std::minstd_rand gen{std::random_device{}()};
    return static_cast<int>(gen() % static_cast<unsigned>(n));
}

// Refreshes the activity of the session now under `id`, if there still is one.
void refresh(const session::SessionStore& store, const std::string& id) {
    std::lock_guard lock(store->mutex);
    auto it = store->sessions.find(id);
    if (it != store->sessions.end()) session::touch(*it->second.last_seen);
}

// Server messages are built inside these coroutines, never as temporaries inside a co_await expression:
// GCC 12 destroys brace-initialised temporaries there twice.
rt::Task<bool> send_error(rt::WebSocket& socket, std::string message) {
    ServerMsg msg = Error{std::move(message)};
    co_return co_await send_json(socket, msg);
}
rt::Task<bool> send_backlog(rt::WebSocket& socket, std::string bytes) {
    ServerMsg msg = Backlog{std::move(bytes)};
    co_return co_await send_json(socket, msg);
}

rt::Task<void> goodbye(rt::WebSocket& socket, rt::WatchReceiver<session::KillSignal>& kill) {
    session::KillSignal value = kill.borrow();
    std::string reason = value ? *value : std::string("session closed");
    co_await socket.send_binary(session::notice_line("relay: " + reason));
    co_await send_error(socket, reason);
    co_await socket.send(rt::WsMessage::close());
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
        throw json::DecodeError("unknown variant `" + type +
                                "`, expected one of `connect`, `attach`, `resize`");
    });
}

std::string to_json(const ServerMsg& msg) {
    rt::json::OJson j = rt::json::OJson::object();
    if (const auto* b = std::get_if<Backlog>(&msg)) {
        j["type"] = "backlog";
        j["data_b64"] = rt::base64_encode(rt::as_bytes(b->data), true);
    } else {
        j["type"] = "error";
        j["message"] = std::get<Error>(msg).message;
    }
    return rt::json::dump(j);
}

rt::Task<bool> send_json(rt::WebSocket& socket, const ServerMsg& msg) {
    return socket.send_text(to_json(msg));
}

rt::Task<http::Reply> upgrade(http::Context& ctx, WsState state) {
    if (!http::bearer_matches(ctx.header("authorization"), state.auth_token))
        co_return http::text(http::Status::unauthorized, std::string(kBadToken));
    co_return http::Upgrade{std::nullopt, [state = std::move(state)](rt::WebSocket socket) {
                                return handle_socket(std::move(socket), state);
                            }};
}

rt::Task<void> handle_socket(rt::WebSocket socket, WsState state) {
    auto reader = socket.start_reader();
    auto first = co_await reader.recv();
    if (!first || first->kind != rt::WsKind::Text) {
        co_await socket.send(rt::WsMessage::close());
        co_return;
    }
    auto msg = parse_client_msg(first->data);
    if (!msg) {
        co_await send_error(socket, std::string(kBadFirstFrame));
        co_return;
    }
    if (std::holds_alternative<Resize>(*msg)) {
        co_await send_error(socket, std::string(kResizeFirst));
        co_return;
    }

    std::string id;
    if (auto* c = std::get_if<Connect>(&*msg)) {
        id = c->session_id;
        bool exists = false;
        {
            std::lock_guard lock(state.store->mutex);
            exists = state.store->sessions.contains(id);
        }
        if (!exists) {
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
                co_await send_error(socket, "connect failed: " + opened.error().message);
                co_return;
            }
        }
    } else {
        id = std::get<Attach>(*msg).session_id;
    }

    std::optional<session::Attachment> att;
    bool brokered = false;
    {
        std::lock_guard lock(state.store->mutex);
        auto it = state.store->sessions.find(id);
        if (it != state.store->sessions.end()) {
            if (it->second.brokered())
                brokered = true;
            else
                att.emplace(session::attach(it->second));
        }
    }
    if (!att) {
        if (brokered)
            rt::log::get("ws").warn("/v1/session attach refused: session {} is a PAM-broker session", id);
        co_await send_error(socket, std::string(kNoSuchSession));
        co_return;
    }

    auto next_tick = Clock::now();  // the heartbeat's first tick is at once
    co_await send_backlog(socket, std::move(att->backlog));

    auto bell = rt::Doorbell::make();
    reader.attach(bell);
    att->output.attach(bell);
    att->kill.attach(bell);
    std::optional<Clock::time_point> removed_at;  // set once the session went away without a reason
    enum class Next { Wait, Again, End, Goodbye };
    for (;;) {
        Next next = Next::Wait;
        const int start = random_start(4);
        for (int k = 0; k < 4 && next == Next::Wait; ++k) {
            switch ((start + k) % 4) {
                case 0: {  // the client
                    auto r = reader.try_recv();
                    if (r.closed()) {
                        next = Next::End;
                        break;
                    }
                    if (!r.item()) break;
                    rt::WsMessage& m = *r.value;
                    if (m.kind == rt::WsKind::Close) {
                        next = Next::End;
                        break;
                    }
                    if (m.kind == rt::WsKind::Binary) {
                        att->input.send(std::move(m.data));
                    } else if (m.kind == rt::WsKind::Text) {
                        auto control = parse_client_msg(m.data);
                        if (control) {
                            if (const auto* rs = std::get_if<Resize>(&*control))
                                att->resize.send(ssh_target::TermSize{rs->cols, rs->rows});
                        }
                    }
                    refresh(state.store, id);
                    next = Next::Again;
                    break;
                }
                case 1: {  // the session's output
                    auto r = att->output.try_recv();
                    if (r.item()) {
                        bool sent = co_await socket.send_binary(**r.value);
                        next = sent ? Next::Again : Next::End;
                    } else if (r.status == rt::RecvStatus::Lagged) {
                        next = Next::Again;  // a slow reader loses the oldest chunks without notice
                    } else if (r.closed()) {
                        // The output pump only ends after the session was removed: say why.
                        next = Next::Goodbye;
                    }
                    break;
                }
                case 2: {  // the kill signal
                    if (removed_at) {
                        if (Clock::now() >= *removed_at + kFinalOutputLimit) next = Next::Goodbye;
                        break;
                    }
                    auto k = att->kill.try_changed();
                    if (k == rt::WatchStatus::Changed) {
                        next = Next::Goodbye;
                    } else if (k == rt::WatchStatus::Closed) {
                        removed_at = Clock::now();  // forward what is still coming, then the goodbye
                        next = Next::Again;
                    }
                    break;
                }
                default:  // the heartbeat
                    if (Clock::now() >= next_tick) {
                        session::touch(*att->last_seen);
                        next_tick += kHeartbeat;
                        next = Next::Again;
                    }
                    break;
            }
        }
        if (next == Next::End) co_return;
        if (next == Next::Goodbye) {
            co_await goodbye(socket, att->kill);
            co_return;
        }
        if (next == Next::Wait)
            co_await bell->wait_until(removed_at ? std::min(next_tick, *removed_at + kFinalOutputLimit)
                                                 : next_tick);
    }
}

http::Router routes(WsState state) {
    http::Router r;
    r.websocket("/v1/session",
                [state = std::move(state)](http::Context& ctx) { return upgrade(ctx, state); });
    return r;
}

}  // namespace ws
