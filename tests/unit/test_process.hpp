// Peer programs for the tests and the benchmarks: started with a log of their own, waited for until they
// listen on loopback, and stopped by their PID. No test framework here: the benchmarks start the same
// peers.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "test_io.hpp"

extern char** environ;

namespace test_process {

// Runs a shell command; its standard output.
inline std::string run_and_read(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    std::array<char, 256> buf{};
    while (std::fgets(buf.data(), buf.size(), p) != nullptr) out += buf.data();
    ::pclose(p);
    return out;
}

// Whether a started program's environment is ours with the given variables put first, or those alone.
enum class Env { added_to_ours, only_these };

// Starts a program with the given environment, its input on /dev/null and its output in `log` (fd 3 may be
// handed on); the child's PID. Everything is prepared before the fork: the runtime's threads are running,
// so the child only calls what is safe after a fork.
inline pid_t start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::filesystem::path& log, int fd3 = -1, Env mode = Env::added_to_ours) {
    const std::string log_path = log.string();
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    if (mode == Env::added_to_ours)
        for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);  // the first of a name wins
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    const int null = ::open("/dev/null", O_RDONLY);
    const int out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(null, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    if (fd3 == 3) ::fcntl(3, F_SETFD, 0);  // dup2 onto itself would keep close-on-exec
    if (fd3 >= 0 && fd3 != 3) ::dup2(fd3, 3);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
}

// Stops the process by its PID: SIGTERM, and SIGKILL when it has not ended within 2 s. Sets `pid` to -1.
inline void stop(pid_t& pid) {
    using namespace std::chrono_literals;
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
}

// A loopback port nobody listened on a moment ago.
inline std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Reads from `fd` until a newline, the end or the time limit; true once the newline has come.
inline bool read_line(int fd, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::array<char, 32> buf{};
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n <= 0) return false;
        if (std::memchr(buf.data(), '\n', static_cast<std::size_t>(n)) != nullptr) return true;
    }
}

// The last 2000 bytes of a program's log.
inline std::string tail_of(const std::filesystem::path& log) {
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.size() > 2000) text = text.substr(text.size() - 2000);
    return text;
}

// Waits up to 15 s (a loaded machine is slow to start a desktop) until `pid` listens on the port: empty, or
// why not, with the end of the program's log.
inline std::string wait_listening(pid_t pid, std::uint16_t port, const std::filesystem::path& log) {
    using namespace std::chrono_literals;
    for (int i = 0; i < 300; ++i) {
        const int fd = test_io::connect_loopback(port);
        if (fd >= 0) {
            ::close(fd);
            return {};
        }
        if (::waitpid(pid, nullptr, WNOHANG) == pid) break;
        std::this_thread::sleep_for(50ms);
    }
    return "not listening on port " + std::to_string(port) + "; its output:\n" + tail_of(log);
}

}  // namespace test_process
