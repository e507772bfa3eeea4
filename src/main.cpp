// zembrask-relay-server: takes no arguments; configured from the environment.
#include <csignal>
#include <cstdio>
#include <future>
#include <malloc.h>
#include <openssl/ssl.h>

#include "rt/log.hpp"
#include "rt/runtime.hpp"
#include "startup.hpp"

int main() {
    // A peer that goes away mid-write must give an error on that socket, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Every key derivation takes 19 MiB. A fixed mmap threshold hands such blocks back to the system when
    // they are freed; glibc would otherwise raise the threshold after the first one and keep them in the
    // heap of whichever blocking thread ran it.
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);

    std::optional<rt::Runtime> runtime;
    try {
        runtime.emplace();
    } catch (const std::exception&) {
        std::fputs("Failed building the Runtime\n", stderr);
        std::abort();
    }
    OPENSSL_init_ssl(0, nullptr);  // the process-wide TLS provider; the outcome is not examined
    rt::log::init();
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
