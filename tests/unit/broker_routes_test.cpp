// Ticket extraction and subprotocol selection: the header rules that decide which ticket a route sees.
#include "broker_routes.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/parser.hpp>
#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

namespace http = rt::http;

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
        std::optional<std::string> want;
    };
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
    const Case cases[] = {
        {"Bearer and blanks only: an empty ticket, the subprotocol not consulted",
         "Authorization: Bearer    \r\nSec-WebSocket-Protocol: zembrask.ticket.abc\r\n", ""},
        {"Bearer with a ticket and blanks", "Authorization: Bearer  t1  \r\n", "t1"},
        {"no blank after Bearer: the subprotocol decides",
         "Authorization: Bearer\r\nSec-WebSocket-Protocol: zembrask.ticket.abc\r\n", "abc"},
    };
    for (const auto& c : cases) {
        const std::string head = "GET / HTTP/1.1\r\nHost: x\r\n" + c.fields + "\r\n";
        boost::beast::http::request_parser<boost::beast::http::string_body> parser;
        boost::system::error_code ec;
        parser.put(boost::asio::buffer(head), ec);
        ASSERT_FALSE(ec) << c.name;
        const http::Request req = parser.release();
        EXPECT_EQ(broker_routes::extract_ticket(http::Context{req, {}, "/", "", "", head}), c.want) << c.name;
    }
}

TEST(SelectSubprotocol, OnlyThePlainNameIsEchoed) {
    EXPECT_EQ(broker_routes::select_subprotocol(request(std::nullopt, "zembrask.ticket.abc, zembrask")),
              std::optional<std::string>("zembrask"));
    EXPECT_EQ(broker_routes::select_subprotocol(request(std::nullopt, "zembrask.ticket.abc")), std::nullopt);
    EXPECT_EQ(broker_routes::select_subprotocol(request(std::nullopt, "Zembrask")), std::nullopt);
    EXPECT_EQ(broker_routes::select_subprotocol(request(std::nullopt, std::nullopt)), std::nullopt);
}

TEST(Guards, NoTrustKeyAnswers503WhateverTheHeaders) {
    auto req = request("Bearer x.y", std::nullopt);
    auto g = broker_routes::verify_record_ticket(http::Context{req, {}, "/", "", ""}, std::nullopt);
    ASSERT_TRUE(std::holds_alternative<http::Response>(g));
    EXPECT_EQ(std::get<http::Response>(g).result_int(), 503u);
    EXPECT_EQ(std::get<http::Response>(g).body(), "PAM broker is not configured on this relay");
}

// Runs a task on the test runtime and waits for its result.
template <class T>
T run(rt::Task<T> task) {
    return boost::asio::co_spawn(rt::Runtime::current()->executor(), std::move(task), boost::asio::use_future)
        .get();
}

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
    auto provisioned =
        run(broker_routes::provision_route(state, std::string(" 123456789 "), std::string(" ")));
    ASSERT_TRUE(std::holds_alternative<broker_routes::ProvisionedRoute>(provisioned));
    auto& pr = std::get<broker_routes::ProvisionedRoute>(provisioned);
    ASSERT_TRUE(pr.agent);
    EXPECT_EQ(pr.agent->id, "123456789");

    broker_store::BrokerEntry entry;
    entry.via_agent = pr.agent;
    auto opened = run(broker_routes::entry_route(state, entry));
    ASSERT_TRUE(opened) << opened.error().message;
    const auto* agent = std::get_if<dial::Route::Agent>(&opened->kind);
    ASSERT_NE(agent, nullptr);
    EXPECT_EQ(agent->host_id, "123456789");
    EXPECT_EQ(agent->password, " ");

    const auto other = state_with_passphrase("another-pass");
    auto refused = run(broker_routes::entry_route(other, entry));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "the stored agent password could not be decrypted: decryption failed \xe2\x80\x94 wrong "
              "passphrase or corrupted entry");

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
        ASSERT_TRUE(parsed) << c.doc;
        auto body = broker_routes::ProvisionBody::from_json(*parsed);
        if (c.want.empty()) {
            ASSERT_TRUE(body) << c.doc << ": " << body.error().message;
            EXPECT_EQ(body->target_port, 22);
        } else {
            ASSERT_FALSE(body) << c.doc;
            EXPECT_NE(body.error().message.find(c.want), std::string::npos) << body.error().message;
        }
    }
}

}  // namespace
