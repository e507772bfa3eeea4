#include "rt/encoding.hpp"

#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

namespace {

rt::Bytes bytes(std::string_view s) {
    return {s.begin(), s.end()};
}

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
    const rt::Bytes data{0x00, 0x01, 0xab, 0xcd, 0xef, 0xff};
    EXPECT_EQ(rt::hex_lower(data), "0001abcdefff");
    EXPECT_EQ(rt::hex_decode("0001abcdefff"), data);
    EXPECT_EQ(rt::hex_decode("0001ABCDEFFF"), data);
    EXPECT_EQ(rt::hex_decode("0001aBcDeFfF"), data);
    EXPECT_EQ(rt::hex_decode(""), rt::Bytes{});
}

TEST(Hex, RejectsOddLengthAndForeignCharacters) {
    for (const char* bad : {"0", "abc", "0g", " 00", "00 ", "0x00", "+0", "-1", "zz"}) {
        EXPECT_FALSE(rt::hex_decode(bad).has_value()) << bad;
    }
}

struct B64Case {
    const char* plain;
    const char* padded;
    const char* url;
};

// RFC 4648 section 10 vectors plus bytes that use the two alphabet-specific symbols.
const B64Case kB64Cases[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xfb\xff\xbf", "+/+/", "-_-_"},
};

TEST(Base64, RoundTripsKnownVectors) {
    for (const auto& c : kB64Cases) {
        auto plain = bytes(c.plain);
        EXPECT_EQ(rt::base64_encode(plain), c.padded);
        EXPECT_EQ(rt::base64_decode(c.padded), plain) << c.padded;
        EXPECT_EQ(rt::base64url_encode_nopad(plain), c.url);
        EXPECT_EQ(rt::base64url_decode_nopad(c.url), plain) << c.url;
    }
    EXPECT_EQ(rt::base64_encode(bytes("fo"), /*pad=*/false), "Zm8");
}

TEST(Base64, StandardDecodeIsStrict) {
    for (const char* bad : {
             "Zg",        // padding missing
             "Zg=",       // padding short
             "Zm8",       // padding missing
             "Zh==",      // non-zero trailing bits
             "Zm9=",      // non-zero trailing bits
             "Z===",      // too much padding
             "Zg==Zg==",  // padding in the middle
             "Zm 9v",     // stray blank
             "Zm9v\n",    // trailing newline
             "-_-_",      // URL-safe alphabet
             "====",
         }) {
        EXPECT_FALSE(rt::base64_decode(bad).has_value()) << bad;
    }
}

TEST(Base64, UrlDecodeIsStrict) {
    for (const char* bad : {
             "Zg==",   // padding not allowed
             "Zm8=",   // padding not allowed
             "Z",      // dangling single symbol
             "Zh",     // non-zero trailing bits
             "Zm9",    // non-zero trailing bits
             "+/+/",   // standard alphabet
             "Zm9v.",  // stray character
             "Zm9v ",  // stray blank
         }) {
        EXPECT_FALSE(rt::base64url_decode_nopad(bad).has_value()) << bad;
    }
}

TEST(Utf8, ValidatesStrictly) {
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {"gr\xc3\xbc\xc3\x9f", true},  // U+00FC U+00DF
        {"\xe2\x80\x94", true},        // U+2014
        {"\xf0\x9f\x98\x80", true},    // U+1F600
        {"\xf4\x8f\xbf\xbf", true},    // U+10FFFF
        {"\xc3", false},               // truncated
        {"\xc0\xaf", false},           // overlong '/'
        {"\xe0\x80\xaf", false},       // overlong
        {"\xed\xa0\x80", false},       // surrogate U+D800
        {"\xf4\x90\x80\x80", false},   // above U+10FFFF
        {"\x80", false},               // lone continuation
        {"ok\xff", false},
    };
    for (const auto& c : cases) EXPECT_EQ(rt::is_valid_utf8(c.text), c.valid) << rt::quoted(c.text);
}

TEST(Utf8, DecodesCodePointsAndStepsOverEachMaximalIllFormedPart) {
    // Each code point as the decoder gives it, 0 standing for an ill-formed part, and the UTF-8 written back
    // with every ill-formed part as one U+FFFD.
    struct Case {
        std::string text;
        std::vector<char32_t> points;
        std::string lossy;
    };
    const Case cases[] = {
        {"a\xc3\xbc\xe2\x80\x94\xf0\x9f\x98\x80",
         {'a', 0xFC, 0x2014, 0x1F600},
         "a\xc3\xbc\xe2\x80\x94\xf0\x9f\x98\x80"},
        {"\xe2\x82", {0}, "\xef\xbf\xbd"},  // a cut sequence is one part
        {"\xe2\x82"
         "a",
         {0, 'a'},
         "\xef\xbf\xbd"
         "a"},  // and ends before the byte that cannot follow
        {"\xf0\x9f\x98", {0}, "\xef\xbf\xbd"},
        {"\xc0\x80", {0, 0}, "\xef\xbf\xbd\xef\xbf\xbd"},  // an overlong lead stands alone
        {"\xe0\x80\xaf", {0, 0, 0}, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"\xed\xa0\x80", {0, 0, 0}, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate
        {"\xf4\x90\x80\x80",
         {0, 0, 0, 0},
         "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // past U+10FFFF
        {"\x80\xff", {0, 0}, "\xef\xbf\xbd\xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        std::vector<char32_t> points;
        std::string lossy;
        for (std::size_t i = 0; i < c.text.size();) {
            const auto cp = rt::next_code_point(c.text, i);
            points.push_back(cp.value_or(0));
            rt::append_utf8(lossy, cp.value_or(rt::kReplacementCharacter));
        }
        EXPECT_EQ(points, c.points) << rt::quoted(c.text);
        EXPECT_EQ(lossy, c.lossy) << rt::quoted(c.text);
    }
}

TEST(Trim, RemovesUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"  token \n", "token"},
        {"\t\r\n\v\f x \t", "x"},
        {"\xc2\xa0nbsp\xc2\xa0", "nbsp"},                              // U+00A0
        {"\xe3\x80\x80ideo\xe2\x80\xa8", "ideo"},                      // U+3000, U+2028
        {"\u2002a b\u202f", "a b"},                                    // U+2002, U+202F
        {"\xc2\x85next\xe1\x9a\x80", "next"},                          // U+0085, U+1680
        {"\xe2\x80\x8bzw\xe2\x80\x8b", "\xe2\x80\x8bzw\xe2\x80\x8b"},  // U+200B is not white space
        {"   ", ""},
        {"", ""},
        {"\xc3\xbc", "\xc3\xbc"},
    };
    for (const auto& c : cases) EXPECT_EQ(rt::trim(c.in), c.out) << rt::quoted(c.in);
}

TEST(Quoted, EscapesLikeDebugFormatting) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"/run/secrets/token", "\"/run/secrets/token\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"l1\nl2\r\t", "\"l1\\nl2\\r\\t\""},
        {std::string("nul\0x", 5), "\"nul\\0x\""},
        {"\x01\x1b\x7f", "\"\\u{1}\\u{1b}\\u{7f}\""},
        {"it's", "\"it's\""},
        {"gr\xc3\xbc\xc3\x9f", "\"gr\xc3\xbc\xc3\x9f\""},
        {"\xc2\x85", "\"\\u{85}\""},
        {"a\u00a0b", "\"a\\u{a0}b\""},
        {"\xe2\x80\x8b", "\"\\u{200b}\""},
        {"\xef\xbb\xbf", "\"\\u{feff}\""},
        {"bad\xff", "\"bad\\xff\""},
    };
    for (const auto& c : cases) EXPECT_EQ(rt::quoted(c.in), c.out);
}

TEST(Random, FillsWithFreshBytes) {
    std::set<std::array<std::uint8_t, 16>> seen;
    for (int i = 0; i < 8; ++i) seen.insert(rt::random_array<16>());
    EXPECT_EQ(seen.size(), 8u);
}

}  // namespace
