/*
 * Turns system and Asio errors into text and sets TCP options on sockets. The option setters are
 * best effort: they report no failure to the caller, so a connection goes on without the option.
 */
#include "rt/os.hpp"

#include <boost/asio/error.hpp>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace rt {

std::string os_error_text(int err) {
    char buf[256];
    // GNU strerror_r returns the text (possibly not in buf).
    const char* msg = strerror_r(err, buf, sizeof buf);
    return std::string(msg) + " (os error " + std::to_string(err) + ")";
}

void set_keepalive(int fd, std::optional<int> probes) {
    const int on = 1;
    // The timings below matter only with keepalive on, so they are skipped when it cannot be
    // enabled.
    if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) return;
    const int idle = static_cast<int>(kKeepaliveIdle.count());
    const int interval = static_cast<int>(kKeepaliveInterval.count());
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    // Without a count, the socket keeps the system's default number of probes.
    if (probes) (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &*probes, sizeof *probes);
}

void set_no_delay(int fd) {
    const int on = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

std::string io_error_text(const boost::system::error_code& ec, std::optional<std::string_view> end_of_stream,
                          OsNumber number) {
    if (end_of_stream && ec == boost::asio::error::eof) return std::string(*end_of_stream);
    // Only these two categories carry errno values. Asio's own errors, such as eof, number
    // differently, so os_error_text would describe them wrongly.
    const bool os = ec.category() == boost::system::system_category() ||
                    ec.category() == boost::system::generic_category();
    if (os && number == OsNumber::shown) return os_error_text(ec.value());
    return ec.message();
}

}  // namespace rt
