// Encrypted recordings of brokered RDP sessions: the directory layout under the recordings root, the writer
// that appends one encrypted line per changed rectangle, and the listing and decrypting reader of the same
// files.
//
// Layout: <root>/<vault UUID>/<record UUID>/<start milliseconds>.zrdprec, UUIDs in canonical lower-case
// hyphenated text. Directories are made 0700 and files 0600: a recording is screen content, and nothing but
// the relay has a reason to open it. A file is UTF-8 text, one line per line feed:
//
//   line 1    the file's 16-byte salt in base64
//   line 2    encrypted header {"version":1,"type":"zembrask-rdp-rec","width":…,"height":…,
//             "timestamp":<start seconds>,"title":"…"}
//   line 3…   one encrypted frame per rectangle [seconds since open, x, y, w, h, "<base64 PNG>"]
//
// An encrypted line is base64(12-byte nonce) "." base64(AES-256-GCM ciphertext with its tag) under the key
// that Argon2id derives from the broker cache passphrase and the salt, so every complete line decrypts on
// its own and a file can only grow by whole lines.
//
// The writer never holds up the session that feeds it: write_frames takes the batch and returns, and a
// thread of the writer's own encodes the PNGs and writes the lines, in order. What waits for that thread is
// bounded (RecordingWriter::Options::queue_budget). When the encoder falls behind by more than that, the
// batches that arrive are not queued but painted into the writer's copy of the desktop; once the queue has
// drained, the changed areas of that copy are written as the screen at the time of the last such batch, and
// the gap is logged at WARN ("recording {} fell behind: …"). The file then stays complete and readable and
// shows the right screen from there on; only the in-between states of the gap are left out.
//
// Logged (target zembrask_relay_server::rdp_recorder): WARN for a gap as above; ERROR "recording {} stopped:
// {}" for a write failure that no later write_frames call reported (it happened while the writer was being
// dropped).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "credential_cache.hpp"
#include "rdp_wire.hpp"
#include "rt/failure.hpp"
#include "rt/json.hpp"
#include "rt/uuid.hpp"

namespace rdp_recorder {

inline constexpr std::string_view kSuffix = ".zrdprec";
inline constexpr std::string_view kInvalidVaultId = "vault_id is not a valid UUID";
inline constexpr std::string_view kRecordingType = "zembrask-rdp-rec";

// <root>/<canonical vault UUID>, or kInvalidVaultId. Touches no file.
rt::Result<std::filesystem::path> vault_dir(const std::filesystem::path& root, std::string_view vault_id);
// vault_dir/<canonical record UUID>, or kInvalidVaultId. Touches no file.
rt::Result<std::filesystem::path> record_dir(const std::filesystem::path& root, std::string_view vault_id,
                                             const rt::Uuid& record_id);

// A recording file name: at least one ASCII digit, then ".zrdprec" (exact case), nothing else. Such a name
// holds no separator or dot sequence, so joined to a directory it stays inside it.
bool is_recording_name(std::string_view name);
// The digits before the suffix as milliseconds; 0 when they exceed the signed 64-bit range. For names that
// pass is_recording_name.
std::int64_t started_at_ms(std::string_view name);

// A PNG of the rectangle's pixels (8-bit RGBA, not interlaced, zlib level 1, "sub" filter: see the .cpp). A
// rectangle of zero width or height, or whose byte count is not 4 * w * h, is refused.
rt::Result<std::string> encode_png(const rdp_wire::RectView& rect);

// Encrypts `plaintext` under `key` with a fresh nonce and writes the whole line (nonce "." ciphertext line
// feed) to the descriptor; a line is built completely before any of it is written. A write that fails part
// way is cut back to where the line began, so the file never ends in a partial line of this writer's.
rt::Result<void> write_encrypted_line(int fd, const credential_cache::Key& key,
                                      std::span<const std::uint8_t> plaintext);

class RecordingWriter {
public:
    struct Options {
        // Pixel bytes that may wait for the encoder. 0: the larger of 16 MiB and two full desktops.
        std::size_t queue_budget = 0;
        // Called on the encoder's thread before each batch (tests hold the encoder back with it).
        std::function<void()> before_batch;
    };
    // What the writer did so far (for tests and benchmarks).
    struct Stats {
        std::uint64_t batches = 0;            // batches written as they came
        std::uint64_t lines = 0;              // frame lines written
        std::uint64_t gaps = 0;               // times the encoder fell behind
        std::uint64_t coalesced_batches = 0;  // batches of those gaps, written as a later screen
    };

    // Creates the record directory (and missing parents), a new file named after the wall clock's
    // milliseconds (the next millisecond when that name is taken: two recordings never share a file),
    // derives the file key (one Argon2id run) and writes the salt and header lines. Blocks: call it where
    // blocking is allowed. Failures: kInvalidVaultId before anything is created, or the operating system's
    // error (a partly written file stays).
    static rt::Result<std::unique_ptr<RecordingWriter>> open(const std::filesystem::path& root,
                                                             const std::string& vault_id,
                                                             const rt::Uuid& record_id, std::uint16_t width,
                                                             std::uint16_t height, const std::string& title,
                                                             const std::string& passphrase);
    static rt::Result<std::unique_ptr<RecordingWriter>> open(const std::filesystem::path& root,
                                                             const std::string& vault_id,
                                                             const rt::Uuid& record_id, std::uint16_t width,
                                                             std::uint16_t height, const std::string& title,
                                                             const std::string& passphrase, Options options);

    // Hands one encoded batch to the encoder and returns at once, sharing its bytes (kept until they are
    // written); every rectangle of the batch carries the time of this call. Fails with the encoder's refusal
    // of a rectangle (the rectangles before it are still recorded), or with the write failure that stopped
    // the encoder since the last call (disk full): after that the writer records nothing more and every call
    // fails the same way; drop it.
    rt::Result<void> write_frames(rdp_wire::SharedBatch batch);

    // Waits for everything handed in so far to be written (the screen of a gap included), then closes the
    // file.
    ~RecordingWriter();
    RecordingWriter(const RecordingWriter&) = delete;
    RecordingWriter& operator=(const RecordingWriter&) = delete;

    const std::filesystem::path& path() const;
    Stats stats() const;

    struct Impl;

private:
    explicit RecordingWriter(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------------------------------------
// Listing and reading

// One recording of a vault, as the listing answers it.
struct RecordingMeta {
    std::string record_id;  // the record directory's name as on disk (invalid UTF-8 replaced)
    std::string filename;
    std::int64_t started_at_ms = 0;
    std::uint64_t size_bytes = 0;  // of the directory entry, links not followed

    [[nodiscard]] rt::json::OJson to_json() const;
    bool operator==(const RecordingMeta&) const = default;
};

// The recordings of a vault, newest first (stable: equal start times keep the directory's order). A missing
// vault directory is an empty list; record directories that cannot be opened, entries that are not
// directories and names outside the name rule are left out; symbolic links below the root are never
// followed. Failures: kInvalidVaultId, or an error reading a directory or an entry's metadata.
rt::Result<std::vector<RecordingMeta>> list_recordings(const std::filesystem::path& root,
                                                       std::string_view vault_id);
std::string recordings_json(const std::vector<RecordingMeta>& list);

// The bytes of <root>/<vault>/<record>/<filename>, opened one directory at a time without following a
// symbolic link below the root (a link anywhere there is an error, never a way out of the root). None
// when the file or one of its directories does not exist. Failures: kInvalidVaultId, "invalid recording
// filename", the operating system's error, "not a regular file (…)".
rt::Result<std::optional<std::string>> read_recording_file(const std::filesystem::path& root,
                                                           std::string_view vault_id,
                                                           const rt::Uuid& record_id,
                                                           std::string_view filename);

// A decrypted recording: the plaintexts of lines 2, 3, … each followed by a line feed.
struct Decoded {
    std::string body;
    std::size_t lines = 0;      // lines in the body
    bool cut_off_last = false;  // the file ended in an incomplete line (no line feed), left out
};
// The file key for a salt (credential_cache::derive_key with the passphrase, or a stand-in in fuzzing).
using DeriveKey = std::function<credential_cache::Key(std::span<const std::uint8_t> salt)>;
// Decrypts a recording's bytes. The first damaged line ends it with one of the texts in the .cpp (invalid
// UTF-8, empty, bad salt, malformed line, bad nonce or ciphertext, a failed decryption); an incomplete last
// line is left out instead (cut_off_last). The key is derived once.
rt::Result<Decoded> decode_recording(std::string_view file, const DeriveKey& derive);
rt::Result<Decoded> decode_recording(std::string_view file, std::string_view passphrase);

// A recording decrypted a piece at a time, so that no answer holds a whole file: the checks and failure
// texts of decode_recording, in its order, over the file as it stood when scan() read it (a recording still
// being written grows by whole lines; what follows the last line feed scan() saw is never read). In order:
// open, scan (the whole file's UTF-8 and where its last complete line ends), then read_piece and
// decode_piece in turn until read_piece says the end; rewind starts again at the first frame line, the key
// kept. open, scan and read_piece block (call them where blocking is allowed); decode_piece derives the key
// the first time (one Argon2id run) and decrypts: a computation.
class RecordingReader {
public:
    // The complete lines read_piece reads at a time (a longer line is read whole).
    static constexpr std::size_t kPiece = std::size_t{1} << 20;

    // The file as read_recording_file finds it (the same failures; none when it does not exist).
    static rt::Result<std::optional<RecordingReader>> open(const std::filesystem::path& root,
                                                           std::string_view vault_id,
                                                           const rt::Uuid& record_id,
                                                           std::string_view filename);
    // Fails with "recording file is not valid UTF-8" or "recording file is empty".
    rt::Result<void> scan();
    // The file ended in an incomplete line (no line feed), left out.
    bool cut_off_last() const { return cut_off_last_; }
    // Reads the next complete lines; false at the end.
    rt::Result<bool> read_piece();
    // Decrypts the lines read_piece read, appending each plaintext and a line feed to `out` (nothing when
    // null: the lines are only checked); the first damaged line fails with decode_recording's text.
    rt::Result<void> decode_piece(const DeriveKey& derive, std::string* out);
    // The body bytes (plaintexts and line feeds) and lines decoded since open or the last rewind.
    std::uint64_t body_bytes() const { return body_bytes_; }
    std::size_t lines() const { return lines_; }
    void rewind();

    RecordingReader(RecordingReader&&) noexcept;
    RecordingReader& operator=(RecordingReader&&) noexcept;
    RecordingReader(const RecordingReader&) = delete;
    RecordingReader& operator=(const RecordingReader&) = delete;
    ~RecordingReader();

private:
    explicit RecordingReader(int fd) : fd_(fd) {}
    int fd_ = -1;
    std::uint64_t end_ = 0;     // after the last line feed
    std::uint64_t offset_ = 0;  // of the next line to read
    bool cut_off_last_ = false;
    std::string piece_;       // complete lines, each with its line feed
    bool salt_done_ = false;  // the first line was taken as the salt
    std::optional<credential_cache::Key> key_;
    std::uint64_t body_bytes_ = 0;
    std::size_t lines_ = 0;
};

// read_recording_file, then decode_recording with the passphrase. None when the file does not exist.
rt::Result<std::optional<Decoded>> read_recording(const std::filesystem::path& root,
                                                  std::string_view vault_id, const rt::Uuid& record_id,
                                                  std::string_view filename, std::string_view passphrase);

}  // namespace rdp_recorder
