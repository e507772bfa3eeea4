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
#include "test_process.hpp"
#include "test_support.hpp"

namespace test_sshd {

using namespace std::chrono_literals;

using test_process::run_and_read;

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
        run_and_read("useradd -m -s /bin/bash " + user);
        run_and_read("echo '" + user + ":" + password + "' | chpasswd");
        run_and_read("printf \"PS1='$ '\\n\" > /home/" + user + "/.bashrc");
        run_and_read("ssh-keygen -q -t ed25519 -N '' -f " + dir + "/host_key");
        fingerprint = run_and_read("ssh-keygen -l -E sha256 -f " + dir +
                                   "/host_key.pub | cut -d' ' -f2 | cut -c8- | tr -d '\\n'");
        port = test_process::free_port();
        std::ofstream(dir + "/sshd_config") << "ListenAddress 127.0.0.1\nPort " << port << "\nHostKey " << dir
                                            << "/host_key\nPidFile " << dir << "/sshd.pid\n"
                                            << "PasswordAuthentication yes\nKbdInteractiveAuthentication no\n"
                                            << "UsePAM no\nPrintMotd no\nLogLevel VERBOSE\n";
        ::mkdir("/run/sshd", 0755);
        sshd =
            test_process::start({"/usr/sbin/sshd", "-D", "-f", dir + "/sshd_config", "-E", dir + "/sshd.log"},
                                {}, dir + "/sshd.out");
        // Each test fails on its own when the server is not there; this says why.
        const std::string why = test_process::wait_listening(sshd, port, dir + "/sshd.log");
        if (!why.empty()) std::fprintf(stderr, "sshd %s\n", why.c_str());
    }
    void SetUp() override {
        test_support::need_programs({"/usr/sbin/sshd"}, "no real SSH server to log in to");
    }
    static void TearDownTestSuite() {
        if (dir.empty()) return;
        test_process::stop(sshd);
        run_and_read("userdel -r -f " + user + " 2>/dev/null");
        run_and_read("rm -rf " + dir);
    }
    static ssh_target::TargetHost target() { return {"127.0.0.1", port, user}; }
    static std::string sshd_log() { return test_files::read_file(dir + "/sshd.log"); }
};

}  // namespace test_sshd
