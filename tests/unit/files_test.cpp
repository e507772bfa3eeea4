// Operator files: reads that refuse what is not a plain file (without blocking on a FIFO) and hold a size
// limit, and the atomic replace, through symbolic links too.
#include "rt/files.hpp"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "test_files.hpp"

namespace {

namespace fs = std::filesystem;
using test_files::read_file;
using test_files::write_file;

class Files : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/files_test.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string at(const std::string& name) const { return (dir / name).string(); }

    fs::path dir;
};

std::string failure_of(const rt::Result<std::string>& r) {
    return r ? "<read " + std::to_string(r->size()) + " bytes>" : r.error().message;
}

TEST_F(Files, ReadsOnlyRegularFilesWithinTheLimit) {
    write_file(at("small"), "abc");
    write_file(at("four"), "abcd");
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);  // no writer: a blocking open would hang here
    fs::create_directory(at("dir"));
    fs::create_symlink(at("small"), at("link"));
    // A socket file, as a daemon might leave one where a store was meant to be.
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock_path = at("sock");
    ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
    sock_path.copy(addr.sun_path, sock_path.size());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    struct Case {
        std::string path;
        std::size_t limit;
        std::string want;
    };
    const std::vector<Case> cases = {
        {at("small"), 3, "<read 3 bytes>"},
        {at("link"), rt::files::kNoLimit, "<read 3 bytes>"},
        {at("four"), 3, "larger than 3 bytes"},
        {at("missing"), 3, "No such file or directory (os error 2)"},
        {at("dir"), 3, "Is a directory (os error 21)"},
        {at("fifo"), 3, "not a regular file (a FIFO)"},
        {at("sock"), 3, "No such device or address (os error 6)"},
        {"/dev/zero", rt::files::kNoLimit, "not a regular file (a character device)"},
        {"/dev/null", rt::files::kNoLimit, "not a regular file (a character device)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failure_of(rt::files::read_regular(c.path, c.limit)), c.want) << c.path;
    ::close(sock);

    auto absent = rt::files::read_regular_if_exists(at("missing"));
    ASSERT_TRUE(absent);
    EXPECT_FALSE(*absent);
    auto fifo = rt::files::read_regular_if_exists(at("fifo"));
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error().message, "not a regular file (a FIFO)");
}

TEST_F(Files, ReplaceThroughALinkWritesItsTargetAndKeepsTheLink) {
    fs::create_directory(dir / "data");
    write_file(dir / "data" / "real.json", "old");
    // store.json -> chain.json -> data/real.json, the second link relative to its own directory.
    fs::create_symlink("data/real.json", dir / "chain.json");
    fs::create_symlink(dir / "chain.json", dir / "store.json");

    ASSERT_TRUE(rt::files::replace_file(at("store.json"), "new"));
    EXPECT_TRUE(fs::is_symlink(dir / "store.json"));
    EXPECT_TRUE(fs::is_symlink(dir / "chain.json"));
    EXPECT_EQ(read_file(dir / "data" / "real.json"), "new");
    EXPECT_FALSE(fs::exists(dir / "data" / "real.json.tmp"));
    EXPECT_FALSE(fs::exists(dir / "store.json.tmp"));

    // A link whose target does not exist yet: the target is created, the link kept.
    fs::create_symlink("data/fresh.json", dir / "dangling.json");
    ASSERT_TRUE(rt::files::replace_file(at("dangling.json"), "made"));
    EXPECT_TRUE(fs::is_symlink(dir / "dangling.json"));
    EXPECT_EQ(read_file(dir / "data" / "fresh.json"), "made");

    // A loop of links is an error, and nothing is written.
    fs::create_symlink(dir / "b", dir / "a");
    fs::create_symlink(dir / "a", dir / "b");
    auto looped = rt::files::replace_file(at("a"), "x");
    ASSERT_FALSE(looped);
    EXPECT_EQ(looped.error().message, "Too many levels of symbolic links (os error 40)");
    EXPECT_FALSE(fs::exists(dir / "a.json.tmp"));
}

// A replace whose write fails removes its temporary file (a partial copy would keep the space a full disk
// lacks); one whose rename fails keeps the complete copy. The old file stays as it was either way.
TEST_F(Files, FailedReplaceRemovesAPartialTemporaryFileOnly) {
    write_file(dir / "store.json", "old");
    {
        // Writes beyond 4 bytes fail with EFBIG, as a write on a full disk fails with ENOSPC.
        rlimit saved{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = saved;
        small.rlim_cur = 4;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        auto failed = rt::files::replace_file(at("store.json"), "a longer text than four bytes");
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, old_handler);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message, "File too large (os error 27)");
        EXPECT_EQ(read_file(dir / "store.json"), "old");
        EXPECT_FALSE(fs::exists(dir / "store.json.tmp"));
    }
    {
        // The rename fails: a non-empty directory stands where the file goes.
        fs::create_directories(dir / "taken.json" / "inside");
        auto failed = rt::files::replace_file(at("taken.json"), "new");
        ASSERT_FALSE(failed);
        EXPECT_EQ(read_file(dir / "taken.json.tmp"), "new");
        EXPECT_TRUE(fs::is_directory(dir / "taken.json" / "inside"));
    }
}

// Once the rename is done the file holds the new text: a directory that cannot be opened or flushed
// afterwards leaves the replace done (no temporary file, the new text in place) and is reported beside it.
TEST_F(Files, DirectoryFailureAfterTheRenameIsReportedWithTheReplaceDone) {
    using test_files::DirectoryFault;
    const std::pair<DirectoryFault, std::string> cases[] = {
        {DirectoryFault::open, "could not open the directory to flush it: Input/output error (os error 5)"},
        {DirectoryFault::sync, "could not flush the directory: Input/output error (os error 5)"},
    };
    for (const auto& [fault, text] : cases) {
        SCOPED_TRACE(test_files::name_of(fault));
        write_file(dir / "store.json", "old");
        auto replaced =
            rt::files::replace_file(at("store.json"), "new", test_files::failing_directory_calls(fault));
        ASSERT_TRUE(replaced);
        ASSERT_TRUE(replaced->unflushed);
        EXPECT_EQ(replaced->unflushed->message, text);
        EXPECT_EQ(read_file(dir / "store.json"), "new");
        EXPECT_FALSE(fs::exists(dir / "store.json.tmp"));
    }
    // The system's calls flush without a word.
    auto clean = rt::files::replace_file(at("store.json"), "newer");
    ASSERT_TRUE(clean);
    EXPECT_FALSE(clean->unflushed);
    EXPECT_EQ(read_file(dir / "store.json"), "newer");
}

TEST(FilePaths, TemporaryFileSitsBesideWithJsonTmpExtension) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"broker_store.json", "broker_store.json.tmp"},
        {"data/store.db", "data/store.json.tmp"},
        {"/var/lib/relay/store", "/var/lib/relay/store.json.tmp"},
        {"dir.d/store", "dir.d/store.json.tmp"},
        {"a/b.c.json", "a/b.c.json.tmp"},
        {".store", ".store.json.tmp"},
        {"store.", "store.json.tmp"},
    };
    for (const auto& [path, tmp] : cases) EXPECT_EQ(rt::files::temp_path_for(path), tmp) << path;
}

TEST_F(Files, CreateDirAllMakesParentsAndAcceptsWhatExists) {
    ASSERT_TRUE(rt::files::create_dir_all(at("a/b/c")));
    EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c"));
    EXPECT_TRUE(rt::files::create_dir_all(at("a/b")));
    write_file(dir / "file", "x");
    for (const char* in_the_way : {"file", "file/sub"}) {
        auto r = rt::files::create_dir_all(at(in_the_way));
        ASSERT_FALSE(r) << in_the_way;
        EXPECT_EQ(r.error().message, "File exists (os error 17)") << in_the_way;
    }

    // A private tree: every directory made gets the mode asked for, one that existed keeps its own.
    const mode_t old_mask = ::umask(022);
    ASSERT_TRUE(rt::files::create_dir_all(at("a/p/q"), 0700));
    ::umask(old_mask);
    const auto mode_of = [this](const char* name) {
        struct stat st {};
        EXPECT_EQ(::stat(at(name).c_str(), &st), 0) << name;
        return st.st_mode & 07777;
    };
    EXPECT_EQ(mode_of("a/p"), 0700u);
    EXPECT_EQ(mode_of("a/p/q"), 0700u);
    EXPECT_EQ(mode_of("a"), 0777u & ~static_cast<unsigned>(old_mask));
}

// The descriptor-level pieces the whole-file reads are made of, as a module that opens its own descriptors
// (the recordings reader) uses them.
TEST_F(Files, RegularSizeNamesWhatAnOpenDescriptorIs) {
    write_file(at("three"), "abc");
    fs::create_directory(at("dir"));
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    struct Case {
        std::string path;
        rt::files::DirectoryText directory;
        std::string want;
    };
    using rt::files::DirectoryText;
    const std::vector<Case> cases = {
        {at("three"), DirectoryText::os_error, "3 bytes"},
        {at("dir"), DirectoryText::os_error, "Is a directory (os error 21)"},
        {at("dir"), DirectoryText::not_regular, "not a regular file (a directory)"},
        {at("fifo"), DirectoryText::not_regular, "not a regular file (a FIFO)"},
        {"/dev/null", DirectoryText::os_error, "not a regular file (a character device)"},
    };
    for (const auto& c : cases) {
        const int fd = ::open(c.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0) << c.path;
        auto size = rt::files::regular_size(fd, c.directory);
        EXPECT_EQ(size ? std::to_string(*size) + " bytes" : size.error().message, c.want) << c.path;
        ::close(fd);
    }
    auto closed = rt::files::regular_size(-1, DirectoryText::os_error);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message, "Bad file descriptor (os error 9)");
}

TEST_F(Files, ReadToEndReadsWhatTheFileHoldsWhenReadAndWriteAllWritesEverything) {
    // More than one read's worth, so the loop goes round.
    std::string text(100000, '\0');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    const int out = ::open(at("f").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    ASSERT_TRUE(rt::files::write_all(out, text));

    const int in = ::open(at("f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(in, 0);
    ASSERT_EQ(::lseek(in, 10, SEEK_SET), 10);
    // The size seen first is only a hint: what was appended since is read too.
    ASSERT_TRUE(rt::files::write_all(out, "tail"));
    auto rest = rt::files::read_to_end(in, 16);
    ASSERT_TRUE(rest);
    EXPECT_EQ(*rest, text.substr(10) + "tail");

    // The limit holds for what is read, not for what the size said.
    ASSERT_EQ(::lseek(in, 0, SEEK_SET), 0);
    auto limited = rt::files::read_to_end(in, 0, 50000);
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error().message, "larger than 50000 bytes");
    ::close(in);
    ::close(out);

    // A descriptor open for reading only refuses the write.
    const int ro = ::open(at("f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(ro, 0);
    auto refused = rt::files::write_all(ro, "x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Bad file descriptor (os error 9)");
    ::close(ro);
}

}  // namespace
