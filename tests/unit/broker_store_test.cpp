/*
 * Checks a store that keeps sealed broker entries by record ID both in memory and in one JSON
 * file. Each test gets its own temporary directory, changes the store through provision and
 * remove, and then compares what get returns with the raw file text or with a second store loaded
 * from the same path. That second load plays the part of a restart, so it shows what reached the
 * disk and not just what memory holds. Loading is tested with hand-written JSON, both accepted and
 * rejected. Save failures are produced with injected writers and with real file system obstacles,
 * and the tests then require memory and file to agree.
 */
#include "broker_store.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "rt/files.hpp"
#include "rt/log.hpp"
#include "test_files.hpp"

namespace {

using test_files::read_file;
using test_files::write_file;

namespace fs = std::filesystem;
using broker_store::AgentVia;
using broker_store::BrokerEntry;
using broker_store::BrokerStore;
using rt::Uuid;

// Both texts must be valid UUIDs, because the parse results are dereferenced during static
// initialisation without a check. Later tests spell the same two IDs in upper case, without
// hyphens, in braces and as a URN, and look them up through these constants.
const Uuid kId1 = *Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
const Uuid kId2 = *Uuid::parse("7c9e6679-7425-40de-944b-e07fc1f90ae7");

// A sealed value with recognisable bytes (sealing for real costs an Argon2id run and adds nothing here).
credential_cache::CachedCredential credential(std::uint8_t fill, std::size_t ciphertext_len = 17) {
    // The three parts get different bytes, so a salt, nonce or ciphertext stored in the wrong
    // member breaks equality. For example, credential(9, 2) has a salt of 9s, a nonce of 10s and a
    // ciphertext of 11, 11.
    credential_cache::CachedCredential c;
    c.salt.fill(fill);
    c.nonce.fill(static_cast<std::uint8_t>(fill + 1));
    c.ciphertext.assign(ciphertext_len, static_cast<std::uint8_t>(fill + 2));
    return c;
}

// Sets just the target, credential and fingerprint. The other members keep their defaults, which
// the exact-text test shows as protocol "ssh", a null domain, no recording and no agent.
BrokerEntry ssh_entry() {
    BrokerEntry e;
    e.target = {"db1.internal", 22, "alice"};
    e.credential = credential(1);
    e.host_key_fingerprint = "uP1Sx1qQbLWZ3eqCbPr3Kd/GsHgn4nZlNE0zRV1HdWo";
    return e;
}

// Gives the optional members values other than their defaults, so one that is dropped on saving or
// loading shows up as an inequality. The two credentials start from 7 and 40 and therefore share
// no bytes, which reveals a mix-up between the entry's own credential and the agent's.
BrokerEntry rdp_entry_via_agent() {
    BrokerEntry e;
    e.target = {"10.0.0.5", 3389, "bob"};
    e.credential = credential(7);
    e.host_key_fingerprint = std::string(64, 'a');
    e.protocol = "rdp";
    e.rdp_domain = "CORP";
    e.record_session = true;
    e.via_agent = AgentVia{"123456789", credential(40)};
    return e;
}

// Gives each test a fresh directory in which the store file does not exist yet, so a first load
// starts from an empty store unless the test writes the file beforehand.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X characters in place, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/broker_store_test.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir / "broker_store.json";
        // The store path with ".tmp" added is where a save prepares its text before the rename.
        // Tests look here for leftovers and also put obstacles here.
        tmp = dir / "broker_store.json.tmp";
    }
    void TearDown() override { fs::remove_all(dir); }

    // Loads from the fixture's path with the default writer. The ASSERT macros need a function
    // returning void, so a failure is recorded with ADD_FAILURE and a null pointer is returned.
    // Tests that expect a load to fail call BrokerStore::load directly instead.
    std::shared_ptr<BrokerStore> load() {
        auto r = BrokerStore::load(path.string());
        if (!r) ADD_FAILURE() << r.error().message;
        return r ? *r : nullptr;
    }

    fs::path dir, path, tmp;
};

TEST_F(StoreTest, ProvisionedEntriesSurviveARestart) {
    auto store = load();
    ASSERT_TRUE(store->provision(kId1, ssh_entry()));
    ASSERT_TRUE(store->provision(kId2, rdp_entry_via_agent()));

    // The second store is built from the file, so equality here proves that the entries made the
    // whole trip through JSON.
    auto again = load();
    EXPECT_EQ(again->get(kId1), ssh_entry());
    EXPECT_EQ(again->get(kId2), rdp_entry_via_agent());
    EXPECT_EQ(again->get(*Uuid::parse("00000000-0000-0000-0000-000000000000")), std::nullopt);
}

TEST_F(StoreTest, FileIsPrettyJsonWithEveryMemberInOrder) {
    auto store = load();
    BrokerEntry e = ssh_entry();
    e.credential = credential(9, 2);
    ASSERT_TRUE(store->provision(kId1, e));

    std::string salt, nonce;
    // The separator goes before each element except the first, since JSON allows no trailing
    // comma. Eight spaces are four levels of two: record, credential, array, element.
    for (int i = 0; i < 16; ++i) salt += std::string(i == 0 ? "" : ",\n") + "        9";
    for (int i = 0; i < 12; ++i) nonce += std::string(i == 0 ? "" : ",\n") + "        10";
    const std::string expected =
        "{\n"
        "  \"0f8fad5b-d9cb-469f-a165-70867728950e\": {\n"
        "    \"target\": {\n"
        "      \"host\": \"db1.internal\",\n"
        "      \"port\": 22,\n"
        "      \"username\": \"alice\"\n"
        "    },\n"
        "    \"credential\": {\n"
        "      \"salt\": [\n" +
        salt +
        "\n      ],\n"
        "      \"nonce\": [\n" +
        nonce +
        "\n      ],\n"
        "      \"ciphertext\": [\n"
        "        11,\n"
        "        11\n"
        "      ]\n"
        "    },\n"
        "    \"host_key_fingerprint\": \"uP1Sx1qQbLWZ3eqCbPr3Kd/GsHgn4nZlNE0zRV1HdWo\",\n"
        "    \"protocol\": \"ssh\",\n"
        "    \"rdp_domain\": null,\n"
        "    \"record_session\": false,\n"
        "    \"via_agent\": null\n"
        "  }\n"
        "}";
    // Comparing the whole text fixes member order, indentation, the explicit nulls and the absence
    // of a final newline.
    EXPECT_EQ(read_file(path), expected);

    // Sealed credentials: readable by the relay's user only, and no temporary file left behind.
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(tmp));
}

// Removing the last entry leaves the file in place holding an empty object; it does not delete the
// file.
TEST_F(StoreTest, EmptyStoreIsWrittenAsEmptyObject) {
    auto store = load();
    ASSERT_TRUE(store->provision(kId1, ssh_entry()));
    ASSERT_EQ(store->remove(kId1).value(), true);
    EXPECT_EQ(read_file(path), "{}");
    EXPECT_EQ(store->get(kId1), std::nullopt);
}

TEST_F(StoreTest, MissingFileGivesEmptyStoreAndCreatesNothing) {
    auto store = load();
    EXPECT_EQ(store->get(kId1), std::nullopt);
    // The result has two layers: the outer one says whether the operation worked, the inner one
    // whether an entry was there. Removing an unknown ID is therefore a success that carries
    // false.
    auto removed = store->remove(kId1);
    ASSERT_TRUE(removed);
    EXPECT_FALSE(*removed);
    EXPECT_TRUE(fs::is_empty(dir));
}

// Looks for an unwanted write in two ways: first with the file deleted, where a save would
// recreate it, then with the file restored, where a save would change its modification time.
TEST_F(StoreTest, RemovingAnAbsentEntryWritesNothing) {
    auto store = load();
    ASSERT_TRUE(store->provision(kId1, ssh_entry()));
    const auto before = fs::last_write_time(path);
    const std::string text = read_file(path);
    fs::remove(path);  // a write would bring it back
    ASSERT_FALSE(store->remove(kId2).value());
    EXPECT_FALSE(fs::exists(path));
    write_file(path, text);
    // Restoring the text gave the file a new time, so the old one is set again before the second
    // removal to make a rewrite visible.
    fs::last_write_time(path, before);
    ASSERT_FALSE(store->remove(kId2).value());
    EXPECT_EQ(fs::last_write_time(path), before);
}

// The first entry carries a domain, recording and an agent that the second lacks. Merging the two
// would leave those behind and break equality, in memory or after the reload.
TEST_F(StoreTest, ProvisioningReplacesTheWholeEntry) {
    auto store = load();
    ASSERT_TRUE(store->provision(kId1, rdp_entry_via_agent()));
    ASSERT_TRUE(store->provision(kId1, ssh_entry()));
    EXPECT_EQ(store->get(kId1), ssh_entry());
    EXPECT_EQ(load()->get(kId1), ssh_entry());
}

TEST_F(StoreTest, MinimalAndArrayFormsTakeDefaults) {
    const std::string cred =
        R"({"salt":[1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1],"nonce":[2,2,2,2,2,2,2,2,2,2,2,2],"ciphertext":[3]})";
    // The first entry is an object without the optional members and with an unknown one, which is
    // ignored. The second is an array read by position: target, credential, fingerprint, protocol,
    // with the remaining members left to their defaults. The keys are an upper-case UUID and one
    // without hyphens, and ports 0 and 65535 are the two ends of the accepted range.
    write_file(path,
               R"({"0F8FAD5B-D9CB-469F-A165-70867728950E":{"target":{"host":"h","port":0,"username":""},)"
               R"("credential":)" +
                   cred +
                   R"(,"host_key_fingerprint":"","comment":"ignored"},)"
                   R"("7c9e6679742540de944be07fc1f90ae7":[["h2",65535,"u"],)" +
                   cred + R"(,"fp","vnc"]})");
    auto store = load();
    auto a = store->get(kId1);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->target, (ssh_target::TargetHost{"h", 0, ""}));
    EXPECT_EQ(a->protocol, "ssh");
    EXPECT_EQ(a->rdp_domain, std::nullopt);
    EXPECT_FALSE(a->record_session);
    EXPECT_EQ(a->via_agent, std::nullopt);
    auto b = store->get(kId2);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->target, (ssh_target::TargetHost{"h2", 65535, "u"}));
    EXPECT_EQ(b->host_key_fingerprint, "fp");
    EXPECT_EQ(b->protocol, "vnc");
}

TEST_F(StoreTest, RecordIdsInAnyUuidFormLaterKeyWins) {
    // The salt needs 16 numbers and the nonce 12, but an empty ciphertext loads, because its
    // length is not fixed.
    const std::string cred =
        R"({"salt":[1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1],"nonce":[2,2,2,2,2,2,2,2,2,2,2,2],"ciphertext":[]})";
    auto entry = [&](const char* fp) {
        return std::string(R"({"target":["h",1,"u"],"credential":)") + cred + R"(,"host_key_fingerprint":")" +
               fp + "\"}";
    };
    // Written in this order: the braced form is the later of the two names of kId1.
    write_file(path, "{\"0f8fad5b-d9cb-469f-a165-70867728950e\":" + entry("first") +
                         ",\"{0F8FAD5B-D9CB-469F-A165-70867728950E}\":" + entry("second") +
                         ",\"urn:uuid:7c9e6679-7425-40de-944b-e07fc1f90ae7\":" + entry("urn") + "}");
    auto store = load();
    EXPECT_EQ(store->get(kId1)->host_key_fingerprint, "second");
    EXPECT_EQ(store->get(kId2)->host_key_fingerprint, "urn");
}

// A record ID given twice, in one text form or two, loads with the later entry; the next save writes that
// one only, once, in the canonical form.
TEST_F(StoreTest, RepeatedRecordIdLaterEntryWinsInMemoryAndOnTheNextSave) {
    const std::string cred =
        R"({"salt":[1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1],"nonce":[2,2,2,2,2,2,2,2,2,2,2,2],"ciphertext":[]})";
    auto entry = [&](const std::string& fp) {
        return R"({"target":["h",1,"u"],"credential":)" + cred + R"(,"host_key_fingerprint":")" + fp + "\"}";
    };
    // Builds one key and value pair without the outer braces, so that a case can join several and
    // repeat a key on purpose.
    auto member = [&](const std::string& key, const std::string& fp) {
        return "\"" + key + "\":" + entry(fp);
    };
    const std::string same = "0f8fad5b-d9cb-469f-a165-70867728950e";
    const std::string braced = "{0F8FAD5B-D9CB-469F-A165-70867728950E}";
    const std::string other = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    struct Case {
        const char* name;
        std::string text;
        std::string fingerprint;  // kId1's after the load
    };
    // The fingerprint marks which entry won. In the second case kId1 appears as "1", "2" and "3"
    // with kId2 after the first, so the repeats are not all adjacent and "3" must still win.
    const std::vector<Case> cases = {
        {"same text twice", "{" + member(same, "first") + "," + member(same, "second") + "}", "second"},
        {"three times, another ID between",
         "{" + member(same, "1") + "," + member(other, "o") + "," + member(same, "2") + "," +
             member(same, "3") + "}",
         "3"},
        {"back to the first form after another",
         "{" + member(same, "first") + "," + member(braced, "braced") + "," + member(same, "last") + "}",
         "last"},
        {"an array entry replaced by an object",
         "{\"" + same + R"(":[["h",1,"u"],)" + cred + R"(,"array"],)" + member(same, "object") + "}",
         "object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path, c.text);
        auto store = load();
        ASSERT_TRUE(store);
        ASSERT_TRUE(store->get(kId1));
        EXPECT_EQ(store->get(kId1)->host_key_fingerprint, c.fingerprint);

        // The next save (of another record) writes kId1 once, with the entry that won.
        ASSERT_TRUE(store->provision(kId2, ssh_entry()));
        const std::string saved = read_file(path);
        // Equal first and last positions mean the ID occurs at most once; the reload below proves
        // that it is not missing altogether.
        EXPECT_EQ(saved.find(same), saved.rfind(same)) << saved;
        // The braced, upper-case spelling from the input must not survive, since keys are written
        // in canonical form.
        EXPECT_EQ(saved.find("0F8FAD5B"), std::string::npos) << saved;
        auto again = load();
        ASSERT_TRUE(again);
        EXPECT_EQ(again->get(kId1), store->get(kId1));
        EXPECT_EQ(again->get(kId2), ssh_entry());
    }
}

// A damaged or hostile file ends start-up with a message and is left exactly as it was.
TEST_F(StoreTest, DamagedFilesFailToLoadAndAreLeftUntouched) {
    const std::string cred =
        R"({"salt":[1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1],"nonce":[2,2,2,2,2,2,2,2,2,2,2,2],"ciphertext":[3]})";
    const std::string target = R"({"host":"h","port":22,"username":"u"})";
    auto doc = [&](const std::string& key, const std::string& body) {
        return "{\"" + key + "\":" + body + "}";
    };
    // The extra text is spliced in after the last required member, so it must be empty or begin
    // with a comma.
    auto entry = [&](const std::string& extra) {
        return R"({"target":)" + target + R"(,"credential":)" + cred + R"(,"host_key_fingerprint":"fp")" +
               extra + "}";
    };
    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    struct Case {
        const char* name;
        std::string text;
        // Only a fragment of the message is compared, enough to show that the load failed for the
        // intended reason.
        std::string message_part;
    };
    const std::vector<Case> cases = {
        {"zero bytes", "", "line 1, column 1"},
        {"truncated", doc(id, entry("")).substr(0, 80), "parse error"},
        {"top-level array", "[" + entry("") + "]", "expected a map"},
        {"not a UUID", doc("not-a-uuid", entry("")), "invalid record ID \"not-a-uuid\""},
        {"hostile path as key", doc("../../etc/passwd", entry("")), "invalid record ID \"../../etc/passwd\""},
        {"control characters in key", doc("\\u001b[2J", entry("")), "invalid record ID \"\\u{1b}[2J\""},
        {"repeated record ID, the earlier entry damaged",
         "{\"" + id + "\":" + entry(R"(,"protocol":1)") + ",\"" + id + "\":" + entry("") + "}", "protocol"},
        {"duplicate member", doc(id, entry(R"(,"protocol":"ssh","protocol":"rdp")")),
         "duplicate field `protocol`"},
        {"duplicate member in the target",
         doc(id, R"({"target":{"host":"h","port":22,"username":"u","host":"g"},"credential":)" + cred +
                     R"(,"host_key_fingerprint":"fp"})"),
         "duplicate field `host`"},
        {"duplicate member in the credential",
         doc(id,
             R"({"target":["h",1,"u"],"credential":{"salt":[1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1],"nonce":[2,2,2,2,2,2,2,2,2,2,2,2],"ciphertext":[],"ciphertext":[]},"host_key_fingerprint":"fp"})"),
         "duplicate field `ciphertext`"},
        {"missing credential", doc(id, R"({"target":)" + target + R"(,"host_key_fingerprint":"fp"})"),
         "missing field `credential`"},
        {"port as string",
         doc(id, R"({"target":{"host":"h","port":"22","username":"u"},"credential":)" + cred +
                     R"(,"host_key_fingerprint":"fp"})"),
         "port"},
        {"port out of range",
         doc(id, R"({"target":["h",65536,"u"],"credential":)" + cred + R"(,"host_key_fingerprint":"fp"})"),
         "port"},
        {"target array too long",
         doc(id, R"({"target":["h",1,"u","x"],"credential":)" + cred + R"(,"host_key_fingerprint":"fp"})"),
         "target"},
        {"short salt",
         doc(id,
             R"({"target":)" + target +
                 R"(,"credential":{"salt":[1],"nonce":[2,2,2,2,2,2,2,2,2,2,2,2],"ciphertext":[]},"host_key_fingerprint":"fp"})"),
         "credential"},
        {"record_session as string", doc(id, entry(R"(,"record_session":"yes")")), "record_session"},
        {"protocol null", doc(id, entry(R"(,"protocol":null)")), "protocol"},
        {"agent without credential", doc(id, entry(R"(,"via_agent":{"id":"123456789"})")), "via_agent"},
        {"entry array too short", doc(id, "[" + target + "," + cred + "]"), "invalid length 2"},
        {"byte-order mark", "\xEF\xBB\xBF{}", "byte-order mark"},
        {"entry of wrong kind", doc(id, "\"text\""), "expected struct BrokerEntry"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path, c.text);
        auto r = BrokerStore::load(path.string());
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().message.find(c.message_part), std::string::npos) << r.error().message;
        // The bytes must be the same as before: a failed load neither repairs nor empties the
        // file, so an operator can still recover its contents.
        EXPECT_EQ(read_file(path), c.text);
        EXPECT_FALSE(fs::exists(tmp));
    }
}

// An empty object, even with white space around it, is a valid empty store, whereas a file of zero
// bytes is rejected as damaged.
TEST_F(StoreTest, EmptyObjectFileLoadsEmpty) {
    write_file(path, " {} \n");
    EXPECT_EQ(load()->get(kId1), std::nullopt);
}

// A missing file loads as an empty store, but a directory at the path must not, or the operator
// would see an empty store instead of the mistake. The expected text is the Linux error for
// reading a directory.
TEST_F(StoreTest, UnreadableStorePathIsAnError) {
    fs::create_directory(path);
    auto r = BrokerStore::load(path.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Is a directory (os error 21)");
}

// An operator who points the store at a device or a FIFO gets a clear error at once: no endless read of
// /dev/zero, no open that waits for a writer.
TEST_F(StoreTest, StorePathMustNameARegularFile) {
    const fs::path fifo = dir / "fifo";
    // Nothing ever opens this FIFO for writing, so a blocking open for reading would hang the test
    // instead of failing it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/dev/zero", "not a regular file (a character device)"},
        {fifo.string(), "not a regular file (a FIFO)"},
    };
    for (const auto& [where, why] : cases) {
        auto r = BrokerStore::load(where);
        ASSERT_FALSE(r) << where;
        EXPECT_EQ(r.error().message, why);
    }
}

// Through a symbolic link the store reads the target and saves into it; the link stays a link.
TEST_F(StoreTest, LinkedStoreFileIsWrittenWhereTheLinkPoints) {
    fs::create_directory(dir / "real");
    const fs::path target = dir / "real" / "store.db";
    {
        // Creates the real file directly. This store goes out of scope before the link exists, so
        // the next load has to find the entry by following the link.
        auto seed = BrokerStore::load(target.string());
        ASSERT_TRUE(seed);
        ASSERT_TRUE((*seed)->provision(kId1, ssh_entry()));
    }
    // A relative link target is resolved from the directory that holds the link, so this points to
    // real/store.db inside the test directory.
    fs::create_symlink("real/store.db", path);
    auto store = load();
    EXPECT_EQ(store->get(kId1), ssh_entry());
    ASSERT_TRUE(store->provision(kId2, rdp_entry_via_agent()));
    // Renaming the new text onto the link's own path would have replaced the link with a regular
    // file and left the real one out of date.
    EXPECT_TRUE(fs::is_symlink(path));
    auto again = BrokerStore::load(target.string());
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->get(kId2), rdp_entry_via_agent());
    EXPECT_FALSE(fs::exists(dir / "real" / "store.json.tmp"));
}

// A failed save changes nothing: the answer (failure) is true of memory and file alike, so a provision
// answered with an error never serves connections, and a removal answered with an error is not undone by
// the next restart. Every change is run once against a writer that fails.
TEST_F(StoreTest, FailedSaveLeavesMemoryAsTheFileHasIt) {
    bool failing = false;
    int writes = 0;
    // Counts each save and, while failing is set, returns an error without touching the disk;
    // otherwise it does the normal replacement. It captures both variables by reference, so the
    // test can switch the fault on and off after the store has been built.
    broker_store::Writer writer = [&](const std::string& p,
                                      std::string_view text) -> rt::Result<rt::files::Replaced> {
        ++writes;
        if (failing) return rt::fail("No space left on device (os error 28)");
        return rt::files::replace_file(p, text);
    };
    auto loaded = BrokerStore::load(path.string(), writer);
    ASSERT_TRUE(loaded);
    auto store = *loaded;
    ASSERT_TRUE(store->provision(kId1, ssh_entry()));
    const std::string on_disk = read_file(path);

    struct Change {
        const char* name;
        std::function<bool()> run;  // true when the change reported success
    };
    const std::vector<Change> changes = {
        {"new entry", [&] { return store->provision(kId2, ssh_entry()).ok(); }},
        {"replacing entry", [&] { return store->provision(kId1, rdp_entry_via_agent()).ok(); }},
        {"removal", [&] { return store->remove(kId1).ok(); }},
    };
    failing = true;
    // The changes can share one store because a failed change must leave no trace: each starts
    // from the same state, with kId1 as the ssh entry and kId2 absent.
    for (const auto& c : changes) {
        SCOPED_TRACE(c.name);
        const int before = writes;
        EXPECT_FALSE(c.run());
        // Exactly one more write shows that the change did reach the writer and was not tried
        // again.
        EXPECT_EQ(writes, before + 1);
        EXPECT_EQ(store->get(kId1), ssh_entry());
        EXPECT_EQ(store->get(kId2), std::nullopt);
        EXPECT_EQ(read_file(path), on_disk);
    }
    auto refused = store->provision(kId2, ssh_entry());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "No space left on device (os error 28)");

    // Once the disk takes writes again, the next change writes exactly what memory holds.
    failing = false;
    // A save writes the whole store, so a failed change that had lingered in memory would reach
    // the file now. kId1 must still be the ssh entry, not the refused rdp one or a removed one.
    ASSERT_TRUE(store->provision(kId2, rdp_entry_via_agent()));
    auto again = load();
    EXPECT_EQ(again->get(kId1), ssh_entry());
    EXPECT_EQ(again->get(kId2), rdp_entry_via_agent());
}

// Once the file is renamed into place it holds the change, so a directory that cannot be opened or flushed
// afterwards does not fail the answer: memory keeps the change the file holds, and the operator hears that
// it may not survive a power loss. After every answer a fresh load of the file shows what memory holds.
TEST_F(StoreTest, DirectoryFailureAfterTheRenameKeepsTheChangeInMemoryAndFile) {
    std::ostringstream log;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
    // Level and message alone, without a time, make each logged line predictable enough to search
    // for.
    sink->set_pattern("%l|%v");
    auto& sinks = rt::log::get("broker_store").sinks();
    sinks.push_back(sink);
    for (auto fault : {test_files::DirectoryFault::open, test_files::DirectoryFault::sync}) {
        SCOPED_TRACE(test_files::name_of(fault));
        // Removing the file and clearing the log let the second fault start from an empty store
        // and a count of zero.
        fs::remove(path);
        log.str("");
        auto loaded = BrokerStore::load(path.string(), test_files::replacer_failing_at(fault));
        ASSERT_TRUE(loaded);
        auto store = *loaded;
        struct Change {
            const char* name;
            std::function<bool()> run;  // true when the change answered as expected
            // Tells whether the change should save and therefore log one line. Removing an absent
            // entry saves nothing, so it must stay silent.
            bool writes;
        };
        const std::vector<Change> changes = {
            {"new entry", [&] { return store->provision(kId1, ssh_entry()).ok(); }, true},
            {"second entry", [&] { return store->provision(kId2, ssh_entry()).ok(); }, true},
            {"replacing entry", [&] { return store->provision(kId1, rdp_entry_via_agent()).ok(); }, true},
            {"removal",
             [&] {
                 auto r = store->remove(kId2);
                 return r && *r;
             },
             true},
            {"removal of an absent entry",
             [&] {
                 auto r = store->remove(kId2);
                 return r && !*r;
             },
             false},
        };
        // The common beginning of the message; what follows "could not " is left out so that the
        // same text serves both faults.
        const std::string line = "error|broker store: " + path.string() +
                                 " holds the change, but it may not survive a power loss: could not ";
        std::size_t logged = 0;
        for (const auto& c : changes) {
            SCOPED_TRACE(c.name);
            EXPECT_TRUE(c.run());
            // This load reads what the rename put in place, so comparing both IDs shows that
            // memory and file agree after each single change, not just at the end.
            auto from_file = load();
            ASSERT_TRUE(from_file);
            for (const auto& id : {kId1, kId2})
                EXPECT_EQ(from_file->get(id), store->get(id)) << id.to_string();
            EXPECT_FALSE(fs::exists(tmp));
            // Over the five changes the expected count runs 1, 2, 3, 4, 4, so a missing line and a
            // repeated one are both caught.
            if (c.writes) ++logged;
            std::size_t lines = 0;
            const std::string text = log.str();
            for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++lines;
            EXPECT_EQ(lines, logged) << text;
        }
        EXPECT_EQ(store->get(kId1), rdp_entry_via_agent());
        EXPECT_EQ(store->get(kId2), std::nullopt);
    }
    // The sink refers to the local stream, while the logger outlives this test, so the sink is
    // taken off before the stream is destroyed.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
}

// The same with a real file system failure: the store's directory is gone.
TEST_F(StoreTest, UnwritableDirectoryFailsTheChangeAndKeepsNothing) {
    // Loading succeeds because a missing file means an empty store, even when its directory is
    // missing too. The problem first appears when a change tries to save.
    auto r = BrokerStore::load((dir / "missing-dir" / "broker_store.json").string());
    ASSERT_TRUE(r);
    auto store = *r;
    auto saved = store->provision(kId1, ssh_entry());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message, "No such file or directory (os error 2)");
    EXPECT_EQ(store->get(kId1), std::nullopt);
    // The failed provision kept nothing, so there is nothing to remove and no save is needed. The
    // call succeeds with false although no file could be written here.
    auto removed = store->remove(kId1);
    ASSERT_TRUE(removed);
    EXPECT_FALSE(*removed);
}

// Whatever lies at the temporary path is replaced, never written through.
TEST_F(StoreTest, TemporaryPathIsNeverWrittenThrough) {
    const fs::path victim = dir / "victim";
    write_file(victim, "precious");
    // If the save opened this path and followed the link, the store's text would overwrite the
    // victim file.
    fs::create_symlink(victim, tmp);
    auto store = load();
    ASSERT_TRUE(store->provision(kId1, ssh_entry()));
    EXPECT_EQ(read_file(victim), "precious");
    EXPECT_EQ(load()->get(kId1), ssh_entry());
    // symlink_status looks at the link itself. Following it would report on the victim and could
    // not show that the link is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));

    // A leftover temporary file with loose permissions gives way to a fresh 0600 one.
    write_file(tmp, "half-written");
    // A rename keeps the mode of the file it moves, so reusing this one would give the store file
    // mode 0777.
    fs::permissions(tmp, fs::perms::all);
    ASSERT_TRUE(store->provision(kId2, ssh_entry()));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(tmp));

    // A temporary path that cannot be replaced fails the save and leaves the store file as it was.
    const std::string before = read_file(path);
    fs::create_directory(tmp);
    // A directory with something in it cannot be deleted by a plain unlink or rmdir, so the save
    // cannot clear the way for its temporary file.
    fs::create_directory(tmp / "occupied");
    EXPECT_FALSE(store->remove(kId2));
    EXPECT_EQ(read_file(path), before);
    // The refused removal must leave the entry in memory too, matching the unchanged file.
    EXPECT_EQ(store->get(kId2), ssh_entry());
}

// Each save writes the whole store, so two unsynchronised changes could each write a version
// without the other's entry. Two threads add 20 entries each, and all 40 must be in the file
// afterwards.
TEST_F(StoreTest, ConcurrentProvisioningKeepsEveryEntry) {
    auto store = load();
    constexpr int kPerThread = 20;
    std::vector<Uuid> ids;
    for (int i = 0; i < 2 * kPerThread; ++i) {
        Uuid u;
        // The last byte runs from 1 to 40, which fits in a byte and makes the IDs distinct.
        u.bytes[15] = static_cast<std::uint8_t>(i + 1);
        ids.push_back(u);
    }
    // This thread takes indexes 0 to 19 and the other 20 to 39. They only read the ID list and
    // never share an ID, so the store is the one thing they change together.
    std::thread a([&] {
        for (int i = 0; i < kPerThread; ++i) EXPECT_TRUE(store->provision(ids[i], ssh_entry()));
    });
    std::thread b([&] {
        for (int i = kPerThread; i < 2 * kPerThread; ++i)
            EXPECT_TRUE(store->provision(ids[i], rdp_entry_via_agent()));
    });
    a.join();
    b.join();
    // Checked through a new load after both joins, since an entry lost from the file could still
    // be present in the first store's memory.
    auto again = load();
    for (int i = 0; i < 2 * kPerThread; ++i) EXPECT_TRUE(again->get(ids[i])) << i;
}

}  // namespace
