// The composition root: reads the configuration, creates every shared store and state record once, starts
// the periodic tasks, assembles the route table and serves until SIGINT.
#pragma once

#include "rt/failure.hpp"
#include "rt/http.hpp"
#include "rt/runtime.hpp"

namespace startup {

// The start-up body; returns after a graceful shutdown, or the first start-up failure.
rt::Task<rt::Result<void>> run_relay();

// Completes once SIGINT has been received (a failed registration counts as the signal).
rt::Task<void> shutdown_signal();

// GET /healthz.
rt::http::Router health_routes();

}  // namespace startup
