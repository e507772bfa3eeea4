// Fuzzes what a request to the brokered VNC routes brings: the provisioning body (read as strict JSON, then
// as the body) and the pipe's query (read as a query string, then as the VNC query). Any input gives a value
// or a failure with a message, never a crash; a body that is read reads back the same from its object form
// and from its array form; the query is refused exactly when it names `session_id` twice, and otherwise
// carries the value the query string gave.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "broker_vnc_routes.hpp"
#include "rt/http.hpp"
#include "rt/json.hpp"

namespace {

using rt::json::OJson;
namespace vnc = broker_vnc_routes;

template <class T>
OJson or_null(const std::optional<T>& v) {
    return v ? OJson(*v) : OJson(nullptr);
}

bool same(const vnc::ProvisionBody& a, const vnc::ProvisionBody& b) {
    return a.record_id == b.record_id && a.target_host == b.target_host && a.target_port == b.target_port &&
           a.via_agent_id == b.via_agent_id && a.via_agent_password == b.via_agent_password;
}

void provision_body(std::string_view text) {
    auto parsed = rt::json::parse_strict(text);
    if (!parsed) return;
    auto body = vnc::ProvisionBody::from_json(*parsed);
    if (!body) {
        if (body.error().message.empty()) __builtin_trap();
        return;
    }
    OJson obj = OJson::object();
    obj["record_id"] = body->record_id;
    obj["target_host"] = body->target_host;
    obj["target_port"] = body->target_port;
    obj["via_agent_id"] = or_null(body->via_agent_id);
    obj["via_agent_password"] = or_null(body->via_agent_password);
    OJson arr = OJson::array({body->record_id, body->target_host, body->target_port,
                              or_null(body->via_agent_id), or_null(body->via_agent_password)});
    for (const auto& form : {obj, arr}) {
        auto again = rt::json::parse_strict(rt::json::dump(form));
        if (!again) __builtin_trap();
        auto back = vnc::ProvisionBody::from_json(*again);
        if (!back || !same(*back, *body)) __builtin_trap();
    }
}

void pipe_query(std::string_view text) {
    auto query = rt::http::parse_query(text);
    if (!query) return;
    auto q = vnc::VncQuery::from_query(*query);
    const auto named = query->count("session_id");
    if (!q) {
        if (q.error().message.empty() || named < 2) __builtin_trap();
        return;
    }
    if (named > 1 || q->session_id.has_value() != (named == 1)) __builtin_trap();
    if (q->session_id && *q->session_id != query->find("session_id")->second) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    provision_body(text);
    pipe_query(text);
    return 0;
}
