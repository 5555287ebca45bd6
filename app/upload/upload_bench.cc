// Benchmarks: chunk joining against cat of the same files, and the upload of a 200 MB session file
// to the loopback fake against curl -T of the same file (time ratio and peak memory).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "app/upload/api.h"
#include "app/upload/concat.h"
#include "app/upload/testing/upload_test_support.h"
#include "audio-capture/encoding/testing/mp3_test_tools.h"
#include "tests/fake_service/fake_service.h"

namespace {

using namespace ravlin;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

long max_rss_kb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double run_shell(const std::string& command) {
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0)
        std::fprintf(stderr, "command failed: %s\n", command.c_str());
    return seconds_since(start);
}

}  // namespace

int main() {
    capture::testing::TempDir dir;
    // 40 chunks of about 2.4 MB (150 s at 128 kbit/s), each a valid MP3 stream.
    const auto second = app::testing::mp3_chunk(1.0);
    std::string chunk;
    for (int i = 0; i < 150; ++i)
        chunk.append(reinterpret_cast<const char*>(second.data()), second.size());
    fs::create_directories(dir / "chunks");
    for (int i = 0; i < 40; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "chunk_%04d.mp3", i);
        std::ofstream(dir / "chunks" / name, std::ios::binary) << chunk;
    }
    const long rss_before = max_rss_kb();
    auto start = Clock::now();
    const auto joined = app::concat_chunk_files(dir / "chunks", dir / "session.mp3");
    const double ours = seconds_since(start);
    const long rss_concat = max_rss_kb();
    const double cat =
        run_shell("cat " + (dir / "chunks").string() + "/chunk_*.mp3 > " +
                  (dir / "cat.mp3").string() + " && sync " + (dir / "cat.mp3").string());
    std::printf(
        "concat: %zu chunks, %.1f MB: ours %.3f s (with fsync), cat+sync %.3f s, ratio %.2f; "
        "peak RSS growth %ld KB\n",
        joined ? joined->included.size() : 0, 40.0 * chunk.size() / 1e6, ours, cat, ours / cat,
        rss_concat - rss_before);

    // 200 MB session file to the loopback fake.
    auto service = fake_service::FakeService::start();
    const fs::path big = dir / "session_big.mp3";
    {
        std::ofstream out(big, std::ios::binary);
        std::string block(1 << 20, 'x');
        for (int i = 0; i < 200; ++i) out << block;
    }
    app::UploadClient client(service->base_url());
    client.set_access_token("bench-token");
    const long rss_upload_before = max_rss_kb();
    start = Clock::now();
    std::vector<std::uint8_t> bytes(fs::file_size(big));
    std::ifstream(big, std::ios::binary)
        .read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    auto presigned = client.get_presigned_url(
        {"session_big.mp3", "audio/mpeg", bytes.size(), "c", app::ProcessingConfig{}});
    if (!presigned) return 1;
    auto put = client.upload_to_storage(presigned->presigned_url, "audio/mpeg", bytes);
    const double upload = seconds_since(start);
    const long rss_upload = max_rss_kb();
    auto again = client.get_presigned_url(
        {"session_big.mp3", "audio/mpeg", bytes.size(), "c", app::ProcessingConfig{}});
    const double curl =
        run_shell("curl -s -o /dev/null -T " + big.string() + " '" + again->presigned_url + "'");
    std::printf(
        "upload: 200 MB: ours %.3f s (read + PUT, %s), curl -T %.3f s, ratio %.2f; peak RSS growth "
        "%ld KB\n",
        upload, put ? "ok" : "failed", curl, upload / curl, rss_upload - rss_upload_before);
    return 0;
}
