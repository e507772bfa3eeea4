// Fuzzes what a request to the brokered RDP routes brings: the upgrade request's query (read as a query
// string, then as the connect query) and the provisioning body (read as strict JSON, then as the body).
// Any input gives a value or a failure with a message, never a crash; a connect query that is read reads
// back the same from the text written for it, and the desktop it asks for is never below 640 x 480.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "broker_rdp_routes.hpp"
#include "fuzz_support.hpp"
#include "rt/http.hpp"
#include "rt/json.hpp"

namespace {

using fuzz_support::percent_encode;
namespace rdp = broker_rdp_routes;

void connect_query(std::string_view text) {
    auto query = rt::http::parse_query(text);
    if (!query) return;
    auto read = rdp::ConnectQuery::from_query(*query);
    if (!read) {
        if (read.error().message.empty()) __builtin_trap();
        return;
    }
    const auto size = rdp::desktop_size(*read);
    if (size.width < rdp::kMinWidth || size.height < rdp::kMinHeight) __builtin_trap();
    if (size.width != read->width && read->width >= rdp::kMinWidth) __builtin_trap();
    const std::string again = "height=" + std::to_string(read->height) +
                              "&session_id=" + percent_encode(read->session_id) +
                              "&width=" + std::to_string(read->width);
    auto reparsed = rt::http::parse_query(again);
    if (!reparsed) __builtin_trap();
    auto back = rdp::ConnectQuery::from_query(*reparsed);
    if (!back || back->session_id != read->session_id || back->width != read->width ||
        back->height != read->height)
        __builtin_trap();
}

void provision_body(std::string_view text) {
    auto parsed = rt::json::parse_strict(text);
    if (!parsed) return;
    auto body = rdp::ProvisionBody::from_json(*parsed);
    if (!body && body.error().message.empty()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    connect_query(text);
    provision_body(text);
    // What the socket does with a text message: never a crash, at most one event or a paste's worth.
    if (auto events = rdp::input_of_text(text); events && events->size() > 2 * rdp_wire::kMaxPasteBytes)
        __builtin_trap();
    return 0;
}
