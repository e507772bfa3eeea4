// Ticket extraction and subprotocol selection (the header rules that decide which ticket a route sees), the
// stored entries' routes, and the brokered terminal's and the admin API's pieces: query and frame decoding,
// the session list, termination and the ending of a revoked link's sessions.
#include "broker_routes.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/parser.hpp>
#include <filesystem>
#include <gtest/gtest.h>

#include "rt/clock.hpp"
#include "rt/encoding.hpp"
#include "test_support.hpp"
#include "test_tickets.hpp"

namespace {

namespace http = rt::http;

// Exercises the broker's HTTP side from the outside in: header values go to the ticket rules,
// query strings, bodies and frames to their decoders, and requests with tickets signed in the test
// to the admin handlers. The decoding rules are tables of cases that print their name or input on
// failure. Session tests fill a store through put(), call the function under test, and look at
// what is left in the store and at what a kill receiver was told. Such a receiver has to be
// subscribed before the call, because ending a session takes its entry, and with it the sender,
// out of the store. Coroutines go through run(), which blocks until their result is there, and
// AdminRig owns the state that the handlers work on.
http::Request request(std::optional<std::string> auth, std::optional<std::string> protocols) {
    http::Request req{http::Verb::get, "/", 11};
    if (auth) req.set(http::bhttp::field::authorization, *auth);
    if (protocols) req.set(http::bhttp::field::sec_websocket_protocol, *protocols);
    return req;
}

TEST(ExtractTicket, HeaderRules) {
    struct Case {
        const char* name;
        std::optional<std::string> auth;
        std::optional<std::string> protocols;
        // Nullopt means that no ticket was found. That differs from an empty string, which is a
        // ticket with nothing in it, as the next test needs.
        std::optional<std::string> want;
    };
    // `Bearer` counts only in this case and with its blank, so "bearer abc" yields nothing and xyz
    // comes from the protocol list. List items are tried in order, and a ticket item with nothing
    // after its prefix is passed over, which leaves t2. One non-ASCII byte voids the whole header
    // it stands in: t3 is lost although its own item is plain ASCII.
    const Case cases[] = {
        {"bearer trimmed", "Bearer  abc  ", std::nullopt, "abc"},
        {"lower-case bearer falls back to the subprotocol", "bearer abc", "zembrask.ticket.xyz", "xyz"},
        {"non-ascii authorization is ignored", "Bearer ab\xc3\xa9", "zembrask.ticket.xyz", "xyz"},
        {"ticket item after the plain name", std::nullopt, "zembrask, zembrask.ticket.t1", "t1"},
        {"empty ticket item skipped", std::nullopt, "zembrask.ticket., zembrask.ticket.t2", "t2"},
        {"non-ascii protocol header", std::nullopt, "zembrask.ticket.t3, \xc3\xa9", std::nullopt},
        {"no ticket anywhere", std::nullopt, "zembrask", std::nullopt},
        {"nothing", std::nullopt, std::nullopt, std::nullopt},
        {"no blank after Bearer", "Bearerabc", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto req = request(c.auth, c.protocols);
        EXPECT_EQ(broker_routes::extract_ticket(http::Context{req, {}, "/", "", ""}), c.want) << c.name;
    }
}

// The server parses header values trimmed; the guard reads Authorization from the head as it arrived, so
// "Bearer " followed only by blanks is an empty ticket and the subprotocol is not consulted.
TEST(ExtractTicket, AuthorizationIsReadAsItArrived) {
    struct Case {
        const char* name;
        std::string fields;
        std::optional<std::string> want;
    };
    // Once parsed, the first and third cases hold the same value, "Bearer", as trailing blanks are
    // not part of a header value. The raw bytes tell them apart: the first still has a blank after
    // the scheme and gives an empty ticket, the third has none and gives abc.
    const Case cases[] = {
        {"Bearer and blanks only: an empty ticket, the subprotocol not consulted",
         "Authorization: Bearer    \r\nSec-WebSocket-Protocol: zembrask.ticket.abc\r\n", ""},
        {"Bearer with a ticket and blanks", "Authorization: Bearer  t1  \r\n", "t1"},
        {"no blank after Bearer: the subprotocol decides",
         "Authorization: Bearer\r\nSec-WebSocket-Protocol: zembrask.ticket.abc\r\n", "abc"},
    };
    for (const auto& c : cases) {
        // The last CRLF makes the empty line that closes the header. Without it the parser would
        // want more input and report that in `ec`.
        const std::string head = "GET / HTTP/1.1\r\nHost: x\r\n" + c.fields + "\r\n";
        boost::beast::http::request_parser<boost::beast::http::string_body> parser;
        boost::system::error_code ec;
        parser.put(boost::asio::buffer(head), ec);
        ASSERT_FALSE(ec) << c.name;
        const http::Request req = parser.release();
        // The context gets both the parsed request and the bytes it was parsed from, so the two
        // describe the same request.
        EXPECT_EQ(broker_routes::extract_ticket(http::Context{req, {}, "/", "", "", head}), c.want) << c.name;
    }
}

// The reply to a WebSocket handshake may name only a protocol that the client offered, or a
// browser drops the connection. When just a ticket item is offered the result is therefore
// nullopt, which also keeps the ticket out of the response headers. The comparison minds case.
TEST(SelectSubprotocol, OnlyThePlainNameIsEchoed) {
    EXPECT_EQ(broker_routes::select_subprotocol(request(std::nullopt, "zembrask.ticket.abc, zembrask")),
              std::optional<std::string>("zembrask"));
    EXPECT_EQ(broker_routes::select_subprotocol(request(std::nullopt, "zembrask.ticket.abc")), std::nullopt);
    EXPECT_EQ(broker_routes::select_subprotocol(request(std::nullopt, "Zembrask")), std::nullopt);
    EXPECT_EQ(broker_routes::select_subprotocol(request(std::nullopt, std::nullopt)), std::nullopt);
}

TEST(Guards, NoTrustKeyAnswers503WhateverTheHeaders) {
    auto req = request("Bearer x.y", std::nullopt);
    // The nullopt is the absent trust key. "x.y" would be no valid ticket either, yet the answer
    // is 503 and not a refusal of the ticket, so the lack of a key has to be noticed before the
    // ticket is judged.
    auto g = broker_routes::verify_record_ticket(http::Context{req, {}, "/", "", ""}, std::nullopt);
    ASSERT_TRUE(std::holds_alternative<http::Response>(g));
    EXPECT_EQ(std::get<http::Response>(g).result_int(), 503u);
    EXPECT_EQ(std::get<http::Response>(g).body(), "PAM broker is not configured on this relay");
}

// Runs a task on the test runtime and waits for its result.
template <class T>
T run(rt::Task<T> task) {
    // The task runs on the runtime's executor while the calling thread blocks in get(), so a call
    // from a thread which that executor needs can deadlock. An exception thrown in the task comes
    // out of get() and fails the test.
    return boost::asio::co_spawn(rt::Runtime::current()->executor(), std::move(task), boost::asio::use_future)
        .get();
}

// The bridge is made with the same token each time, so the passphrase is what sets two of these
// states apart.
broker_routes::BrokerState state_with_passphrase(std::string passphrase) {
    broker_routes::BrokerState s;
    s.bridge = test_support::make_bridge_state("token");
    s.cache_passphrase = std::move(passphrase);
    return s;
}

// What provisioning seals, a stored entry opens again: with the same passphrase to the same password,
// with another one to the fixed failure text; a direct entry needs no passphrase at all.
TEST(EntryRoute, OpensWhatProvisioningSealed) {
    const auto state = state_with_passphrase("broker-pass");
    // The ID and the password are treated differently: " 123456789 " loses its blanks, while the
    // password of one blank must come through unchanged, since a blank can be a real part of a
    // password.
    auto provisioned =
        run(broker_routes::provision_route(state, std::string(" 123456789 "), std::string(" ")));
    ASSERT_TRUE(std::holds_alternative<broker_routes::ProvisionedRoute>(provisioned));
    auto& pr = std::get<broker_routes::ProvisionedRoute>(provisioned);
    ASSERT_TRUE(pr.agent);
    EXPECT_EQ(pr.agent->id, "123456789");

    // Just via_agent is filled in, in the sealed form that provisioning returned, so entry_route
    // has to open it with the passphrase of the state it is given.
    broker_store::BrokerEntry entry;
    entry.via_agent = pr.agent;
    auto opened = run(broker_routes::entry_route(state, entry));
    ASSERT_TRUE(opened) << opened.error().message;
    const auto* agent = std::get_if<dial::Route::Agent>(&opened->kind);
    ASSERT_NE(agent, nullptr);
    EXPECT_EQ(agent->host_id, "123456789");
    EXPECT_EQ(agent->password, " ");

    // The same sealed entry meets another passphrase. The failure comes back as a value, and its
    // text names both possible causes without choosing between them.
    const auto other = state_with_passphrase("another-pass");
    auto refused = run(broker_routes::entry_route(other, entry));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "the stored agent password could not be decrypted: decryption failed \xe2\x80\x94 wrong "
              "passphrase or corrupted entry");

    // An entry without via_agent is the direct case. If entry_route asked for the passphrase
    // before looking at via_agent, this part would fail.
    broker_routes::BrokerState no_passphrase;
    auto direct = run(broker_routes::entry_route(no_passphrase, broker_store::BrokerEntry{}));
    ASSERT_TRUE(direct);
    EXPECT_TRUE(direct->is_direct());
}

// Decoding a provisioning body reports a bad shape as a failure naming the member, never by throwing.
TEST(ProvisionBody, ObjectAndArrayFormsAndTheirFailures) {
    struct Case {
        const char* doc;
        std::string want;  // the failure, or "" when the body decodes
    };
    // In the array form a member is known by its position, so a null holds the place of an
    // optional one that is left out before "pw". Three items are too few because the first four
    // are required. Port 65536 has to be refused and not wrap to 0, and an unknown object member
    // is ignored.
    const Case cases[] = {
        {R"({"record_id":"r","target_host":"h","target_port":22,"target_username":"u","extra":1})", ""},
        {R"(["r","h",22,"u",null,"pw"])", ""},
        {R"({"record_id":"r","target_host":"h","target_username":"u"})", "missing field `target_port`"},
        {R"({"record_id":"r","target_host":"h","target_port":65536,"target_username":"u"})", "target_port"},
        {R"(["r","h",22])", "invalid length 3, expected at least 4 elements"},
        {R"("text")", "body"},
    };
    for (const auto& c : cases) {
        auto parsed = rt::json::parse_strict(c.doc);
        // The text must be valid JSON in each case, so a failure further down comes from the shape
        // check in from_json and not from the parser.
        ASSERT_TRUE(parsed) << c.doc;
        auto body = broker_routes::ProvisionBody::from_json(*parsed);
        if (c.want.empty()) {
            ASSERT_TRUE(body) << c.doc << ": " << body.error().message;
            EXPECT_EQ(body->target_port, 22);
        } else {
            ASSERT_FALSE(body) << c.doc;
            // The wanted text need only occur somewhere in the message, since some cases give just
            // the member's name.
            EXPECT_NE(body.error().message.find(c.want), std::string::npos) << body.error().message;
        }
    }
}

// ---------------------------------------------------------------------------------------------------------
// The brokered terminal's query and frames

TEST(ConnectQuery, DecodesTheThreeMembersAndRefusesTheRestWith400) {
    struct Case {
        const char* query;
        const char* refusal;  // nullptr: decodes to the values below
        const char* session_id = "";
        // A size that the query leaves out decodes as 0, the same as one sent as 0, so the two
        // cannot be told apart afterwards.
        std::uint32_t cols = 0;
        std::uint32_t rows = 0;
    };
    // Values are percent-decoded before they are checked: "a+b%2Fc" becomes "a b/c", and "%2B1"
    // becomes "+1", which is refused because a number may hold digits only. Leading zeros are
    // fine, so 007 is 7, but an empty value is an error and not 0. The largest size is 4294967295,
    // and one more is refused, not wrapped. A repeated member is an error for the known names,
    // while the unknown `other` may come twice.
    const Case cases[] = {
        {"session_id=page-1&cols=120&rows=40", nullptr, "page-1", 120, 40},
        {"session_id=a+b%2Fc&other=1&other=2&cols=0", nullptr, "a b/c", 0, 0},
        {"session_id=", nullptr, "", 0, 0},
        {"session_id=x&cols=4294967295&rows=007", nullptr, "x", 4294967295u, 7},
        {"cols=80&rows=24", "missing field `session_id`"},
        {"session_id=a&session_id=b", "duplicate field `session_id`"},
        {"session_id=a&rows=1&rows=1", "duplicate field `rows`"},
        {"session_id=a&cols=4294967296",
         "invalid value for field `cols`: expected an unsigned 32-bit number"},
        {"session_id=a&rows=-1", "invalid value for field `rows`: expected an unsigned 32-bit number"},
        {"session_id=a&rows=", "invalid value for field `rows`: expected an unsigned 32-bit number"},
        {"session_id=a&rows=1.5", "invalid value for field `rows`: expected an unsigned 32-bit number"},
        {"session_id=a&cols=%2B1", "invalid value for field `cols`: expected an unsigned 32-bit number"},
        {"session_id=a&cols=%201", "invalid value for field `cols`: expected an unsigned 32-bit number"},
        {"session_id=%zz", "invalid percent-encoding in \"session_id=%zz\""},
    };
    for (const auto& c : cases) {
        http::Request req{http::Verb::get, "/v1/broker/connect", 11};
        http::Context ctx{req, {}, "/v1/broker/connect", c.query, ""};
        // A failure named by from_query and a broken percent escape both come back as a ready 400
        // response, with the same prefix before the reason.
        auto decoded = http::decode_query(ctx, broker_routes::ConnectQuery::from_query);
        if (c.refusal == nullptr) {
            ASSERT_TRUE(std::holds_alternative<broker_routes::ConnectQuery>(decoded)) << c.query;
            const auto& q = std::get<broker_routes::ConnectQuery>(decoded);
            EXPECT_EQ(q.session_id, c.session_id) << c.query;
            EXPECT_EQ(q.cols, c.cols) << c.query;
            EXPECT_EQ(q.rows, c.rows) << c.query;
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<http::Response>(decoded)) << c.query;
        const auto& r = std::get<http::Response>(decoded);
        EXPECT_EQ(r.result_int(), 400u) << c.query;
        EXPECT_EQ(r.body(), std::string("Failed to deserialize query string: ") + c.refusal) << c.query;
    }
}

TEST(BrokerClientMsg, OnlyAWellFormedResizeDecodes) {
    struct Case {
        const char* text;
        std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
    };
    // Sizes are checked for type and 32-bit range but not clamped: 0 rows and 4294967295 columns
    // decode as sent, so the code that applies a resize must expect them. A doubled member is
    // refused, so neither 1 nor 2 wins for `cols`. Member order and extra members do not matter.
    const Case cases[] = {
        {R"({"type":"resize","cols":100,"rows":30})", std::pair{100u, 30u}},
        {R"({"rows":0,"type":"resize","cols":4294967295,"extra":{"a":1}})", std::pair{4294967295u, 0u}},
        {R"({"type":"resize"})", std::nullopt},
        {R"({"type":"resize","cols":100})", std::nullopt},
        {R"({"type":"resize","cols":-1,"rows":30})", std::nullopt},
        {R"({"type":"resize","cols":4294967296,"rows":30})", std::nullopt},
        {R"({"type":"resize","cols":80.5,"rows":30})", std::nullopt},
        {R"({"type":"resize","cols":"80","rows":30})", std::nullopt},
        {R"({"type":"resize","cols":1,"cols":2,"rows":30})", std::nullopt},
        {R"({"type":"Resize","cols":100,"rows":30})", std::nullopt},
        {R"({"type":"connect","session_id":"s"})", std::nullopt},
        {R"(["resize",100,30])", std::nullopt},
        {"not json", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto msg = broker_routes::parse_client_msg(c.text);
        ASSERT_EQ(msg.ok(), c.size.has_value()) << c.text;
        if (!msg) {
            EXPECT_FALSE(msg.error().message.empty()) << c.text;
            continue;
        }
        // The decoded message is a variant, and std::get throws if it holds another kind, which
        // fails the test.
        const auto& r = std::get<broker_routes::Resize>(*msg);
        EXPECT_EQ(std::pair(r.cols, r.rows), *c.size) << c.text;
    }
}

TEST(BrokerServerMsg, IsCompactJsonWithTheTypeFirst) {
    EXPECT_EQ(ws::to_json(broker_routes::Backlog{""}), R"({"type":"backlog","data_b64":""})");
    // Backlog bytes travel as base64, as terminal output need not be valid text for a JSON string.
    // Here 24 20 0D become "JCAN", and the single byte 0A left over becomes "Cg" with two padding
    // signs.
    EXPECT_EQ(ws::to_json(broker_routes::Backlog{"$ \r\n"}), R"({"type":"backlog","data_b64":"JCANCg=="})");
    EXPECT_EQ(ws::to_json(broker_routes::Error{"this share link has been revoked"}),
              R"({"type":"error","message":"this share link has been revoked"})");
}

// ---------------------------------------------------------------------------------------------------------
// Sessions in the store, as the admin routes see them

// A session as the admin routes see it; unset parts take the defaults.
struct SessionSpec {
    std::string id;
    std::optional<std::string> vault;  // none: a /v1/session session
    // put() drops this for a session without a vault, so the default shows up in vault sessions
    // only.
    std::optional<std::string> record = "00000000-0000-4000-8000-000000000001";
    // The share link's ID, which end_share_sessions matches on together with the vault.
    std::optional<std::string> jti;
    std::int64_t started_at_ms = 1000;
    // Taken off `now` to get the last-seen time. A negative span puts that time in the future.
    std::chrono::milliseconds idle{0};

    explicit SessionSpec(std::string i, std::optional<std::string> v = std::nullopt)
        : id(std::move(i)), vault(std::move(v)) {}
    // The setters return a reference so that calls can be chained on a temporary. The result is
    // valid until the end of that full expression, which is enough for an argument of put() but
    // not for a reference kept longer.
    SessionSpec& started(std::int64_t ms) {
        started_at_ms = ms;
        return *this;
    }
    SessionSpec& idle_for(std::chrono::milliseconds d) {
        idle = d;
        return *this;
    }
    SessionSpec& link(std::string j) {
        jti = std::move(j);
        return *this;
    }
    SessionSpec& without_record() {
        record.reset();
        return *this;
    }
};

// A store entry with the fields the admin routes read and a live kill signal; no shell behind it.
void put(session::Store& store, const SessionSpec& spec, rt::Clock::time_point now = rt::Clock::now()) {
    session::RelaySession s;
    s.owner = "device-of-" + spec.id;
    s.target = {"db1.internal", 2222, "alice"};
    s.vault_id = spec.vault;
    // Without a vault there is no record either, whatever the spec holds.
    s.record_id = spec.vault ? spec.record : std::nullopt;
    s.share_jti = spec.jti;
    s.scrollback = std::make_shared<session::Scrollback>();
    s.last_seen = std::make_shared<session::LastSeen>();
    // The caller can hand the same `now` to put() and to observe_sessions(). The idle time is then
    // exactly the one in the spec, however long the test takes.
    s.last_seen->at = now - spec.idle;
    // The sender is kept and the first receiver dropped at once. A test that wants to see the
    // signal subscribes through kill_tx.
    s.kill_tx = rt::watch<session::KillSignal>(std::nullopt).first;
    s.started_at_ms = spec.started_at_ms;
    store.insert(spec.id, std::move(s));
}

// Keeps the order of the list, so one comparison checks both which sessions are there and how they
// are sorted.
std::vector<std::string> ids_of(const std::vector<broker_routes::ObservedSession>& list) {
    std::vector<std::string> ids;
    for (const auto& s : list) ids.push_back(s.session_id);
    return ids;
}

TEST(ObserveSessions, TheVaultsSessionsNewestFirstWithWholeIdleSeconds) {
    using namespace std::chrono_literals;
    const auto now = rt::Clock::now();
    session::Store store;
    // Idle time is cut to whole seconds, not rounded: 59900 ms must read as 59.
    put(store, SessionSpec("old", "V").started(1000).idle_for(59900ms), now);
    put(store, SessionSpec("new", "V").started(3000), now);
    // Another thread may touch a session after `now` was taken. The idle time of -5 s must then
    // read as 0, not as a negative or huge number.
    put(store, SessionSpec("mid", "V").started(2000).idle_for(-5s), now);  // seen after `now`
    put(store, SessionSpec("no-record", "V").started(500).idle_for(61s).without_record(), now);
    put(store, SessionSpec("other-vault", "W").started(4000), now);
    put(store, SessionSpec("desktop").started(5000), now);  // a /v1/session session: no vault

    const auto list = broker_routes::observe_sessions(store, "V", now);
    // The start times give the order 3000, 2000, 1000, 500, which differs from the order of
    // insertion.
    EXPECT_EQ(ids_of(list), (std::vector<std::string>{"new", "mid", "old", "no-record"}));
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].idle_secs, 0u);
    EXPECT_EQ(list[1].idle_secs, 0u);
    EXPECT_EQ(list[2].idle_secs, 59u);
    EXPECT_EQ(list[3].idle_secs, 61u);
    EXPECT_EQ(ids_of(broker_routes::observe_sessions(store, "W", now)),
              std::vector<std::string>{"other-vault"});
    EXPECT_TRUE(broker_routes::observe_sessions(store, "v", now).empty()) << "vaults compare byte for byte";
    EXPECT_TRUE(broker_routes::observe_sessions(store, "", now).empty())
        << "sessions without vault are nobody's";

    EXPECT_EQ(broker_routes::sessions_json({}), "[]");
    // The sessions are passed oldest first and must stay so, since sorting belongs to
    // observe_sessions and not to the writer. A missing record is written as null, not left out.
    EXPECT_EQ(broker_routes::sessions_json({list[3], list[2]}),
              R"([{"session_id":"no-record","device_pubkey":"device-of-no-record","record_id":null,)"
              R"("target_host":"db1.internal","target_port":2222,"target_username":"alice",)"
              R"("started_at_ms":500,"idle_secs":61},)"
              R"({"session_id":"old","device_pubkey":"device-of-old",)"
              R"("record_id":"00000000-0000-4000-8000-000000000001","target_host":"db1.internal",)"
              R"("target_port":2222,"target_username":"alice","started_at_ms":1000,"idle_secs":59}])");
}

// The list is written by hand for speed: it must read exactly as the JSON library writes the same values.
TEST(SessionsJson, ReadsAsTheJsonLibraryWritesIt) {
    // The string with a NUL needs its length spelled out, or it would end at that NUL. The 14
    // bytes take in the literal's closing NUL as well, so the text ends in a second one.
    const std::string awkward[] = {"plain",
                                   "quote \" and backslash \\",
                                   std::string("nul \0 and \x01\x1f\x7f", 14),
                                   "\b\f\n\r\t",
                                   "\xe2\x80\x94 \xf0\x9f\x94\x91",
                                   "not utf-8 \xff\xfe",
                                   ""};
    for (const auto& text : awkward) {
        // The text goes into the five string members at once. 65535 and 18446744073709551615 are
        // the largest unsigned 16-bit and 64-bit values, so a detour through a signed or narrower
        // type would show.
        broker_routes::ObservedSession s{text, text, text, text, 65535, text, 18446744073709551615u, 0};
        // The comparison is of text, so the keys have to be added in the order in which
        // sessions_json writes them.
        rt::json::OJson o = rt::json::OJson::object();
        for (const char* key : {"session_id", "device_pubkey", "record_id", "target_host"}) o[key] = text;
        o["target_port"] = 65535;
        o["target_username"] = text;
        o["started_at_ms"] = 18446744073709551615u;
        o["idle_secs"] = 0;
        rt::json::OJson list = rt::json::OJson::array();
        // Two elements are needed to check the comma between them.
        list.push_back(o);
        list.push_back(o);
        EXPECT_EQ(broker_routes::sessions_json({s, s}), rt::json::dump(list)) << rt::quoted(text);
    }
}

TEST(ObserveSessions, EqualStartTimesKeepTheStoresOrder) {
    session::Store store;
    // Twenty-five sessions share each start time. With just a few, a sort that is not stable could
    // leave equal ones in place by luck.
    for (int i = 0; i < 50; ++i)
        put(store, SessionSpec("s" + std::to_string(i), "V").started(i % 2 == 0 ? 7000 : 9000));
    // The store's own order need not be the order of insertion, so the expected list is read from
    // the store: one pass for the newer start time, then one for the older. The store must not
    // change between these passes and the call.
    std::vector<std::string> visited;
    store.visit([&](const std::string& id, const session::RelaySession& s) {
        if (s.started_at_ms == 9000) visited.push_back(id);
    });
    store.visit([&](const std::string& id, const session::RelaySession& s) {
        if (s.started_at_ms == 7000) visited.push_back(id);
    });
    EXPECT_EQ(ids_of(broker_routes::observe_sessions(store, "V", rt::Clock::now())), visited);
}

TEST(EndShareSessions, EndsOnlyTheLinksSessionsInTheVault) {
    session::Store store;
    // The first two entries match in both link and vault. The others each miss something: another
    // vault, another link, no link, or a link but no vault.
    put(store, SessionSpec("link-in-vault", "V").link("jti-1"));
    put(store, SessionSpec("link-in-vault-2", "V").link("jti-1"));
    put(store, SessionSpec("link-other-vault", "W").link("jti-1"));
    put(store, SessionSpec("other-link", "V").link("jti-2"));
    put(store, SessionSpec("no-link", "V"));
    put(store, SessionSpec("desktop").link("jti-1"));
    // Receivers are taken for the whole store beforehand, because the ended entries cannot be
    // found afterwards and the survivors must be shown to have had no signal.
    std::map<std::string, rt::WatchReceiver<session::KillSignal>> kills;
    store.visit([&](const std::string& id, const session::RelaySession& s) {
        kills.emplace(id, s.kill_tx.subscribe());
    });

    EXPECT_EQ(broker_routes::end_share_sessions(store, "jti-1", "V"), 2u);
    for (auto& [id, kill] : kills) {
        const bool ended = id == "link-in-vault" || id == "link-in-vault-2";
        EXPECT_EQ(store.contains(id), !ended) << id;
        if (ended) {
            // The entry is gone from the store by now, but the receiver must still hand over the
            // reason, as that is the text meant for the client.
            EXPECT_EQ(kill.try_changed(), rt::WatchStatus::Changed) << id;
            EXPECT_EQ(kill.borrow(), session::KillSignal("this share link has been revoked")) << id;
        } else {
            EXPECT_EQ(kill.try_changed(), rt::WatchStatus::Unchanged) << id;
        }
    }
    EXPECT_EQ(broker_routes::end_share_sessions(store, "jti-1", "V"), 0u) << "a second revocation ends none";
    // "other-link" with "jti-2" is still in the vault, so this would count 1 if IDs were matched
    // by prefix.
    EXPECT_EQ(broker_routes::end_share_sessions(store, "jti", "V"), 0u);
}

// ---------------------------------------------------------------------------------------------------------
// The admin routes' handlers, with tickets signed by a key of the test's own

struct Signer : test_tickets::Signer {
    std::string ticket(const std::string& claims_json) const { return sign(claims_json); }
    // The vault and scope are pasted into the JSON unescaped, so they must hold no quotes or
    // backslashes. The ticket expires 60000 ms after it is made, which a test has to stay within.
    std::string admin_ticket(const std::string& vault, const std::string& scope = "vault") const {
        return ticket(R"({"vault_id":")" + vault +
                      R"(","record_id":"","device_pubkey":"admin-1","role":"admin",)" + R"("exp_ms":)" +
                      std::to_string(rt::now_ms() + 60000) + R"(,"scope":")" + scope + R"("})");
    }
};

struct AdminRig {
    Signer signer;
    // The process ID keeps test processes that run side by side apart. Rigs within one process
    // share the path, so they must live one after another; the destructor's removal gives the next
    // one an empty registry.
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("zrs-broker-routes-" + std::to_string(::getpid()));
    std::shared_ptr<broker_routes::BrokerState> state = std::make_shared<broker_routes::BrokerState>();

    AdminRig() {
        std::filesystem::create_directories(dir);
        // Tickets are checked against this key, so those made by `signer` are the ones the
        // handlers accept.
        state->trust_pubkey = signer.public_key;
        state->sessions = session::new_session_store();
        // The directory has to exist before this. No registry file is in it yet, so the rig starts
        // with no link revoked.
        state->share_registry = *share_links::ShareRegistry::load((dir / "share_links.json").string());
    }
    ~AdminRig() { std::filesystem::remove_all(dir); }

    // Runs a handler for POST `path` with the ticket and the path parameter; the answer.
    template <class Handler>
    http::Response call(Handler handler, const std::string& ticket, std::string param_name = {},
                        std::string param = {}) {
        http::Request req{http::Verb::post, "/", 11};
        req.set(http::bhttp::field::authorization, "Bearer " + ticket);
        http::Context ctx{req, {}, "/", "", ""};
        if (!param_name.empty()) ctx.params.emplace_back(std::move(param_name), std::move(param));
        // The handler sees the state as const, but the sessions and the registry behind its
        // pointers can still change, and the tests look at them through `state`.
        std::shared_ptr<const broker_routes::BrokerState> st = state;
        // `req` and `ctx` are locals, and run() does not return before the handler is done, so
        // they outlive the coroutine even where it refers to them.
        auto reply = run(handler(st, ctx));
        // A reply that is not a plain response makes std::get throw, which fails the test.
        return std::get<http::Response>(std::move(reply));
    }
};

TEST(TerminateSession, EndsTheVaultsSessionOnceAndAnswersAllOthersAlike) {
    AdminRig rig;
    put(*rig.state->sessions, SessionSpec("mine", "V"));
    put(*rig.state->sessions, SessionSpec("theirs", "W"));
    put(*rig.state->sessions, SessionSpec("desktop"));
    // Subscribes while "mine" is still in the store. The receiver outlives the entry and is read
    // after the termination.
    auto kill = [&] {
        rt::WatchReceiver<session::KillSignal> k;
        rig.state->sessions->with_session("mine",
                                          [&](session::RelaySession& s) { k = s.kill_tx.subscribe(); });
        return k;
    }();
    const std::string admin = rig.signer.admin_ticket("V");
    struct Case {
        const char* id;
        unsigned status;
    };
    // The order matters: "mine" is ended by the first call and unknown to the second. A session in
    // another vault, one without a vault and one that does not exist get the same answer, so an
    // admin cannot find out what exists elsewhere.
    for (const Case c : {Case{"mine", 204}, Case{"mine", 400}, Case{"theirs", 400}, Case{"desktop", 400},
                         Case{"nobody", 400}}) {
        auto r = rig.call(broker_routes::terminate_session, admin, "session_id", c.id);
        EXPECT_EQ(r.result_int(), c.status) << c.id;
        EXPECT_EQ(r.body(), c.status == 204 ? "" : "no such session in this vault") << c.id;
    }
    EXPECT_EQ(kill.borrow(), session::KillSignal("terminated by a vault admin"));
    EXPECT_FALSE(rig.state->sessions->contains("mine"));
    EXPECT_TRUE(rig.state->sessions->contains("theirs"));
    EXPECT_TRUE(rig.state->sessions->contains("desktop"));

    // The ticket is for vault W, where "theirs" does belong, so the scope alone is what gets it
    // refused. The 403 must come before anything is ended.
    auto refused = rig.call(broker_routes::terminate_session, rig.signer.admin_ticket("W", "record"),
                            "session_id", "theirs");
    EXPECT_EQ(refused.result_int(), 403u);
    EXPECT_EQ(refused.body(), "observing relay sessions requires a vault-scoped ticket");
    EXPECT_TRUE(rig.state->sessions->contains("theirs"));
}

TEST(RevokeShareLink, TheAdminsIdIsTrimmedAndAtMost64Bytes) {
    AdminRig rig;
    const std::string admin = rig.signer.admin_ticket("V");
    const std::string id64(64, 'j');
    struct Case {
        std::string segment;
        unsigned status;
        std::string revoked;  // the ID the registry then refuses
    };
    // The length is measured after trimming: two blanks, 64 bytes, a blank and a tab make 68 bytes
    // and pass, while 65 bytes without blanks do not. A segment of blanks trims to nothing and is
    // refused like an empty one.
    const Case cases[] = {
        {"   ", 400, ""},        {"", 400, ""}, {id64 + "j", 400, ""}, {"  " + id64 + " \t", 204, id64},
        {"jti-1", 204, "jti-1"},
    };
    for (const auto& c : cases) {
        auto r = rig.call(broker_routes::revoke_share_link, admin, "jti", c.segment);
        EXPECT_EQ(r.result_int(), c.status) << '"' << c.segment << '"';
        if (c.status == 400) {
            EXPECT_EQ(r.body(), "not a share link id");
        } else {
            EXPECT_TRUE(rig.state->share_registry->is_revoked(c.revoked)) << c.revoked;
        }
    }
    EXPECT_EQ(rig.state->share_registry->snapshot().revoked.size(), 2u) << "refused IDs are never recorded";
}

TEST(StreamLimits, EndOnTheGrantOrTheLinksRevocationHoweverItIsLearnt) {
    AdminRig rig;
    // Limits are made at the moment of the call, so whether a revocation comes before or after it
    // decides which way they can learn of it.
    const auto limits_for = [&rig](std::optional<std::string> jti,
                                   std::optional<std::int64_t> grant_ends_ms) {
        broker_routes::SocketClaims claims;
        claims.jti = std::move(jti);
        claims.grant_ends_ms = grant_ends_ms;
        return broker_routes::StreamLimits(*rig.state, claims);
    };
    const std::int64_t hour = 3600 * 1000;
    const std::int64_t later = rt::now_ms() + hour;
    auto& registry = *rig.state->share_registry;

    // The grant: none never ends, one in the past has ended, one an hour away is due in about an hour.
    EXPECT_FALSE(limits_for(std::nullopt, std::nullopt).due());
    EXPECT_FALSE(limits_for(std::nullopt, std::nullopt).grant_ended());
    EXPECT_TRUE(limits_for(std::nullopt, rt::now_ms() - 1).grant_ended());
    auto hour_away = limits_for(std::nullopt, later);
    ASSERT_TRUE(hour_away.due());
    EXPECT_FALSE(hour_away.grant_ended());
    // The grant ends at a wall-clock time in milliseconds, whereas due() is a point on rt::Clock.
    // The bound of 59 minutes leaves a minute of slack for the time between the two clock
    // readings.
    EXPECT_GT(*hour_away.due(), rt::Clock::now() + std::chrono::minutes(59));

    // Announced: another link's revocation is not this one's; this one's is, and stays so.
    auto announced = limits_for("link-a", std::nullopt);
    registry.revoke("link-b", later);
    EXPECT_FALSE(announced.revoked());
    registry.revoke("link-a", later);
    EXPECT_TRUE(announced.revoked());
    // Asked again on purpose: the first call may use up the announcement, and the answer must not
    // fall back to false.
    EXPECT_TRUE(announced.revoked());

    // Revoked before the limits were made: too early to be announced to them, found in the registry.
    EXPECT_TRUE(limits_for("link-a", std::nullopt).revoked());

    // Lost while the receiver fell behind: looked up in the registry's list.
    auto behind = limits_for("link-c", std::nullopt);
    registry.revoke("link-c", later);
    // Eight more revocations than the channel holds push the one for link-c out before `behind`
    // has read anything. Calling revoked() earlier would take the announcement and leave the
    // lookup untested.
    for (std::size_t i = 0; i < share_links::kBroadcastCapacity + 8; ++i)
        registry.revoke("other-" + std::to_string(i), later);
    EXPECT_TRUE(behind.revoked());

    // A socket without a share link is never revoked.
    auto no_link = limits_for(std::nullopt, std::nullopt);
    registry.revoke("link-d", later);
    EXPECT_FALSE(no_link.revoked());
}

}  // namespace
