// Recording costs: PNG encoding per 64x64 tile and per full 1024x768 frame (the recorder's settings beside
// libpng's defaults), the CPU that recording a full screen changing 10 times a second takes per second of
// session (the encoder thread included) and how long the session's own thread is held per batch, and the
// memory of downloading a 100 MiB recording (in-process: the route's read and decryption, then the body
// handed on and freed; RSS from /proc).
//
//   bench_recording_bench [seconds of session, default 5]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <png.h>
#include <random>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include "rdp_recorder.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Elapsed time as fractional milliseconds, so calls far shorter than a millisecond still give a
// usable number. The clock is steady: setting the system time during a run does not disturb it.
double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}
// User plus system time of the whole process, all threads together, so a difference of two
// readings also counts work done off the calling thread.
double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
// The field has to carry its colon, as in "VmRSS:", because the number is read right after the
// matched prefix. atol skips the padding and stops at the unit. A field that is not found gives 0.
long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
    return 0;
}
// Takes a copy, so sorting leaves the caller's samples in order. There must be at least one
// sample; with an even count the upper of the two middle ones is returned, such as index 25 of 50.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A desktop-like screen: a gradient background, flat windows and lines of "text", shifted by `phase` so
// every frame differs everywhere.
std::vector<std::uint8_t> desktop(int w, int h, int phase) {
    std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
    std::mt19937 rng(7);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
            const int yy = y + phase;
            const bool window = (x > 100 && x < 700 && y > 80 && y < 600);
            if (window) {
                // Ten of every 16 rows carry text and the other six are line spacing. At x=101,
                // y=81, phase 0 the row is 81 % 16 = 1 and the sum 707 + 1053 + 25 = 1785 leaves 3
                // modulo 11, so the pixel is dark.
                const bool text = (yy % 16) < 10 && ((x * 7 + yy * 13 + (yy / 16) * 5) % 11) < 4;
                p[0] = p[1] = p[2] = text ? 30 : 250;
            } else {
                // The cast wraps: x=1023 with phase 27 gives 262, stored as 6.
                p[0] = static_cast<std::uint8_t>((x + phase) / 4);
                p[1] = static_cast<std::uint8_t>(y / 3);
                p[2] = static_cast<std::uint8_t>(128 + ((x ^ y) & 15));
            }
            p[3] = 255;
        }
    }
    (void)rng;
    return px;
}

// The rectangle must lie wholly inside the screen, as nothing is checked here. Rows are copied one
// at a time because they are sw pixels apart in the source but packed in the result: the tile at
// 64,64 starts at byte (64 * 1024 + 64) * 4 = 262400.
rdp_wire::FrameRect crop(const std::vector<std::uint8_t>& screen, int sw, int x, int y, int w, int h) {
    rdp_wire::FrameRect r;
    r.x = static_cast<std::uint16_t>(x);
    r.y = static_cast<std::uint16_t>(y);
    r.w = static_cast<std::uint16_t>(w);
    r.h = static_cast<std::uint16_t>(h);
    r.data.resize(static_cast<std::size_t>(w) * h * 4);
    for (int row = 0; row < h; ++row)
        std::copy_n(&screen[(static_cast<std::size_t>(y + row) * sw + x) * 4], w * 4,
                    &r.data[static_cast<std::size_t>(row) * w * 4]);
    return r;
}

// libpng's defaults (level 6, adaptive filters), for comparison.
std::size_t png_default_size(const rdp_wire::FrameRect& r) {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    img.width = r.w;
    img.height = r.h;
    img.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    // With no buffer the call only reports the size needed; the second call writes into a buffer
    // of that size. A row stride of 0 means tightly packed rows, which is how crop lays them out.
    png_image_write_to_memory(&img, nullptr, &size, 0, r.data.data(), 0, nullptr);
    std::vector<std::uint8_t> out(size);
    png_image_write_to_memory(&img, out.data(), &size, 0, r.data.data(), 0, nullptr);
    return size;
}

// Each round is timed on its own and the median taken, so one slow round does not shift the
// result. It needs at least one round; f hands back results through what it captures.
template <class F>
double time_ms(int rounds, F&& f) {
    std::vector<double> v;
    for (int i = 0; i < rounds; ++i) {
        const auto t = Clock::now();
        f();
        v.push_back(ms_since(t));
    }
    return median(v);
}

}  // namespace

int main(int argc, char** argv) {
    // Has to be at least 1, since the median and maximum of the second part need a sample.
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
    const int W = 1024;
    const int H = 768;
    const std::string pass = "bench passphrase";
    const auto record = *rt::Uuid::parse("11111111-2222-4333-8444-555555555555");
    const std::string vault = "6f1c2b8e-3a4d-4e5f-8a9b-0c1d2e3f4a5b";
    // mkdtemp replaces the X's in place, so the template must be a writable string.
    std::string tmpl = (fs::temp_directory_path() / "zrs-recbench-XXXXXX").string();
    const fs::path root = ::mkdtemp(tmpl.data());

    // 1. PNG encoding.
    const auto screen = desktop(W, H, 0);
    const auto frame = crop(screen, W, 0, 0, W, H);
    std::vector<rdp_wire::FrameRect> tiles;
    // 1024 and 768 are multiples of 64, giving 16 x 12 = 192 full tiles with no cut-off edge.
    for (int y = 0; y < H; y += 64)
        for (int x = 0; x < W; x += 64) tiles.push_back(crop(screen, W, x, y, 64, 64));
    std::size_t tile_bytes = 0;
    const double tiles_ms = time_ms(5, [&] {
        // Starts again each round, or the total would add up over all five.
        tile_bytes = 0;
        for (const auto& t : tiles) tile_bytes += rdp_recorder::encode_png(t)->size();
    });
    std::size_t frame_bytes = 0;
    const double frame_ms = time_ms(9, [&] { frame_bytes = rdp_recorder::encode_png(frame)->size(); });
    std::size_t default_bytes = 0;
    const double default_ms = time_ms(5, [&] { default_bytes = png_default_size(frame); });
    std::printf(
        "PNG (level 1, sub filter): 64x64 tile %.1f us median over %zu tiles (%zu bytes each on average)\n",
        tiles_ms * 1000 / static_cast<double>(tiles.size()), tiles.size(), tile_bytes / tiles.size());
    std::printf("PNG (level 1, sub filter): full 1024x768 frame %.2f ms, %zu bytes\n", frame_ms, frame_bytes);
    std::printf("PNG (libpng defaults):     full 1024x768 frame %.2f ms, %zu bytes\n", default_ms,
                default_bytes);

    // 2. A full screen changing 10 times a second.
    {
        // Built before the clocks start, so drawing the screens and packing the batches is not
        // charged to recording.
        std::vector<rdp_wire::SharedBatch> batches;
        for (int i = 0; i < 10; ++i) {
            const auto s = desktop(W, H, i * 3);
            const std::vector<rdp_wire::FrameRect> full = {crop(s, W, 0, 0, W, H)};
            batches.push_back(rdp_wire::shared_frame_batch(full));
        }
        auto w = rdp_recorder::RecordingWriter::open(root, vault, record, W, H, "bench", pass);
        if (!w) {
            std::fprintf(stderr, "open: %s\n", w.error().message.c_str());
            return 1;
        }
        std::vector<double> call_ms;
        const double cpu0 = cpu_seconds();
        const auto start = Clock::now();
        for (int i = 0; i < seconds * 10; ++i) {
            // Each deadline counts from the start, not from the previous batch, so time spent in
            // write_frames does not add up to drift: batch 7 is due at 700 ms.
            std::this_thread::sleep_until(start + std::chrono::milliseconds(100 * i));
            const auto t = Clock::now();
            auto r = (*w)->write_frames(batches[static_cast<std::size_t>(i % 10)]);
            call_ms.push_back(ms_since(t));
            if (!r) {
                std::fprintf(stderr, "write_frames: %s\n", r.error().message.c_str());
                return 1;
            }
        }
        // Read while the writer still exists; the reset below destroys it.
        const auto stats_before_drop = (*w)->stats();
        // The writer is torn down before wall and CPU time are read, so work it does while closing
        // is counted too.
        w->reset();
        const double wall = ms_since(start) / 1000;
        const double cpu = cpu_seconds() - cpu0;
        std::printf(
            "recording 1024x768 at 10 changes/s for %d s: %.1f ms CPU per second of session (%.1f %% of one "
            "core), "
            "write_frames median %.3f ms, max %.3f ms; %llu gap(s)\n",
            seconds, cpu / wall * 1000, cpu / wall * 100, median(call_ms),
            *std::max_element(call_ms.begin(), call_ms.end()),
            static_cast<unsigned long long>(stats_before_drop.gaps));
    }

    // 3. Downloading a 100 MiB recording.
    {
        auto w = rdp_recorder::RecordingWriter::open(root, vault, record, W, H, "bench", pass);
        // Random pixels hardly compress, so each 512x512 batch adds about 1 MiB and the file
        // reaches its size quickly.
        std::mt19937 rng(1);
        rdp_wire::FrameRect noise;
        noise.w = 512;
        noise.h = 512;
        noise.data.resize(512 * 512 * 4);
        const fs::path file = (*w)->path();
        while (fs::file_size(file) < (100U << 20)) {
            for (auto& b : noise.data) b = static_cast<std::uint8_t>(rng());
            std::vector<rdp_wire::FrameRect> one = {noise};
            (void)(*w)->write_frames(rdp_wire::shared_frame_batch(one));
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        // Closing the writer first makes the file size final and keeps the writer's own memory out
        // of the RSS baseline.
        w->reset();
        const auto size = fs::file_size(file);
        const std::string name = file.filename().string();
        const long rss_before = status_kib("VmRSS:");
        { std::ofstream("/proc/self/clear_refs") << "5"; }  // resets VmHWM to the current RSS
        const auto t = Clock::now();
        std::size_t body_size = 0;
        {
            // The block ends the life of the file bytes, the decoded result and the body, so the
            // time includes freeing them and the last RSS reading shows what stays behind.
            auto bytes = rdp_recorder::read_recording_file(root, vault, record, name);
            auto decoded = rdp_recorder::decode_recording(**bytes, pass);
            // The file bytes are dropped once decoded, so they do not stay around while the body
            // is handed on.
            bytes->reset();
            std::string body = std::move(decoded->body);  // what the answer takes over
            body_size = body.size();
        }
        const double took = ms_since(t);
        const long peak = status_kib("VmHWM:");
        const long rss_after = status_kib("VmRSS:");
        // The status values are in KiB and the file size in bytes, hence the factor 1024: a rise
        // of 204800 KiB over a 104857600-byte file prints as +200.0 MiB and 2.00x.
        std::printf(
            "download of a %.1f MiB recording (%.1f MiB body) in %.0f ms: RSS %ld KiB before, peak %ld KiB "
            "(+%.1f MiB, "
            "%.2fx the file), %ld KiB after (%+.1f %%)\n",
            static_cast<double>(size) / 1048576, static_cast<double>(body_size) / 1048576, took, rss_before,
            peak, static_cast<double>(peak - rss_before) / 1024,
            static_cast<double>(peak - rss_before) * 1024 / static_cast<double>(size), rss_after,
            100.0 * static_cast<double>(rss_after - rss_before) / static_cast<double>(rss_before));
    }
    fs::remove_all(root);
    return 0;
}
