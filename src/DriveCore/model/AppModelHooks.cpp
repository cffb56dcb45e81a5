/*
 * Supplies the production defaults of the replaceable hook operations: checking and waiting for
 * the mount folder, inspecting the drive's cache folder, and calling the engine for pins, the
 * search listing and the upload queue. Every cache inspection finds its folder from the settings'
 * device id and the current profile, and blocks on the calling thread while it reads the disk. The
 * engine calls all name the file system through RCClient::mountFs, so they act on the mounted
 * drive.
 */
#include "DriveCore/model/AppModelHooks.h"

#include "DriveCore/engine/DriveLayout.h"
#include "DriveCore/engine/DriveProfile.h"
#include "DriveCore/mount/CacheRecovery.h"
#include "DriveCore/mount/FSKitMount.h"
#include "DriveCore/mount/MountFolder.h"
#include "DriveCore/mount/VFSCacheScan.h"
#include "DriveCore/platform/ContinuousClock.h"
#include "DriveCore/platform/FreeSpace.h"
#include "DriveCore/support/Tasks.h"
#include "DriveCore/support/Threads.h"

namespace DriveCore {

QCoro::Task<> AppModelHooks::defaultCheckMountDestination(QString driveName, CancelToken token)
{
    // Checking first lets a start that is already cancelled fail without touching the folder; once
    // the pool work begins, it runs to the end whatever happens to the token.
    checkCancelled(token);
    co_await runInPool([driveName] { MountFolder::check(DriveLayout::mountPath(driveName), driveName); });
}

QCoro::Task<> AppModelHooks::defaultWaitForMount(QString driveName, CancelToken token)
{
    const QString folder = DriveLayout::mountPath(driveName);
    // The live sleep and the continuous clock are the production parts; tests can call
    // pollForMount with their own.
    co_await pollForMount([folder] { return FSKitMount::isDriveMounted(MountFolder::fileSystemTypes(folder)); },
                          liveSleep(), ContinuousClock::now, token);
}

QCoro::Task<> AppModelHooks::pollForMount(std::function<bool()> mounted, Sleep sleep,
                                          std::function<ContinuousClock::time_point()> now, CancelToken token)
{
    // The deadline is fixed once, before the first read, so with the 20 s limit and 200 ms pauses
    // the folder is read roughly a hundred times before the wait gives up.
    const ContinuousClock::time_point deadline = now() + mountWaitLimit;
    for (;;) {
        checkCancelled(token);
        // Mounted is tested before the deadline, so a mount that appears on the last read still
        // succeeds rather than timing out.
        if (mounted())
            co_return;
        if (now() >= deadline)
            throw MountFolder::Problem(QString::fromUtf8(MountFolder::notAppearedText));
        // The token goes to the sleep too, so a cancel during a pause ends the wait then, not
        // after the next read.
        co_await sleep(mountPollInterval, token);
    }
}

bool AppModelHooks::defaultCacheHasPendingWork(const DriveSettings &settings)
{
    // Either kind of leftover is enough: unuploaded files, or deletions not yet moved to Recently
    // Deleted.
    const QString cacheDir = DriveLayout::cacheDir(settings.deviceID, DriveProfile::current());
    return VFSCacheScan::hasUnuploadedFiles(cacheDir) || VFSCacheScan::hasPendingTrashMoves(cacheDir);
}

std::optional<qint64> AppModelHooks::defaultCacheFreeBytes(const DriveSettings &settings)
{
    return FreeSpace::read(DriveLayout::cacheDir(settings.deviceID, DriveProfile::current()));
}

qint64 AppModelHooks::defaultSetAsideFiles(const DriveSettings &settings)
{
    return CacheRecovery::setAsideCount(DriveLayout::cacheDir(settings.deviceID, DriveProfile::current()));
}

std::vector<CacheRecovery::Unplaced> AppModelHooks::defaultUnplacedFiles(const DriveSettings &settings)
{
    return CacheRecovery::unplacedFiles(DriveLayout::cacheDir(settings.deviceID, DriveProfile::current()));
}

std::vector<std::string> AppModelHooks::defaultNotUploaded(const DriveSettings &settings,
                                                           std::vector<std::string> paths)
{
    return CacheRecovery::notUploaded(DriveLayout::cacheDir(settings.deviceID, DriveProfile::current()), paths);
}

QCoro::Task<PinsReply> AppModelHooks::defaultPins(RCClient rc, CancelToken token)
{
    co_return co_await DriveCore::pins(rc, QString::fromLatin1(RCClient::mountFs), token);
}

QCoro::Task<PinResult> AppModelHooks::defaultPin(RCClient rc, QStringList paths, CancelToken token)
{
    co_return co_await DriveCore::pin(rc, std::move(paths), QString::fromLatin1(RCClient::mountFs), token);
}

QCoro::Task<> AppModelHooks::defaultUnpin(RCClient rc, QStringList paths, CancelToken token)
{
    // The freed byte count is not shown anywhere.
    co_await DriveCore::unpin(rc, std::move(paths), QString::fromLatin1(RCClient::mountFs), token);
}

QCoro::Task<> AppModelHooks::defaultPinScan(RCClient rc, CancelToken token)
{
    co_await DriveCore::pinScan(rc, QString::fromLatin1(RCClient::mountFs), token);
}

QCoro::Task<QList<DriveSearchEntry>> AppModelHooks::defaultSearchListing(RCClient rc, CancelToken token)
{
    co_return co_await DriveSearch::searchListing(rc, token);
}

QCoro::Task<QStringList> AppModelHooks::defaultBadgeQueue(RCClient rc, CancelToken token)
{
    co_return co_await rc.queuedUploads(QString::fromLatin1(RCClient::mountFs), token);
}

} // namespace DriveCore
