#include "rt/os.hpp"

#include <cstring>

namespace rt {
std::string os_error_text(int err) {
    char buf[256];
    // GNU strerror_r returns the text (possibly not in buf).
    const char* msg = strerror_r(err, buf, sizeof buf);
    return std::string(msg) + " (os error " + std::to_string(err) + ")";
}
}  // namespace rt
