#include "rdp_wire.hpp"

#include <algorithm>

#include "rt/json.hpp"

namespace rdp_wire {

namespace {

void put_u16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>(v >> 8);
}

void put_u32(std::string& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((v >> shift) & 0xff);
}

}  // namespace

std::string encode_frame_batch(std::span<const FrameRect> rects) {
    rects = rects.first(std::min(rects.size(), kMaxBatchRects));
    std::size_t size = 3;
    for (const auto& r : rects) size += 12 + r.data.size();
    std::string out;
    out.reserve(size);
    out += static_cast<char>(kBatchVersion);
    put_u16(out, static_cast<std::uint16_t>(rects.size()));
    for (const auto& r : rects) {
        put_u16(out, r.x);
        put_u16(out, r.y);
        put_u16(out, r.w);
        put_u16(out, r.h);
        // The relay's rectangles are at most 65535 * 65535 * 4 bytes only in theory: a desktop is far
        // smaller, so the length always fits.
        put_u32(out, static_cast<std::uint32_t>(r.data.size()));
        out.append(reinterpret_cast<const char*>(r.data.data()), r.data.size());
    }
    return out;
}

std::vector<std::string> encode_frame_batches(std::span<const FrameRect> rects) {
    std::vector<std::string> out;
    do {
        const std::size_t n = std::min(rects.size(), kMaxBatchRects);
        out.push_back(encode_frame_batch(rects.first(n)));
        rects = rects.subspan(n);
    } while (!rects.empty());
    return out;
}

std::string to_json(const BrokerRdpServerMsg& msg) {
    rt::json::OJson j = rt::json::OJson::object();
    if (const auto* ready = std::get_if<Ready>(&msg)) {
        j["type"] = "ready";
        j["width"] = ready->width;
        j["height"] = ready->height;
    } else {
        j["type"] = "error";
        j["message"] = std::get<Error>(msg).message;
    }
    return rt::json::dump(j);
}

rt::Result<BrokerRdpClientMsg> parse_client_msg(std::string_view text) {
    namespace json = rt::json;
    return json::decode(text, [](const json::Json& j) -> BrokerRdpClientMsg {
        json::expect_object(j);
        const std::string type = json::req_string(j, "type");
        if (type == "resize") return Resize{json::req_u16(j, "width"), json::req_u16(j, "height")};
        if (type == "paste") return Paste{json::req_string(j, "text")};
        throw json::DecodeError("unknown variant `" + type + "`, expected `resize` or `paste`");
    });
}

}  // namespace rdp_wire
