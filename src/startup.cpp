#include "startup.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <openssl/ssl.h>
#include <thread>

#include "bridge.hpp"
#include "broker_rdp_routes.hpp"
#include "broker_routes.hpp"
#include "broker_vnc_routes.hpp"
#include "config.hpp"
#include "rdp_library.hpp"
#include "rt/files.hpp"
#include "rt/log.hpp"
#include "session.hpp"
#include "ssh_library.hpp"
#include "web.hpp"
#include "web_rdp.hpp"
#include "ws.hpp"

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
    r.get("/healthz",
          [](http::Context&) -> rt::Task<http::Reply> { co_return http::text(http::Status::ok, "ok"); });
    return r;
}

rt::Task<rt::Result<void>> run_relay() {
    auto cfg = config::Config::from_env();
    if (!cfg) co_return cfg.error();
    const config::Config& c = *cfg;

    session::SessionStore session_store = session::new_session_store();
    session::spawn_idle_sweeper(session_store, c.idle_timeout_secs);
    ws::WsState ws_state{c.relay_cache_passphrase, c.relay_auth_token, session_store};
    auto web_tokens = bridge::new_web_tokens();
    bridge::spawn_web_token_sweeper(web_tokens);
    auto bridge_store = bridge::new_bridge_store();
    bridge::BridgeState bridge_state{c.broker_trust_pubkey, c.relay_auth_token, bridge_store, web_tokens};

    auto broker_store = broker_store::BrokerStore::load(c.broker_store_path);
    if (!broker_store)
        co_return rt::fail("failed to load broker store at " + c.broker_store_path + ": " +
                           broker_store.error().message);

    if (auto r = rt::files::create_dir_all(c.rdp_recordings_path); !r)
        co_return rt::fail("failed to create RDP recordings directory at " + c.rdp_recordings_path + ": " +
                           r.error().message);

    const std::string share_path = share_links::path_beside(c.broker_store_path);
    auto share_registry = share_links::ShareRegistry::load(share_path);
    if (!share_registry)
        co_return rt::fail("failed to load share links at " + share_path + ": " +
                           share_registry.error().message);
    // Loaded and created whether or not a trust key is configured; without one the broker routes refuse.
    auto broker_state = std::make_shared<const broker_routes::BrokerState>(
        broker_routes::BrokerState{c.broker_trust_pubkey, bridge_state, *share_registry, *broker_store,
                                   session_store, c.relay_broker_cache_passphrase, c.rdp_recordings_path});

    http::Router routes = health_routes();
    routes.merge(web::router());
    routes.merge(ws::routes(ws_state));
    routes.merge(bridge::routes(bridge_state));
    routes.merge(web_rdp::routes(bridge_state));
    routes.merge(broker_routes::routes(broker_state));
    routes.merge(broker_rdp_routes::routes(broker_state));
    routes.merge(broker_vnc_routes::routes(broker_state));

    auto ex = co_await boost::asio::this_coro::executor;
    auto acceptor = http::bind(ex, c.bind_addr);
    if (!acceptor) co_return acceptor.error();
    rt::log::get("").info("zembrask-relay-server listening on {} (idle_timeout={}s)", c.bind_addr,
                          c.idle_timeout_secs);
    // Off the path to listening, and done before the first session needs them: the process-wide TLS setup
    // (its configuration file and error texts; any TLS or crypto call would do it, so its outcome is not
    // examined) and the SSH and RDP client libraries. A library that cannot be loaded now is tried again by
    // the next session that needs it.
    std::thread([] {
        ::OPENSSL_init_ssl(0, nullptr);
        if (auto r = ssh_library::load(); !r)
            rt::log::get("").error("the SSH client library cannot be loaded: {}", r.error().message);
        if (auto r = rdp_library::load(); !r)
            rt::log::get("").error("the RDP client library cannot be loaded: {}", r.error().message);
    }).detach();
    co_await http::serve(std::move(*acceptor), std::make_shared<const http::Router>(std::move(routes)),
                         shutdown_signal());
    co_return rt::Result<void>{};
}

}  // namespace startup
