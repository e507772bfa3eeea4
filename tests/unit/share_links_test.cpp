/*
 * Pins down when a share link is let in, refused or used up, and what of that reaches disk. The
 * decision and pruning tests work on hand-built lists. The TempDir tests load a registry from a
 * fresh directory, act on it, and compare the snapshot in memory with the file. FailedSave also
 * captures the log, to tell a failed save from one that may not last. RevokedWait races the wait
 * for a revocation against a timer on a single worker thread. A receiver has to be subscribed
 * before the announcements it should hear.
 */
#include "share_links.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "broker_ticket.hpp"
#include "rt/clock.hpp"
#include "rt/log.hpp"
#include "test_files.hpp"

namespace {

using test_files::read_file;
using test_files::write_file;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using share_links::Claim;
using share_links::Decision;
using share_links::kRevokedText;
using share_links::kUsedElsewhereText;
using share_links::Lists;
using share_links::ShareClaimRequest;
using share_links::ShareRegistry;

// An expiry in milliseconds, late enough that pruning by the real clock does not remove it, so
// tests can compare stored values exactly.
constexpr std::int64_t kFar = 4'000'000'000'000;  // year 2096

// The final true marks a link for a single holder. Tests for links open to several people build
// their requests by hand with false in that place.
ShareClaimRequest once_request(std::string_view jti, std::optional<std::string_view> holder) {
    return {jti, kFar, holder, true};
}

// Folds permission and refusal into one string, so one comparison checks both the outcome and the
// exact text. The marker for permission equals neither refusal text.
std::string refusal(const rt::Result<void>& r) {
    return r ? std::string("<allowed>") : r.error().message;
}

// Gives each test its own directory, so no lists carry over between tests. The share-link file
// does not exist until a test writes it or a registry saves.
class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X's in place, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/share_links_test.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir / "share_links.json";
    }
    void TearDown() override { fs::remove_all(dir); }
    std::shared_ptr<ShareRegistry> load() { return load_at(path); }
    // Turns a failed load into a test failure and a null pointer. Tests that expect the load to
    // fail call ShareRegistry::load themselves.
    static std::shared_ptr<ShareRegistry> load_at(const fs::path& p) {
        auto r = ShareRegistry::load(p.string());
        if (!r) ADD_FAILURE() << r.error().message;
        return r ? *r : nullptr;
    }

    fs::path dir, path;
};

// ---------------------------------------------------------------------------------------------------------
// The decision and pruning

TEST(ShareDecision, FollowsTheRulesInOrder) {
    Lists lists;
    lists.claimed["claimed-by-a"] = Claim{"A", kFar};
    // A blank holder records that the link was used by someone who gave none. It matches nobody
    // afterwards, not even a request whose holder is also blank.
    lists.claimed["claimed-blank"] = Claim{"", kFar};
    lists.claimed["revoked-and-claimed"] = Claim{"A", kFar};
    lists.revoked["revoked"] = 5;  // long past, but not yet pruned: still counts
    // Listed in both maps, so that its row below shows the revocation winning even for A, who
    // holds the claim.
    lists.revoked["revoked-and-claimed"] = kFar;
    using K = Decision::Kind;
    struct Case {
        std::optional<std::string_view> jti;
        bool once;
        std::optional<std::string_view> holder;
        K kind;
        std::string_view text;
    };
    // The rows follow the order of the rules. A request without an ID is allowed; a revoked ID is
    // refused whether or not the link is single-holder; an open link is allowed without regard to
    // claims, so B gets in although A holds one. After that an existing claim must match exactly
    // ("a" is not "A"), and an unclaimed ID is allowed with a claim to be made. An empty ID is
    // still an ID, unlike a missing one.
    const std::vector<Case> cases = {
        {std::nullopt, true, "B", K::Allowed, {}},
        {std::nullopt, false, std::nullopt, K::Allowed, {}},
        {"revoked", false, "A", K::Refused, kRevokedText},
        {"revoked", true, std::nullopt, K::Refused, kRevokedText},
        {"revoked-and-claimed", true, "A", K::Refused, kRevokedText},
        {"free", false, std::nullopt, K::Allowed, {}},
        {"claimed-by-a", false, "B", K::Allowed, {}},
        {"claimed-by-a", true, "A", K::Allowed, {}},
        {"claimed-by-a", true, "B", K::Refused, kUsedElsewhereText},
        {"claimed-by-a", true, "a", K::Refused, kUsedElsewhereText},
        {"claimed-by-a", true, "", K::Refused, kUsedElsewhereText},
        {"claimed-by-a", true, std::nullopt, K::Refused, kUsedElsewhereText},
        {"claimed-blank", true, "", K::Refused, kUsedElsewhereText},
        {"claimed-blank", true, std::nullopt, K::Refused, kUsedElsewhereText},
        {"free", true, "A", K::AllowedWithClaim, {}},
        {"free", true, std::nullopt, K::AllowedWithClaim, {}},
        {"", true, "A", K::AllowedWithClaim, {}},
    };
    for (const auto& c : cases) {
        // decide reports that a claim is due but does not record it. The two single-holder rows
        // for "free" depend on this: had the first stored A's claim, the second, without a holder,
        // would be refused.
        auto d = share_links::decide(lists, {c.jti, kFar, c.holder, c.once});
        EXPECT_EQ(d.kind, c.kind) << c.jti.value_or("<none>") << " once=" << c.once
                                  << " holder=" << c.holder.value_or("<none>");
        // The text is compared for refusals only, since the other outcomes carry none worth
        // checking.
        if (c.kind == K::Refused) { EXPECT_EQ(d.refusal, c.text); }
    }
}

TEST(ShareDecision, RefusalTextsAreExact) {
    EXPECT_EQ(kRevokedText, "this share link has been revoked");
    // The dash is spelled as its UTF-8 bytes, so the expected text does not depend on the encoding
    // of the source. The space after the last byte also ends the escape: a hex digit there, such
    // as the "a" of "ask", would be read as part of it.
    EXPECT_EQ(kUsedElsewhereText,
              "this share link has already been used by someone else \xE2\x80\x94 ask for a new one");
}

TEST(SharePrune, RemovesEverythingDueAtOrBeforeNow) {
    Lists lists;
    // The entries sit around a current time of 100. 99 and 100 are due and go, 101 stays, and -5
    // counts as long past, not as a special value.
    lists.claimed = {
        {"c-past", {"A", 99}}, {"c-now", {"A", 100}}, {"c-future", {"A", 101}}, {"c-neg", {"A", -5}}};
    lists.revoked = {{"r-past", 99}, {"r-now", 100}, {"r-future", 101}, {"r-neg", -5}};
    share_links::prune(lists, 100);
    EXPECT_EQ(lists.claimed, (std::map<std::string, Claim>{{"c-future", {"A", 101}}}));
    EXPECT_EQ(lists.revoked, (std::map<std::string, std::int64_t>{{"r-future", 101}}));

    // A clock before the epoch reads 0: only non-positive times are due.
    Lists early;
    early.revoked = {{"zero", 0}, {"one", 1}};
    share_links::prune(early, 0);
    EXPECT_EQ(early.revoked, (std::map<std::string, std::int64_t>{{"one", 1}}));
}

// ---------------------------------------------------------------------------------------------------------
// Claims

TEST_F(TempDir, SingleHolderLinkServesItsFirstHolderOnly) {
    auto reg = load();
    // The first use makes a claim, and the claim is saved before the call returns, which is why
    // the file can be checked right away.
    EXPECT_EQ(refusal(reg->check_and_claim(once_request("L", "A"))), "<allowed>");
    ASSERT_TRUE(fs::exists(path));
    fs::remove(path);  // a second save would bring it back

    // A returns to a link A already holds. The decision is plain permission with no new claim, so
    // nothing changes and nothing is saved.
    EXPECT_EQ(refusal(reg->check_and_claim(once_request("L", "A"))), "<allowed>");
    EXPECT_FALSE(fs::exists(path));
    // B is refused without a trace: the snapshot below still shows A as the holder with the
    // original expiry.
    EXPECT_EQ(refusal(reg->check_and_claim(once_request("L", "B"))), kUsedElsewhereText);
    EXPECT_EQ(reg->snapshot().claimed, (std::map<std::string, Claim>{{"L", {"A", kFar}}}));
}

TEST_F(TempDir, FirstUseWithoutHolderUsesTheLinkUpForEveryone) {
    auto reg = load();
    EXPECT_EQ(refusal(reg->check_and_claim(once_request("L", std::nullopt))), "<allowed>");
    // A missing holder is stored as an empty string, so the file format needs no separate form for
    // it.
    EXPECT_EQ(reg->snapshot().claimed.at("L"), (Claim{"", kFar}));
    // The empty holder is the telling case: it equals the stored value, yet must not be taken for
    // the person who used the link first.
    for (std::optional<std::string_view> holder :
         {std::optional<std::string_view>("A"), std::optional<std::string_view>(""),
          std::optional<std::string_view>()}) {
        EXPECT_EQ(refusal(reg->check_and_claim(once_request("L", holder))), kUsedElsewhereText);
    }
}

TEST_F(TempDir, OpenLinksAndPlainTicketsAreNeverClaimed) {
    auto reg = load();
    for (std::string_view holder : {"A", "B", ""}) {
        // With the single-holder flag off, A, B and a blank holder can all use the same link, one
        // after the other.
        EXPECT_TRUE(reg->check_and_claim({"open", kFar, holder, false}));
        // Without an ID there is no key to store a claim under, so the single-holder flag has no
        // effect.
        EXPECT_TRUE(reg->check_and_claim({std::nullopt, kFar, holder, true}));
    }
    EXPECT_TRUE(reg->snapshot().claimed.empty());
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(TempDir, CheckRecordsNothing) {
    auto reg = load();
    // check applies the same rules as check_and_claim but drops the claim. A and B are therefore
    // both told yes for one unclaimed single-holder link, and a caller that admits someone must
    // still claim.
    EXPECT_TRUE(reg->check(once_request("L", "A")));
    EXPECT_TRUE(reg->check(once_request("L", "B")));
    EXPECT_TRUE(reg->snapshot().claimed.empty());
    EXPECT_FALSE(fs::exists(path));
    reg->revoke("L", kFar);
    EXPECT_EQ(refusal(reg->check(once_request("L", "A"))), kRevokedText);
}

// ---------------------------------------------------------------------------------------------------------
// Revocation

TEST_F(TempDir, RevocationRefusesTheLinkAndIsAnnouncedEveryTime) {
    auto reg = load();
    // Subscribed before the first revocation, so that all three announcements reach this receiver.
    auto rx = reg->subscribe();
    // revoke reads the clock itself, so the exact expiry cannot be known. Readings taken on both
    // sides bound it: without an expiry, a revocation lasts 28,800,000 ms, which is 8 hours, from
    // the moment of the call.
    const auto before = rt::now_ms();
    reg->revoke("L", std::nullopt);
    const auto after = rt::now_ms();
    const auto until = reg->snapshot().revoked.at("L");
    EXPECT_GE(until, before + 28'800'000);
    EXPECT_LE(until, after + 28'800'000);
    // The link is open to several people and unclaimed, so the revocation alone causes the
    // refusal.
    EXPECT_EQ(refusal(reg->check_and_claim({"L", kFar, "A", false})), kRevokedText);

    // Revoking again replaces the expiry (here: shortens it) and announces the ID again.
    reg->revoke("L", kFar - 1);
    EXPECT_EQ(reg->snapshot().revoked.at("L"), kFar - 1);
    // Already past: pruned in the same call, never written, still announced.
    reg->revoke("gone", 1);
    // An expiry of 1 is far in the past, so the entry is dropped by the pruning that goes with the
    // change.
    EXPECT_FALSE(reg->snapshot().revoked.contains("gone"));
    EXPECT_EQ(read_file(path).find("gone"), std::string::npos);

    std::vector<std::string> heard;
    // Drains what is queued without waiting. The loop ends at the first result that carries no
    // item.
    for (auto r = rx.try_recv(); r.item(); r = rx.try_recv()) heard.push_back(*r.value);
    // Three calls give three announcements in call order. Repeats are not merged, and an entry
    // that was pruned at once is still heard.
    EXPECT_EQ(heard, (std::vector<std::string>{"L", "L", "gone"}));
}

// ---------------------------------------------------------------------------------------------------------
// The file

TEST_F(TempDir, FileIsCompactJsonAndSurvivesARestart) {
    auto reg = load();
    ASSERT_TRUE(reg->check_and_claim(once_request("L1", "A")));
    reg->revoke("L2", kFar);
    // Compares the whole file byte for byte: members in a fixed order, no spaces and no final
    // newline. Both changes are in it, because each save writes the complete lists and not just
    // the latest change.
    EXPECT_EQ(read_file(path),
              R"({"claimed":{"L1":{"holder":"A","exp_ms":4000000000000}},"revoked":{"L2":4000000000000}})");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type. 0600 lets only the owner read or
    // write the file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Saving writes a temporary file beside the real one and renames it into place, so a
    // successful save leaves none behind.
    EXPECT_FALSE(fs::exists(dir / "share_links.json.tmp"));

    // A second registry on the same path stands in for a restart: all it knows comes from the
    // file.
    auto again = load();
    EXPECT_EQ(again->snapshot(), reg->snapshot());
    EXPECT_EQ(refusal(again->check_and_claim(once_request("L1", "B"))), kUsedElsewhereText);
    EXPECT_EQ(refusal(again->check_and_claim(once_request("L2", "A"))), kRevokedText);
}

// Loading never fails: whatever cannot be read gives empty lists, and nothing is written.
TEST_F(TempDir, LoadTakesWhatItCanReadAndWritesNothing) {
    const std::string far = std::to_string(kFar);
    const std::string good_claim = R"({"holder":"A","exp_ms":)" + far + "}";
    struct Case {
        const char* name;
        std::optional<std::string> text;  // none: no file
        std::size_t claims;
        std::size_t revocations;
    };
    // A file is taken whole or not at all. In "claim without holder" the revocation of b is valid,
    // yet both lists come back empty because of the bad claim. A missing member counts as empty
    // and an unknown one is ignored, but null, a repeated member or a repeated link spoils the
    // file.
    const std::vector<Case> cases = {
        {"missing file", std::nullopt, 0, 0},
        {"empty object", "{}", 0, 0},
        {"full", R"({"claimed":{"a":)" + good_claim + R"(},"revoked":{"b":)" + far + R"(},"extra":[1]})", 1,
         1},
        {"members in other order", R"({"revoked":{"b":)" + far + R"(},"claimed":{}})", 0, 1},
        {"expired entries pruned",
         R"({"claimed":{"a":{"holder":"A","exp_ms":1}},"revoked":{"b":1,"c":)" + far + "}}", 0, 1},
        {"claim without holder", R"({"claimed":{"a":{"exp_ms":)" + far + R"(}},"revoked":{"b":)" + far + "}}",
         0, 0},
        {"claim without exp_ms", R"({"claimed":{"a":{"holder":"A"}}})", 0, 0},
        {"duplicate member", R"({"revoked":{"b":)" + far + R"(},"revoked":{}})", 0, 0},
        {"duplicate link", R"({"revoked":{"b":)" + far + R"(,"b":)" + far + "}}", 0, 0},
        {"revocation as string", R"({"revoked":{"b":"soon"}})", 0, 0},
        {"revocation with fraction", R"({"revoked":{"b":1.5}})", 0, 0},
        {"claimed null", R"({"claimed":null})", 0, 0},
        {"top-level array", "[]", 0, 0},
        {"not UTF-8", "{\"revoked\":{\"\xff\":" + far + "}}", 0, 0},
        {"truncated", R"({"revoked":{"b":)", 0, 0},
        {"empty file", "", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(path);
        if (c.text) write_file(path, *c.text);
        // load() reports a failed load as a test failure, so each row also shows that unreadable
        // content is not an error to the caller.
        auto lists = load()->snapshot();
        EXPECT_EQ(lists.claimed.size(), c.claims);
        EXPECT_EQ(lists.revoked.size(), c.revocations);
        if (c.text) {
            // Pruning on load happens in memory only. In "expired entries pruned" the old entries
            // stay in the file until a later change saves the lists.
            EXPECT_EQ(read_file(path), *c.text);
        } else {
            EXPECT_FALSE(fs::exists(path));
        }
    }
}

TEST(SharePaths, FileLiesBesideTheStore) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"broker_store.json", "share_links.json"},
        {"data/store.json", "data/share_links.json"},
        {"/var/lib/relay/store.db", "/var/lib/relay/share_links.json"},
        {"", "share_links.json"},
        {"data/", "data/share_links.json"},
        {"..", "../share_links.json"},
    };
    // Only the last part of the store's path is replaced: "data/store.json" gives
    // "data/share_links.json". A path with no directory gives the bare name, and ".." is taken as
    // a directory to put the file in, not as a name to replace.
    for (const auto& [store, expected] : cases) EXPECT_EQ(share_links::path_beside(store), expected) << store;
}

// A save that fails must be heard of: the lists stay in memory, and the failure is logged at ERROR.
class FailedSave : public TempDir {
protected:
    void SetUp() override {
        // The base class comes first, because it creates the directory and path that the tests
        // use.
        TempDir::SetUp();
        sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
        // Level, logger name and message, without a time, so that complete lines can be compared.
        sink->set_pattern("%l|%n|%v");
        rt::log::get("share_links").sinks().push_back(sink);
    }
    // The logger outlives the fixture, and the sink writes into the fixture's own stream. It must
    // be taken off again, or later log lines would go to a destroyed stream.
    void TearDown() override {
        auto& sinks = rt::log::get("share_links").sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
        TempDir::TearDown();
    }
    // Declared before the sink, which refers to it, so it is destroyed after the fixture lets go
    // of the sink.
    std::ostringstream log;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink;
};

TEST_F(FailedSave, UnwritableTemporaryFileIsLogged) {
    // The parent directory is never created. Loading takes this for a missing file and succeeds,
    // while saving cannot create its temporary file.
    const fs::path missing = dir / "missing" / "share_links.json";
    auto reg = load_at(missing);
    // The failed save does not turn into a refusal: the claim holds in memory and the visitor gets
    // in.
    EXPECT_TRUE(reg->check_and_claim(once_request("L", "A")));
    reg->revoke("R", kFar);
    EXPECT_EQ(reg->snapshot().claimed.size(), 1u);
    EXPECT_EQ(reg->snapshot().revoked.size(), 1u);
    const std::string line = "error|zembrask_relay_server::share_links|share links: could not save " +
                             missing.string() + ": No such file or directory (os error 2)\n";
    // Two changes give two identical lines. Each failed save is reported, not just the first.
    EXPECT_EQ(log.str(), line + line);
}

TEST_F(FailedSave, FailedRenameIsLoggedAndLeavesTheTemporaryFile) {
    auto reg = load();
    // Occupied after the load (which refuses a directory there): only the rename can fail.
    fs::create_directories(path / "occupied");
    reg->revoke("R", kFar);
    EXPECT_TRUE(reg->is_revoked("R"));
    // The system's reason after the colon is left open; only the path and the kind of failure are
    // fixed.
    EXPECT_NE(log.str().find("error|zembrask_relay_server::share_links|share links: could not save " +
                             path.string() + ": "),
              std::string::npos)
        << log.str();
    // The temporary file was complete before the rename was tried, so the new revocation can be
    // found there.
    EXPECT_NE(read_file(dir / "share_links.json.tmp").find("\"R\""), std::string::npos);
}

// Renamed into place, but the directory could not be opened or flushed: the file holds the lists memory
// holds (a fresh load shows the same after every change), and the log says the change may not survive a
// power loss rather than that the save failed.
TEST_F(FailedSave, DirectoryFailureAfterTheRenameLeavesFileAndMemoryAlike) {
    for (auto fault : {test_files::DirectoryFault::open, test_files::DirectoryFault::sync}) {
        SCOPED_TRACE(test_files::name_of(fault));
        // Each round must start without a file, or the lists saved under the previous fault would
        // be loaded and change the counts below.
        fs::remove(path);
        log.str("");
        // The second argument replaces the step that swaps the file into place with one that fails
        // at the chosen point, after the rename.
        auto loaded = ShareRegistry::load(path.string(), test_files::replacer_failing_at(fault));
        ASSERT_TRUE(loaded);
        auto reg = *loaded;
        ASSERT_TRUE(reg->check_and_claim(once_request("L", "A")));
        // load() uses the ordinary replacer and reads what is on disk now, so equality means that
        // the file already holds the change.
        EXPECT_EQ(load()->snapshot(), reg->snapshot());
        reg->revoke("R", kFar);
        EXPECT_EQ(load()->snapshot(), reg->snapshot());
        EXPECT_EQ(reg->snapshot().claimed.size(), 1u);
        EXPECT_TRUE(reg->is_revoked("R"));
        EXPECT_FALSE(fs::exists(dir / "share_links.json.tmp"));

        const std::string line = "error|zembrask_relay_server::share_links|share links: " + path.string() +
                                 " holds the change, but it may not survive a power loss: could not ";
        const std::string text = log.str();
        std::size_t lines = 0;
        // Counts the matches by searching on from one character past each hit. Two are expected,
        // one for the claim and one for the revocation.
        for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++lines;
        EXPECT_EQ(lines, 2u) << text;
        // The expected line itself contains "could not", so the longer phrase is what tells a
        // failed save from this milder case.
        EXPECT_EQ(text.find("could not save"), std::string::npos) << text;
    }
}

// A damaged file still starts the registry empty, but the operator hears of it, with the file named, before
// the next save overwrites it.
TEST_F(FailedSave, DamagedFileIsLoggedAsAWarning) {
    // The claim lacks its holder, which makes the whole file count as damaged.
    write_file(path, R"({"claimed":{"a":{"exp_ms":1}}})");
    auto reg = load();
    EXPECT_TRUE(reg->snapshot().claimed.empty());
    // Searching backwards from position 0 can match only at the start, so this checks a prefix.
    // The detail after it is tested separately for the name of the missing member.
    EXPECT_EQ(log.str().rfind("warning|zembrask_relay_server::share_links|share links: " + path.string() +
                                  " is damaged, starting with no claims or revocations: ",
                              0),
              0u)
        << log.str();
    EXPECT_NE(log.str().find("holder"), std::string::npos) << log.str();

    // A missing file is the ordinary first start: nothing to say.
    log.str("");
    fs::remove(path);
    load();
    EXPECT_EQ(log.str(), "");
}

// Something other than a plain file where the share-link file belongs fails the load (and so start-up):
// no read of a device, no open that waits for a FIFO's writer, no save that could never succeed.
TEST_F(TempDir, NonRegularFileFailsTheLoad) {
    // Opening a FIFO to read normally blocks until someone writes, so a load that did not look at
    // the file type first would hang this test.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    auto fifo = ShareRegistry::load(path.string());
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error().message, "not a regular file (a FIFO)");
    fs::remove(path);
    fs::create_directory(path);
    auto directory = ShareRegistry::load(path.string());
    ASSERT_FALSE(directory);
    // A directory is reported with the system's own error text, unlike the FIFO and the device,
    // whose messages name the kind of file found.
    EXPECT_EQ(directory.error().message, "Is a directory (os error 21)");
    auto device = ShareRegistry::load("/dev/zero");
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error().message, "not a regular file (a character device)");
}

TEST_F(TempDir, LinkedFileIsReadAndWrittenThroughTheLink) {
    fs::create_directory(dir / "real");
    write_file(dir / "real" / "links.json", R"({"revoked":{"R":)" + std::to_string(kFar) + "}}");
    // The link's target is relative to the directory that holds the link, not to the working
    // directory of the test.
    fs::create_symlink("real/links.json", path);
    auto reg = load();
    EXPECT_TRUE(reg->is_revoked("R"));
    reg->revoke("S", kFar);
    // Renaming a temporary file onto the link's own path would replace the link with a plain file.
    // The save has to follow the link and replace the file it points to.
    EXPECT_TRUE(fs::is_symlink(path));
    EXPECT_NE(read_file(dir / "real" / "links.json").find("\"S\""), std::string::npos);
}

// ---------------------------------------------------------------------------------------------------------
// Waiting for a revocation

class RevokedWait : public TempDir {
protected:
    using Act = std::function<void(ShareRegistry&)>;

    // Runs `before`, subscribes, starts the wait and lets it settle, then runs `act` on the same (only)
    // worker thread, so the wait cannot look at the broadcast until `act` is done. true when the wait
    // completed within `limit` after `act`.
    bool completes(std::optional<std::string> jti, const Act& before, const Act& act,
                   std::chrono::milliseconds limit) {
        // One test calls this several times with the same path. A revocation left over from an
        // earlier call would end the next wait at once.
        fs::remove(path);
        rt::Runtime runtime(1, 1);
        runtime.start();
        auto reg = load();
        // An empty std::function throws when called, so tests that need no preparation can pass
        // {}.
        if (before) before(*reg);
        // Subscribed after the preparation, so revocations made there are not announced to this
        // receiver.
        auto rx = reg->subscribe();
        // The coroutines take everything as parameters instead of captures. Parameters are kept in
        // the coroutine frame, while captures belong to the lambda object, which may be gone when
        // the coroutine resumes.
        auto run = [](std::shared_ptr<ShareRegistry> reg, rt::BroadcastReceiver<std::string> rx,
                      std::optional<std::string> jti, Act act,
                      std::chrono::milliseconds limit) -> rt::Task<bool> {
            using namespace boost::asio::experimental::awaitable_operators;
            auto wait = share_links::revoked(reg, std::move(rx), std::move(jti));
            auto acting = [](std::shared_ptr<ShareRegistry> reg, Act act,
                             std::chrono::milliseconds limit) -> rt::Task<void> {
                // Gives the wait time to reach the point where it is suspended. Without the pause,
                // the action could run before the wait has started.
                co_await rt::sleep_for(20ms);
                act(*reg);
                co_await rt::sleep_for(limit);
            }(reg, std::move(act), limit);
            // The first to finish wins and the other is cancelled. Index 0 means that the wait
            // ended, index 1 that the time limit ran out first.
            auto which = co_await (std::move(wait) || std::move(acting));
            co_return which.index() == 0;
        };
        return boost::asio::co_spawn(runtime.executor(), run(reg, std::move(rx), std::move(jti), act, limit),
                                     boost::asio::use_future)
            .get();
    }
};

TEST_F(RevokedWait, CompletesOnItsOwnIdOnly) {
    auto revoke_ids = [](std::vector<std::string> ids) {
        // The IDs are captured by value because the returned action runs after revoke_ids has
        // returned.
        return [ids](ShareRegistry& r) {
            for (const auto& id : ids) r.revoke(id, kFar);
        };
    };
    // The foreign ID comes first, so the wait has to pass over one announcement and keep
    // listening. The 2 s is only an upper bound, while the tests that expect no completion spend
    // their full 100 ms.
    EXPECT_TRUE(completes("L", {}, revoke_ids({"other", "L"}), 2s));
    // Neither a longer ID that begins with L nor the lower-case letter counts as a match.
    EXPECT_FALSE(completes("L", {}, revoke_ids({"other", "L-2", "l"}), 100ms));
    // A wait without an ID has nothing to match, and even the announcement of an empty ID does not
    // end it.
    EXPECT_FALSE(completes(std::nullopt, {}, revoke_ids({"L", ""}), 100ms));
}

// More than 64 announcements behind: the lost ones are not repeated, but the revoked list still has them.
TEST_F(RevokedWait, LaggingReceiverStillLearnsOfItsRevocation) {
    auto flood = [](bool include_own) {
        return [include_own](ShareRegistry& r) {
            // The link's own revocation goes first and 64 others follow, 65 in all, so it is the
            // oldest and the one that is lost.
            if (include_own) r.revoke("L", kFar);
            for (int i = 0; i < 64; ++i) r.revoke("other-" + std::to_string(i), kFar);
        };
    };
    EXPECT_TRUE(completes("L", {}, flood(true), 2s));
    // The same flood without the link's own ID must not end the wait: falling behind is no
    // evidence of a revocation.
    EXPECT_FALSE(completes("L", {}, flood(false), 100ms));
}

// Revoked after the route's claim but before its subscription: the wait ends at once.
TEST_F(RevokedWait, RevocationBeforeTheWaitCounts) {
    // The action does nothing and the announcement came before the subscription, so only the list
    // of revoked links can end this wait.
    EXPECT_TRUE(completes(
        "L", [](ShareRegistry& r) { r.revoke("L", kFar); }, [](ShareRegistry&) {}, 2s));
}

}  // namespace
