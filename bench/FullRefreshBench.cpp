// Change sync's full refresh, every ten minutes, over a drive of 1,000 folders: how many
// listings the storage answers for it. Debian's rclone (tools/upstream-engine) mounts the drive
// from the loopback S3 service; the file watch walks the drive once at its start, then the full
// refresh runs once and the service's listings are counted until the watch covers every folder,
// one made meanwhile by another computer included.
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
    TestSupport::UpstreamEngine engine(
        server, {.settings = {.driveName = QStringLiteral("Drive"), .deviceID = QUuid::createUuid(),
                              .deviceName = QStringLiteral("Bench")}});
    if (!engine.start()) {
        std::fprintf(stderr, "The engine did not start: %s\n", qPrintable(engine.output()));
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
    TestSupport::writeThroughEngine(engine.client(), files);
    const QString mountFs = QString::fromLatin1(RCClient::mountFs);
    TestSupport::await(engine.client().forgetDirs({}, mountFs));

    TestSupport::FullRefreshProbe probe(engine.client(), engine.mountPoint());
    if (!probe.start(folders, 10min)) {
        std::fprintf(stderr, "The first walk watched %zu of %zu folders\n", probe.watchedFolders().value_or(0),
                     folders);
        return 1;
    }
    // Another computer's folder, with no note: the refresh's walk is what finds it, and the
    // watch's count moves only once that walk is over.
    TestSupport::writeThroughEngine(engine.client(), {QStringLiteral("Folder000/New/f.txt")});
    const int before = server.listingsAnswered();
    QElapsedTimer timer;
    timer.start();
    if (!probe.fullRefresh(folders + 1, 10min)) {
        std::fprintf(stderr, "The full refresh watched %zu of %zu folders\n", probe.watchedFolders().value_or(0),
                     folders + 1);
        return 1;
    }
    const qint64 millis = timer.elapsed();
    std::printf("one full refresh over %zu folders (%lld files): %d listings of the bucket, %lld ms\n", folders + 1,
                static_cast<long long>(files.size() + 1), server.listingsAnswered() - before, static_cast<long long>(millis));
    return 0;
}
