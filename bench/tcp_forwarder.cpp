// A plain user-space TCP forwarder, the reference for the byte pipes: every accepted connection is joined to
// a new connection to the target, with one thread per direction copying in 64 KiB reads. No framing, no
// event loop: what moving the bytes through a process costs at the least.
//
//   bench_tcp_forwarder <listen port> <target port>      (both on 127.0.0.1; prints "ready" once listening)
#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Copies until the source ends, then ends the destination's sending side.
void pump(int from, int to) {
    std::vector<char> buf(64 * 1024);
    for (;;) {
        const ssize_t n = ::read(from, buf.data(), buf.size());
        if (n <= 0) break;
        for (ssize_t off = 0; off < n;) {
            const ssize_t w = ::write(to, buf.data() + off, static_cast<std::size_t>(n - off));
            if (w <= 0) {
                ::shutdown(from, SHUT_RD);
                ::shutdown(to, SHUT_WR);
                return;
            }
            off += w;
        }
    }
    ::shutdown(to, SHUT_WR);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <listen port> <target port>\n", argv[0]);
        return 2;
    }
    const int target_port = std::atoi(argv[2]);
    const int ls = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopback(std::atoi(argv[1]));
    if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 64) != 0) {
        std::perror("listen");
        return 1;
    }
    std::puts("ready");
    std::fflush(stdout);
    for (;;) {
        const int c = ::accept(ls, nullptr, nullptr);
        if (c < 0) continue;
        const int t = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in ta = loopback(target_port);
        if (::connect(t, reinterpret_cast<sockaddr*>(&ta), sizeof ta) != 0) {
            ::close(c);
            ::close(t);
            continue;
        }
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(t, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread([c, t] {
            std::thread back(pump, t, c);
            pump(c, t);
            back.join();
            ::close(c);
            ::close(t);
        }).detach();
    }
}
