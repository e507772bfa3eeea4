/*
 * Encodes rectangles of RGBA pixels into little-endian binary batches, reads such batches back,
 * and converts the JSON control messages. Sizes come first: batch_size fixes the exact byte count,
 * a buffer of that size is obtained, and BatchWriter then moves one cursor through it without
 * checking bounds, so the writer must get the same places in the same order. Buffers taken from a
 * BatchPool travel as shared pointers whose deleter hands them back; the pool's mutex guards only
 * its free list, never the bytes of a batch.
 */
#include "rdp_wire.hpp"

#include <algorithm>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "rt/json.hpp"

namespace rdp_wire {

namespace {

std::uint8_t* put_u16(std::uint8_t* out, std::uint16_t v) {
    out[0] = static_cast<std::uint8_t>(v & 0xff);
    out[1] = static_cast<std::uint8_t>(v >> 8);
    return out + 2;
}

std::uint8_t* put_u32(std::uint8_t* out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>((v >> (8 * i)) & 0xff);
    return out + 4;
}

std::uint16_t get_u16(const std::uint8_t* in) {
    return static_cast<std::uint16_t>(in[0] | (in[1] << 8));
}

std::uint32_t get_u32(const std::uint8_t* in) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | in[i];
    return v;
}

// The length comes from the data itself, not from w * h * 4, so the size computed, the header
// written and the bytes copied agree even for a rectangle whose data does not match its
// dimensions.
std::vector<RectPlace> places_of(std::span<const FrameRect> rects) {
    std::vector<RectPlace> places;
    places.reserve(rects.size());
    for (const auto& r : rects) places.push_back(RectPlace{r.x, r.y, r.w, r.h, r.data.size()});
    return places;
}

// The batch of these rectangles into `out`, which holds batch_size bytes.
void write_batch(std::uint8_t* out, std::span<const FrameRect> rects, std::span<const RectPlace> places) {
    BatchWriter writer(out, rects.size());
    for (std::size_t i = 0; i < rects.size(); ++i) {
        std::uint8_t* px = writer.add(places[i]);
        // An empty vector may give a null data(), which memcpy must not receive even for zero
        // bytes.
        if (!rects[i].data.empty()) std::memcpy(px, rects[i].data.data(), rects[i].data.size());
    }
}

}  // namespace

void bgrx_to_rgba(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels) {
    std::size_t i = 0;
#if defined(__SSE2__)
    // Four pixels at a time: on a desktop that changes all the time this is the relay's one pass over every
    // pixel it sends.
    const __m128i low = _mm_set1_epi32(0x000000FF);
    // Green is already in its place, so it is only masked; red and blue trade places by 16-bit
    // shifts. The masks also drop the fourth byte, which alpha then replaces.
    const __m128i green = _mm_set1_epi32(0x0000FF00);
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000U));
    for (; i + 4 <= pixels; i += 4) {
        // The unaligned load and store let src and dst start at any address.
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * 4));
        const __m128i red = _mm_and_si128(_mm_srli_epi32(v, 16), low);
        const __m128i blue = _mm_slli_epi32(_mm_and_si128(v, low), 16);
        const __m128i out =
            _mm_or_si128(_mm_or_si128(red, _mm_and_si128(v, green)), _mm_or_si128(blue, alpha));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i * 4), out);
    }
#endif
    // Takes the up to three pixels left over, or all of them without SSE2. Bytes 10 20 30 00 load
    // as 0x00302010, swap to 0x10203000, shift to 0x00102030 and are stored as 30 20 10 FF.
    for (; i < pixels; ++i) {
        std::uint32_t bgrx = 0;
        std::memcpy(&bgrx, src + i * 4, 4);
        // Little-endian B,G,R,X as a word is 0xXXRRGGBB; R,G,B,255 is 0xFFBBGGRR.
        const std::uint32_t rgba = (__builtin_bswap32(bgrx) >> 8) | 0xFF000000U;
        std::memcpy(dst + i * 4, &rgba, 4);
    }
}

// Rectangles of 2x1 and 1x1 pixels give 3 + (12 + 8) + (12 + 4) = 39 bytes.
std::size_t batch_size(std::span<const RectPlace> places) {
    std::size_t size = 3;
    for (const auto& p : places) size += 12 + p.length;
    return size;
}

BatchWriter::BatchWriter(std::uint8_t* out, std::size_t count) : at_(out) {
    *at_++ = kBatchVersion;
    // The cast keeps 16 bits, so a count of 65536 would be written as 0; callers split or cut
    // their lists to kMaxBatchRects beforehand.
    at_ = put_u16(at_, static_cast<std::uint16_t>(count));
}

std::uint8_t* BatchWriter::add(const RectPlace& place) {
    at_ = put_u16(at_, place.x);
    at_ = put_u16(at_, place.y);
    at_ = put_u16(at_, place.w);
    at_ = put_u16(at_, place.h);
    // The relay's rectangles are at most 65535 * 65535 * 4 bytes only in theory: a desktop is far smaller,
    // so the length always fits.
    at_ = put_u32(at_, static_cast<std::uint32_t>(place.length));
    std::uint8_t* pixels = at_;
    // Steps over the pixels before they are written. The returned address stays good after later
    // add calls, because the buffer does not move.
    at_ += place.length;
    return pixels;
}

// Growing discards the old contents and a smaller size keeps the capacity. The allocation comes
// before any member changes, so if it throws the buffer is as it was.
void BatchBuffer::resize(std::size_t size) {
    if (size > capacity_) {
        data_ = std::make_unique_for_overwrite<std::uint8_t[]>(size);
        capacity_ = size;
    }
    size_ = size;
}

std::shared_ptr<BatchPool> BatchPool::make() {
    return std::shared_ptr<BatchPool>(new BatchPool());
}

std::shared_ptr<BatchBuffer> BatchPool::take(std::size_t size) {
    std::unique_ptr<BatchBuffer> buffer;
    {
        std::lock_guard lk(m_);
        // The kept buffer that fits best: the smallest large enough, else the largest.
        auto best = free_.end();
        // With kept capacities 100, 300 and 200, a request for 150 takes the 200, and one for 400
        // takes the 300, which resize then replaces.
        for (auto it = free_.begin(); it != free_.end(); ++it) {
            const bool fits = (*it)->capacity() >= size;
            if (best == free_.end()) {
                best = it;
                continue;
            }
            const bool best_fits = (*best)->capacity() >= size;
            if ((fits && (!best_fits || (*it)->capacity() < (*best)->capacity())) ||
                (!fits && !best_fits && (*it)->capacity() > (*best)->capacity()))
                best = it;
        }
        if (best != free_.end()) {
            buffer = std::move(*best);
            free_.erase(best);
        }
    }
    if (!buffer) buffer = std::make_unique<BatchBuffer>();
    // Done after the lock is released, so a large allocation does not hold up other threads.
    buffer->resize(size);
    // A weak reference lets the pool go while batches are still out. It needs the pool to be owned
    // by a shared_ptr, which make() ensures.
    std::weak_ptr<BatchPool> home = weak_from_this();
    auto back = [home](BatchBuffer* b) {
        if (auto pool = home.lock())
            pool->give_back(b);
        else
            delete b;  // NOLINT(cppcoreguidelines-owning-memory): the shared pointer's own buffer
    };
    return {buffer.release(), std::move(back)};
}

void BatchPool::give_back(BatchBuffer* buffer) {
    // Declared before the lock, so a surplus buffer is freed only after the mutex is released.
    std::unique_ptr<BatchBuffer> owned(buffer);
    std::lock_guard lk(m_);
    if (free_.size() < kKeptBatchBuffers) free_.push_back(std::move(owned));
}

void BatchPool::trim() {
    // Outlives the lock for the same reason. Buffers still in use are untouched and may be kept
    // again when they return.
    std::vector<std::unique_ptr<BatchBuffer>> dropped;
    std::lock_guard lk(m_);
    dropped.swap(free_);
}

std::size_t BatchPool::kept() const {
    std::lock_guard lk(m_);
    return free_.size();
}

// The views point into the batch, so its bytes must outlive them. The length is not compared with
// w * h * 4.
std::vector<RectView> rects_of(std::span<const std::uint8_t> batch) {
    std::vector<RectView> out;
    if (batch.size() < 3 || batch[0] != kBatchVersion) return out;
    const std::size_t count = get_u16(batch.data() + 1);
    std::size_t at = 3;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // `at` never passes the end, so these subtractions cannot wrap; adding an untrusted length
        // to `at` instead could overflow where size_t has 32 bits.
        if (batch.size() - at < 12) break;
        const std::uint8_t* h = batch.data() + at;
        const std::size_t length = get_u32(h + 8);
        if (batch.size() - at - 12 < length) break;
        out.emplace_back(batch.subspan(at + 12, length), get_u16(h), get_u16(h + 2), get_u16(h + 4),
                         get_u16(h + 6));
        at += 12 + length;
    }
    return out;
}

SharedBatch shared_frame_batch(std::span<const FrameRect> rects) {
    // Cut before the places are made, so count, size and contents all describe the same
    // rectangles.
    rects = rects.first(std::min(rects.size(), kMaxBatchRects));
    const auto places = places_of(rects);
    auto buffer = std::make_shared<BatchBuffer>();
    buffer->resize(batch_size(places));
    write_batch(buffer->data(), rects, places);
    return buffer;
}

std::string to_json(const BrokerRdpServerMsg& msg) {
    rt::json::OJson j = rt::json::OJson::object();
    if (const auto* ready = std::get_if<Ready>(&msg)) {
        j["type"] = "ready";
        j["width"] = ready->width;
        j["height"] = ready->height;
    } else {
        j["type"] = "error";
        // A further alternative in the variant would also land in this branch and make std::get
        // throw.
        j["message"] = std::get<Error>(msg).message;
    }
    return rt::json::dump(j);
}

rt::Result<BrokerRdpClientMsg> parse_client_msg(std::string_view text) {
    namespace json = rt::json;
    return json::decode(text, [](const json::Json& j) -> BrokerRdpClientMsg {
        json::expect_object(j);
        const std::string type = json::req_string(j, "type");
        // Braces evaluate left to right, so width is read, and can fail, before height.
        if (type == "resize") return Resize{json::req_u16(j, "width"), json::req_u16(j, "height")};
        // The text is passed on at any length; kMaxPasteBytes is not applied here.
        if (type == "paste") return Paste{json::req_string(j, "text")};
        throw json::DecodeError("unknown variant `" + type + "`, expected `resize` or `paste`");
    });
}

}  // namespace rdp_wire
