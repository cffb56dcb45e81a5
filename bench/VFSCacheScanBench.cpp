// Before sign-out, in each round of a sign-out's wait, and whenever the app asks whether work is
// pending, the whole metadata tree of the engine's cache is read. Goal: 100,000 metadata files,
// none of them dirty, in under 1 s on one core (the scan is single-threaded), with the files in
// the page cache.
#include "DriveCore/mount/VFSCacheScan.h"

#include <QString>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace DriveCore;

namespace {

constexpr int folders = 1000;
constexpr int filesPerFolder = 100;

// A cache folder of 100,000 clean items in 1,000 folders, metadata as the engine writes it,
// made once and removed at exit.
class Cache {
public:
    Cache()
    {
        std::string pattern = (fs::temp_directory_path() / "VFSCacheScanBench-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        m_root = pattern;
        for (int folder = 0; folder < folders; ++folder) {
            const fs::path dir = m_root / "vfsMeta/drivecrypt/Drive/Projects" / ("Folder " + std::to_string(folder));
            fs::create_directories(dir);
            for (int file = 0; file < filesPerFolder; ++file) {
                const long long size = 1000 + folder * filesPerFolder + file;
                std::ofstream(dir / ("Document " + std::to_string(file) + ".pdf"))
                    << R"({"ModTime":"2024-03-01T10:00:00.123456789Z","ATime":"2024-03-01T10:00:00.123456789Z","Size":)"
                    << size << R"(,"Rs":[{"Pos":0,"Size":)" << size
                    << R"(}],"Fingerprint":"1234,2024-03-01 10:00:00 +0000 UTC,5f4dcc3b5aa765d61d8327deb882cf99","Dirty":false})";
            }
        }
    }
    ~Cache() { fs::remove_all(m_root); }

    const fs::path &root() const { return m_root; }

private:
    fs::path m_root;
};

const Cache &cache()
{
    static const Cache made;
    return made;
}

void BM_HasUnuploadedFiles100k(benchmark::State &state)
{
    const QString root = QString::fromStdString(cache().root().string());
    for (auto _ : state) {
        const bool pending = VFSCacheScan::hasUnuploadedFiles(root);
        if (pending)
            state.SkipWithError("a clean cache counted as pending");
        benchmark::DoNotOptimize(pending);
    }
    state.SetItemsProcessed(state.iterations() * folders * filesPerFolder);
}
BENCHMARK(BM_HasUnuploadedFiles100k)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

// A sign-out names what waits in every round while something does: the same walk.
void BM_UnuploadedFiles100k(benchmark::State &state)
{
    const QString root = QString::fromStdString(cache().root().string());
    for (auto _ : state) {
        const std::optional<QStringList> names = VFSCacheScan::unuploadedFiles(root);
        if (!names || !names->isEmpty())
            state.SkipWithError("a clean cache named files as pending");
        benchmark::DoNotOptimize(names);
    }
    state.SetItemsProcessed(state.iterations() * folders * filesPerFolder);
}
BENCHMARK(BM_UnuploadedFiles100k)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
