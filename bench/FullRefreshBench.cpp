// The listings the storage answers for change sync over a drive of 1,000 folders: at a start,
// and for the full refresh every ten minutes. Debian's rclone (tools/upstream-engine) mounts the
// drive from the loopback S3 service. Another computer's engine writes the drive; this
// computer's engine then starts on it, and its listings are counted until the file watch covers
// every folder; then the full refresh runs once and the listings are counted until the watch
// covers every folder again, one made meanwhile by another computer included.
// Each listing is one page of at most 1,000 keys, a paid request on the real storage.
//
//   build/bench/FullRefreshBench
#include "DriveCore/engine/RCClient.h"
#include "support/FullRefreshProbe.h"
#include "support/S3Server.h"
#include "support/TestSupport.h"
#include "support/UpstreamEngine.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QUuid>

#include <cstdio>

using namespace DriveCore;
using namespace std::chrono_literals;

namespace {

TestSupport::UpstreamEngine::Options machine(const char *name)
{
    return {.settings = {.driveName = QStringLiteral("Drive"),
                         .deviceID = QUuid::createUuid(),
                         .deviceName = QString::fromLatin1(name)}};
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    constexpr int tops = 250; // each with three folders inside: 1,000 folders
    constexpr std::size_t folders = 4 * tops + 1; // the top level too

    TestSupport::S3Server server;
    server.logListings();
    if (!server.start()) {
        std::fprintf(stderr, "The S3 service did not start: %s\n", qPrintable(server.output()));
        return 1;
    }
    TestSupport::UpstreamEngine writer(server, machine("Writer"));
    if (!writer.start()) {
        std::fprintf(stderr, "The writing engine did not start: %s\n", qPrintable(writer.output()));
        return 1;
    }
    // Every folder holds a file: the storage has no folders of its own.
    QStringList files;
    for (int i = 0; i < tops; ++i) {
        const QString top = QStringLiteral("Folder%1").arg(i, 3, 10, QLatin1Char('0'));
        files << top + QStringLiteral("/f.txt");
        for (const char *inner : {"A", "B", "C"})
            files << top + u'/' + QLatin1String(inner) + QStringLiteral("/f.txt");
    }
    TestSupport::writeThroughEngine(writer.client(), files);

    // The start: the engine mounts a drive it has never read, and change sync watches it.
    const int beforeStart = server.listingsAnswered();
    QElapsedTimer timer;
    timer.start();
    TestSupport::UpstreamEngine engine(server, machine("Bench"));
    if (!engine.start()) {
        std::fprintf(stderr, "The engine did not start: %s\n", qPrintable(engine.output()));
        return 1;
    }
    TestSupport::FullRefreshProbe probe(engine.client(), engine.mountPoint());
    if (!probe.start(folders, 10min)) {
        std::fprintf(stderr, "The first walk watched %zu of %zu folders\n", probe.watchedFolders().value_or(0),
                     folders);
        return 1;
    }
    std::printf("a start over %zu folders (%lld files): %d listings of the bucket, %lld ms\n", folders,
                static_cast<long long>(files.size()), server.listingsAnswered() - beforeStart,
                static_cast<long long>(timer.elapsed()));

    // Another computer's folder, with no note: the refresh's walk is what finds it, and the
    // watch's count moves only once that walk is over.
    TestSupport::writeThroughEngine(writer.client(), {QStringLiteral("Folder000/New/f.txt")});
    const int beforeRefresh = server.listingsAnswered();
    timer.restart();
    if (!probe.fullRefresh(folders + 1, 10min)) {
        std::fprintf(stderr, "The full refresh watched %zu of %zu folders\n", probe.watchedFolders().value_or(0),
                     folders + 1);
        return 1;
    }
    std::printf("one full refresh over %zu folders (%lld files): %d listings of the bucket, %lld ms\n", folders + 1,
                static_cast<long long>(files.size() + 1), server.listingsAnswered() - beforeRefresh,
                static_cast<long long>(timer.elapsed()));
    return 0;
}
