// A real RDP server for the tests and the benchmarks of the RDP client: freerdp-shadow-cli sharing an Xvfb
// display of its own, both on loopback only, NLA against a SAM file of one account (alice / pw, domain
// TESTDOM). Both programs are stopped by their PID and the directory removed when the server is dropped.
// No test framework here: the benchmarks start the same server.
#pragma once

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <unistd.h>

#include "test_process.hpp"

namespace test_shadow {

// The programs the server needs, for the caller's check that they are installed.
inline constexpr std::array<const char*, 3> kPrograms = {"/usr/bin/Xvfb", "/usr/bin/freerdp-shadow-cli",
                                                         "/usr/bin/winpr-hash"};

class ShadowServer {
public:
    static constexpr const char* kUser = "alice";
    static constexpr const char* kPassword = "pw";
    static constexpr const char* kDomain = "TESTDOM";

    ShadowServer() = default;
    ShadowServer(const ShadowServer&) = delete;
    ShadowServer& operator=(const ShadowServer&) = delete;
    ~ShadowServer() {
        stop_server();
        test_process::stop(xvfb_);
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }

    // Starts both programs in a new directory under /tmp named after `tag`: empty once the RDP server
    // listens, or why it did not start, with the ends of the programs' logs.
    std::string start(std::string_view tag) {
        using namespace std::chrono_literals;
        std::string templ =
            (std::filesystem::temp_directory_path() / (std::string(tag) + "-XXXXXX")).string();
        if (::mkdtemp(templ.data()) == nullptr)
            return "no temporary directory: " + std::string(std::strerror(errno));
        dir_ = templ;
        std::filesystem::create_directories(dir_ / "home");
        if (std::system(("/usr/bin/winpr-hash -u " + std::string(kUser) + " -p " + kPassword + " -d " +
                         kDomain + " -f sam > " + (dir_ / "sam").string())
                            .c_str()) != 0)
            return "winpr-hash could not write the SAM file";

        // Other X servers on this machine may share the abstract socket names without sharing /tmp, where
        // the lock files are: a display that looked free can be taken. Each attempt takes a random high
        // display and starts over when either program ends early.
        std::string why;
        for (int attempt = 0; attempt < 3; ++attempt) {
            stop_server();
            test_process::stop(xvfb_);
            const std::string display = std::to_string(200 + std::random_device{}() % 700);
            std::array<int, 2> pipe_fds{};
            if (::pipe2(pipe_fds.data(), O_CLOEXEC) != 0)
                return "no pipe: " + std::string(std::strerror(errno));
            // Xvfb writes the display number to fd 3 once it accepts clients.
            xvfb_ = test_process::start(
                {"/usr/bin/Xvfb", ":" + display, "-displayfd", "3", "-screen", "0", "1024x768x24",
                 "-nolisten", "tcp", "-nolisten", "unix", "-listen", "local"},
                {}, dir_ / "xvfb.log", pipe_fds[1]);
            ::close(pipe_fds[1]);
            // The whole line, newline included: Xvfb writes the number and the newline apart, and treats a
            // failed write as fatal, so a pipe closed after the number alone kills the display it announced.
            const bool ready = test_process::read_line(pipe_fds[0], 5s);
            ::close(pipe_fds[0]);
            if (!ready) {
                why = "Xvfb did not start on :" + display + "; its output:\n" +
                      test_process::tail_of(dir_ / "xvfb.log");
                continue;
            }
            display_ = ":" + display;
            port_ = test_process::free_port();
            // Nothing of the caller's environment but PATH: the server's settings come from its HOME alone.
            const char* path = std::getenv("PATH");
            shadow_ = test_process::start(
                {"/usr/bin/freerdp-shadow-cli", "/bind-address:127.0.0.1", "/port:" + std::to_string(port_),
                 "/sec:nla", "/sam-file:" + (dir_ / "sam").string()},
                {"PATH=" + std::string(path != nullptr ? path : "/usr/bin:/bin"),
                 "HOME=" + (dir_ / "home").string(), "DISPLAY=" + display_},
                dir_ / "shadow.log", -1, test_process::Env::only_these);
            why = test_process::wait_listening(shadow_, port_, dir_ / "shadow.log");
            if (why.empty()) return {};
            why =
                "freerdp-shadow-cli " + why + "\nXvfb's output:\n" + test_process::tail_of(dir_ / "xvfb.log");
        }
        return why;
    }

    // Stops the RDP server alone; the display stays.
    void stop_server() { test_process::stop(shadow_); }

    // The directory (the server's HOME is its "home", where it keeps its certificate), the display and port.
    const std::filesystem::path& dir() const { return dir_; }
    const std::string& display() const { return display_; }
    std::uint16_t port() const { return port_; }

private:
    std::filesystem::path dir_;
    std::string display_;
    std::uint16_t port_ = 0;
    pid_t xvfb_ = -1;
    pid_t shadow_ = -1;
};

}  // namespace test_shadow
