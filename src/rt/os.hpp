// Operating-system error texts in the form operators see in the relay's messages:
// "No such file or directory (os error 2)".
#pragma once

#include <boost/system/error_code.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace rt {

std::string os_error_text(int err);

// TCP keepalive timing for connections that may sit idle for long: the first probe after this much silence,
// then one every interval.
inline constexpr std::chrono::seconds kKeepaliveIdle{60};
inline constexpr std::chrono::seconds kKeepaliveInterval{15};

// Switches on TCP keepalive on the connected socket with the timing above and `probes` unanswered probes
// before the connection counts as dead (none: the system's count). Failures are ignored: the socket works
// without keepalive, as it did before.
void set_keepalive(int fd, std::optional<int> probes);

// Switches off send coalescing (TCP no-delay); a failure is ignored, it only costs latency.
void set_no_delay(int fd);

// Whether an error code's text carries the "(os error N)" suffix. The browser RDP path has always shown the
// bare text of the operating system's errors; every other reader shows the number.
enum class OsNumber { shown, omitted };

// An I/O error code as failure texts give it: an operating-system error (system or generic category) as
// os_error_text words it (or its bare text, with OsNumber::omitted); the end of the stream, which is no
// operating-system error, as `end_of_stream` when the reader names it; any other by its own message.
std::string io_error_text(const boost::system::error_code& ec,
                          std::optional<std::string_view> end_of_stream = std::nullopt,
                          OsNumber number = OsNumber::shown);

}  // namespace rt
