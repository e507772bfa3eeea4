// Fuzzes what a browser sends the brokered terminal: the upgrade request's query (read as a query string,
// then as the connect query) and its text frames. Any input gives a value or a failure with a message,
// never a crash; a connect query or a resize frame that is read must read back the same from the text
// written for it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "broker_routes.hpp"
#include "fuzz_support.hpp"
#include "rt/http.hpp"
#include "rt/json.hpp"

namespace {

using fuzz_support::percent_encode;

void connect_query(std::string_view text) {
    auto query = rt::http::parse_query(text);
    if (!query) return;
    auto read = broker_routes::ConnectQuery::from_query(*query);
    if (!read) {
        if (read.error().message.empty()) __builtin_trap();
        return;
    }
    const std::string again = "rows=" + std::to_string(read->rows) +
                              "&session_id=" + percent_encode(read->session_id) +
                              "&cols=" + std::to_string(read->cols);
    auto reparsed = rt::http::parse_query(again);
    if (!reparsed) __builtin_trap();
    auto back = broker_routes::ConnectQuery::from_query(*reparsed);
    if (!back || back->session_id != read->session_id || back->cols != read->cols || back->rows != read->rows)
        __builtin_trap();
}

void client_frame(std::string_view text) {
    auto msg = broker_routes::parse_client_msg(text);
    if (!msg) {
        if (msg.error().message.empty()) __builtin_trap();
        return;
    }
    const auto& size = std::get<broker_routes::Resize>(*msg);
    rt::json::OJson j = rt::json::OJson::object();
    j["type"] = "resize";
    j["cols"] = size.cols;
    j["rows"] = size.rows;
    auto back = broker_routes::parse_client_msg(rt::json::dump(j));
    if (!back) __builtin_trap();
    const auto& again = std::get<broker_routes::Resize>(*back);
    if (again.cols != size.cols || again.rows != size.rows) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    connect_query(text);
    client_frame(text);
    return 0;
}
