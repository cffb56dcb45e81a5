/*
 * Supplies the production behaviour of the supervisor's platform operations. makeLive fills the
 * nine operations that have no default with lambdas over the engine's remote-control client, the
 * drive's folder layout and the continuous clock. The static live* functions back the other
 * operations through the header's default member initialisers. live() builds one such instance on
 * first use and hands out the same one afterwards. Folder, process and cache scans run through
 * runInPool, so the awaiting task does not block on them.
 */
#include "DriveCore/drive/SupervisorHooks.h"

#include "DriveCore/drive/SupervisorTools.h"
#include "DriveCore/engine/DriveLayout.h"
#include "DriveCore/engine/RcloneCommand.h"
#include "DriveCore/mount/CacheRecovery.h"
#include "DriveCore/mount/FSKitMount.h"
#include "DriveCore/mount/LeftoverDrive.h"
#include "DriveCore/mount/MountFolder.h"
#include "DriveCore/mount/WritesInProgress.h"
#include "DriveCore/platform/Folders.h"
#include "DriveCore/platform/ProcessListing.h"
#include "DriveCore/support/Tasks.h"
#include "DriveCore/support/Threads.h"

namespace DriveCore {

namespace {

using namespace std::chrono_literals;

// Each health tick is one cancellable sleep of this length, so a cancelled token ends the wait
// early rather than after the full 30 s.
constexpr auto healthInterval = 30s;
// Upper bound handed to waitForNFSMount when waiting for the engine's own mount to appear at the
// backing path.
constexpr auto backingLimit = 20s;

SupervisorHooks makeLive()
{
    return SupervisorHooks{
        .sleep = [](std::chrono::milliseconds duration,
                    CancelToken token) { return DriveCore::sleep(duration, token); },
        .healthTick = [](CancelToken token) { return DriveCore::sleep(healthInterval, token); },
        .ping = [](RCClient rc, CancelToken token) -> QCoro::Task<bool> { co_return co_await rc.ping(token); },
        .pendingUploads = [](RCClient rc, CancelToken token) -> QCoro::Task<qint64> {
            // A failing vfs/stats call propagates out of this task unchanged; no zero is
            // substituted.
            const VFSStats stats = co_await rc.vfsStats(QString::fromLatin1(RCClient::mountFs), token);
            // Both counts are summed, e.g. 2 in progress and 5 queued give 7 pending.
            co_return stats.diskCache.uploadsInProgress + stats.diskCache.uploadsQueued;
        },
        .obscure = [](QString text) -> QCoro::Task<QString> { co_return RcloneCommand::obscure(text); },
        .prepare =
            [](const DriveSettings &settings) {
                // The folders are made in this order; if one of these calls throws, the ones after
                // it are not attempted.
                Folders::makePath(DriveLayout::logDir());
                Folders::makePath(DriveLayout::keepDir());
                // The mount folder is named from the drive name, while the backing folder and the
                // cache are keyed by the device ID.
                Folders::makePath(DriveLayout::mountPath(settings.driveName));
                Folders::makePath(DriveLayout::backingPath(settings.deviceID));
            },
        .checkMountFolder =
            [](const DriveSettings &settings) {
                // Checks the same mount path that prepare created from the drive name.
                MountFolder::check(DriveLayout::mountPath(settings.driveName), settings.driveName);
            },
        .now = [] { return ContinuousClock::now(); },
        .lastLogLine = SupervisorHooks::liveLastLogLine,
    };
}

} // namespace

std::optional<QString> SupervisorHooks::liveLastLogLine()
{
    return SupervisorTools::lastNonEmptyLine(DriveLayout::logFile());
}

void SupervisorHooks::liveCheckBackingFolder(const DriveSettings &settings)
{
    MountFolder::check(DriveLayout::backingPath(settings.deviceID), settings.driveName);
}

QCoro::Task<> SupervisorHooks::liveWaitForBacking(QString path, CancelToken token)
{
    // The live NFS probe is passed in as the test, so the wait polls the real mount state.
    return MountFolder::waitForNFSMount(std::move(path), backingLimit, MountFolder::isNFSMounted, std::move(token));
}

QCoro::Task<> SupervisorHooks::liveMountFSKit(QString backing, QString mount, QString volumeName, bool readOnly,
                                              CancelToken token)
{
    return FSKitMount::mount(std::move(backing), std::move(mount), std::move(volumeName), readOnly, std::move(token));
}

bool SupervisorHooks::liveIsFSKitMounted(const QString &path)
{
    return FSKitMount::isFSKitMounted(path);
}

bool SupervisorHooks::liveIsBackingMounted(const QString &path)
{
    return MountFolder::isNFSMounted(path);
}

QCoro::Task<int> SupervisorHooks::liveStopLeftovers(DriveSettings settings)
{
    return LeftoverDrive::stop(DriveLayout::cacheDir(settings.deviceID));
}

QCoro::Task<bool> SupervisorHooks::liveAnotherCopyRuns(DriveSettings settings)
{
    const QString cacheDir = DriveLayout::cacheDir(settings.deviceID);
    // The path is built before the hop to the pool, and the lambda captures only that string.
    co_return co_await runInPool([cacheDir] { return LeftoverDrive::anotherCopyRunsOn(cacheDir); });
}

QCoro::Task<bool> SupervisorHooks::liveIsDeadMount(QString path)
{
    co_return co_await runInPool([path] { return MountFolder::isDeadMount(path); });
}

QCoro::Task<> SupervisorHooks::liveSetAsidePending(DriveSettings settings)
{
    const QString cacheDir = DriveLayout::cacheDir(settings.deviceID);
    co_await runInPool([cacheDir] { CacheRecovery::setAsideBeforeStart(cacheDir); });
}

QCoro::Task<int> SupervisorHooks::liveRemoveLayerHidden(DriveSettings settings)
{
    const QString cacheDir = DriveLayout::cacheDir(settings.deviceID);
    const QString backing = DriveLayout::backingPath(settings.deviceID);
    co_return co_await runInPool([cacheDir, backing] { return CacheRecovery::removeLayerHidden(cacheDir, backing); });
}

QCoro::Task<ProcessListing::Writers> SupervisorHooks::liveWritersOpen(DriveSettings settings)
{
    const QString mount = DriveLayout::mountPath(settings.driveName);
    const QString cacheDir = DriveLayout::cacheDir(settings.deviceID);
    co_return co_await runInPool([mount, cacheDir] {
        // One look at /proc, and names in the watch's own form, whatever their bytes.
        ProcessListing::Writers writers = ProcessListing::writers(mount);
        // Read-write holders are narrowed to files the cache still holds as not uploaded;
        // write-only holders pass through unfiltered.
        writers.readWrite = WritesInProgress::holdingChanges(cacheDir, writers.readWrite);
        return writers;
    });
}

const SupervisorHooks &SupervisorHooks::live()
{
    // A function-local static: it is initialised once, even under concurrent first calls, and
    // later calls return the same object.
    static const SupervisorHooks hooks = makeLive();
    return hooks;
}

} // namespace DriveCore
