// At every refresh of the status (every 2 s with a window open) the files closed in the drive
// that the engine has not uploaded yet are checked against its cache records, as a large copy
// into the drive leaves them. Goal: 100,000 closed files waiting, one check in under 100 ms with
// the records in the page cache, and the file watch never waiting on the set for the records'
// reads. Beside it, what the watch pays the set for one file removed or moved among them (an
// rm -rf or a move of the copied folder pays it for each file): goal, a few microseconds.
#include "DriveCore/mount/WritesInProgress.h"

#include <QString>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace DriveCore;

namespace {

constexpr int folders = 1000;
constexpr int filesPerFolder = 100;

QString drivePath(int folder, int file)
{
    return QStringLiteral("Photos/Album %1/IMG_%2.jpg").arg(folder).arg(file);
}

// A cache folder whose engine holds 100,000 items with changes not uploaded yet, in 1,000
// folders, metadata as the engine writes it; made once and removed at exit.
class Cache {
public:
    Cache()
    {
        std::string pattern = (fs::temp_directory_path() / "AwaitingEngineBench-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        m_root = pattern;
        for (int folder = 0; folder < folders; ++folder) {
            const fs::path dir = m_root / "vfsMeta/drivecrypt/Drive/Photos" / ("Album " + std::to_string(folder));
            fs::create_directories(dir);
            for (int file = 0; file < filesPerFolder; ++file) {
                const long long size = 3'000'000 + folder * filesPerFolder + file;
                std::ofstream(dir / ("IMG_" + std::to_string(file) + ".jpg"))
                    << R"({"ModTime":"2024-03-01T10:00:00.123456789Z","ATime":"2024-03-01T10:00:00.123456789Z","Size":)"
                    << size << R"(,"Rs":[{"Pos":0,"Size":)" << size << R"(}],"Fingerprint":"","Dirty":true})";
            }
        }
    }
    ~Cache() { fs::remove_all(m_root); }

    QString root() const { return QString::fromStdString(m_root.string()); }

private:
    fs::path m_root;
};

const Cache &cache()
{
    static const Cache made;
    return made;
}

// A write set whose engine runs, with every file of the cache closed and waiting.
std::shared_ptr<WritesInProgress> waitingSet()
{
    auto writes = std::make_shared<WritesInProgress>(cache().root() + QStringLiteral("/writing.json"));
    writes->engineStarting();
    for (int folder = 0; folder < folders; ++folder) {
        for (int file = 0; file < filesPerFolder; ++file)
            writes->closed(drivePath(folder, file));
    }
    return writes;
}

void BM_CheckAwaiting100k(benchmark::State &state)
{
    const auto writes = waitingSet();
    for (auto _ : state) {
        writes->checkAwaiting();
        const QStringList waiting = writes->awaitingEngine();
        if (waiting.size() != folders * filesPerFolder)
            state.SkipWithError("a file with changes not uploaded stopped waiting");
        benchmark::DoNotOptimize(waiting);
    }
}
BENCHMARK(BM_CheckAwaiting100k)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

// What the watch meets meanwhile: the longest it waited to tell the set of a write while checks
// ran, reported as the counter "watchWaitMs".
void BM_WatchWaitDuringChecks100k(benchmark::State &state)
{
    const auto writes = waitingSet();
    std::atomic<bool> checking = true;
    std::atomic<long long> longest{0};
    std::thread watch([&] {
        for (long long n = 0; checking.load(std::memory_order_relaxed); ++n) {
            const auto before = std::chrono::steady_clock::now();
            writes->written(QStringLiteral("Watched/file %1.bin").arg(n % 64));
            const long long waited =
                std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - before)
                    .count();
            long long seen = longest.load(std::memory_order_relaxed);
            while (waited > seen && !longest.compare_exchange_weak(seen, waited)) {
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    for (auto _ : state)
        writes->checkAwaiting();
    checking = false;
    watch.join();
    state.counters["watchWaitMs"] = double(longest.load()) / 1000.0;
}
BENCHMARK(BM_WatchWaitDuringChecks100k)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

// One waiting file removed, then closed again so that the set stays as it was.
void BM_RemoveOneOf100k(benchmark::State &state)
{
    const auto writes = waitingSet();
    int n = 0;
    for (auto _ : state) {
        const QString path = drivePath(n % folders, n / folders % filesPerFolder);
        writes->removed(path);
        writes->closed(path);
        ++n;
    }
}
BENCHMARK(BM_RemoveOneOf100k)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->UseRealTime();

// One waiting file moved to another name and back.
void BM_MoveOneOf100k(benchmark::State &state)
{
    const auto writes = waitingSet();
    const QString elsewhere = QStringLiteral("Moved/IMG.jpg");
    int n = 0;
    for (auto _ : state) {
        const QString path = drivePath(n % folders, n / folders % filesPerFolder);
        writes->moved(path, elsewhere);
        writes->moved(elsewhere, path);
        ++n;
    }
    state.SetItemsProcessed(2 * state.iterations());
}
BENCHMARK(BM_MoveOneOf100k)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
