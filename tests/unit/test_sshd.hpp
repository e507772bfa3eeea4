// A real OpenSSH server on a loopback port for the tests of modules that hold SSH connections: its own
// configuration, host key, pid file and log in a temporary directory, and a password account created for
// the test suite and removed afterwards (tests run as root). Started once per suite, stopped by its PID.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "ssh_target.hpp"
#include "test_files.hpp"
#include "test_support.hpp"

namespace test_sshd {

using namespace std::chrono_literals;

// Runs a shell command; its standard output.
inline std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
    return out;
}

class RealServer : public ::testing::Test {
protected:
    static inline std::string dir;
    static inline std::string user;
    static inline std::string password;
    static inline std::string fingerprint;
    static inline std::uint16_t port = 0;
    static inline pid_t sshd = -1;

    static void SetUpTestSuite() {
        if (!test_support::installed("/usr/sbin/sshd")) return;  // each test says so in SetUp
        char templ[] = "/tmp/zrs-ssh-unit-XXXXXX";
        dir = ::mkdtemp(templ);
        std::mt19937_64 rng{std::random_device{}()};
        char name[32];
        std::snprintf(name, sizeof name, "zrsu%08x", static_cast<unsigned>(rng()));
        user = name;
        password = "pw-" + std::to_string(rng());
        run("useradd -m -s /bin/bash " + user);
        run("echo '" + user + ":" + password + "' | chpasswd");
        run("printf \"PS1='$ '\\n\" > /home/" + user + "/.bashrc");
        run("ssh-keygen -q -t ed25519 -N '' -f " + dir + "/host_key");
        fingerprint = run("ssh-keygen -l -E sha256 -f " + dir +
                          "/host_key.pub | cut -d' ' -f2 | cut -c8- | tr -d '\\n'");
        {
            boost::asio::io_context io;
            boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
            port = probe.local_endpoint().port();
        }
        std::ofstream(dir + "/sshd_config") << "ListenAddress 127.0.0.1\nPort " << port << "\nHostKey " << dir
                                            << "/host_key\nPidFile " << dir << "/sshd.pid\n"
                                            << "PasswordAuthentication yes\nKbdInteractiveAuthentication no\n"
                                            << "UsePAM no\nPrintMotd no\nLogLevel VERBOSE\n";
        ::mkdir("/run/sshd", 0755);
        sshd = ::fork();
        if (sshd == 0) {
            std::string cfg = dir + "/sshd_config";
            std::string log = dir + "/sshd.log";
            ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-f", cfg.c_str(), "-E", log.c_str(), nullptr);
            ::_exit(127);
        }
        for (int i = 0; i < 100; ++i) {
            boost::asio::io_context io;
            boost::asio::ip::tcp::socket s(io);
            boost::system::error_code ec;
            s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
            if (!ec) return;
            std::this_thread::sleep_for(50ms);
        }
    }
    void SetUp() override {
        test_support::need_programs({"/usr/sbin/sshd"}, "no real SSH server to log in to");
    }
    static void TearDownTestSuite() {
        if (dir.empty()) return;
        if (sshd > 0) {
            ::kill(sshd, SIGTERM);
            ::waitpid(sshd, nullptr, 0);
        }
        run("userdel -r -f " + user + " 2>/dev/null");
        run("rm -rf " + dir);
    }
    static ssh_target::TargetHost target() { return {"127.0.0.1", port, user}; }
    static std::string sshd_log() { return test_files::read_file(dir + "/sshd.log"); }
};

}  // namespace test_sshd
