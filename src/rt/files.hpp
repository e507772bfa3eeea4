// The files an operator hands the relay (secrets, the broker store, the share-link file): whole-file reads
// that never block and never swallow more than a regular file holds, and the durable atomic replace that
// every store file is saved with.
//
// Failure texts (the message of the rt::Failure; callers put it after their own context):
//   - the operating system's text, as rt::os_error_text gives it ("No such file or directory (os error 2)");
//   - "not a regular file (a FIFO)", "(a character device)", "(a block device)", "(a directory)",
//     "(a socket)": the path (or descriptor) names something that is not a plain file;
//   - "larger than N bytes": a read with a limit found more than N bytes.
// No locks; every function blocks the calling thread (run it where blocking is allowed: rt::blocking, or
// start-up).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unistd.h>
#include <utility>

#include "rt/failure.hpp"

namespace rt::files {

// A descriptor closed when it goes out of scope (a negative one holds nothing).
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes now and reports the result (a failed close can mean lost data).
    int close() { return ::close(std::exchange(fd_, -1)); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Gives the descriptor up without closing it (to an owner that closes it itself).
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

// No limit on the size of a read.
inline constexpr std::size_t kNoLimit = static_cast<std::size_t>(-1);

// The whole regular file at `path` (a symbolic link is followed). The open never waits on a FIFO or a
// device: the descriptor is opened non-blocking and must then show a regular file. A file that holds (or,
// while it is being read, grows to) more than `max_bytes` is refused.
rt::Result<std::string> read_regular(const std::string& path, std::size_t max_bytes = kNoLimit);
// The same, but none when nothing exists at `path`.
rt::Result<std::optional<std::string>> read_regular_if_exists(const std::string& path,
                                                              std::size_t max_bytes = kNoLimit);

// "dir/name.ext" -> "dir/name.json.tmp"; a name without a dot gets ".json.tmp" appended.
std::string temp_path_for(std::string_view path);

// Where a replace of `path` writes: `path` itself, or, when it is a symbolic link (or a chain of them), the
// file the chain ends at (which need not exist yet). A relative link is taken relative to its own directory.
rt::Result<std::string> resolve_links(const std::string& path);

// What a replace leaves when it returns. A failure means no rename took place: the file at the path is as
// it was (the old text, or nothing). Success means the file holds the new text, and whoever reads it next
// (a restart included) gets that text; `unflushed` then tells that opening or flushing the directory failed
// after the rename, so only a crash of the machine or a power loss could still bring the old file back.
// Its texts: "could not open the directory to flush it: " or "could not flush the directory: ", followed by
// the operating system's text.
struct Replaced {
    std::optional<rt::Failure> unflushed;
};

// The two calls a replace makes on the directory after its rename; tests hand in ones that fail.
struct DirectoryCalls {
    std::function<int(const std::string& dir)> open;  // a descriptor (closed by the replace), or -1 and errno
    std::function<int(int fd)> sync;                  // 0, or -1 and errno
};
// open(2) read-only with O_DIRECTORY and fsync(2).
DirectoryCalls system_directory_calls();

// Replaces the file at `path` with `text` so that it is never seen half-written: written to the temporary
// path beside it (beside the link's target when `path` is a symbolic link, so the link stays and its target
// gets the text), mode 0600, a leftover temporary file or link there replaced; flushed to disk, renamed over
// the target, and the directory flushed (through `calls`). A temporary file that was written but not
// renamed is left in place.
rt::Result<Replaced> replace_file(const std::string& path, std::string_view text,
                                  const DirectoryCalls& calls = system_directory_calls());

// How a store writes its file: replace_file, or in tests one that fails on purpose.
using Replacer = std::function<rt::Result<Replaced>(const std::string& path, std::string_view text)>;
// replace_file with the system's directory calls, as a Replacer.
Replacer system_replacer();

// mkdir -p: each missing directory made with `mode` (less the umask; the default is the system's default
// permissions); an existing directory is accepted, anything else in the way is "File exists (os error 17)".
rt::Result<void> create_dir_all(const std::string& path, mode_t mode = 0777);

// How a directory found where a plain file was wanted is reported: as the operating system reports a read
// of one ("Is a directory (os error 21)", what operators of the configured files know), or as
// "not a regular file (a directory)" like every other kind of file.
enum class DirectoryText { os_error, not_regular };

// The size of the file open at `fd`, which must be a regular file; otherwise the texts above.
rt::Result<std::uint64_t> regular_size(int fd, DirectoryText directory);

// Everything from the descriptor's position to the end of the file, with `size_hint` bytes reserved first.
// The end is where reads end, not a size seen earlier: a file that grows while it is read is read on, and
// held to `max_bytes` as it grows ("larger than N bytes").
rt::Result<std::string> read_to_end(int fd, std::size_t size_hint, std::size_t max_bytes = kNoLimit);

// All of `data` written to the descriptor, however many writes that takes; the first failure ends it.
rt::Result<void> write_all(int fd, std::string_view data);

}  // namespace rt::files
