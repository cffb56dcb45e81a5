// The app's side of sign-out on real folders; a mount folder still in use is a real FUSE mount
// made with bindfs.
#include "DriveCore/model/AppSignOutDeps.h"

#include "DriveCore/engine/DriveSettings.h"
#include "DriveCore/keys/OrganisePending.h"
#include "DriveCore/keys/SecretStore.h"
#include "DriveCore/model/CutWrites.h"
#include "DriveCore/platform/UserDefaults.h"
#include "support/InMemoryKeychain.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>

using namespace DriveCore;
using TestSupport::await;

namespace {

// Each test gets a fresh temporary root for its folders and a capture of the "sign-out" log
// category. Calling log.emplace() replaces the capture with a new one, so a check sees only
// messages logged after that point.
class AppSignOutDepsTest : public ::testing::Test {
protected:
    QString path(const QString &name) const { return root.filePath(name); }
    // Creates the folder under the root, then creates each listed file in it, making any
    // subfolders the file path names first (for "vfs/a/b.txt", vfs/a is made before the file).
    // Each file gets one byte written to it, so a folder given files is never empty. Returns the
    // folder's full path.
    QString makeFolder(const QString &name, const QStringList &files = {})
    {
        EXPECT_TRUE(QDir().mkpath(path(name)));
        for (const QString &file : files) {
            QDir().mkpath(QFileInfo(path(name + u'/' + file)).path());
            QFile out(path(name + u'/' + file));
            EXPECT_TRUE(out.open(QIODevice::WriteOnly));
            out.write("x");
        }
        return path(name);
    }

    QStringList logged() const { return log->messages(QStringLiteral("sign-out")); }

    QTemporaryDir root;
    std::optional<TestSupport::LogCapture> log{std::in_place};
};

TEST_F(AppSignOutDepsTest, RemovesLocalFoldersAndOnlyEmptyMountFolders)
{
    log.emplace();
    // There are three local folders: one with files nested a few levels deep, one that was never
    // created, and one holding a single file. All three must be gone afterwards, including the one
    // that never existed.
    const QStringList local{
        makeFolder(QStringLiteral("Cache"), {QStringLiteral("vfs/a/b.txt"), QStringLiteral("vfsMeta/x")}),
        path(QStringLiteral("Logs")), // already gone
        makeFolder(QStringLiteral("Keep"), {QStringLiteral("id.json")})};
    // The mount folder holds a file, so removing it fails with ENOTEMPTY. It must stay with its
    // contents, and the log line names it only by its last path component.
    const QString mount = makeFolder(QStringLiteral("Mounts/Ovra"), {QStringLiteral("left behind.txt")});
    // The backing folder is empty, and the test expects it to be removed.
    const QString backing = makeFolder(QStringLiteral("Backing/ID"));

    AppSignOutDeps::removeLocalData(local, mount, backing);
    for (const QString &folder : local)
        EXPECT_FALSE(QFileInfo::exists(folder)) << folder.toStdString();
    EXPECT_TRUE(QFileInfo::exists(mount + QStringLiteral("/left behind.txt"))) << "never removed with contents";
    EXPECT_FALSE(QFileInfo::exists(backing));
    EXPECT_EQ(logged(), QStringList{QStringLiteral("Left Ovra in place (ENOTEMPTY)")});

    // Everything already gone, and no backing folder: no error.
    log.emplace();
    // The mount path was never created and there is no backing folder. Nothing is thrown and
    // nothing is logged, so a folder that is already missing counts as removed.
    EXPECT_NO_THROW(AppSignOutDeps::removeLocalData(local, path(QStringLiteral("gone")), std::nullopt));
    EXPECT_TRUE(logged().isEmpty());
}

TEST_F(AppSignOutDepsTest, AMountFolderStillMountedIsLeftInPlace)
{
    log.emplace();
    const QString bindfs = QStandardPaths::findExecutable(QStringLiteral("bindfs"));
    // A missing bindfs fails this test rather than skipping it.
    ASSERT_FALSE(bindfs.isEmpty()) << "bindfs is not installed";
    const QString source = makeFolder(QStringLiteral("source"), {QStringLiteral("file")});
    const QString mount = makeFolder(QStringLiteral("Mounts/Ovra"));
    // bindfs mirrors source onto the mount folder, so "file" shows inside it while it is mounted.
    // With --no-allow-other, only the current user sees the mount.
    ASSERT_EQ(QProcess::execute(bindfs, {QStringLiteral("--no-allow-other"), source, mount}), 0);
    // The guard unmounts on every way out of the test, including after a failed assertion, so no
    // FUSE mount outlives the test.
    const auto unmount =
        qScopeGuard([&] { QProcess::execute(QStringLiteral("fusermount3"), {QStringLiteral("-u"), mount}); });

    // Removing a folder that is a mount point fails with EBUSY. The folder is left in place and
    // logged; no error is thrown.
    AppSignOutDeps::removeLocalData({}, mount, std::nullopt);
    EXPECT_TRUE(QFileInfo::exists(mount + QStringLiteral("/file")));
    EXPECT_EQ(logged(), QStringList{QStringLiteral("Left Ovra in place (EBUSY)")});
}

TEST_F(AppSignOutDepsTest, AnotherFailureStopsTheRemovalThere)
{
    // A plain file named "Mounts" makes "Mounts/Ovra" fail with ENOTDIR. That error is neither
    // ENOTEMPTY nor EBUSY, so it is thrown as RemovalError.
    QFile notAFolder(path(QStringLiteral("Mounts")));
    ASSERT_TRUE(notAFolder.open(QIODevice::WriteOnly));
    notAFolder.close();
    const QString backing = makeFolder(QStringLiteral("Backing/ID"));
    try {
        AppSignOutDeps::removeLocalData({}, path(QStringLiteral("Mounts/Ovra")), backing);
        FAIL() << "no error";
    } catch (const AppSignOutDeps::RemovalError &error) {
        EXPECT_EQ(error.error, ENOTDIR);
        EXPECT_EQ(SignOut::failureText(error),
                  QStringLiteral("Sign out didn't finish: “Ovra” couldn't be removed (Not a directory). Nothing was "
                                 "removed after that step. Try again."));
    }
    // The backing folder is removed after the mount folder, so its survival shows that removal
    // stopped at the failing step.
    EXPECT_TRUE(QFileInfo::exists(backing)) << "the folders after it are untouched";
}

TEST_F(AppSignOutDepsTest, DepsReachTheStoreTheScansAndTheDefaults)
{
    const auto keychain = std::make_shared<TestSupport::InMemoryKeychain>();
    const auto store = std::make_shared<KeychainSecretStore>(QStringLiteral("com.corvane.drive"), keychain);
    await(
        store->save(StorageSecrets{QStringLiteral("e"), QStringLiteral("b"), QStringLiteral("a"), QStringLiteral("s")},
                    QStringLiteral("p")));
    UserDefaults defaults(path(QStringLiteral("defaults.json")));
    // These three saves put the "driveSettings", "organisePending" and "cutWrites" keys into
    // defaults. "driveEngine" is set only to prove that clearing leaves other keys alone.
    DriveSettings{QStringLiteral("d"), 30, QUuid::createUuid(), QStringLiteral("m"), true}.save(defaults);
    OrganisePending::save(OrganiseKind::newDrive, defaults);
    CutWrites::save({{.path = QStringLiteral("Report.odt")}}, defaults);
    defaults.set(QStringLiteral("driveEngine"), QStringLiteral("nfs"));

    const auto deps = std::make_shared<AppSignOutDeps>();
    deps->secrets = store;
    deps->cacheFolder = makeFolder(QStringLiteral("Cache"));
    deps->localFolders = {deps->cacheFolder};
    deps->mountFolder = makeFolder(QStringLiteral("Mount"));
    QStringList scanned;
    // Both scanners record the folder they were given. The check below expects the unuploaded scan
    // and then the trash scan, each with the cache folder.
    deps->scanUnuploaded = [&](const QString &folder) -> std::optional<QStringList> {
        scanned << QStringLiteral("unuploaded ") + folder;
        return QStringList{QStringLiteral("a.txt")};
    };
    deps->scanPendingTrash = [&](const QString &folder) {
        scanned << QStringLiteral("trash ") + folder;
        return false;
    };
    // clear is wired to clearDefaults on this test's own defaults object, so clearSettings()
    // further down goes through it.
    deps->clear = [&] { AppSignOutDeps::clearDefaults(defaults); };

    EXPECT_EQ(await(deps->unuploadedFiles()), QStringList{QStringLiteral("a.txt")});
    EXPECT_FALSE(await(deps->hasPendingTrashMoves()));
    EXPECT_EQ(
        scanned,
        (QStringList{QStringLiteral("unuploaded ") + deps->cacheFolder, QStringLiteral("trash ") + deps->cacheFolder}));
    await(deps->deleteSecrets());
    EXPECT_EQ(await(store->load()), std::nullopt);
    await(deps->deleteLocalData());
    EXPECT_FALSE(QFileInfo::exists(deps->cacheFolder));
    // The mount folder is empty here, so deleteLocalData removes it as well.
    EXPECT_FALSE(QFileInfo::exists(deps->mountFolder));
    deps->clearSettings();
    EXPECT_FALSE(defaults.contains(QStringLiteral("driveSettings")));
    EXPECT_FALSE(defaults.contains(QStringLiteral("organisePending")));
    EXPECT_FALSE(defaults.contains(QStringLiteral("cutWrites")));
    EXPECT_TRUE(defaults.contains(QStringLiteral("driveEngine"))) << "nothing else is cleared";
}

} // namespace
