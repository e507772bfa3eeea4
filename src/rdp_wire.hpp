// The messages of the brokered RDP WebSocket between the relay and its canvas client, the relay's side and
// the client's control messages (the client's input events are decoded by broker_rdp_routes).
//
// Screen updates go out as binary frame batches: the changed rectangles' RGBA pixels (8 bits each of red,
// green, blue, alpha, rows from the top), which is what a browser canvas takes, so the browser converts
// nothing; the relay puts them in this order as it copies them out of the desktop image. Little-endian
// throughout:
//
//   batch:     u8 version (1) | u16 count | count rectangle records, back to back
//   rectangle: u16 x | u16 y | u16 w | u16 h | u32 length | length bytes of pixels (w * h * 4)
//
// No padding, no trailer: a batch of n rectangles is exactly 3 + sum(12 + length) bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rt/failure.hpp"

namespace rdp_wire {

inline constexpr std::uint8_t kBatchVersion = 1;
// The count field holds at most this many rectangles.
inline constexpr std::size_t kMaxBatchRects = 65535;
// Longer pasted texts (in UTF-8 bytes) are ignored.
inline constexpr std::size_t kMaxPasteBytes = 16384;

// One changed rectangle of the desktop image.
struct FrameRect {
    std::vector<std::uint8_t> data;  // h rows of w * 4 bytes, RGBA, no padding
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    std::uint16_t w = 0;
    std::uint16_t h = 0;
};

// Where one rectangle's record goes in a batch, and how many pixel bytes follow its header.
struct RectPlace {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    std::uint16_t w = 0;
    std::uint16_t h = 0;
    std::size_t length = 0;
};

// The bytes of a batch of these rectangles: 3 + sum(12 + length).
std::size_t batch_size(std::span<const RectPlace> places);

// `pixels` pixels of blue, green, red and a byte that is not alpha (the RDP client's desktop image: some
// servers leave it 0) into `dst` as red, green, blue and alpha 255, the order of a batch's pixels.
void bgrx_to_rgba(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels);

// Writes a batch into `out` (batch_size bytes) a record at a time: the version and count first, then each
// record's header, the pixels left for the caller to put at the address `add` returns. Nothing is checked
// beyond the count (at most kMaxBatchRects, given at the start).
class BatchWriter {
public:
    BatchWriter(std::uint8_t* out, std::size_t count);
    // The header of the next record; where its `length` pixel bytes go.
    std::uint8_t* add(const RectPlace& place);

private:
    std::uint8_t* at_;
};

// One encoded batch in a buffer of its own. The buffer keeps its allocation when it is reused for a
// smaller batch, so a session whose screen keeps changing allocates (and faults in) no fresh pages per
// frame.
class BatchBuffer {
public:
    // A buffer of `size` bytes whose contents are undefined until written.
    void resize(std::size_t size);
    std::uint8_t* data() { return data_.get(); }
    const std::uint8_t* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    std::span<const std::uint8_t> bytes() const { return {data_.get(), size_}; }

private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};
// A finished batch, shared by whoever still needs its bytes (the socket that writes it, the recording that
// encodes it); the last holder to drop it hands the buffer back to the pool it came from.
using SharedBatch = std::shared_ptr<const BatchBuffer>;

// Free batch buffers kept for reuse, at most kKeptBatchBuffers of them (while the socket writes one batch
// the worker fills the next: one kept buffer makes the pair); any thread may take and hand back.
inline constexpr std::size_t kKeptBatchBuffers = 1;
class BatchPool : public std::enable_shared_from_this<BatchPool> {
public:
    static std::shared_ptr<BatchPool> make();
    // A buffer of `size` bytes, a kept one when there is one; it comes back here when its last holder
    // drops it (or is freed, when the pool has gone or holds enough).
    std::shared_ptr<BatchBuffer> take(std::size_t size);
    // Frees the buffers kept (an idle session holds no frame-sized memory).
    void trim();
    std::size_t kept() const;

private:
    BatchPool() = default;
    void give_back(BatchBuffer* buffer);

    mutable std::mutex m_;
    std::vector<std::unique_ptr<BatchBuffer>> free_;  // guarded by m_
};

// A rectangle of a batch: its place, and its pixels where the batch holds them.
struct RectView {
    std::span<const std::uint8_t> data;  // h rows of w * 4 bytes, RGBA, no padding (when well formed)
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    std::uint16_t w = 0;
    std::uint16_t h = 0;
    RectView() = default;
    RectView(std::span<const std::uint8_t> d, std::uint16_t rx, std::uint16_t ry, std::uint16_t rw,
             std::uint16_t rh)
        : data(d), x(rx), y(ry), w(rw), h(rh) {}
    // NOLINTNEXTLINE(google-explicit-constructor): a rectangle of one's own reads like a batch's
    RectView(const FrameRect& r) : data(r.data), x(r.x), y(r.y), w(r.w), h(r.h) {}
};

// The rectangles of an encoded batch, in order, up to the first record that does not fit in what is left
// (none for another version).
std::vector<RectView> rects_of(std::span<const std::uint8_t> batch);

// The batches of rectangles at `places`, as many as it takes, in order, each of at most kMaxBatchRects
// rectangles (none for an empty list), each in a buffer from `pool` sized in advance. `fill(i, pixels)`
// puts the places[i].length bytes of rectangle i where its batch holds them: the one copy of the pixels.
template <class Fill>
std::vector<SharedBatch> write_batches(BatchPool& pool, std::span<const RectPlace> places, Fill&& fill) {
    std::vector<SharedBatch> out;
    for (std::size_t first = 0; first < places.size(); first += kMaxBatchRects) {
        const auto these = places.subspan(first, std::min(places.size() - first, kMaxBatchRects));
        auto batch = pool.take(batch_size(these));
        BatchWriter writer(batch->data(), these.size());
        for (std::size_t i = 0; i < these.size(); ++i) fill(first + i, writer.add(these[i]));
        out.push_back(std::move(batch));
    }
    return out;
}

// One frame batch of rectangles a caller made itself, in a buffer of its own. An empty list gives the
// 3 bytes 01 00 00. A list longer than kMaxBatchRects does not fit the count field: only its first
// kMaxBatchRects rectangles are encoded (the count always matches what follows, so the batch is never
// malformed).
SharedBatch shared_frame_batch(std::span<const FrameRect> rects);

// ---------------------------------------------------------------------------------------------------------
// Text messages of the relay: compact JSON, "type" first.

// The RDP connection is up; the desktop size it settled on, which later batches paint into.
struct Ready {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
};
// The session is refused or has ended; the last message before the relay closes the connection.
struct Error {
    std::string message;
};
using BrokerRdpServerMsg = std::variant<Ready, Error>;
std::string to_json(const BrokerRdpServerMsg& msg);

// ---------------------------------------------------------------------------------------------------------
// Control messages of the client, tagged by "type". Every listed member is required, others are ignored,
// a member given twice makes the message invalid.

// Accepted and ignored: the desktop keeps the size of "ready".
struct Resize {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
};
// Typed into the remote session (broker_rdp_routes::paste_events) when at most kMaxPasteBytes long.
struct Paste {
    std::string text;
};
using BrokerRdpClientMsg = std::variant<Resize, Paste>;
// The control message in one text message, or why it is not one.
rt::Result<BrokerRdpClientMsg> parse_client_msg(std::string_view text);

// ---------------------------------------------------------------------------------------------------------
// Fast-path input events, as the RDP client library takes them: what the client's input events map to
// (broker_rdp_routes) and what the RDP session sends.

inline constexpr std::uint8_t kKbdRelease = 0x01;
inline constexpr std::uint8_t kKbdExtended = 0x02;

inline constexpr std::uint16_t kPtrWheelNegative = 0x0100;
inline constexpr std::uint16_t kPtrWheel = 0x0200;
inline constexpr std::uint16_t kPtrHWheel = 0x0400;
inline constexpr std::uint16_t kPtrMove = 0x0800;
inline constexpr std::uint16_t kPtrButton1 = 0x1000;  // left
inline constexpr std::uint16_t kPtrButton2 = 0x2000;  // right
inline constexpr std::uint16_t kPtrButton3 = 0x4000;  // middle
inline constexpr std::uint16_t kPtrDown = 0x8000;

struct FpKeyboard {
    std::uint8_t flags = 0;  // kKbdRelease, kKbdExtended
    std::uint8_t code = 0;
    bool operator==(const FpKeyboard&) const = default;
};
struct FpUnicode {
    std::uint8_t flags = 0;  // kKbdRelease
    std::uint16_t code_unit = 0;
    bool operator==(const FpUnicode&) const = default;
};
// The rotation is never negative: WHEEL_NEGATIVE in the flags carries the direction.
struct FpMouse {
    std::uint16_t flags = 0;
    std::int16_t rotation = 0;
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    bool operator==(const FpMouse&) const = default;
};
using FastPathEvent = std::variant<FpKeyboard, FpUnicode, FpMouse>;

}  // namespace rdp_wire
