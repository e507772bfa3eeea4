// The operating system's error texts, from an errno and from an I/O error code, in the one form the relay's
// failure texts use; and the TCP socket options.
#include "rt/os.hpp"

#include <boost/asio/error.hpp>
#include <cerrno>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using boost::system::error_code;

TEST(OsErrorText, AnErrnoGetsItsNumber) {
    EXPECT_EQ(rt::os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(rt::os_error_text(ECONNREFUSED), "Connection refused (os error 111)");
}

TEST(IoErrorText, OperatingSystemErrorsTheEndOfTheStreamAndOthers) {
    namespace error = boost::asio::error;
    struct Case {
        error_code ec;
        std::optional<std::string_view> end_of_stream;
        rt::OsNumber number;
        std::string want;
    };
    const std::vector<Case> cases = {
        {error::connection_reset, std::nullopt, rt::OsNumber::shown,
         "Connection reset by peer (os error 104)"},
        {error::connection_reset, "the end", rt::OsNumber::omitted, "Connection reset by peer"},
        {make_error_code(boost::system::errc::broken_pipe), std::nullopt, rt::OsNumber::shown,
         "Broken pipe (os error 32)"},
        {error::eof, "failed to fill whole buffer", rt::OsNumber::shown, "failed to fill whole buffer"},
        {error::eof, "end of stream", rt::OsNumber::omitted, "end of stream"},
        // Not the operating system's: its own message, with or without a name for the end.
        {error::eof, std::nullopt, rt::OsNumber::shown, "End of file"},
        {error::host_not_found, "end of stream", rt::OsNumber::shown, "Host not found (authoritative)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rt::io_error_text(c.ec, c.end_of_stream, c.number), c.want) << c.ec.message();
}

// The socket options every TCP connection of the relay gets from the one place: no-delay, and keepalive
// with the probe count given or left to the system.
TEST(SocketOptions, NoDelayAndKeepaliveWithOrWithoutACount) {
    const auto option = [](int fd, int level, int name) {
        int value = -1;
        socklen_t len = sizeof value;
        EXPECT_EQ(::getsockopt(fd, level, name, &value, &len), 0);
        return value;
    };
    for (std::optional<int> probes : {std::optional<int>(), std::optional<int>(4)}) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        const int system_count = option(fd, IPPROTO_TCP, TCP_KEEPCNT);
        EXPECT_EQ(option(fd, SOL_SOCKET, SO_KEEPALIVE), 0);
        rt::set_no_delay(fd);
        rt::set_keepalive(fd, probes);
        EXPECT_NE(option(fd, IPPROTO_TCP, TCP_NODELAY), 0);
        EXPECT_NE(option(fd, SOL_SOCKET, SO_KEEPALIVE), 0);
        EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_KEEPIDLE), 60);
        EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_KEEPINTVL), 15);
        EXPECT_EQ(option(fd, IPPROTO_TCP, TCP_KEEPCNT), probes.value_or(system_count));
        ::close(fd);
    }
    // Not a socket: nothing to set, and nothing to report.
    rt::set_no_delay(-1);
    rt::set_keepalive(-1, 4);
}

}  // namespace
