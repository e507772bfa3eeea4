// Brokered VNC's pieces that need no VNC server: the banner check (decoding, trimming, the quoted form of
// what a non-RFB server sent), the body and query, the reachability report, and the provisioning refusals
// that come before any dial.
#include "broker_vnc_routes.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

#include "rt/clock.hpp"
#include "rt/encoding.hpp"
#include "test_support.hpp"
#include "test_tickets.hpp"

namespace {

namespace http = rt::http;
using namespace broker_vnc_routes;

// Runs each sample through banner_text, which decodes and trims, and through check_banner, which
// accepts the result if it starts with "RFB " and otherwise quotes it in the refusal.
TEST(Banner, DecodesTrimsChecksAndQuotesWhatTheServerSent) {
    struct Case {
        const char* name;
        std::string bytes;        // the 12 bytes as they came
        std::string text;         // banner_text
        std::string refusal_got;  // the "(got …)" of the refusal; empty when it is a banner
    };
    // Samples with a NUL give their length explicitly, since a plain literal would end at the NUL.
    // That NUL is no white space, so it also shields the CR LF before it from trimming; in the
    // control-character sample the final \x0b is trimmed and \x08 stays. Invalid bytes are
    // replaced before the prefix is compared, so "RFB" behind two of them is not at the start and
    // is refused.
    const Case cases[] = {
        {"RFB 3.8", "RFB 003.008\n", "RFB 003.008", ""},
        {"RFB 3.3 with CR LF", "RFB 003.3\r\n ", "RFB 003.3", ""},
        {"only the prefix matters", "RFB xyz\t\t\t\t\t", "RFB xyz", ""},
        {"SSH banner", "SSH-2.0-Open", "SSH-2.0-Open", R"("SSH-2.0-Open")"},
        {"SSH banner, short, with its CR LF and a NUL", std::string("SSH-2.0-X\r\n\0", 12),
         std::string("SSH-2.0-X\r\n\0", 12), R"("SSH-2.0-X\r\n\0")"},
        {"quotes and backslashes", R"("a\b"'c'\\  )", R"("a\b"'c'\\)", R"("\"a\\b\"'c'\\\\")"},
        {"control characters in lower-case hex without leading zeros",
         std::string("\x01\x1f\x7f\x1b[0m\x08\x0b", 9), std::string("\x01\x1f\x7f\x1b[0m\x08", 8),
         R"("\u{1}\u{1f}\u{7f}\u{1b}[0m\u{8}")"},
        {"C1 control as two bytes", "\xc2\x85x\xc2\x9f", "\xc2\x85x\xc2\x9f", "\"\\u{85}x\\u{9f}\""},
        {"invalid bytes become U+FFFD, kept as they are", "\xff\xfeRFB ", "\xef\xbf\xbd\xef\xbf\xbdRFB",
         "\"\xef\xbf\xbd\xef\xbf\xbdRFB\""},
        {"a cut sequence is one U+FFFD", "ab\xe2\x82", "ab\xef\xbf\xbd", "\"ab\xef\xbf\xbd\""},
        {"overlong and surrogate forms: one U+FFFD a byte", "\xc0\x80\xed\xa0\x80",
         "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd",
         "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
        {"valid multi-byte text stays", "\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80",
         "\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80", "\"\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80\""},
        {"other characters that do not print are escaped too", "RFX\xc2\xa0\xe2\x80\x8bz",
         "RFX\xc2\xa0\xe2\x80\x8bz", R"("RFX\u{a0}\u{200b}z")"},
        {"Unicode white space at the end goes too", "RFX\xc2\xa0\xe3\x80\x80\n", "RFX", R"("RFX")"},
        {"lower-case rfb is no banner", "rfb 003.008\n", "rfb 003.008", R"("rfb 003.008")"},
        {"RFB without its blank is no banner", "RFB003.008\n\n", "RFB003.008", R"("RFB003.008")"},
        {"nothing but white space", "\n\n\n\n\n\n\n\n\n\n\n\n", "", R"("")"},
    };
    for (const auto& c : cases) {
        const std::string text = banner_text(c.bytes);
        EXPECT_EQ(text, c.text) << c.name;
        // The address serves only to name the server in the refusal.
        auto checked = check_banner(c.bytes, "10.0.0.5:5900");
        // The white-space case is a refusal although its text is empty: its quoted form is the two
        // characters "", so refusal_got is not empty.
        if (c.refusal_got.empty()) {
            ASSERT_TRUE(checked) << c.name << ": " << checked.error().message;
            // An accepted banner comes back in its trimmed form, the same as banner_text gives.
            EXPECT_EQ(*checked, c.text) << c.name;
        } else {
            ASSERT_FALSE(checked) << c.name;
            EXPECT_EQ(checked.error().message,
                      "10.0.0.5:5900 answered, but did not send an RFB banner (got " + c.refusal_got + ")")
                << c.name;
        }
    }
}

TEST(ProvisionBody, ReadsTheObjectOrTheArrayAndNamesTheOffendingMember) {
    // Parsing is expected to succeed for every text used here, so a refusal comes from from_json
    // and its check of the members, not from the JSON syntax.
    const auto read = [](const std::string& text) {
        auto j = rt::json::parse_strict(text);
        EXPECT_TRUE(j) << text;
        return ProvisionBody::from_json(*j);
    };
    // A member that the body does not know, here target_username, is passed over and not refused.
    auto full = read(R"({"record_id":"r","target_host":"h","target_port":5901,"via_agent_id":"a",)"
                     R"("via_agent_password":"p","target_username":"ignored"})");
    ASSERT_TRUE(full) << full.error().message;
    EXPECT_EQ(full->record_id, "r");
    EXPECT_EQ(full->target_host, "h");
    EXPECT_EQ(full->target_port, 5901);
    EXPECT_EQ(full->via_agent_id, "a");
    EXPECT_EQ(full->via_agent_password, "p");

    // A null via_agent_id counts the same as one left out, and port 0 is within the accepted
    // range.
    auto least = read(R"({"record_id":"r","target_host":"h","target_port":0,"via_agent_id":null})");
    ASSERT_TRUE(least) << least.error().message;
    EXPECT_EQ(least->via_agent_id, std::nullopt);
    EXPECT_EQ(least->via_agent_password, std::nullopt);

    // The array gives record_id, target_host, target_port, via_agent_id and via_agent_password in
    // that order; the last two may be left off, as the three-value array below shows. 65535 is the
    // highest port accepted.
    auto array = read(R"(["r","h",65535,"a","p"])");
    ASSERT_TRUE(array) << array.error().message;
    EXPECT_EQ(array->target_port, 65535);
    EXPECT_EQ(array->via_agent_password, "p");
    EXPECT_TRUE(read(R"(["r","h",1])"));

    // Ports 65536 and -1 lie just outside the range at either end, and the arrays have one value
    // too few and one too many.
    for (const char* bad : {R"({"record_id":"r","target_host":"h"})",
                            R"({"record_id":"r","target_host":"h","target_port":65536})",
                            R"({"record_id":"r","target_host":"h","target_port":-1})",
                            R"({"record_id":1,"target_host":"h","target_port":1})",
                            R"({"record_id":"r","target_host":"h","target_port":1,"via_agent_id":5})",
                            R"(["r","h"])", R"(["r","h",1,"a","p","extra"])", R"("text")"}) {
        auto got = read(bad);
        ASSERT_FALSE(got) << bad;
        // Only the presence of a message is checked, so its wording can change without breaking
        // this test.
        EXPECT_FALSE(got.error().message.empty()) << bad;
    }
}

TEST(VncQuery, TakesAnOptionalSessionIdOnce) {
    // Dereferences parse_query's result without a check, so the queries passed in must be well
    // formed.
    const auto parse = [](std::string_view q) { return VncQuery::from_query(*http::parse_query(q)); };
    EXPECT_EQ(parse("")->session_id, std::nullopt);
    EXPECT_EQ(parse("width=1&other=x")->session_id, std::nullopt);
    // An empty session_id is kept as an empty string, distinct from none at all; code that reads
    // it has to tell the two apart.
    EXPECT_EQ(parse("session_id=")->session_id, "");
    EXPECT_EQ(parse("session_id=a%20b&x=1")->session_id, "a b");
    // A repeated session_id is refused even when both values are equal, so nothing has to choose
    // between them.
    EXPECT_FALSE(parse("session_id=a&session_id=a"));
}

TEST(Reachability, MembersInTheirOrder) {
    // Compares the whole text, so adding, renaming or reordering a member shows up here.
    EXPECT_EQ(reachability_json(dial::Route::direct(), "10.1.2.3", 5900),
              R"({"message":"target is reachable; connect with a WebSocket upgrade to start a session",)"
              R"("ready":true,"route":"direct","target":"10.1.2.3:5900"})");
    const auto via = reachability_json(dial::Route::agent({}, "123456789", "pw"), "vnc.lan", 5901);
    EXPECT_NE(via.find(R"("route":"via agent 123456789","target":"vnc.lan:5901"})"), std::string::npos)
        << via;
    // "pw" occurs in no other part of the expected report, so finding it could only mean that the
    // password was written out.
    EXPECT_EQ(via.find("pw"), std::string::npos) << "never the agent's password";
}

// ---------------------------------------------------------------------------------------------------------
// Provisioning refusals, with tickets signed by a key of the test's own

template <class T>
T run(rt::Task<T> task) {
    // Starts the coroutine on the runtime's executor and blocks until it is done; get() returns
    // its value or rethrows what it threw. It must run on the test's own thread: blocking a thread
    // that the executor needs could stop the task from ever finishing.
    return boost::asio::co_spawn(rt::Runtime::current()->executor(), std::move(task), boost::asio::use_future)
        .get();
}

// Adds ticket(), which builds the claims text around the two values that the provisioning cases
// vary and has the base class sign it.
struct Signer : test_tickets::Signer {
    std::string ticket(const std::string& record, const std::string& role) const {
        // record and role are pasted in without JSON escaping, so they must not contain quotes or
        // backslashes. The expiry is set from the real clock, since provision takes no time
        // argument and would otherwise see an expired ticket.
        const std::string claims = R"({"vault_id":"V","record_id":")" + record +
                                   R"(","device_pubkey":"d","role":")" + role + R"(","exp_ms":)" +
                                   std::to_string(rt::now_ms() + 60000) + R"(,"scope":"record"})";
        return sign(claims);
    }
};

// Sends each refused request through provision() against one shared state, then looks in the store
// once at the end.
TEST(Provision, RefusesBeforeAnyDialAndStoresNothing) {
    Signer signer;
    // The process id keeps test programs that run at the same time out of each other's files.
    const auto dir =
        std::filesystem::temp_directory_path() / ("zrs-broker-vnc-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto state = std::make_shared<broker_routes::BrokerState>();
    // Trusting the signer's key lets the tickets pass verification, so the refusals below come
    // from the checks after it.
    state->trust_pubkey = signer.public_key;
    state->bridge = test_support::make_bridge_state("token");
    state->cache_passphrase = "broker-pass";
    state->sessions = session::new_session_store();
    state->share_registry = *share_links::ShareRegistry::load((dir / "share_links.json").string());
    state->store = *broker_store::BrokerStore::load((dir / "broker_store.json").string());

    // The same UUID in two spellings. A body with the upper-case one is refused, so the ticket's
    // and the body's record ids are compared as text and not as parsed values.
    const std::string rec = "6f9c2b1e-3d4a-4c5b-8e7f-0a1b2c3d4e5f";
    const std::string upper = "6F9C2B1E-3D4A-4C5B-8E7F-0A1B2C3D4E5F";
    struct Case {
        const char* name;
        std::string ticket;
        std::string body;
        unsigned status;
        std::string text;
    };
    // Begins with a comma because it is placed after the record_id member; the cases add the
    // closing brace themselves.
    const std::string target = R"(,"target_host":"127.0.0.1","target_port":1)";
    // Each case is sound apart from the one thing its name tells, and the statuses tell the kinds
    // of refusal apart: 403 for the role, 400 for values that contradict or are missing, 422 for a
    // body that does not fit. The last has no text here, so only its status is compared.
    const Case cases[] = {
        {"viewer role", signer.ticket(rec, "viewer"), R"({"record_id":")" + rec + "\"" + target + "}", 403,
         "VNC broker provisioning requires an admin-role ticket"},
        {"role compared exactly", signer.ticket(rec, "Admin"),
         R"({"record_id":")" + rec + "\"" + target + "}", 403,
         "VNC broker provisioning requires an admin-role ticket"},
        {"ticket record not a UUID", signer.ticket("rec-1", "admin"),
         R"({"record_id":"rec-1")" + target + "}", 400, "ticket record_id is not a valid UUID"},
        {"body record in upper case", signer.ticket(rec, "admin"),
         R"({"record_id":")" + upper + "\"" + target + "}", 400,
         "record_id in the request body does not match the ticket"},
        {"agent without its password", signer.ticket(rec, "admin"),
         R"({"record_id":")" + rec + "\"" + target + R"(,"via_agent_id":"123456789"})", 400,
         "the agent's connect password is required to reach a target through it"},
        {"body that does not fit", signer.ticket(rec, "admin"), R"({"record_id":")" + rec + R"("})", 422, ""},
    };
    for (const auto& c : cases) {
        // 11 is how Beast writes HTTP/1.1.
        http::Request req{http::Verb::post, "/v1/broker/vnc/provision", 11};
        req.set(http::bhttp::field::authorization, "Bearer " + c.ticket);
        req.set(http::bhttp::field::content_type, "application/json");
        req.body() = c.body;
        http::Context ctx{req, {}, "/v1/broker/vnc/provision", "", ""};
        std::shared_ptr<const broker_routes::BrokerState> st = state;
        auto reply = run(broker_vnc_routes::provision(st, ctx));
        // std::get throws if the reply holds something other than a plain response, and the test
        // then fails.
        const auto& res = std::get<http::Response>(reply);
        EXPECT_EQ(res.result_int(), c.status) << c.name << ": " << res.body();
        if (!c.text.empty()) { EXPECT_EQ(res.body(), c.text) << c.name; }
    }
    // Looks up the UUID that all but one of the cases name, after the whole loop, so an entry
    // stored by any of those would be found.
    EXPECT_FALSE(state->store->get(*rt::Uuid::parse(rec))) << "nothing stored";
    std::filesystem::remove_all(dir);
}

}  // namespace
