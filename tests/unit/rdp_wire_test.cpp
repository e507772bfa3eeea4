// The frame batch bytes, the relay's text messages and the client's control messages of brokered RDP.
#include "rdp_wire.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using rdp_wire::FrameRect;

std::string bytes_of(const rdp_wire::SharedBatch& batch) {
    return {reinterpret_cast<const char*>(batch->data()), batch->size()};
}

std::string hex(const std::string& bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) out += ' ';
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

TEST(FrameBatch, EncodesTheExactBytes) {
    struct Case {
        const char* name;
        std::vector<FrameRect> rects;
        std::string want;
    };
    const Case cases[] = {
        {"empty list", {}, "01 00 00"},
        {"one pixel",
         {FrameRect{{0x0A, 0x0B, 0x0C, 0x0D}, 5, 6, 1, 1}},
         "01 01 00 05 00 06 00 01 00 01 00 04 00 00 00 0A 0B 0C 0D"},
        {"little-endian fields, rectangles in list order",
         {FrameRect{{1, 2, 3, 4, 5, 6, 7, 8}, 0x1234, 0xABCD, 2, 1}, FrameRect{{}, 0xFFFF, 0, 0, 0}},
         "01 02 00 "
         "34 12 CD AB 02 00 01 00 08 00 00 00 01 02 03 04 05 06 07 08 "
         "FF FF 00 00 00 00 00 00 00 00 00 00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hex(bytes_of(rdp_wire::shared_frame_batch(c.rects))), c.want) << c.name;
}

TEST(FrameBatch, ALengthBeyond65535RectanglesIsCutOrSplitNeverMalformed) {
    std::vector<FrameRect> rects(rdp_wire::kMaxBatchRects + 1);
    for (std::size_t i = 0; i < rects.size(); ++i) rects[i].x = static_cast<std::uint16_t>(i);
    rects.back().data = {9, 9, 9, 9};
    rects.back().y = 77;

    // One batch holds the first 65535 and says so.
    const std::string cut = bytes_of(rdp_wire::shared_frame_batch(rects));
    EXPECT_EQ(cut.size(), 3 + 12 * rdp_wire::kMaxBatchRects);
    EXPECT_EQ(hex(cut.substr(0, 3)), "01 FF FF");

    // Split, as the relay sends a frame: the same rectangles in order, the last one alone in a second
    // batch, each pixel put where its batch holds it.
    auto pool = rdp_wire::BatchPool::make();
    const auto split = [&](std::span<const FrameRect> list) {
        std::vector<rdp_wire::RectPlace> places;
        for (const auto& r : list) places.push_back({r.x, r.y, r.w, r.h, r.data.size()});
        std::vector<std::string> out;
        for (const auto& b : rdp_wire::write_batches(*pool, places, [&](std::size_t i, std::uint8_t*px) {
                 std::copy(list[i].data.begin(), list[i].data.end(), px);
             }))
            out.push_back(bytes_of(b));
        return out;
    };
    const auto batches = split(rects);
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0], cut);
    EXPECT_EQ(hex(batches[1]), "01 01 00 FF FF 4D 00 00 00 00 00 04 00 00 00 09 09 09 09");

    // A list that fits is one batch, the same as a batch of its own; an empty one sends nothing.
    const std::vector<FrameRect> few(rects.end() - 3, rects.end());
    EXPECT_EQ(split(few), std::vector<std::string>{bytes_of(rdp_wire::shared_frame_batch(few))});
    EXPECT_TRUE(split({}).empty());
}

// What the recording reads back out of a batch is what was put in, and a batch cut short or of another
// version gives only the records that are whole.
TEST(FrameBatch, ReadsBackItsRectanglesUpToTheFirstThatDoesNotFit) {
    const std::vector<FrameRect> rects = {FrameRect{{1, 2, 3, 4, 5, 6, 7, 8}, 0x1234, 0xABCD, 2, 1},
                                          FrameRect{{}, 0xFFFF, 0, 0, 0},
                                          FrameRect{{9, 9, 9, 9}, 3, 4, 1, 1}};
    const auto batch = rdp_wire::shared_frame_batch(rects);
    const auto whole = rdp_wire::rects_of(batch->bytes());
    ASSERT_EQ(whole.size(), rects.size());
    for (std::size_t i = 0; i < rects.size(); ++i) {
        EXPECT_EQ(whole[i].x, rects[i].x) << i;
        EXPECT_EQ(whole[i].y, rects[i].y) << i;
        EXPECT_EQ(whole[i].w, rects[i].w) << i;
        EXPECT_EQ(whole[i].h, rects[i].h) << i;
        EXPECT_EQ(std::vector<std::uint8_t>(whole[i].data.begin(), whole[i].data.end()), rects[i].data) << i;
    }
    EXPECT_EQ(rdp_wire::rects_of(batch->bytes().first(batch->size() - 1)).size(), 2u);  // last record short
    EXPECT_EQ(rdp_wire::rects_of(batch->bytes().first(3 + 12 + 8 + 5)).size(), 1u);     // header short
    std::vector<std::uint8_t> other(batch->bytes().begin(), batch->bytes().end());
    other[0] = 2;
    EXPECT_TRUE(rdp_wire::rects_of(other).empty());
}

// Batch buffers come back to their pool when the last holder drops them and are handed out again with
// their allocation; the pool keeps only a few, and none once trimmed or after it has gone.
TEST(BatchPool, ReusesBuffersItGotBack) {
    auto pool = rdp_wire::BatchPool::make();
    auto first = pool->take(4096);
    ASSERT_EQ(first->size(), 4096u);
    const std::uint8_t* where = first->data();
    rdp_wire::SharedBatch shared = first;
    first.reset();
    EXPECT_EQ(pool->kept(), 0u);  // still held
    shared.reset();
    ASSERT_EQ(pool->kept(), 1u);
    auto again = pool->take(100);  // smaller: the same allocation
    EXPECT_EQ(again->data(), where);
    EXPECT_EQ(again->size(), 100u);
    EXPECT_EQ(pool->kept(), 0u);

    std::vector<std::shared_ptr<rdp_wire::BatchBuffer>> many;
    for (std::size_t i = 0; i < rdp_wire::kKeptBatchBuffers + 2; ++i) many.push_back(pool->take(64));
    many.clear();
    EXPECT_EQ(pool->kept(), rdp_wire::kKeptBatchBuffers);
    pool->trim();
    EXPECT_EQ(pool->kept(), 0u);

    auto orphan = pool->take(64);
    pool.reset();
    orphan.reset();  // freed, not handed back to a pool that has gone
}

// Every pixel comes out as red, green, blue, 255 whatever its fourth byte, for lengths that end inside and
// outside a group of four, and nothing beyond the last pixel is written.
TEST(PixelCopy, TurnsBlueGreenRedIntoRedGreenBlueOpaque) {
    for (const std::size_t pixels : {0, 1, 3, 4, 5, 8, 19}) {
        std::vector<std::uint8_t> src(pixels * 4);
        for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(i * 37 + 11);
        if (pixels > 0) src[3] = 0;  // a server that leaves the fourth byte 0
        std::vector<std::uint8_t> dst(pixels * 4 + 4, 0xAB);
        rdp_wire::bgrx_to_rgba(src.data(), dst.data(), pixels);
        for (std::size_t p = 0; p < pixels; ++p) {
            const std::uint8_t* s = &src[p * 4];
            const std::vector<std::uint8_t> want{s[2], s[1], s[0], 255};
            EXPECT_EQ(std::vector<std::uint8_t>(dst.begin() + p * 4, dst.begin() + p * 4 + 4), want)
                << pixels << " pixels, pixel " << p;
        }
        EXPECT_EQ(dst[pixels * 4], 0xAB) << pixels << " pixels";
    }
}

TEST(ServerMessages, AreCompactJsonWithTypeFirst) {
    EXPECT_EQ(rdp_wire::to_json(rdp_wire::Ready{1024, 768}), R"({"type":"ready","width":1024,"height":768})");
    EXPECT_EQ(rdp_wire::to_json(rdp_wire::Ready{65535, 0}), R"({"type":"ready","width":65535,"height":0})");
    EXPECT_EQ(rdp_wire::to_json(rdp_wire::Error{"certificate mismatch \xe2\x80\x94 \"quoted\"\n"}),
              "{\"type\":\"error\",\"message\":\"certificate mismatch \xe2\x80\x94 \\\"quoted\\\"\\n\"}");
}

TEST(ClientMessages, ResizeAndPasteAreReadStrictly) {
    struct Case {
        const char* text;
        std::string want;  // "resize WxH", "paste <text>", or "invalid"
    };
    const Case cases[] = {
        {R"({"type":"resize","width":800,"height":600})", "resize 800x600"},
        {R"({"height":0,"width":65535,"type":"resize","dpi":2})", "resize 65535x0"},
        {R"({"type":"paste","text":"line\r\nnext \u00e9"})", "paste line\r\nnext \xc3\xa9"},
        {R"({"type":"paste","text":""})", "paste "},
        {R"({"type":"resize","width":800})", "invalid"},
        {R"({"type":"resize","width":65536,"height":600})", "invalid"},
        {R"({"type":"resize","width":-1,"height":600})", "invalid"},
        {R"({"type":"resize","width":800.0,"height":600})", "invalid"},
        {R"({"type":"resize","width":"800","height":600})", "invalid"},
        {R"({"type":"resize","width":800,"height":600,"width":801})", "invalid"},
        {R"({"type":"paste","type":"paste","text":"x"})", "invalid"},
        {R"({"type":"paste","text":null})", "invalid"},
        {R"({"type":"paste","text":7})", "invalid"},
        {R"({"type":"Paste","text":"x"})", "invalid"},
        {R"({"type":"key","scancode":30,"extended":false,"pressed":true})", "invalid"},
        {R"({"text":"x"})", "invalid"},
        {R"(["paste","x"])", "invalid"},
        {R"({"type":"paste","text":"x"} trailing)", "invalid"},
        {"", "invalid"},
    };
    for (const auto& c : cases) {
        auto msg = rdp_wire::parse_client_msg(c.text);
        std::string got = "invalid";
        if (msg) {
            if (const auto* r = std::get_if<rdp_wire::Resize>(&*msg))
                got = "resize " + std::to_string(r->width) + "x" + std::to_string(r->height);
            else
                got = "paste " + std::get<rdp_wire::Paste>(*msg).text;
        } else {
            EXPECT_FALSE(msg.error().message.empty()) << c.text;
        }
        EXPECT_EQ(got, c.want) << c.text;
    }
}

}  // namespace
