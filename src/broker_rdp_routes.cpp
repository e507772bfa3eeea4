#include "broker_rdp_routes.hpp"

#include <limits>

#include "rt/json.hpp"

namespace broker_rdp_routes {

namespace {

namespace json = rt::json;

std::int16_t req_i16(const json::Json& obj, std::string_view key) {
    const std::int64_t v = json::req_i64(obj, key);
    if (v < std::numeric_limits<std::int16_t>::min() || v > std::numeric_limits<std::int16_t>::max())
        throw json::DecodeError("invalid value for `" + std::string(key) + "`: expected i16");
    return static_cast<std::int16_t>(v);
}

// The next code point of UTF-8 text from `i` (advanced past it); U+FFFD for a byte that does not start a
// valid sequence (overlong forms, surrogates and values beyond U+10FFFF included), which then counts alone.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    constexpr char32_t kReplacement = 0xFFFD;
    const auto byte = [&s](std::size_t at) { return static_cast<unsigned char>(s[at]); };
    const unsigned char b0 = byte(i);
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        ++i;
        return kReplacement;
    }
    if (s.size() - i < len) {
        ++i;
        return kReplacement;
    }
    for (std::size_t k = 1; k < len; ++k) {
        const unsigned char b = byte(i + k);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return kReplacement;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return kReplacement;
    }
    i += len;
    return cp;
}

void type_unit(std::vector<FastPathEvent>& out, std::uint16_t unit) {
    out.emplace_back(FpUnicode{0, unit});
    out.emplace_back(FpUnicode{kKbdRelease, unit});
}

}  // namespace

rt::Result<RdpInputJsEvent> parse_input_event(std::string_view text) {
    return json::decode(text, [](const json::Json& j) -> RdpInputJsEvent {
        json::expect_object(j);
        const std::string type = json::req_string(j, "type");
        if (type == "key")
            return KeyEvent{json::req_u16(j, "scancode"), json::req_bool(j, "extended"),
                            json::req_bool(j, "pressed")};
        if (type == "mouseMove") return MouseMoveEvent{json::req_u16(j, "x"), json::req_u16(j, "y")};
        if (type == "mouseButton")
            return MouseButtonEvent{json::req_string(j, "button"), json::req_bool(j, "pressed"),
                                    json::req_u16(j, "x"), json::req_u16(j, "y")};
        if (type == "mouseWheel")
            return MouseWheelEvent{req_i16(j, "delta"), json::req_bool(j, "horizontal"),
                                   json::req_u16(j, "x"), json::req_u16(j, "y")};
        throw json::DecodeError("unknown variant `" + type +
                                "`, expected one of `key`, `mouseMove`, `mouseButton`, `mouseWheel`");
    });
}

std::optional<FastPathEvent> convert_input(RdpInputJsEvent event) {
    if (const auto* key = std::get_if<KeyEvent>(&event)) {
        std::uint8_t flags = 0;
        if (!key->pressed) flags |= kKbdRelease;
        if (key->extended) flags |= kKbdExtended;
        return FpKeyboard{flags, static_cast<std::uint8_t>(key->scancode & 0xff)};
    }
    if (const auto* move = std::get_if<MouseMoveEvent>(&event)) return FpMouse{kPtrMove, 0, move->x, move->y};
    if (const auto* button = std::get_if<MouseButtonEvent>(&event)) {
        std::uint16_t flags = 0;
        if (button->button == "left")
            flags = kPtrButton1;
        else if (button->button == "right")
            flags = kPtrButton2;
        else if (button->button == "middle")
            flags = kPtrButton3;
        else
            return std::nullopt;
        if (button->pressed) flags |= kPtrDown;
        return FpMouse{flags, 0, button->x, button->y};
    }
    const auto& wheel = std::get<MouseWheelEvent>(event);
    std::uint16_t flags = wheel.horizontal ? kPtrHWheel : kPtrWheel;
    std::int16_t rotation = wheel.delta;
    if (wheel.delta < 0) {
        flags |= kPtrWheelNegative;
        // The magnitude; -32768 has none in 16 bits and gives the largest there is.
        rotation = wheel.delta == std::numeric_limits<std::int16_t>::min()
                       ? std::numeric_limits<std::int16_t>::max()
                       : static_cast<std::int16_t>(-wheel.delta);
    }
    return FpMouse{flags, rotation, wheel.x, wheel.y};
}

std::vector<FastPathEvent> paste_events(std::string_view text) {
    std::vector<FastPathEvent> out;
    out.reserve(text.size() * 2);
    for (std::size_t i = 0; i < text.size();) {
        // CR LF is one CR: the Enter key of the remote side.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            type_unit(out, u'\r');
            i += 2;
            continue;
        }
        const char32_t cp = next_code_point(text, i);
        if (cp < 0x10000) {
            type_unit(out, static_cast<std::uint16_t>(cp));
        } else {
            const char32_t v = cp - 0x10000;
            type_unit(out, static_cast<std::uint16_t>(0xD800 + (v >> 10)));
            type_unit(out, static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF)));
        }
    }
    return out;
}

}  // namespace broker_rdp_routes

// =========================================================================================================
// Recordings

#include "rdp_recorder.hpp"
#include "rt/log.hpp"
#include "rt/runtime.hpp"

namespace broker_rdp_routes {

namespace {

spdlog::logger& recordings_logger() {
    return rt::log::get("broker_rdp_routes");
}

constexpr std::string_view kNoSuchRecording = "no such recording";
constexpr std::string_view kCouldNotRead = "could not read recording";

}  // namespace

rt::Task<rt::http::Reply> list_recordings(std::shared_ptr<const broker_routes::BrokerState> state,
                                          rt::http::Context& ctx) {
    namespace http = rt::http;
    auto guarded = broker_routes::verify_vault_admin_ticket(ctx, state->trust_pubkey);
    if (auto* r = std::get_if<http::Response>(&guarded)) co_return std::move(*r);
    const auto& claims = std::get<broker_ticket::TicketClaims>(guarded);
    const std::string& vault = claims.vault_id;
    // Directory reads may block (a slow disk): never on a worker.
    auto walk = [&state, &vault] { return rdp_recorder::list_recordings(state->recordings_dir, vault); };
    auto list = co_await rt::blocking(walk);
    if (!list) {
        recordings_logger().error("failed to list RDP recordings for vault {}: {}", rt::log::esc(vault),
                                  rt::log::esc(list.error().message));
        co_return http::text(http::Status::internal_server_error, "internal error");
    }
    http::Response r{http::Status::ok, 11};
    r.set(http::bhttp::field::content_type, "application/json");
    r.body() = rdp_recorder::recordings_json(*list);
    co_return r;
}

rt::Task<rt::http::Reply> download_recording(std::shared_ptr<const broker_routes::BrokerState> state,
                                             rt::http::Context& ctx) {
    namespace http = rt::http;
    auto guarded = broker_routes::verify_vault_admin_ticket(ctx, state->trust_pubkey);
    if (auto* r = std::get_if<http::Response>(&guarded)) co_return std::move(*r);
    const auto& claims = std::get<broker_ticket::TicketClaims>(guarded);
    const std::string& vault = claims.vault_id;
    const std::string& passphrase = state->broker_passphrase();
    const std::string record_text(ctx.param("record_id").value_or(""));
    const std::string filename(ctx.param("filename").value_or(""));
    auto refuse = [&](const std::string& why) {
        recordings_logger().error("failed to read RDP recording {}/{}/{}: {}", rt::log::esc(vault),
                                  rt::log::esc(record_text), rt::log::esc(filename), rt::log::esc(why));
        return http::text(http::Status::bad_request, std::string(kCouldNotRead));
    };
    // Only a UUID, a name of digits and the suffix, and the ticket's vault make the path: nothing a request
    // sends can point outside the vault's directory.
    const auto record = broker_store::Uuid::parse(record_text);
    if (!record) co_return refuse("record_id is not a valid UUID");
    if (!rdp_recorder::is_recording_name(filename)) co_return refuse("invalid recording filename");
    auto read = [&state, &vault, &record, &filename] {
        return rdp_recorder::read_recording_file(state->recordings_dir, vault, *record, filename);
    };
    auto bytes = co_await rt::blocking(read);
    if (!bytes) co_return refuse(bytes.error().message);
    if (!*bytes) co_return http::text(http::Status::not_found, std::string(kNoSuchRecording));
    // One Argon2id run and the decryption of the whole file: a long computation.
    auto decode = [&bytes, &passphrase] {
        auto decoded = rdp_recorder::decode_recording(**bytes, passphrase);
        bytes->reset();  // the file's bytes go as soon as they are decrypted
        return decoded;
    };
    auto decoded = co_await rt::background(decode);
    if (!decoded) co_return refuse(decoded.error().message);
    if (decoded->cut_off_last)
        recordings_logger().warn(
            "RDP recording {}/{}/{} ends in an incomplete line: answered up to its last complete line ({} "
            "lines)",
            rt::log::esc(vault), rt::log::esc(record_text), rt::log::esc(filename), decoded->lines);
    http::Response r{http::Status::ok, 11};
    r.set(http::bhttp::field::content_type, "application/octet-stream");
    r.body() = std::move(decoded->body);
    co_return r;
}

rt::http::Router recording_routes(std::shared_ptr<const broker_routes::BrokerState> state) {
    rt::http::Router r;
    r.get("/v1/broker/rdp/recordings",
          [state](rt::http::Context& ctx) { return list_recordings(state, ctx); });
    r.get("/v1/broker/rdp/recordings/:record_id/:filename",
          [state](rt::http::Context& ctx) { return download_recording(state, ctx); });
    return r;
}

}  // namespace broker_rdp_routes
