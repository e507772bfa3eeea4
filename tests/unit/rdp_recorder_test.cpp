/*
 * Checks RDP recordings from both ends: what a RecordingWriter leaves on disk and how the reading
 * functions take it back. A file is a base64 salt line followed by encrypted lines, the first a
 * JSON header and the others one PNG rectangle each. Writer tests hand frame batches to
 * write_frames, destroy the writer so that its encoder drains, then decode the file with the
 * passphrase. Reader tests build files by hand with a constant key and run them through both the
 * whole-file decoder and the piecewise RecordingReader, which must agree. The last tests cover
 * listing and lookup below a temporary root, symbolic links included.
 */
#include "rdp_recorder.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <png.h>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "rt/clock.hpp"
#include "rt/encoding.hpp"
#include "rt/json.hpp"
#include "test_files.hpp"

namespace {

namespace fs = std::filesystem;
using rdp_recorder::RecordingWriter;
using rdp_wire::FrameRect;
using rt::Uuid;

const std::string kPass = "recording passphrase";
// The canonical form, lower case with hyphens. Directory checks build the expected path from this
// string, so another spelling here would break them.
const std::string kVault = "6f1c2b8e-3a4d-4e5f-8a9b-0c1d2e3f4a5b";
const Uuid kRecord = *Uuid::parse("11111111-2222-4333-8444-555555555555");

// A fresh directory for one test, removed with its contents at scope end. Declare it before any
// writer that uses it: locals are destroyed in reverse order, so the writer closes its file before
// the tree goes.
struct TempRoot {
    fs::path dir;
    TempRoot() {
        // mkdtemp replaces the six X characters in place, so it needs a writable string, not a
        // literal.
        std::string tmpl = (fs::temp_directory_path() / "zrs-rec-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
    }
    ~TempRoot() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// Makes a rectangle with repeatable RGBA content, four bytes a pixel. Equal sizes and seeds give
// equal pixels, which the tests use to write the same picture twice; another seed shifts each
// byte. With seed 1, byte 0 is 1, byte 1 is 8 and byte 13 is 1 + 91 + 1 = 93; larger sums wrap at
// 256.
FrameRect rect(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h, std::uint8_t seed) {
    FrameRect r;
    r.x = x;
    r.y = y;
    r.w = w;
    r.h = h;
    r.data.resize(static_cast<std::size_t>(w) * h * 4);
    for (std::size_t i = 0; i < r.data.size(); ++i)
        r.data[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 13);
    return r;
}

// Decodes with libpng's simplified interface and hands the size back through w and h. Asking for
// RGBA makes the result comparable byte for byte with FrameRect::data, however the PNG stores its
// pixels.
std::vector<std::uint8_t> decode_png(std::string_view png, std::uint32_t& w, std::uint32_t& h) {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    EXPECT_TRUE(png_image_begin_read_from_memory(&img, png.data(), png.size()));
    // The format must be set after the header is read and before PNG_IMAGE_SIZE, which computes
    // the buffer size from it.
    img.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> px(PNG_IMAGE_SIZE(img));
    EXPECT_TRUE(png_image_finish_read(&img, nullptr, px.data(), 0, nullptr));
    w = img.width;
    h = img.height;
    return px;
}

// Returns only lines that end in a line feed; whatever follows the last one is dropped, so "a\nb"
// gives just "a". The line counts in the tests are therefore counts of complete lines.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1)
        out.push_back(text.substr(start, lf - start));
    return out;
}

// A file key that costs nothing, for the reader's line checks.
credential_cache::Key fixed_key(std::span<const std::uint8_t>) {
    // The salt is ignored, so lines encrypted here decrypt under whatever random salt the file
    // starts with, and no passphrase derivation is paid for.
    credential_cache::Key k{};
    k.fill(7);
    return k;
}

// A recording built line by line with the fixed key: the salt line, then encrypted plaintexts.
std::string fake_recording(const std::vector<std::string>& plaintexts) {
    // Sixteen bytes encode to 24 characters, so the salt line is 25 bytes with its line feed. The
    // line ending test cuts the file at exactly that point.
    std::string out = rt::base64_encode(rt::random_array<16>()) + "\n";
    for (const auto& p : plaintexts) {
        // Each line carries the nonce it was encrypted with, before the dot, because decryption
        // needs it.
        const auto enc = credential_cache::encrypt(fixed_key({}), rt::as_bytes(p));
        out += rt::base64_encode(enc.nonce) + "." + rt::base64_encode(enc.ciphertext) + "\n";
    }
    return out;
}

// The same file read as a download reads it (rdp_recorder::RecordingReader): every line checked and the
// body counted a piece at a time, then read again and decrypted; the second pass's body, which must have the
// counted length, with the key derived once for both.
rt::Result<rdp_recorder::Decoded> read_in_pieces(const std::string& file) {
    // Lives until the function returns, so the file is there for both passes.
    TempRoot t;
    fs::create_directories(t.dir / kVault / kRecord.to_string());
    test_files::write_file(t.dir / kVault / kRecord.to_string() / "1.zrdprec", file);
    RT_TRY(reader, rdp_recorder::RecordingReader::open(t.dir, kVault, kRecord, "1.zrdprec"));
    if (!reader) return rt::fail("no such file");
    // A file whose lines fail the check ends here or in the first pass, so the comparisons further
    // down run only for readable files.
    RT_TRY_VOID(reader->scan());
    // Counts the derivations over both passes. Derivation is the costly step with a real
    // passphrase, so a second one would double the wait.
    int derived = 0;
    const rdp_recorder::DeriveKey derive = [&derived](std::span<const std::uint8_t> salt) {
        ++derived;
        return fixed_key(salt);
    };
    // First pass: a null body means each piece is decrypted and checked but only its length is
    // kept.
    for (;;) {
        RT_TRY(more, reader->read_piece());
        if (!more) break;
        RT_TRY_VOID(reader->decode_piece(derive, nullptr));
    }
    // Both totals are taken before rewind, so that the second pass can be held against them.
    const auto counted = reader->body_bytes();
    const auto lines = reader->lines();
    reader->rewind();
    rdp_recorder::Decoded out;
    for (;;) {
        RT_TRY(more, reader->read_piece());
        if (!more) break;
        RT_TRY_VOID(reader->decode_piece(derive, &out.body));
    }
    EXPECT_EQ(out.body.size(), counted);
    // Equal totals show that the second pass does not add its lines on top of the first pass's.
    EXPECT_EQ(reader->lines(), lines);
    // This holds even for a file with only the salt line, so the key is derived for the salt
    // itself and not on the first encrypted line, and rewind must keep it.
    EXPECT_EQ(derived, 1);
    out.lines = lines;
    out.cut_off_last = reader->cut_off_last();
    return out;
}

// ---------------------------------------------------------------------------------------------------------
// Layout and names

TEST(Layout, VaultIdsOfEveryUuidFormLandInTheCanonicalDirectory) {
    // The upper-case braced, URN and unhyphenated spellings all name one vault. If each made its
    // own directory, recordings of that vault would be scattered and missed by a listing.
    const fs::path root = "/r";
    for (const std::string& id : {kVault, std::string("{6F1C2B8E-3A4D-4E5F-8A9B-0C1D2E3F4A5B}"),
                                  std::string("urn:uuid:6f1c2b8e-3a4d-4e5f-8a9b-0c1d2e3f4a5b"),
                                  std::string("6f1c2b8e3a4d4e5f8a9b0c1d2e3f4a5b")}) {
        auto d = rdp_recorder::record_dir(root, id, kRecord);
        ASSERT_TRUE(d) << id;
        EXPECT_EQ(*d, fs::path("/r/" + kVault + "/11111111-2222-4333-8444-555555555555")) << id;
    }
    // The path-like value has 38 characters, as many as the braced form, so a check of length
    // alone would let it through into a path.
    for (const std::string bad :
         {"", "abc", "../6f1c2b8e-3a4d-4e5f-8a9b-0c1d2e3f4a5", "6f1c2b8e-3a4d-4e5f-8a9b"}) {
        auto d = rdp_recorder::vault_dir(root, bad);
        ASSERT_FALSE(d) << bad;
        EXPECT_EQ(d.error().message, "vault_id is not a valid UUID");
    }
}

TEST(Layout, OpenWithAVaultThatIsNoUuidCreatesNothing) {
    TempRoot t;
    // The root does not exist yet, so a directory made before the vault id was checked would show
    // up in the last expectation.
    auto w = RecordingWriter::open(t.dir / "root", "not-a-uuid", kRecord, 10, 10, "x", kPass);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message, "vault_id is not a valid UUID");
    EXPECT_FALSE(fs::exists(t.dir / "root"));
}

// A name is one or more digits and then exactly ".zrdprec", case included. The digits are the
// start time in milliseconds, leading zeros allowed. A number above the signed 64-bit maximum
// keeps the name valid but reads as 0, as 9223372036854775808 does, one past the limit.
TEST(Names, RuleAndStartTime) {
    struct Case {
        std::string name;
        bool ok;
        std::int64_t ms;
    };
    const Case cases[] = {
        {"1700000000123.zrdprec", true, 1700000000123},
        {"0042.zrdprec", true, 42},
        {"99999999999999999999.zrdprec", true, 0},  // beyond 64 bits
        {"9223372036854775807.zrdprec", true, 9223372036854775807},
        {"9223372036854775808.zrdprec", true, 0},
        {".zrdprec", false, 0},
        {"notes.txt", false, 0},
        {"12a.zrdprec", false, 0},
        {"1.ZRDPREC", false, 0},
        {"../1.zrdprec", false, 0},
        {"1.zrdprec/", false, 0},
        {"-1.zrdprec", false, 0},
        {" 1.zrdprec", false, 0},
        {"1.zrdprec.zrdprec", false, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rdp_recorder::is_recording_name(c.name), c.ok) << c.name;
        // The start time is compared only for accepted names; the 0 in the refused rows is a
        // filler.
        if (c.ok) { EXPECT_EQ(rdp_recorder::started_at_ms(c.name), c.ms) << c.name; }
    }
}

// ---------------------------------------------------------------------------------------------------------
// Writing and reading back

TEST(Recording, RoundTripGivesTheHeaderAndEveryRectangleAsWritten) {
    TempRoot t;
    // The dash and the quotes make the header prove both that non-ASCII text is kept as it is and
    // that JSON escaping is done.
    const std::string title = "Brokered RDP \xe2\x80\x94 host \"a\":3389";
    // Taken before the open, as a lower bound for the start time in the file name.
    const std::int64_t before = rt::now_ms();
    auto w = RecordingWriter::open(t.dir, "{6F1C2B8E-3A4D-4E5F-8A9B-0C1D2E3F4A5B}", kRecord, 1024, 768, title,
                                   kPass);
    ASSERT_TRUE(w) << w.error().message;
    // Copied now because the path cannot be asked for once the writer is destroyed.
    const fs::path file = (*w)->path();
    FrameRect red;
    red.w = red.h = 1;
    red.x = 5;
    red.y = 6;
    red.data = {255, 0, 0, 255};
    const std::vector<FrameRect> batch1 = {red, rect(0, 0, 64, 64, 1), rect(100, 200, 33, 17, 2)};
    const std::vector<FrameRect> batch2 = {rect(0, 0, 64, 64, 1)};  // same pixels again
    ASSERT_TRUE((*w)->write_frames(rdp_wire::shared_frame_batch(batch1)));
    // Separates the two batches in time; the check at the end asks for 15 of these 20
    // milliseconds, which leaves room for rounding.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE((*w)->write_frames(rdp_wire::shared_frame_batch(batch2)));
    w->reset();  // drains the encoder and closes the file

    EXPECT_EQ(file.parent_path(), t.dir / kVault / "11111111-2222-4333-8444-555555555555");
    const std::string name = file.filename().string();
    ASSERT_TRUE(rdp_recorder::is_recording_name(name)) << name;
    const std::int64_t ms = rdp_recorder::started_at_ms(name);
    EXPECT_GE(ms, before);
    // Only the owner may read the file or enter the record and vault directories, as recordings
    // show whole desktop sessions.
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(file.parent_path()).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(file.parent_path().parent_path()).permissions(), fs::perms::owner_all);

    const std::string raw = test_files::read_file(file);
    const auto lines = split_lines(raw);
    // One salt line, one header and four rectangles.
    ASSERT_EQ(lines.size(), 6U);
    EXPECT_EQ(raw.back(), '\n');
    EXPECT_EQ(raw.find('\r'), std::string::npos);
    // Sixteen salt bytes give 24 base64 characters, the last two being padding.
    EXPECT_EQ(lines[0].size(), 24U);
    EXPECT_TRUE(lines[0].ends_with("=="));
    EXPECT_NE(lines[3], lines[5]);  // the same rectangle twice: fresh nonces
    // A 12-byte nonce encodes to 16 characters without padding, so the dot sits at index 16 of
    // each encrypted line.
    for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i].find('.'), 16U);

    auto decoded = rdp_recorder::decode_recording(raw, kPass);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_FALSE(decoded->cut_off_last);
    const auto plain = split_lines(decoded->body);
    ASSERT_EQ(plain.size(), 5U);
    // Compared as text, which pins the order of the keys as well. The timestamp is in whole
    // seconds and comes from the same instant as the file name, so 1700000000123 would give
    // 1700000000.
    EXPECT_EQ(plain[0],
              "{\"version\":1,\"type\":\"zembrask-rdp-rec\",\"width\":1024,\"height\":768,\"timestamp\":" +
                  std::to_string(ms / 1000) +
                  ",\"title\":\"Brokered RDP \xe2\x80\x94 host \\\"a\\\":3389\"}");
    std::vector<FrameRect> all = batch1;
    all.insert(all.end(), batch2.begin(), batch2.end());
    std::vector<double> times;
    for (std::size_t i = 0; i < all.size(); ++i) {
        // Offset by one because plain[0] is the header.
        auto j = rt::json::parse_strict(plain[i + 1]);
        ASSERT_TRUE(j) << plain[i + 1].substr(0, 80);
        ASSERT_TRUE(j->is_array());
        ASSERT_EQ(j->size(), 6U);
        // The time must be written as a floating-point number even when it is a whole one, so 0.0
        // and not 0.
        ASSERT_TRUE((*j)[0].is_number_float());
        times.push_back((*j)[0].get<double>());
        EXPECT_EQ((*j)[1], all[i].x);
        EXPECT_EQ((*j)[2], all[i].y);
        EXPECT_EQ((*j)[3], all[i].w);
        EXPECT_EQ((*j)[4], all[i].h);
        const auto png = rt::base64_decode((*j)[5].get<std::string>());
        ASSERT_TRUE(png);
        std::uint32_t pw = 0;
        std::uint32_t ph = 0;
        EXPECT_EQ(decode_png(rt::as_text(*png), pw, ph), all[i].data) << "rectangle " << i;
        EXPECT_EQ(pw, all[i].w);
        EXPECT_EQ(ph, all[i].h);
    }
    // Rectangles handed over in one write_frames call are one screen update and share its time.
    EXPECT_EQ(times[0], times[1]);
    EXPECT_EQ(times[1], times[2]);
    EXPECT_GE(times[3], times[2] + 0.015);

    // Authenticated decryption cannot tell a wrong key from changed bytes, so both causes share
    // one text.
    auto wrong = rdp_recorder::decode_recording(raw, "another passphrase");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(
        wrong.error().message,
        "recording decryption failed \xe2\x80\x94 wrong RELAY_BROKER_CACHE_PASSPHRASE or corrupted file");
}

TEST(Recording, ASessionWithoutFramesLeavesTheSaltAndHeaderLines) {
    TempRoot t;
    auto w = RecordingWriter::open(t.dir, kVault, kRecord, 800, 600, "t", kPass);
    ASSERT_TRUE(w);
    const fs::path file = (*w)->path();
    w->reset();
    const std::string raw = test_files::read_file(file);
    EXPECT_EQ(split_lines(raw).size(), 2U);
    auto decoded = rdp_recorder::decode_recording(raw, kPass);
    ASSERT_TRUE(decoded);
    // The decoder counts the header but not the salt line.
    EXPECT_EQ(decoded->lines, 1U);
}

// Bad rectangles are refused by the call itself, and the writer stays usable: the second case goes
// through the same writer as the first.
TEST(Recording, ARefusedRectangleFailsTheCallAndKeepsTheOnesBeforeIt) {
    TempRoot t;
    auto w = RecordingWriter::open(t.dir, kVault, kRecord, 100, 100, "t", kPass);
    ASSERT_TRUE(w);
    FrameRect short_data = rect(0, 0, 4, 4, 3);
    // A 4x4 rectangle needs 4 * 4 * 4 = 64 bytes; this leaves 63.
    short_data.data.pop_back();
    struct Case {
        FrameRect bad;
        std::string text;
    };
    const Case cases[] = {
        {rect(1, 1, 0, 5, 0), "PNG encoding failed: a 0x5 rectangle has no pixels"},
        {short_data, "PNG encoding failed: a 4x4 rectangle needs 64 bytes, not 63"},
    };
    for (const auto& c : cases) {
        // The bad rectangle stands in the middle, so the test sees that the one before it is
        // written and the one after it is not.
        const std::vector<FrameRect> batch = {rect(0, 0, 8, 8, 1), c.bad, rect(8, 8, 8, 8, 2)};
        auto r = (*w)->write_frames(rdp_wire::shared_frame_batch(batch));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.text);
    }
    const fs::path file = (*w)->path();
    w->reset();
    auto decoded = rdp_recorder::decode_recording(test_files::read_file(file), kPass);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->lines, 3U);  // the header and the first rectangle of each batch
}

TEST(Recording, OpensInTheSameMillisecondNeverShareAFile) {
    TempRoot t;
    // Every name of the next two seconds is taken already: the writers must step past them, and the files
    // already there must stay as they are.
    const fs::path dir = t.dir / kVault / kRecord.to_string();
    fs::create_directories(dir);
    const std::int64_t now = rt::now_ms();
    // Takes the names from now up to now + 1999, so the first free one is now + 2000.
    for (std::int64_t ms = now; ms < now + 2000; ++ms)
        test_files::write_file(dir / (std::to_string(ms) + ".zrdprec"), "x");
    std::vector<std::unique_ptr<RecordingWriter>> mine;
    std::vector<std::thread> openers;
    std::mutex m;
    for (int i = 0; i < 4; ++i)
        openers.emplace_back([&] {
            auto w = RecordingWriter::open(t.dir, kVault, kRecord, 10, 10, "t", kPass);
            // A failed assertion in this lambda ends only its own thread's work; the size check
            // after the joins catches a missing writer.
            ASSERT_TRUE(w) << w.error().message;
            // The four threads share the vector; the opens themselves run unlocked, so they do
            // compete for names.
            std::lock_guard lk(m);
            mine.push_back(std::move(*w));
        });
    for (auto& th : openers) th.join();
    ASSERT_EQ(mine.size(), 4U);
    std::set<fs::path> names;
    for (const auto& w : mine) {
        names.insert(w->path());
        EXPECT_GE(rdp_recorder::started_at_ms(w->path().filename().string()), now + 2000);
    }
    // A set drops duplicates, so four entries mean four different files.
    EXPECT_EQ(names.size(), 4U);
    // Destroying the writers closes their files before they are read back.
    mine.clear();
    // The one-byte content would be gone if an open had truncated or reused an existing file.
    for (std::int64_t ms = now; ms < now + 2000; ++ms)
        ASSERT_EQ(test_files::read_file(dir / (std::to_string(ms) + ".zrdprec")), "x");
    for (const auto& p : names) EXPECT_TRUE(rdp_recorder::decode_recording(test_files::read_file(p), kPass));
}

// The encoder held back: batches beyond the queue's budget are coalesced into the screen they leave, which
// is written once the queue has drained; replaying the file gives that screen.
TEST(Recording, AnEncoderThatFallsBehindWritesTheScreenOfTheGap) {
    TempRoot t;
    std::mutex m;
    std::condition_variable cv;
    bool hold = true;
    RecordingWriter::Options opts;
    opts.queue_budget = 1;  // only one batch waits at a time
    // Runs on the encoder's side, not in write_frames: the loop below finishes while hold is still
    // true. The lambda refers to locals declared before the writer, which thus outlive it.
    opts.before_batch = [&] {
        std::unique_lock lk(m);
        cv.wait(lk, [&] { return !hold; });
    };
    const std::uint16_t W = 200;
    const std::uint16_t H = 130;
    auto w = RecordingWriter::open(t.dir, kVault, kRecord, W, H, "t", kPass, opts);
    ASSERT_TRUE(w);
    std::vector<std::uint8_t> screen(static_cast<std::size_t>(W) * H * 4, 0);
    // Copies a rectangle row by row into a screen W pixels wide. It does no clipping, so the
    // rectangle must fit: the last moving one reaches x = 121 + 70 = 191 and y = 77 + 50 = 127,
    // inside 200 by 130.
    auto paint = [&](const FrameRect& r, std::vector<std::uint8_t>& into) {
        for (std::size_t row = 0; row < r.h; ++row)
            std::memcpy(&into[((r.y + row) * W + r.x) * 4], &r.data[row * r.w * 4], r.w * 4U);
    };
    const int kBatches = 12;
    for (int i = 0; i < kBatches; ++i) {
        const std::vector<FrameRect> batch = {
            rect(static_cast<std::uint16_t>(i * 11), static_cast<std::uint16_t>(i * 7), 70, 50,
                 static_cast<std::uint8_t>(i)),
            rect(150, 100, 50, 30, static_cast<std::uint8_t>(100 + i))};
        ASSERT_TRUE((*w)->write_frames(rdp_wire::shared_frame_batch(batch)));
        // Painted in the order handed in, as the moving and the fixed rectangle overlap in later
        // batches and the last one must win.
        for (const auto& r : batch) paint(r, screen);
    }
    {
        std::lock_guard lk(m);
        hold = false;
    }
    // hold was changed under the mutex, so the encoder cannot check it, miss this notification and
    // sleep on.
    cv.notify_all();
    const fs::path file = (*w)->path();
    w->reset();

    auto decoded = rdp_recorder::decode_recording(test_files::read_file(file), kPass);
    ASSERT_TRUE(decoded) << decoded.error().message;
    // Starts black and transparent like the expected screen, so areas that no rectangle touched
    // compare equal.
    std::vector<std::uint8_t> replay(screen.size(), 0);
    // Below any real time, so the first line passes the order check.
    double last_t = -1;
    const auto plain = split_lines(decoded->body);
    ASSERT_GT(plain.size(), 1U);
    for (std::size_t i = 1; i < plain.size(); ++i) {
        auto j = *rt::json::parse_strict(plain[i]);
        const double tt = j[0].get<double>();
        EXPECT_GE(tt, last_t);  // times never go back, gap included
        last_t = tt;
        FrameRect r;
        r.x = j[1].get<std::uint16_t>();
        r.y = j[2].get<std::uint16_t>();
        const auto png = *rt::base64_decode(j[5].get<std::string>());
        std::uint32_t pw = 0;
        std::uint32_t ph = 0;
        r.data = decode_png(rt::as_text(png), pw, ph);
        r.w = static_cast<std::uint16_t>(pw);
        r.h = static_cast<std::uint16_t>(ph);
        paint(r, replay);
    }
    EXPECT_EQ(replay, screen);
    // Fewer lines than rectangles handed in: the gap was coalesced, and it was counted.
    EXPECT_LT(plain.size() - 1, static_cast<std::size_t>(kBatches) * 2);
}

TEST(Recording, AWriterStatsCountTheGap) {
    TempRoot t;
    // Atomic because the encoder polls it while the test thread clears it.
    std::atomic<bool> hold{true};
    RecordingWriter::Options opts;
    opts.queue_budget = 1;
    opts.before_batch = [&] {
        while (hold) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    auto w = RecordingWriter::open(t.dir, kVault, kRecord, 64, 64, "t", kPass, opts);
    ASSERT_TRUE(w);
    // Covers the whole 64x64 screen.
    const std::vector<FrameRect> batch = {rect(0, 0, 64, 64, 9)};
    for (int i = 0; i < 5; ++i) ASSERT_TRUE((*w)->write_frames(rdp_wire::shared_frame_batch(batch)));
    hold = false;
    // The first batch is being encoded while the other four come: they are coalesced into one screen.
    for (int i = 0; i < 5000 && (*w)->stats().lines < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Read after a wait of at least 5000 polls of a millisecond or until two lines are out. The
    // five calls split into one batch written as given and four merged into one gap. For that
    // split, the batch held in the hook must still use up the budget of 1.
    const auto s = (*w)->stats();
    EXPECT_EQ(s.batches, 1U);
    EXPECT_EQ(s.gaps, 1U);
    EXPECT_EQ(s.coalesced_batches, 4U);
    EXPECT_EQ(s.lines, 2U);
}

// A file-size limit stands in for a full disk: the write fails part way, the failure comes back once
// through write_frames, and the file keeps only whole lines.
TEST(Recording, AFailingWriteIsReportedAndTheFileStaysReadable) {
    TempRoot t;
    auto w = RecordingWriter::open(t.dir, kVault, kRecord, 256, 256, "t", kPass);
    ASSERT_TRUE(w);
    const fs::path file = (*w)->path();
    const auto size_now = fs::file_size(file);
    // Exceeding the limit raises SIGXFSZ, which would end the process by default. With the signal
    // ignored, the write fails with EFBIG, number 27, instead.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit lim = old;
    // Counted from the present file size, so that at least one rectangle fits before a later one
    // fails.
    lim.rlim_cur = size_now + 100000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
    rt::Result<void> r;
    int calls = 0;
    // Encoding and writing happen after write_frames returns, so an error surfaces only in a later
    // call. The pause gives the encoder time to reach the limit, and the cap stops a test whose
    // error never comes.
    for (; calls < 2000 && r; ++calls) {
        const std::vector<FrameRect> batch = {rect(0, 0, 256, 256, static_cast<std::uint8_t>(calls))};
        r = (*w)->write_frames(rdp_wire::shared_frame_batch(batch));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "File too large (os error 27)");
    auto again =
        (*w)->write_frames(rdp_wire::shared_frame_batch(std::vector<FrameRect>{rect(0, 0, 4, 4, 1)}));
    // Unlike a refused rectangle, a failed write is lasting: even a tiny batch is turned down
    // afterwards.
    EXPECT_FALSE(again);
    // Closed while the limit is still in force, so closing must cope with a file that cannot grow.
    w->reset();
    // The limit and the signal handler belong to the whole process and would disturb the tests
    // that follow.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    std::signal(SIGXFSZ, old_handler);
    const std::string raw = test_files::read_file(file);
    // The part of a line written before the failure must be cut off again, or the file would end
    // in the middle of a line.
    EXPECT_EQ(raw.back(), '\n');
    auto decoded = rdp_recorder::decode_recording(raw, kPass);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_FALSE(decoded->cut_off_last);
    // The header and at least one rectangle.
    EXPECT_GE(decoded->lines, 2U);
}

// ---------------------------------------------------------------------------------------------------------
// The reader's checks, with a key that costs nothing

TEST(Reader, DamagedFilesFailWithTheirTexts) {
    const std::string good =
        fake_recording({"{\"version\":1}", "[0.5,0,0,1,1,\"x\"]", "[1.0,0,0,1,1,\"y\"]"});
    const auto lines = split_lines(good);
    // Ends each line with a line feed, so a damaged last line still counts as complete and is not
    // forgiven as cut off.
    auto join = [](const std::vector<std::string>& ls) {
        std::string out;
        for (const auto& l : ls) out += l + "\n";
        return out;
    };
    // Replaces one line in a fresh copy: 0 is the salt, 1 the header, 2 and 3 the rectangles.
    auto with_line = [&](std::size_t i, std::string text) {
        auto ls = lines;
        ls[i] = std::move(text);
        return join(ls);
    };
    std::string flipped = lines[2];
    // Index 20 lies in the ciphertext, which starts at 17 after the nonce and the dot. The swapped
    // letter is still valid base64, so the failure comes from decryption and not from decoding.
    flipped[20] = flipped[20] == 'A' ? 'B' : 'A';
    // Encrypted with the right key, so that decryption succeeds and only the check of the
    // plaintext can fail.
    const auto enc_bad_utf8 = credential_cache::encrypt(fixed_key({}), rt::as_bytes("\xff\xfe"));
    struct Case {
        std::string name;
        std::string file;
        std::string text;
    };
    // Some rows are near misses. The salt ending in "B==" has nonzero bits after its 16th byte, so
    // it is not canonical, and 17 bytes encode to 24 characters just as 16 do, so only the decoded
    // length tells. The stray byte in the second row stands in an unfinished last line, yet the
    // UTF-8 check covers it.
    const Case cases[] = {
        {"empty", "", "recording file is empty"},
        {"not UTF-8", good + "\xc3", "recording file is not valid UTF-8"},
        {"salt not base64", with_line(0, "not base64!"), "recording salt is not valid base64"},
        {"salt not canonical", with_line(0, "AAAAAAAAAAAAAAAAAAAAAB=="),
         "recording salt is not valid base64"},
        {"salt of 15 bytes", with_line(0, rt::base64_encode(rt::random_array<15>())),
         "recording salt has the wrong length"},
        {"salt of 17 bytes", with_line(0, rt::base64_encode(rt::random_array<17>())),
         "recording salt has the wrong length"},
        {"short salt", with_line(0, "AAAA"), "recording salt has the wrong length"},
        {"no dot", with_line(1, "AAAAAAAAAAAAAAAA"), "malformed encrypted recording line"},
        {"empty middle line", with_line(2, ""), "malformed encrypted recording line"},
        {"nonce not base64", with_line(1, "***." + lines[1].substr(17)),
         "recording nonce is not valid base64"},
        {"nonce of 9 bytes", with_line(1, "AAAAAAAAAAAA." + lines[1].substr(17)),
         "recording nonce has the wrong length"},
        {"ciphertext not base64", with_line(1, lines[1].substr(0, 17) + "**"),
         "recording ciphertext is not valid base64"},
        {"damaged middle line", with_line(2, flipped),
         "recording decryption failed \xe2\x80\x94 wrong RELAY_BROKER_CACHE_PASSPHRASE or corrupted file"},
        {"plaintext not UTF-8",
         with_line(3,
                   rt::base64_encode(enc_bad_utf8.nonce) + "." + rt::base64_encode(enc_bad_utf8.ciphertext)),
         "decrypted recording line was not valid UTF-8"},
    };
    for (const auto& c : cases) {
        auto r = rdp_recorder::decode_recording(c.file, fixed_key);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message, c.text) << c.name;
        // The piecewise reader must fail with the same text, so an error does not depend on how
        // the file is read.
        auto pieces = read_in_pieces(c.file);
        ASSERT_FALSE(pieces) << c.name;
        EXPECT_EQ(pieces.error().message, c.text) << c.name << " (in pieces)";
    }
}

TEST(Reader, LineEndingsAndAnIncompleteLastLine) {
    const std::string good = fake_recording({"{\"h\":1}", "[1]", "[2]"});
    const std::string expected = "{\"h\":1}\n[1]\n[2]\n";
    std::string crlf;
    // Turns each line feed into CR LF; the decoded body must still have plain line feeds.
    for (const char c : good) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    struct Case {
        std::string name;
        std::string file;
        std::string body;
        bool cut;
    };
    // A last line counts only with its line feed: with just that one byte missing, "[2]" is
    // dropped although its data is complete. The cut at 25 keeps the salt line whole, which is a
    // valid recording with an empty body.
    const Case cases[] = {
        {"line feeds", good, expected, false},
        {"CR LF", crlf, expected, false},
        {"last line cut in the middle", good.substr(0, good.size() - 10), "{\"h\":1}\n[1]\n", true},
        {"last line without its line feed", good.substr(0, good.size() - 1), "{\"h\":1}\n[1]\n", true},
        {"only the salt line", good.substr(0, 25), "", false},
    };
    for (const auto& c : cases) {
        auto r = rdp_recorder::decode_recording(c.file, fixed_key);
        ASSERT_TRUE(r) << c.name << ": " << r.error().message;
        EXPECT_EQ(r->body, c.body) << c.name;
        EXPECT_EQ(r->cut_off_last, c.cut) << c.name;
        auto pieces = read_in_pieces(c.file);
        ASSERT_TRUE(pieces) << c.name << ": " << pieces.error().message;
        EXPECT_EQ(pieces->body, c.body) << c.name << " (in pieces)";
        EXPECT_EQ(pieces->cut_off_last, c.cut) << c.name << " (in pieces)";
    }
    // A salt line cut off leaves nothing to read.
    auto r = rdp_recorder::decode_recording(good.substr(0, 10), fixed_key);
    // Ten characters are an unfinished salt line, and unlike a later line it cannot simply be
    // dropped, as no key can be derived without it.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "recording file is empty");
}

// Pieces end at line feeds and the UTF-8 check goes a buffer at a time: lines longer than a piece, many
// lines to a piece, and a character that a buffer's end cuts read as the whole file does.
TEST(Reader, PiecesGiveTheWholeFileBody) {
    const std::size_t piece = rdp_recorder::RecordingReader::kPiece;
    std::vector<std::string> plain = {"{\"h\":\"\xc3\xa9\"}"};
    // Plaintexts of one piece, then 1000 and 2000 bytes more; base64 makes the encrypted lines
    // longer still, so each spans several pieces.
    for (int i = 0; i < 3; ++i) plain.push_back(std::string(piece + 1000 * i, 'a' + i));
    for (int i = 0; i < 2000; ++i) plain.push_back("[" + std::to_string(i) + ",\"\xe2\x80\x94\"]");
    const std::string file = fake_recording(plain);
    auto whole = rdp_recorder::decode_recording(file, fixed_key);
    ASSERT_TRUE(whole);
    auto pieces = read_in_pieces(file);
    ASSERT_TRUE(pieces) << pieces.error().message;
    // Compared with == so that a mismatch does not print two very large strings.
    EXPECT_TRUE(pieces->body == whole->body);
    // 1 + 3 + 2000 = 2004 lines, the header included and the salt line not.
    EXPECT_EQ(pieces->lines, plain.size());
    // A two-byte character across the first buffer's end, in an incomplete last line, then a bad byte after.
    std::string padded = fake_recording({"[1]"});
    // The filler brings the length to piece - 1, so the first byte of the character is the last in
    // the buffer and its second byte opens the next one.
    padded += std::string(piece - padded.size() - 1, 'x') + "\xc3\xa9";
    auto cut = read_in_pieces(padded);
    ASSERT_TRUE(cut) << cut.error().message;
    EXPECT_TRUE(cut->cut_off_last);
    EXPECT_EQ(cut->body, "[1]\n");
    // The bad byte follows the split character directly, so the check must have carried its state
    // over correctly and still be running in the unfinished line.
    auto bad = read_in_pieces(padded + "\xff");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "recording file is not valid UTF-8");
}

// ---------------------------------------------------------------------------------------------------------
// Listing and confinement

struct Tree {
    // Must be declared before vault, whose initializer reads t.dir.
    TempRoot t;
    fs::path vault = t.dir / kVault;
    // Creates the record directory on demand; until the first call the vault directory does not
    // exist, which the listing test uses.
    fs::path make(const std::string& record, const std::string& name, std::size_t size) {
        fs::create_directories(vault / record);
        test_files::write_file(vault / record / name, std::string(size, 'x'));
        return vault / record / name;
    }
};

TEST(Listing, NewestFirstWithTheNameRule) {
    Tree tree;
    auto empty = rdp_recorder::list_recordings(tree.t.dir, kVault);
    ASSERT_TRUE(empty);
    // A vault without recordings is an ordinary state and gives an empty list, not an error.
    EXPECT_TRUE(empty->empty());  // no vault directory yet

    const std::string a = "aaaaaaaa-0000-4000-8000-000000000001";
    const std::string b = "bbbbbbbb-0000-4000-8000-000000000002";
    tree.make(a, "99.zrdprec", 5);
    tree.make(b, "100.zrdprec", 7);
    tree.make(b, "0042.zrdprec", 3);
    // Too large for 64 bits, so its start time is 0 and it sorts last.
    tree.make(b, "99999999999999999999.zrdprec", 1);
    for (const std::string skip : {"notes.txt", ".zrdprec", "12a.zrdprec", "1.ZRDPREC"})
        tree.make(a, skip, 1);
    // A plain file at the record level is passed over, although its name fits the rule for
    // recordings.
    test_files::write_file(tree.vault / "7.zrdprec", "a file where a record directory belongs");
    fs::create_directories(tree.t.dir / "elsewhere");
    test_files::write_file(tree.t.dir / "elsewhere" / "5.zrdprec", "outside");
    fs::create_directory_symlink(tree.t.dir / "elsewhere",
                                 tree.vault / "cccccccc-0000-4000-8000-000000000003");
    // Unlike the linked directory, which is skipped, a linked file is listed, but with the size of
    // the link and not of what it points to.
    fs::create_symlink(tree.t.dir / "elsewhere" / "5.zrdprec", tree.vault / a / "6.zrdprec");

    auto list = rdp_recorder::list_recordings(tree.t.dir, kVault.substr(0));
    ASSERT_TRUE(list) << list.error().message;
    // Ordered by the numeric start time across records: as text, "99" would come before "100".
    const std::vector<rdp_recorder::RecordingMeta> expected = {
        {b, "100.zrdprec", 100, 7},
        {a, "99.zrdprec", 99, 5},
        {b, "0042.zrdprec", 42, 3},
        {a, "6.zrdprec", 6,
         fs::read_symlink(tree.vault / a / "6.zrdprec").string().size()},  // the link itself
        {b, "99999999999999999999.zrdprec", 0, 1},
    };
    EXPECT_EQ(*list, expected);
    // Compared as text, so the key names and their order are fixed for whoever reads the list.
    EXPECT_EQ(rdp_recorder::recordings_json({expected[0]}),
              "[{\"record_id\":\"" + b +
                  "\",\"filename\":\"100.zrdprec\",\"started_at_ms\":100,\"size_bytes\":7}]");

    auto bad = rdp_recorder::list_recordings(tree.t.dir, "nope");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "vault_id is not a valid UUID");
}

TEST(Confinement, SymbolicLinksBelowTheRootAreNeverFollowed) {
    Tree tree;
    const Uuid rec = *Uuid::parse("aaaaaaaa-0000-4000-8000-000000000001");
    const Uuid linked = *Uuid::parse("cccccccc-0000-4000-8000-000000000003");
    tree.make(rec.to_string(), "1.zrdprec", 4);
    fs::create_directories(tree.t.dir / "outside");
    // Real files stand behind the links, so a refusal is owed to the link and not to a missing
    // target.
    test_files::write_file(tree.t.dir / "outside" / "2.zrdprec", "secret");
    fs::create_directory_symlink(tree.t.dir / "outside", tree.vault / linked.to_string());
    fs::create_symlink(tree.t.dir / "outside" / "2.zrdprec", tree.vault / rec.to_string() / "3.zrdprec");
    // A directory with a valid recording name, to show that the name alone is not enough.
    fs::create_directories(tree.vault / rec.to_string() / "4.zrdprec");
    const std::string other_vault = "dddddddd-0000-4000-8000-000000000004";
    // Leads to the real vault, where the record and 1.zrdprec do exist, so following it would
    // succeed.
    fs::create_directory_symlink(tree.vault, tree.t.dir / other_vault);

    struct Case {
        std::string name;
        std::string vault;
        Uuid record;
        std::string file;
        std::optional<std::string> error;  // none: found; "" : not found
    };
    // Missing files, records and vaults are a success without a value, while links, directories
    // and bad names are errors. The percent-encoded name is refused as it stands, without being
    // decoded.
    const Case cases[] = {
        {"plain", kVault, rec, "1.zrdprec", std::nullopt},
        {"missing file", kVault, rec, "9.zrdprec", ""},
        {"missing record", kVault, *Uuid::parse("eeeeeeee-0000-4000-8000-000000000005"), "1.zrdprec", ""},
        {"missing vault", "ffffffff-0000-4000-8000-000000000006", rec, "1.zrdprec", ""},
        {"linked record directory", kVault, linked, "2.zrdprec",
         linked.to_string() + " is a symbolic link, which is not followed"},
        {"linked file", kVault, rec, "3.zrdprec", "3.zrdprec is a symbolic link, which is not followed"},
        {"linked vault directory", other_vault, rec, "1.zrdprec",
         other_vault + " is a symbolic link, which is not followed"},
        {"a directory", kVault, rec, "4.zrdprec", "not a regular file (a directory)"},
        {"dot dot", kVault, rec, "../1.zrdprec", "invalid recording filename"},
        {"encoded dot dot", kVault, rec, "%2e%2e%2f1.zrdprec", "invalid recording filename"},
        {"absolute", kVault, rec, "/etc/passwd", "invalid recording filename"},
        {"vault no uuid", "../x", rec, "1.zrdprec", "vault_id is not a valid UUID"},
    };
    for (const auto& c : cases) {
        auto r = rdp_recorder::read_recording_file(tree.t.dir, c.vault, c.record, c.file);
        if (!c.error) {
            ASSERT_TRUE(r && *r) << c.name;
            // The four bytes that make() wrote, read through both the result and the optional
            // inside it.
            EXPECT_EQ(**r, "xxxx") << c.name;
        } else if (c.error->empty()) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().message;
            EXPECT_FALSE(*r) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().message, *c.error) << c.name;
        }
    }
}

}  // namespace
