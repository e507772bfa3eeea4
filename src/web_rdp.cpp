/*
 * Lets a browser reach an RDP target through an agent. A mint request, once authorized, leaves a
 * token in state.web_tokens; the WebSocket upgrade takes it out and handle_browser() runs the
 * session. That gathers the browser's RDCleanPath request, pairs with the agent, and has
 * serve_rdp() send the X.224 request, complete TLS with the target and compare the leaf's
 * fingerprint with the token's pin before it answers the browser. From then on TlsTunnel encrypts
 * the browser's messages towards the target and decrypts what the target sends back.
 */
#include "web_rdp.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <limits>
#include <memory>
#include <openssl/asn1.h>
#include <openssl/asn1t.h>
#include <openssl/err.h>
#include <utility>

#include "config.hpp"
#include "pump.hpp"
#include "rdp_target.hpp"
#include "rt/clock.hpp"
#include "rt/encoding.hpp"
#include "rt/headers.hpp"
#include "rt/json.hpp"
#include "rt/log.hpp"
#include "rt/os.hpp"
#include "rt/select.hpp"
#include "tls_memory.hpp"

// ---------------------------------------------------------------------------------------------------------
// The RDCleanPath message as OpenSSL ASN.1 templates: a SEQUENCE whose members carry explicit context tags.
// Declared outside the namespace because the template macros define C-style names.

extern "C" {

// NOLINTBEGIN
typedef struct ZrsCleanPathErr_st {
    // Exists in each object the template creates, unlike the three members after it, which are
    // null when the message leaves them out.
    ASN1_INTEGER* error_code;
    ASN1_INTEGER* http_status_code;
    ASN1_INTEGER* wsa_last_error;
    ASN1_INTEGER* tls_alert_code;
} ZRS_CLEANPATH_ERR;

// A null pointer means an optional member was absent; `version` is the one member a new object
// already has. ZRS_CLEANPATH_PDU_free releases the whole tree, including the strings on the
// certificate stack.
typedef struct ZrsCleanPathPdu_st {
    ASN1_INTEGER* version;
    ZRS_CLEANPATH_ERR* error;
    ASN1_UTF8STRING* destination;
    ASN1_UTF8STRING* proxy_auth;
    ASN1_UTF8STRING* server_auth;
    ASN1_UTF8STRING* preconnection_blob;
    ASN1_OCTET_STRING* x224_connection_pdu;
    // An untyped stack whose elements are ASN1_OCTET_STRING by the template below; decode_pdu()
    // casts them back and encode_pdu() must push nothing else.
    OPENSSL_STACK* server_cert_chain;
    // Carries context tag 9, not 8, so the tag numbers cannot be derived by counting members.
    ASN1_UTF8STRING* server_addr;
} ZRS_CLEANPATH_PDU;

// These macros declare the new, free, d2i and i2d functions that PduFree, decode_pdu() and
// encode_pdu() call.
DECLARE_ASN1_FUNCTIONS(ZRS_CLEANPATH_ERR)
DECLARE_ASN1_FUNCTIONS(ZRS_CLEANPATH_PDU)

ASN1_SEQUENCE(ZRS_CLEANPATH_ERR) =
    {
        ASN1_EXP(ZRS_CLEANPATH_ERR, error_code, ASN1_INTEGER, 0),
        ASN1_EXP_OPT(ZRS_CLEANPATH_ERR, http_status_code, ASN1_INTEGER, 1),
        ASN1_EXP_OPT(ZRS_CLEANPATH_ERR, wsa_last_error, ASN1_INTEGER, 2),
        ASN1_EXP_OPT(ZRS_CLEANPATH_ERR, tls_alert_code, ASN1_INTEGER, 3),
} ASN1_SEQUENCE_END(ZRS_CLEANPATH_ERR)

        ASN1_SEQUENCE(ZRS_CLEANPATH_PDU) =
            {
                ASN1_EXP(ZRS_CLEANPATH_PDU, version, ASN1_INTEGER, 0),
                ASN1_EXP_OPT(ZRS_CLEANPATH_PDU, error, ZRS_CLEANPATH_ERR, 1),
                ASN1_EXP_OPT(ZRS_CLEANPATH_PDU, destination, ASN1_UTF8STRING, 2),
                ASN1_EXP_OPT(ZRS_CLEANPATH_PDU, proxy_auth, ASN1_UTF8STRING, 3),
                ASN1_EXP_OPT(ZRS_CLEANPATH_PDU, server_auth, ASN1_UTF8STRING, 4),
                ASN1_EXP_OPT(ZRS_CLEANPATH_PDU, preconnection_blob, ASN1_UTF8STRING, 5),
                ASN1_EXP_OPT(ZRS_CLEANPATH_PDU, x224_connection_pdu, ASN1_OCTET_STRING, 6),
                ASN1_EXP_SEQUENCE_OF_OPT(ZRS_CLEANPATH_PDU, server_cert_chain, ASN1_OCTET_STRING, 7),
                ASN1_EXP_OPT(ZRS_CLEANPATH_PDU, server_addr, ASN1_UTF8STRING, 9),
} ASN1_SEQUENCE_END(ZRS_CLEANPATH_PDU)

                IMPLEMENT_ASN1_FUNCTIONS(ZRS_CLEANPATH_ERR) IMPLEMENT_ASN1_FUNCTIONS(ZRS_CLEANPATH_PDU)
// NOLINTEND
}

namespace web_rdp {

namespace asio = boost::asio;
namespace http = rt::http;
namespace json = rt::json;
namespace x224 = rdp_target::x224;
using boost::system::error_code;

namespace {

spdlog::logger& logger() {
    return rt::log::get("web_rdp");
}

// One line on standard error, written in one call so lines of concurrent sessions never interleave.
void print_line(const std::string& line) {
    std::string out = line + "\n";
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Tokens.

std::uint64_t parse_ttl(std::optional<std::string_view> value) {
    // A missing, unreadable or zero value falls back to the default. Zero would otherwise give
    // tokens that have expired by the time upgrade() looks at them.
    if (!value) return kDefaultTtlSecs;
    const auto n = config::parse_u64(*value);
    return !n || *n == 0 ? kDefaultTtlSecs : *n;
}

std::uint64_t token_ttl() {
    auto value = config::env_text("WEB_RDP_TOKEN_TTL_SECS");
    if (!value) return kDefaultTtlSecs;
    return parse_ttl(std::string_view(*value));
}

// Adds a lifetime without overflowing the clock: one that does not fit becomes time_point::max(),
// which the expiry check in upgrade() does not reach in practice.
rt::Clock::time_point expiry_after(rt::Clock::time_point now, std::uint64_t secs) {
    using std::chrono::duration_cast;
    using std::chrono::seconds;
    const auto room = rt::Clock::time_point::max() - now;
    const auto room_secs = duration_cast<seconds>(room).count();  // floor: whole seconds that fit
    // Compared while still unsigned, so a huge `secs` never gets to the signed cast below. If 100
    // whole seconds were left on the clock, 99 would be added normally and 100 would give max().
    if (room_secs < 0 || secs >= static_cast<std::uint64_t>(room_secs)) return rt::Clock::time_point::max();
    return now + seconds(static_cast<seconds::rep>(secs));
}

// True for "1" and for "true" in any mix of upper and lower case. Other values, such as "yes" or "
// true" with a leading space, count as not required.
bool ticket_required(std::optional<std::string_view> value) {
    if (!value) return false;
    if (*value == "1") return true;
    if (value->size() != 4) return false;
    static constexpr std::string_view kTrue = "true";
    for (std::size_t i = 0; i < 4; ++i) {
        char c = (*value)[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kTrue[i]) return false;
    }
    return true;
}

namespace {

// Every member of the mint is held in the token map until the token is used or swept: each is bounded.
std::string bounded(std::string value, std::string_view member, std::size_t max) {
    // Exactly `max` bytes still pass. The message names the member and the limit but does not
    // repeat the value, which may be a password.
    if (value.size() > max)
        throw json::DecodeError(std::string(member) + " longer than " + std::to_string(max) + " bytes");
    return value;
}

std::optional<std::string> bounded(std::optional<std::string> value, std::string_view member,
                                   std::size_t max) {
    if (value) return bounded(std::move(*value), member, max);
    return value;
}

MintRequest read_mint(const json::Json& j) {
    if (j.is_array()) {
        // An array is read by position in this order and then goes through the object path below,
        // so the same size limits hold for both forms.
        static constexpr const char* names[] = {"id", "password", "expected_cert_sha256", "target_host",
                                                "target_port"};
        return read_mint(json::array_as_object(j, names, 2));
    }
    json::expect_object(j, "body");
    MintRequest r;
    r.id = bounded(json::req_string(j, "id"), "id", kMaxMintId);
    r.password = bounded(json::req_string(j, "password"), "password", kMaxMintPassword);
    r.expected_cert_sha256 =
        bounded(json::opt_string(j, "expected_cert_sha256"), "expected_cert_sha256", kMaxMintFingerprint);
    r.target_host = bounded(json::opt_string(j, "target_host"), "target_host", kMaxMintHost);
    // A missing port stays empty here; target_address() puts in the default.
    r.target_port = json::opt_u16(j, "target_port");
    return r;
}

}  // namespace

rt::Result<MintRequest> decode_mint_request(const json::Json& j) {
    return json::decode_value(j, read_mint);
}

// The host decides whether there is a target: absent or blank after trimming gives nullopt, even
// when a port was sent. Host " srv1 " with port 3390 gives "srv1:3390".
std::optional<std::string> target_address(const MintRequest& req) {
    if (!req.target_host) return std::nullopt;
    auto host = rt::trim(*req.target_host);
    if (host.empty()) return std::nullopt;
    return std::string(host) + ":" + std::to_string(req.target_port.value_or(kDefaultTargetPort));
}

MintDecision authorize_mint(std::optional<std::string_view> authorization, const bridge::BridgeState& state,
                            bool require_ticket, std::int64_t now_ms) {
    // One refusal serves a missing credential, a missing trust key and a ticket that fails
    // verification, so the answer does not tell these cases apart. Its text depends only on
    // whether tickets are required.
    MintDecision refused;
    refused.status = http::Status::unauthorized;
    refused.text = std::string(require_ticket ? kTicketRequired : kRefusedCaller);

    auto bearer = http::bearer_credential(authorization);
    if (!bearer) return refused;
    // When tickets are required the shared token is not compared at all, and the credential has to
    // verify as a ticket below.
    if (!require_ticket && http::bearer_matches(authorization, state.auth_token)) {
        MintDecision ok;
        ok.authorized = true;
        return ok;
    }
    if (!state.trust_pubkey) return refused;
    // A clock reading before the epoch is negative and is passed on as 0.
    auto claims = broker_ticket::verify_ticket(*bearer, broker_ticket::TrustKeyView(*state.trust_pubkey),
                                               std::max<std::int64_t>(now_ms, 0));
    if (!claims) return refused;
    // The ticket itself has verified by now, so the answer is 403 with its own text instead of the
    // general 401.
    if (claims->scope != "record") {
        MintDecision wrong;
        wrong.status = http::Status::forbidden;
        wrong.text = std::string(kWrongScope);
        return wrong;
    }
    // The claims travel with the decision because mint_session() logs them and derives the key
    // from them under which the ticket's tokens are counted.
    MintDecision ok;
    ok.authorized = true;
    ok.ticket = std::move(*claims);
    return ok;
}

namespace {

// What a ticket's tokens are counted under: its claims, hashed, so any encoding of one signed ticket counts
// as that ticket.
std::string ticket_key(const broker_ticket::TicketClaims& c) {
    // Each text is written with its length in front, so neighbouring parts cannot run together:
    // "ab" and "c" give "2:ab1:c", while "a" and "bc" give "1:a2:bc".
    std::string key;
    for (const std::string* part : {&c.vault_id, &c.record_id, &c.device_pubkey, &c.role, &c.scope}) {
        key += std::to_string(part->size());
        key += ':';
        key += *part;
    }
    key += std::to_string(c.exp_ms);
    // An absent optional claim is written as "-" and a present one starts with ":", so a missing
    // jti differs from an empty one.
    key += c.jti ? ":" + *c.jti : std::string("-");
    key += c.grant_ends_ms ? ":" + std::to_string(*c.grant_ends_ms) : std::string("-");
    key += c.once ? "1" : "0";
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(key.data());
    // Hashing turns claims of any length into a key of 64 characters; cert_fingerprint() accepts
    // any bytes, not just certificates.
    return tls_memory::cert_fingerprint(std::span<const std::uint8_t>(bytes, key.size()));
}

}  // namespace

// Refuses in a fixed order: body size, then body form, then the caller. A token is made only after
// these three have passed, and it is returned only once the map has accepted it.
rt::Task<http::Reply> mint_session(const http::Context& ctx, bridge::BridgeState state) {
    if (ctx.req.body().size() > kMaxMintBody)
        co_return http::refuse(
            http::Status::payload_too_large,
            rt::Failure("browser session request larger than " + std::to_string(kMaxMintBody) + " bytes"));
    auto body = http::decode_body(ctx, decode_mint_request);
    if (auto* refused = std::get_if<http::Response>(&body)) co_return std::move(*refused);
    auto& req = std::get<MintRequest>(body);

    const bool required = ticket_required(config::env_text("WEB_RDP_REQUIRE_TICKET"));
    auto decision = authorize_mint(ctx.raw_header("authorization"), state, required, rt::now_ms());
    if (!decision.authorized) co_return http::text(decision.status, std::move(decision.text));
    if (decision.ticket)
        logger().info("web-rdp mint authorized by ticket (vault={}, role={}, record={})",
                      rt::log::esc(decision.ticket->vault_id), rt::log::esc(decision.ticket->role),
                      rt::log::esc(decision.ticket->record_id));

    std::string token = bridge::random_token();
    bridge::WebRdpToken entry;
    entry.agent_id = req.id;
    entry.agent_password = req.password;
    entry.expected_cert_sha256 = req.expected_cert_sha256;
    entry.target = target_address(req);
    // One clock reading serves both the expiry and the insert, so the map judges the new entry
    // against the moment it was dated from.
    const auto now = rt::Clock::now();
    entry.expires_at = expiry_after(now, token_ttl());
    std::string ticket = decision.ticket ? ticket_key(*decision.ticket) : std::string();
    // `token` is not moved, because the answer below still needs it; the entry and the ticket key
    // are finished with here.
    switch (state.web_tokens->insert(token, std::move(entry), std::move(ticket), now)) {
        case bridge::WebTokenMap::Inserted::Ok:
            break;
        case bridge::WebTokenMap::Inserted::TooMany:
            // The limit on the whole map is logged and answered with 503, as it concerns the
            // service. The limit of a single ticket is answered with 429 and not logged here.
            logger().warn("web-rdp mint refused: {} unused tokens are live", bridge::kMaxWebTokens);
            co_return http::refuse(http::Status::service_unavailable,
                                   rt::Failure("too many unused browser session tokens (at most " +
                                               std::to_string(bridge::kMaxWebTokens) + ")"));
        case bridge::WebTokenMap::Inserted::TooManyForTicket:
            co_return http::refuse(
                http::Status::too_many_requests,
                rt::Failure("too many unused browser session tokens for this ticket (at most " +
                            std::to_string(bridge::kMaxWebTokensPerTicket) + ")"));
    }

    json::OJson answer;
    answer["token"] = token;
    answer["expires_in_secs"] = token_ttl();
    co_return http::json(http::Status::ok, answer);
}

namespace {

struct TokenParam {
    std::optional<std::string> token;
};

rt::Result<TokenParam> read_token_param(const http::Query& q) {
    TokenParam p;
    // "token=a&token=b" is refused instead of one of the two being picked. No token at all is not
    // an error here; upgrade() answers that with 401.
    auto [first, last] = q.equal_range("token");
    if (first == last) return p;
    if (std::next(first) != last) return rt::fail("duplicate field `token`");
    p.token = first->second;
    return p;
}

}  // namespace

// Exchanges the token for a session: the result is either a refusal or an Upgrade carrying the
// callback that starts handle_browser() on the socket.
http::Reply upgrade(const http::Context& ctx, bridge::BridgeState state) {
    auto param = http::decode_query(ctx, read_token_param);
    if (auto* refused = std::get_if<http::Response>(&param)) return std::move(*refused);
    auto& token = std::get<TokenParam>(param).token;
    if (!token || token->empty()) return http::refuse(http::Status::unauthorized, kMissingToken);
    // Taken out before the expiry is looked at: a token is used at most once, expired or not.
    auto entry = state.web_tokens->take(*token);
    // Unknown, already used and expired tokens get the same answer. A token whose expiry equals
    // the current time counts as expired.
    if (!entry || entry->expires_at <= rt::Clock::now())
        return http::refuse(http::Status::unauthorized, kInvalidToken);
    return http::Upgrade{std::nullopt,
                         [entry = std::move(*entry), state = std::move(state)](rt::WebSocket ws) {
                             // handle_browser() takes the entry and the state by value, so its
                             // coroutine holds its own copies and does not depend on this callback
                             // staying alive.
                             return handle_browser(std::move(ws), entry, state);
                         }};
}

http::Router routes(bridge::BridgeState state) {
    http::Router r;
    // These handlers are coroutines that read `state` from the lambda's capture, so the stored
    // lambda has to outlive a running call.
    r.post("/v1/web-rdp/session", [state](http::Context& ctx) -> rt::Task<http::Reply> {
        co_return co_await mint_session(ctx, state);
    });
    r.websocket("/v1/web-rdp", [state](http::Context& ctx) -> rt::Task<http::Reply> {
        co_return web_rdp::upgrade(ctx, state);
    });
    return r;
}

// ---------------------------------------------------------------------------------------------------------
// RDCleanPath messages.

namespace {

// One DER header (tag byte, definite length) at `pos`. Header length and content length, or nullopt when
// more bytes are needed; `bad` is set when these bytes cannot be a DER header.
struct DerHeader {
    std::uint8_t tag = 0;
    std::size_t header = 0;
    std::size_t length = 0;
};
// The bytes 30 82 01 0A show the long form: 0x82 announces two length bytes, 01 0A make 266, and
// the result is header 4 and length 266. In the short form, 02 05 gives header 2 and length 5.
std::optional<DerHeader> der_header(std::span<const std::uint8_t> b, std::size_t pos, bool& bad) {
    bad = false;
    if (b.size() < pos + 2) return std::nullopt;
    DerHeader h;
    h.tag = b[pos];
    const std::uint8_t first = b[pos + 1];
    if (first < 0x80) {
        h.header = 2;
        h.length = first;
        return h;
    }
    const std::size_t n = first & 0x7f;
    // 0x80 is the indefinite length (BER only); more than 8 length bytes cannot be a size here.
    if (n == 0 || n > 8) {
        bad = true;
        return std::nullopt;
    }
    if (b.size() < pos + 2 + n) return std::nullopt;
    if (b[pos + 2] == 0) {  // DER lengths are minimal
        bad = true;
        return std::nullopt;
    }
    std::uint64_t len = 0;
    for (std::size_t i = 0; i < n; ++i) len = (len << 8) | b[pos + 2 + i];
    // A length below 0x80 had to use the short form, so it is not DER here. The upper bound keeps
    // header plus length from overflowing when detect() adds them.
    if (len < 0x80 || len > std::numeric_limits<std::size_t>::max() / 2) {
        bad = true;
        return std::nullopt;
    }
    h.header = 2 + n;
    h.length = static_cast<std::size_t>(len);
    return h;
}

}  // namespace

// Judges a growing prefix of the browser's bytes. It says NotCleanPath as soon as a byte rules the
// message out, Complete once the announced length is there, and otherwise asks for more, so it can
// be called again on the same buffer after each frame.
Detection detect(std::span<const std::uint8_t> bytes) {
    Detection d;
    if (bytes.empty()) return d;
    if (bytes[0] != 0x30) return {Detection::NotCleanPath, 0};
    bool bad = false;
    auto outer = der_header(bytes, 0, bad);
    if (bad) return {Detection::NotCleanPath, 0};
    if (!outer) return d;
    const std::size_t total = outer->header + outer->length;
    // Set as soon as the outer header is readable, so the caller can refuse an oversized request
    // before gathering its bytes.
    d.total = total;
    // The version must be the first member: [0] { INTEGER 3390 }. Only the message's own bytes count.
    const auto own = bytes.first(std::min(bytes.size(), total));
    const bool all_here = bytes.size() >= total;
    // Once the whole message is here, more bytes cannot complete a header that runs past its end,
    // so what would have been a wait becomes a refusal.
    auto need_more = [&] { return all_here ? Detection{Detection::NotCleanPath, 0} : d; };
    auto tagged = der_header(own, outer->header, bad);
    if (bad) return {Detection::NotCleanPath, 0};
    if (!tagged) {
        // With just the tag byte present der_header() cannot answer yet, but a wrong tag already
        // settles the matter.
        if (own.size() > outer->header && own[outer->header] != 0xa0) return {Detection::NotCleanPath, 0};
        return need_more();
    }
    if (tagged->tag != 0xa0) return {Detection::NotCleanPath, 0};
    const std::size_t int_pos = outer->header + tagged->header;
    auto integer = der_header(own, int_pos, bad);
    if (bad) return {Detection::NotCleanPath, 0};
    if (!integer) return need_more();
    // Nine bytes are allowed because a 64-bit value with its top bit set needs a leading zero byte
    // to stay positive.
    if (integer->tag != 0x02 || integer->length == 0 || integer->length > 9)
        return {Detection::NotCleanPath, 0};
    const std::size_t value_pos = int_pos + integer->header;
    if (own.size() < value_pos + integer->length) return need_more();
    // Built from the most significant byte down: 0D 3E gives 13 * 256 + 62 = 3390.
    std::uint64_t version = 0;
    for (std::size_t i = 0; i < integer->length; ++i) version = (version << 8) | own[value_pos + i];
    // A set top bit in the first byte means a negative INTEGER, which the unsigned sum would
    // otherwise misread.
    if ((own[value_pos] & 0x80) != 0 || version != kCleanPathVersion) return {Detection::NotCleanPath, 0};
    if (!all_here) return d;
    return {Detection::Complete, total};
}

namespace {

// Frees the whole tree, so the early returns of RT_TRY in decode_pdu() and the failures in
// encode_pdu() release it as well.
struct PduFree {
    void operator()(ZRS_CLEANPATH_PDU* p) const { ZRS_CLEANPATH_PDU_free(p); }
};
using PduPtr = std::unique_ptr<ZRS_CLEANPATH_PDU, PduFree>;

rt::Result<std::uint64_t> read_uint(const ASN1_INTEGER* v, const char* what) {
    std::uint64_t out = 0;
    // Fails for a negative number and for one wider than 64 bits. The failure gets its own text,
    // so OpenSSL's queue entry is dropped.
    if (::ASN1_INTEGER_get_uint64(&out, v) != 1) {
        ::ERR_clear_error();
        return rt::fail(std::string(what) + " is not an unsigned 64-bit integer");
    }
    return out;
}

rt::Result<std::optional<std::uint64_t>> read_opt_uint(const ASN1_INTEGER* v, const char* what) {
    // Null means the optional member was absent, which is a success without a value.
    if (v == nullptr) return std::optional<std::uint64_t>();
    RT_TRY(n, read_uint(v, what));
    return std::optional<std::uint64_t>(n);
}

// Copies by length, so zero bytes inside the content are kept.
std::string bytes_of(const ASN1_STRING* s) {
    return {reinterpret_cast<const char*>(::ASN1_STRING_get0_data(s)),
            static_cast<std::size_t>(::ASN1_STRING_length(s))};
}

rt::Result<std::optional<std::string>> read_text(const ASN1_STRING* s, const char* what) {
    if (s == nullptr) return std::optional<std::string>();
    auto text = bytes_of(s);
    // The ASN.1 tag alone does not prove that the content is UTF-8, so the bytes are checked
    // before they are used as text.
    if (!rt::is_valid_utf8(text)) return rt::fail(std::string(what) + " is not valid UTF-8");
    return std::optional<std::string>(std::move(text));
}

bool set_uint(ASN1_INTEGER** slot, std::uint64_t v) {
    // Required members already exist in a new message; optional ones are made here.
    if (*slot == nullptr) *slot = ::ASN1_INTEGER_new();
    return *slot != nullptr && ::ASN1_INTEGER_set_uint64(*slot, v) == 1;
}

// Copies the bytes into the slot, creating the string first when the slot is empty. On failure the
// slot may already hold a new string, which its owner still has to free.
bool set_string(ASN1_STRING** slot, const std::string& bytes, int type) {
    if (*slot == nullptr) *slot = ::ASN1_STRING_type_new(type);
    return *slot != nullptr && ::ASN1_STRING_set(*slot, bytes.data(), static_cast<int>(bytes.size())) == 1;
}

}  // namespace

rt::Result<CleanPathPdu> decode_pdu(std::span<const std::uint8_t> der) {
    // d2i takes its length as a long, so a larger size would change in the cast below.
    if (der.size() > static_cast<std::size_t>(std::numeric_limits<long>::max()))
        return rt::fail("message too large");
    ::ERR_clear_error();
    const unsigned char* p = der.data();
    // d2i moves `p` past the bytes it consumed, and the comparison after it uses this to find
    // anything left behind the SEQUENCE.
    PduPtr raw(d2i_ZRS_CLEANPATH_PDU(nullptr, &p, static_cast<long>(der.size())));
    if (!raw) return rt::fail(tls_memory::take_error("not a valid RDCleanPath message"));
    if (static_cast<std::size_t>(p - der.data()) != der.size()) return rt::fail("bytes after the message");

    CleanPathPdu pdu;
    RT_TRY(version, read_uint(raw->version, "version"));
    pdu.version = version;
    if (raw->error != nullptr) {
        CleanPathError e;
        RT_TRY(code, read_uint(raw->error->error_code, "error code"));
        e.error_code = code;
        RT_TRY(http_status, read_opt_uint(raw->error->http_status_code, "HTTP status code"));
        e.http_status_code = http_status;
        RT_TRY(wsa, read_opt_uint(raw->error->wsa_last_error, "WSA error"));
        e.wsa_last_error = wsa;
        RT_TRY(alert, read_opt_uint(raw->error->tls_alert_code, "TLS alert code"));
        e.tls_alert_code = alert;
        pdu.error = e;
    }
    RT_TRY(destination, read_text(raw->destination, "destination"));
    pdu.destination = std::move(destination);
    RT_TRY(proxy_auth, read_text(raw->proxy_auth, "proxy authentication"));
    pdu.proxy_auth = std::move(proxy_auth);
    RT_TRY(server_auth, read_text(raw->server_auth, "server authentication"));
    pdu.server_auth = std::move(server_auth);
    RT_TRY(pcb, read_text(raw->preconnection_blob, "preconnection blob"));
    pdu.preconnection_blob = std::move(pcb);
    if (raw->x224_connection_pdu != nullptr) pdu.x224_connection_pdu = bytes_of(raw->x224_connection_pdu);
    if (raw->server_cert_chain != nullptr) {
        std::vector<std::string> chain;
        const int n = ::OPENSSL_sk_num(raw->server_cert_chain);
        // The count is a signed int, and a negative one would become a huge size in the cast.
        chain.reserve(static_cast<std::size_t>(std::max(n, 0)));
        for (int i = 0; i < n; ++i)
            chain.push_back(
                bytes_of(static_cast<const ASN1_STRING*>(::OPENSSL_sk_value(raw->server_cert_chain, i))));
        pdu.server_cert_chain = std::move(chain);
    }
    RT_TRY(server_addr, read_text(raw->server_addr, "server address"));
    pdu.server_addr = std::move(server_addr);
    return pdu;
}

// Builds the OpenSSL object member by member under one `ok` flag: after the first failure the
// remaining steps do nothing, a single check reports it, and `raw` frees whatever was built.
rt::Result<std::string> encode_pdu(const CleanPathPdu& pdu) {
    ::ERR_clear_error();
    PduPtr raw(ZRS_CLEANPATH_PDU_new());
    if (!raw) return rt::fail(tls_memory::take_error("out of memory"));
    bool ok = set_uint(&raw->version, pdu.version);
    if (ok && pdu.error) {
        // Assigned to `raw` before it is filled in, so a failure in the following steps leaves it
        // to be freed with the rest.
        raw->error = ZRS_CLEANPATH_ERR_new();
        ok = raw->error != nullptr && set_uint(&raw->error->error_code, pdu.error->error_code);
        if (ok && pdu.error->http_status_code)
            ok = set_uint(&raw->error->http_status_code, *pdu.error->http_status_code);
        if (ok && pdu.error->wsa_last_error)
            ok = set_uint(&raw->error->wsa_last_error, *pdu.error->wsa_last_error);
        if (ok && pdu.error->tls_alert_code)
            ok = set_uint(&raw->error->tls_alert_code, *pdu.error->tls_alert_code);
    }
    // Works on `ok` by reference: it does nothing after an earlier failure, and an absent value
    // leaves its slot null, which the encoder skips.
    auto text = [&](ASN1_UTF8STRING** slot, const std::optional<std::string>& v) {
        if (ok && v) ok = set_string(slot, *v, V_ASN1_UTF8STRING);
    };
    text(&raw->destination, pdu.destination);
    text(&raw->proxy_auth, pdu.proxy_auth);
    text(&raw->server_auth, pdu.server_auth);
    text(&raw->preconnection_blob, pdu.preconnection_blob);
    if (ok && pdu.x224_connection_pdu)
        ok = set_string(&raw->x224_connection_pdu, *pdu.x224_connection_pdu, V_ASN1_OCTET_STRING);
    if (ok && pdu.server_cert_chain) {
        // An empty chain still gets a stack and is written as an empty sequence, which keeps it
        // distinct from an absent one.
        raw->server_cert_chain = ::OPENSSL_sk_new_null();
        ok = raw->server_cert_chain != nullptr;
        for (const auto& cert : *pdu.server_cert_chain) {
            if (!ok) break;
            ASN1_STRING* s = nullptr;
            ok = set_string(&s, cert, V_ASN1_OCTET_STRING);
            // sk_push returns the new element count, so 0 or less is a failure. Once pushed, the
            // string belongs to the stack; one that was not pushed is freed on the next line.
            if (ok && ::OPENSSL_sk_push(raw->server_cert_chain, s) <= 0) ok = false;
            if (!ok) ::ASN1_STRING_free(s);
        }
    }
    text(&raw->server_addr, pdu.server_addr);
    if (!ok) return rt::fail(tls_memory::take_error("out of memory"));
    unsigned char* out = nullptr;
    const int n = i2d_ZRS_CLEANPATH_PDU(raw.get(), &out);
    if (n <= 0) return rt::fail(tls_memory::take_error("could not encode"));
    std::string der(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
    ::OPENSSL_free(out);
    return der;
}

// Leaves the version and the error at the defaults of CleanPathPdu, so the answer is a success
// message.
CleanPathPdu make_response(std::string server_addr, std::string x224_confirm,
                           std::vector<std::string> chain) {
    CleanPathPdu pdu;
    pdu.server_addr = std::move(server_addr);
    pdu.x224_connection_pdu = std::move(x224_confirm);
    pdu.server_cert_chain = std::move(chain);
    return pdu;
}

// ---------------------------------------------------------------------------------------------------------
// Before TLS.

namespace {

// Turns the stream's callback-style read into an Asio operation that can be awaited. The stream
// and the memory behind `b` must stay alive until the handler has run.
template <class Token>
auto async_read_some(dial::AsyncStream::Impl& s, asio::mutable_buffer b, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [&s, b](auto handler) { s.read_some(b, dial::AsyncStream::Handler(std::move(handler))); }, token);
}
template <class Token>
auto async_write_some(dial::AsyncStream::Impl& s, asio::const_buffer b, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [&s, b](auto handler) { s.write_some(b, dial::AsyncStream::Handler(std::move(handler))); }, token);
}

// The end of the stream, and the operating system's errors in their bare form, as this path has always
// reported them.
constexpr std::string_view kEndOfStream = "end of stream";

// Loops because one read may bring just a part: 4 bytes can arrive as 1 and then 3. A read of 0
// bytes without an error is taken as the end of the stream, as the loop would otherwise never
// finish.
rt::Task<rt::Result<void>> read_exact(dial::AsyncStream::Impl& s, char* out, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        auto buf = asio::buffer(out + done, n - done);
        auto [ec, got] = co_await async_read_some(s, buf, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return rt::fail(rt::io_error_text(ec, kEndOfStream, rt::OsNumber::omitted));
        if (got == 0) co_return rt::fail("end of stream");
        done += got;
    }
    co_return rt::Result<void>();
}

// Repeats until the stream has taken everything. With `n` 0 it succeeds without touching the
// stream, which flush() relies on when TLS has nothing to send; a write of 0 bytes is a failure
// because the loop would make no progress.
rt::Task<rt::Result<void>> write_all(dial::AsyncStream::Impl& s, const char* data, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        auto buf = asio::buffer(data + done, n - done);
        auto [ec, wrote] = co_await async_write_some(s, buf, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return rt::fail(ec.message());
        if (wrote == 0) co_return rt::fail("wrote zero bytes");
        done += wrote;
    }
    co_return rt::Result<void>();
}

}  // namespace

rt::Task<rt::Result<std::string>> read_tpkt(dial::AsyncStream::Impl& stream) {
    // The header is read on its own because it holds the packet's length, and it stays at the
    // front of the returned packet.
    std::string packet(4, '\0');
    RT_CO_TRY_VOID(co_await read_exact(stream, packet.data(), 4));
    std::array<std::uint8_t, 4> header{};
    std::copy(packet.begin(), packet.end(), header.begin());
    RT_CO_TRY(length, x224::tpkt_length(header, x224::TpktReader::relayed_confirm));
    packet.resize(length);
    // The length counts the header, so a packet of 19 bytes has 15 left to read. tpkt_length()
    // must not return less than 4, or this subtraction would wrap.
    RT_CO_TRY_VOID(co_await read_exact(stream, packet.data() + 4, length - 4));
    co_return packet;
}

// Brings a pin to the form cert_fingerprint() returns: "AB:CD EF" becomes "abcdef". Other
// characters are kept, so a pin that contains them does not match.
std::string normalize_fingerprint(std::string_view expected) {
    std::string out;
    for (char c : rt::trim(expected)) {
        if (c == ':' || c == ' ') continue;
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        out.push_back(c);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------------
// The TLS client over the tunnel: the TLS engine's session, whose bytes this task moves, so reads and
// writes stay on the runtime and never block a worker.

namespace {

// Moves everything the session wrote towards the target.
rt::Task<rt::Result<void>> flush(dial::AsyncStream::Impl& s, tls_memory::Client& tls) {
    // The bytes leave the session before they are written, so a failed write cannot be repeated
    // from the session.
    std::string pending;
    tls.take_output(pending);
    co_return co_await write_all(s, pending.data(), pending.size());
}

// Alternates between one handshake step, sending what it produced and reading more from the
// target, until OpenSSL reports the handshake done or something fails.
rt::Task<rt::Result<void>> handshake(dial::AsyncStream::Impl& s, tls_memory::Client& tls) {
    std::vector<std::uint8_t> buf(16 * 1024);
    for (;;) {
        std::string failure;
        const tls_memory::Want want = tls.handshake("handshake failed", failure);
        // Whatever OpenSSL wrote goes out first, an alert included.
        auto flushed = co_await flush(s, tls);
        // The TLS failure is reported ahead of a failed flush, since the flush was then only
        // carrying the alert.
        if (want == tls_memory::Want::failed) co_return rt::fail(failure);
        if (!flushed) co_return flushed.error();
        if (want == tls_memory::Want::done) co_return rt::Result<void>();
        // Reached only when OpenSSL wants input. The flush above has already sent whatever the
        // target may be waiting for, so this read does not leave both sides waiting for each
        // other.
        auto [ec, n] = co_await async_read_some(s, asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec || n == 0)
            co_return rt::fail("connection ended during the handshake (" +
                               rt::io_error_text(ec, kEndOfStream, rt::OsNumber::omitted) + ")");
        tls.feed(std::span(buf.data(), n));
    }
}

enum class Phase { Send, Confirm, Handshake };

// The steps before the pin check: the X.224 request out, the confirm in, the TLS handshake. `phase` tells
// where it stands, for the time limit's text. Returns the confirm.
rt::Task<rt::Result<std::string>> negotiate(bridge::AgentTunnel& tunnel, const std::string& x224_request,
                                            tls_memory::Client& tls, Phase& phase) {
    phase = Phase::Send;
    // The browser's X.224 bytes go out unchanged and in the clear; TLS starts only after the
    // target has confirmed.
    auto sent = co_await write_all(tunnel, x224_request.data(), x224_request.size());
    if (!sent) co_return rt::fail("x224 send: " + sent.error().message);
    phase = Phase::Confirm;
    // read_tpkt() takes exactly the confirm's bytes off the tunnel, so TLS bytes that follow it
    // are left for handshake().
    auto confirm = co_await read_tpkt(tunnel);
    if (!confirm) co_return rt::fail("x224 confirm: " + confirm.error().message);
    phase = Phase::Handshake;
    if (auto r = co_await handshake(tunnel, tls); !r) co_return rt::fail("tls: " + r.error().message);
    co_return std::move(*confirm);
}

// The largest frame written to the tunnel at once.
constexpr std::size_t kTunnelWriteChunk = 64 * 1024;

// The target's side of the relay: the TLS session over the tunnel. No step waits for the tunnel: TLS bytes
// for the target wait in `out_` and go when the tunnel's write budget has room, so a target (or agent) that
// stops reading cannot keep the session from hearing the browser's close or its end limit. Browser messages
// taken meanwhile wait in `queued_` with their read-budget charges, and the message whose bytes are in `out_`
// keeps its charge, so the socket reader's budget still holds the browser back.
class TlsTunnel {
public:
    // Keeps references to the tunnel and the TLS session, so both must outlive this object.
    TlsTunnel(bridge::AgentTunnel& tunnel, tls_memory::Client& tls)
        : tunnel_(tunnel), tls_(tls), net_(kRelayChunk), plain_(kRelayChunk) {}

    // Reading: a read of the tunnel, then every whole TLS read it gave, one unit each.
    void arm() {}
    // Tries a read without waiting and parks the result for take(). An error or the end of the
    // tunnel also counts as ready, because take() has to learn of it.
    bool ready() {
        got_net_ = tunnel_.try_read_some(asio::buffer(net_));
        return got_net_.has_value();
    }
    // Feeds a parked tunnel read, if there is one, then tries to decrypt. It returns `unit` when
    // bytes() holds plaintext, `none` when another tunnel read is needed and `end` when the
    // target's direction is over. One tunnel read can hold several TLS records, so it is also
    // useful to call without a new read.
    pump::Got take() {
        if (got_net_) {
            auto [ec, n] = *got_net_;
            got_net_.reset();
            if (!ec) {
                tls_.feed(std::span(net_.data(), n));
            } else {
                // The tunnel ended: what OpenSSL still holds goes out first.
                tls_.end_of_input();
                input_ended_ = true;
            }
        }
        std::string failure;
        // Overwrites plain_, so the view from bytes() must be used before the next take().
        const tls_memory::Want want = tls_.read(plain_, got_, failure);
        if (want == tls_memory::Want::done) return pump::Got::unit;
        // A close notification and a TLS failure end this direction alike; the failure text is not
        // passed on.
        if (want != tls_memory::Want::input) return pump::Got::end;
        // Reading may have produced answers of the TLS layer (a key update).
        if (!browser_done_) tls_.take_output(out_);
        return input_ended_ ? pump::Got::end : pump::Got::none;
    }
    std::string_view bytes() const { return {reinterpret_cast<const char*>(plain_.data()), got_}; }

    // Writing: the browser's messages, then after its end our close notification, then the shut writing side.
    bool taking() const { return !browser_gone_; }
    // The message is not encrypted yet: advance() does that when `out_` is empty, so `out_` holds
    // the bytes of one message at a time.
    void accept(rt::WsMessage msg) { queued_.push_back(std::move(msg)); }
    void end_writing() { browser_gone_ = true; }
    bool writable() {
        if (browser_done_ || out_pos_ == out_.size()) return false;
        // With 150 KiB waiting, the tunnel is offered 64, 64 and then 22 KiB, provided it takes
        // each piece whole; after a smaller write the next piece starts where that one stopped.
        const std::size_t n = std::min(out_.size() - out_pos_, kTunnelWriteChunk);
        wrote_ = tunnel_.try_write_some(asio::const_buffer(out_.data() + out_pos_, n));
        return wrote_.has_value();
    }
    // Valid only after writable() returned true, since it reads the result parked there.
    void wrote() {
        auto [ec, n] = *wrote_;
        if (ec || n == 0)
            fail();
        else
            out_pos_ += n;
    }
    // Once the tunnel has taken all of `out_`: the next queued message, or after the browser's end our close
    // notification, then the tunnel's writing side is shut.
    void advance() {
        // Goes round again while a step has left `out_` empty, and stops once there are bytes to
        // send, the writing side is shut or there is nothing to do.
        while (!browser_done_ && out_pos_ == out_.size()) {
            out_.clear();
            out_pos_ = 0;
            // Given back only now that the tunnel has taken the message's bytes; an earlier
            // release would let the browser send more while these still waited.
            out_charge_.release();
            if (!queued_.empty()) {
                rt::WsMessage msg = std::move(queued_.front());
                queued_.pop_front();
                const auto* bytes = reinterpret_cast<const std::uint8_t*>(msg.data.data());
                std::string failure;
                if (tls_.write(std::span(bytes, msg.data.size()), failure) != tls_memory::Want::done) {
                    fail();
                    return;
                }
                tls_.take_output(out_);
                // Moved out of the message, which ends with this block, so that the charge lasts
                // until `out_` is drained.
                out_charge_ = std::move(msg.charge);
            } else if (browser_gone_ && !shutdown_sent_) {
                // Tried only when the queue is empty, so messages the browser sent before its end
                // go out ahead of the close notification.
                shutdown_sent_ = true;
                tls_.shutdown();  // our close notification; the target's is read by the other direction
                tls_.take_output(out_);
            } else if (browser_gone_) {
                // Reached in a later round, after the close notification has left `out_`; shutting
                // the tunnel's sending side earlier would cut it off.
                browser_done_ = true;
                tunnel_.shutdown_send();
            } else {
                return;
            }
        }
    }
    bool writing_done() const { return browser_done_; }

    // The end: the caller closes the tunnel; nothing here is in flight.
    void finish() {}
    bool write_in_flight() const { return false; }

private:
    // The browser's direction cannot go on (the tunnel or TLS failed): nothing more is written.
    void fail() {
        // Setting all three flags stops advance() and writable() from doing anything more. The
        // reading direction is left alone, so bytes from the target can still be delivered.
        browser_gone_ = shutdown_sent_ = browser_done_ = true;
        out_.clear();
        out_pos_ = 0;
        out_charge_.release();
        queued_.clear();
        tunnel_.shutdown_send();
    }

    bridge::AgentTunnel& tunnel_;
    tls_memory::Client& tls_;
    std::vector<std::uint8_t> net_;
    std::vector<std::uint8_t> plain_;
    std::size_t got_ = 0;
    bool input_ended_ = false;
    // Holds a read from ready() until take() consumes it; empty means there is nothing new to
    // feed.
    std::optional<std::pair<error_code, std::size_t>> got_net_;
    std::optional<std::pair<error_code, std::size_t>> wrote_;
    // Bytes before `out_pos_` have been taken by the tunnel and the rest is still to go; the two
    // being equal means `out_` is drained.
    std::string out_;
    std::size_t out_pos_ = 0;
    rt::Charge out_charge_;
    std::deque<rt::WsMessage> queued_;
    bool browser_gone_ = false;   // its close, its end, or a write that failed
    bool shutdown_sent_ = false;  // our close notification is in `out_`
    bool browser_done_ = false;   // ... and it went out (or cannot): the tunnel's writing side is shut
};

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// The proxy.

rt::Task<rt::Result<std::string>> read_rdcleanpath_request(rt::Receiver<rt::WsMessage>& incoming,
                                                           std::optional<rt::Clock::time_point> deadline) {
    // Collects the browser's binary frames, since a request may be spread over several of them,
    // and is judged again by detect() after each wait.
    std::string buffer;
    rt::Select select;
    select.attach(incoming);
    rt::RecvResult<rt::WsMessage> in;
    auto from_browser = [&] {
        in = incoming.try_recv();
        // A closed channel also ends the wait, otherwise the loop would sit there until the
        // deadline.
        return in.status != rt::RecvStatus::Empty;
    };
    for (;;) {
        // Taken anew in each round, because appending to the buffer may move its memory.
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer.data());
        auto d = detect(std::span<const std::uint8_t>(bytes, buffer.size()));
        if (d.kind == Detection::NotCleanPath) co_return rt::fail("not an RDCleanPath PDU");
        // A request that says it is larger than the bound, or that has not completed within it, is refused
        // before more is gathered.
        if (d.total > kMaxRequestBytes ||
            (d.kind == Detection::NeedMore && buffer.size() >= kMaxRequestBytes)) {
            logger().warn("web-rdp request refused: more than {} bytes before a complete RDCleanPath request",
                          kMaxRequestBytes);
            co_return rt::fail("RDCleanPath request larger than " + std::to_string(kMaxRequestBytes) +
                               " bytes");
        }
        if (d.kind == Detection::Complete) {
            // Cut to the message's own length, because decode_pdu() refuses bytes after the
            // message.
            auto pdu = decode_pdu(std::span<const std::uint8_t>(bytes, d.total));
            if (!pdu) co_return rt::fail("rdcleanpath decode: " + pdu.error().message);
            // The X.224 bytes are the one member handed on. The target comes from the token, so a
            // destination named in the request has no effect.
            if (!pdu->x224_connection_pdu)
                co_return rt::fail("RDCleanPath request missing x224 connection PDU");
            co_return std::move(*pdu->x224_connection_pdu);
        }
        // The same deadline holds for the whole request and is not renewed by a frame, so a
        // browser that sends a few bytes at a time gains no extra time.
        if (co_await select.next_until(deadline, from_browser) == rt::Select::kTimedOut)
            co_return rt::fail("timed out waiting for the RDCleanPath request");
        // The status is tested first, since only an Item carries a message to look at.
        if (in.status != rt::RecvStatus::Item || in.value->kind == rt::WsKind::Close)
            co_return rt::fail("browser closed before request");
        // Frames of other kinds are skipped without ending the request.
        if (in.value->kind == rt::WsKind::Binary) buffer += in.value->data;
    }
}

// Fails for what goes wrong up to and including the answer to the browser. Once the relay has
// started, its end counts as success, however it came about.
rt::Task<rt::Result<void>> serve_rdp(rt::WebSocket& ws, rt::Receiver<rt::WsMessage>& incoming,
                                     bridge::AgentTunnel& tunnel, std::string x224_request,
                                     const bridge::WebRdpToken& token) {
    const std::string& id = token.agent_id;
    auto created = tls_memory::Client::create(tls_memory::SignatureSchemes::library);
    if (!created) co_return rt::fail("tls: " + created.error().message);
    tls_memory::Client tls = std::move(*created);
    // The fixed kServerName is sent in place of the target's own name; which target is accepted
    // depends on the fingerprint comparison below.
    if (auto r = tls.set_server_name(kServerName, tls_memory::ServerName::fixed); !r) co_return r.error();

    // A target that stops answering before the TLS session is up would hold the agent for ever.
    using namespace boost::asio::experimental::awaitable_operators;
    Phase phase = Phase::Send;
    // Works through references to the request, `tls` and `phase`, which belong to this coroutine
    // and outlive the wait below.
    auto negotiated = negotiate(tunnel, x224_request, tls, phase);
    asio::steady_timer timer(co_await asio::this_coro::executor, kNegotiateLimit);
    auto expired = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // Ends with whichever finishes first and cancels the other: index 0 is the negotiation and
    // index 1 the timer.
    auto first = co_await (std::move(negotiated) || std::move(expired));
    if (first.index() == 1) {
        // `phase` still names the step that was under way when the time ran out.
        const char* where = phase == Phase::Send      ? "x224 send"
                            : phase == Phase::Confirm ? "x224 confirm"
                                                      : "tls";
        co_return rt::fail(std::string(where) + ": timed out");
    }
    auto confirm = std::move(std::get<0>(first));
    if (!confirm) co_return confirm.error();

    const auto& chain = tls.chain();
    std::string got;
    // Without a certificate `got` stays empty, and the comparison below refuses that case by
    // testing the chain itself.
    if (!chain.empty()) {
        const auto* leaf = reinterpret_cast<const std::uint8_t*>(chain.front().data());
        got = tls_memory::cert_fingerprint(std::span<const std::uint8_t>(leaf, chain.front().size()));
    }
    logger().info("web-rdp target leaf cert sha256={} (bridge id {})", got, rt::log::esc(id));
    if (!token.expected_cert_sha256)
        logger().warn("web-rdp token for bridge id {} carries no pinned fingerprint; refusing the target",
                      rt::log::esc(id));
    const std::string expected = normalize_fingerprint(token.expected_cert_sha256.value_or(""));
    // An empty chain is refused before the texts are compared. Nothing has been sent to the
    // browser yet, so after a mismatch none of its RDP traffic beyond the X.224 request has
    // reached the target.
    if (chain.empty() || expected != got)
        co_return rt::fail("target certificate fingerprint mismatch (expected " + rt::log::esc(expected) +
                           ", got " + got + ") \xe2\x80\x94 refusing to bridge");
    logger().info("web-rdp target cert matches the pinned fingerprint");

    // The agent's id goes into the server address field, so the browser is not told the target's
    // address. The chain is copied, because `chain` refers to the one inside the TLS session.
    auto response = make_response(id, std::move(*confirm), chain);
    auto der = encode_pdu(response);
    if (!der) co_return rt::fail("rdcleanpath encode: " + der.error().message);
    // Sent before the relay exists, so the browser receives this answer ahead of any relayed
    // bytes.
    if (!co_await ws.send_binary(std::move(*der))) co_return rt::fail("ws send response: connection closed");

    // The relay: both directions in this task, each step taken when its source has something.
    rt::Select select(tunnel.read_bell());
    // Three things wake this task: bytes from the tunnel, a message from the browser, and room for
    // writing in the tunnel. Without the last, bytes waiting in the target's `out_` could stay
    // there after the tunnel had become writable again.
    select.attach(incoming);
    tunnel.attach_write_bell(select.bell());
    TlsTunnel target(tunnel, tls);
    const auto ex = co_await asio::this_coro::executor;
    pump::Browser browser(ws, incoming, select, ex);
    pump::Limits within;
    // The other limits keep the defaults of pump::Limits.
    within.end_limit = kTargetEndLimit;
    auto pumping = pump::run<pump::Overlap::per_direction, pump::Ending::per_direction, pump::Stall::nothing>(
        select, browser, target, within);
    co_await std::move(pumping);
    co_return rt::Result<void>();
}

// Runs one session from the first frame to the release of the agent. The request is read before
// pairing, so a browser that sends nothing, or something else, does not occupy an agent.
rt::Task<void> handle_browser(rt::WebSocket ws, bridge::WebRdpToken token, bridge::BridgeState state) {
    auto incoming = ws.start_reader();
    const auto request_deadline = rt::Clock::now() + kRequestLimit;
    auto request = co_await read_rdcleanpath_request(incoming, request_deadline);
    if (!request) {
        // The reason goes to standard error; the browser gets a close message without it.
        print_line("web-rdp: " + request.error().message);
        rt::WsMessage close = rt::WsMessage::close();
        co_await ws.send(std::move(close));
        co_return;
    }
    auto paired =
        co_await bridge::pair_agent_tunnel(state, token.agent_id, token.agent_password, token.target);
    if (!paired) {
        print_line("web-rdp pair " + rt::log::esc(token.agent_id) + ": " + paired.error().message);
        rt::WsMessage close = rt::WsMessage::close();
        co_await ws.send(std::move(close));
        co_return;
    }
    bridge::AgentTunnel tunnel = std::move(*paired);
    // Taken out before the session runs, because release_agent() needs it after the tunnel has
    // been closed.
    const bridge::Pairing pairing = tunnel.pairing();
    auto served = co_await serve_rdp(ws, incoming, tunnel, std::move(*request), token);
    // Closing and releasing follow whether serve_rdp() succeeded or failed, so a refused target
    // also gives the agent back.
    tunnel.close();
    co_await bridge::release_agent(state, pairing);
    // A failed session drops the socket, unlike the two failures above, which send a close message
    // first.
    if (!served) {
        print_line("web-rdp session " + rt::log::esc(token.agent_id) + ": " + served.error().message);
        ws.drop();
    }
}

}  // namespace web_rdp
