#include "rt/files.hpp"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "rt/os.hpp"

namespace rt::files {

namespace {

// Symbolic links followed in one chain before the chain counts as a loop (the kernel's own limit).
constexpr int kMaxLinks = 40;

rt::Failure os_failure(int err) {
    return rt::Failure(os_error_text(err));
}

std::string directory_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// What a path names when it is not a regular file, for the operator who must fix it.
rt::Failure not_regular(mode_t mode) {
    const char* kind = "an unknown kind of file";
    if (S_ISDIR(mode)) kind = "a directory";
    if (S_ISFIFO(mode)) kind = "a FIFO";
    if (S_ISCHR(mode)) kind = "a character device";
    if (S_ISBLK(mode)) kind = "a block device";
    if (S_ISSOCK(mode)) kind = "a socket";
    return rt::Failure(std::string("not a regular file (") + kind + ")");
}

// `missing` is set when nothing exists at `path` (the failure then carries the operating system's text).
rt::Result<std::string> read_whole(const std::string& path, std::size_t max_bytes, bool& missing) {
    // Non-blocking, so that opening a FIFO without a writer returns at once instead of hanging start-up;
    // the kind of file is then checked on the descriptor itself, so nothing can be swapped in between.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) {
        missing = errno == ENOENT;
        return os_failure(errno);
    }
    RT_TRY(size, regular_size(fd.get(), DirectoryText::os_error));
    if (max_bytes != kNoLimit && size > max_bytes)
        return rt::fail("larger than " + std::to_string(max_bytes) + " bytes");
    return read_to_end(fd.get(), static_cast<std::size_t>(size), max_bytes);
}

}  // namespace

rt::Result<std::string> read_regular(const std::string& path, std::size_t max_bytes) {
    bool missing = false;
    return read_whole(path, max_bytes, missing);
}

rt::Result<std::optional<std::string>> read_regular_if_exists(const std::string& path,
                                                              std::size_t max_bytes) {
    bool missing = false;
    auto text = read_whole(path, max_bytes, missing);
    if (missing) return std::optional<std::string>();
    if (!text) return std::move(text.error());
    return std::optional<std::string>(std::move(*text));
}

std::string temp_path_for(std::string_view path) {
    const auto slash = path.rfind('/');
    const std::size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
    const std::string_view name = path.substr(name_start);
    // The extension is what follows the last dot of the name; a leading dot starts no extension.
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || name == "..") return std::string(path) + ".json.tmp";
    return std::string(path.substr(0, name_start + dot)) + ".json.tmp";
}

rt::Result<std::string> resolve_links(const std::string& path) {
    std::string current = path;
    for (int i = 0; i <= kMaxLinks; ++i) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0) {
            // The end of the chain does not exist yet: the replace creates it there.
            if (errno == ENOENT) return current;
            return os_failure(errno);
        }
        if (!S_ISLNK(st.st_mode)) return current;
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
        ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
        if (n < 0) return os_failure(errno);
        // Changed while being read (longer than lstat said): look again.
        if (static_cast<std::size_t>(n) == target.size()) continue;
        target.resize(static_cast<std::size_t>(n));
        if (target.starts_with('/') || current.find('/') == std::string::npos) {
            current = std::move(target);
        } else {
            current.resize(current.rfind('/') + 1);
            current += target;
        }
    }
    return os_failure(ELOOP);
}

DirectoryCalls system_directory_calls() {
    return {
        [](const std::string& dir) { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); },
        [](int fd) { return ::fsync(fd); },
    };
}

Replacer system_replacer() {
    return [](const std::string& path, std::string_view text) { return replace_file(path, text); };
}

rt::Result<Replaced> replace_file(const std::string& path, std::string_view text,
                                  const DirectoryCalls& calls) {
    // Through a symbolic link the operator meant the file it points at: replacing the link itself would
    // leave the target with the old data.
    RT_TRY(target, resolve_links(path));
    const std::string tmp = temp_path_for(target);
    // A fresh file every time: whatever lies at the temporary path (an earlier leftover, a link planted
    // there) is removed rather than written through, and the new file gets exactly mode 0600.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return os_failure(errno);
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return os_failure(errno);
    // Until the text is whole on disk a failure removes the file made above: a partial copy left behind
    // would hold on to the space that a full disk lacks, and nothing could use it. A complete copy whose
    // rename fails stays where it is, for the operator.
    auto abandon = [&tmp, &fd](rt::Failure why) {
        if (fd.get() >= 0) (void)fd.close();
        (void)::unlink(tmp.c_str());
        return why;
    };
    if (::fchmod(fd.get(), 0600) != 0) return abandon(os_failure(errno));
    if (auto written = write_all(fd.get(), text); !written) return abandon(std::move(written.error()));
    // On stable storage before it replaces the old file, so a crash leaves the old or the new file whole.
    if (::fsync(fd.get()) != 0) return abandon(os_failure(errno));
    if (fd.close() != 0) return abandon(os_failure(errno));
    if (::rename(tmp.c_str(), target.c_str()) != 0) return os_failure(errno);
    // The rename itself lives in the directory. From here on the file holds the new text whatever happens,
    // so a failure no longer undoes the replace: it only leaves the rename's durability in doubt.
    Fd dir(calls.open(directory_of(target)));
    if (dir.get() < 0) {
        const int err = errno;
        return Replaced{rt::Failure("could not open the directory to flush it: " + os_error_text(err))};
    }
    if (calls.sync(dir.get()) != 0) {
        const int err = errno;
        return Replaced{rt::Failure("could not flush the directory: " + os_error_text(err))};
    }
    return Replaced{};
}

rt::Result<void> create_dir_all(const std::string& path, mode_t mode) {
    if (path.empty()) return os_failure(ENOENT);
    std::string partial;
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (partial.empty() || partial == "/") continue;
        if (::mkdir(partial.c_str(), mode) == 0) continue;
        int err = errno;
        struct stat st {};
        if (err == EEXIST && ::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        return os_failure(err);
    }
    return {};
}

rt::Result<std::uint64_t> regular_size(int fd, DirectoryText directory) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return os_failure(errno);
    if (S_ISDIR(st.st_mode) && directory == DirectoryText::os_error) return os_failure(EISDIR);
    if (!S_ISREG(st.st_mode)) return not_regular(st.st_mode);
    return static_cast<std::uint64_t>(st.st_size);
}

rt::Result<std::string> read_to_end(int fd, std::size_t size_hint, std::size_t max_bytes) {
    std::string out;
    out.reserve(size_hint);
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_failure(errno);
        }
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
        if (max_bytes != kNoLimit && out.size() > max_bytes)
            return rt::fail("larger than " + std::to_string(max_bytes) + " bytes");
    }
}

rt::Result<void> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_failure(errno);
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace rt::files
