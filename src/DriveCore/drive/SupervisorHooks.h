#pragma once

#include "DriveCore/engine/DriveSettings.h"
#include "DriveCore/engine/RCClient.h"
#include "DriveCore/platform/ContinuousClock.h"
#include "DriveCore/platform/ProcessListing.h"
#include "DriveCore/support/Cancellation.h"
#include "DriveCore/support/Clock.h"

#include <QCoroTask>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

namespace DriveCore {

// Everything the engine supervisor does to the platform besides starting processes, as
// replaceable operations. Any may be called from any task; none is bound to the main thread.
// Operations that wait take a cancel token and throw CancelledError once it is cancelled.
//
// Tests supply the first nine (designated initialisers); the last eleven default to the
// production behaviour, as in live().
struct SupervisorHooks {
    using Instant = ContinuousClock::time_point;
    using Milliseconds = std::chrono::milliseconds;

    static std::optional<QString> liveLastLogLine();
    static void liveCheckBackingFolder(const DriveSettings &settings);
    static QCoro::Task<> liveWaitForBacking(QString path, CancelToken token);
    static QCoro::Task<> liveMountFSKit(QString backing, QString mount, QString volumeName, bool readOnly,
                                        CancelToken token);
    static bool liveIsFSKitMounted(const QString &path);
    static bool liveIsBackingMounted(const QString &path);
    static QCoro::Task<int> liveStopLeftovers(DriveSettings settings);
    static QCoro::Task<bool> liveAnotherCopyRuns(DriveSettings settings);
    static QCoro::Task<bool> liveIsDeadMount(QString path);
    static QCoro::Task<> liveSetAsidePending(DriveSettings settings);
    static QCoro::Task<ProcessListing::Writers> liveWritersOpen(DriveSettings settings);
    static QCoro::Task<int> liveRemoveLayerHidden(DriveSettings settings);

    // Every pause of the supervisor.
    Sleep sleep;
    // The wait between two health checks (30 s).
    std::function<QCoro::Task<>(CancelToken)> healthTick;
    // Whether the engine answers "core/version" (within 5 s); never throws.
    std::function<QCoro::Task<bool>(RCClient, CancelToken)> ping;
    // Uploads in progress plus queued of the mounted drive; throws the call's error.
    std::function<QCoro::Task<qint64>(RCClient, CancelToken)> pendingUploads;
    // The passphrase in the engine's obscured form; throws RcloneCommand::ObscureError.
    std::function<QCoro::Task<QString>(QString)> obscure;
    // Creates the log, keep, mount and backing folders, in that order; throws
    // std::system_error for the first that cannot be made.
    std::function<void(const DriveSettings &)> prepare;
    // Throws MountFolder::Problem when the mount folder cannot take the drive.
    std::function<void(const DriveSettings &)> checkMountFolder;
    // The current instant, time asleep included.
    std::function<Instant()> now;
    // The last non-empty line of the engine's log; never throws.
    std::function<std::optional<QString>()> lastLogLine;

    // The same check as checkMountFolder, on the backing folder.
    std::function<void(const DriveSettings &)> checkBackingFolder = liveCheckBackingFolder;
    // Waits up to 20 s for the engine's own mount at a path; throws MountFolder::Problem.
    std::function<QCoro::Task<>(QString, CancelToken)> waitForBacking = liveWaitForBacking;
    // Mounts the file-system layer (backing, mount folder, volume name, read-only); throws
    // FSKitMount::Problem or the launch error of its command.
    std::function<QCoro::Task<>(QString, QString, QString, bool, CancelToken)> mountFSKit = liveMountFSKit;
    std::function<bool(const QString &)> isFSKitMounted = liveIsFSKitMounted;
    // Whether the engine's own mount is at a path (on this platform a FUSE mount).
    std::function<bool(const QString &)> isBackingMounted = liveIsBackingMounted;
    // Stops engines left running for the settings' cache folder; how many it found. Never
    // throws.
    std::function<QCoro::Task<int>(DriveSettings)> stopLeftovers = liveStopLeftovers;
    // Whether another copy of the application runs the drive on the settings' cache folder
    // (LeftoverDrive::anotherCopyRunsOn, off the main thread). Never throws.
    std::function<QCoro::Task<bool>(DriveSettings)> anotherCopyRuns = liveAnotherCopyRuns;
    // Whether a mount whose daemon died is at a path (MountFolder::isDeadMount, off the main
    // thread). Never throws.
    std::function<QCoro::Task<bool>(QString)> isDeadMount = liveIsDeadMount;
    // Right before every launch, a restart's too, with no engine on the cache: sets aside the
    // files the last engine left waiting to upload, for the rescue to write into the drive
    // once it is mounted (an engine started on them can leave their new folders unlisted).
    // Never throws.
    std::function<QCoro::Task<>(DriveSettings)> setAsidePending = liveSetAsidePending;
    // The files of the drive that some process holds open for writing and may have changed,
    // drive-relative (off the main thread): those open for writing alone, as copies and
    // downloads open what they make, and those open for reading and writing whose changes the
    // engine's cache holds as not uploaded (players and databases open files so, often only to
    // read them), apart. Read once at an end of the engine, for what the file watch cannot hear
    // of (an engine left by an earlier run, a folder not watched yet). Never throws.
    std::function<QCoro::Task<ProcessListing::Writers>(DriveSettings)> writersOpen = liveWritersOpen;
    // With the layer taken down and the engine still running: removes through the engine's
    // mount what the layer hid of files removed while a program held them, which nothing
    // removes once the layer is gone (CacheRecovery::removeLayerHidden, off the main thread).
    // How many it removed; never throws, and waits on an engine that does not answer.
    std::function<QCoro::Task<int>(DriveSettings)> removeLayerHidden = liveRemoveLayerHidden;

    // The production behaviour of all twenty.
    static const SupervisorHooks &live();
};

} // namespace DriveCore
