// Brokered RDP: GET /v1/broker/rdp, the WebSocket of the RDP canvas page, and POST
// /v1/broker/rdp/provision, which registers an RDP target in two phases (its certificate's fingerprint,
// then a proven logon that stores the sealed password).
//
// One brokered RDP connection is one socket task and one session worker on a thread of its own
// (rt::dedicated). The worker owns the RDP session; the two meet only through two channels: input events
// to the worker (taken without waiting between pumps; each send rings the session's Wake), and "ready",
// frame batches and the final error back. Frame batches waiting for the socket are held against a byte
// budget, and the worker pumps no further while it is spent, so a browser that stops reading slows the
// session down instead of growing the relay's memory; no frame is ever dropped.
//
// Logged (target zembrask_relay_server::broker_rdp_routes): ERROR "broker credential decrypt failed for
// record {}: {}", ERROR "failed to persist broker credential: {}". Passwords and tickets never are.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "broker_routes.hpp"
#include "broker_store.hpp"
#include "dial.hpp"
#include "rdp_target.hpp"
#include "rdp_wire.hpp"
#include "rt/budget.hpp"
#include "rt/channel.hpp"
#include "rt/failure.hpp"
#include "rt/http.hpp"
#include "rt/websocket.hpp"

namespace broker_rdp_routes {

// ---------------------------------------------------------------------------------------------------------
// Input events of the client, tagged by "type" (case-sensitive). Every listed member is required, others
// are ignored; a member given twice, a missing member, a value of the wrong type or out of range makes the
// message invalid. Coordinates are desktop pixels, passed on unchanged (no clamping to the desktop size).

// Scan code set 1; keys of the 0xE0 prefix come with `extended` and the code without the prefix.
struct KeyEvent {
    std::uint16_t scancode = 0;
    bool extended = false;
    bool pressed = false;
};
struct MouseMoveEvent {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
};
struct MouseButtonEvent {
    std::string button;  // "left", "right", "middle"; any other name is sent as nothing
    bool pressed = false;
    std::uint16_t x = 0;
    std::uint16_t y = 0;
};
struct MouseWheelEvent {
    std::int16_t delta = 0;
    bool horizontal = false;
    std::uint16_t x = 0;
    std::uint16_t y = 0;
};
using RdpInputJsEvent = std::variant<KeyEvent, MouseMoveEvent, MouseButtonEvent, MouseWheelEvent>;

// The input event in one text message ("key", "mouseMove", "mouseButton", "mouseWheel"), or why it is not
// one.
rt::Result<RdpInputJsEvent> parse_input_event(std::string_view text);

// ---------------------------------------------------------------------------------------------------------
// Fast-path input events (rdp_wire), the form the RDP session takes them in.

using rdp_wire::FastPathEvent;
using rdp_wire::FpKeyboard;
using rdp_wire::FpMouse;
using rdp_wire::FpUnicode;
using rdp_wire::kKbdExtended;
using rdp_wire::kKbdRelease;
using rdp_wire::kPtrButton1;
using rdp_wire::kPtrButton2;
using rdp_wire::kPtrButton3;
using rdp_wire::kPtrDown;
using rdp_wire::kPtrHWheel;
using rdp_wire::kPtrMove;
using rdp_wire::kPtrWheel;
using rdp_wire::kPtrWheelNegative;

// The fast-path event of one input event; none for a button of another name than "left", "right" or
// "middle" (compared exactly).
std::optional<FastPathEvent> convert_input(RdpInputJsEvent event);

// The key strokes that type `text`: CR LF becomes CR (a lone LF or CR stays as it is), then each UTF-16
// code unit in order (a character beyond the Basic Multilingual Plane as its two surrogates) as a Unicode
// press and a release. Two events per code unit; none for an empty text. Text that is not valid UTF-8
// (which no parsed JSON string is) is decoded lossily, each maximal ill-formed subsequence typed as one
// U+FFFD.
std::vector<FastPathEvent> paste_events(std::string_view text);

// The longest text message that can be input: a paste of rdp_wire::kMaxPasteBytes whose every byte is
// written as a six-character escape (\u0001), with 1 KiB for the rest of the message (its "type", blanks,
// members that are ignored). A longer text cannot be an input the session takes, and is never parsed: a
// 16 MiB message held as a parsed document costs the relay some 260 MiB.
inline constexpr std::size_t kMaxInputText = 6 * rdp_wire::kMaxPasteBytes + 1024;

// What one text message from the client asks the session to type or click: an input event that maps to
// something (one event), a paste of at most rdp_wire::kMaxPasteBytes (its key strokes), or none (a resize,
// a longer paste, an event that maps to nothing, a text longer than kMaxInputText, any other text).
std::optional<std::vector<FastPathEvent>> input_of_text(std::string_view text);

// ---------------------------------------------------------------------------------------------------------
// GET /v1/broker/rdp

// The upgrade request's query. Members other than these three are ignored; one of them given twice, or a
// number that is not an unsigned 16-bit decimal, makes the query invalid (the standard query refusal).
struct ConnectQuery {
    std::string session_id;  // the page's own session ID: the holder of a single-holder share link
    std::uint16_t width = 1280;
    std::uint16_t height = 720;

    static rt::Result<ConnectQuery> from_query(const rt::http::Query& query);
};

// The desktop asked of the server: at least 640 x 480, with no upper bound.
inline constexpr std::uint16_t kMinWidth = 640;
inline constexpr std::uint16_t kMinHeight = 480;
struct DesktopSize {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    bool operator==(const DesktopSize&) const = default;
};
DesktopSize desktop_size(const ConnectQuery& query);

// The socket task to the worker.
struct ToRdp {
    struct Input {
        std::vector<FastPathEvent> events;  // in order
        rt::Charge charge;                  // its input_cost, held against the session's input bound
        // Once the session is live, the read-budget charge of the message the events came from: the
        // socket's reader counts them until the worker has taken them.
        rt::Charge read_charge;
    };
    struct Stop {};  // the socket side is ending
    std::variant<Input, Stop> msg;
};

// The worker to the socket task.
struct FromRdp {
    struct Ready {  // the connection is up with this settled desktop size
        std::uint16_t width = 0;
        std::uint16_t height = 0;
    };
    // One encoded frame batch, holding its bytes against the session's frame budget. The socket writes
    // the batch's bytes as they stand and drops it (and its charge) once written: its buffer goes back to
    // the session's pool.
    struct Frames {
        rdp_wire::SharedBatch batch;
        rt::Charge charge;
    };
    struct Error {  // the connection failed or the session ended; meant for the user
        std::string text;
    };
    std::variant<Ready, Frames, Error> msg;
};

// Frame batches queued for the socket and not yet written out, per session: the worker pumps no further
// while this much is held. A batch that comes when nothing is queued is always admitted, however large
// (a whole 4K screen is about 32 MiB), so the budget is overshot by at most one batch.
inline constexpr std::size_t kFrameBudget = std::size_t{8} << 20;
// While the budget is spent the worker looks again this often (input and a stop are still taken).
inline constexpr std::chrono::milliseconds kBudgetPoll{5};
// Input queued for the worker and not yet taken, per session, at what it costs in memory (input_cost).
// While the session connects nothing takes input: the socket whose message finds it spent is told so
// (kInputFlooded) and dropped. Once the session is live the socket task takes no further message from the
// socket while it is spent, so the reader pauses and a page that sends faster than the session types is
// held back by TCP; nothing is dropped.
inline constexpr std::size_t kInputBudget = std::size_t{4} << 20;
// What one queued input message costs: its slot in the queue, the allocation of its events, the hold of
// its charge, each with the allocator's overhead (a one-event message costs about 150 bytes, not the 10 of
// its event).
std::size_t input_cost(const ToRdp::Input& input);
// After the socket side has ended, how long a live session's worker is given to end the RDP connection
// itself (it sees the stop within one pump), before its stream is aborted under it. A worker held in a
// write to a target that stopped reading, or one still connecting, would otherwise hold its thread for as
// long as the target likes.
inline constexpr std::chrono::seconds kStopGrace{2};
// Input events gathered for one send: receiving stops once a batch holds more than this many.
inline constexpr std::size_t kGatherLimit = 255;

// Takes queued messages without waiting and appends their events, whole, to `batch`, while it holds
// kGatherLimit events or fewer. false when the worker must end: a Stop, or every sender gone.
bool gather_input(rt::Receiver<ToRdp>& queue, std::vector<FastPathEvent>& batch);

// What a session worker is given, moved to it and owned by it.
struct WorkerInputs {
    dial::Route route;
    rdp_target::RdpTarget target;
    std::string password;
    std::string expected_fingerprint;
    DesktopSize size;
    // For recording the session.
    bool record = false;
    std::string recordings_dir;
    std::string vault_id;
    rt::Uuid record_id;
    std::string title;
    std::string passphrase;

    rt::Receiver<ToRdp> from_socket;
    rt::Sender<FromRdp> to_socket;
    std::shared_ptr<rdp_target::Wake> wake;  // rung by the socket task after each input it queues
    std::shared_ptr<rt::ByteBudget> frame_budget;
    // The connection's stream switch: the socket task aborts it once the socket side has ended.
    std::shared_ptr<dial::PumpControl> control;
};

// The session worker: connects, says "ready", then gathers input, sends it, pumps and hands over frame
// batches until a stop, the socket task's end or the session's end. Blocks its thread throughout.
void run_worker(WorkerInputs inputs);

// "Brokered RDP — {host}:{port}", the title of a session's recording.
std::string recording_title(const rdp_target::RdpTarget& target);

// Writes the message as compact JSON in one text message; a failure to send is ignored.
rt::Task<void> send_json(rt::WebSocket& socket, const rdp_wire::BrokerRdpServerMsg& msg);

// broker_routes::upgrade_brokered with handle_socket.
rt::Task<rt::http::Reply> connect(std::shared_ptr<const broker_routes::BrokerState> state,
                                  rt::http::Context& ctx);
// One upgraded socket: claims the share link, finds the RDP entry, opens its password and its route
// (broker_routes::open_entry), starts the worker and then serves the session until the grant ends, the link
// is revoked, the session ends or the socket does. Refusals are one "error" message, then the connection is
// dropped without a close frame.
rt::Task<void> handle_socket(rt::WebSocket socket, std::shared_ptr<const broker_routes::BrokerState> state,
                             broker_routes::SocketClaims claims, rt::Uuid record, ConnectQuery query);

// ---------------------------------------------------------------------------------------------------------
// POST /v1/broker/rdp/provision
//
// The certificate probe and the logon each hold a thread for up to 30 s (a target that accepts and never
// answers): they run on dedicated threads of their own quota (kMaxProvisioningChecks), never on the
// blocking pool, so a burst of them cannot delay name lookups, file writes or other routes' work. Beyond
// the quota a request is answered at once: 500 "probe task failed: {}" or "verify task failed: {}" with
// kProvisioningBusy.

inline constexpr unsigned kMaxProvisioningChecks = 32;
inline constexpr std::string_view kProvisioningBusy =
    "the relay is running as many RDP provisioning checks as it can \xe2\x80\x94 try again later";

struct ProvisionBody {
    std::string record_id;
    std::string target_host;
    std::uint16_t target_port = 0;
    std::string target_username;
    std::optional<std::string> target_domain;
    std::optional<std::string> confirm_fingerprint;
    std::optional<std::string> password;
    bool record_session = false;
    std::optional<std::string> via_agent_id;
    std::optional<std::string> via_agent_password;

    // The object form or the array of values in field order; the failure names the offending member.
    static rt::Result<ProvisionBody> from_json(const rt::json::Json& j);
};

rt::Task<rt::http::Reply> provision(std::shared_ptr<const broker_routes::BrokerState> state,
                                    rt::http::Context& ctx);

// The brokered RDP group of the route table (the recording routes below included).
rt::http::Router routes(std::shared_ptr<const broker_routes::BrokerState> state);

// ---------------------------------------------------------------------------------------------------------
// Recordings: GET /v1/broker/rdp/recordings (the vault's recordings, newest first) and
// GET /v1/broker/rdp/recordings/:record_id/:filename (one recording decrypted, its header and frame lines),
// both for vault-admin tickets, the vault always the ticket's.
//
// Logged (target zembrask_relay_server::broker_rdp_routes): ERROR "failed to list RDP recordings for vault
// {}: {}", ERROR "failed to read RDP recording {}/{}/{}: {}", WARN "RDP recording {}/{}/{} ends in an
// incomplete line: answered up to its last complete line ({} lines)", WARN "refused a download of RDP
// recording {}/{}/{}: {} downloads at once".

// 200 with the JSON array of rdp_recorder::RecordingMeta, or 500 "internal error".
rt::Task<rt::http::Reply> list_recordings(std::shared_ptr<const broker_routes::BrokerState> state,
                                          rt::http::Context& ctx);
// 200 application/octet-stream with the decrypted lines, 404 "no such recording", or 400 "could not read
// recording". A last line without its line feed (a recording being written, or cut by a crash) is left out.
// The body is streamed with its exact Content-Length: every line is checked (and the length counted) a
// piece at a time before the answer starts, then read and decrypted again as it is sent. At most 8
// downloads run at once; beyond, 503 "too many recording downloads at once".
rt::Task<rt::http::Reply> download_recording(std::shared_ptr<const broker_routes::BrokerState> state,
                                             rt::http::Context& ctx);

}  // namespace broker_rdp_routes
