// The RDP client's cost against a real server: freerdp-shadow-cli on its own Xvfb display, both on loopback.
//
//   1. One idle 1024x768 session: resident memory and threads beyond the idle process (a runtime started,
//      the RDP client library loaded by one earlier session that has ended).
//   2. Pump latency: the root window's colour changes (xsetroot) a number of times; for each full-screen
//      change, the time from the first paint the library finished until pump() returned the rectangles
//      (median and worst), and the time from the change until the whole desktop showed it.
//   3. 32 concurrent sessions against the one server, each on a thread of its own as the relay gives them:
//      all must connect and receive pixels; after they end, memory and descriptors are compared with the
//      idle figures.
//
// Usage: bench_rdp_session [sessions, default 32] [colour changes, default 20]
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <malloc.h>
#include <signal.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "rdp_target.hpp"
#include "rt/runtime.hpp"
#include "test_shadow.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

long status_field(const char* name) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(name) + ":";
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
    return -1;
}
long rss_kib() {
    return status_field("VmRSS");
}
long threads() {
    return status_field("Threads");
}
long descriptors() {
    long n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

int sh(const std::string& cmd) {
    return std::system(cmd.c_str());
}

// The shared RDP server of the tests, and its certificate's fingerprint once it answers a probe.
struct Server {
    test_shadow::ShadowServer shadow;
    std::string fingerprint;

    std::string start() {
        std::string why = shadow.start("bench-rdp");
        if (!why.empty()) return why;
        for (int i = 0; i < 20; ++i) {
            auto fp = rdp_target::probe_certificate({"127.0.0.1", shadow.port(), "alice", std::nullopt},
                                                    dial::Route::direct(), 2s);
            if (fp) {
                fingerprint = *fp;
                return {};
            }
            why = fp.error().message;
            std::this_thread::sleep_for(100ms);
        }
        return "no certificate from the server: " + why;
    }
};

rdp_target::RdpTarget alice(const Server& s) {
    return {"127.0.0.1", s.shadow.port(), "alice", std::string("TESTDOM")};
}

// Pumps for `d`, painting nothing; the number of rectangles, or -1 when the session ended.
long pump_for(rdp_target::RdpSession& s, Clock::duration d) {
    long n = 0;
    const auto until = Clock::now() + d;
    while (Clock::now() < until) {
        auto o = s.pump();
        auto* r = std::get_if<rdp_target::Rectangles>(&o);
        if (r == nullptr) return -1;
        n += static_cast<long>(r->rects.size());
    }
    return n;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    rdp_target::prepare_process();
    std::signal(SIGPIPE, SIG_IGN);
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);  // as the relay does
    const int sessions = argc > 1 ? std::atoi(argv[1]) : 32;
    const int changes = argc > 2 ? std::atoi(argv[2]) : 20;
    std::vector<const char*> programs(test_shadow::kPrograms.begin(), test_shadow::kPrograms.end());
    programs.push_back("/usr/bin/xsetroot");
    for (const char* bin : programs)
        if (::access(bin, X_OK) != 0) {
            std::printf("%s is missing: nothing to measure\n", bin);
            return 1;
        }
    rt::Runtime runtime(std::max(1U, std::thread::hardware_concurrency()), 64);
    runtime.start();
    Server server;
    if (const std::string why = server.start(); !why.empty()) {
        std::printf("the shadow server did not start: %s\n", why.c_str());
        return 1;
    }

    // Warm-up: the library's one-time set-up is part of the idle process.
    {
        auto s =
            rdp_target::connect(alice(server), dial::Route::direct(), "pw", server.fingerprint, 1024, 768);
        if (!s) {
            std::printf("connect failed: %s\n", s.error().message.c_str());
            return 1;
        }
        pump_for(**s, 1s);
    }
    std::this_thread::sleep_for(1s);
    const long idle_rss = rss_kib();
    const long idle_threads = threads();
    const long idle_fds = descriptors();
    std::printf("idle process: RSS %ld KiB, %ld threads, %ld descriptors\n", idle_rss, idle_threads,
                idle_fds);

    // 1 and 2: one session.
    {
        auto stats = std::make_shared<rdp_target::ConnectStats>();
        rdp_target::ConnectOptions options;
        options.stats = stats;
        const auto t0 = Clock::now();
        auto s = rdp_target::connect(alice(server), dial::Route::direct(), "pw", server.fingerprint, 1024,
                                     768, options);
        if (!s) {
            std::printf("connect failed: %s\n", s.error().message.c_str());
            return 1;
        }
        const double connect_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        pump_for(**s, 3s);
        std::printf(
            "one idle 1024x768 session: connect %.0f ms; RSS +%ld KiB, threads +%ld, descriptors +%ld\n",
            connect_ms, rss_kib() - idle_rss, threads() - idle_threads, descriptors() - idle_fds);

        std::vector<double> paint_to_return_us;
        std::vector<double> change_to_screen_ms;
        const char* colours[] = {"#ff0000", "#00ff00", "#0000ff", "#ffffff"};
        for (int i = 0; i < changes; ++i) {
            const std::string colour = colours[i % 4];
            const std::uint8_t want_r = colour == "#ff0000" || colour == "#ffffff" ? 255 : 0;
            const auto started = Clock::now();
            sh("DISPLAY=" + server.shadow.display() + " xsetroot -solid '" + colour + "'");
            // Count the desktop's pixels seen in the new colour until all of it is.
            std::vector<bool> seen(1024 * 768 / 64, false);
            std::size_t tiles = 0;
            const auto until = Clock::now() + 5s;
            std::vector<double> per_pump;
            while (Clock::now() < until && tiles < seen.size()) {
                auto o = (*s)->pump();
                auto* r = std::get_if<rdp_target::Rectangles>(&o);
                if (r == nullptr) break;
                if (!r->rects.empty())
                    per_pump.push_back(static_cast<double>(stats->paint_to_return_ns.load()) / 1000.0);
                for (const auto& rect : r->rects) {
                    if (rect.data.empty() || rect.data[0] != want_r) continue;
                    for (int y = rect.y; y < rect.y + rect.h; y += 8)
                        for (int x = rect.x; x < rect.x + rect.w; x += 8) {
                            const std::size_t k =
                                static_cast<std::size_t>(y / 8) * 128 + static_cast<std::size_t>(x / 8);
                            if (k < seen.size() && !seen[k]) {
                                seen[k] = true;
                                ++tiles;
                            }
                        }
                }
            }
            if (tiles == seen.size())
                change_to_screen_ms.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - started).count());
            paint_to_return_us.insert(paint_to_return_us.end(), per_pump.begin(), per_pump.end());
        }
        std::printf(
            "full-screen changes: %zu of %d complete; change to whole screen median %.1f ms; "
            "paint to return median %.0f us, worst %.0f us (%zu pumps with rectangles)\n",
            change_to_screen_ms.size(), changes, median(change_to_screen_ms), median(paint_to_return_us),
            paint_to_return_us.empty()
                ? 0.0
                : *std::max_element(paint_to_return_us.begin(), paint_to_return_us.end()),
            paint_to_return_us.size());
    }

    // 3: concurrent sessions.
    {
        std::atomic<int> ok{0};
        std::atomic<int> failed{0};
        std::atomic<int> connected{0};
        std::atomic<long> peak_threads{0};
        std::atomic<long> peak_rss{0};
        std::vector<std::thread> workers;
        for (int i = 0; i < sessions; ++i) {
            workers.emplace_back([&, i] {
                std::this_thread::sleep_for(std::chrono::milliseconds(20 * i));
                auto s = rdp_target::connect(alice(server), dial::Route::direct(), "pw", server.fingerprint,
                                             1024, 768);
                if (!s) {
                    std::printf("session %d: %s\n", i, s.error().message.c_str());
                    ++failed;
                    return;
                }
                ++connected;
                const auto until = Clock::now() + 30s;
                while (connected.load() < sessions - failed.load() && Clock::now() < until)
                    pump_for(**s, 100ms);
                const long got = pump_for(**s, 2s);
                long t = threads();
                long r = rss_kib();
                long prev = peak_threads.load();
                while (t > prev && !peak_threads.compare_exchange_weak(prev, t)) {}
                prev = peak_rss.load();
                while (r > prev && !peak_rss.compare_exchange_weak(prev, r)) {}
                if (got >= 0)
                    ++ok;
                else
                    ++failed;
            });
        }
        for (auto& w : workers) w.join();
        std::this_thread::sleep_for(2s);
        std::printf(
            "%d concurrent sessions: %d worked, %d failed; peak RSS +%ld KiB, peak threads +%ld "
            "(the bench's own %d session threads included)\n",
            sessions, ok.load(), failed.load(), peak_rss.load() - idle_rss,
            peak_threads.load() - idle_threads, sessions);
        std::printf("after they ended: RSS %+ld KiB, threads %+ld, descriptors %+ld against idle\n",
                    rss_kib() - idle_rss, threads() - idle_threads, descriptors() - idle_fds);
        ::malloc_trim(0);
        std::printf("after malloc_trim: RSS %+ld KiB against idle\n", rss_kib() - idle_rss);
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            const auto to = std::filesystem::read_symlink(e.path(), ec);
            std::printf("  fd %s -> %s\n", e.path().filename().c_str(), to.c_str());
        }
    }
    return 0;
}
