// The HTTP server against real sockets on loopback: time limits, 100-continue, the connection limit,
// graceful shutdown, the framing and handshake refusals, and the header helpers they rest on.
#include <arpa/inet.h>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "rt/channel.hpp"
#include "rt/headers.hpp"
#include "rt/http.hpp"
#include "rt/websocket.hpp"
#include "test_io.hpp"
#include "test_support.hpp"

namespace {

namespace http = rt::http;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------------------
// Header helpers

TEST(Headers, SplitItemsTrimsBlanksAndKeepsEmptyItems) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(http::split_items("a, b ,\tc"), (V{"a", "b", "c"}));
    EXPECT_EQ(http::split_items("zembrask.ticket.x,zembrask"), (V{"zembrask.ticket.x", "zembrask"}));
    EXPECT_EQ(http::split_items(" , a,"), (V{"", "a", ""}));
    EXPECT_EQ(http::split_items(""), (V{""}));
    http::Request req{http::Verb::get, "/", 11};
    req.insert(http::bhttp::field::connection, "keep-alive");
    req.insert(http::bhttp::field::connection, "Upgrade ");
    EXPECT_TRUE(http::has_token(req, http::bhttp::field::connection, "upgrade"));
    EXPECT_FALSE(http::has_token(req, http::bhttp::field::connection, "close"));
    EXPECT_FALSE(http::has_token(req, http::bhttp::field::upgrade, "websocket"));
}

TEST(Headers, RawFieldValueKeepsTrailingBlanks) {
    const std::string head =
        "GET / HTTP/1.1\r\nHost: x\r\nAuthorization:   Bearer   \r\nX-Empty:\r\nX-Fold: a\r\n b\r\n\r\n";
    struct Case {
        const char* name;
        std::optional<std::string_view> want;
        bool folded;
    };
    const Case cases[] = {
        {"authorization", "Bearer   ", false},
        {"AUTHORIZATION", "Bearer   ", false},
        {"host", "x", false},
        {"x-empty", "", false},
        {"x-fold", std::nullopt, true},
        {"missing", std::nullopt, false},
        {"GET / HTTP/1.1", std::nullopt, false},  // the request line is not a field
    };
    for (const auto& c : cases) {
        bool folded = false;
        EXPECT_EQ(http::raw_field_value(head, c.name, &folded), c.want) << c.name;
        EXPECT_EQ(folded, c.folded) << c.name;
    }
    EXPECT_EQ(http::raw_field_value("", "host"), std::nullopt);
}

TEST(Headers, BearerMatchesOnlyTheTokenAfterItsPrefixes) {
    const std::string token = "T0ken-abc";
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {std::nullopt, false},
        {"Bearer T0ken-abc", true},
        {"Bearer Bearer T0ken-abc", true},
        {"Bearer  \t T0ken-abc \t", true},
        {"T0ken-abc", true},  // the prefix is removed when present, not required
        {"bearer T0ken-abc", false},
        {"Bearer T0ken-abd", false},
        {"Bearer X0ken-abc", false},
        {"Bearer T0ken-ab", false},
        {"Bearer T0ken-abcd", false},
        {"Bearer T0ken-a\xc3\xa9", false},  // the same length in bytes, but not visible ASCII
        {"Bearer T0ken-abc\x01", false},
        {"Bearer T0ken-abc\x7f", false},
        {"Bearer\nT0ken-abc", false},
        {"", false},
        {"Bearer ", false},
    };
    for (const auto& [value, ok] : cases) {
        std::optional<std::string_view> v;
        if (value) v = *value;
        EXPECT_EQ(http::bearer_matches(v, token), ok) << (value ? *value : "<absent>");
    }
}

TEST(Headers, BearerCredentialIsTheValueAfterEveryLeadingPrefix) {
    const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
        {std::nullopt, std::nullopt},
        {"Bearer abc.def", "abc.def"},
        {"Bearer Bearer Bearer abc", "abc"},
        {"Bearer  abc  ", "abc"},
        {"abc", "abc"},
        {"bearer abc", "bearer abc"},  // another case is not the prefix: the value is kept whole
        {"Bearer", "Bearer"},
        {"Bearer ", ""},
        {"x Bearer abc", "x Bearer abc"},
        {"Bearer abc", std::nullopt},
        {"Bearer Ã©", std::nullopt},
    };
    for (const auto& [value, want] : cases) {
        std::optional<std::string_view> v;
        if (value) v = *value;
        auto got = http::bearer_credential(v);
        EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, want)
            << (value ? *value : "<absent>");
    }
}

TEST(Headers, WebSocketKeyIsSixteenBytesOfBase64) {
    const std::pair<const char*, bool> cases[] = {
        {"dGhlIHNhbXBsZSBub25jZQ==", true},
        {"AAAAAAAAAAAAAAAAAAAAAA==", true},
        {"dGhlIHNhbXBsZSBub25jZQ", false},     // padding missing
        {"dGhlIHNhbXBsZSBub25jZQ=", false},    // half the padding
        {"dGhlIHNhbXBsZSBub25jZXg=", false},   // 17 bytes
        {"dGhlIHNhbXBsZSBub25jZQ==x", false},  // a stray character
        {"dGhlIHNhbXBsZSBub25j*Q==", false},   // outside the alphabet
        {"", false},
        {"abc", false},
    };
    for (const auto& [key, ok] : cases) EXPECT_EQ(http::is_websocket_key(key), ok) << key;
}

TEST(Headers, TransferCodingAcceptsOnlyOneFinalChunked) {
    using TC = http::TransferCoding;
    struct Case {
        std::vector<const char*> values;
        TC want;
    };
    const Case cases[] = {
        {{}, TC::None},
        {{"chunked"}, TC::Chunked},
        {{"Chunked"}, TC::Chunked},
        {{"chunked, identity"}, TC::ChunkedNotLast},
        {{"gzip"}, TC::ChunkedNotLast},
        {{"identity"}, TC::ChunkedNotLast},
        {{"chunked, chunked"}, TC::ChunkedNotLast},
        {{"chunked", "chunked"}, TC::ChunkedNotLast},
        {{""}, TC::ChunkedNotLast},
        {{", chunked"}, TC::ChunkedNotLast},
        {{"gzip, chunked"}, TC::Unsupported},
        {{"gzip", "chunked"}, TC::Unsupported},
        {{"x-custom; p=1, chunked"}, TC::Unsupported},
        {{"chunked", "gzip"}, TC::ChunkedNotLast},
    };
    for (const auto& c : cases) {
        http::Request req{http::Verb::post, "/", 11};
        std::string shown;
        for (const char* v : c.values) {
            req.insert(http::bhttp::field::transfer_encoding, v);
            shown += std::string("[") + v + "]";
        }
        EXPECT_EQ(http::transfer_coding(req), c.want) << shown;
    }
}

// ---------------------------------------------------------------------------------------------------------
// A server on a loopback port, and a blocking client

struct TestServer {
    std::uint16_t port = 0;
    std::shared_ptr<rt::Doorbell> stop = rt::Doorbell::make();
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    bool stopped = false;

    explicit TestServer(http::ServerLimits limits) {
        auto acceptor = http::bind(rt::default_executor(), "127.0.0.1:0");
        if (!acceptor) throw std::runtime_error(acceptor.error().message);
        port = acceptor->local_endpoint().port();
        auto router = std::make_shared<http::Router>(routes());
        auto bell = stop;
        auto shutdown = [](std::shared_ptr<rt::Doorbell> b) -> rt::Task<void> { co_await b->wait(); }(bell);
        auto serving = http::serve(std::move(*acceptor), router, std::move(shutdown), limits);
        rt::asio::co_spawn(rt::new_strand(), std::move(serving),
                           [this](std::exception_ptr) { done.set_value(); });
    }
    ~TestServer() {
        if (!stopped) shutdown(5s);
    }
    // Begins the graceful shutdown; true once serve returned within `bound`.
    bool shutdown(std::chrono::milliseconds bound) {
        stopped = true;
        stop->ring();
        return finished.wait_for(bound) == std::future_status::ready;
    }

    static http::Router routes() {
        http::Router r;
        r.get("/healthz",
              [](http::Context&) -> rt::Task<http::Reply> { co_return http::text(http::Status::ok, "ok"); });
        r.post("/echo", [](http::Context& ctx) -> rt::Task<http::Reply> {
            co_return http::text(http::Status::ok, ctx.req.body());
        });
        r.get("/raw", [](http::Context& ctx) -> rt::Task<http::Reply> {
            co_return http::text(http::Status::ok,
                                 "[" + std::string(ctx.raw_header("authorization").value_or("-")) + "]");
        });
        r.websocket("/ws", [](http::Context&) -> rt::Task<http::Reply> {
            co_return http::Upgrade{std::nullopt, [](rt::WebSocket ws) -> rt::Task<void> {
                                        auto reader = ws.start_reader();
                                        co_await reader.recv();
                                    }};
        });
        return r;
    }
};

http::ServerLimits short_limits() {
    http::ServerLimits l;
    l.head = 400ms;
    l.body = 400ms;
    l.idle = 400ms;
    l.max_connections = 64;
    return l;
}

class Client {
public:
    explicit Client(std::uint16_t port) {
        fd_ = test_io::connect_loopback(port);
        if (fd_ < 0) throw std::runtime_error("connect");
    }
    ~Client() { ::close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // false when the server has closed the connection.
    bool send(std::string_view data) {
        while (!data.empty()) {
            auto n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // Reads until the server closes or `bound` passes; whether it closed.
    bool read_until_closed(std::chrono::milliseconds bound) {
        auto deadline = Clock::now() + bound;
        for (;;) {
            auto r = read_once(deadline);
            if (r != Read::More) return r == Read::Closed;
        }
    }
    // Reads until `got()` contains `marker` (true), the server closes or `bound` passes (false).
    bool read_until(std::string_view marker, std::chrono::milliseconds bound = 3000ms) {
        auto deadline = Clock::now() + bound;
        while (got_.find(marker) == std::string::npos)
            if (read_once(deadline) != Read::More) return false;
        return true;
    }
    const std::string& got() const { return got_; }
    void clear() { got_.clear(); }
    int fd() const { return fd_; }

private:
    enum class Read { More, Closed, TimedOut };
    // Waits for bytes until `deadline` and appends what came: More (bytes, or nothing yet), Closed, or
    // TimedOut.
    Read read_once(Clock::time_point deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return Read::TimedOut;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) return Read::More;
        char buf[4096];
        auto n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return Read::Closed;
        got_.append(buf, static_cast<std::size_t>(n));
        return Read::More;
    }
    int fd_ = -1;
    std::string got_;
};

std::size_t count_of(std::string_view hay, std::string_view needle) {
    std::size_t n = 0;
    for (auto pos = hay.find(needle); pos != std::string_view::npos; pos = hay.find(needle, pos + 1)) ++n;
    return n;
}

// ---------------------------------------------------------------------------------------------------------
// Time limits

TEST(Limits, StalledOrTricklingClientsAreClosedWithoutAnAnswer) {
    TestServer server(short_limits());
    struct Case {
        const char* name;
        std::string first;    // sent at once
        std::string trickle;  // then one byte every 50 ms, for longer than any limit
    };
    const Case cases[] = {
        {"silent after connecting", "", ""},
        {"head a byte at a time", "",
         "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Slow: aaaaaaaaaaaaaaaaaaaaaaa\r\n\r\n"},
        {"body stalls", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n12345", ""},
        {"body a byte at a time", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 40\r\n\r\n",
         "0123456789012345678901234567890123456789"},
    };
    for (const auto& c : cases) {
        Client client(server.port);
        auto start = Clock::now();
        ASSERT_TRUE(client.send(c.first)) << c.name;
        bool closed = false;
        for (char ch : c.trickle) {
            if (!client.send(std::string_view(&ch, 1)) || (closed = client.read_until_closed(50ms))) break;
        }
        if (!closed) closed = client.read_until_closed(3000ms);
        auto took = Clock::now() - start;
        EXPECT_TRUE(closed) << c.name;
        EXPECT_GE(took, 350ms) << c.name;   // by the limit, not at once
        EXPECT_LT(took, 1500ms) << c.name;  // the whole head or body, not a byte
        EXPECT_EQ(client.got(), "") << c.name;
    }
}

TEST(Limits, IdleKeepAliveConnectionIsClosedAfterTheIdleLimit) {
    TestServer server(short_limits());
    Client client(server.port);
    ASSERT_TRUE(client.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(client.read_until("\r\n\r\nok"));
    // Still usable within the limit.
    std::this_thread::sleep_for(200ms);
    client.clear();
    ASSERT_TRUE(client.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(client.read_until("\r\n\r\nok"));
    auto start = Clock::now();
    EXPECT_TRUE(client.read_until_closed(3000ms));
    EXPECT_GE(Clock::now() - start, 300ms);
}

TEST(Limits, ExpectContinueIsAnsweredBeforeTheBodyIsRead) {
    TestServer server(short_limits());
    {
        Client client(server.port);
        ASSERT_TRUE(client.send(
            "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
        ASSERT_TRUE(client.read_until("HTTP/1.1 100 Continue\r\n\r\n"));
        EXPECT_EQ(client.got(), "HTTP/1.1 100 Continue\r\n\r\n");
        ASSERT_TRUE(client.send("hello"));
        ASSERT_TRUE(client.read_until("\r\n\r\nhello"));
        EXPECT_NE(client.got().find("HTTP/1.1 200 OK"), std::string::npos);
    }
    {
        // Answered from the head alone: no 100, and the connection closes, so a body sent anyway is never
        // taken for a request.
        Client client(server.port);
        ASSERT_TRUE(client.send(
            "POST /nowhere HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 37\r\n\r\n"));
        EXPECT_TRUE(client.read_until_closed(1000ms));
        EXPECT_EQ(client.got().rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << client.got();
        EXPECT_EQ(count_of(client.got(), "HTTP/1.1"), 1u);
    }
    {
        // 100 sent, then no body: the body limit ends it.
        Client client(server.port);
        ASSERT_TRUE(client.send(
            "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
        ASSERT_TRUE(client.read_until("100 Continue\r\n\r\n"));
        auto start = Clock::now();
        EXPECT_TRUE(client.read_until_closed(3000ms));
        EXPECT_GE(Clock::now() - start, 300ms);
        EXPECT_EQ(client.got(), "HTTP/1.1 100 Continue\r\n\r\n");
    }
}

// ---------------------------------------------------------------------------------------------------------
// The connection limit

TEST(Limits, BeyondTheConnectionLimitTheOldestIdleConnectionMakesRoom) {
    auto limits = short_limits();
    limits.idle = 10s;
    limits.head = 10s;
    limits.max_connections = 3;
    TestServer server(limits);
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 3; ++i) {
        idle.push_back(std::make_unique<Client>(server.port));
        std::this_thread::sleep_for(30ms);  // accepted in this order
    }
    Client fresh(server.port);
    ASSERT_TRUE(fresh.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(fresh.read_until("\r\n\r\nok"));
    EXPECT_TRUE(idle[0]->read_until_closed(1000ms));  // the oldest idle one went
    EXPECT_FALSE(idle[1]->read_until_closed(100ms));  // the others stay
    EXPECT_FALSE(idle[2]->read_until_closed(100ms));
}

TEST(Limits, BeyondTheConnectionLimitWithNoneIdleTheNewConnectionIsClosed) {
    auto limits = short_limits();
    limits.idle = 10s;
    limits.head = 10s;
    limits.max_connections = 3;
    TestServer server(limits);
    std::vector<std::unique_ptr<Client>> busy;
    for (int i = 0; i < 3; ++i) {
        busy.push_back(std::make_unique<Client>(server.port));
        ASSERT_TRUE(busy.back()->send("GET /healthz HTTP/1.1\r\n"));  // half a head
    }
    std::this_thread::sleep_for(100ms);
    Client refused(server.port);
    EXPECT_TRUE(refused.read_until_closed(1000ms));
    EXPECT_EQ(refused.got(), "");
    // The busy ones are served when their heads complete.
    for (auto& c : busy) {
        ASSERT_TRUE(c->send("Host: x\r\n\r\n"));
        EXPECT_TRUE(c->read_until("\r\n\r\nok"));
    }
}

// ---------------------------------------------------------------------------------------------------------
// Graceful shutdown

TEST(Shutdown, DropsIncompleteHeadsAndIdleConnectionsAndFinishesCompleteRequests) {
    auto limits = short_limits();
    limits.idle = 10s;
    limits.head = 10s;
    limits.body = 10s;
    TestServer server(limits);
    Client idle(server.port);
    Client half_head(server.port);
    Client half_body(server.port);
    ASSERT_TRUE(half_head.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Len"));
    ASSERT_TRUE(half_body.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n12345"));
    std::this_thread::sleep_for(100ms);

    server.stop->ring();
    EXPECT_TRUE(idle.read_until_closed(1000ms));
    EXPECT_TRUE(half_head.read_until_closed(1000ms));
    EXPECT_EQ(half_head.got(), "");
    EXPECT_EQ(server.finished.wait_for(200ms), std::future_status::timeout);  // still serving half_body

    ASSERT_TRUE(half_body.send("67890"));
    EXPECT_TRUE(half_body.read_until_closed(2000ms));
    EXPECT_EQ(half_body.got().rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << half_body.got();
    EXPECT_NE(half_body.got().find("Connection: close\r\n"), std::string::npos);
    EXPECT_NE(half_body.got().find("\r\n\r\n1234567890"), std::string::npos);
    EXPECT_TRUE(server.shutdown(2000ms));
}

// ---------------------------------------------------------------------------------------------------------
// Refusals before any handler runs

constexpr const char* kUpgradeHeaders =
    "Host: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n";

TEST(Strictness, FramingAndHandshakeRefusalsCloseWithoutReadingTheBody) {
    TestServer server(short_limits());
    // A body that is itself a request: if the server read it as the next request, a second answer would
    // come.
    const std::string smuggled = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
    struct Case {
        const char* name;
        std::string request;
        const char* status;  // the start of the one answer
        const char* body;    // nullptr: not checked
        bool closes;
    };
    const Case cases[] = {
        {"chunked not final",
         "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n" + smuggled,
         "HTTP/1.1 400 ", "Transfer-Encoding must end with chunked, applied once", true},
        {"gzip alone", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled,
         "HTTP/1.1 400 ", nullptr, true},
        {"chunked twice",
         "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
         "chunked\r\n\r\n" +
             smuggled,
         "HTTP/1.1 400 ", nullptr, true},
        {"unknown coding",
         "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: x-pack, chunked\r\n\r\n" + smuggled,
         "HTTP/1.1 501 ", "unsupported transfer coding", true},
        {"chunked on HTTP/1.0", "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + smuggled,
         "HTTP/1.0 400 ", nullptr, true},
        {"chunked and Content-Length",
         "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n" +
             smuggled,
         "HTTP/1.1 400 ", nullptr, true},
        {"chunked is read",
         "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         "HTTP/1.1 200 ", "hello", false},
        {"no Host", "GET /healthz HTTP/1.1\r\n\r\n", "HTTP/1.1 400 ", "missing Host header", true},
        {"two Hosts", "GET /healthz HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", "HTTP/1.1 400 ",
         "more than one Host header", true},
        {"HTTP/1.0 needs no Host", "GET /healthz HTTP/1.0\r\n\r\n", "HTTP/1.0 200 ", "ok", true},
        {"bad WebSocket key",
         std::string("GET /ws HTTP/1.1\r\n") + kUpgradeHeaders + "Sec-WebSocket-Key: abc\r\n\r\n",
         "HTTP/1.1 400 ", "`Sec-WebSocket-Key` header is not 16 bytes in base64", false},
        {"unpadded WebSocket key",
         std::string("GET /ws HTTP/1.1\r\n") + kUpgradeHeaders +
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ\r\n\r\n",
         "HTTP/1.1 400 ", nullptr, false},
        {"HEAD on a WebSocket route",
         std::string("HEAD /ws HTTP/1.1\r\n") + kUpgradeHeaders +
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
         "HTTP/1.1 405 ", nullptr, false},
    };
    for (const auto& c : cases) {
        Client client(server.port);
        ASSERT_TRUE(client.send(c.request)) << c.name;
        bool closed = client.read_until_closed(c.closes ? 2000ms : 300ms);
        EXPECT_EQ(closed, c.closes) << c.name;
        EXPECT_EQ(client.got().rfind(c.status, 0), 0u) << c.name << ": " << client.got();
        EXPECT_EQ(count_of(client.got(), "\r\nContent-Length: "), 1u) << c.name << ": " << client.got();
        if (c.body) {
            EXPECT_NE(client.got().find(std::string("\r\n\r\n") + c.body), std::string::npos) << c.name;
        }
    }
    Client head(server.port);
    ASSERT_TRUE(head.send(std::string("HEAD /ws HTTP/1.1\r\n") + kUpgradeHeaders +
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
    ASSERT_TRUE(head.read_until("\r\n\r\n"));
    EXPECT_NE(head.got().find("\r\nAllow: GET\r\n"), std::string::npos) << head.got();
}

// The server side of the one connection from `client_port`, found among this process's descriptors.
int server_side_of(std::uint16_t server_port, std::uint16_t client_port) {
    for (int fd = 0; fd < 4096; ++fd) {
        sockaddr_in local{}, remote{};
        socklen_t ll = sizeof local, rl = sizeof remote;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 || local.sin_family != AF_INET)
            continue;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &rl) != 0) continue;
        if (ntohs(local.sin_port) == server_port && ntohs(remote.sin_port) == client_port) return fd;
    }
    return -1;
}

TEST(Upgrade, AnswersWithoutTheLibrarysServerNameAndKeepsTheSocketAlive) {
    TestServer server(short_limits());
    Client client(server.port);
    ASSERT_TRUE(client.send(std::string("GET /ws HTTP/1.1\r\n") + kUpgradeHeaders +
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
    ASSERT_TRUE(client.read_until("\r\n\r\n"));
    EXPECT_EQ(client.got().rfind("HTTP/1.1 101 ", 0), 0u) << client.got();
    EXPECT_EQ(client.got().find("Beast"), std::string::npos) << client.got();

    sockaddr_in mine{};
    socklen_t ml = sizeof mine;
    ASSERT_EQ(::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&mine), &ml), 0);
    int fd = server_side_of(server.port, ntohs(mine.sin_port));
    ASSERT_GE(fd, 0);
    auto opt = [fd](int level, int name) {
        int v = -1;
        socklen_t l = sizeof v;
        ::getsockopt(fd, level, name, &v, &l);
        return v;
    };
    EXPECT_EQ(opt(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPIDLE), 60);
    EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPINTVL), 15);
    EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPCNT), 4);
    // Upgraded sockets no longer hold up shutdown.
    EXPECT_TRUE(server.shutdown(2000ms));
}

// ---------------------------------------------------------------------------------------------------------
// Raw header values

TEST(RawHeaders, HandlersSeeTheValueAsItArrived) {
    TestServer server(short_limits());
    struct Case {
        const char* name;
        std::string headers;
        std::string want;
    };
    const Case cases[] = {
        {"trailing blanks kept", "Authorization: Bearer   \r\n", "/raw:[Bearer   ]"},
        {"blank after the colon is not part of the value", "Authorization:  \tBearer x\r\n",
         "/raw:[Bearer x]"},
        {"absent", "", "/raw:[-]"},
    };
    for (const auto& c : cases) {
        auto colon = c.want.find(':');
        std::string path = c.want.substr(0, colon);
        Client client(server.port);
        ASSERT_TRUE(client.send("GET " + path + " HTTP/1.1\r\nHost: x\r\n" + c.headers + "\r\n"));
        ASSERT_TRUE(client.read_until("\r\n\r\n")) << c.name;
        std::string body = c.want.substr(colon + 1);
        EXPECT_TRUE(client.read_until("\r\n\r\n" + body, 1000ms)) << c.name << ": " << client.got();
    }
}

}  // namespace
