/*
 * Does the blocking work behind the sign-out dependencies. The cache scans and the folder removal
 * run on the thread pool through runInPool, so the calling coroutine waits without blocking its
 * thread. The keys are deleted through the shared secret store, and the settings keys are removed
 * from the user defaults. RemovalError keeps the failing path and its errno for whoever catches
 * it.
 */
#include "DriveCore/model/AppSignOutDeps.h"

#include "DriveCore/engine/DriveSettings.h"
#include "DriveCore/keys/OrganisePending.h"
#include "DriveCore/keys/SecretStore.h"
#include "DriveCore/model/CutWrites.h"
#include "DriveCore/platform/UserDefaults.h"
#include "DriveCore/support/Log.h"
#include "DriveCore/support/Threads.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <unistd.h>

namespace DriveCore {

namespace {

const Log log("sign-out");

// ENOTEMPTY, never its number: numbers differ between systems.
QString errnoName(int error)
{
    // A number the system has no name for reads as "errno" followed by the number.
    if (const char *name = ::strerrorname_np(error))
        return QString::fromLatin1(name);
    return QStringLiteral("errno %1").arg(error);
}

} // namespace

// The message carries only the last component of the path with the system's description of the
// error, so "/x/y/cache" shows as "“cache” couldn't be removed (…)".
AppSignOutDeps::RemovalError::RemovalError(const QString &path, int error)
    : std::runtime_error(QStringLiteral("“%1” couldn't be removed (%2)")
                             .arg(QFileInfo(path).fileName(), QString::fromLocal8Bit(std::strerror(error)))
                             .toStdString()),
      path(path), error(error)
{
}

QCoro::Task<bool> AppSignOutDeps::hasUnuploadedFiles()
{
    const std::optional<QStringList> files = co_await unuploadedFiles();
    // A scan that could not tell (no list at all) counts as having unuploaded files, so the
    // sign-out errs toward keeping data.
    co_return !files || !files->isEmpty();
}

QCoro::Task<std::optional<QStringList>> AppSignOutDeps::unuploadedFiles()
{
    // The scan and the folder are captured by value, so the pooled work reads nothing of this
    // object from the other thread.
    co_return co_await runInPool([scan = scanUnuploaded, folder = cacheFolder] { return scan(folder); });
}

QCoro::Task<bool> AppSignOutDeps::hasPendingTrashMoves()
{
    co_return co_await runInPool([scan = scanPendingTrash, folder = cacheFolder] { return scan(folder); });
}

QCoro::Task<> AppSignOutDeps::deleteSecrets()
{
    // The local copy holds its own reference to the store across the await.
    const std::shared_ptr<SecretStoring> store = secrets;
    co_await store->deleteAll();
}

QCoro::Task<> AppSignOutDeps::deleteLocalData()
{
    co_await runInPool([local = localFolders, mount = mountFolder, backing = backingFolder] {
        removeLocalData(local, mount, backing);
    });
}

void AppSignOutDeps::removeLocalData(const QStringList &localFolders, const QString &mountFolder,
                                     const std::optional<QString> &backingFolder)
{
    for (const QString &folder : localFolders) {
        std::error_code error;
        // A folder that is already gone counts as removed.
        std::filesystem::remove_all(std::filesystem::path(folder.toStdString()), error);
        if (error)
            throw RemovalError(folder, error.value());
    }
    QStringList emptyOnly{mountFolder};
    if (backingFolder)
        emptyOnly.append(*backingFolder);
    for (const QString &folder : emptyOnly) {
        // rmdir removes only an empty folder, so nothing inside one is ever deleted here.
        if (::rmdir(QFile::encodeName(folder).constData()) == 0)
            continue;
        const int error = errno;
        if (error == ENOTEMPTY || error == EEXIST || error == EBUSY) {
            // Something is still inside, or it is still mounted: never remove what is in it.
            log.error("Left %{public}s in place (%{public}s)", QFileInfo(folder).fileName(), errnoName(error));
            continue;
        }
        // ENOENT means the folder is already gone and counts as removed. Any other error throws,
        // and the folders after this one stay untouched.
        if (error != ENOENT)
            throw RemovalError(folder, error);
    }
}

void AppSignOutDeps::clearDefaults(UserDefaults &defaults)
{
    // Three keys are removed, the cut writes among them, so the next setup starts with none
    // reported.
    defaults.remove(QString::fromLatin1(DriveSettings::defaultsKey));
    defaults.remove(QString::fromLatin1(OrganisePending::defaultsKey));
    defaults.remove(QString::fromLatin1(CutWrites::defaultsKey));
}

} // namespace DriveCore
