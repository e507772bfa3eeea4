/*
 * Records a remote desktop as a file of encrypted lines, and lists, reads and decrypts such files.
 * write_frames paints a batch of rectangles on a kept copy of the desktop and queues it; a thread
 * of the writer's own turns the rectangles into PNGs, JSON lines and encrypted lines. When the
 * queue is over its budget, batches are only painted, and the changed tiles are written once the
 * queue is empty. Reading goes through decode_recording for a whole file, or through
 * RecordingReader, whose scan finds the end before read_piece and decode_piece walk up to it.
 */
#include "rdp_recorder.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csetjmp>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <png.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <zlib.h>

#include "rt/clock.hpp"
#include "rt/encoding.hpp"
#include "rt/files.hpp"
#include "rt/log.hpp"
#include "rt/os.hpp"

namespace rdp_recorder {

namespace fs = std::filesystem;

namespace {

spdlog::logger& logger() {
    return rt::log::get("rdp_recorder");
}

constexpr std::string_view kInvalidFilename = "invalid recording filename";
// Directories and files are made for the owner alone; the process umask can narrow these modes but
// not widen them.
constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;
// A desktop's copy is kept in tiles of this size; a gap writes back the tiles it changed.
constexpr std::size_t kTile = 64;

rt::Failure os_failure(int err) {
    return rt::Failure(rt::os_error_text(err));
}

using rt::files::Fd;

// A directory below an open one, never through a symbolic link.
int open_dir_at(int parent, const char* name) {
    // O_NOFOLLOW covers the last path component only, which is why callers walk one level at a
    // time from the parent's descriptor: vault, then record. A directory renamed meanwhile cannot
    // divert a step already taken.
    return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Why opening `name` below `parent` failed: a symbolic link there (refused, which O_NOFOLLOW reports as
// ELOOP or, for a directory, ENOTDIR) is named as such.
rt::Failure open_failure(int parent, const std::string& name, int err) {
    struct stat st {};
    // A plain file in a directory's place gives ENOTDIR as well, so the entry itself is looked at
    // before the message calls it a link. Failing that, the `err` passed in is reported, since
    // fstatat may have changed errno.
    if ((err == ELOOP || err == ENOTDIR) && ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode))
        return rt::Failure(name + " is a symbolic link, which is not followed");
    return os_failure(err);
}

// The directory `name` below `parent`, made when missing; a symbolic link there is refused.
rt::Result<Fd> make_dir_at(int parent, const std::string& name) {
    // An entry that exists is no error here, whatever it is: the open that follows accepts only a
    // real directory. Two writers can thus make the same vault directory at once, the second one
    // getting EEXIST.
    if (::mkdirat(parent, name.c_str(), kDirMode) != 0 && errno != EEXIST) return os_failure(errno);
    Fd d(open_dir_at(parent, name.c_str()));
    if (!d) return open_failure(parent, name, errno);
    return d;
}

// Invalid UTF-8 replaced by U+FFFD, one per byte that starts no valid sequence.
std::string lossy_utf8(std::string_view s) {
    if (rt::is_valid_utf8(s)) return std::string(s);
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        // The lead byte's high bits give the length, and 0 stands for a byte that can start
        // nothing. For the bytes 61 E2 82 7A: 61 is kept, E2 asks for three bytes but E2 82 7A is
        // invalid, so E2 and then 82 each become U+FFFD, and 7A is kept.
        std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        if (len != 0 && i + len <= s.size() && rt::is_valid_utf8(s.substr(i, len))) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            out += "\xef\xbf\xbd";
            ++i;
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------------
// PNG

// Level 1 with the "sub" filter: measured on desktop content (bench/recording_bench.cpp) it costs a fraction
// of libpng's default (level 6, adaptive filters) for files about a fifth larger; a recording of a busy
// desktop is CPU-bound, not disk-bound.
constexpr int kPngLevel = 1;
constexpr int kPngFilters = PNG_FILTER_SUB;

struct PngSink {
    std::string* out;
};

void png_write_to_string(png_structp png, png_bytep data, png_size_t len) {
    auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
    sink->out->append(reinterpret_cast<const char*>(data), len);
}
// Passed instead of null, because libpng would then use its own flush, which takes the io pointer
// for a FILE.
void png_flush_nothing(png_structp) {}
void png_error_jump(png_structp png, png_const_charp msg) {
    // libpng must not get control back after an error, so this ends in the jump to the setjmp in
    // png_encode_raw. The text is copied first, because `msg` may lie in a libpng frame that the
    // jump discards.
    auto* err = static_cast<std::string*>(png_get_error_ptr(png));
    if (err != nullptr) *err = msg;
    png_longjmp(png, 1);
}
void png_warning_ignore(png_structp, png_const_charp) {}

// libpng (and zlib beneath it) allocate and free a few hundred KiB for every image; for a 64x64 tile that
// cost twenty times the compression itself (fresh pages from the kernel each time). The blocks of the last
// images are kept per thread and handed out again for the same sizes.
struct BlockCache {
    // Bounds what a thread keeps: with 24 blocks held, the next one freed pushes out the oldest.
    // Sizes that are no longer asked for leave this way.
    static constexpr std::size_t kMax = 24;
    std::vector<std::pair<std::size_t, void*>> blocks;  // oldest first
    ~BlockCache() {
        for (auto& b : blocks) std::free(b.second);  // NOLINT(cppcoreguidelines-no-malloc)
    }
};
// One cache per thread needs no lock, and its destructor gives the blocks back when the thread
// ends.
thread_local BlockCache block_cache;

// The size is kept in front of the block, so a freed block knows its size.
constexpr std::size_t kBlockHeader = alignof(std::max_align_t);

// Looks from the newest block back for one of exactly the size asked for; a larger one is passed
// over. A reused block still holds the bytes of an earlier image, since, as with malloc, nothing
// is cleared.
png_voidp png_alloc_cached(png_structp, png_alloc_size_t size) {
    auto& blocks = block_cache.blocks;
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
        if (it->first == size) {
            void* p = it->second;
            // A reverse iterator's base() is one element further on, so next(it).base() is the
            // element `it` shows: for the last block, base() is end() and next(it).base() is that
            // block.
            blocks.erase(std::next(it).base());
            return static_cast<char*>(p) + kBlockHeader;
        }
    }
    void* p = std::malloc(size + kBlockHeader);  // NOLINT(cppcoreguidelines-no-malloc)
    if (p == nullptr) return nullptr;
    // The header is as long as the strictest alignment, 16 bytes on x86-64, so the address given
    // to libpng is aligned like malloc's own and a size_t fits in front of it. png_free_cached
    // steps back by the same amount.
    std::memcpy(p, &size, sizeof(size));
    return static_cast<char*>(p) + kBlockHeader;
}

void png_free_cached(png_structp, png_voidp ptr) {
    if (ptr == nullptr) return;
    void* p = static_cast<char*>(ptr) - kBlockHeader;
    std::size_t size = 0;
    std::memcpy(&size, p, sizeof(size));
    auto& blocks = block_cache.blocks;
    if (blocks.size() >= BlockCache::kMax) {
        std::free(blocks.front().second);  // NOLINT(cppcoreguidelines-no-malloc)
        blocks.erase(blocks.begin());
    }
    blocks.emplace_back(size, p);
}

// Plain data only between setjmp and the end: a longjmp must not skip a destructor.
bool png_encode_raw(const std::uint8_t* pixels, std::uint32_t w, std::uint32_t h, std::string* out,
                    std::string* err) {
    // The allocator pair is set at creation, so the buffers libpng gets for zlib come from the
    // cache too. `err` becomes the pointer that png_error_jump reads.
    png_structp png =
        png_create_write_struct_2(PNG_LIBPNG_VER_STRING, err, png_error_jump, png_warning_ignore, nullptr,
                                  png_alloc_cached, png_free_cached);
    if (png == nullptr) {
        *err = "out of memory";
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        *err = "out of memory";
        return false;
    }
    PngSink sink{out};
    png_bytep* rows = nullptr;
    // A libpng error in the calls below lands here with its message already in `err`. `out` may
    // then hold the beginning of an image, which encode_png drops with the failure.
    if (setjmp(png_jmpbuf(png))) {  // NOLINT(cert-err52-cpp): libpng reports errors only this way
        std::free(rows);            // NOLINT(cppcoreguidelines-no-malloc)
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, &sink, png_write_to_string, png_flush_nothing);
    png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, kPngLevel);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, kPngFilters);
    // NOLINTNEXTLINE(cppcoreguidelines-no-malloc): freed on both paths above and below
    rows = static_cast<png_bytep*>(std::malloc(sizeof(png_bytep) * h));
    if (rows == nullptr) png_error(png, "out of memory");
    // One pointer per row into the caller's pixels, which are packed without padding: in a
    // rectangle 64 wide, row 2 starts at 2 * 64 * 4 = 512. The pixels are not copied, so they must
    // stay alive until png_write_png has returned.
    for (std::uint32_t y = 0; y < h; ++y)
        rows[y] = const_cast<png_bytep>(pixels + static_cast<std::size_t>(y) * w * 4);  // NOLINT
    png_set_rows(png, info, rows);
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    std::free(rows);  // NOLINT(cppcoreguidelines-no-malloc)
    png_destroy_write_struct(&png, &info);
    return true;
}

rt::Result<void> check_rect(const rdp_wire::RectView& r) {
    // PNG has no image of width or height zero. paint relies on this test too, because it finds
    // the last tile with w - 1 and h - 1.
    if (r.w == 0 || r.h == 0)
        return rt::fail("PNG encoding failed: a " + std::to_string(r.w) + "x" + std::to_string(r.h) +
                        " rectangle has no pixels");
    // libpng gets only row pointers and reads w * h * 4 bytes through them, so the length must
    // match exactly: 64x64 needs 16384. The cast comes first because two uint16_t values multiply
    // as int, which 65535 * 65535 would overflow.
    if (r.data.size() != static_cast<std::size_t>(r.w) * r.h * 4)
        return rt::fail("PNG encoding failed: a " + std::to_string(r.w) + "x" + std::to_string(r.h) +
                        " rectangle needs " + std::to_string(static_cast<std::size_t>(r.w) * r.h * 4) +
                        " bytes, not " + std::to_string(r.data.size()));
    return {};
}

// ---------------------------------------------------------------------------------------------------------
// Lines

std::string header_json(std::uint16_t width, std::uint16_t height, std::int64_t ms,
                        const std::string& title) {
    rt::json::OJson h = rt::json::OJson::object();
    h["version"] = 1;
    h["type"] = kRecordingType;
    h["width"] = width;
    h["height"] = height;
    // Whole seconds, while the file name keeps the milliseconds: 1700000000123 gives 1700000000.
    h["timestamp"] = ms / 1000;
    h["title"] = title;
    return rt::json::dump(h);
}

// [t,x,y,w,h,"png"]: the number as JSON writes a double (shortest form that reads back, "1.0" for whole
// seconds), the PNG's base64 needs no escapes.
std::string frame_json(double t, const rdp_wire::RectView& r, std::string_view png) {
    // A 64x64 rectangle at (128, 0), one and a half seconds in, becomes [1.5,128,0,64,64,"..."].
    std::string out = "[";
    out += rt::json::OJson(t).dump();
    for (const std::uint16_t v : {r.x, r.y, r.w, r.h}) {
        out += ',';
        out += std::to_string(v);
    }
    out += ",\"";
    out += rt::base64_encode(rt::as_bytes(png));
    out += "\"]";
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Layout and names

rt::Result<fs::path> vault_dir(const fs::path& root, std::string_view vault_id) {
    // The path is built from the parsed UUID and not from the caller's text, so that text never
    // becomes part of a path itself.
    auto id = rt::Uuid::parse(vault_id);
    if (!id) return rt::fail(std::string(kInvalidVaultId));
    return root / id->to_string();
}

rt::Result<fs::path> record_dir(const fs::path& root, std::string_view vault_id, const rt::Uuid& record_id) {
    RT_TRY(vault, vault_dir(root, vault_id));
    return vault / record_id.to_string();
}

bool is_recording_name(std::string_view name) {
    // The size test asks for at least one digit before the suffix; without it the bare suffix
    // would pass, because all_of is true for an empty range. As the part in front is digits only,
    // a caller's name can bring in no slash.
    if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) return false;
    const auto digits = name.substr(0, name.size() - kSuffix.size());
    return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::int64_t started_at_ms(std::string_view name) {
    // The name must have passed is_recording_name: one shorter than the suffix would make the
    // subtraction wrap, and other characters would be counted as digits.
    const auto digits = name.substr(0, name.size() - kSuffix.size());
    std::int64_t v = 0;
    for (const char c : digits) {
        const int d = c - '0';
        // Tests before multiplying, so `v` cannot overflow. At 922337203685477580 a further digit
        // 7 still fits and gives the largest int64_t; with 8 the limit is 922337203685477579, and
        // the result is 0.
        if (v > (std::numeric_limits<std::int64_t>::max() - d) / 10) return 0;
        v = v * 10 + d;
    }
    return v;
}

rt::Result<std::string> encode_png(const rdp_wire::RectView& rect) {
    RT_TRY_VOID(check_rect(rect));
    std::string out;
    // A starting guess of a quarter of the raw size, 4352 bytes for a 64x64 tile; the string grows
    // if the image needs more.
    out.reserve(rect.data.size() / 4 + 256);
    std::string err;
    if (!png_encode_raw(rect.data.data(), rect.w, rect.h, &out, &err))
        return rt::fail("PNG encoding failed: " + err);
    return out;
}

// Writes the nonce, a dot, the ciphertext and a line feed. Both parts are base64, whose alphabet
// has neither dot nor line feed, so decode_line can split at the first dot and readers at line
// feeds.
rt::Result<void> write_encrypted_line(int fd, const credential_cache::Key& key,
                                      std::span<const std::uint8_t> plaintext) {
    const auto enc = credential_cache::encrypt(key, plaintext);
    std::string line = rt::base64_encode(enc.nonce);
    line += '.';
    line += rt::base64_encode(enc.ciphertext);
    line += '\n';
    // Remembers where the line begins, so that a write failing half way, on a full disk say, can
    // be cut back to whole lines. On a descriptor that cannot seek, lseek gives -1 and nothing is
    // cut. The cut's own result is ignored: the caller hears of the write failure.
    const off_t start = ::lseek(fd, 0, SEEK_CUR);
    auto written = rt::files::write_all(fd, line);
    if (!written && start >= 0) (void)!::ftruncate(fd, start);
    return written;
}

// ---------------------------------------------------------------------------------------------------------
// The writer

struct RecordingWriter::Impl {
    // One write_frames call, or one gap, on its way to the encoder. `rects` only point into the
    // bytes of `owner`, so the two must travel together.
    struct Batch {
        double t = 0;
        rdp_wire::SharedBatch owner;  // holds the bytes the rectangles show
        std::vector<rdp_wire::RectView> rects;
        std::size_t bytes = 0;
    };

    Fd file;
    fs::path file_path;
    credential_cache::Key key{};
    // Frame times count from here; open sets it once the header line is written.
    rt::Clock::time_point zero;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::size_t budget = 0;
    std::function<void()> before_batch;

    mutable std::mutex m;
    std::condition_variable wake;
    std::deque<Batch> queue;             // guarded by m
    std::size_t queued = 0;              // guarded by m: pixel bytes queued or being encoded
    bool stopping = false;               // guarded by m
    std::optional<rt::Failure> failure;  // guarded by m
    bool reported = false;               // guarded by m
    Stats stats;                         // guarded by m
    // The desktop as the batches handed in so far leave it (guarded by m), and the tiles a gap changed.
    std::vector<std::uint8_t> screen;
    std::size_t tiles_x = 0;
    std::size_t tiles_y = 0;
    std::vector<bool> dirty;
    // Set by write_frames when a batch does not fit, and cleared by run when it takes the gap.
    // While it is set, batches are painted and their tiles marked, but not queued. Guarded by m,
    // like the gap fields after it.
    bool behind = false;
    std::uint64_t gap_batches = 0;
    double gap_from = 0;
    double gap_to = 0;
    std::thread encoder;

    // Copies a rectangle to the kept screen, cut to the desktop, and with `mark` notes the tiles
    // it touches. Queued batches are painted too, without marks: a later gap copies whole tiles,
    // which must also show what those batches drew there. Under m.
    void paint(const rdp_wire::RectView& r, bool mark) {
        if (r.x >= width || r.y >= height) return;
        const std::size_t w = std::min<std::size_t>(r.w, width - r.x);
        const std::size_t h = std::min<std::size_t>(r.h, height - r.y);
        // Source rows are r.w pixels apart even when less is copied: on a desktop 1920 wide, a
        // rectangle at x 1900 with width 64 gives w = 20, so 80 bytes are taken from each row of
        // 256.
        for (std::size_t row = 0; row < h; ++row)
            std::memcpy(&screen[((r.y + row) * width + r.x) * 4], &r.data[row * r.w * 4], w * 4);
        if (!mark) return;
        // First and last tile touched, both included: x 100 with w 100 covers pixels 100 to 199,
        // so tiles 100 / 64 = 1 to 199 / 64 = 3. The minus one keeps a rectangle that ends on a
        // tile's edge out of the next tile.
        for (std::size_t ty = r.y / kTile; ty <= (r.y + h - 1) / kTile; ++ty)
            for (std::size_t tx = r.x / kTile; tx <= (r.x + w - 1) / kTile; ++tx)
                dirty[ty * tiles_x + tx] = true;
    }

    // The changed tiles of a gap as rectangles of the desktop (runs of tiles per tile row), in a batch of
    // their own. Under m.
    Batch take_gap() {
        std::vector<rdp_wire::RectPlace> places;
        for (std::size_t ty = 0; ty < tiles_y; ++ty) {
            for (std::size_t tx = 0; tx < tiles_x;) {
                if (!dirty[ty * tiles_x + tx]) {
                    ++tx;
                    continue;
                }
                // The run takes in neighbouring changed tiles and clears their marks for the next
                // gap. Tiles 2, 3 and 4 changed in row 16 of a 1920x1080 desktop give x 128, y
                // 1024, width 5 * 64 - 128 = 192 and height min(1088, 1080) - 1024 = 56.
                std::size_t end = tx;
                while (end < tiles_x && dirty[ty * tiles_x + end]) dirty[ty * tiles_x + end++] = false;
                rdp_wire::RectPlace r;
                r.x = static_cast<std::uint16_t>(tx * kTile);
                r.y = static_cast<std::uint16_t>(ty * kTile);
                r.w = static_cast<std::uint16_t>(std::min<std::size_t>(end * kTile, width) - r.x);
                r.h = static_cast<std::uint16_t>(std::min<std::size_t>((ty + 1) * kTile, height) - r.y);
                r.length = static_cast<std::size_t>(r.w) * r.h * 4;
                places.push_back(r);
                tx = end;
            }
        }
        // A desktop has far fewer tiles than a batch holds rectangles.
        Batch b;
        // The screen shows the last batch merged into the gap, so the lines carry that batch's
        // time.
        b.t = gap_to;
        auto buffer = std::make_shared<rdp_wire::BatchBuffer>();
        // Sized for all rectangles before the first is added, as the spans in b.rects point into
        // this buffer and it must not be reallocated. The pixels are copied because write_frames
        // goes on painting the screen while the batch is encoded without the lock.
        buffer->resize(rdp_wire::batch_size(places));
        rdp_wire::BatchWriter writer(buffer->data(), places.size());
        for (const auto& r : places) {
            std::uint8_t* px = writer.add(r);
            for (std::size_t row = 0; row < r.h; ++row)
                std::memcpy(px + row * r.w * 4, &screen[((r.y + row) * width + r.x) * 4],
                            static_cast<std::size_t>(r.w) * 4);
            b.rects.emplace_back(std::span<const std::uint8_t>(px, r.length), r.x, r.y, r.w, r.h);
            b.bytes += r.length;
        }
        b.owner = std::move(buffer);
        return b;
    }

    // Runs on the encoder thread without the lock. The first rectangle that fails ends the batch;
    // lines already written stay in the file.
    rt::Result<void> write_batch(const Batch& b) {
        for (const auto& r : b.rects) {
            RT_TRY(png, encode_png(r));
            const std::string line = frame_json(b.t, r, png);
            RT_TRY_VOID(write_encrypted_line(file.get(), key, rt::as_bytes(line)));
        }
        return {};
    }

    // The encoder thread's loop. The queue goes first, then a gap, and stopping ends it only when
    // neither is left, so closing the writer still writes what was handed in, unless a failure
    // came before. Because nothing is queued while `behind` is set, the gap is later than the
    // batches in the queue, and the lines keep their time order.
    void run() {
        std::unique_lock lk(m);
        for (;;) {
            wake.wait(lk, [this] { return !queue.empty() || behind || stopping; });
            Batch b;
            bool gap = false;
            if (!queue.empty()) {
                b = std::move(queue.front());
                queue.pop_front();
            } else if (behind) {
                // Taking the gap and clearing `behind` happen under one hold of the lock, so the
                // next batch is either part of this gap or queued after it. The gap's bytes count
                // in `queued` without a budget test.
                b = take_gap();
                queued += b.bytes;
                gap = true;
                behind = false;
                ++stats.gaps;
                stats.coalesced_batches += gap_batches;
                logger().warn(
                    "recording {} fell behind: {} batch(es) from {} s to {} s were written as the screen at "
                    "{} s "
                    "({} rectangle(s))",
                    rt::log::esc(file_path.string()), gap_batches, gap_from, gap_to, gap_to, b.rects.size());
            } else {
                break;  // stopping, and everything is written
            }
            // After a failure, batches are still taken off and their bytes released, but nothing
            // more is written; the thread can reach its end and the destructor's join returns.
            const bool failed = failure.has_value();
            lk.unlock();
            rt::Result<void> r;
            if (!failed) {
                if (before_batch) before_batch();
                // Nothing may escape this thread (it would end the process): memory exhaustion or a broken
                // cipher stops the recording like a write failure.
                try {
                    r = write_batch(b);
                } catch (const std::exception& e) {
                    r = rt::fail(std::string("recording stopped: ") + e.what());
                }
            }
            lk.lock();
            // Until here the batch in work counts, so `queued` at 0 means that nothing waits and
            // nothing is being encoded, which write_frames uses to accept a batch of any size.
            queued -= b.bytes;
            if (!r && !failure) failure = r.error();
            if (!failed && r) {
                // A gap was counted when it was taken, so `batches` has only those written as they
                // came. Lines are added for whole batches: those of a batch that failed part way
                // are not in the count.
                if (!gap) ++stats.batches;
                stats.lines += b.rects.size();
            }
        }
    }
};

RecordingWriter::RecordingWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Blocks until the encoder has worked off the queue and a pending gap. `stopping` is set under the
// lock, so the thread cannot miss it between testing its condition and going to sleep.
RecordingWriter::~RecordingWriter() {
    {
        std::lock_guard lk(impl_->m);
        impl_->stopping = true;
    }
    impl_->wake.notify_all();
    impl_->encoder.join();
    // After the join no other thread uses the Impl, so no lock is needed. A failure that
    // write_frames did not get to return would otherwise go unheard.
    if (impl_->failure && !impl_->reported)
        logger().error("recording {} stopped: {}", rt::log::esc(impl_->file_path.string()),
                       impl_->failure->message);
}

const fs::path& RecordingWriter::path() const {
    return impl_->file_path;
}

RecordingWriter::Stats RecordingWriter::stats() const {
    std::lock_guard lk(impl_->m);
    return impl_->stats;
}

rt::Result<std::unique_ptr<RecordingWriter>> RecordingWriter::open(
    const fs::path& root, const std::string& vault_id, const rt::Uuid& record_id, std::uint16_t width,
    std::uint16_t height, const std::string& title, const std::string& passphrase) {
    return open(root, vault_id, record_id, width, height, title, passphrase, Options{});
}

rt::Result<std::unique_ptr<RecordingWriter>> RecordingWriter::open(
    const fs::path& root, const std::string& vault_id, const rt::Uuid& record_id, std::uint16_t width,
    std::uint16_t height, const std::string& title, const std::string& passphrase, Options options) {
    auto vault = rt::Uuid::parse(vault_id);
    if (!vault) return rt::fail(std::string(kInvalidVaultId));
    // The root is an operator's path: links in it are followed.
    RT_TRY_VOID(rt::files::create_dir_all(root.string(), kDirMode));
    Fd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd) return os_failure(errno);
    RT_TRY(vault_fd, make_dir_at(root_fd.get(), vault->to_string()));
    RT_TRY(record_fd, make_dir_at(vault_fd.get(), record_id.to_string()));

    // A name that is taken (another recording of this record in the same millisecond) is never reused: the
    // next free millisecond is.
    std::int64_t ms = rt::now_ms();
    Fd file;
    std::string name;
    // O_EXCL makes the open fail with EEXIST when the name is there, even as a symbolic link. If
    // 1700000000123 is taken, 1700000000124 is tried, and so on; another error, or the 10001st
    // name being taken, ends the search. `ms` keeps the value that was free, so the header's
    // timestamp agrees with the name.
    for (int attempt = 0;; ++attempt, ++ms) {
        name = std::to_string(ms) + std::string(kSuffix);
        file =
            Fd(::openat(record_fd.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode));
        if (file) break;
        if (errno != EEXIST || attempt >= 10000) return os_failure(errno);
    }

    auto impl = std::make_unique<Impl>();
    impl->file_path = root / vault->to_string() / record_id.to_string() / name;
    // A random salt per file gives the recording a key of its own. It is written first and
    // unencrypted, because a reader needs it to derive the key for the lines that follow, the
    // header being the first of them.
    const auto salt = rt::random_array<16>();
    impl->key = credential_cache::derive_key(passphrase, salt);
    RT_TRY_VOID(rt::files::write_all(file.get(), rt::base64_encode(salt) + "\n"));
    const std::string header = header_json(width, height, ms, title);
    RT_TRY_VOID(write_encrypted_line(file.get(), impl->key, rt::as_bytes(header)));

    impl->file = std::move(file);
    impl->zero = rt::Clock::now();
    impl->width = width;
    impl->height = height;
    const std::size_t frame = static_cast<std::size_t>(width) * height * 4;
    // Room for two full frames, but at least 16 MiB: 1920x1080 has 8294400 bytes a frame and gets
    // 16777216, while 3840x2160 has 33177600 and gets 66355200. A queue_budget of 0 asks for this
    // default.
    impl->budget =
        options.queue_budget != 0 ? options.queue_budget : std::max<std::size_t>(16 << 20, 2 * frame);
    impl->before_batch = std::move(options.before_batch);
    impl->screen.assign(frame, 0);
    // Rounded up, so a partial tile at the edge counts: 1080 rows give (1080 + 63) / 64 = 17
    // tiles, the last one 56 rows high.
    impl->tiles_x = (width + kTile - 1) / kTile;
    impl->tiles_y = (height + kTile - 1) / kTile;
    impl->dirty.assign(impl->tiles_x * impl->tiles_y, false);
    // The thread starts last, when the fields it reads are set. It holds the plain address of the
    // Impl, which does not change when the unique_ptr moves into the writer; the destructor joins
    // the thread before the Impl goes.
    Impl* raw = impl.get();
    impl->encoder = std::thread([raw] { raw->run(); });
    return std::unique_ptr<RecordingWriter>(new RecordingWriter(std::move(impl)));
}

// Hands a batch over without waiting for its encoding: a full queue turns into a gap, not into a
// delay for the caller. An encoder failure shows at a later call, so success here does not mean
// that the batch is on disk.
rt::Result<void> RecordingWriter::write_frames(rdp_wire::SharedBatch batch) {
    Impl& s = *impl_;
    const double t = std::chrono::duration<double>(rt::Clock::now() - s.zero).count();
    auto rects = batch ? rdp_wire::rects_of(batch->bytes()) : std::vector<rdp_wire::RectView>{};
    // The rectangles up to the first one the encoder would refuse.
    std::optional<rt::Failure> refused;
    std::size_t n = 0;
    // With rectangles A, B and C of which B is bad, A is recorded, C is dropped, and the failure
    // for B is returned at the end.
    for (; n < rects.size(); ++n) {
        auto ok = check_rect(rects[n]);
        if (!ok) {
            refused = ok.error();
            break;
        }
    }
    Impl::Batch b;
    b.t = t;
    {
        std::lock_guard lk(s.m);
        // The failure stays set, so later calls return it again. `reported` keeps the destructor
        // from logging what the caller has already been told.
        if (s.failure) {
            s.reported = true;
            return *s.failure;
        }
    }
    if (n == 0) {
        if (refused) return *refused;
        return {};
    }
    for (std::size_t i = 0; i < n; ++i) b.bytes += rects[i].data.size();
    // The batch itself goes to the encoder (no copy of its pixels); it is dropped unused when the encoder
    // is behind.
    rects.resize(n);
    bool queue_it = false;
    {
        std::lock_guard lk(s.m);
        // A batch is taken whatever its size when nothing is pending, or one above the budget
        // could never be queued. With a budget of 16777216 and frames of 8294400, a second frame
        // fits (16588800) and a third (24883200) opens a gap. Once behind, batches join the gap
        // even if there is room again, which keeps the times in order.
        queue_it = !s.behind && (s.queued == 0 || s.queued + b.bytes <= s.budget);
        // Painted before `rects` is moved away, and under the same lock as the decision, so run
        // cannot take a gap between the two.
        for (std::size_t i = 0; i < n; ++i) s.paint(rects[i], !queue_it);
        if (queue_it) {
            b.owner = std::move(batch);
            b.rects = std::move(rects);
            s.queued += b.bytes;
            s.queue.push_back(std::move(b));
        } else {
            if (!s.behind) {
                s.behind = true;
                s.gap_batches = 0;
                s.gap_from = t;
            }
            ++s.gap_batches;
            s.gap_to = t;
        }
    }
    s.wake.notify_one();
    if (refused) return *refused;
    return {};
}

// ---------------------------------------------------------------------------------------------------------
// Listing

rt::json::OJson RecordingMeta::to_json() const {
    rt::json::OJson j = rt::json::OJson::object();
    j["record_id"] = record_id;
    j["filename"] = filename;
    j["started_at_ms"] = started_at_ms;
    j["size_bytes"] = size_bytes;
    return j;
}

std::string recordings_json(const std::vector<RecordingMeta>& list) {
    rt::json::OJson arr = rt::json::OJson::array();
    for (const auto& m : list) arr.push_back(m.to_json());
    return rt::json::dump(arr);
}

namespace {

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// The entries of an open directory (the descriptor is taken over), "." and ".." left out.
rt::Result<void> each_entry(Fd fd, const std::function<rt::Result<void>(const dirent&)>& fn) {
    // fdopendir takes the descriptor over only when it succeeds; until then `fd` still owns it and
    // closes it on the failure path.
    Dir dir(::fdopendir(fd.get()));
    if (!dir) return os_failure(errno);
    (void)fd.release();  // the stream owns it now
    for (;;) {
        // readdir returns null both at the end and on an error, and errno alone tells them apart.
        // It is cleared on each round because `fn` may have left a value in it.
        errno = 0;
        const dirent* e = ::readdir(dir.get());
        if (e == nullptr) {
            if (errno != 0) return os_failure(errno);
            return {};
        }
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        RT_TRY_VOID(fn(*e));
    }
}

}  // namespace

rt::Result<std::vector<RecordingMeta>> list_recordings(const fs::path& root, std::string_view vault_id) {
    auto vault = rt::Uuid::parse(vault_id);
    if (!vault) return rt::fail(std::string(kInvalidVaultId));
    std::vector<RecordingMeta> out;
    Fd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd) {
        // A missing root or vault directory means that there are no recordings: an empty list, not
        // a failure.
        if (errno == ENOENT) return out;
        return os_failure(errno);
    }
    const std::string vault_name = vault->to_string();
    Fd vault_fd(open_dir_at(root_fd.get(), vault_name.c_str()));
    if (!vault_fd) {
        if (errno == ENOENT) return out;
        return open_failure(root_fd.get(), vault_name, errno);
    }
    // The number is kept because vault_fd is moved into each_entry below; the directory stream
    // then holds the same descriptor open while each_record is called.
    const int vfd = vault_fd.get();
    auto each_record = [&out, vfd](const dirent& e) -> rt::Result<void> {
        bool is_dir = e.d_type == DT_DIR;
        // Some file systems do not fill in d_type. The entry is then looked up without following a
        // link, so symbolic links are left out either way.
        if (e.d_type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(vfd, e.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return os_failure(errno);
            is_dir = S_ISDIR(st.st_mode);
        }
        if (!is_dir) return {};
        // The lossy form is for the result, which goes into JSON; opening uses the raw bytes of
        // d_name.
        const std::string record = lossy_utf8(e.d_name);
        Fd rec(open_dir_at(vfd, e.d_name));
        if (!rec) return {};  // unreadable record directories are left out
        const int rfd = rec.get();
        auto each_file = [&out, &record, rfd](const dirent& f) -> rt::Result<void> {
            std::string name = lossy_utf8(f.d_name);
            if (!is_recording_name(name)) return {};
            struct stat st {};
            if (::fstatat(rfd, f.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return os_failure(errno);
            const std::int64_t started = started_at_ms(name);
            out.push_back(
                RecordingMeta{record, std::move(name), started, static_cast<std::uint64_t>(st.st_size)});
            return {};
        };
        return each_entry(std::move(rec), each_file);
    };
    RT_TRY_VOID(each_entry(std::move(vault_fd), each_record));
    // Newest first; recordings with the same start keep the order they were read in. A name whose
    // number overflows has start 0 and comes last.
    std::stable_sort(out.begin(), out.end(), [](const RecordingMeta& a, const RecordingMeta& b) {
        return a.started_at_ms > b.started_at_ms;
    });
    return out;
}

// ---------------------------------------------------------------------------------------------------------
// Reading

namespace {

// The descriptor of <root>/<vault>/<record>/<filename>, opened as read_recording_file tells.
rt::Result<std::optional<Fd>> open_recording(const fs::path& root, std::string_view vault_id,
                                             const rt::Uuid& record_id, std::string_view filename) {
    auto vault = rt::Uuid::parse(vault_id);
    if (!vault) return rt::fail(std::string(kInvalidVaultId));
    if (!is_recording_name(filename)) return rt::fail(std::string(kInvalidFilename));
    // ENOENT at any level means that there is no such recording and gives an empty optional. Other
    // errors, such as a symbolic link below the root, are failures.
    auto missing = [](int parent, const std::string& name, int err) -> rt::Result<std::optional<Fd>> {
        if (err == ENOENT) return std::optional<Fd>();
        return open_failure(parent, name, err);
    };
    Fd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd) return missing(AT_FDCWD, root.string(), errno);
    const std::string vault_name = vault->to_string();
    Fd vault_fd(open_dir_at(root_fd.get(), vault_name.c_str()));
    if (!vault_fd) return missing(root_fd.get(), vault_name, errno);
    const std::string record_name = record_id.to_string();
    Fd record_fd(open_dir_at(vault_fd.get(), record_name.c_str()));
    if (!record_fd) return missing(vault_fd.get(), record_name, errno);
    const std::string name(filename);
    // O_NONBLOCK matters if a FIFO has this name: opening one for reading would otherwise wait for
    // a writer. This way it opens at once and is refused below as not a regular file.
    Fd file(::openat(record_fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) return missing(record_fd.get(), name, errno);
    if (auto regular = rt::files::regular_size(file.get(), rt::files::DirectoryText::not_regular); !regular)
        return std::move(regular.error());
    return std::optional<Fd>(std::move(file));
}

// Reads up to `size` bytes at `offset` (fewer only at the end of the file).
rt::Result<std::size_t> read_at(int fd, char* buf, std::size_t size, std::uint64_t offset) {
    // One pread may return less than asked or be interrupted by a signal; going on until the count
    // is reached lets callers take a short result as the end of the file. The descriptor's own
    // position is left alone.
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, buf + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_failure(errno);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

// The file key from the salt line: decode_recording's checks and texts.
rt::Result<credential_cache::Key> salt_key(std::string_view line, const DeriveKey& derive) {
    const auto salt = rt::base64_decode(line);
    if (!salt) return rt::fail("recording salt is not valid base64");
    if (salt->size() != credential_cache::Salt{}.size())
        return rt::fail("recording salt has the wrong length");
    // Comes last, so a damaged salt line fails without `derive` being called.
    return derive(*salt);
}

// One encrypted line (without its line feed) decrypted, its plaintext and a line feed appended to `out`
// when set.
rt::Result<std::size_t> decode_line(const credential_cache::Key& key, std::string_view line,
                                    std::string* out) {
    const auto dot = line.find('.');
    if (dot == std::string_view::npos) return rt::fail("malformed encrypted recording line");
    const auto nonce_bytes = rt::base64_decode(line.substr(0, dot));
    if (!nonce_bytes) return rt::fail("recording nonce is not valid base64");
    credential_cache::Nonce nonce{};
    if (nonce_bytes->size() != nonce.size()) return rt::fail("recording nonce has the wrong length");
    std::copy(nonce_bytes->begin(), nonce_bytes->end(), nonce.begin());
    const auto ciphertext = rt::base64_decode(line.substr(dot + 1));
    if (!ciphertext) return rt::fail("recording ciphertext is not valid base64");
    auto plain = credential_cache::decrypt(key, nonce, *ciphertext);
    if (!plain)
        return rt::fail(
            "recording decryption failed \xe2\x80\x94 wrong RELAY_BROKER_CACHE_PASSPHRASE or corrupted "
            "file");
    const std::string_view text = rt::as_text(*plain);
    if (!rt::is_valid_utf8(text)) return rt::fail("decrypted recording line was not valid UTF-8");
    if (out != nullptr) {
        out->append(text);
        *out += '\n';
    }
    // The line feed is counted even when `out` is null, so a pass that only counts gives the size
    // the body will have.
    return text.size() + 1;
}

// The next line of `rest` (without its line feed, and without a carriage return before it), taken off it.
std::string_view take_line(std::string_view& rest) {
    // Without a line feed, substr(0, npos) gives the whole rest, which then becomes empty. From
    // "ab\r\ncd" the first call returns "ab" and leaves "cd"; the second returns "cd" and leaves
    // nothing.
    const auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

}  // namespace

rt::Result<std::optional<std::string>> read_recording_file(const fs::path& root, std::string_view vault_id,
                                                           const rt::Uuid& record_id,
                                                           std::string_view filename) {
    RT_TRY(opened, open_recording(root, vault_id, record_id, filename));
    if (!opened) return std::optional<std::string>();
    const Fd file = std::move(*opened);
    // A recording still being written may grow while it is read: read_to_end reads on past the size seen.
    RT_TRY(size, rt::files::regular_size(file.get(), rt::files::DirectoryText::not_regular));
    RT_TRY(bytes, rt::files::read_to_end(file.get(), static_cast<std::size_t>(size)));
    return std::optional<std::string>(std::move(bytes));
}

rt::Result<Decoded> decode_recording(std::string_view file, const DeriveKey& derive) {
    // Tested before the last line is cut off, so bad bytes in an unfinished line count as well;
    // RecordingReader::scan does the same.
    if (!rt::is_valid_utf8(file)) return rt::fail("recording file is not valid UTF-8");
    Decoded out;
    // An incomplete last line (a crash, or a writer in the middle of it) is not part of the recording yet.
    if (!file.empty() && file.back() != '\n') {
        const auto last = file.rfind('\n');
        // "S\nA\nB" becomes "S\nA\n". With no line feed at all nothing remains, and the file is
        // reported as empty below.
        file = last == std::string_view::npos ? std::string_view() : file.substr(0, last + 1);
        out.cut_off_last = true;
    }
    if (file.empty()) return rt::fail("recording file is empty");
    auto next_line = [&file]() {
        // Needs no test for a missing line feed: the text ends with one, and a line is taken only
        // while some text is left.
        const auto lf = file.find('\n');
        std::string_view line = file.substr(0, lf);
        file.remove_prefix(lf + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        return line;
    };
    RT_TRY(key, salt_key(next_line(), derive));
    // Base64 turns four characters into three bytes; as the nonces are counted in, this comes out
    // above what the body needs.
    out.body.reserve(file.size() / 4 * 3);
    while (!file.empty()) {
        RT_TRY_VOID(decode_line(key, next_line(), &out.body));
        ++out.lines;
    }
    return out;
}

rt::Result<Decoded> decode_recording(std::string_view file, std::string_view passphrase) {
    const std::string pass(passphrase);
    // Refers to the local `pass`, so it must not outlive this call.
    DeriveKey derive = [&pass](std::span<const std::uint8_t> salt) {
        return credential_cache::derive_key(pass, salt);
    };
    return decode_recording(file, derive);
}

rt::Result<std::optional<Decoded>> read_recording(const fs::path& root, std::string_view vault_id,
                                                  const rt::Uuid& record_id, std::string_view filename,
                                                  std::string_view passphrase) {
    RT_TRY(bytes, read_recording_file(root, vault_id, record_id, filename));
    if (!bytes) return std::optional<Decoded>();
    RT_TRY(decoded, decode_recording(*bytes, passphrase));
    return std::optional<Decoded>(std::move(decoded));
}

rt::Result<std::optional<RecordingReader>> RecordingReader::open(const fs::path& root,
                                                                 std::string_view vault_id,
                                                                 const rt::Uuid& record_id,
                                                                 std::string_view filename) {
    RT_TRY(opened, open_recording(root, vault_id, record_id, filename));
    if (!opened) return std::optional<RecordingReader>();
    // The reader takes over the descriptor as a plain number and closes it in its destructor.
    // scan() has to run before read_piece, which goes up to the end_ that scan sets.
    return std::optional<RecordingReader>(RecordingReader(opened->release()));
}

// Leaves -1 behind, so the emptied reader closes nothing. The fields are listed by hand here and
// in the assignment below, so a new one has to be added to both.
RecordingReader::RecordingReader(RecordingReader&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      end_(o.end_),
      offset_(o.offset_),
      cut_off_last_(o.cut_off_last_),
      piece_(std::move(o.piece_)),
      salt_done_(o.salt_done_),
      key_(o.key_),
      body_bytes_(o.body_bytes_),
      lines_(o.lines_) {}

RecordingReader& RecordingReader::operator=(RecordingReader&& o) noexcept {
    // Without this test, assigning a reader to itself would close the descriptor it goes on using.
    // For another reader, the descriptor held so far is closed first, or it would leak.
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
        end_ = o.end_;
        offset_ = o.offset_;
        cut_off_last_ = o.cut_off_last_;
        piece_ = std::move(o.piece_);
        salt_done_ = o.salt_done_;
        key_ = o.key_;
        body_bytes_ = o.body_bytes_;
        lines_ = o.lines_;
    }
    return *this;
}

RecordingReader::~RecordingReader() {
    if (fd_ >= 0) ::close(fd_);
}

// Reads the file once, a buffer at a time, to check its UTF-8 and find where the last whole line
// ends, so a bad file can be refused before decoding starts.
rt::Result<void> RecordingReader::scan() {
    // The UTF-8 check goes a buffer at a time; a character that a buffer's end cuts is checked with the next.
    std::string buf(kPiece, '\0');
    std::size_t carry = 0;
    std::uint64_t offset = 0;
    std::uint64_t last_lf = 0;  // after the last line feed seen
    bool any = false;
    for (;;) {
        RT_TRY(n, read_at(fd_, buf.data() + carry, buf.size() - carry, offset));
        if (n == 0) break;
        any = true;
        const std::size_t have = carry + n;
        const auto* b = reinterpret_cast<const unsigned char*>(buf.data());
        std::size_t cut = have;
        std::size_t back = 0;
        // Steps back over up to three continuation bytes to the lead byte of the last character,
        // which is held for the next round, complete or not. A buffer ending in E2 80 is cut
        // before E2 and carries 2 bytes; the next read lands right after them. At most four bytes
        // are carried.
        while (cut > 0 && back < 3 && (b[cut - 1] & 0xC0) == 0x80) {
            --cut;
            ++back;
        }
        if (cut > 0 && b[cut - 1] >= 0xC0) {
            --cut;
        } else {
            cut = have;  // no character left open (or stray continuation bytes, which fail the check)
        }
        if (!rt::is_valid_utf8(std::string_view(buf.data(), cut)))
            return rt::fail("recording file is not valid UTF-8");
        const auto lf = std::string_view(buf.data(), have).rfind('\n');
        // The buffer begins at offset - carry in the file. With offset 1000, carry 2 and a line
        // feed at index 10, buf[0] is byte 998, the line feed is byte 1008, and last_lf becomes
        // 1009.
        if (lf != std::string_view::npos) last_lf = offset - carry + lf + 1;
        std::memmove(buf.data(), buf.data() + cut, have - cut);
        offset += n;
        carry = have - cut;
    }
    // The character still held at the end of the file has had no check yet: a whole one passes,
    // one cut short does not.
    if (carry > 0 && !rt::is_valid_utf8(std::string_view(buf.data(), carry)))
        return rt::fail("recording file is not valid UTF-8");
    end_ = last_lf;
    // Bytes after the last line feed are an unfinished line, which end_ leaves out. A file without
    // a line feed has end_ at 0 and counts as empty, as in decode_recording.
    cut_off_last_ = any && offset != last_lf;
    if (end_ == 0) return rt::fail("recording file is empty");
    return {};
}

rt::Result<bool> RecordingReader::read_piece() {
    piece_.clear();
    if (offset_ >= end_) return false;
    // A piece ends at its last line feed; a line longer than a piece is read on until its line feed.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, end_ - offset_));
    // With pieces of 10 bytes and lines ending at offsets 6 and 18: the first call reads 10 bytes
    // and keeps 6. The second reads bytes 6 to 15, finds no line feed, asks for the 2 bytes left
    // before end_ and returns a piece of 12. The third returns false.
    for (;;) {
        const std::size_t had = piece_.size();
        piece_.resize(had + want);
        RT_TRY(n, read_at(fd_, piece_.data() + had, want, offset_ + had));
        piece_.resize(had + n);
        const auto lf = piece_.rfind('\n');
        if (lf != std::string::npos) {
            piece_.resize(lf + 1);
            // Moves on by whole lines only; bytes after the last line feed were cut from the piece
            // and are read again with the next one.
            offset_ += piece_.size();
            return true;
        }
        // The file shrank under us: what scan() saw is no longer there.
        if (n < want) return rt::fail("recording file changed while it was read");
        want = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, end_ - offset_ - piece_.size()));
        // end_ is reached without a line feed, although scan saw one just before it.
        if (want == 0) return rt::fail("recording file changed while it was read");
    }
}

rt::Result<void> RecordingReader::decode_piece(const DeriveKey& derive, std::string* out) {
    // A view into piece_, which must therefore stay unchanged until the loop is done and is
    // cleared only after it.
    std::string_view rest = piece_;
    if (!salt_done_ && !rest.empty()) {
        const std::string_view salt_line = take_line(rest);
        if (!key_) {
            RT_TRY(key, salt_key(salt_line, derive));
            key_ = key;
        }
        salt_done_ = true;
    }
    while (!rest.empty()) {
        RT_TRY(n, decode_line(*key_, take_line(rest), out));
        // The counts cover the lines after the salt, the header line included, and go on across
        // pieces until rewind.
        body_bytes_ += n;
        ++lines_;
    }
    piece_.clear();
    return {};
}

// Goes back to the first line for another pass, for instance one that counts and then one that
// delivers. end_ stays as scan found it, so lines added to the file since are not seen.
void RecordingReader::rewind() {
    offset_ = 0;
    piece_.clear();
    body_bytes_ = 0;
    lines_ = 0;
    // The salt line is read again but not taken: the key stays.
    salt_done_ = false;
}

}  // namespace rdp_recorder
