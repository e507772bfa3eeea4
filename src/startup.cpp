#include "startup.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <sys/stat.h>

#include "config.hpp"
#include "rt/log.hpp"
#include "rt/os.hpp"

namespace startup {

namespace http = rt::http;

rt::Task<void> shutdown_signal() {
    boost::asio::signal_set signals(co_await boost::asio::this_coro::executor);
    boost::system::error_code ec;
    signals.add(SIGINT, ec);
    if (!ec) co_await signals.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    rt::log::get("").info("shutdown signal received");
}

http::Router health_routes() {
    http::Router r;
    r.get("/healthz", [](http::Context&) -> rt::Task<http::Reply> {
        co_return http::text(http::Status::ok, "ok");
    });
    return r;
}

rt::Result<void> create_dir_all(const std::string& path) {
    if (path.empty()) return rt::fail(rt::os_error_text(ENOENT));
    std::string partial;
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (partial.empty() || partial == "/") continue;
        if (::mkdir(partial.c_str(), 0777) == 0) continue;
        int err = errno;
        struct stat st {};
        if (err == EEXIST && ::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        return rt::fail(rt::os_error_text(err));
    }
    return {};
}

std::string share_links_path(const std::string& broker_store_path) {
    std::filesystem::path p(broker_store_path);
    if (p.has_filename()) return p.replace_filename("share_links.json").string();
    return (p / "share_links.json").string();
}

rt::Task<rt::Result<void>> run_relay() {
    auto cfg = config::Config::from_env();
    if (!cfg) co_return cfg.error();
    const config::Config& c = *cfg;

    // Terminal sessions: session store, idle sweeper, terminal state (added with the terminal module).
    // Agent bridge: web-RDP token map and its sweeper, bridge store, bridge state (added with the bridge).
    // Broker store load ("failed to load broker store at {}: {}") comes with the broker module.

    if (auto r = create_dir_all(c.rdp_recordings_path); !r)
        co_return rt::fail("failed to create RDP recordings directory at " + c.rdp_recordings_path + ": " +
                           r.error().message);

    // Share registry (beside the broker store) and broker state come with the broker module.

    http::Router routes = health_routes();

    auto ex = co_await boost::asio::this_coro::executor;
    auto acceptor = http::bind(ex, c.bind_addr);
    if (!acceptor) co_return acceptor.error();
    rt::log::get("").info("zembrask-relay-server listening on {} (idle_timeout={}s)", c.bind_addr,
                          c.idle_timeout_secs);
    co_await http::serve(std::move(*acceptor), std::make_shared<const http::Router>(std::move(routes)),
                         shutdown_signal());
    co_return rt::Result<void>{};
}

}  // namespace startup
