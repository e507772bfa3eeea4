// A server-side WebSocket connection. One reader task per socket (start_reader) feeds a queue; the task
// that owns the WebSocket is its only writer. A read is never raced or cancelled: tasks wait on the reader's
// queue together with their other channels and timers (see rt/channel.hpp).
#pragma once

#include <memory>
#include <string>

#include "rt/budget.hpp"
#include "rt/channel.hpp"
#include "rt/runtime.hpp"

namespace rt {

enum class WsKind { Text, Binary, Ping, Pong, Close };

struct WsMessage {
    WsKind kind = WsKind::Text;
    std::string data;
    // For a message from the peer: its bytes held against the socket's read budget until the message is
    // destroyed, so the reader pauses while a slow consumer (here or behind any queue it travels through)
    // still holds too much. Empty for messages the relay makes.
    Charge charge;

    WsMessage() = default;
    WsMessage(WsKind k, std::string d, Charge c = {}) : kind(k), data(std::move(d)), charge(std::move(c)) {}
    static WsMessage text(std::string s) { return {WsKind::Text, std::move(s)}; }
    static WsMessage binary(std::string s) { return {WsKind::Binary, std::move(s)}; }
    static WsMessage ping(std::string s = {}) { return {WsKind::Ping, std::move(s)}; }
    static WsMessage close() { return {WsKind::Close, {}}; }
};

class WebSocket {
public:
    struct Impl;
    explicit WebSocket(std::shared_ptr<Impl> impl);
    WebSocket(WebSocket&&) noexcept;
    WebSocket& operator=(WebSocket&&) noexcept;
    WebSocket(const WebSocket&) = delete;
    WebSocket& operator=(const WebSocket&) = delete;
    // Dropping the owner closes the TCP connection (no close frame) and so ends the reader task.
    ~WebSocket();

    // The strand every operation on this socket runs on; the owner's task runs there too.
    Executor executor() const;

    // Starts the one reader: text and binary messages, the pings and pongs the peer sent (answering pings is
    // the WebSocket layer's job), and a final Close when the peer closed. The queue ends after a close
    // frame, a read error or the end of the stream. Call once.
    Receiver<WsMessage> start_reader();

    // Writes one message; Close sends a close frame without a status code and waits briefly for the peer's
    // answer. false when the write failed.
    Task<bool> send(WsMessage msg);
    Task<bool> send_text(std::string s) { return send(WsMessage::text(std::move(s))); }
    Task<bool> send_binary(std::string s) { return send(WsMessage::binary(std::move(s))); }

    // Closes the TCP connection at once, without a close frame.
    void drop();

    const std::string& subprotocol() const;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace rt
