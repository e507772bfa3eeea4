// Fuzzes the reading of request header values from raw head bytes: a value found lies inside the head,
// never spans a line end, and the item splitter never leaves a comma or outer blank in an item.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rt/headers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // First line: the field name to look for; the rest: the head.
    auto nl = text.find('\n');
    std::string_view name = text.substr(0, nl);
    std::string_view head = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    bool folded = false;
    if (auto v = rt::http::raw_field_value(head, name, &folded)) {
        if (v->data() < head.data() || v->data() + v->size() > head.data() + head.size()) std::abort();
        if (v->find("\r\n") != std::string_view::npos) std::abort();
        if (folded) std::abort();
        for (auto item : rt::http::split_items(*v)) {
            if (item.find(',') != std::string_view::npos) std::abort();
            if (!item.empty() &&
                (item.front() == ' ' || item.back() == ' ' || item.front() == '\t' || item.back() == '\t'))
                std::abort();
        }
    }
    (void)rt::http::is_websocket_key(head);
    (void)rt::http::bearer_matches(head, name);
    return 0;
}
