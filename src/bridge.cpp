#include "bridge.hpp"

#include <atomic>
#include <bit>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdio>
#include <cstring>
#include <deque>
#include <openssl/crypto.h>
#include <thread>

#include "rt/encoding.hpp"
#include "rt/json.hpp"
#include "rt/log.hpp"

namespace bridge {

namespace asio = boost::asio;
using boost::system::error_code;
using rt::WsKind;
using rt::WsMessage;

namespace {

// Registrations and pairings draw their identities from one counter, so no two are ever equal.
std::atomic<std::uint64_t> g_next_identity{1};
std::uint64_t next_identity() {
    return g_next_identity.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

std::shared_ptr<BridgeStore> new_bridge_store() {
    auto store = std::make_shared<BridgeStore>();
    store->hasher = [](std::string_view password, const Salt& salt) {
        return credential_cache::derive_key(password, salt);
    };
    store->hash_slots = std::make_shared<HashSlots>(HashSlots::default_count());
    return store;
}

std::shared_ptr<WebTokenMap> new_web_tokens() {
    return std::make_shared<WebTokenMap>();
}

// ---------------------------------------------------------------------------------------------------------
// IDs and passwords.

std::uint32_t uniform_zone(std::uint32_t n) {
    return (n << std::countl_zero(n)) - 1;
}

std::uint32_t uniform_below(std::uint32_t n, const std::function<std::uint32_t()>& next_word) {
    const std::uint32_t zone = uniform_zone(n);
    for (;;) {
        const std::uint64_t m = static_cast<std::uint64_t>(next_word()) * n;
        const auto lo = static_cast<std::uint32_t>(m);
        if (lo <= zone) return static_cast<std::uint32_t>(m >> 32);
    }
}

std::uint32_t secure_word() {
    // Words are drawn from the operating system's source in batches; each thread keeps its own.
    thread_local std::array<std::uint32_t, 64> words{};
    thread_local std::size_t next = words.size();
    if (next == words.size()) {
        rt::random_fill(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(words.data()),
                                                words.size() * sizeof(std::uint32_t)));
        next = 0;
    }
    return words[next++];
}

std::string generate_id() {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%09u", uniform_below(1'000'000'000u, secure_word));
    return buf;
}

std::string generate_password() {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%06u", uniform_below(1'000'000u, secure_word));
    return buf;
}

bool is_valid_stable_id(std::string_view text) {
    if (text.size() != 9) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// Registration, pairing and release.

HashSlots::HashSlots(unsigned slots) : free_(slots == 0 ? 1 : slots) {}

unsigned HashSlots::default_count() {
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return cores > 2 ? cores - 2 : 1;
}

rt::Task<void> HashSlots::acquire() {
    std::shared_ptr<rt::Doorbell> turn;
    {
        std::lock_guard lk(m_);
        if (free_ > 0 && waiting_.empty()) {
            --free_;
            co_return;
        }
        turn = rt::Doorbell::make();
        waiting_.push_back(turn);
    }
    co_await turn->wait();  // the hash that ended handed its slot over
}

void HashSlots::release() {
    std::lock_guard lk(m_);
    if (waiting_.empty()) {
        ++free_;
        return;
    }
    waiting_.front()->ring();
    waiting_.pop_front();
}

rt::Task<std::optional<Hash>> hash_password(std::shared_ptr<BridgeStore> store, std::string password,
                                            Salt salt) {
    auto hasher = store->hasher;
    auto slots = store->hash_slots;
    co_await slots->acquire();
    struct Release {
        HashSlots& slots;
        ~Release() { slots.release(); }
    } release{*slots};
    try {
        // The hash is slow and memory-hard: it runs on the blocking pool, never on a worker or under the
        // lock. The job refers to this frame, which outlives it (the runtime joins the pool before dropping
        // tasks); a closure that owns strings or functions is destroyed twice by rt::blocking under GCC 12.
        auto work = [&hasher, &password, &salt] { return hasher(password, salt); };
        Hash h = co_await rt::blocking(work);
        co_return h;
    } catch (const std::exception&) { co_return std::nullopt; }
}

rt::Task<std::optional<Registered>> register_host(BridgeState state, rt::Sender<ToHost> to_host,
                                                  std::optional<std::string> requested_id,
                                                  std::optional<std::string> requested_password) {
    std::string password =
        requested_password && !requested_password->empty() ? *requested_password : generate_password();
    Salt salt = rt::random_array<16>();
    auto hash = co_await hash_password(state.hosts, password, salt);
    if (!hash) co_return std::nullopt;

    PendingHost entry;
    entry.to_host = std::move(to_host);
    entry.salt = salt;
    entry.hash = *hash;
    entry.registration = next_identity();
    const std::uint64_t registration = entry.registration;

    std::string id;
    PendingHost replaced;  // dropped after the lock is released
    if (requested_id && is_valid_stable_id(*requested_id)) {
        id = *requested_id;
        std::lock_guard lk(state.hosts->mutex);
        auto [it, inserted] = state.hosts->entries.try_emplace(id);
        if (!inserted) replaced = std::move(it->second);
        it->second = std::move(entry);
    } else {
        // The look-up and the insertion share one hold of the lock, so two hosts never get the same ID.
        for (;;) {
            id = generate_id();
            std::lock_guard lk(state.hosts->mutex);
            if (state.hosts->entries.contains(id)) continue;
            state.hosts->entries.emplace(id, std::move(entry));
            break;
        }
    }
    co_return Registered{std::move(id), std::move(password), registration};
}

void remove_host(const BridgeState& state, const std::string& id, std::uint64_t registration) {
    PendingHost removed;
    std::lock_guard lk(state.hosts->mutex);
    auto it = state.hosts->entries.find(id);
    if (it == state.hosts->entries.end() || it->second.registration != registration) return;
    removed = std::move(it->second);
    state.hosts->entries.erase(it);
}

rt::Task<CheckOutcome> check_pairing(BridgeState state, std::string host_id, std::string password,
                                     CheckKind kind) {
    BridgeStore& store = *state.hosts;
    for (int restarts = 0;; ++restarts) {
        Salt salt{};
        Hash stored{};
        std::uint64_t registration = 0;
        {
            std::lock_guard lk(store.mutex);
            auto it = store.entries.find(host_id);
            if (it == store.entries.end()) co_return CheckRefused{std::string(kNoSuchHost)};
            if (it->second.failed >= kMaxFailedAttempts)
                co_return CheckRefused{std::string(kTooManyAttempts)};
            salt = it->second.salt;
            stored = it->second.hash;
            registration = it->second.registration;
        }

        auto computed = co_await hash_password(state.hosts, password, salt);
        if (!computed) co_return HashFailed{};

        bool replaced = false;
        {
            std::lock_guard lk(store.mutex);
            auto it = store.entries.find(host_id);
            if (it == store.entries.end()) co_return CheckRefused{std::string(kNoSuchHost)};
            PendingHost& entry = it->second;
            if (entry.registration != registration) {
                // A new registration took the ID while the hash ran: its credentials are not the ones hashed
                // against, so neither a match nor a failure would mean anything. Check against it instead.
                replaced = true;
            } else {
                if (entry.failed >= kMaxFailedAttempts) co_return CheckRefused{std::string(kTooManyAttempts)};
                if (CRYPTO_memcmp(computed->data(), stored.data(), stored.size()) != 0) {
                    ++entry.failed;
                    co_return CheckRefused{std::string(kIncorrectPassword)};
                }
                if (kind == CheckKind::Kick)
                    co_return CheckPassed{entry.to_host, Pairing{host_id, registration, 0}};
                if (entry.viewer_active) co_return CheckRefused{std::string(kViewerActive)};
                entry.viewer_active = true;
                entry.viewer_pairing = next_identity();
                co_return CheckPassed{entry.to_host, Pairing{host_id, registration, entry.viewer_pairing}};
            }
        }
        if (replaced && restarts >= kMaxPairingRestarts) co_return CheckRefused{std::string(kNoSuchHost)};
    }
}

void end_viewer(const BridgeState& state, const Pairing& pairing) {
    if (pairing.id == 0) return;
    std::lock_guard lk(state.hosts->mutex);
    auto it = state.hosts->entries.find(pairing.host_id);
    if (it == state.hosts->entries.end() || it->second.viewer_pairing != pairing.id) return;
    it->second.viewer_active = false;
    it->second.viewer_pairing = 0;
}

void release_agent_now(const BridgeState& state, const Pairing& pairing) {
    if (pairing.id == 0) return;
    std::lock_guard lk(state.hosts->mutex);
    auto it = state.hosts->entries.find(pairing.host_id);
    if (it == state.hosts->entries.end() || it->second.viewer_pairing != pairing.id) return;
    it->second.viewer_active = false;
    it->second.viewer_pairing = 0;
    it->second.to_host.send(ToHost{ToHost::Detach{pairing.id}});  // a host task that is gone is no error
}

void release_agent_now(const BridgeState& state, const std::string& host_id) {
    std::lock_guard lk(state.hosts->mutex);
    auto it = state.hosts->entries.find(host_id);
    if (it == state.hosts->entries.end()) return;
    it->second.viewer_active = false;
    it->second.viewer_pairing = 0;
    it->second.to_host.send(ToHost{ToHost::Detach{0}});
}

rt::Task<void> release_agent(BridgeState state, Pairing pairing) {
    release_agent_now(state, pairing);
    co_return;
}

rt::Task<void> release_agent(BridgeState state, std::string host_id) {
    release_agent_now(state, host_id);
    co_return;
}

// ---------------------------------------------------------------------------------------------------------
// Messages.

std::optional<ClientMsg> parse_client_msg(std::string_view text) {
    auto parsed = rt::json::decode(text, [](const rt::json::Json& j) -> std::optional<ClientMsg> {
        using rt::json::Json;
        if (j.is_object()) {
            const Json* type = rt::json::member(j, "type");
            if (type == nullptr || !type->is_string()) return std::nullopt;
            const auto& kind = type->get_ref<const std::string&>();
            if (kind == "host_register")
                return HostRegister{rt::json::opt_string(j, "id"), rt::json::opt_string(j, "password")};
            if (kind == "viewer_connect")
                return ViewerConnect{rt::json::req_string(j, "id"), rt::json::req_string(j, "password")};
            if (kind == "host_kick_viewer")
                return HostKickViewer{rt::json::req_string(j, "id"), rt::json::req_string(j, "password")};
            return std::nullopt;
        }
        if (j.is_array() && !j.empty() && j[0].is_string()) {
            // The array form: the kind, then the fields in their order.
            const auto& kind = j[0].get_ref<const std::string&>();
            auto text_at = [&](std::size_t i, bool optional) -> std::optional<std::string> {
                if (i >= j.size() || j[i].is_null()) {
                    if (optional) return std::nullopt;
                    throw rt::json::DecodeError("missing field");
                }
                if (!j[i].is_string()) throw rt::json::DecodeError("invalid type: expected a string");
                return j[i].get<std::string>();
            };
            if (kind == "host_register" && j.size() <= 3)
                return HostRegister{text_at(1, true), text_at(2, true)};
            if (j.size() != 3) return std::nullopt;
            if (kind == "viewer_connect") return ViewerConnect{*text_at(1, false), *text_at(2, false)};
            if (kind == "host_kick_viewer") return HostKickViewer{*text_at(1, false), *text_at(2, false)};
        }
        return std::nullopt;
    });
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

std::string to_json(const ServerMsg& msg) {
    rt::json::OJson j;
    std::visit(
        [&](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, MsgRegistered>) {
                j["type"] = "registered";
                j["id"] = m.id;
                j["password"] = m.password;
            } else if constexpr (std::is_same_v<M, MsgPaired>) {
                j["type"] = "paired";
            } else if constexpr (std::is_same_v<M, MsgWebViewer>) {
                j["type"] = "web_viewer";
                if (m.target)
                    j["target"] = *m.target;
                else
                    j["target"] = nullptr;
            } else {
                j["type"] = "error";
                j["message"] = m.message;
            }
        },
        msg);
    return rt::json::dump(j);
}

rt::Task<bool> send_json(rt::WebSocket& socket, const ServerMsg& msg) {
    co_return co_await socket.send(WsMessage::text(to_json(msg)));
}

// ---------------------------------------------------------------------------------------------------------
// The socket protocol.

namespace {

bool silent_too_long(rt::Clock::time_point last, rt::Clock::time_point now) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - last).count() > kSilenceLimit.count() - 1;
}

ToHost frame(WsMessage m) {
    return ToHost{ToHost::Frame{std::move(m)}};
}

// The side of a relay loop that faces its own socket, the same for a host and a viewer: the peer's frames
// (text frames within their limits) and the keepalive.
struct PeerSide {
    enum class Step { Nothing, Handled, End };

    explicit PeerSide(rt::Receiver<WsMessage>& in) : incoming(in) {}
    rt::Receiver<WsMessage>& incoming;
    std::uint32_t texts = 0;  // text frames passed on since the last reset
    rt::Clock::time_point last_message = rt::Clock::now();
    rt::Clock::time_point next_tick = last_message + kTickPeriod;

    // Takes one frame from the socket. While `passing`, text frames within the limits and binary frames
    // go to `pass`; other frames are dropped. The socket's end or a close frame ends the loop.
    template <class Pass>
    Step take(bool passing, Pass&& pass) {
        auto r = incoming.try_recv();
        if (r.status == rt::RecvStatus::Empty) return Step::Nothing;
        if (!r.item()) return Step::End;
        last_message = rt::Clock::now();
        WsMessage& m = *r.value;
        if (m.kind == WsKind::Close) return Step::End;
        if (!passing) return Step::Handled;
        if (m.kind == WsKind::Text) {
            if (m.data.size() <= kMaxTextFrame && texts < kMaxTextFrames) {
                ++texts;
                pass(std::move(m));
            }
        } else if (m.kind == WsKind::Binary) {
            pass(std::move(m));
        }
        return Step::Handled;
    }

    // Pings once a tick is due; the loop ends when the peer has been silent too long or the ping fails.
    rt::Task<Step> tick(rt::WebSocket& ws) {
        auto now = rt::Clock::now();
        if (now < next_tick) co_return Step::Nothing;
        if (silent_too_long(last_message, now)) co_return Step::End;
        if (!co_await ws.send(WsMessage::ping())) co_return Step::End;
        next_tick = rt::Clock::now() + kTickPeriod;
        co_return Step::Handled;
    }
};

rt::Task<void> run_host(rt::WebSocket& ws, rt::Receiver<WsMessage>& incoming, BridgeState state,
                        HostRegister msg) {
    auto queue = rt::channel<ToHost>();
    // The task keeps one sender of its own, so its queue never runs dry while it lives.
    rt::Sender<ToHost> own_sender = queue.first;
    rt::Receiver<ToHost> from_queue = std::move(queue.second);
    auto reg =
        co_await register_host(state, std::move(queue.first), std::move(msg.id), std::move(msg.password));
    if (!reg) co_return;
    // Messages are built into named locals before any co_await: GCC 12 destroys aggregate temporaries in
    // an await expression twice.
    const ServerMsg registered = MsgRegistered{reg->id, reg->password};
    if (!co_await send_json(ws, registered)) {
        remove_host(state, reg->id, reg->registration);
        co_return;
    }

    auto bell = rt::Doorbell::make();
    incoming.attach(bell);
    from_queue.attach(bell);
    rt::Sender<WsMessage> viewer;
    std::uint64_t viewer_pairing = 0;
    PeerSide peer(incoming);

    bool running = true;
    while (running) {
        bool handled = false;
        for (int source : rt::shuffled_order(3)) {
            if (source == 0 || source == 2) {
                PeerSide::Step step = PeerSide::Step::Nothing;
                if (source == 0)  // a viewer that has gone is no error
                    step = peer.take(static_cast<bool>(viewer),
                                     [&viewer](WsMessage m) { viewer.send(std::move(m)); });
                else
                    step = co_await peer.tick(ws);
                if (step == PeerSide::Step::Nothing) continue;
                handled = true;
                running = step != PeerSide::Step::End;
                break;
            }
            if (source == 1) {
                auto r = from_queue.try_recv();
                if (!r.item()) continue;
                handled = true;
                if (auto* attach = std::get_if<ToHost::Attach>(&r.value->item)) {
                    viewer = std::move(attach->viewer);
                    viewer_pairing = attach->pairing;
                    peer.texts = 0;
                } else if (auto* f = std::get_if<ToHost::Frame>(&r.value->item)) {
                    if (!co_await ws.send(std::move(f->message))) running = false;
                } else {
                    const auto& detach = std::get<ToHost::Detach>(r.value->item);
                    // A release names its pairing: it never lets go of a viewer attached for another one.
                    if (viewer && detach.pairing != 0 && detach.pairing != viewer_pairing) break;
                    if (viewer) {
                        viewer.send(WsMessage::close());
                        viewer.reset();
                        Pairing gone{reg->id, reg->registration, viewer_pairing};
                        viewer_pairing = 0;
                        // Frees the slot only if this viewer's pairing still holds it in this registration.
                        std::lock_guard lk(state.hosts->mutex);
                        auto it = state.hosts->entries.find(reg->id);
                        if (it != state.hosts->entries.end() &&
                            it->second.registration == reg->registration && gone.id != 0 &&
                            it->second.viewer_pairing == gone.id) {
                            it->second.viewer_active = false;
                            it->second.viewer_pairing = 0;
                        }
                    }
                    if (!co_await ws.send(WsMessage::text(std::string(kViewerLeft)))) running = false;
                }
                break;
            }
        }
        if (running && !handled) co_await bell->wait_until(peer.next_tick);
    }
    remove_host(state, reg->id, reg->registration);
    viewer.reset();  // an attached viewer's channel ends
}

rt::Task<void> run_viewer(rt::WebSocket& ws, rt::Receiver<WsMessage>& incoming, BridgeState state,
                          ViewerConnect msg) {
    auto outcome = co_await check_pairing(state, msg.id, std::move(msg.password), CheckKind::Viewer);
    if (auto* refused = std::get_if<CheckRefused>(&outcome)) {
        const ServerMsg error = MsgError{refused->text};
        co_await send_json(ws, error);
        co_return;
    }
    if (std::holds_alternative<HashFailed>(outcome)) co_return;
    CheckPassed passed = std::move(std::get<CheckPassed>(outcome));

    auto channel = rt::channel<WsMessage>();
    rt::Receiver<WsMessage> from_host = std::move(channel.second);
    // The attach goes first: the host's task takes its queue in order, so the channel is in place before the
    // host hears of the pairing and can answer, and none of its first frames is dropped.
    bool queued = passed.to_host.send(ToHost{ToHost::Attach{std::move(channel.first), passed.pairing.id}}) &&
                  passed.to_host.send(frame(WsMessage::text(to_json(MsgPaired{}))));
    if (!queued) {
        release_agent_now(state, passed.pairing);
        const ServerMsg error = MsgError{std::string(kHostGoneBeforePairing)};
        co_await send_json(ws, error);
        co_return;
    }
    const ServerMsg paired = MsgPaired{};
    if (!co_await send_json(ws, paired)) {
        release_agent_now(state, passed.pairing);
        co_return;
    }

    auto bell = rt::Doorbell::make();
    incoming.attach(bell);
    from_host.attach(bell);
    PeerSide peer(incoming);

    bool running = true;
    while (running) {
        bool handled = false;
        for (int source : rt::shuffled_order(3)) {
            if (source == 0 || source == 2) {
                PeerSide::Step step = PeerSide::Step::Nothing;
                if (source == 0)  // a host that has gone is no error
                    step =
                        peer.take(true, [&passed](WsMessage m) { passed.to_host.send(frame(std::move(m))); });
                else
                    step = co_await peer.tick(ws);
                if (step == PeerSide::Step::Nothing) continue;
                handled = true;
                running = step != PeerSide::Step::End;
                break;
            }
            if (source == 1) {
                auto r = from_host.try_recv();
                if (r.status == rt::RecvStatus::Empty) continue;
                handled = true;
                if (!r.item()) {
                    // The host's task has ended or let this viewer go.
                    co_await ws.send(WsMessage::close());
                    running = false;
                    break;
                }
                if (!co_await ws.send(std::move(*r.value))) running = false;
                break;
            }
        }
        if (running && !handled) co_await bell->wait_until(peer.next_tick);
    }
    end_viewer(state, passed.pairing);
    passed.to_host.send(frame(WsMessage::text(std::string(kViewerLeft))));
}

rt::Task<void> run_kick(rt::WebSocket& ws, BridgeState state, HostKickViewer msg) {
    auto outcome = co_await check_pairing(state, msg.id, std::move(msg.password), CheckKind::Kick);
    if (auto* refused = std::get_if<CheckRefused>(&outcome)) {
        const ServerMsg error = MsgError{refused->text};
        co_await send_json(ws, error);
        co_return;
    }
    if (std::holds_alternative<HashFailed>(outcome)) co_return;
    // Detaches whoever is attached; the host answers "viewer_left" even when nobody was.
    std::get<CheckPassed>(outcome).to_host.send(ToHost{ToHost::Detach{0}});
    co_await ws.send(WsMessage::close());
}

}  // namespace

rt::Task<void> handle_socket(rt::WebSocket socket, BridgeState state) {
    auto incoming = socket.start_reader();
    auto first = co_await incoming.recv();
    if (!first || first->kind != WsKind::Text) {
        co_await socket.send(WsMessage::close());
        co_return;
    }
    auto msg = parse_client_msg(first->data);
    if (!msg) {
        const ServerMsg error = MsgError{std::string(kBadFirstMessage)};
        co_await send_json(socket, error);
        co_return;
    }
    if (auto* reg = std::get_if<HostRegister>(&*msg)) {
        co_await run_host(socket, incoming, std::move(state), std::move(*reg));
    } else if (auto* viewer = std::get_if<ViewerConnect>(&*msg)) {
        co_await run_viewer(socket, incoming, std::move(state), std::move(*viewer));
    } else {
        co_await run_kick(socket, std::move(state), std::get<HostKickViewer>(std::move(*msg)));
    }
}

rt::http::Reply upgrade(const rt::http::Context& ctx, BridgeState state) {
    if (!rt::http::bearer_matches(ctx.header("authorization"), state.auth_token))
        return rt::http::text(rt::http::Status::unauthorized, "invalid or missing bearer token");
    return rt::http::Upgrade{std::nullopt, [state = std::move(state)](rt::WebSocket ws) {
                                 return handle_socket(std::move(ws), state);
                             }};
}

rt::http::Router routes(BridgeState state) {
    rt::http::Router r;
    r.websocket("/v1/bridge",
                [state = std::move(state)](rt::http::Context& ctx) -> rt::Task<rt::http::Reply> {
                    co_return upgrade(ctx, state);
                });
    return r;
}

// ---------------------------------------------------------------------------------------------------------
// The agent tunnel.

namespace {

class TunnelCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "agent tunnel"; }
    std::string message(int) const override { return "agent gone"; }
    boost::system::error_condition default_error_condition(int) const noexcept override {
        return boost::system::errc::make_error_condition(boost::system::errc::broken_pipe);
    }
};

}  // namespace

const boost::system::error_category& tunnel_category() {
    static const TunnelCategory category;
    return category;
}

error_code agent_gone() {
    return {1, tunnel_category()};
}

struct AgentTunnel::State {
    rt::Executor ex;
    std::shared_ptr<rt::Doorbell> bell;  // the viewer channel's; rung as well by close and cancellation
    Pairing pairing;
    std::mutex m;
    rt::Sender<ToHost> to_host;         // guarded by m
    rt::Receiver<WsMessage> from_host;  // guarded by m
    std::string pending;                // guarded by m: the last binary frame received
    std::size_t pos = 0;                // guarded by m: how much of it has been read
    bool closed = false;                // guarded by m
};

namespace {

using Handler = dial::AsyncStream::Handler;
using ReadResult = std::pair<error_code, std::size_t>;

// Completes an operation outside its initiating function, on the handler's own executor.
void complete(const rt::Executor& ex, Handler h, error_code ec, std::size_t n) {
    asio::post(ex, asio::append(std::move(h), ec, n));
}

// With the lock held: bytes from the current frame or the next binary frame, the end of the stream, or
// nothing yet.
std::optional<ReadResult> take(AgentTunnel::State& s, asio::mutable_buffer buf) {
    for (;;) {
        if (s.pos < s.pending.size()) {
            std::size_t n = std::min(buf.size(), s.pending.size() - s.pos);
            std::memcpy(buf.data(), s.pending.data() + s.pos, n);
            s.pos += n;
            return ReadResult{{}, n};
        }
        auto r = s.from_host.try_recv();
        if (r.status == rt::RecvStatus::Item) {
            // Only binary frames carry bytes; an empty one is not the end of the stream.
            if (r.value->kind == WsKind::Binary) {
                s.pending = std::move(r.value->data);
                s.pos = 0;
            }
            continue;
        }
        if (r.status == rt::RecvStatus::Closed) return ReadResult{asio::error::eof, 0};
        return std::nullopt;
    }
}

rt::Task<void> wait_read(std::shared_ptr<AgentTunnel::State> s, asio::mutable_buffer buf, Handler h,
                         std::shared_ptr<std::atomic<bool>> cancelled) {
    ReadResult result;
    for (;;) {
        co_await s->bell->wait();
        std::lock_guard lk(s->m);
        if (s->closed || cancelled->load()) {
            result = {asio::error::operation_aborted, 0};
            break;
        }
        if (auto r = take(*s, buf)) {
            result = *r;
            break;
        }
    }
    auto slot = asio::get_associated_cancellation_slot(h);
    if (slot.is_connected()) slot.clear();
    complete(s->ex, std::move(h), result.first, result.second);
}

}  // namespace

AgentTunnel::AgentTunnel(rt::Executor ex, rt::Sender<ToHost> to_host, rt::Receiver<WsMessage> from_host,
                         Pairing pairing)
    : state_(std::make_shared<State>()) {
    state_->ex = std::move(ex);
    state_->bell = from_host.bell();
    state_->pairing = std::move(pairing);
    state_->to_host = std::move(to_host);
    state_->from_host = std::move(from_host);
}

AgentTunnel::AgentTunnel(AgentTunnel&&) noexcept = default;

AgentTunnel& AgentTunnel::operator=(AgentTunnel&& o) noexcept {
    if (this != &o) {
        close();
        state_ = std::move(o.state_);
    }
    return *this;
}

AgentTunnel::~AgentTunnel() {
    close();
}

rt::Executor AgentTunnel::get_executor() {
    return state_->ex;
}

const Pairing& AgentTunnel::pairing() const {
    return state_->pairing;
}

void AgentTunnel::read_some(asio::mutable_buffer buf, Handler h) {
    auto s = state_;
    if (buf.size() == 0) {
        complete(s->ex, std::move(h), {}, 0);
        return;
    }
    {
        std::unique_lock lk(s->m);
        std::optional<ReadResult> ready;
        if (s->closed)
            ready = ReadResult{asio::error::bad_descriptor, 0};
        else
            ready = take(*s, buf);
        if (ready) {
            lk.unlock();
            complete(s->ex, std::move(h), ready->first, ready->second);
            return;
        }
    }
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    auto slot = asio::get_associated_cancellation_slot(h);
    if (slot.is_connected()) {
        // Nothing is consumed by a cancelled read: the frame stays queued for the next one.
        slot.assign([s, cancelled](asio::cancellation_type) {
            cancelled->store(true);
            s->bell->ring();
        });
    }
    asio::co_spawn(s->ex, wait_read(s, buf, std::move(h), std::move(cancelled)), asio::detached);
}

void AgentTunnel::write_some(asio::const_buffer buf, Handler h) {
    auto s = state_;
    error_code ec;
    std::size_t n = 0;
    {
        std::lock_guard lk(s->m);
        if (s->closed) {
            ec = asio::error::bad_descriptor;
        } else if (s->to_host.send(frame(
                       WsMessage::binary(std::string(static_cast<const char*>(buf.data()), buf.size()))))) {
            n = buf.size();
        } else {
            ec = agent_gone();
        }
    }
    complete(s->ex, std::move(h), ec, n);
}

void AgentTunnel::close() {
    if (!state_) return;
    {
        std::lock_guard lk(state_->m);
        if (state_->closed) return;
        state_->closed = true;
        state_->from_host.close();
        state_->to_host.reset();
    }
    state_->bell->ring();
}

rt::Task<rt::Result<AgentTunnel>> pair_agent_tunnel(BridgeState state, std::string host_id,
                                                    std::string password, std::optional<std::string> target) {
    auto outcome = co_await check_pairing(state, host_id, std::move(password), CheckKind::Viewer);
    if (auto* refused = std::get_if<CheckRefused>(&outcome)) co_return rt::fail(refused->text);
    if (std::holds_alternative<HashFailed>(outcome)) co_return rt::fail(std::string(kHashingFailed));
    CheckPassed passed = std::move(std::get<CheckPassed>(outcome));

    auto channel = rt::channel<WsMessage>();
    rt::Receiver<WsMessage> from_host = std::move(channel.second);
    // The attach hands over the only sender, so the tunnel reads the end once the host's task lets it go. It
    // is queued before "web_viewer": a host reaches its target and may send the target's first bytes (an SSH
    // or VNC banner) at once, and they must find the channel already attached.
    bool queued = passed.to_host.send(ToHost{ToHost::Attach{std::move(channel.first), passed.pairing.id}}) &&
                  passed.to_host.send(frame(WsMessage::text(to_json(MsgWebViewer{std::move(target)})))) &&
                  passed.to_host.send(frame(WsMessage::text(to_json(MsgPaired{}))));
    if (!queued) {
        co_await release_agent(state, passed.pairing);
        co_return rt::fail(std::string(kHostGoneBeforePairing));
    }
    auto ex = co_await asio::this_coro::executor;
    co_return AgentTunnel(ex, std::move(passed.to_host), std::move(from_host), std::move(passed.pairing));
}

// ---------------------------------------------------------------------------------------------------------
// Web-RDP tokens.

std::string random_token() {
    auto bytes = rt::random_array<16>();
    return rt::hex_lower(bytes);
}

std::size_t sweep_web_tokens(WebTokenMap& map, rt::Clock::time_point now) {
    std::size_t dropped = 0;
    {
        std::lock_guard lk(map.mutex);
        dropped = std::erase_if(map.tokens, [now](const auto& kv) { return kv.second.expires_at <= now; });
    }
    if (dropped != 0)
        rt::log::get("bridge").debug("web-rdp token sweep: dropped {} expired unused token(s)", dropped);
    return dropped;
}

void spawn_web_token_sweeper(std::shared_ptr<WebTokenMap> map) {
    rt::spawn(
        [](std::shared_ptr<WebTokenMap> map) -> rt::Task<void> {
            auto next = rt::Clock::now();  // the first sweep is due at once
            for (;;) {
                co_await rt::sleep_until(next);
                sweep_web_tokens(*map, rt::Clock::now());
                next += std::chrono::seconds(60);
            }
        }(std::move(map)),
        "web-rdp token sweeper");
}

}  // namespace bridge
