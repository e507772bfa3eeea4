// The browser RDP tokens and the RDCleanPath proxy's pure parts. DER bytes here are assembled by hand from
// the published message layout (explicit context tags, version 3390), never by the relay's encoder; tickets
// are signed with a key of the test's own.
#include "web_rdp.hpp"

#include <array>
#include <boost/asio/post.hpp>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <openssl/evp.h>
#include <string>
#include <vector>

#include "rdp_target.hpp"
#include "test_support.hpp"
#include "test_tickets.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the characters without a terminator, so a literal can stand as the content of a TLV.
Bytes bytes(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// A DER TLV with a short or long definite length.
Bytes tlv(std::uint8_t tag, const Bytes& content) {
    Bytes out{tag};
    const std::size_t n = content.size();
    // DER wants the shortest length form: 59 bytes of content give the one length byte 0x3b, 200
    // give 0x81 0xc8, and 300 give 0x82 0x01 0x2c. Content has to stay below 65536 bytes, since
    // two length bytes are the most written here.
    if (n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else if (n < 0x100) {
        out.push_back(0x81);
        out.push_back(static_cast<std::uint8_t>(n));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<std::uint8_t>(n >> 8));
        out.push_back(static_cast<std::uint8_t>(n & 0xff));
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}
// Adds no header and does not sort: the order of the parts is the order in the message, which lets
// a test build a wrong one.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// The tag byte is 0xa0 plus the member number, so [6] becomes 0xa6. This one-byte form holds for
// numbers up to 30.
Bytes explicit_tag(int n, const Bytes& inner) {
    return tlv(static_cast<std::uint8_t>(0xa0 + n), inner);
}
// Two content bytes whatever the value: 3390 gives a0 04 02 02 0d 3e. Keep `v` between 128 and
// 32767; a smaller one would not be minimal DER, and a larger one would read as negative.
Bytes version(std::uint16_t v) {
    return explicit_tag(0,
                        tlv(0x02, {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v & 0xff)}));
}

// A real X.224 Connection Request asking for TLS and CredSSP (negotiation request, protocols 3).
const Bytes kX224Request = {0x03, 0x00, 0x00, 0x13, 0x0e, 0xe0, 0x00, 0x00, 0x00, 0x00,
                            0x00, 0x01, 0x00, 0x08, 0x00, 0x03, 0x00, 0x00, 0x00};
// Nineteen bytes, like the request. The codec tests carry both as opaque octet strings, so what
// they check is that each byte survives, zeros included.
const Bytes kX224Confirm = {0x03, 0x00, 0x00, 0x13, 0x0e, 0xd0, 0x00, 0x00, 0x12, 0x34,
                            0x00, 0x02, 0x1f, 0x08, 0x00, 0x02, 0x00, 0x00, 0x00};

// The browser component's request: version, destination, proxy auth, X.224.
Bytes request_der() {
    // The members take 6, 17, 13 and 23 bytes, 59 together, so the sequence has a two-byte header
    // and the message is 61 bytes long. The detection cases rely on this short header.
    return tlv(0x30, cat({version(3390), explicit_tag(2, tlv(0x0c, bytes("10.0.0.5:3389"))),
                          explicit_tag(3, tlv(0x0c, bytes("token-abc"))),
                          explicit_tag(6, tlv(0x04, kX224Request))}));
}

// Borrows the bytes, so `b` has to outlive the span. A temporary argument lasts until the end of
// the full expression, which is enough for a call such as `decode_pdu(view(tlv(...)))`.
std::span<const std::uint8_t> view(const Bytes& b) {
    return {b.data(), b.size()};
}
// Built from the iterator range, so zero bytes inside the message do not cut the string short.
std::string str(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

TEST(CleanPathCodec, DecodesTheBrowserRequestAndIgnoresNothingItCarries) {
    auto der = request_der();
    auto pdu = web_rdp::decode_pdu(view(der));
    ASSERT_TRUE(pdu) << pdu.error().message;
    EXPECT_EQ(pdu->version, 3390u);
    EXPECT_EQ(pdu->destination, "10.0.0.5:3389");
    EXPECT_EQ(pdu->proxy_auth, "token-abc");
    EXPECT_EQ(pdu->x224_connection_pdu, str(kX224Request));
    // Members the message leaves out have to come back unset, not as empty or zero values.
    EXPECT_FALSE(pdu->error);
    EXPECT_FALSE(pdu->server_cert_chain);
    EXPECT_FALSE(pdu->server_addr);

    // Every optional field the protocol has, the error among them.
    auto full =
        tlv(0x30, cat({version(3390),
                       explicit_tag(1, tlv(0x30, cat({explicit_tag(0, tlv(0x02, {0x01})),
                                                      explicit_tag(1, tlv(0x02, {0x01, 0xf4})),
                                                      explicit_tag(3, tlv(0x02, {0x28}))}))),
                       explicit_tag(4, tlv(0x0c, bytes("srv"))), explicit_tag(5, tlv(0x0c, bytes("pcb"))),
                       explicit_tag(9, tlv(0x0c, bytes("192.0.2.1")))}));
    // The message leaves out the destination, the proxy auth and the X.224 bytes, so this also
    // shows that decoding does not insist on them.
    auto all = web_rdp::decode_pdu(view(full));
    ASSERT_TRUE(all) << all.error().message;
    // The error member is dereferenced below, so the test has to stop here if it was not decoded.
    ASSERT_TRUE(all->error);
    EXPECT_EQ(all->error->error_code, 1u);
    // Sent as the two bytes 0x01 0xf4, which make 1 * 256 + 244 = 500.
    EXPECT_EQ(all->error->http_status_code, 500u);
    // The nested error skips member [2], and the gap must not shift [3] into its place: 0x28 still
    // arrives as the TLS alert code, 40.
    EXPECT_FALSE(all->error->wsa_last_error);
    EXPECT_EQ(all->error->tls_alert_code, 40u);
    EXPECT_EQ(all->server_auth, "srv");
    EXPECT_EQ(all->preconnection_blob, "pcb");
    EXPECT_EQ(all->server_addr, "192.0.2.1");
}

TEST(CleanPathCodec, EncodesTheResponseAsThePublishedLayout) {
    const Bytes leaf = bytes("leaf-certificate-der");
    const Bytes ca = bytes("ca-certificate-der");
    // The first argument comes back as member [9], the confirm as [6], and the certificates as a
    // sequence of octet strings in [7], in the order given.
    auto pdu = web_rdp::make_response("123456789", str(kX224Confirm), {str(leaf), str(ca)});
    auto der = web_rdp::encode_pdu(pdu);
    ASSERT_TRUE(der) << der.error().message;
    auto expected = tlv(0x30, cat({version(3390), explicit_tag(6, tlv(0x04, kX224Confirm)),
                                   explicit_tag(7, tlv(0x30, cat({tlv(0x04, leaf), tlv(0x04, ca)}))),
                                   explicit_tag(9, tlv(0x0c, bytes("123456789")))}));
    // Compared byte for byte with the hand-built message, so a matching mistake in the relay's
    // encoder and decoder cannot hide, as it could in the round trip below.
    EXPECT_EQ(*der, str(expected));
    // And it reads back as the same message.
    auto back = web_rdp::decode_pdu(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(der->data()), der->size()));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, pdu);
}

TEST(CleanPathCodec, RefusesWhatIsNotOneWellFormedMessage) {
    auto good = request_der();
    Bytes trailing = good;
    // One byte after a complete sequence: the decoder must use up its whole input, unlike
    // `detect`, which accepts more bytes after the message.
    trailing.push_back(0x00);
    // The outer length still promises 59 bytes while 58 follow.
    Bytes truncated(good.begin(), good.end() - 1);
    // Well-formed DER, but the version is the one member a message cannot do without.
    Bytes no_version = tlv(0x30, explicit_tag(6, tlv(0x04, kX224Request)));
    // As a DER integer the single byte 0xff is -1, not 255.
    Bytes negative_version = tlv(0x30, explicit_tag(0, tlv(0x02, {0xff})));
    // 0xc3 opens a two-byte UTF-8 sequence, and 0x28 is not a continuation byte.
    Bytes bad_utf8 = tlv(0x30, cat({version(3390), explicit_tag(2, tlv(0x0c, {0xc3, 0x28}))}));
    // Both members are valid by themselves; only [2] following [6] is wrong.
    Bytes out_of_order = tlv(0x30, cat({version(3390), explicit_tag(6, tlv(0x04, kX224Request)),
                                        explicit_tag(2, tlv(0x0c, bytes("x")))}));
    for (const auto* b : {&trailing, &truncated, &no_version, &negative_version, &bad_utf8, &out_of_order})
        EXPECT_FALSE(web_rdp::decode_pdu(view(*b))) << testing::PrintToString(*b);
}

TEST(CleanPathDetect, TellsNeedMoreNotCleanPathAndComplete) {
    using K = web_rdp::Detection;
    auto good = request_der();
    // The 300 characters bring the content to 314 bytes, so the outer header takes the long form
    // 30 82 01 3a and the whole message is 318 bytes.
    Bytes big = tlv(0x30, cat({version(3390), explicit_tag(3, tlv(0x0c, Bytes(300, 'a')))}));
    struct Case {
        const char* name;
        Bytes in;
        K::Kind kind;
        // The size of the whole message, known as soon as its length field is complete; 0 while it
        // is not.
        std::size_t total;
    };
    // Detection has to decide from as few bytes as possible. Two bytes of the good request already
    // give its total of 61, while three bytes of `big` stop inside the length field and give 0.
    // The partial wrong version announces 32 bytes of content, yet it is refused after 6 of them,
    // because the version 0x0d3d (3389) can already be read.
    const Case cases[] = {
        {"empty", {}, K::NeedMore, 0},
        {"tag only", {0x30}, K::NeedMore, 0},
        {"header only", Bytes(good.begin(), good.begin() + 2), K::NeedMore, good.size()},
        {"up to the version", Bytes(good.begin(), good.begin() + 6), K::NeedMore, good.size()},
        {"all but one byte", Bytes(good.begin(), good.end() - 1), K::NeedMore, good.size()},
        {"complete", good, K::Complete, good.size()},
        {"complete with more after it", cat({good, {0x30, 0x00}}), K::Complete, good.size()},
        {"long form length, not all there", Bytes(big.begin(), big.begin() + 3), K::NeedMore, 0},
        {"long form length, partial", Bytes(big.begin(), big.begin() + 4), K::NeedMore, big.size()},
        {"long form length, complete", big, K::Complete, big.size()},
        {"not a sequence", bytes("GET / HTTP/1.1\r\n"), K::NotCleanPath, 0},
        {"TLS record", {0x16, 0x03, 0x01, 0x00, 0x05}, K::NotCleanPath, 0},
        {"indefinite length", {0x30, 0x80, 0xa0, 0x04}, K::NotCleanPath, 0},
        {"non-minimal length", {0x30, 0x81, 0x05}, K::NotCleanPath, 0},
        {"first member not [0]", tlv(0x30, explicit_tag(2, tlv(0x0c, bytes("x")))), K::NotCleanPath, 0},
        {"wrong version", tlv(0x30, version(3389)), K::NotCleanPath, 0},
        {"wrong version, partial", Bytes{0x30, 0x20, 0xa0, 0x04, 0x02, 0x02, 0x0d, 0x3d}, K::NotCleanPath, 0},
        {"empty sequence", {0x30, 0x00}, K::NotCleanPath, 0},
        {"version not an integer", tlv(0x30, explicit_tag(0, tlv(0x04, {0x0d, 0x3e}))), K::NotCleanPath, 0},
    };
    for (const auto& c : cases) {
        auto d = web_rdp::detect(view(c.in));
        EXPECT_EQ(d.kind, c.kind) << c.name;
        // The total means something only for a message still possible or complete; the 0 in the
        // refused cases is a filler and is not checked.
        if (c.kind != K::NotCleanPath) { EXPECT_EQ(d.total, c.total) << c.name; }
    }
}

TEST(Tpkt, HeaderTable) {
    struct Case {
        std::array<std::uint8_t, 4> header;
        std::string want;  // the length, or the failure text
    };
    // The length is the last two bytes, high byte first, and counts the four header bytes too.
    // Hence 4 is the smallest accepted value, and 0x1000 (4096) the largest under this limit. The
    // second byte is ignored, as the 0xff case shows, and the version byte is judged before the
    // length.
    const Case cases[] = {
        {{3, 0, 0, 19}, "19"},
        {{3, 0xff, 0, 4}, "4"},
        {{3, 0, 0x10, 0x00}, "4096"},
        {{3, 0, 0x10, 0x01}, "implausible TPKT length 4097"},
        {{3, 0, 0, 3}, "implausible TPKT length 3"},
        {{3, 0, 0, 0}, "implausible TPKT length 0"},
        {{22, 3, 1, 0}, "not TPKT (version byte 22)"},
        {{0, 0, 0, 19}, "not TPKT (version byte 0)"},
    };
    for (const auto& c : cases) {
        auto r = rdp_target::x224::tpkt_length(c.header, rdp_target::x224::TpktReader::relayed_confirm);
        EXPECT_EQ(r ? std::to_string(*r) : r.error().message, c.want);
    }
}

// A stream that hands out fixed bytes in chunks of a given size, then the end of the stream.
struct BytesStream final : dial::AsyncStream::Impl {
    // The parameters hide the members of the same name, so `std::move(data)` here empties the
    // argument, not the member.
    BytesStream(std::string data, std::size_t chunk)
        : ex(rt::new_strand()), data(std::move(data)), chunk(chunk) {}
    rt::Executor ex;
    std::string data;
    std::size_t chunk;
    // Offset of the next unread byte. It never passes `data.size()`, which keeps the subtraction
    // in `read_some` from wrapping around.
    std::size_t pos = 0;
    rt::Executor get_executor() override { return ex; }
    void read_some(boost::asio::mutable_buffer b, dial::AsyncStream::Handler h) override {
        // The smallest of the caller's buffer, the chunk and what is left. With a chunk of 1000, a
        // 4096-byte packet takes at least five reads, so a reader that trusts a single read fails.
        std::size_t n = std::min({b.size(), chunk, data.size() - pos});
        std::memcpy(b.data(), data.data() + pos, n);
        pos += n;
        // Zero bytes means the end of the data here, so `chunk` must not be 0, or the stream would
        // end at once.
        boost::system::error_code ec = n == 0 ? boost::asio::error::eof : boost::system::error_code();
        // Posted rather than called directly: an asynchronous operation must not run its handler
        // before the starting call returns. The bytes are already copied by then, so only the
        // result travels with the handler.
        boost::asio::post(ex, [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
    }
    // Drops the bytes and reports them all as written, so a write neither fails nor comes up
    // short.
    void write_some(boost::asio::const_buffer b, dial::AsyncStream::Handler h) override {
        boost::asio::post(
            ex, [h = std::move(h), n = b.size()]() mutable { std::move(h)(boost::system::error_code(), n); });
    }
    void shutdown_send() override {}
    void close() override {}
};

// `length` is what the header claims, and `body_sent` is what really follows it. They are separate
// so that a packet can break off: `packet(3, 19, 10)` claims 19 bytes and holds 14.
std::string packet(std::uint8_t version, std::size_t length, std::size_t body_sent) {
    std::string p = {static_cast<char>(version), 0, static_cast<char>(length >> 8),
                     static_cast<char>(length & 0xff)};
    p += std::string(body_sent, 'x');
    return p;
}

TEST(Tpkt, ReadsExactlyOnePacketWhateverTheChunks) {
    struct Case {
        const char* name;
        std::string data;
        std::size_t chunk;
        std::string want;  // "ok <length>" or the failure text
    };
    // Complete packets have a body four bytes shorter than their length. The refused lengths must
    // give the header's failure text even though the stream ends there or goes on. Literals with
    // zero bytes carry an explicit size, because the string would otherwise end at the first zero.
    const Case cases[] = {
        {"smallest", packet(3, 4, 0), 1, "ok 4"},
        {"largest", packet(3, 4096, 4092), 1000, "ok 4096"},
        {"confirm byte by byte, more after it", packet(3, 19, 15) + "TLS", 1, "ok 19"},
        {"TLS record instead", std::string("\x16\x03\x01\x00\x2a", 5), 64, "not TPKT (version byte 22)"},
        {"length 3", packet(3, 3, 0), 64, "implausible TPKT length 3"},
        {"length 4097", packet(3, 4097, 4093), 64, "implausible TPKT length 4097"},
        {"ends in the header", std::string("\x03\x00", 2), 64, "end of stream"},
        {"ends in the body", packet(3, 19, 10), 64, "end of stream"},
        {"nothing at all", "", 64, "end of stream"},
    };
    for (const auto& c : cases) {
        BytesStream s(c.data, c.chunk);
        // Runs the coroutine to its end on this thread, so `s` may be a local of the loop body.
        auto r = rt::block_on(web_rdp::read_tpkt(s));
        std::string got = r ? "ok " + std::to_string(r->size()) : r.error().message;
        EXPECT_EQ(got, c.want) << c.name;
        // The size alone would not show wrong content. For the 22 bytes ending in "TLS", the
        // result must be exactly the first 19.
        if (r) { EXPECT_EQ(*r, c.data.substr(0, r->size())) << c.name; }
    }
}

TEST(Fingerprint, HashesDerAndNormalisesThePin) {
    // SHA-256 of "abc" (FIPS 180-2).
    EXPECT_EQ(tls_memory::cert_fingerprint(view(bytes("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const std::string lower = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    const char* forms[] = {
        "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
        "BA:78:16:BF:8F:01:CF:EA:41:41:40:DE:5D:AE:22:23:B0:03:61:A3:96:17:7A:9C:B4:10:FF:61:F2:00:15:AD",
        "  ba 78 16 bf 8f 01 cf ea 41 41 40 de 5d ae 22 23 b0 03 61 a3 96 17 7a 9c b4 10 ff 61 f2 00 15 ad\n",
        "\tBa7816Bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015AD ",
    };
    for (const char* f : forms) EXPECT_EQ(web_rdp::normalize_fingerprint(f), lower) << f;
    // A pin that is empty, or made up of separators alone, becomes the empty string.
    EXPECT_EQ(web_rdp::normalize_fingerprint(""), "");
    EXPECT_EQ(web_rdp::normalize_fingerprint(" : "), "");
    // Only blanks and colons go: another separator is kept, so the pin does not match.
    EXPECT_NE(web_rdp::normalize_fingerprint("ba-78-16"), "ba7816");
}

TEST(TokenTtl, ParsesTheVariableAsDocumented) {
    struct Case {
        std::optional<std::string> value;
        std::uint64_t want;
    };
    // Unset, empty, zero, malformed and overflowing values all fall back to 120 seconds. One
    // leading plus sign is accepted, but blanks are not trimmed. The last two rows are the largest
    // 64-bit value, which is kept, and the one after it, which no longer fits.
    const Case cases[] = {
        {std::nullopt, 120},
        {"", 120},
        {"0", 120},
        {"word", 120},
        {"30", 30},
        {"+30", 30},
        {" 30", 120},
        {"30 ", 120},
        {"-5", 120},
        {"++5", 120},
        {"18446744073709551615", 18446744073709551615ULL},
        {"18446744073709551616", 120},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> v;
        // The view borrows from `cases`, which outlives the call; an unset value stays an empty
        // optional, distinct from "".
        if (c.value) v = *c.value;
        EXPECT_EQ(web_rdp::parse_ttl(v), c.want) << c.value.value_or("<unset>");
    }
    ::setenv("WEB_RDP_TOKEN_TTL_SECS", "45", 1);
    // The three calls expect different results within one process, so the variable has to be read
    // on each call and not cached.
    EXPECT_EQ(web_rdp::token_ttl(), 45u);
    ::setenv("WEB_RDP_TOKEN_TTL_SECS", "\xff", 1);
    // 0xff is not a number, and not valid UTF-8 either; it must give the default rather than an
    // error.
    EXPECT_EQ(web_rdp::token_ttl(), 120u);
    ::unsetenv("WEB_RDP_TOKEN_TTL_SECS");
    // The variable belongs to the whole process, so the test ends with it unset and leaves nothing
    // behind for later tests.
    EXPECT_EQ(web_rdp::token_ttl(), 120u);
}

TEST(TokenTtl, AnExpiryBeyondTheClockSaturates) {
    const auto now = rt::Clock::now();
    EXPECT_EQ(web_rdp::expiry_after(now, 30), now + std::chrono::seconds(30));
    EXPECT_EQ(web_rdp::expiry_after(now, 18446744073709551615ULL), rt::Clock::time_point::max());
    // Far below the 64-bit limit of the argument, but still beyond what the clock can represent,
    // so checking for the largest integer alone would not be enough.
    EXPECT_EQ(web_rdp::expiry_after(now, 9223372036ULL * 1000), rt::Clock::time_point::max());
    // Ten seconds before the clock's end: adding 9 must stay exact, and adding 10 lands on the
    // maximum itself.
    const auto late = rt::Clock::time_point::max() - std::chrono::seconds(10);
    EXPECT_EQ(web_rdp::expiry_after(late, 9), late + std::chrono::seconds(9));
    EXPECT_EQ(web_rdp::expiry_after(late, 10), rt::Clock::time_point::max());
    // The consequence that matters: a sum that wrapped around would lie in the past, and the token
    // would be expired from the start.
    EXPECT_GT(web_rdp::expiry_after(now, 18446744073709551615ULL), now);
}

TEST(TicketRequirement, OnlyOneAndTrueInAnyCase) {
    struct Case {
        std::optional<std::string> value;
        bool want;
    };
    // The word is compared without regard to case but in full: blanks are not trimmed, and neither
    // "01" nor "truee" counts. Anything else, unset included, means that no ticket is required.
    const Case cases[] = {{std::nullopt, false}, {"1", true},      {"true", true},   {"TRUE", true},
                          {"tRuE", true},        {" true", false}, {"true ", false}, {"yes", false},
                          {"0", false},          {"", false},      {"01", false},    {"truee", false}};
    for (const auto& c : cases) {
        std::optional<std::string_view> v;
        if (c.value) v = *c.value;
        EXPECT_EQ(web_rdp::ticket_required(v), c.want) << c.value.value_or("<unset>");
    }
}

TEST(MintRequest, ObjectAndArrayFormsAndTheTargetAddress) {
    struct Case {
        const char* body;
        std::string want;  // the target address, "none", or "refused"
    };
    // The host is trimmed, and a blank or null one counts as none. A missing port becomes 3389,
    // but an explicit 0 is kept, as "h:0" shows. In the array form the host and port are the
    // fourth and fifth elements, and trailing ones may be left out. An unknown object member is
    // ignored, while a sixth array element is refused; 70000 does not fit a 16-bit port.
    const Case cases[] = {
        {R"({"id":"1","password":"p"})", "none"},
        {R"({"id":"1","password":"p","target_host":"  rdp.lan  "})", "rdp.lan:3389"},
        {R"({"id":"1","password":"p","target_host":"h","target_port":3390})", "h:3390"},
        {R"({"id":"1","password":"p","target_host":"   "})", "none"},
        {R"({"id":"1","password":"p","target_host":null,"target_port":null})", "none"},
        {R"({"id":"1","password":"p","extra":true})", "none"},
        {R"({"id":"1"})", "refused"},
        {R"({"id":"1","password":"p","target_port":70000})", "refused"},
        {R"({"id":"1","password":"p","expected_cert_sha256":5})", "refused"},
        {R"(["1","p",null,"h",0])", "h:0"},
        {R"(["1","p"])", "none"},
        {R"(["1"])", "refused"},
        {R"(["1","p",null,"h",1,2])", "refused"},
    };
    for (const auto& c : cases) {
        auto j = rt::json::parse_strict(c.body);
        // A body that is not valid JSON stops the test, so "refused" below can come only from
        // `decode_mint_request`.
        ASSERT_TRUE(j) << c.body;
        auto r = web_rdp::decode_mint_request(*j);
        std::string got = !r ? "refused" : web_rdp::target_address(*r).value_or("none");
        EXPECT_EQ(got, c.want) << c.body;
    }
}

// ---------------------------------------------------------------------------------------------------------
// Who may mint.

struct SigningKey : test_tickets::Signer {
    // Each instance makes its own key pair in the base class, so tickets of two instances never
    // verify under each other's key.
    std::string ticket(const std::string& claims) const { return sign(claims); }
};

// Handed to `authorize_mint` as the current time in milliseconds, so the expiry cases do not
// depend on the real clock.
constexpr std::int64_t kNow = 1'700'000'000'000;

// `scope_member` is pasted directly behind the expiry number, so it must be empty or start with
// its own comma, as in `,"scope":"vault"`. By default the ticket is good for 60 seconds after
// `kNow`.
std::string claims(const std::string& scope_member, std::int64_t exp_ms = kNow + 60'000) {
    return R"({"vault_id":"v-1","record_id":"r-1","device_pubkey":"d","role":"viewer","exp_ms":)" +
           std::to_string(exp_ms) + scope_member + "}";
}

TEST(MintAuthorization, RelayTokenTicketsAndTheRequirement) {
    SigningKey key;
    SigningKey other;
    auto with_key = test_support::make_bridge_state("relay-token-0123");
    with_key.trust_pubkey = key.public_key;
    // The same relay token but no trust key set, for the case where a properly signed ticket has
    // nothing to be verified against.
    auto without_key = test_support::make_bridge_state("relay-token-0123");

    const std::string record = key.ticket(claims(R"(,"scope":"record")"));
    const std::string no_scope = key.ticket(claims(""));
    const std::string vault = key.ticket(claims(R"(,"scope":"vault")"));
    // One millisecond in the past, the closest expiry that has clearly gone by.
    const std::string expired = key.ticket(claims("", kNow - 1));
    // Same claims as `no_scope` but signed with the other key, so only the signature can be the
    // reason for the refusal.
    const std::string foreign = other.ticket(claims(""));

    struct Case {
        const char* name;
        std::optional<std::string> header;
        bool with_trust_key;
        bool required;
        int status;  // 200 for authorized
        std::string_view text;
        bool by_ticket;
    };
    const auto refused = web_rdp::kRefusedCaller;
    const auto need = web_rdp::kTicketRequired;
    // Requiring a ticket turns away even the right relay token, and changes the text of a 401 from
    // `kRefusedCaller` to `kTicketRequired`. A vault ticket gets 403 either way: its signature
    // holds, but its scope does not allow minting. The "Bearer " prefix is case-sensitive and may
    // be repeated, and blanks around the token are dropped.
    const Case cases[] = {
        {"relay token with prefix", "Bearer relay-token-0123", true, false, 200, "", false},
        {"bare relay token", "relay-token-0123", false, false, 200, "", false},
        {"prefix twice", "Bearer Bearer relay-token-0123", false, false, 200, "", false},
        {"blanks after the prefix", "Bearer   relay-token-0123  ", false, false, 200, "", false},
        {"lower-case prefix is kept", "bearer relay-token-0123", false, false, 401, refused, false},
        {"wrong relay token", "Bearer relay-token-0124", true, false, 401, refused, false},
        {"relay token prefix only", "Bearer relay-token-012", false, false, 401, refused, false},
        {"missing header", std::nullopt, true, false, 401, refused, false},
        {"control byte", "Bearer relay-token-0123\x01", true, false, 401, refused, false},
        {"relay token, ticket required", "Bearer relay-token-0123", true, true, 401, need, false},
        {"missing header, ticket required", std::nullopt, true, true, 401, need, false},
        {"record ticket", "Bearer " + record, true, false, 200, "", true},
        {"record ticket, required", "Bearer " + record, true, true, 200, "", true},
        {"ticket without scope is record", no_scope, true, true, 200, "", true},
        {"vault ticket", "Bearer " + vault, true, false, 403, web_rdp::kWrongScope, false},
        {"vault ticket, required", "Bearer " + vault, true, true, 403, web_rdp::kWrongScope, false},
        {"expired ticket", "Bearer " + expired, true, false, 401, refused, false},
        {"expired ticket, required", "Bearer " + expired, true, true, 401, need, false},
        {"foreign ticket", "Bearer " + foreign, true, false, 401, refused, false},
        {"ticket without trust key", "Bearer " + record, false, false, 401, refused, false},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> header;
        if (c.header) header = *c.header;
        auto d = web_rdp::authorize_mint(header, c.with_trust_key ? with_key : without_key, c.required, kNow);
        if (c.status == 200) {
            EXPECT_TRUE(d.authorized) << c.name << ": " << d.text;
            // Tells the two ways of being authorized apart: the relay token leaves `ticket` unset,
            // while a signed ticket hands its claims on.
            EXPECT_EQ(d.ticket.has_value(), c.by_ticket) << c.name;
            if (d.ticket) { EXPECT_EQ(d.ticket->vault_id, "v-1") << c.name; }
        } else {
            EXPECT_FALSE(d.authorized) << c.name;
            // The text is checked along with the status, because several refusals share 401 and
            // differ only in what the caller is told.
            EXPECT_EQ(static_cast<int>(d.status), c.status) << c.name;
            EXPECT_EQ(d.text, c.text) << c.name;
        }
    }
}

}  // namespace
