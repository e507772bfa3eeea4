#include "broker_rdp_routes.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <exception>
#include <limits>
#include <malloc.h>
#include <thread>
#include <utility>

#include "credential_cache.hpp"
#include "rdp_recorder.hpp"
#include "rt/encoding.hpp"
#include "rt/json.hpp"
#include "rt/log.hpp"
#include "rt/runtime.hpp"
#include "rt/select.hpp"
#include "session.hpp"
#include "share_links.hpp"
#include "target_host.hpp"

namespace broker_rdp_routes {

namespace {

namespace json = rt::json;

std::int16_t req_i16(const json::Json& obj, std::string_view key) {
    const std::int64_t v = json::req_i64(obj, key);
    if (v < std::numeric_limits<std::int16_t>::min() || v > std::numeric_limits<std::int16_t>::max())
        throw json::DecodeError("invalid value for `" + std::string(key) + "`: expected i16");
    return static_cast<std::int16_t>(v);
}

void type_unit(std::vector<FastPathEvent>& out, std::uint16_t unit) {
    out.emplace_back(FpUnicode{0, unit});
    out.emplace_back(FpUnicode{kKbdRelease, unit});
}

}  // namespace

rt::Result<RdpInputJsEvent> parse_input_event(std::string_view text) {
    return json::decode(text, [](const json::Json& j) -> RdpInputJsEvent {
        json::expect_object(j);
        const std::string type = json::req_string(j, "type");
        if (type == "key")
            return KeyEvent{json::req_u16(j, "scancode"), json::req_bool(j, "extended"),
                            json::req_bool(j, "pressed")};
        if (type == "mouseMove") return MouseMoveEvent{json::req_u16(j, "x"), json::req_u16(j, "y")};
        if (type == "mouseButton")
            return MouseButtonEvent{json::req_string(j, "button"), json::req_bool(j, "pressed"),
                                    json::req_u16(j, "x"), json::req_u16(j, "y")};
        if (type == "mouseWheel")
            return MouseWheelEvent{req_i16(j, "delta"), json::req_bool(j, "horizontal"),
                                   json::req_u16(j, "x"), json::req_u16(j, "y")};
        throw json::DecodeError("unknown variant `" + type +
                                "`, expected one of `key`, `mouseMove`, `mouseButton`, `mouseWheel`");
    });
}

std::optional<FastPathEvent> convert_input(RdpInputJsEvent event) {
    if (const auto* key = std::get_if<KeyEvent>(&event)) {
        std::uint8_t flags = 0;
        if (!key->pressed) flags |= kKbdRelease;
        if (key->extended) flags |= kKbdExtended;
        return FpKeyboard{flags, static_cast<std::uint8_t>(key->scancode & 0xff)};
    }
    if (const auto* move = std::get_if<MouseMoveEvent>(&event)) return FpMouse{kPtrMove, 0, move->x, move->y};
    if (const auto* button = std::get_if<MouseButtonEvent>(&event)) {
        std::uint16_t flags = 0;
        if (button->button == "left")
            flags = kPtrButton1;
        else if (button->button == "right")
            flags = kPtrButton2;
        else if (button->button == "middle")
            flags = kPtrButton3;
        else
            return std::nullopt;
        if (button->pressed) flags |= kPtrDown;
        return FpMouse{flags, 0, button->x, button->y};
    }
    const auto& wheel = std::get<MouseWheelEvent>(event);
    std::uint16_t flags = wheel.horizontal ? kPtrHWheel : kPtrWheel;
    std::int16_t rotation = wheel.delta;
    if (wheel.delta < 0) {
        flags |= kPtrWheelNegative;
        // The magnitude; -32768 has none in 16 bits and gives the largest there is.
        rotation = wheel.delta == std::numeric_limits<std::int16_t>::min()
                       ? std::numeric_limits<std::int16_t>::max()
                       : static_cast<std::int16_t>(-wheel.delta);
    }
    return FpMouse{flags, rotation, wheel.x, wheel.y};
}

std::vector<FastPathEvent> paste_events(std::string_view text) {
    std::vector<FastPathEvent> out;
    out.reserve(text.size() * 2);
    for (std::size_t i = 0; i < text.size();) {
        // CR LF is one CR: the Enter key of the remote side.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            type_unit(out, u'\r');
            i += 2;
            continue;
        }
        const char32_t cp = rt::next_code_point(text, i).value_or(rt::kReplacementCharacter);
        if (cp < 0x10000) {
            type_unit(out, static_cast<std::uint16_t>(cp));
        } else {
            const char32_t v = cp - 0x10000;
            type_unit(out, static_cast<std::uint16_t>(0xD800 + (v >> 10)));
            type_unit(out, static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF)));
        }
    }
    return out;
}

std::optional<std::vector<FastPathEvent>> input_of_text(std::string_view text) {
    if (text.size() > kMaxInputText) return std::nullopt;
    if (auto event = parse_input_event(text)) {
        auto fp = convert_input(std::move(*event));
        if (!fp) return std::nullopt;
        return std::vector<FastPathEvent>{std::move(*fp)};
    }
    auto msg = rdp_wire::parse_client_msg(text);
    if (!msg) return std::nullopt;
    const auto* paste = std::get_if<rdp_wire::Paste>(&*msg);
    if (paste == nullptr || paste->text.size() > rdp_wire::kMaxPasteBytes) return std::nullopt;
    auto events = paste_events(paste->text);
    if (events.empty()) return std::nullopt;
    return events;
}

// ---------------------------------------------------------------------------------------------------------
// GET /v1/broker/rdp

namespace {

namespace http = rt::http;
using broker_routes::BrokerState;

constexpr std::string_view kGrantEnded =
    "the access grant for this host has ended \xe2\x80\x94 session closed";
constexpr std::string_view kNoThread =
    "this relay is serving as many remote desktop sessions as it can \xe2\x80\x94 try again later";
constexpr std::string_view kInputFlooded =
    "more input arrived than the relay holds while the remote desktop connects \xe2\x80\x94 session closed";

spdlog::logger& logger() {
    return rt::log::get("broker_rdp_routes");
}

// Runs the worker on a thread of its own and tells `done` when it has finished. When no thread is to be
// had, the worker never runs and the socket task hears why on its own channel.
rt::Task<void> run_on_own_thread(WorkerInputs inputs, rt::Sender<FromRdp> to_socket,
                                 rt::OneshotSender<bool> done) {
    auto started = std::make_shared<std::atomic<bool>>(false);
    auto job = [inputs = std::move(inputs), started]() mutable {
        started->store(true);
        run_worker(std::move(inputs));
        // A session leaves megabytes free in this thread's malloc arena (the desktop image, decoder
        // buffers), which glibc keeps: without this the relay would hold the high-water mark of its
        // busiest hour for good.
        ::malloc_trim(0);
        return true;
    };
    auto running = rt::dedicated(std::move(job), "rdp session worker");
    auto ran = co_await std::move(running);
    if (!ran && !started->load()) {
        FromRdp refused{FromRdp::Error{std::string(kNoThread)}};
        to_socket.send(std::move(refused));
    }
    to_socket.reset();
    done.send(true);
}

}  // namespace

rt::Result<ConnectQuery> ConnectQuery::from_query(const http::Query& query) {
    for (const char* name : {"session_id", "width", "height"})
        if (query.count(name) > 1) return rt::fail(std::string("duplicate field `") + name + "`");
    auto id = query.find("session_id");
    if (id == query.end()) return rt::fail("missing field `session_id`");
    ConnectQuery out;
    out.session_id = id->second;
    RT_TRY(width, broker_routes::query_u16(query, "width", out.width));
    RT_TRY(height, broker_routes::query_u16(query, "height", out.height));
    out.width = width;
    out.height = height;
    return out;
}

DesktopSize desktop_size(const ConnectQuery& query) {
    return DesktopSize{std::max(query.width, kMinWidth), std::max(query.height, kMinHeight)};
}

std::size_t input_cost(const ToRdp::Input& input) {
    // glibc's chunks: the size plus an 8-byte header, in steps of 16, at least 32.
    const auto chunk = [](std::size_t n) { return std::max<std::size_t>(32, (n + 8 + 15) / 16 * 16); };
    // The queue's slot (a deque's, no header of its own) and the charge's shared hold (its control block
    // and the hold).
    constexpr std::size_t kSlot = sizeof(ToRdp);
    constexpr std::size_t kHold = 48;
    const std::size_t events = input.events.capacity() * sizeof(FastPathEvent);
    return kSlot + kHold + (events == 0 ? 0 : chunk(events));
}

bool gather_input(rt::Receiver<ToRdp>& queue, std::vector<FastPathEvent>& batch) {
    while (batch.size() <= kGatherLimit) {
        auto r = queue.try_recv();
        if (r.status == rt::RecvStatus::Empty) return true;
        if (r.status != rt::RecvStatus::Item) return false;
        auto* input = std::get_if<ToRdp::Input>(&r.value->msg);
        if (input == nullptr) return false;
        batch.insert(batch.end(), std::make_move_iterator(input->events.begin()),
                     std::make_move_iterator(input->events.end()));
    }
    return true;
}

std::string recording_title(const rdp_target::RdpTarget& target) {
    return "Brokered RDP \xe2\x80\x94 " + target.host + ":" + std::to_string(target.port);
}

void run_worker(WorkerInputs in) {
    // What the socket task is told; a closed channel is noticed by the sends that matter.
    const auto tell = [&in](FromRdp::Error error) {
        FromRdp msg{std::move(error)};
        in.to_socket.send(std::move(msg));
    };
    rdp_target::ConnectOptions options;
    options.wake = in.wake;
    options.control = in.control;
    auto connected = rdp_target::connect(in.target, in.route, in.password, in.expected_fingerprint,
                                         in.size.width, in.size.height, options);
    if (!connected) {
        tell(FromRdp::Error{connected.error().message});
        return;
    }
    std::unique_ptr<rdp_target::RdpSession> session = std::move(*connected);

    // The recording opens once the desktop size is settled; without it the session goes on unrecorded.
    std::unique_ptr<rdp_recorder::RecordingWriter> recording;
    if (in.record) {
        auto opened =
            rdp_recorder::RecordingWriter::open(in.recordings_dir, in.vault_id, in.record_id,
                                                session->width(), session->height(), in.title, in.passphrase);
        if (opened)
            recording = std::move(*opened);
        else
            logger().error("failed to open RDP recording for record {}: {}", in.record_id.to_string(),
                           rt::log::esc(opened.error().message));
    }

    FromRdp ready{FromRdp::Ready{session->width(), session->height()}};
    in.to_socket.send(std::move(ready));

    std::vector<FastPathEvent> batch;
    batch.reserve(kGatherLimit + 1);
    for (;;) {
        batch.clear();
        if (!gather_input(in.from_socket, batch)) return;
        if (!batch.empty()) {
            if (auto sent = session->send_input(batch); !sent) {
                tell(FromRdp::Error{sent.error().message});
                return;
            }
        }
        // Frames the socket has not written out yet hold the budget: no more until it has room, so a
        // browser that stops reading holds up its own screen and nothing else.
        if (!in.frame_budget->has_room()) {
            if (in.to_socket.is_closed()) return;
            std::this_thread::sleep_for(kBudgetPoll);
            continue;
        }
        auto outcome = session->pump();
        if (auto* closed = std::get_if<rdp_target::Closed>(&outcome)) {
            tell(FromRdp::Error{std::move(closed->text)});
            return;
        }
        if (auto* failed = std::get_if<rdp_target::Failed>(&outcome)) {
            tell(FromRdp::Error{std::move(failed->text)});
            return;
        }
        auto& frames = std::get<rdp_target::Rectangles>(outcome);
        if (frames.rects.empty()) continue;

        // The recording shares the batches' bytes with the socket: neither copies them.
        if (recording) {
            for (const auto& batch : frames.batches) {
                if (auto written = recording->write_frames(batch); !written) {
                    logger().error("RDP recording write failed for record {}: {}", in.record_id.to_string(),
                                   rt::log::esc(written.error().message));
                    recording.reset();  // for good: the session goes on unrecorded
                    break;
                }
            }
        }

        for (auto& batch : frames.batches) {
            auto charge = in.frame_budget->charge(batch->size());
            FromRdp sent{FromRdp::Frames{std::move(batch), std::move(charge)}};
            if (!in.to_socket.send(std::move(sent))) return;
        }
    }
}

rt::Task<void> send_json(rt::WebSocket& socket, const rdp_wire::BrokerRdpServerMsg& msg) {
    co_await socket.send_text(rdp_wire::to_json(msg));
}

rt::Task<http::Reply> connect(std::shared_ptr<const BrokerState> state, http::Context& ctx) {
    return broker_routes::upgrade_brokered<ConnectQuery>(std::move(state), ctx, handle_socket);
}

rt::Task<void> handle_socket(rt::WebSocket socket, std::shared_ptr<const BrokerState> state,
                             broker_routes::SocketClaims claims, rt::Uuid record, ConnectQuery query) {
    auto reader = socket.start_reader();
    const std::string record_text = record.to_string();

    // 1. The share claim.
    auto claiming = broker_routes::claim_share(*state, claims, query.session_id);
    auto claimed = co_await std::move(claiming);
    if (!claimed) {
        co_await broker_routes::refuse_socket(socket, claimed.error().message);
        co_return;
    }
    // 2. Revocations from now on; one announced before is still in the registry's list.
    broker_routes::StreamLimits limits(*state, claims);

    // 3.-7. The entry, its password and its route.
    auto looking_up = broker_routes::open_entry(*state, record, "rdp", logger());
    auto found = co_await std::move(looking_up);
    if (!found) {
        co_await broker_routes::refuse_socket(socket, found.error().message);
        co_return;
    }
    broker_routes::OpenedEntry& stored = *found;
    rdp_target::RdpTarget target{stored.entry.target.host, stored.entry.target.port,
                                 stored.entry.target.username, stored.entry.rdp_domain};

    // 8. The worker and its channels.
    auto to_channel = rt::channel<ToRdp>();
    auto from_channel = rt::channel<FromRdp>();
    rt::Sender<ToRdp>& to_worker = to_channel.first;
    rt::Receiver<FromRdp>& from_worker = from_channel.second;
    auto made = rdp_target::make_wake();
    if (!made) {
        co_await broker_routes::refuse_socket(socket, made.error().message);
        co_return;
    }
    std::shared_ptr<rdp_target::Wake> wake = std::move(*made);
    WorkerInputs inputs;
    inputs.route = std::move(stored.route);
    inputs.title = recording_title(target);
    inputs.target = std::move(target);
    inputs.password = std::move(stored.password);
    inputs.expected_fingerprint = stored.entry.host_key_fingerprint;
    inputs.size = desktop_size(query);
    inputs.record = stored.entry.record_session;
    inputs.recordings_dir = state->recordings_dir;
    inputs.vault_id = claims.vault_id;
    inputs.record_id = record;
    inputs.passphrase = state->broker_passphrase();
    inputs.from_socket = std::move(to_channel.second);
    inputs.to_socket = from_channel.first;
    inputs.wake = wake;
    inputs.frame_budget = rt::ByteBudget::make(kFrameBudget);
    auto control = std::make_shared<dial::PumpControl>();
    inputs.control = control;
    stored.entry = {};  // the sealed credential and the rest go now, not when the socket ends
    auto done_channel = rt::oneshot<bool>();
    rt::OneshotReceiver<bool>& done = done_channel.second;
    auto worker =
        run_on_own_thread(std::move(inputs), std::move(from_channel.first), std::move(done_channel.first));
    rt::spawn_on(socket.executor(), std::move(worker), "rdp session worker");

    auto input_budget = rt::ByteBudget::make(kInputBudget);
    rt::Select select;
    select.attach(limits.revocations(), from_worker, reader, *input_budget);
    rt::RecvResult<FromRdp> out;
    rt::RecvResult<rt::WsMessage> in;
    bool live = false;         // "ready" has gone out: the worker takes input between its pumps
    bool warned_long = false;  // one WARN per socket for texts too long to be input
    bool say_close = false;    // the socket is closed with a close frame once the worker has ended
    const auto grant_ends = limits.due();
    auto on_grant_end = [&limits] { return limits.grant_ended(); };
    auto on_revoked = [&limits] { return limits.revoked(); };
    auto on_worker = [&] { return rt::took(from_worker, out); };
    // A live session's input is a stream: no further message is taken while the queued input is at its
    // bound, so the reader pauses on its read budget and TCP holds the page back. (The budget's release
    // rings this select.)
    auto on_socket = [&] { return (!live || input_budget->has_room()) && rt::took(reader, in); };
    // While no message is taken the reader's end is not seen either: a page that goes while the bound is
    // spent (its input held up by a target that stopped reading) must still end the session. (The reader's
    // end closes its queue, which rings this select.)
    auto on_gone = [&] { return live && !input_budget->has_room() && socket.reader_ended(); };

    bool running = true;
    while (running) {
        switch (
            co_await select.next_until(grant_ends, on_grant_end, on_revoked, on_worker, on_gone, on_socket)) {
            case rt::Select::kTimedOut:
            case 0: {
                std::string ended(kGrantEnded);
                co_await broker_routes::refuse_socket(socket, std::move(ended));
                running = false;
                break;
            }
            case 1: {
                std::string revoked(share_links::kRevokedText);
                co_await broker_routes::refuse_socket(socket, std::move(revoked));
                running = false;
                break;
            }
            case 2: {
                if (!out.item()) {
                    running = false;
                    break;
                }
                auto& msg = out.value->msg;
                if (auto* ready = std::get_if<FromRdp::Ready>(&msg)) {
                    rdp_wire::BrokerRdpServerMsg said = rdp_wire::Ready{ready->width, ready->height};
                    live = true;
                    co_await send_json(socket, said);
                } else if (auto* frames = std::get_if<FromRdp::Frames>(&msg)) {
                    const auto bytes = frames->batch->bytes();
                    auto sending = socket.send_binary_view(
                        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
                    if (!co_await std::move(sending)) running = false;
                    out.value.reset();  // the buffer back to the pool, the budget back to the worker
                } else {
                    co_await broker_routes::refuse_socket(socket,
                                                          std::move(std::get<FromRdp::Error>(msg).text));
                    running = false;
                }
                break;
            }
            case 3:
                running = false;
                break;
            default: {
                if (!in.item() || in.value->kind == rt::WsKind::Close) {
                    running = false;
                    break;
                }
                if (in.value->kind != rt::WsKind::Text) break;
                if (in.value->data.size() > kMaxInputText && !warned_long) {
                    warned_long = true;
                    logger().warn(
                        "brokered RDP input for record {}: a text message of {} bytes is longer than any "
                        "input and was ignored unread (told once per socket)",
                        record_text, in.value->data.size());
                }
                auto events = input_of_text(in.value->data);
                // A live session's input keeps its message's read-budget charge until the worker takes
                // it; while connecting it goes back now (the bound below is what holds a flood then).
                rt::Charge read_charge = live ? std::move(in.value->charge) : rt::Charge{};
                in.value.reset();
                if (!events) break;
                if (!live && !input_budget->has_room()) {
                    logger().warn(
                        "brokered RDP input for record {} passed its bound while the session connects: "
                        "socket closed",
                        record_text);
                    std::string flooded(kInputFlooded);
                    co_await broker_routes::refuse_socket(socket, std::move(flooded));
                    say_close = true;
                    running = false;
                    break;
                }
                ToRdp::Input queued{std::move(*events), {}, std::move(read_charge)};
                queued.charge = input_budget->charge(input_cost(queued));
                ToRdp input{std::move(queued)};
                // A worker that has ended shows up as its channel closing.
                if (to_worker.send(std::move(input))) wake->notify();
                break;
            }
        }
    }

    // The end: a live worker stops within one pump and ends the connection itself; one that is still
    // connecting, or held in a write to a target that stopped reading, would not. So the stream is aborted
    // under it (at once while connecting, after kStopGrace when live), which ends any step it is in, and
    // only then is the worker waited for and the socket dropped. A socket told to go is closed with a close
    // frame rather than dropped: a drop with the page's flood still unread resets the connection, and the
    // reset can throw away the "error" before the page has read it. The close is bounded (kCloseLimit).
    ToRdp stop{ToRdp::Stop{}};
    to_worker.send(std::move(stop));
    wake->notify();
    to_worker.reset();
    from_worker.close();  // frames still queued give their budget back; the worker's next send fails
    bool ended = false;
    if (live) {
        rt::Select ending;
        ending.attach(done);
        rt::RecvResult<bool> finished;
        auto on_done = [&] { return rt::took(done, finished); };
        const auto grace_ends = rt::Clock::now() + kStopGrace;
        ended = co_await ending.next_until(grace_ends, on_done) != rt::Select::kTimedOut;
    }
    if (!ended) {
        control->abort();
        co_await done.recv();
    }
    if (say_close) {
        auto closing = socket.send(rt::WsMessage::close());
        co_await std::move(closing);
    }
}

// ---------------------------------------------------------------------------------------------------------
// POST /v1/broker/rdp/provision

namespace {

ProvisionBody read_body(const json::Json& j) {
    ProvisionBody b;
    if (j.is_array()) {
        // Values in field order; the four required ones first, optional ones may be left off at the end.
        static constexpr const char* names[] = {
            "record_id",           "target_host", "target_port",    "target_username", "target_domain",
            "confirm_fingerprint", "password",    "record_session", "via_agent_id",    "via_agent_password"};
        return read_body(json::array_as_object(j, names, 4));
    }
    json::expect_object(j, "body");
    b.record_id = json::req_string(j, "record_id");
    b.target_host = json::req_string(j, "target_host");
    b.target_port = json::req_u16(j, "target_port");
    b.target_username = json::req_string(j, "target_username");
    b.target_domain = json::opt_string(j, "target_domain");
    b.confirm_fingerprint = json::opt_string(j, "confirm_fingerprint");
    b.password = json::opt_string(j, "password");
    // A boolean when given: unlike the optional texts beside it, it has no null for "none".
    b.record_session = json::member(j, "record_session") != nullptr && json::req_bool(j, "record_session");
    b.via_agent_id = json::opt_string(j, "via_agent_id");
    b.via_agent_password = json::opt_string(j, "via_agent_password");
    return b;
}

// The provisioning checks' own quota of dedicated threads (never destroyed: a thread that outlives the
// runtime at exit still gives its place back).
const std::shared_ptr<rt::ThreadQuota>& provisioning_quota() {
    static const auto* quota =
        new std::shared_ptr<rt::ThreadQuota>(rt::ThreadQuota::make(kMaxProvisioningChecks));
    return *quota;
}

// Runs one provisioning check on a dedicated thread of the checks' quota: its result, or why it did not
// run to one (the quota is full: kProvisioningBusy; it threw: "unknown failure", the exception itself
// being logged by the thread and never shown to the client). `fn` owns what it uses: a request dropped
// while it waits leaves the thread to finish on its own.
template <class F>
rt::Task<rt::Result<std::invoke_result_t<F>>> run_check(F fn, std::string name) {
    auto started = std::make_shared<std::atomic<bool>>(false);
    auto job = [fn = std::move(fn), started]() mutable {
        started->store(true);
        return fn();
    };
    auto running = rt::dedicated(std::move(job), std::move(name), provisioning_quota());
    auto ran = co_await std::move(running);
    if (!ran) co_return rt::fail(started->load() ? "unknown failure" : std::string(kProvisioningBusy));
    co_return std::move(*ran);
}

}  // namespace

rt::Result<ProvisionBody> ProvisionBody::from_json(const json::Json& j) {
    return json::decode_value(j, read_body);
}

rt::Task<http::Reply> provision(std::shared_ptr<const BrokerState> state, http::Context& ctx) {
    auto beginning = broker_routes::begin_provisioning<ProvisionBody>(
        *state, ctx, "PAM broker provisioning requires an admin-role ticket");
    auto begun = co_await std::move(beginning);
    if (auto* r = std::get_if<http::Response>(&begun)) co_return std::move(*r);
    auto& provisioning = std::get<broker_routes::Provisioning<ProvisionBody>>(begun);
    ProvisionBody& body = provisioning.body;
    broker_routes::ProvisionedRoute& pr = provisioning.routed;
    const rdp_target::RdpTarget target{body.target_host, body.target_port, body.target_username,
                                       body.target_domain};
    const dial::Route& route = pr.route;

    // Both phases block a thread for seconds: on a dedicated thread of the checks' own quota. The jobs own
    // copies of what they use.
    if (!body.confirm_fingerprint) {
        auto probe = [target, route]() { return rdp_target::probe_certificate(target, route); };
        auto probing = run_check(std::move(probe), "rdp certificate probe");
        auto fp = co_await std::move(probing);
        if (!fp)
            co_return http::refuse(http::Status::internal_server_error,
                                   fp.error().context("probe task failed"));
        if (!*fp)
            co_return http::refuse(http::Status::bad_request, fp->error().context("could not reach target"));
        rt::json::OJson answer;
        answer["step"] = "fingerprint";
        answer["fingerprint"] = **fp;
        co_return http::json(http::Status::ok, answer);
    }
    if (!body.password)
        co_return broker_routes::bad_request("password is required when confirm_fingerprint is set");
    const std::string& password = *body.password;
    const std::string& expected = *body.confirm_fingerprint;
    auto verify = [target, route, password, expected]() -> rt::Result<void> {
        // Proven once and dropped at once: the logon is all this phase needs.
        auto session = rdp_target::connect(target, route, password, expected, kMinWidth, kMinHeight);
        if (!session) return std::move(session.error());
        return {};
    };
    auto verifying = run_check(std::move(verify), "rdp logon check");
    auto verified = co_await std::move(verifying);
    if (!verified)
        co_return http::refuse(http::Status::internal_server_error,
                               verified.error().context("verify task failed"));
    if (!*verified)
        co_return http::refuse(http::Status::bad_request,
                               verified->error().context("could not verify credentials"));

    // The derivation and the durable save (fsync) run off the workers; the jobs refer to this frame.
    auto seal = [&state, &password] {
        return credential_cache::CachedCredential::seal(state->broker_passphrase(), password);
    };
    broker_store::BrokerEntry entry;
    entry.target = ssh_target::TargetHost{body.target_host, body.target_port, body.target_username};
    entry.credential = co_await rt::background(seal);
    entry.host_key_fingerprint = expected;  // exactly as sent: the connection compares it leniently
    entry.protocol = "rdp";
    entry.rdp_domain = body.target_domain;
    entry.record_session = body.record_session;
    entry.via_agent = std::move(pr.agent);
    auto save = [&state, &provisioning, &entry] {
        return state->store->provision(provisioning.record, std::move(entry));
    };
    if (auto saved = co_await rt::blocking(save); !saved) {
        logger().error("failed to persist broker credential: {}", rt::log::esc(saved.error().message));
        co_return http::refuse(http::Status::internal_server_error, "internal error");
    }
    rt::json::OJson answer;
    answer["step"] = "provisioned";
    co_return http::json(http::Status::ok, answer);
}

http::Router routes(std::shared_ptr<const BrokerState> state) {
    http::Router r;
    r.post("/v1/broker/rdp/provision",
           [state](http::Context& ctx) { return broker_rdp_routes::provision(state, ctx); });
    r.websocket("/v1/broker/rdp",
                [state](http::Context& ctx) { return broker_rdp_routes::connect(state, ctx); });
    r.get("/v1/broker/rdp/recordings", [state](http::Context& ctx) { return list_recordings(state, ctx); });
    r.get("/v1/broker/rdp/recordings/:record_id/:filename",
          [state](http::Context& ctx) { return download_recording(state, ctx); });
    return r;
}

// ---------------------------------------------------------------------------------------------------------
// Recordings

namespace {

constexpr std::string_view kNoSuchRecording = "no such recording";
constexpr std::string_view kCouldNotRead = "could not read recording";
constexpr std::string_view kTooManyDownloads = "too many recording downloads at once";

// Downloads being read or sent at once, across the relay. Each holds about two pieces of the file (a
// piece and its plaintext, a few MiB) and its share of the disk and the background pool; the vault service
// fetches recordings one at a time to render them.
constexpr std::size_t kMaxDownloads = 8;
std::atomic<std::size_t> g_downloads{0};

// One of kMaxDownloads, held until the answer is sent (or given up).
class DownloadSlot {
public:
    static std::shared_ptr<DownloadSlot> take() {
        auto n = g_downloads.load();
        do {
            if (n >= kMaxDownloads) return nullptr;
        } while (!g_downloads.compare_exchange_weak(n, n + 1));
        return std::shared_ptr<DownloadSlot>(new DownloadSlot());
    }
    ~DownloadSlot() { --g_downloads; }
    DownloadSlot(const DownloadSlot&) = delete;
    DownloadSlot& operator=(const DownloadSlot&) = delete;

private:
    DownloadSlot() = default;
};

// A download being sent: its reader, the piece of plaintext last given out, and its slot.
struct Download {
    rdp_recorder::RecordingReader reader;
    rdp_recorder::DeriveKey derive;
    std::string plain;
    std::shared_ptr<DownloadSlot> slot;
};

// The next piece of the body: the next lines read (blocking) and decrypted (a computation).
rt::Task<rt::Result<std::string_view>> next_piece(std::shared_ptr<Download> d) {
    auto read = [&d] { return d->reader.read_piece(); };
    auto more = co_await rt::blocking(read);
    if (!more) co_return more.error();
    if (!*more) co_return std::string_view{};
    d->plain.clear();
    auto decode = [&d] { return d->reader.decode_piece(d->derive, &d->plain); };
    auto decoded = co_await rt::background(decode);
    if (!decoded) co_return decoded.error();
    co_return std::string_view(d->plain);
}

}  // namespace

rt::Task<rt::http::Reply> list_recordings(std::shared_ptr<const broker_routes::BrokerState> state,
                                          rt::http::Context& ctx) {
    namespace http = rt::http;
    auto guarded = broker_routes::verify_vault_admin_ticket(ctx, state->trust_pubkey);
    if (auto* r = std::get_if<http::Response>(&guarded)) co_return std::move(*r);
    const auto& claims = std::get<broker_ticket::TicketClaims>(guarded);
    const std::string& vault = claims.vault_id;
    // Directory reads may block (a slow disk): never on a worker.
    auto walk = [&state, &vault] { return rdp_recorder::list_recordings(state->recordings_dir, vault); };
    auto list = co_await rt::blocking(walk);
    if (!list) {
        logger().error("failed to list RDP recordings for vault {}: {}", rt::log::esc(vault),
                       rt::log::esc(list.error().message));
        co_return http::refuse(http::Status::internal_server_error, "internal error");
    }
    http::Response r{http::Status::ok, 11};
    r.set(http::bhttp::field::content_type, "application/json");
    r.body() = rdp_recorder::recordings_json(*list);
    co_return r;
}

rt::Task<rt::http::Reply> download_recording(std::shared_ptr<const broker_routes::BrokerState> state,
                                             rt::http::Context& ctx) {
    namespace http = rt::http;
    auto guarded = broker_routes::verify_vault_admin_ticket(ctx, state->trust_pubkey);
    if (auto* r = std::get_if<http::Response>(&guarded)) co_return std::move(*r);
    const auto& claims = std::get<broker_ticket::TicketClaims>(guarded);
    const std::string& vault = claims.vault_id;
    const std::string& passphrase = state->broker_passphrase();
    const std::string record_text(ctx.param("record_id").value_or(""));
    const std::string filename(ctx.param("filename").value_or(""));
    auto unreadable = [&](const std::string& why) {
        logger().error("failed to read RDP recording {}/{}/{}: {}", rt::log::esc(vault),
                       rt::log::esc(record_text), rt::log::esc(filename), rt::log::esc(why));
        return http::refuse(http::Status::bad_request, kCouldNotRead);
    };
    // Only a UUID, a name of digits and the suffix, and the ticket's vault make the path: nothing a request
    // sends can point outside the vault's directory.
    const auto record = rt::Uuid::parse(record_text);
    if (!record) co_return unreadable("record_id is not a valid UUID");
    if (!rdp_recorder::is_recording_name(filename)) co_return unreadable("invalid recording filename");
    auto slot = DownloadSlot::take();
    if (!slot) {
        logger().warn("refused a download of RDP recording {}/{}/{}: {} downloads at once",
                      rt::log::esc(vault), rt::log::esc(record_text), rt::log::esc(filename), kMaxDownloads);
        co_return http::refuse(http::Status::service_unavailable, kTooManyDownloads);
    }
    // The file is read twice, a piece at a time: once to check every line and count the body (a damaged
    // line anywhere is answered 400 before any of the body is sent, and the answer has its exact length),
    // then to send it. Neither holds more than a piece of it.
    auto open = [&state, &vault, &record,
                 &filename]() -> rt::Result<std::optional<rdp_recorder::RecordingReader>> {
        RT_TRY(reader, rdp_recorder::RecordingReader::open(state->recordings_dir, vault, *record, filename));
        if (reader) RT_TRY_VOID(reader->scan());
        return reader;
    };
    auto opened = co_await rt::blocking(open);
    if (!opened) co_return unreadable(opened.error().message);
    if (!*opened) co_return http::refuse(http::Status::not_found, kNoSuchRecording);
    const std::string pass(passphrase);
    auto d = std::make_shared<Download>(Download{std::move(**opened), {}, {}, std::move(slot)});
    d->derive = [pass](std::span<const std::uint8_t> salt) {
        return credential_cache::derive_key(pass, salt);
    };
    auto read = [&d] { return d->reader.read_piece(); };
    // The first piece derives the key (one Argon2id run); every piece is decrypted: long computations.
    auto check = [&d] { return d->reader.decode_piece(d->derive, nullptr); };
    for (;;) {
        auto more = co_await rt::blocking(read);
        if (!more) co_return unreadable(more.error().message);
        if (!*more) break;
        auto checked = co_await rt::background(check);
        if (!checked) co_return unreadable(checked.error().message);
    }
    if (d->reader.cut_off_last())
        logger().warn(
            "RDP recording {}/{}/{} ends in an incomplete line: answered up to its last complete line ({} "
            "lines)",
            rt::log::esc(vault), rt::log::esc(record_text), rt::log::esc(filename), d->reader.lines());
    http::Streamed s;
    s.head = http::Response{http::Status::ok, 11};
    s.head.set(http::bhttp::field::content_type, "application/octet-stream");
    s.length = d->reader.body_bytes();
    d->reader.rewind();
    s.next = [d] { return next_piece(d); };
    co_return s;
}

}  // namespace broker_rdp_routes
