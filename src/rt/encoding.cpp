/*
 * Converts between raw bytes and text (hex, two base64 alphabets, UTF-8 and a quoted form with
 * escapes) and fills buffers with random bytes. Both base64 variants share one encoder and one
 * decoder, and differ only in alphabet and padding. The UTF-8 checks, trimming and quoting all
 * step through text with next_code_point, and depend on how far it moves the index when a sequence
 * is malformed. Malformed input to a decoder gives nullopt, while a failing random source goes to
 * broken_invariant.
 */
#include "rt/encoding.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <openssl/rand.h>

#include "rt/failure.hpp"

namespace rt {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kB64Std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Accepts both cases, although hex_lower writes only lower case; -1 marks any other character.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reverse table for one alphabet: 0..63 for its characters, -1 for everything else (including '=').
std::array<int, 256> reverse_table(const char* alphabet) {
    std::array<int, 256> t{};
    // Zero is the value of 'A', so entries outside the alphabet need a different mark.
    t.fill(-1);
    // Where char is signed, a byte of 0x80 or more would be a negative index without the cast; the
    // decoder's lookup does the same.
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
    return t;
}

std::string b64_encode(std::span<const std::uint8_t> data, const char* alphabet, bool pad) {
    std::string out;
    // Rounds up to whole groups of four: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters. Unpadded
    // output may be shorter.
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        // Three bytes form 24 bits, cut into four 6-bit indexes from the top. 4D 61 6E gives 19,
        // 22, 5, 46, which is "TWFu".
        std::uint32_t n = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    std::size_t rest = data.size() - i;
    if (rest == 1) {
        // Eight bits fill one symbol and the top two bits of the next, whose other four stay zero:
        // 4D gives "TQ", or "TQ==" padded.
        std::uint32_t n = std::uint32_t{data[i]} << 16;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        // Sixteen bits need three symbols, the last ending in two zero bits: 4D 61 gives "TWE", or
        // "TWE=" padded.
        std::uint32_t n = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        if (pad) out += '=';
    }
    return out;
}

// Decodes unpadded symbols of one alphabet; rejects a dangling single symbol and non-zero trailing bits,
// so every byte string has exactly one accepted encoding.
std::optional<Bytes> b64_decode_symbols(std::string_view text, const std::array<int, 256>& table) {
    // One symbol beyond a group of four carries only 6 bits, too few for a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    Bytes out;
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = table[static_cast<unsigned char>(c)];
        if (v < 0) return std::nullopt;
        // Bits already written out are not masked off; they shift out at the top of the unsigned
        // value. At most 12 bits are still pending here, so none of those is lost.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
        }
    }
    // Leftover bits (2 or 4) must be zero in a canonical encoding.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

// Characters shown as \u{..} in the quoted form: controls, separators other than the plain space, format
// characters, surrogates' neighbours that cannot occur, private use and noncharacters.
bool needs_unicode_escape(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    if (c == 0xA0 || c == 0xAD || c == 0x1680 || c == 0x180E || c == 0x061C || c == 0x06DD || c == 0x070F ||
        c == 0x08E2 || c == 0xFEFF || c == 0x110BD || c == 0x110CD || c == 0xE0001)
        return true;
    if (c >= 0x0600 && c <= 0x0605) return true;
    if (c >= 0x0890 && c <= 0x0891) return true;
    if (c >= 0x2000 && c <= 0x200F) return true;
    if (c >= 0x2028 && c <= 0x202F) return true;
    if (c >= 0x205F && c <= 0x2064) return true;
    if (c >= 0x2066 && c <= 0x206F) return true;
    if (c == 0x3000) return true;
    if (c >= 0xE000 && c <= 0xF8FF) return true;
    if (c >= 0xFFF0 && c <= 0xFFFB) return true;
    // The mask drops the plane bits and bit 0, so one comparison covers both code points in every
    // plane: 0x1FFFE and 0x1FFFF both become 0xFFFE.
    if ((c & 0xFFFE) == 0xFFFE) return true;  // U+xxFFFE and U+xxFFFF are noncharacters
    if (c >= 0xFDD0 && c <= 0xFDEF) return true;
    if (c >= 0x13430 && c <= 0x1343F) return true;
    if (c >= 0x1BCA0 && c <= 0x1BCA3) return true;
    if (c >= 0x1D173 && c <= 0x1D17A) return true;
    if (c >= 0xE0020 && c <= 0xE007F) return true;
    if (c >= 0xF0000) return true;  // supplementary private use planes
    return false;
}

void append_hex_escape(std::string& out, char32_t c) {
    char buf[16];
    int n = 0;
    char32_t v = c;
    do {
        buf[n++] = kHexDigits[v & 0xF];
        v >>= 4;
    } while (v != 0);
    out += "\\u{";
    while (n > 0) out += buf[--n];
    out += '}';
}

}  // namespace

std::string hex_lower(std::span<const std::uint8_t> data) {
    std::string out;
    out.reserve(data.size() * 2);
    for (auto b : data) {
        out += kHexDigits[b >> 4];
        out += kHexDigits[b & 0xF];
    }
    return out;
}

std::optional<Bytes> hex_decode(std::string_view text) {
    // Each byte needs two digits, so an odd length is refused. Empty text decodes to an empty byte
    // string, not nullopt.
    if (text.size() % 2 != 0) return std::nullopt;
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = hex_value(text[i]);
        int lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
    }
    return out;
}

std::string base64_encode(std::span<const std::uint8_t> data, bool pad) {
    return b64_encode(data, kB64Std, pad);
}

std::optional<Bytes> base64_decode(std::string_view text) {
    static const auto table = reverse_table(kB64Std);
    // Padding is required here: "TQ==" decodes, "TQ" does not. After this check, removing one or
    // two '=' leaves a length the symbol decoder can judge.
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t pad = 0;
    if (!text.empty() && text.back() == '=') {
        pad = 1;
        if (text.size() >= 2 && text[text.size() - 2] == '=') pad = 2;
    }
    // Any other '=' is rejected by the symbol table.
    return b64_decode_symbols(text.substr(0, text.size() - pad), table);
}

std::string base64url_encode_nopad(std::span<const std::uint8_t> data) {
    return b64_encode(data, kB64Url, false);
}

std::optional<Bytes> base64url_decode_nopad(std::string_view text) {
    static const auto table = reverse_table(kB64Url);
    // '=' is not in the table, so padded text is refused.
    return b64_decode_symbols(text, table);
}

// Needs i < text.size(). A malformed sequence moves i past the lead byte and the continuation
// bytes accepted so far, so i grows by at least one and loops over the text end. For E2 82
// followed by 'A' it returns nullopt with i at the 'A'.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& i) {
    const auto at = [&text](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b0 = at(i);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    // The allowed range of the second byte narrows for E0, ED, F0 and F4 (no overlong forms, surrogates or
    // values past U+10FFFF); every other continuation byte is 80 to BF.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // 80 to BF are continuation bytes, C0 and C1 could start only overlong forms, and F5 to FF
        // would pass U+10FFFF. Only this one byte is skipped.
        ++i;
        return std::nullopt;
    }
    std::size_t k = 1;
    for (; k < len; ++k) {
        if (i + k >= text.size()) break;
        const unsigned char b = at(i + k);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) break;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    i += k;
    if (k != len) return std::nullopt;
    return cp;
}

// Expects a code point up to U+10FFFF that is not a surrogate, as it checks neither. The size
// picks the shortest form: U+20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool is_white_space(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            // The range stops before U+200B, so trim keeps zero-width spaces.
            return c >= 0x2000 && c <= 0x200A;
    }
}

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        // Fast path over ASCII.
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        if (!next_code_point(text, i)) return false;
    }
    return true;
}

// The result is a view into the caller's text and must not outlive it. Text that is all white
// space gives an empty view.
std::string_view trim(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        // Decoding moves a copy of the index, so start passes a code point only once it is known
        // to be white space. Malformed bytes end the trimming and stay in the result.
        std::size_t next = start;
        auto cp = next_code_point(text, next);
        if (!cp || !is_white_space(*cp)) break;
        start = next;
    }
    std::size_t end = text.size();
    while (end > start) {
        // Step back to the lead byte of the last code point (at most 4 bytes).
        std::size_t lead = end - 1;
        while (lead > start && end - lead < 4 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80)
            --lead;
        std::size_t next = lead;
        auto cp = next_code_point(text, next);
        // The decoded sequence must end exactly at end. For a space followed by a stray 80, the
        // step back lands on the space and decoding stops one byte short; without the test both
        // bytes would be cut.
        if (!cp || next != end || !is_white_space(*cp)) break;
        end = lead;
    }
    return text.substr(start, end - start);
}

std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t start = i;
        auto cp = next_code_point(text, i);
        if (!cp) {
            // Bytes that are not UTF-8 are shown one by one.
            auto b = static_cast<unsigned char>(text[start]);
            out += "\\x";
            out += kHexDigits[b >> 4];
            out += kHexDigits[b & 0xF];
            // next_code_point may have skipped several bytes, so the index returns to just after
            // the first. E2 82 is then shown as \xe2\x82 with neither byte missing.
            i = start + 1;
            continue;
        }
        switch (*cp) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (needs_unicode_escape(*cp)) {
                    append_hex_escape(out, *cp);
                } else {
                    // Copies the original bytes, so printable text outside ASCII stays readable.
                    out.append(text.substr(start, i - start));
                }
        }
    }
    out += '"';
    return out;
}

void random_fill(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // RAND_bytes takes its length as an int, so larger buffers are filled in pieces of at most
        // INT_MAX bytes. An empty span makes no call.
        std::size_t chunk = std::min<std::size_t>(out.size() - done, INT_MAX);
        if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) {
            broken_invariant("secure random source failed");
        }
        done += chunk;
    }
}

}  // namespace rt
