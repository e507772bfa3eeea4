// A server-side WebSocket connection. One reader task per socket (start_reader) feeds a queue; the task
// that owns the WebSocket is its only writer. A read is never raced or cancelled: tasks wait on the reader's
// queue together with their other channels and timers (see rt/select.hpp).
//
// Memory taken from a peer is bounded twice over:
// - Every message the reader queues carries a charge on the socket's read budget (kReadBudget). While the
//   budget is spent the reader pauses before its next read (it is never cancelled), so a peer that sends
//   faster than the bytes are written out further down (a tunnel to a slow host, a slow viewer) is held
//   back by TCP instead of piling up in memory. A paused reader still looks now and then whether the peer
//   has gone (kLeftCheck), so a peer that sends a large message and leaves is not kept until the budget
//   has room. Pings and pongs are not charged; at most one of them waits
//   in the queue at a time (later ones are dropped while it waits: it already counts as the peer's traffic
//   when it is taken).
// - Messages are read frame by frame, and the bytes of messages not yet complete are held against one
//   budget for the whole process (kPartialBudget). A socket whose partial message would take it past that
//   budget is closed (no close frame: the owner is the only writer) and its queue ends; others are not
//   touched. A single message stays limited to kMaxMessage (Beast closes with 1009 beyond it).
// Close frames with a code outside the registered ranges are answered by Beast with 1002.
//
// What a peer can hold by not taking part is bounded in time as well:
// - A write to a peer that stops reading fails once it has made no progress for kSendProgressLimit, and the
//   TCP connection is closed (so the reader ends too): the owner's send returns false and its task ends.
// - The peer's close frame is passed on at once as a Close message; sends fail from then on. The TCP
//   connection goes when the owner drops the socket, or kCloseLimit after the close frames at the latest,
//   even when the peer keeps its side open.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "rt/budget.hpp"
#include "rt/channel.hpp"
#include "rt/runtime.hpp"

namespace rt {

// Bytes of queued messages per socket before its reader pauses: 16 tunnel frames of 64 KiB, enough to keep a
// loopback tunnel streaming at full rate, while a thousand stalled sockets hold at most 1 GiB.
inline constexpr std::size_t kReadBudget = 1024 * 1024;
// Bytes of incomplete messages, all sockets together: four messages of the largest size at once, so a few
// peers trickling huge messages cannot make the relay hold gigabytes before any of it is delivered.
inline constexpr std::size_t kPartialBudget = 64 * 1024 * 1024;
// The largest message (set on every upgraded socket).
inline constexpr std::size_t kMaxMessage = 16 * 1024 * 1024;
// A write to the peer that makes no progress for this long fails and drops the connection. Progress is each
// write to the socket taking some bytes, not a whole message: a peer that reads even a few hundred bytes a
// second frees send-buffer space far more often, while one that stops reading holds its owner (and the
// target or session behind it) for this long only.
inline constexpr std::chrono::seconds kSendProgressLimit{20};
// The closing handshake: how long the peer has to answer our close frame, and to end the TCP connection
// after the close frames. A client's end comes within a round trip; one that keeps its side open is dropped.
inline constexpr std::chrono::seconds kCloseLimit{5};

// Bytes of incomplete messages held by all readers now (for tests and diagnostics).
std::size_t partial_bytes_in_use();

enum class WsKind { Text, Binary, Ping, Pong, Close };

class WsBufferPool;

struct WsMessage {
    WsKind kind = WsKind::Text;
    std::string data;
    // For a message from the peer: its bytes held against the socket's read budget until the message is
    // destroyed, so the reader pauses while a slow consumer (here or behind any queue it travels through)
    // still holds too much. Empty for messages the relay makes.
    Charge charge;

    WsMessage() = default;
    WsMessage(WsKind k, std::string d, Charge c = {}, std::shared_ptr<WsBufferPool> recycle = nullptr)
        : kind(k), data(std::move(d)), charge(std::move(c)), recycle_(std::move(recycle)) {}
    // A copy is a message of its own: its bytes go back to no pool.
    WsMessage(const WsMessage& o) : kind(o.kind), data(o.data), charge(o.charge) {}
    WsMessage(WsMessage&&) noexcept = default;
    WsMessage& operator=(const WsMessage& o) { return *this = WsMessage(o); }
    WsMessage& operator=(WsMessage&& o) noexcept;
    // Hands `data` (unless it was moved out) back to the pool it came from.
    ~WsMessage();
    static WsMessage text(std::string s) { return {WsKind::Text, std::move(s)}; }
    static WsMessage binary(std::string s) { return {WsKind::Binary, std::move(s)}; }
    static WsMessage ping(std::string s = {}) { return {WsKind::Ping, std::move(s)}; }
    static WsMessage close() { return {WsKind::Close, {}}; }

private:
    void hand_back();
    std::shared_ptr<WsBufferPool> recycle_;
};

// The buffers of one producer's messages, used again: a WebSocket reader reads each message straight into
// the string the message then keeps, and a message gives it back when it is destroyed, so a busy socket
// neither copies nor allocates per message. The spares are few: kMaxSpareBytes of capacity in all, none
// larger, the bound the reader's own buffer had when messages were copied out of it. They are not charged
// to the producer's budget: a spare is made just when a consumer lets go of a message, and charging it
// would take back the very room a producer waiting on a spent budget needs. Shared between the producer and
// its messages, on any thread.
class WsBufferPool {
public:
    // Capacity of the spares, all together; also the largest buffer kept (one that grew for a large
    // message is let go).
    static constexpr std::size_t kMaxSpareBytes = 256 * 1024;
    static std::shared_ptr<WsBufferPool> make() { return std::make_shared<WsBufferPool>(); }
    // A string to overwrite: a spare (its length and bytes are what its last message left) when one is
    // kept, else an empty one.
    std::string take();
    void give_back(std::string bytes);
    // Spare capacity held now (for tests).
    std::size_t spare_bytes() const;

private:
    mutable std::mutex m_;
    std::vector<std::string> spares_;  // guarded by m_
    std::size_t spare_bytes_ = 0;      // guarded by m_
};

inline WsMessage::~WsMessage() {
    hand_back();
}

inline WsMessage& WsMessage::operator=(WsMessage&& o) noexcept {
    if (this != &o) {
        hand_back();
        kind = o.kind;
        data = std::move(o.data);
        charge = std::move(o.charge);
        recycle_ = std::move(o.recycle_);
    }
    return *this;
}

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
    // the WebSocket layer's job), and a final Close as soon as the peer's close frame is read. The queue
    // ends after a close frame (once the closing handshake is over, within kCloseLimit), a read error or the
    // end of the stream. Call once.
    Receiver<WsMessage> start_reader();

    // Writes one message; Close sends a close frame without a status code and waits for the peer's answer
    // (kCloseLimit at most). false when the write failed, made no progress for kSendProgressLimit (the
    // connection is then closed), or the peer has sent its close frame.
    Task<bool> send(WsMessage msg);
    Task<bool> send_text(std::string s) { return send(WsMessage::text(std::move(s))); }
    Task<bool> send_binary(std::string s) { return send(WsMessage::binary(std::move(s))); }
    // One binary message of bytes the caller keeps (alive until the send completes), so a byte pipe can
    // send straight from its read buffer.
    Task<bool> send_binary_view(std::string_view bytes);

    // Closes the TCP connection at once, without a close frame.
    void drop();

    // True while the reader waits for its budget: the peer's earlier bytes are still held further down, so
    // the relay, not the peer, is the slow side (a silence check must not count this time against it).
    bool reader_held_back() const;
    // True once the peer's close frame has been read or the reader has ended (the peer failed or went):
    // nothing more will come from it.
    bool reader_ended() const;
    // True once the reader has seen the peer end or break the TCP connection (not a close handshake), also
    // while it was held back by its budget: the peer has gone, whatever is still queued from it.
    bool peer_left() const;
    // The peer's IP address as text ("" when it cannot be told).
    std::string peer_address() const;

    const std::string& subprotocol() const;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace rt
