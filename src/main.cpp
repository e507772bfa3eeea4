// zembrask-relay-server: takes no arguments; configured from the environment.
#include <csignal>
#include <cstdio>
#include <future>
#include <malloc.h>
#include <sys/resource.h>

#include "rdp_target.hpp"
#include "rt/log.hpp"
#include "rt/runtime.hpp"
#include "startup.hpp"

namespace {

// Every connection, WebSocket and SSH or agent stream holds a descriptor, and the usual soft limit (1024)
// would cap the relay far below what the machine allows: the soft limit goes up to the hard limit, which
// only the administrator sets. Returns the limit in force afterwards (0 when it could not be read).
rlim_t raise_descriptor_limit() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
    if (rl.rlim_cur < rl.rlim_max) {
        rlimit raised = rl;
        raised.rlim_cur = rl.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
    }
    return rl.rlim_cur;
}

}  // namespace

int main() {
    // First, while this is the only thread: the environment the RDP client library would read is fixed.
    rdp_target::prepare_process();
    // A peer that goes away mid-write must give an error on that socket, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Likewise a recording that reaches the file-size limit (ulimit -f): its write fails and that
    // recording stops, the relay goes on.
    std::signal(SIGXFSZ, SIG_IGN);
    // Every key derivation takes 19 MiB. A fixed mmap threshold hands such blocks back to the system when
    // they are freed; glibc would otherwise raise the threshold after the first one and keep them in the
    // heap of whichever blocking thread ran it.
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
    // Fixing that threshold also fixes the trim threshold at its 128 KiB default. The RDP client library
    // allocates every bitmap's compressed data anew and frees it after the frame, several MiB a frame on a
    // busy desktop: with 128 KiB each frame's frees gave the pages back to the system and the next frame
    // faulted them in again (a twentieth of a session's CPU). A heap keeps up to 16 MiB free at its top.
    mallopt(M_TRIM_THRESHOLD, 16 * 1024 * 1024);
    // Before anything opens descriptors; logged once logging is set up.
    const rlim_t descriptors = raise_descriptor_limit();

    std::optional<rt::Runtime> runtime;
    try {
        runtime.emplace();
    } catch (const std::exception&) {
        std::fputs("Failed building the Runtime\n", stderr);
        std::abort();
    }
    rt::log::init();
    if (descriptors == RLIM_INFINITY)
        rt::log::get("").info("descriptor limit: unlimited");
    else
        rt::log::get("").info("descriptor limit: {}", static_cast<unsigned long long>(descriptors));
    runtime->start();

    std::promise<rt::Result<void>> done;
    auto outcome = done.get_future();
    boost::asio::co_spawn(rt::new_strand(), startup::run_relay(),
                          [&done](std::exception_ptr e, rt::Result<void> r) {
                              if (e) {
                                  try {
                                      std::rethrow_exception(e);
                                  } catch (const std::exception& ex) { r = rt::Failure(ex.what()); }
                              }
                              done.set_value(std::move(r));
                          });
    rt::Result<void> result = outcome.get();
    // Every remaining task is dropped; blocking work already running is waited for.
    runtime->shutdown();
    spdlog::shutdown();
    std::fflush(stdout);
    if (!result) {
        std::fprintf(stderr, "Error: %s\n", result.error().report().c_str());
        std::fflush(stderr);
        std::_Exit(1);
    }
    std::_Exit(0);
}
