// The production hooks: each closure turns one need of the app model into a call on a service
// or a platform layer, built afresh from its arguments for every call. Only the engine
// program's path and the phone store are captured.
#include "DriveCore/model/AppModelHooks.h"

#include "DriveCore/drive/SupervisorHooks.h"
#include "DriveCore/engine/DriveLayout.h"
#include "DriveCore/engine/DriveProfile.h"
#include "DriveCore/engine/RcloneCommand.h"
#include "DriveCore/keys/DriveConnection.h"
#include "DriveCore/mount/CacheRecovery.h"
#include "DriveCore/mount/FSKitMount.h"
#include "DriveCore/mount/MountNudge.h"
#include "DriveCore/platform/FreeSpace.h"
#include "DriveCore/platform/KeepNotifications.h"
#include "DriveCore/platform/LoginItem.h"
#include "DriveCore/platform/StandardFolders.h"
#include "DriveCore/shares/RcloneShareStorage.h"
#include "DriveCore/support/AppModelError.h"
#include "DriveCore/support/Clock.h"
#include "DriveCore/support/Log.h"
#include "DriveCore/support/Tasks.h"
#include "DriveCore/support/Threads.h"
#include "DriveCore/support/UserError.h"

#include <QCoreApplication>

namespace DriveCore {

namespace {

using namespace std::chrono_literals;

// The engine paths for the files, the deleted items and the metadata folder all sit under one
// remote name. The trash service, the conflict resolver and change sync therefore reach the same
// drive.
const QString filesFs = QStringLiteral("drivecrypt:Drive");
const QString trashFs = QStringLiteral("drivecrypt:Recently Deleted");
const QString metaFs = QStringLiteral("drivecrypt:.corvane");

// Each call builds a new nudge that passes the mount path and the folder to
// MountNudge::background. The trash service and the conflict resolver each get their own.
RecentlyDeletedService::Nudge mountNudge()
{
    return [](QString mountPath, QString folder) { return MountNudge::background(mountPath, folder); };
}

// A new trash service is built for each hook call. The hooks that work only on the storage (delete
// now, empty, purge) pass std::nullopt as the mount path.
RecentlyDeletedService trash(const RCClient &rc, std::optional<QString> mountPath)
{
    return RecentlyDeletedService(rc, trashFs, filesFs, std::move(mountPath), mountNudge());
}

// Awaits a task whose sibling failed, so that nothing outlives the snapshot; its own outcome
// no longer matters.
template<typename T>
QCoro::Task<> settle(QCoro::Task<T> &task)
{
    // Only std::exception is absorbed here. Anything else still leaves through the snapshot.
    try {
        co_await task;
    } catch (const std::exception &) {
        // The snapshot already failed with the first error.
    }
}

// All three requests start before any is awaited, so they run side by side. They share one child
// source linked to the caller's token, so a single failure can cancel the other two.
QCoro::Task<UploadSnapshot> liveSnapshot(RCClient rc, CancelToken token)
{
    LinkedCancelSource children(token);
    QCoro::Task<CoreStats> stats = rc.coreStats(children.token());
    QCoro::Task<QList<Transferred>> transferred = rc.transferred(children.token());
    QCoro::Task<VFSStats> vfs = rc.vfsStats(filesFs, children.token());
    UploadSnapshot snapshot;
    // step counts the awaits that have finished, so after a failure it shows which tasks were
    // never awaited. For example, if transferred throws, step is 1: only vfs is settled, because
    // transferred has already ended.
    int step = 0;
    std::exception_ptr error;
    try {
        snapshot.stats = co_await stats;
        step = 1;
        snapshot.transferred = co_await transferred;
        step = 2;
        snapshot.vfs = co_await vfs;
        step = 3;
    } catch (const std::exception &) {
        error = std::current_exception();
    }
    if (error) {
        // The siblings are cancelled before they are settled, so the settle waits only for them to
        // wind down and not for a full answer.
        children.cancel();
        // step 0 means stats itself failed, so both transferred and vfs are still pending.
        if (step < 1)
            co_await settle(transferred);
        if (step < 2)
            co_await settle(vfs);
        // The rethrow comes after the siblings have ended, so the caller sees the first error and
        // nothing is left running.
        std::rethrow_exception(error);
    }
    co_return snapshot;
}

QCoro::Task<TrashStats> liveTrashStats(RCClient rc, CancelToken token)
{
    const VFSStats stats = co_await rc.vfsStats(filesFs, token);
    // If the engine reports no trash figures, the result is zero pending and zero failing rather
    // than an error.
    co_return stats.trash.value_or(TrashStats{.pending = 0, .failing = 0});
}

QCoro::Task<> liveVerifyStorage(QString rclone, StorageSecrets secrets, QString passphrase, CancelToken token)
{
    DriveConnection connection(rclone);
    // The storage is tested first. If it cannot be reached, its own message is thrown and the
    // passphrase check never runs.
    if (const std::optional<ConnectionError> problem = co_await connection.testStorage(secrets, token))
        throw AppModelError(problem->message());
    const PassphraseCheck check = co_await connection.checkPassphrase(passphrase, secrets, token);
    // Every result other than correct is reported with the same passphrase message.
    if (check != PassphraseCheck::correct)
        throw AppModelError(QStringLiteral("Your passphrase doesn't open the drive in that storage."));
}

QString logFolder()
{
    return DriveLayout::logDir();
}

// Waits for the drive, then copies the files left in old cache folders, this device's and
// those of earlier device ids of the same drive, into it.
QCoro::Task<> liveRecoverCache(RCClient rc, DriveSettings settings, StorageSecrets secrets,
                               std::set<std::string> folders, CacheRecovery::Rescued rescued, CancelToken token)
{
    // The logger is static, so every rescue run shares one.
    static const Log log("cache-recovery");
    const QString cacheDir = DriveLayout::cacheDir(settings.deviceID, DriveProfile::current());
    const CacheRecovery::DriveIdentity drive{secrets.endpoint, secrets.bucket};
    // Named at every start, so that a later setup of this drive under a new device id (the
    // settings lost) finds what this device leaves unuploaded.
    const QStringList earlier = co_await runInPool([cacheDir, drive] {
        // If naming the drive fails, it is only logged. The search for earlier device caches runs
        // anyway.
        if (!CacheRecovery::markDrive(cacheDir, drive))
            log.error("Could not name the drive in its cache folder %{private}s", cacheDir);
        return CacheRecovery::earlierDeviceCaches(cacheDir, drive);
    });
    // With no folders in this device's cache and no earlier device caches, nothing is waited on:
    // the drive's mount is never polled.
    if (folders.empty() && earlier.isEmpty())
        co_return;
    const QString mount = DriveLayout::mountPath(settings.driveName);
    const CacheRecovery::ActiveName active = [rc](CancelToken token) -> QCoro::Task<std::optional<std::string>> {
        QStringList names;
        try {
            names = co_await rc.vfsList(token);
        } catch (const CancelledError &) {
            throw;
        } catch (const std::exception &) {
            // An engine that does not answer yet has no active cache.
        }
        co_return CacheRecovery::activeFolder(names);
    };
    const CacheRecovery::OwnModTime ownModTime = [rc](std::string path,
                                                      CancelToken token) -> QCoro::Task<std::optional<bool>> {
        try {
            const std::optional<QJsonObject> metadata =
                co_await rc.fileMetadata(filesFs, QString::fromStdString(path), token);
            // Returns true when the metadata has an mtime and false when it lacks one. It returns
            // nullopt when there is no metadata or the engine query fails, which gives the rescue
            // three distinct answers.
            if (metadata)
                co_return metadata->contains(QStringLiteral("mtime"));
        } catch (const CancelledError &) {
            throw;
        } catch (const std::exception &) {
            log.error("Could not ask the engine about a file the rescue replaces: %{public}s", causeText());
        }
        co_return std::nullopt;
    };
    const Sleep sleep = liveSleep();
    std::optional<CacheRecovery::Outcome> outcome;
    try {
        // If the rescue is cancelled, it ends quietly with no log line. Any other error goes on to
        // the caller.
        outcome = co_await CacheRecovery::recoverWhenMounted(cacheDir, std::move(folders), earlier, mount, 60, active,
                                                             CacheRecovery::isDriveMounted, CacheRecovery::fileCopier,
                                                             ownModTime, std::move(rescued), sleep, token);
    } catch (const CancelledError &) {
        co_return;
    }
    // An empty outcome writes nothing to the log.
    if (outcome) {
        log.info("Rescued %ld files; removed %ld old cache folders, kept %ld", qint64(outcome->recovered.size()),
                 qint64(outcome->removed.size()), qint64(outcome->kept.size()));
    }
}

// Posts `value` for the file-manager plug-in. One too large for a notification is not posted
// (the plug-in would drop it): the error line is the visible cause of blank badges.
template<typename T>
void postToPlugIn(std::string_view name, const T &value)
{
    // encode gives nothing for a value over the payload limit. In that case nothing is posted, and
    // the encoded size and the limit are logged.
    if (const std::optional<std::string> json = KeepShared::KeepBridge::encode(value)) {
        KeepNotifications::post(name, json);
        return;
    }
    static const Log log("app");
    log.error("Not posting %{public}s: %ld bytes (the limit is %ld)", name,
              qint64(KeepShared::KeepBridge::encodedSize(value)), qint64(KeepShared::KeepBridge::maxPayloadBytes));
}

// Posts the badges. A snapshot too large for one notification goes out as the small
// queue-unknown state, so the plug-in drops its earlier badges instead of keeping a stale claim;
// the error line gives the size of what was dropped.
void postBadges(const KeepShared::FinderBadgeSnapshot &snapshot)
{
    using KeepShared::KeepBridge::badgesName;
    // If the reduced state differs from the snapshot, the snapshot was cut down. The reduced state
    // is still posted, so the plug-in clears its old badges.
    const KeepShared::FinderBadgeSnapshot posted = snapshot.notificationState();
    if (!(posted == snapshot)) {
        static const Log log("app");
        log.error("Posting %{public}s without badges, the upload queue as unknown: %ld bytes (the limit is %ld)",
                  badgesName, qint64(KeepShared::KeepBridge::encodedSize(snapshot)),
                  qint64(KeepShared::KeepBridge::maxPayloadBytes));
    }
    // Unlike postToPlugIn, this posts on every call. When the snapshot is cut down, the smaller
    // state goes out.
    KeepNotifications::post(badgesName, KeepShared::KeepBridge::encode(posted));
}

std::shared_ptr<ChangeSyncing> liveChangeSync(RCClient rc, DriveSettings settings,
                                              std::shared_ptr<WritesInProgress> writes)
{
    // The device id and the current profile choose the cache folder, as in localData and
    // cacheFolders, so all of them name the same folder. The engine log is read from the shared
    // log folder.
    return ChangeSync::make(std::move(rc), settings.deviceID, DriveLayout::mountPath(settings.driveName), metaFs,
                            std::chrono::seconds(30), std::chrono::seconds(600),
                            logFolder() + QStringLiteral("/rclone.log"),
                            DriveLayout::cacheDir(settings.deviceID, DriveProfile::current()), std::move(writes));
}

} // namespace

// The engine path is the only value copied into closures. The other hooks build their service
// afresh on each call, except phoneSync: a single NoPhoneSync shared by everyone who holds these
// hooks.
AppModelHooks AppModelHooks::live(const QString &rcloneURL)
{
    const QString rclone = rcloneURL;
    return AppModelHooks{
        .snapshot = liveSnapshot,
        .pendingUploads = SupervisorHooks::live().pendingUploads,
        .trashStats = liveTrashStats,
        .listDeleted = [](RCClient rc, QString mountPath,
                          CancelToken token) { return trash(rc, mountPath).list(token); },
        .restore = [](RCClient rc, QString mountPath, DeletedItem item,
                      CancelToken token) { return trash(rc, mountPath).restore(std::move(item), token); },
        .deleteNow = [](RCClient rc, DeletedItem item,
                        CancelToken token) { return trash(rc, std::nullopt).deleteNow(std::move(item), token); },
        .emptyTrash = [](RCClient rc, CancelToken token) { return trash(rc, std::nullopt).empty(token); },
        .purgeExpired = [](RCClient rc, CancelToken token) { return trash(rc, std::nullopt).purgeExpired(token); },
        .resolveConflict =
            [](RCClient rc, std::optional<QString> mountPath, DriveConflict conflict, ConflictChoice choice,
               CancelToken token) {
                // The resolver gets both the files path and the trash path, and the same kind of
                // nudge as the trash service, so it can work on either folder.
                return ConflictResolver(rc, filesFs, trashFs, mountNudge(), std::move(mountPath))
                    .resolve(std::move(conflict), choice, token);
            },
        .makeChangeSync = liveChangeSync,
        .verifyStorage =
            [rclone](StorageSecrets secrets, QString passphrase, CancelToken token) {
                // verifyStorage runs both the storage test and the passphrase test.
                // replaceStorageKeys awaits it before anything is saved.
                return liveVerifyStorage(rclone, std::move(secrets), std::move(passphrase), token);
            },
        .setLoginItem =
            [](bool on) { LoginItem::set(on, QCoreApplication::applicationFilePath(), DriveProfile::current()); },
        .freeDiskBytes = [] { return FreeSpace::available(StandardFolders::home()); },
        .localData =
            [](const DriveSettings &settings) {
                // The profile is read once, so every path in the result comes from the same
                // profile.
                const std::optional<QString> &profile = DriveProfile::current();
                return DriveLocalData{
                    .cache = DriveLayout::cacheDir(settings.deviceID, profile),
                    .logs = logFolder(),
                    .keep = DriveLayout::keepDir(profile),
                    .mountFolder = DriveLayout::mountPath(settings.driveName),
                    .backing = DriveLayout::backingPath(settings.deviceID, profile),
                };
            },
        .cacheFolders = [](DriveSettings settings) -> QCoro::Task<std::set<std::string>> {
            // The same deviceID and profile pair as in liveRecoverCache, so the folders listed
            // here are the ones the rescue later copies from.
            const QString cacheDir = DriveLayout::cacheDir(settings.deviceID, DriveProfile::current());
            // The cache folder is scanned on a pool thread, so the caller's thread is not held up
            // by disk reads.
            co_return co_await runInPool([cacheDir] { return CacheRecovery::folders(cacheDir); });
        },
        .recoverCache = liveRecoverCache,
        .sleep = [](Milliseconds duration, CancelToken token) { return DriveCore::sleep(duration, std::move(token)); },
        .now = [] { return QDateTime::currentDateTime(); },
        .fskitProblem = [] { return FSKitMount::askLayerProblem(); },
        .phoneSync = std::make_shared<NoPhoneSync>(),
        .copyAll =
            [rclone](StorageSecrets secrets, QString passphrase, QString destination,
                     std::function<void(const CopyProgress &)> progress, CancelToken token) {
                // Each call gets its own DriveConnection on the engine path. Nothing from a
                // previous copy or size query carries over.
                return CopyAllFiles::copyAll(DriveConnection(rclone), std::move(destination), std::move(secrets),
                                             std::move(passphrase), std::move(progress), token);
            },
        .driveSize =
            [rclone](StorageSecrets secrets, QString passphrase, CancelToken token) {
                // driveSize and copyAll take the same secrets and passphrase, so the size refers
                // to the files the copy would fetch.
                return CopyAllFiles::driveSize(DriveConnection(rclone), std::move(secrets), std::move(passphrase),
                                               token);
            },
        .postFinderBadges = postBadges,
        .postKeepState =
            [](const KeepShared::KeepState &state) { postToPlugIn(KeepShared::KeepBridge::stateName, state); },
        .shareStorage = [rclone](const StorageSecrets &secrets) -> std::shared_ptr<ShareStorage> {
            // Only the variables that configure the DRIVE remote are copied from the full
            // environment built from the secrets. The share storage's engine gets nothing else
            // from it.
            Environment environment;
            const Environment all = RcloneCommand::environment(secrets, QString());
            for (auto it = all.cbegin(); it != all.cend(); ++it) {
                if (it.key().startsWith(QLatin1String("RCLONE_CONFIG_DRIVE_")))
                    environment.insert(it.key(), it.value());
            }
            // The engine's config file points at /dev/null, so the remote is defined by the copied
            // variables alone and by no config file on disk.
            environment.insert(QStringLiteral("RCLONE_CONFIG"), QStringLiteral("/dev/null"));
            // A new share storage is built for each call from these secrets and their bucket.
            return std::make_shared<RcloneShareStorage>(
                RcloneShareStorage::forDrive(rclone, environment, secrets.bucket));
        },
    };
}

} // namespace DriveCore
