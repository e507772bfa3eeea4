#include "broker_vnc_routes.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <variant>

#include "broker_store.hpp"
#include "credential_cache.hpp"
#include "pump.hpp"
#include "rt/channel.hpp"
#include "rt/clock.hpp"
#include "rt/encoding.hpp"
#include "rt/json.hpp"
#include "rt/os.hpp"
#include "rt/runtime.hpp"
#include "rt/select.hpp"
#include "target_host.hpp"

namespace broker_vnc_routes {

namespace {

namespace http = rt::http;
namespace json = rt::json;
using boost::system::error_code;
using broker_routes::BrokerState;
using tcp = boost::asio::ip::tcp;

constexpr std::string_view kNotAdmin = "VNC broker provisioning requires an admin-role ticket";
constexpr std::string_view kBannerTimeout = "timed out waiting for the RFB version banner";
constexpr std::string_view kNotProvisioned = "this host has not been provisioned for VNC access";
constexpr std::string_view kOtherProtocol = "this host is provisioned for a different protocol";
constexpr std::string_view kReachable =
    "target is reachable; connect with a WebSocket upgrade to start a session";
// What a stream that ends before the banner is whole reports, as the relay's other exact reads word it.
constexpr std::string_view kEarlyEnd = "failed to fill whole buffer";

// ---------------------------------------------------------------------------------------------------------
// Provisioning

ProvisionBody read_body(const json::Json& j) {
    if (j.is_array()) {
        static constexpr const char* names[] = {"record_id", "target_host", "target_port", "via_agent_id",
                                                "via_agent_password"};
        return read_body(json::array_as_object(j, names, 3));
    }
    json::expect_object(j, "body");
    ProvisionBody b;
    b.record_id = json::req_string(j, "record_id");
    b.target_host = json::req_string(j, "target_host");
    b.target_port = json::req_u16(j, "target_port");
    b.via_agent_id = json::opt_string(j, "via_agent_id");
    b.via_agent_password = json::opt_string(j, "via_agent_password");
    return b;
}

}  // namespace

rt::Result<ProvisionBody> ProvisionBody::from_json(const json::Json& j) {
    return json::decode_value(j, read_body);
}

std::string banner_text(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 3);
    std::size_t kept = 0;  // the length of `out` up to its last character that is not white space
    for (std::size_t i = 0; i < bytes.size();) {
        const char32_t cp = rt::next_code_point(bytes, i).value_or(rt::kReplacementCharacter);
        rt::append_utf8(out, cp);
        if (!rt::is_white_space(cp)) kept = out.size();
    }
    out.resize(kept);
    return out;
}

rt::Result<std::string> check_banner(std::string_view bytes, std::string_view address) {
    std::string text = banner_text(bytes);
    if (text.starts_with("RFB ")) return text;
    return rt::fail(std::string(address) + " answered, but did not send an RFB banner (got " +
                    rt::quoted(text) + ")");
}

rt::Task<rt::Result<std::string>> probe_rfb(dial::Route route, std::string host, std::uint16_t port) {
    const std::string address = host + ":" + std::to_string(port);
    auto dialing = dial::dial(std::move(route), std::move(host), port, kProbeDialLimit);
    auto dialed = co_await std::move(dialing);
    if (!dialed) co_return std::move(dialed.error());

    // The banner's read races its time limit. The stream and the buffer live with the read, which a time-out
    // abandons: bytes that came just before it may still resume the read once this frame is gone.
    struct BannerRead : pump::Completion {
        using pump::Completion::Completion;
        dial::Dialed dialed;
        std::array<char, kBannerBytes> bytes{};
    };
    rt::Select select;
    auto read = std::make_shared<BannerRead>(select.bell());
    read->dialed = std::move(*dialed);
    const auto ex = co_await boost::asio::this_coro::executor;
    read->start();
    boost::asio::async_read(read->dialed.stream, boost::asio::buffer(read->bytes), read->handler(ex, read));
    auto finished = [&read] { return read->take(); };
    const auto deadline = rt::Clock::now() + kBannerLimit;
    const int got = co_await select.next_until(deadline, finished);
    // Nothing is ever written to the server; the connection and the agent go now, whatever came.
    read->dialed.stream.close();
    read->dialed.guard.reset();
    if (got == rt::Select::kTimedOut) co_return rt::fail(std::string(kBannerTimeout));
    if (read->ec)
        co_return rt::fail("could not read the RFB version banner: " +
                           rt::io_error_text(read->ec, kEarlyEnd));
    co_return check_banner(std::string_view(read->bytes.data(), read->bytes.size()), address);
}

rt::Task<http::Reply> provision(std::shared_ptr<const BrokerState> state, http::Context& ctx) {
    auto beginning = broker_routes::begin_provisioning<ProvisionBody>(*state, ctx, kNotAdmin);
    auto begun = co_await std::move(beginning);
    if (auto* r = std::get_if<http::Response>(&begun)) co_return std::move(*r);
    auto& provisioning = std::get<broker_routes::Provisioning<ProvisionBody>>(begun);
    ProvisionBody& body = provisioning.body;
    broker_routes::ProvisionedRoute& pr = provisioning.routed;

    auto probing = probe_rfb(pr.route, body.target_host, body.target_port);
    auto banner = co_await std::move(probing);
    if (!banner) co_return broker_routes::bad_request(banner.error().message);

    // No VNC password passes through the relay: the credential is the empty text, sealed like any other.
    // The derivation and the durable save (fsync) run off the workers; the jobs refer to this frame.
    auto seal = [&state] { return credential_cache::CachedCredential::seal(state->broker_passphrase(), ""); };
    broker_store::BrokerEntry entry;
    entry.target = ssh_target::TargetHost{body.target_host, body.target_port, ""};
    entry.credential = co_await rt::background(seal);
    entry.protocol = "vnc";
    entry.via_agent = std::move(pr.agent);
    auto save = [&state, &provisioning, &entry] {
        return state->store->provision(provisioning.record, std::move(entry));
    };
    if (auto saved = co_await rt::blocking(save); !saved)
        co_return http::refuse(http::Status::internal_server_error,
                               saved.error().context("could not store the VNC target"));
    json::OJson answer;
    answer["step"] = "provisioned";
    answer["rfb_version"] = *banner;
    co_return http::json(http::Status::ok, answer);
}

// ---------------------------------------------------------------------------------------------------------
// GET /v1/broker/vnc

rt::Result<VncQuery> VncQuery::from_query(const http::Query& query) {
    if (query.count("session_id") > 1) return rt::fail("duplicate field `session_id`");
    VncQuery out;
    if (auto it = query.find("session_id"); it != query.end()) out.session_id = it->second;
    return out;
}

std::string reachability_json(const dial::Route& route, std::string_view host, std::uint16_t port) {
    json::OJson report;
    report["message"] = kReachable;
    report["ready"] = true;
    report["route"] = route.describe();
    report["target"] = std::string(host) + ":" + std::to_string(port);
    return report.dump();
}

rt::Task<http::Reply> connect(std::shared_ptr<const BrokerState> state, http::Context& ctx) {
    auto decoded = http::decode_query(ctx, VncQuery::from_query);
    if (auto* r = std::get_if<http::Response>(&decoded)) co_return std::move(*r);
    auto query = std::get<VncQuery>(std::move(decoded));

    // 1. The ticket.
    auto guarded = broker_routes::verify_record_ticket(ctx, state->trust_pubkey);
    if (auto* r = std::get_if<http::Response>(&guarded)) co_return std::move(*r);
    auto& claims = std::get<broker_ticket::TicketClaims>(guarded);

    // 2. The share link: only looked at for a plain GET, claimed by the holder for a session. The claim
    // stands even when a later step fails.
    const auto kept = broker_routes::SocketClaims::kept_of(claims);
    if (ctx.upgrade) {
        auto claiming = broker_routes::claim_share(*state, kept, query.session_id.value_or(""));
        if (auto claimed = co_await std::move(claiming); !claimed)
            co_return http::refuse(http::Status::forbidden, claimed.error().message);
    } else {
        share_links::ShareClaimRequest use;
        if (kept.jti) use.jti = *kept.jti;
        use.exp_ms = kept.exp_ms;
        if (query.session_id) use.holder = *query.session_id;
        use.once = kept.once;
        if (auto checked = state->share_registry->check(use); !checked)
            co_return http::refuse(http::Status::forbidden, checked.error().message);
    }
    // 3. The grant's end and revocations from now on; one announced before is in the registry's list.
    auto limits = std::make_shared<broker_routes::StreamLimits>(*state, kept);

    // 4.-7. The record, its entry and its route.
    auto record = rt::Uuid::parse(claims.record_id);
    if (!record) co_return broker_routes::bad_request(std::string(broker_routes::kBadRecord));
    auto entry = state->store->get(*record);
    if (!entry) co_return http::refuse(http::Status::not_found, kNotProvisioned);
    if (entry->protocol != "vnc") co_return http::refuse(http::Status::forbidden, kOtherProtocol);
    auto routing = broker_routes::entry_route(*state, *entry);
    auto route = co_await std::move(routing);
    if (!route) co_return http::refuse(http::Status::internal_server_error, route.error().message);

    // 8. The target.
    auto dialing = dial::dial(*route, entry->target.host, entry->target.port, kConnectDialLimit);
    auto dialed = co_await std::move(dialing);
    if (!dialed) co_return http::refuse(http::Status::bad_gateway, dialed.error().message);

    // 9. A plain GET: the report; the stream and the agent go at once.
    if (!ctx.upgrade) {
        dialed->stream.close();
        dialed->guard.reset();
        http::Response r{http::Status::ok, 11};
        r.set(http::bhttp::field::content_type, "application/json");
        r.body() = reachability_json(*route, entry->target.host, entry->target.port);
        co_return r;
    }
    // 10. The pipe. The route table's handlers are copyable; the stream is handed over once.
    auto target = std::make_shared<dial::Dialed>(std::move(*dialed));
    co_return http::Upgrade{
        broker_routes::select_subprotocol(ctx.req), [target, limits](rt::WebSocket socket) {
            return broker_vnc_routes::pipe(std::move(socket), std::move(*target), std::move(*limits));
        }};
}

// ---------------------------------------------------------------------------------------------------------
// The pipe

namespace {

// The target's side of a pipe: at most one read and one write in flight, and one read buffer, which is
// held only while a read needs it.
//
// A direct TCP connection is read by readiness: the pipe waits for the socket to become readable without
// any buffer, then reads what is there without waiting; when a read finds nothing, the buffer goes and the
// wait starts again. An idle pipe therefore holds no read buffer. An agent tunnel has no readiness to wait
// for: its read is posted with the buffer and holds it while it waits.
class Target {
public:
    Target(dial::Dialed dialed, rt::Executor ex, const std::shared_ptr<rt::Doorbell>& bell)
        : dialed_(std::move(dialed)),
          ex_(std::move(ex)),
          read_(std::make_shared<ReadState>(bell)),
          write_(std::make_shared<pump::Completion>(bell)) {
        const int fd = dialed_.stream.release_descriptor();
        if (fd < 0) return;
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        error_code ec;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
            tcp::socket sock(ex_);
            sock.assign(addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
            if (!ec) sock.non_blocking(true, ec);
            if (!ec) {
                sock_.emplace(std::move(sock));
                return;
            }
        }
        ::close(fd);
        broken_ = true;
    }

    // Makes sure something will ring the doorbell when the target has bytes (or ends).
    void arm() {
        if (broken_ || read_->in_flight || read_->done || try_read_) return;
        read_->start();
        if (sock_) {
            read_->buf.reset();
            sock_->async_wait(tcp::socket::wait_read,
                              boost::asio::bind_executor(ex_, [r = read_](error_code e) {
                                  r->in_flight = false;
                                  r->done = true;
                                  r->ec = e;
                                  r->bell->ring();
                              }));
            return;
        }
        ensure_buffer();
        dialed_.stream.async_read_some(boost::asio::buffer(read_->buf.get(), kReadBuffer),
                                       read_->handler(ex_, read_));
    }
    // The select's arm: something to look at.
    bool ready() { return broken_ || try_read_ || read_->take(); }

    // After ready(): bytes in bytes(), nothing yet (arm again), or the end of the target's stream (or an
    // error).
    pump::Got take() {
        if (broken_) return pump::Got::end;
        if (sock_) {
            try_read_ = false;
            if (read_->ec && read_->ec != boost::asio::error::would_block) return pump::Got::end;
            ensure_buffer();
            error_code ec;
            const std::size_t n = sock_->read_some(boost::asio::buffer(read_->buf.get(), kReadBuffer), ec);
            read_->ec = {};
            if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again)
                return pump::Got::none;
            if (ec || n == 0) return pump::Got::end;
            got_ = n;
            // More may be waiting: the next pass reads again before it waits for readiness.
            try_read_ = true;
            return pump::Got::unit;
        }
        if (read_->ec || read_->n == 0) return pump::Got::end;
        got_ = read_->n;
        return pump::Got::unit;
    }
    std::string_view bytes() const { return {read_->buf.get(), got_}; }

    void start_write(std::string_view data) {
        write_->start();
        writing_ = data.size();
        if (sock_)
            boost::asio::async_write(*sock_, boost::asio::buffer(data.data(), data.size()),
                                     write_->handler(ex_, write_));
        else
            boost::asio::async_write(dialed_.stream, boost::asio::buffer(data.data(), data.size()),
                                     write_->handler(ex_, write_));
    }
    bool written() { return write_->take(); }
    // The write took all of its bytes.
    bool write_ok() const { return !write_->ec && write_->n == writing_; }

    bool write_in_flight() const { return write_->in_flight; }

    // The end: the writing side is shut down (a failure ignored), then the stream is closed and the agent
    // guard dropped. Operations still in flight complete with an error soon after; the stream objects stay
    // until then, since a write in progress still refers to them. A write abandoned to a target that stopped
    // reading resets the connection: a close would leave the unsent bytes, and the end behind them, with the
    // kernel for as long as the target keeps its window shut.
    void finish() {
        if (sock_) {
            error_code ec;
            if (write_in_flight()) sock_->set_option(tcp::socket::linger(true, 0), ec);
            sock_->shutdown(tcp::socket::shutdown_send, ec);
            sock_->close(ec);
        } else if (dialed_.stream) {
            dialed_.stream.shutdown_send();
            dialed_.stream.close();
        }
        dialed_.guard.reset();
    }

private:
    struct ReadState : pump::Completion {
        using pump::Completion::Completion;
        std::unique_ptr<char[]> buf;
    };
    void ensure_buffer() {
        if (!read_->buf) read_->buf = std::make_unique_for_overwrite<char[]>(kReadBuffer);
    }

    dial::Dialed dialed_;
    std::optional<tcp::socket> sock_;  // the direct connection's socket, taken from the stream
    rt::Executor ex_;
    std::shared_ptr<ReadState> read_;
    std::shared_ptr<pump::Completion> write_;
    std::size_t got_ = 0;
    std::size_t writing_ = 0;  // the size of the write started last
    bool try_read_ = false;    // a direct read just got bytes: read again before waiting
    bool broken_ = false;      // the socket could not be taken over: the pipe ends at once
};

}  // namespace

rt::Task<void> pipe(rt::WebSocket socket, dial::Dialed target, broker_routes::StreamLimits limits) {
    const auto ex = co_await boost::asio::this_coro::executor;
    auto reader = socket.start_reader();
    rt::Select select;
    select.attach(reader, limits.revocations());
    Target tgt(std::move(target), ex, select.bell());
    pump::Browser browser(socket, reader, select, ex);
    auto on_deadline = [&limits] { return limits.grant_ended(); };
    auto on_revoked = [&limits] { return limits.revoked(); };
    pump::Limits within;
    within.due = limits.due();
    auto pumping = pump::run<pump::Overlap::one_event, pump::Ending::whole, pump::Stall::watchers>(
        select, browser, tgt, within, on_deadline, on_revoked);
    co_await std::move(pumping);
}

rt::http::Router routes(std::shared_ptr<const BrokerState> state) {
    http::Router r;
    r.post("/v1/broker/vnc/provision",
           [state](http::Context& ctx) { return broker_vnc_routes::provision(state, ctx); });
    r.get_or_websocket("/v1/broker/vnc",
                       [state](http::Context& ctx) { return broker_vnc_routes::connect(state, ctx); });
    return r;
}

}  // namespace broker_vnc_routes
