/*
 * Checks how the relay's configuration is read from the environment: which values are trimmed,
 * which fall back to a default, and which stop the load and with what message. The fixture clears
 * the variables and makes a temp directory; a test then sets what it needs, loads through load_ok
 * or load_failure, and compares the fields or the text. The environment is shared by the whole
 * process, so these tests must not run in parallel threads. The last test uses no environment and
 * checks Ed25519 point decoding on known encodings.
 */
#include "config.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "rt/ed25519.hpp"
#include "rt/encoding.hpp"

namespace {

namespace fs = std::filesystem;

// RFC 8032 test key 1, a valid curve point.
constexpr const char* kTrustKey = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// The em dash of the error messages as its three UTF-8 bytes, so the comparison does not depend on
// how the source is encoded.
constexpr const char* kDash = "\xe2\x80\x94";

// A variable that from_env reads has to be listed here as well, or a value from the developer's
// shell would leak into the tests.
const char* const kAllVars[] = {
    "BIND_ADDR",
    "IDLE_TIMEOUT_SECS",
    "RELAY_AUTH_TOKEN",
    "RELAY_AUTH_TOKEN_FILE",
    "RELAY_CACHE_PASSPHRASE",
    "RELAY_CACHE_PASSPHRASE_FILE",
    "BROKER_TRUST_PUBKEY",
    "RELAY_BROKER_CACHE_PASSPHRASE",
    "RELAY_BROKER_CACHE_PASSPHRASE_FILE",
    "BROKER_STORE_PATH",
    "RDP_RECORDINGS_PATH",
};

// Each test starts from an environment without any of the relay's variables and a private temp directory.
class ConfigEnv : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* v : kAllVars) unsetenv(v);
        // mkdtemp writes the generated name over the X's, so this has to be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/config_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    // Clears the variables again so that other tests in the same process do not inherit them.
    void TearDown() override {
        for (const char* v : kAllVars) unsetenv(v);
        fs::remove_all(dir_);
    }

    // The final 1 lets a value replace an earlier one, which the loops below rely on when they set
    // the same variable case after case.
    static void set(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }
    // Sets the two secrets without which from_env fails, so that a test can look at some other
    // variable.
    static void set_required() {
        set("RELAY_AUTH_TOKEN", "token-1");
        set("RELAY_CACHE_PASSPHRASE", "pass-1");
    }
    std::string write_file(const std::string& name, const std::string& content) {
        std::string path = dir_ + "/" + name;
        // Binary mode keeps the bytes as given. The temporary stream is closed at the end of this
        // statement, so the file is complete before its path is handed out.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    // Records a failed load and goes on with a default Config, so the caller needs no check of its
    // own. ASSERT is not possible here, as the function returns a value.
    static config::Config load_ok() {
        auto r = config::Config::from_env();
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
        return r.ok() ? *r : config::Config{};
    }
    static std::string load_failure() {
        auto r = config::Config::from_env();
        EXPECT_FALSE(r.ok());
        if (r.ok()) return "";
        // The message has to stand alone: no further causes may be attached to it.
        EXPECT_TRUE(r.error().causes.empty());
        return r.error().message;
    }

    std::string dir_;
};

TEST_F(ConfigEnv, DefaultsWithOnlyTheRequiredSecrets) {
    set_required();
    auto cfg = load_ok();
    EXPECT_EQ(cfg.bind_addr, "0.0.0.0:8878");
    EXPECT_EQ(cfg.idle_timeout_secs, 900u);
    EXPECT_EQ(cfg.relay_auth_token, "token-1");
    EXPECT_EQ(cfg.relay_cache_passphrase, "pass-1");
    EXPECT_FALSE(cfg.broker_trust_pubkey.has_value());
    EXPECT_FALSE(cfg.relay_broker_cache_passphrase.has_value());
    EXPECT_EQ(cfg.broker_store_path, "broker_store.json");
    EXPECT_EQ(cfg.rdp_recordings_path, "rdp_recordings");
}

// Trimming takes Unicode white space off both ends and leaves blanks inside alone, so "  tok en
// \t\n" becomes "tok en". BIND_ADDR is the exception and keeps its blanks.
TEST_F(ConfigEnv, PlainValuesAreTakenAsGivenOrTrimmed) {
    set("RELAY_AUTH_TOKEN", "  tok en \t\n");
    set("RELAY_CACHE_PASSPHRASE", "\xe3\x80\x80pass\xc2\xa0");  // U+3000 and U+00A0 around it
    set("BIND_ADDR", " 127.0.0.1:9000 ");
    set("BROKER_STORE_PATH", "  /var/lib/relay/store.json ");
    set("RDP_RECORDINGS_PATH", "\t/var/rec\n");
    auto cfg = load_ok();
    EXPECT_EQ(cfg.relay_auth_token, "tok en");
    EXPECT_EQ(cfg.relay_cache_passphrase, "pass");
    EXPECT_EQ(cfg.bind_addr, " 127.0.0.1:9000 ");  // the bind reports a bad address, not the reader
    EXPECT_EQ(cfg.broker_store_path, "/var/lib/relay/store.json");
    EXPECT_EQ(cfg.rdp_recordings_path, "/var/rec");
}

// An empty BIND_ADDR counts as given and is kept, unlike the two paths, where an empty or blank
// value means the default.
TEST_F(ConfigEnv, BindAddrEmptyStaysEmptyAndPathsOfBlanksFallBack) {
    set_required();
    set("BIND_ADDR", "");
    set("BROKER_STORE_PATH", "   ");
    set("RDP_RECORDINGS_PATH", "");
    auto cfg = load_ok();
    EXPECT_EQ(cfg.bind_addr, "");
    EXPECT_EQ(cfg.broker_store_path, "broker_store.json");
    EXPECT_EQ(cfg.rdp_recordings_path, "rdp_recordings");
}

TEST_F(ConfigEnv, IdleTimeoutParsesStrictlyAndFallsBack) {
    struct Case {
        const char* raw;
        std::uint64_t expected;
    };
    // The whole text must be decimal digits with at most one plus sign in front; otherwise the
    // default of 900 is used and the load still succeeds. 0 is a value of its own and does not
    // mean the default. 18446744073709551615 is the largest 64-bit value, and one more overflows.
    const Case cases[] = {
        {"60", 60},
        {"+60", 60},
        {"0", 0},
        {"007", 7},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", 900},  // overflows
        {"abc", 900},
        {" 60", 900},
        {"60 ", 900},
        {"-5", 900},
        {"-0", 900},
        {"+", 900},
        {"", 900},
        {"6e1", 900},
        {"++1", 900},
    };
    for (const auto& c : cases) {
        set_required();
        set("IDLE_TIMEOUT_SECS", c.raw);
        EXPECT_EQ(load_ok().idle_timeout_secs, c.expected) << '"' << c.raw << '"';
    }
}

// The file wins even though the plain variable is set too. The path is trimmed before it is
// opened, and the content loses white space at its ends but keeps the blank inside "secret pass".
TEST_F(ConfigEnv, SecretFileWinsAndIsTrimmed) {
    set("RELAY_AUTH_TOKEN", "from-env");
    set("RELAY_AUTH_TOKEN_FILE", "  " + write_file("token", "from-file\n") + " ");
    set("RELAY_CACHE_PASSPHRASE_FILE", write_file("pass", "\r\n  secret pass  \r\n"));
    auto cfg = load_ok();
    EXPECT_EQ(cfg.relay_auth_token, "from-file");
    EXPECT_EQ(cfg.relay_cache_passphrase, "secret pass");
}

// A blank path does not count as a file that cannot be read, so the plain variable is used.
TEST_F(ConfigEnv, SecretFileVariableOfBlanksCountsAsUnset) {
    set_required();
    set("RELAY_AUTH_TOKEN_FILE", "   ");
    EXPECT_EQ(load_ok().relay_auth_token, "token-1");
}

// Paths appear in quotes with quotes and backslashes escaped, which is what the oddly named file
// is for. The byte 0xe9 before a line feed is not valid UTF-8, and the file of mere white space is
// read without trouble but is empty once trimmed.
TEST_F(ConfigEnv, SecretFileFailuresNameTheVariableAndThePath) {
    const std::string empty = write_file("empty", " \n\t\n");
    const std::string bad_utf8 = write_file("latin1", "caf\xe9\n");
    const std::string missing = dir_ + "/no-such-file";
    const std::string odd_name = dir_ + "/we\"ird\\name";
    struct Case {
        std::string path;
        std::string message;
    };
    const Case cases[] = {
        {empty, "RELAY_AUTH_TOKEN_FILE at \"" + empty + "\" is empty"},
        {missing, "RELAY_AUTH_TOKEN_FILE points at \"" + missing +
                      "\" but it could not be read: No such file or directory (os error 2)"},
        {odd_name,
         "RELAY_AUTH_TOKEN_FILE points at \"" + dir_ +
             "/we\\\"ird\\\\name\" but it could not be read: No such file or directory (os error 2)"},
        {dir_, "RELAY_AUTH_TOKEN_FILE points at \"" + dir_ +
                   "\" but it could not be read: Is a directory (os error 21)"},
        {bad_utf8, "RELAY_AUTH_TOKEN_FILE points at \"" + bad_utf8 +
                       "\" but it could not be read: stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        set_required();  // the plain variable is set but must not be used as a fall-back
        set("RELAY_AUTH_TOKEN_FILE", c.path);
        EXPECT_EQ(load_failure(), c.message);
    }
}

// A secret file is a token or a passphrase: something endless (a device), something that blocks (a FIFO
// without a writer) or something huge fails start-up at once, naming the file, instead of growing the
// relay's memory or hanging it.
TEST_F(ConfigEnv, SecretFilesMustBeSmallRegularFiles) {
    const std::string fifo = dir_ + "/fifo";
    // No process opens the FIFO for writing, so a plain blocking open for reading would wait
    // forever and hang this test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // One byte over the limit of 65536; the last step of the test uses exactly 65536 and must
    // succeed.
    const std::string big = write_file("big", std::string(64 * 1024 + 1, 'x'));
    struct Case {
        std::string path;
        std::string why;
    };
    const Case cases[] = {
        {"/dev/zero", "not a regular file (a character device)"},
        {fifo, "not a regular file (a FIFO)"},
        {big, "larger than 65536 bytes"},
    };
    for (const auto& c : cases) {
        set_required();
        set("RELAY_CACHE_PASSPHRASE_FILE", c.path);
        EXPECT_EQ(load_failure(), "RELAY_CACHE_PASSPHRASE_FILE points at \"" + c.path +
                                      "\" but it could not be read: " + c.why);
    }
    // At the limit exactly, the file is a secret like any other.
    set("RELAY_CACHE_PASSPHRASE_FILE", write_file("limit", std::string(64 * 1024, 'y')));
    EXPECT_EQ(load_ok().relay_cache_passphrase, std::string(64 * 1024, 'y'));
}

// The token is read before the passphrase, so with both missing only the token is named. Once it
// is set, the passphrase is reported, and a value of mere blanks counts as missing.
TEST_F(ConfigEnv, MissingSecretsAreReportedInReadingOrder) {
    const std::string token_missing =
        std::string("RELAY_AUTH_TOKEN (or RELAY_AUTH_TOKEN_FILE) is not set ") + kDash + " see .env.example";
    EXPECT_EQ(load_failure(), token_missing);

    // A value that is not UTF-8 counts as unset.
    set("RELAY_AUTH_TOKEN", "\xff\xfe");
    EXPECT_EQ(load_failure(), token_missing);

    set("RELAY_AUTH_TOKEN", "t");
    set("RELAY_CACHE_PASSPHRASE", " \t ");
    EXPECT_EQ(load_failure(),
              std::string("RELAY_CACHE_PASSPHRASE (or RELAY_CACHE_PASSPHRASE_FILE) is not set ") + kDash +
                  " see .env.example");
}

TEST_F(ConfigEnv, TrustKeyIsValidated) {
    struct Case {
        std::string key;
        std::string message;  // empty: accepted
    };
    std::string upper = kTrustKey;
    // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
    // first.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // The checks go hex, length, curve point. 63 digits are an odd count and fail as hex, while 62
    // decode to 31 bytes and fail on length. A "0x" prefix is not skipped, as x is no hex digit.
    const Case cases[] = {
        {kTrustKey, ""},
        {upper, ""},
        {std::string("  ") + kTrustKey + "\n", ""},
        {std::string(kTrustKey).substr(0, 62), "BROKER_TRUST_PUBKEY must be 32 bytes (64 hex chars)"},
        {std::string(kTrustKey) + "00", "BROKER_TRUST_PUBKEY must be 32 bytes (64 hex chars)"},
        {std::string(kTrustKey).substr(0, 63), "BROKER_TRUST_PUBKEY is not valid hex"},
        {"zz" + std::string(kTrustKey).substr(2), "BROKER_TRUST_PUBKEY is not valid hex"},
        {"0x" + std::string(kTrustKey).substr(2), "BROKER_TRUST_PUBKEY is not valid hex"},
        {"02" + std::string(62, '0'), "BROKER_TRUST_PUBKEY is not a valid Ed25519 public key"},
        {"01" + std::string(62, '0'), ""},  // small order, still a curve point
    };
    for (const auto& c : cases) {
        // The broker passphrase set below is required as soon as a trust key is accepted; without
        // it the good keys would fail for another reason.
        set_required();
        set("BROKER_TRUST_PUBKEY", c.key);
        set("RELAY_BROKER_CACHE_PASSPHRASE", "broker-pass");
        if (c.message.empty()) {
            auto cfg = load_ok();
            ASSERT_TRUE(cfg.broker_trust_pubkey.has_value()) << c.key;
            // Decodes the trimmed text on its own, so the upper-case and the padded key are held
            // to the same 32 bytes as the plain one.
            auto expected = rt::hex_decode(rt::trim(c.key));
            EXPECT_EQ(rt::Bytes(cfg.broker_trust_pubkey->begin(), cfg.broker_trust_pubkey->end()), *expected);
            EXPECT_EQ(cfg.relay_broker_cache_passphrase, "broker-pass");
        } else {
            EXPECT_EQ(load_failure(), c.message) << c.key;
        }
    }
}

TEST_F(ConfigEnv, BrokerPassphraseIsRequiredOnlyWithATrustKey) {
    set_required();
    set("RELAY_BROKER_CACHE_PASSPHRASE_FILE", dir_ + "/missing");
    // The variable names a file that does not exist, so a successful load proves that it was not
    // opened.
    auto cfg = load_ok();  // not read without a trust key
    EXPECT_FALSE(cfg.relay_broker_cache_passphrase.has_value());

    // Removed so that the next failure is about a passphrase that is not set, and not about an
    // unreadable file.
    unsetenv("RELAY_BROKER_CACHE_PASSPHRASE_FILE");
    set("BROKER_TRUST_PUBKEY", kTrustKey);
    EXPECT_EQ(
        load_failure(),
        std::string("RELAY_BROKER_CACHE_PASSPHRASE (or RELAY_BROKER_CACHE_PASSPHRASE_FILE) is not set ") +
            kDash + " see .env.example");

    set("RELAY_BROKER_CACHE_PASSPHRASE_FILE", write_file("broker", "file-broker-pass\n"));
    EXPECT_EQ(load_ok().relay_broker_cache_passphrase, "file-broker-pass");
}

// The raw reader (the browser RDP path's variables) and the trimming one over it, on the same values.
TEST_F(ConfigEnv, EnvTextAsItStandsAndEnvNonemptyTrimmed) {
    struct Case {
        std::optional<std::string> value;  // none: unset
        std::optional<std::string> text;
        std::optional<std::string> nonempty;
    };
    const std::vector<Case> cases = {
        {"\xe2\x80\x83x\xe2\x80\x83", "\xe2\x80\x83x\xe2\x80\x83", "x"},  // U+2003 around it
        {" 1", " 1", "1"},
        {"\xe2\x80\x83", "\xe2\x80\x83", std::nullopt},
        {"", "", std::nullopt},
        {"\xc3", std::nullopt, std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // Unset and empty are different cases for env_text, so a case without a value has to
        // remove the variable and not set it to "".
        if (c.value)
            set("BROKER_STORE_PATH", *c.value);
        else
            unsetenv("BROKER_STORE_PATH");
        EXPECT_EQ(config::env_text("BROKER_STORE_PATH"), c.text) << c.value.value_or("<unset>");
        EXPECT_EQ(config::env_nonempty("BROKER_STORE_PATH"), c.nonempty) << c.value.value_or("<unset>");
    }
}

// The text must be valid hex for no more than 32 bytes, because the copy runs for the length of
// the input; a shorter one leaves zeros at the end.
std::array<std::uint8_t, 32> key_bytes(const std::string& hex) {
    auto b = rt::hex_decode(hex);
    std::array<std::uint8_t, 32> k{};
    std::copy(b->begin(), b->end(), k.begin());
    return k;
}

// An encoding is y in little-endian order with the sign of x in the top bit of the last byte, and
// it is valid if some x on the curve belongs to that y. With p = 2^255 - 19, y = p + 1 is reduced
// to 1 and accepted, and so is y = 1 with the sign bit set although x is 0. A decoder that insists
// on canonical encodings would refuse both. Flipping the sign of key 1 turns 1a into 9a and
// selects -x, which is on the curve too.
TEST(Ed25519Point, DecompressesLikeCommonImplementations) {
    struct Case {
        std::string hex;
        bool valid;
        const char* why;
    };
    const std::string zeros(62, '0');
    const Case cases[] = {
        {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", true, "RFC 8032 key 1"},
        {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", true, "RFC 8032 key 2"},
        {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", true, "RFC 8032 key 3"},
        {"278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e", true, "RFC 8032 key SHA(abc)"},
        {"01" + zeros, true, "identity, y = 1"},
        {"01" + std::string(60, '0') + "80", true, "y = 1 with the sign bit: x = 0 is kept"},
        {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true, "y = p - 1, order 2"},
        {"00" + zeros, true, "y = 0, order 4"},
        {"02" + zeros, false, "y = 2 is off the curve"},
        {"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true, "y = p + 1 reduces to 1"},
        {"efffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false, "y = p + 2 reduces to 2"},
        {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707519a", true, "key 1, sign flipped"},
    };
    for (const auto& c : cases) EXPECT_EQ(rt::is_valid_ed25519_point(key_bytes(c.hex)), c.valid) << c.why;
}

}  // namespace
