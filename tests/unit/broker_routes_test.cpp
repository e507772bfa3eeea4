// Ticket extraction and subprotocol selection: the header rules that decide which ticket a route sees.
#include "broker_routes.hpp"

#include <gtest/gtest.h>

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

}  // namespace
