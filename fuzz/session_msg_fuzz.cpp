// Fuzzes the control frames of /v1/session (the first message and the later resize frames): any text gives
// a message or a failure with a message, never a crash, and a message that is read must read back the same
// from the JSON written for it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "rt/json.hpp"
#include "ws.hpp"

namespace {

using rt::json::OJson;

OJson to_object(const ws::ClientMsg& msg) {
    OJson j = OJson::object();
    if (const auto* c = std::get_if<ws::Connect>(&msg)) {
        j["type"] = "connect";
        j["session_id"] = c->session_id;
        j["account_id"] = c->account_id;
        j["host"] = c->host;
        j["port"] = c->port;
        j["username"] = c->username;
        j["password"] = c->password;
        j["cols"] = c->cols;
        j["rows"] = c->rows;
    } else if (const auto* a = std::get_if<ws::Attach>(&msg)) {
        j["type"] = "attach";
        j["session_id"] = a->session_id;
    } else {
        const auto& r = std::get<ws::Resize>(msg);
        j["type"] = "resize";
        j["cols"] = r.cols;
        j["rows"] = r.rows;
    }
    return j;
}

bool same(const ws::ClientMsg& a, const ws::ClientMsg& b) {
    if (a.index() != b.index()) return false;
    if (const auto* c = std::get_if<ws::Connect>(&a)) {
        const auto& o = std::get<ws::Connect>(b);
        return c->session_id == o.session_id && c->account_id == o.account_id && c->host == o.host &&
               c->port == o.port && c->username == o.username && c->password == o.password &&
               c->cols == o.cols && c->rows == o.rows;
    }
    if (const auto* at = std::get_if<ws::Attach>(&a))
        return at->session_id == std::get<ws::Attach>(b).session_id;
    const auto& r = std::get<ws::Resize>(a);
    const auto& o = std::get<ws::Resize>(b);
    return r.cols == o.cols && r.rows == o.rows;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto msg = ws::parse_client_msg(text);
    if (!msg) {
        if (msg.error().message.empty()) __builtin_trap();
        return 0;
    }
    auto back = ws::parse_client_msg(rt::json::dump(to_object(*msg)));
    if (!back || !same(*back, *msg)) __builtin_trap();
    return 0;
}
