#include "bridge.hpp"

#include <algorithm>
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
#include "rt/select.hpp"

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

BridgeStore::BridgeStore()
    : hasher([](std::string_view password, const Salt& salt) {
          return credential_cache::derive_key(password, salt);
      }),
      hash_slots(std::make_shared<HashSlots>(HashSlots::default_count())) {}

std::shared_ptr<BridgeStore> new_bridge_store() {
    return std::make_shared<BridgeStore>();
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

HashSlots::Slot& HashSlots::Slot::operator=(Slot&& o) noexcept {
    if (this != &o) {
        if (slots_) slots_->release();
        slots_ = std::move(o.slots_);
    }
    return *this;
}

HashSlots::Slot::~Slot() {
    if (slots_) slots_->release();
}

rt::Task<HashSlots::Slot> HashSlots::acquire(std::string party) {
    auto w = std::make_shared<Waiter>();
    {
        std::lock_guard lk(m_);
        if (free_ > 0 && turns_.empty()) {
            --free_;
            co_return Slot(shared_from_this());
        }
        w->bell = rt::Doorbell::make();
        w->party = std::move(party);
        auto& queue = queues_[w->party];
        if (queue.empty()) turns_.push_back(w->party);
        queue.push_back(w);
    }
    // A task dropped while it waits (its socket's task ended) must neither keep its place nor swallow a slot
    // that was handed to it.
    struct Leave {
        HashSlots& slots;
        std::shared_ptr<Waiter> waiter;
        bool done = false;
        ~Leave() {
            if (!done) slots.abandon(waiter);
        }
    } leave{*this, w};
    for (;;) {
        co_await w->bell->wait();
        std::lock_guard lk(m_);
        if (w->granted) break;
    }
    leave.done = true;
    co_return Slot(shared_from_this());
}

std::size_t HashSlots::waiting() const {
    std::lock_guard lk(m_);
    std::size_t n = 0;
    for (const auto& [party, queue] : queues_) n += queue.size();
    return n;
}

void HashSlots::release() {
    std::lock_guard lk(m_);
    // The party whose turn it is gets the slot for its oldest waiter and goes to the back of the line.
    while (!turns_.empty()) {
        std::string party = std::move(turns_.front());
        turns_.pop_front();
        auto it = queues_.find(party);
        if (it == queues_.end() || it->second.empty()) {
            if (it != queues_.end()) queues_.erase(it);
            continue;
        }
        auto w = std::move(it->second.front());
        it->second.pop_front();
        if (it->second.empty())
            queues_.erase(it);
        else
            turns_.push_back(std::move(party));
        w->granted = true;
        w->bell->ring();
        return;
    }
    ++free_;
}

void HashSlots::abandon(const std::shared_ptr<Waiter>& w) {
    {
        std::lock_guard lk(m_);
        if (!w->granted) {
            auto it = queues_.find(w->party);
            if (it == queues_.end()) return;
            auto& queue = it->second;
            queue.erase(std::remove(queue.begin(), queue.end(), w), queue.end());
            if (queue.empty()) {
                queues_.erase(it);
                turns_.erase(std::remove(turns_.begin(), turns_.end(), w->party), turns_.end());
            }
            return;
        }
    }
    release();  // handed a slot it never used
}

rt::Task<std::optional<Hash>> hash_password(std::shared_ptr<BridgeStore> store, std::string password,
                                            Salt salt, HashJob job) {
    auto hasher = store->hasher;
    auto slots = store->hash_slots;
    HashSlots::Slot slot = co_await slots->acquire(std::move(job.party));
    // A socket that went while this job waited needs no answer: its slot goes to the next one at once.
    if (job.wanted && !job.wanted()) co_return std::nullopt;
    try {
        // The hash is slow and memory-hard: it runs on the blocking pool, never on a worker or under the
        // lock. The job refers to this frame, which outlives it (the runtime joins the pool before dropping
        // tasks), and owning nothing it is safe to hand through a co_await.
        auto work = [&hasher, &password, &salt] { return hasher(password, salt); };
        Hash h = co_await rt::blocking(work);
        co_return h;
    } catch (const std::exception&) { co_return std::nullopt; }
}

// ---------------------------------------------------------------------------------------------------------
// The bridge store's operations.

void BridgeStore::put(const std::string& id, PendingHost entry) {
    PendingHost replaced;  // dropped after the lock is released
    std::lock_guard lk(mutex_);
    auto [it, inserted] = entries_.try_emplace(id);
    if (!inserted) replaced = std::move(it->second);
    it->second = std::move(entry);
}

std::string BridgeStore::put_generated(PendingHost entry) {
    for (;;) {
        std::string id = generate_id();
        std::lock_guard lk(mutex_);
        if (entries_.contains(id)) continue;
        entries_.emplace(id, std::move(entry));
        return id;
    }
}

void BridgeStore::remove(const std::string& id, std::uint64_t registration) {
    PendingHost removed;
    std::lock_guard lk(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.registration != registration) return;
    removed = std::move(it->second);
    entries_.erase(it);
}

std::optional<PendingHost> BridgeStore::get(const std::string& id) const {
    std::lock_guard lk(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

bool BridgeStore::contains(const std::string& id) const {
    std::lock_guard lk(mutex_);
    return entries_.contains(id);
}

std::variant<BridgeStore::Snapshot, CheckRefused> BridgeStore::snapshot(const std::string& id) const {
    std::lock_guard lk(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return CheckRefused{std::string(kNoSuchHost)};
    if (it->second.failed >= kMaxFailedAttempts) return CheckRefused{std::string(kTooManyAttempts)};
    return Snapshot{it->second.salt, it->second.hash, it->second.registration};
}

std::optional<std::variant<CheckPassed, CheckRefused>> BridgeStore::decide(const std::string& id,
                                                                           const Snapshot& snap,
                                                                           const Hash& computed,
                                                                           CheckKind kind) {
    std::lock_guard lk(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return CheckRefused{std::string(kNoSuchHost)};
    PendingHost& entry = it->second;
    // A new registration took the ID while the hash ran: its credentials are not the ones hashed against,
    // so neither a match nor a failure would mean anything.
    if (entry.registration != snap.registration) return std::nullopt;
    if (entry.failed >= kMaxFailedAttempts) return CheckRefused{std::string(kTooManyAttempts)};
    if (CRYPTO_memcmp(computed.data(), snap.hash.data(), snap.hash.size()) != 0) {
        ++entry.failed;
        return CheckRefused{std::string(kIncorrectPassword)};
    }
    if (kind == CheckKind::Kick) return CheckPassed{entry.to_host, Pairing{id, snap.registration, 0}};
    if (entry.viewer_active) return CheckRefused{std::string(kViewerActive)};
    entry.viewer_active = true;
    entry.viewer_pairing = next_identity();
    return CheckPassed{entry.to_host, Pairing{id, snap.registration, entry.viewer_pairing}};
}

bool BridgeStore::free_slot(const std::string& id, std::uint64_t registration, std::uint64_t pairing_id,
                            bool detach) {
    std::lock_guard lk(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    PendingHost& entry = it->second;
    if (registration != 0 && entry.registration != registration) return false;
    if (pairing_id != 0 && entry.viewer_pairing != pairing_id) return false;
    entry.viewer_active = false;
    entry.viewer_pairing = 0;
    if (detach)
        entry.to_host.send(ToHost{ToHost::Detach{pairing_id}});  // a host task that is gone is no error
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// Registration, pairing and release.

rt::Task<std::optional<Registered>> register_host(BridgeState state, rt::Sender<ToHost> to_host,
                                                  std::optional<std::string> requested_id,
                                                  std::optional<std::string> requested_password,
                                                  HashJob job) {
    std::string password =
        requested_password && !requested_password->empty() ? *requested_password : generate_password();
    Salt salt = rt::random_array<16>();
    auto hash = co_await hash_password(state.hosts, password, salt, std::move(job));
    if (!hash) co_return std::nullopt;

    PendingHost entry;
    entry.to_host = std::move(to_host);
    entry.salt = salt;
    entry.hash = *hash;
    entry.registration = next_identity();
    const std::uint64_t registration = entry.registration;

    std::string id;
    if (requested_id && is_valid_stable_id(*requested_id)) {
        id = *requested_id;
        state.hosts->put(id, std::move(entry));
    } else {
        id = state.hosts->put_generated(std::move(entry));
    }
    co_return Registered{std::move(id), std::move(password), registration};
}

void remove_host(const BridgeState& state, const std::string& id, std::uint64_t registration) {
    state.hosts->remove(id, registration);
}

rt::Task<CheckOutcome> check_pairing(BridgeState state, std::string host_id, std::string password,
                                     CheckKind kind, HashJob job) {
    BridgeStore& store = *state.hosts;
    for (int restarts = 0;; ++restarts) {
        auto first = store.snapshot(host_id);
        if (auto* refused = std::get_if<CheckRefused>(&first)) co_return std::move(*refused);
        const auto snap = std::get<BridgeStore::Snapshot>(first);

        auto computed = co_await hash_password(state.hosts, password, snap.salt, job);
        if (!computed) co_return HashFailed{};

        auto decided = store.decide(host_id, snap, *computed, kind);
        if (decided) {
            if (auto* passed = std::get_if<CheckPassed>(&*decided)) co_return std::move(*passed);
            co_return std::get<CheckRefused>(std::move(*decided));
        }
        // Replaced meanwhile: check against the new registration instead, a bounded number of times.
        if (restarts >= kMaxPairingRestarts) co_return CheckRefused{std::string(kNoSuchHost)};
    }
}

void end_viewer(const BridgeState& state, const Pairing& pairing) {
    if (pairing.id == 0) return;
    state.hosts->free_slot(pairing.host_id, 0, pairing.id, false);
}

void release_agent_now(const BridgeState& state, const Pairing& pairing) {
    if (pairing.id == 0) return;
    state.hosts->free_slot(pairing.host_id, 0, pairing.id, true);
}

void release_agent_now(const BridgeState& state, const std::string& host_id) {
    state.hosts->free_slot(host_id, 0, 0, true);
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

std::optional<ClientMsg> parse_client_msg(std::string_view text) try {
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
} catch (const rt::json::Json::exception&) {
    return std::nullopt;  // the JSON library's own errors are as unreadable as ours: nothing leaves here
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

// Who a socket's hash jobs belong to: its peer's address, so that one client's flood of registrations
// takes turns with everyone else; and a job is dropped if the socket has gone before its turn.
HashJob job_of(const rt::WebSocket& ws) {
    return HashJob{"peer " + ws.peer_address(), [&ws] { return !ws.reader_ended(); }};
}

// The side of a relay loop that faces its own socket, the same for a host and a viewer: the peer's frames
// (text frames within their limits) and the keepalive.
struct PeerSide {
    enum class Step { Handled, End };

    std::uint32_t texts = 0;  // text frames passed on since the last reset
    rt::Clock::time_point last_message = rt::Clock::now();
    rt::Clock::time_point next_tick = last_message + kTickPeriod;

    // One item taken from the socket's queue. While `passing`, text frames within the limits and binary
    // frames go to `pass` (with their reader's charge); other frames are dropped. The socket's end or a
    // close frame ends the loop.
    template <class Pass>
    Step take(rt::RecvResult<WsMessage>& r, bool passing, Pass&& pass) {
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

    bool tick_due() const { return rt::Clock::now() >= next_tick; }

    // The tick: ends the loop when the peer has been silent too long or the ping fails. A reader held back
    // by the relay's own budget means the peer's bytes are still on their way out on the other side: the
    // peer is not silent, the relay is slow, so that time never counts against it.
    rt::Task<Step> tick(rt::WebSocket& ws) {
        auto now = rt::Clock::now();
        if (ws.reader_held_back()) last_message = now;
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
    HashJob job = job_of(ws);
    auto reg = co_await register_host(state, std::move(queue.first), std::move(msg.id),
                                      std::move(msg.password), std::move(job));
    if (!reg) co_return;
    const ServerMsg registered = MsgRegistered{reg->id, reg->password};
    if (!co_await send_json(ws, registered)) {
        remove_host(state, reg->id, reg->registration);
        co_return;
    }

    rt::Sender<WsMessage> viewer;
    std::uint64_t viewer_pairing = 0;
    PeerSide peer;

    rt::Select select;
    select.attach(incoming, from_queue);
    rt::RecvResult<WsMessage> in;
    rt::RecvResult<ToHost> item;
    auto from_peer = [&] { return rt::took(incoming, in); };
    auto from_others = [&] { return rt::took(from_queue, item); };  // never ends: the task holds a sender
    auto tick = [&] { return peer.tick_due(); };

    bool running = true;
    while (running) {
        const int which = co_await select.next_until(peer.next_tick, from_peer, from_others, tick);
        if (which == 0) {
            // A viewer that has gone is no error.
            running = peer.take(in, static_cast<bool>(viewer),
                                [&viewer](WsMessage m) { viewer.send(std::move(m)); }) != PeerSide::Step::End;
            in = {};
        } else if (which == 1) {
            if (!item.item()) continue;
            if (auto* attach = std::get_if<ToHost::Attach>(&item.value->item)) {
                viewer = std::move(attach->viewer);
                viewer_pairing = attach->pairing;
                peer.texts = 0;
            } else if (auto* f = std::get_if<ToHost::Frame>(&item.value->item)) {
                // The frame's charge is given back once it has been written (or the write failed).
                if (!co_await ws.send(std::move(f->message))) running = false;
            } else {
                const auto& detach = std::get<ToHost::Detach>(item.value->item);
                // A release names its pairing: it never lets go of a viewer attached for another one.
                if (viewer && detach.pairing != 0 && detach.pairing != viewer_pairing) continue;
                if (viewer) {
                    viewer.send(WsMessage::close());
                    viewer.reset();
                    // Frees the slot only if this viewer's pairing still holds it in this registration.
                    if (viewer_pairing != 0)
                        state.hosts->free_slot(reg->id, reg->registration, viewer_pairing, false);
                    viewer_pairing = 0;
                }
                const std::string left(kViewerLeft);
                if (!co_await ws.send(WsMessage::text(left))) running = false;
            }
            item = {};  // a written frame's charge goes back now, not at the next round
        } else {
            running = co_await peer.tick(ws) != PeerSide::Step::End;
        }
    }
    remove_host(state, reg->id, reg->registration);
    viewer.reset();  // an attached viewer's channel ends
}

rt::Task<void> run_viewer(rt::WebSocket& ws, rt::Receiver<WsMessage>& incoming, BridgeState state,
                          ViewerConnect msg) {
    HashJob job = job_of(ws);
    auto outcome =
        co_await check_pairing(state, msg.id, std::move(msg.password), CheckKind::Viewer, std::move(job));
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

    PeerSide peer;
    rt::Select select;
    select.attach(incoming, from_host);
    rt::RecvResult<WsMessage> in, out;
    auto from_peer = [&] { return rt::took(incoming, in); };
    auto to_peer = [&] { return rt::took(from_host, out); };
    auto tick = [&] { return peer.tick_due(); };

    bool running = true;
    while (running) {
        const int which = co_await select.next_until(peer.next_tick, from_peer, to_peer, tick);
        if (which == 0) {
            // Frames go on with the reader's charge; a host that has gone is no error.
            running = peer.take(in, true, [&passed](WsMessage m) {
                passed.to_host.send(frame(std::move(m)));
            }) != PeerSide::Step::End;
            in = {};
        } else if (which == 1) {
            if (!out.item()) {
                // The host's task has ended or let this viewer go.
                co_await ws.send(WsMessage::close());
                running = false;
            } else if (!co_await ws.send(std::move(*out.value))) {
                running = false;
            }
            out = {};
        } else {
            running = co_await peer.tick(ws) != PeerSide::Step::End;
        }
    }
    end_viewer(state, passed.pairing);
    passed.to_host.send(frame(WsMessage::text(std::string(kViewerLeft))));
}

rt::Task<void> run_kick(rt::WebSocket& ws, BridgeState state, HostKickViewer msg) {
    HashJob job = job_of(ws);
    auto outcome =
        co_await check_pairing(state, msg.id, std::move(msg.password), CheckKind::Kick, std::move(job));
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
        return rt::http::refuse(rt::http::Status::unauthorized, rt::http::kBadBearer);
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
    std::shared_ptr<rt::Doorbell> bell;        // the viewer channel's; rung as well by close and cancellation
    std::shared_ptr<rt::Doorbell> write_bell;  // the write budget's; rung as well by close and cancellation
    std::shared_ptr<rt::ByteBudget> budget = rt::ByteBudget::make(kTunnelWriteBudget);
    std::shared_ptr<rt::WsBufferPool> frames = rt::WsBufferPool::make();  // the written frames' buffers
    Pairing pairing;
    std::mutex m;
    rt::Sender<ToHost> to_host;         // guarded by m
    rt::Receiver<WsMessage> from_host;  // guarded by m
    std::string pending;                // guarded by m: the last binary frame received
    rt::Charge pending_charge;          // guarded by m: its host reader's charge, until it is read in full
    std::size_t pos = 0;                // guarded by m: how much of it has been read
    bool closed = false;                // guarded by m
};

namespace {

using Handler = dial::AsyncStream::Handler;
using IoResult = std::pair<error_code, std::size_t>;

// Completes an operation outside its initiating function, on the handler's own executor.
void complete(const rt::Executor& ex, Handler h, error_code ec, std::size_t n) {
    asio::post(ex, asio::append(std::move(h), ec, n));
}

// With the lock held: bytes from the current frame or the next binary frame, the end of the stream, or
// nothing yet.
std::optional<IoResult> take(AgentTunnel::State& s, asio::mutable_buffer buf) {
    for (;;) {
        if (s.pos < s.pending.size()) {
            std::size_t n = std::min(buf.size(), s.pending.size() - s.pos);
            std::memcpy(buf.data(), s.pending.data() + s.pos, n);
            s.pos += n;
            // All of the frame is with the user now: its bytes no longer hold the host back.
            if (s.pos == s.pending.size()) s.pending_charge.release();
            return IoResult{{}, n};
        }
        auto r = s.from_host.try_recv();
        if (r.status == rt::RecvStatus::Item) {
            // Only binary frames carry bytes; an empty one is not the end of the stream.
            if (r.value->kind == WsKind::Binary) {
                s.pending = std::move(r.value->data);
                s.pending_charge = std::move(r.value->charge);
                s.pos = 0;
                if (s.pending.empty()) s.pending_charge.release();
            }
            continue;
        }
        if (r.status == rt::RecvStatus::Closed) return IoResult{asio::error::eof, 0};
        return std::nullopt;
    }
}

// With the lock held: the frame queued to the host, a failure, or nothing while the budget is spent.
std::optional<IoResult> put(AgentTunnel::State& s, asio::const_buffer buf) {
    if (s.closed) return IoResult{asio::error::bad_descriptor, 0};
    if (!s.budget->has_room()) {
        // A host whose task has gone dropped its queue, and the charges in it, so room comes back and the
        // next attempt fails as it should; one that is gone already fails at once.
        if (s.to_host.is_closed()) return IoResult{agent_gone(), 0};
        return std::nullopt;
    }
    // The one copy of the caller's bytes, into a buffer the frame gives back once the host has sent it.
    std::string bytes = s.frames->take();
    bytes.assign(static_cast<const char*>(buf.data()), buf.size());
    WsMessage m(WsKind::Binary, std::move(bytes), s.budget->charge(buf.size()), s.frames);
    if (!s.to_host.send(frame(std::move(m)))) return IoResult{agent_gone(), 0};
    return IoResult{{}, buf.size()};
}

// Connects the handler's cancellation slot to a flag and the bell the operation waits on: a cancelled
// operation ends with operation_aborted and has taken or queued nothing.
std::shared_ptr<std::atomic<bool>> on_cancel(Handler& h, std::shared_ptr<rt::Doorbell> bell) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    auto slot = asio::get_associated_cancellation_slot(h);
    if (slot.is_connected()) {
        slot.assign([cancelled, bell = std::move(bell)](asio::cancellation_type) {
            cancelled->store(true);
            bell->ring();
        });
    }
    return cancelled;
}

// Waits until `attempt` (run under the lock) has a result, the tunnel is closed or the operation is
// cancelled, then completes the handler.
template <class Attempt>
rt::Task<void> wait_then_complete(std::shared_ptr<AgentTunnel::State> s, std::shared_ptr<rt::Doorbell> bell,
                                  Attempt attempt, Handler h, std::shared_ptr<std::atomic<bool>> cancelled) {
    IoResult result;
    rt::Select select(bell);
    auto ready = [&] {
        std::lock_guard lk(s->m);
        if (s->closed || cancelled->load()) {
            result = {asio::error::operation_aborted, 0};
            return true;
        }
        auto r = attempt(*s);
        if (r) result = *r;
        return r.has_value();
    };
    // NOLINTNEXTLINE(bugprone-use-after-move): clang-tidy 14 reads the co_await as unsequenced with the move.
    co_await select.next(ready);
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
    state_->write_bell = rt::Doorbell::make();
    state_->budget->attach(state_->write_bell);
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

std::size_t AgentTunnel::unsent_bytes() const {
    return state_->budget->used();
}

std::optional<std::pair<error_code, std::size_t>> AgentTunnel::try_read_some(asio::mutable_buffer buf) {
    if (buf.size() == 0) return IoResult{{}, 0};
    std::lock_guard lk(state_->m);
    if (state_->closed) return IoResult{asio::error::bad_descriptor, 0};
    return take(*state_, buf);
}

std::shared_ptr<rt::Doorbell> AgentTunnel::read_bell() const {
    return state_->bell;
}

std::optional<std::pair<error_code, std::size_t>> AgentTunnel::try_write_some(asio::const_buffer buf) {
    if (buf.size() == 0) return IoResult{{}, 0};
    std::lock_guard lk(state_->m);
    return put(*state_, buf);
}

void AgentTunnel::attach_write_bell(std::shared_ptr<rt::Doorbell> bell) {
    std::lock_guard lk(state_->m);
    state_->write_bell = bell;
    state_->budget->attach(std::move(bell));
}

void AgentTunnel::read_some(asio::mutable_buffer buf, Handler h) {
    auto s = state_;
    if (auto ready = try_read_some(buf)) {
        complete(s->ex, std::move(h), ready->first, ready->second);
        return;
    }
    // Nothing is consumed by a cancelled read: the frame stays queued for the next one.
    auto cancelled = on_cancel(h, s->bell);
    auto attempt = [buf](State& st) { return take(st, buf); };
    asio::co_spawn(s->ex, wait_then_complete(s, s->bell, attempt, std::move(h), std::move(cancelled)),
                   asio::detached);
}

void AgentTunnel::write_some(asio::const_buffer buf, Handler h) {
    auto s = state_;
    {
        std::unique_lock lk(s->m);
        if (auto done = put(*s, buf)) {
            lk.unlock();
            complete(s->ex, std::move(h), done->first, done->second);
            return;
        }
    }
    // The budget is spent: wait for the host's task to send some of what is queued. Nothing is queued by a
    // cancelled write.
    auto cancelled = on_cancel(h, s->write_bell);
    auto attempt = [buf](State& st) { return put(st, buf); };
    asio::co_spawn(s->ex, wait_then_complete(s, s->write_bell, attempt, std::move(h), std::move(cancelled)),
                   asio::detached);
}

void AgentTunnel::close() {
    if (!state_) return;
    {
        std::lock_guard lk(state_->m);
        if (state_->closed) return;
        state_->closed = true;
        state_->from_host.close();
        state_->to_host.reset();
        state_->pending_charge.release();
    }
    state_->bell->ring();
    state_->write_bell->ring();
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

WebTokenMap::Inserted WebTokenMap::insert(std::string token, WebRdpToken entry, std::string ticket,
                                          rt::Clock::time_point now) {
    std::lock_guard lk(mutex_);
    auto over = [&] {
        if (tokens_.size() >= kMaxWebTokens) return Inserted::TooMany;
        if (!ticket.empty()) {
            auto it = per_ticket_.find(ticket);
            if (it != per_ticket_.end() && it->second >= kMaxWebTokensPerTicket)
                return Inserted::TooManyForTicket;
        }
        return Inserted::Ok;
    };
    if (over() != Inserted::Ok) remove_expired_locked(now);
    if (auto why = over(); why != Inserted::Ok) return why;
    if (auto old = tokens_.find(token); old != tokens_.end()) erase(old);
    if (!ticket.empty()) ++per_ticket_[ticket];
    tokens_.emplace(std::move(token), Held{std::move(entry), std::move(ticket)});
    return Inserted::Ok;
}

void WebTokenMap::erase(std::unordered_map<std::string, Held>::iterator it) {
    if (!it->second.ticket.empty()) {
        auto count = per_ticket_.find(it->second.ticket);
        if (count != per_ticket_.end() && --count->second == 0) per_ticket_.erase(count);
    }
    tokens_.erase(it);
}

std::optional<WebRdpToken> WebTokenMap::take(const std::string& token) {
    std::lock_guard lk(mutex_);
    auto it = tokens_.find(token);
    if (it == tokens_.end()) return std::nullopt;
    WebRdpToken entry = std::move(it->second.entry);
    erase(it);
    return entry;
}

std::size_t WebTokenMap::remove_expired_locked(rt::Clock::time_point now) {
    std::size_t dropped = 0;
    for (auto it = tokens_.begin(); it != tokens_.end();) {
        auto next = std::next(it);
        if (it->second.entry.expires_at <= now) {
            erase(it);
            ++dropped;
        }
        it = next;
    }
    return dropped;
}

std::size_t WebTokenMap::remove_expired(rt::Clock::time_point now) {
    std::lock_guard lk(mutex_);
    return remove_expired_locked(now);
}

bool WebTokenMap::contains(const std::string& token) const {
    std::lock_guard lk(mutex_);
    return tokens_.contains(token);
}

std::size_t WebTokenMap::size() const {
    std::lock_guard lk(mutex_);
    return tokens_.size();
}

std::size_t sweep_web_tokens(WebTokenMap& map, rt::Clock::time_point now) {
    const std::size_t dropped = map.remove_expired(now);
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
