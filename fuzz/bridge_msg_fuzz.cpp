// Fuzzes the first message of /v1/bridge: any text gives a client message or none, never a crash, and a
// message that is read must read back the same from its object form and from its array form.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "bridge.hpp"
#include "rt/json.hpp"

namespace {

using rt::json::OJson;

OJson text_or_null(const std::optional<std::string>& s) {
    return s ? OJson(*s) : OJson(nullptr);
}

// The object form with the fields after "type", and the array form with the kind first.
std::pair<OJson, OJson> forms(const bridge::ClientMsg& msg) {
    OJson obj = OJson::object();
    OJson arr = OJson::array();
    if (const auto* h = std::get_if<bridge::HostRegister>(&msg)) {
        obj["type"] = "host_register";
        obj["id"] = text_or_null(h->id);
        obj["password"] = text_or_null(h->password);
        arr = {"host_register", text_or_null(h->id), text_or_null(h->password)};
    } else if (const auto* v = std::get_if<bridge::ViewerConnect>(&msg)) {
        obj["type"] = "viewer_connect";
        obj["id"] = v->id;
        obj["password"] = v->password;
        arr = {"viewer_connect", v->id, v->password};
    } else {
        const auto& k = std::get<bridge::HostKickViewer>(msg);
        obj["type"] = "host_kick_viewer";
        obj["id"] = k.id;
        obj["password"] = k.password;
        arr = {"host_kick_viewer", k.id, k.password};
    }
    return {obj, arr};
}

bool same(const bridge::ClientMsg& a, const bridge::ClientMsg& b) {
    if (a.index() != b.index()) return false;
    if (const auto* h = std::get_if<bridge::HostRegister>(&a)) {
        const auto& o = std::get<bridge::HostRegister>(b);
        return h->id == o.id && h->password == o.password;
    }
    if (const auto* v = std::get_if<bridge::ViewerConnect>(&a)) {
        const auto& o = std::get<bridge::ViewerConnect>(b);
        return v->id == o.id && v->password == o.password;
    }
    const auto& k = std::get<bridge::HostKickViewer>(a);
    const auto& o = std::get<bridge::HostKickViewer>(b);
    return k.id == o.id && k.password == o.password;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto msg = bridge::parse_client_msg(text);
    if (!msg) return 0;
    auto [obj, arr] = forms(*msg);
    for (const auto& form : {obj, arr}) {
        auto back = bridge::parse_client_msg(rt::json::dump(form));
        if (!back || !same(*back, *msg)) __builtin_trap();
    }
    return 0;
}
