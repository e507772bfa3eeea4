// Blocking descriptor I/O for tests that play the peer of a relay socket by hand.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace test_io {

// A TCP connection to 127.0.0.1:port: the descriptor, or -1 when it could not connect. With SOCK_NONBLOCK in
// `flags` a connect still in progress counts as made.
inline int connect_loopback(std::uint16_t port, int flags = 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 &&
        !((flags & SOCK_NONBLOCK) != 0 && errno == EINPROGRESS)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Writes all of it; false once the peer has gone. A socket is written without SIGPIPE.
inline bool write_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == ENOTSOCK) w = ::write(fd, p, n);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Reads exactly n bytes; false at the end of the stream or an error first.
inline bool read_exact(int fd, char* p, std::size_t n) {
    while (n > 0) {
        ssize_t r = ::read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

}  // namespace test_io
