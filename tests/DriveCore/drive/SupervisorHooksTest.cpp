/*
 * Exercises the live supervisor hooks against real folders, processes and mounts under a home of
 * each test's own. A hooks record given only its first nine operations must still get working
 * defaults for the rest. prepare must create the drive's folders in order and pass on the
 * filesystem's error. The folder checks report problems as MountFolder::Problem text. The log,
 * engine, mount and open-writer hooks are checked against a real log file, a fake engine, FUSE
 * mounts and a shell holding files open. Every test relies on SetUp pointing HOME and the XDG
 * folders at its temporary home first.
 */
#include "DriveCore/drive/SupervisorHooks.h"
#include "DriveCore/engine/DriveLayout.h"
#include "DriveCore/engine/RcloneCommand.h"
#include "DriveCore/mount/MountFolder.h"
#include "DriveCore/platform/Folders.h"
#include "DriveCore/support/Tasks.h"
#include "support/fake-engine/FakeEngine.h"
#include "support/FuseMount.h"
#include "support/QtPrinters.h"
#include "support/ScopedEnvironment.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

using namespace DriveCore;
using namespace std::chrono_literals;
using TestSupport::await;
using TestSupport::failureOf;
using TestSupport::FuseMount;

namespace {

// One reference to the live hooks, shared by all tests. Since the test at the keep folder changes
// HOME mid-test and expects prepare to follow, the hooks read the environment at each call, not
// when this is bound.
const SupervisorHooks &live = SupervisorHooks::live();

// Runs a folder check and turns the one failure it expects, MountFolder::Problem, into its
// description. A check that returns normally gives nullopt, and any other exception escapes and
// fails the test.
std::optional<QString> problemOf(const std::function<void(const DriveSettings &)> &check, const DriveSettings &settings)
{
    try {
        check(settings);
    } catch (const MountFolder::Problem &problem) {
        return problem.description;
    }
    return std::nullopt;
}

} // namespace

// The drive's folders in a home of the test's own.
class SupervisorHooksTest : public ::testing::Test {
protected:
    // Set per test, so every path DriveLayout derives, and the Mounts folder under HOME, land
    // inside this test's temporary home and vanish with it.
    void SetUp() override
    {
        env.set("HOME", home.path().toUtf8());
        env.set("XDG_DATA_HOME", home.filePath(QStringLiteral("data")).toUtf8());
        env.set("XDG_STATE_HOME", home.filePath(QStringLiteral("state")).toUtf8());
    }

    QTemporaryDir home;
    TestSupport::ScopedEnvironment env;
    // A fresh device ID per test keeps the backing and cache paths derived from it distinct
    // between tests.
    const DriveSettings settings{.driveName = QStringLiteral("My Drive"), .deviceID = QUuid::createUuid()};
};

TEST_F(SupervisorHooksTest, ARecordNeedsOnlyItsFirstNineOperations)
{
    const SupervisorHooks hooks{
        .sleep = [](std::chrono::milliseconds, CancelToken) -> QCoro::Task<> { co_return; },
        .healthTick = [](CancelToken) -> QCoro::Task<> { co_return; },
        .ping = [](RCClient, CancelToken) -> QCoro::Task<bool> { co_return true; },
        .pendingUploads = [](RCClient, CancelToken) -> QCoro::Task<qint64> { co_return 0; },
        .obscure = [](QString text) -> QCoro::Task<QString> { co_return text; },
        .prepare = [](const DriveSettings &) {},
        .checkMountFolder = [](const DriveSettings &) {},
        .now = [] { return ContinuousClock::now(); },
        .lastLogLine = [] { return std::optional<QString>(); },
    };
    // The seven operations left out of the record must come out set by their defaults, or a
    // supervisor built from a partial record would call empty hooks.
    EXPECT_TRUE(hooks.checkBackingFolder && hooks.waitForBacking && hooks.mountFSKit && hooks.isFSKitMounted
                && hooks.isBackingMounted && hooks.stopLeftovers && hooks.anotherCopyRuns);
    // The defaults must also behave: a plain temporary folder is no backing mount, stopping
    // leftovers finds none (count 0), and no other copy is reported as running.
    EXPECT_FALSE(hooks.isBackingMounted(home.path()));
    EXPECT_EQ(await(hooks.stopLeftovers(settings)), 0);
    EXPECT_FALSE(await(hooks.anotherCopyRuns(settings)));
}

TEST_F(SupervisorHooksTest, PreparesTheFoldersInOrderAndStopsAtTheFirstFailure)
{
    live.prepare(settings);
    for (const QString &folder :
         {DriveLayout::logDir(), DriveLayout::keepDir(), home.filePath(QStringLiteral("Mounts/My Drive")),
          DriveLayout::backingPath(settings.deviceID)})
        EXPECT_TRUE(QFileInfo(folder).isDir()) << folder.toStdString();
    live.prepare(settings); // folders that exist are fine

    // A second home moves the keep folder's path while XDG_STATE_HOME still points at the first
    // home. A plain file is then created exactly where the keep folder must go.
    QTemporaryDir other;
    env.set("HOME", other.path().toUtf8());
    env.set("XDG_DATA_HOME", other.filePath(QStringLiteral("data")).toUtf8());
    ASSERT_TRUE(QDir().mkpath(QFileInfo(DriveLayout::keepDir()).path()));
    QFile blocker(DriveLayout::keepDir()); // a file where the keep folder goes
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    // prepare must let the filesystem's ENOTDIR escape as std::system_error. If it returned
    // normally, ADD_FAILURE reports it.
    try {
        live.prepare(settings);
        ADD_FAILURE() << "prepare did not fail";
    } catch (const std::system_error &error) {
        EXPECT_EQ(error.code(), std::errc::not_a_directory);
    }
    // The mount folder comes after the keep folder in prepare's order, so no Mounts folder in the
    // new home proves it stopped at the first failure.
    EXPECT_FALSE(QFileInfo::exists(other.filePath(QStringLiteral("Mounts"))));
}

TEST_F(SupervisorHooksTest, ChecksTheMountAndBackingFolders)
{
    live.prepare(settings);
    EXPECT_EQ(problemOf(live.checkMountFolder, settings), std::nullopt);
    EXPECT_EQ(problemOf(live.checkBackingFolder, settings), std::nullopt);

    // The backing folder must be empty. One stray file makes its check fail with a message naming
    // the folder, while the mount folder's check still passes.
    QFile stray(DriveLayout::backingPath(settings.deviceID) + QStringLiteral("/stray"));
    ASSERT_TRUE(stray.open(QIODevice::WriteOnly));
    EXPECT_EQ(problemOf(live.checkBackingFolder, settings),
              "There are files in " + DriveLayout::backingPath(settings.deviceID)
                  + " that aren't in your drive yet. Move them somewhere else, then try again.");
    EXPECT_EQ(problemOf(live.checkMountFolder, settings), std::nullopt);
}

TEST_F(SupervisorHooksTest, ReadsTheLastLineOfTheEnginesLog)
{
    // Before prepare there is no log file, and that gives nullopt rather than an error.
    EXPECT_EQ(live.lastLogLine(), std::nullopt);
    live.prepare(settings);
    QFile log(DriveLayout::logFile());
    ASSERT_TRUE(log.open(QIODevice::WriteOnly));
    // The log ends in a blank line, which must be skipped, so the answer is the second entry.
    log.write("2024/01/01 ERROR : first\n2024/01/01 ERROR : Failed to mount\n\n");
    log.close();
    EXPECT_EQ(live.lastLogLine(), QStringLiteral("2024/01/01 ERROR : Failed to mount"));
}

TEST_F(SupervisorHooksTest, AsksTheEngine)
{
    // The scenario fixes the disk cache figures. pendingUploads adds uploads in progress and
    // queued ones: 2 + 3 = 5.
    TestSupport::FakeEngine engine(
        QJsonDocument::fromJson(R"({"diskCache": {"uploadsInProgress": 2, "uploadsQueued": 3}})").object());
    ASSERT_TRUE(engine.start()) << engine.server().output().toStdString();
    EXPECT_TRUE(await(live.ping(engine.client(), {})));
    EXPECT_EQ(await(live.pendingUploads(engine.client(), {})), 5);

    // With the server gone, ping reports false instead of throwing, but pendingUploads throws,
    // since it has no count to give.
    engine.server().stop();
    EXPECT_FALSE(await(live.ping(engine.client(), {})));
    EXPECT_THROW(await(live.pendingUploads(engine.client(), {})), std::exception);

    EXPECT_EQ(await(live.obscure(QStringLiteral("passphrase"))), RcloneCommand::obscure(QStringLiteral("passphrase")));
}

TEST_F(SupervisorHooksTest, WaitsForTheEnginesMountAndMountsTheLayerOverIt)
{
    live.prepare(settings);
    const QString backing = DriveLayout::backingPath(settings.deviceID);
    const QString mountFolder = DriveLayout::mountPath(settings.driveName);
    const QString bucket = home.filePath(QStringLiteral("bucket"));
    ASSERT_TRUE(QDir().mkpath(bucket + QStringLiteral("/Photos")));

    // Nothing is mounted yet, so the wait can only end by the cancel requested after 50 ms, which
    // must surface as CancelledError rather than a hang or a normal return.
    CancelSource cancel;
    QTimer::singleShot(50ms, [&] { cancel.request_stop(); });
    EXPECT_TRUE(failureOf<CancelledError>(live.waitForBacking(backing, cancel.get_token())));

    // A FUSE mount of the bucket stands in for the engine. The wait then returns, and the backing
    // folder counts as the engine's mount but not as the layer's.
    FuseMount engine(backing);
    ASSERT_TRUE(engine.mountEngine(bucket)) << engine.output().toStdString();
    await(live.waitForBacking(backing, {}));
    EXPECT_TRUE(live.isBackingMounted(backing));
    EXPECT_FALSE(live.isFSKitMounted(mountFolder));

    FuseMount layer(mountFolder);
    // The layer is mounted on the mount folder from the backing folder. Each check recognises only
    // its own kind of mount, and the bucket's Photos folder shows through both.
    await(live.mountFSKit(backing, mountFolder, settings.driveName, false, {}));
    EXPECT_TRUE(live.isFSKitMounted(mountFolder));
    EXPECT_FALSE(live.isBackingMounted(mountFolder));
    EXPECT_TRUE(QFileInfo(mountFolder + QStringLiteral("/Photos")).isDir());
}

// At an end of the engine, a file open for reading and writing counts as being written only
// when the engine's cache holds changes to it not uploaded: players and databases open files so
// to read them. A file open for writing alone always counts. Names are bytes, as the file watch
// names them: one that is not UTF-8 is found in the cache and named as well as any.
TEST_F(SupervisorHooksTest, WritersOpenAreThoseThatMayHaveChanged)
{
    const QString mount = DriveLayout::mountPath(settings.driveName);
    ASSERT_TRUE(QDir().mkpath(mount + QStringLiteral("/Music")));
    // The path of the engine's cache records for the drive's Music folder, in bytes, so names can
    // be joined to it without passing through QString.
    const QByteArray meta =
        QFile::encodeName(DriveLayout::cacheDir(settings.deviceID) + QStringLiteral("/vfsMeta/drivecrypt/Drive/Music"));
    ASSERT_TRUE(QDir().mkpath(QFile::decodeName(meta)));
    // Writes a record with a raw ::open, so the file name reaches the filesystem as bytes and a
    // name that is not valid UTF-8 can be created.
    const auto record = [&](const QByteArray &name, bool dirty) {
        const QByteArray json =
            QJsonDocument(QJsonObject{{QStringLiteral("Size"), 1}, {QStringLiteral("Dirty"), dirty}}).toJson();
        const int fd = ::open((meta + '/' + name).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, json.constData(), json.size()), json.size());
        ::close(fd);
    };
    record("album.db", false);
    record("playlist.db", true);
    // Both this name and cafe.db are dirty and held open for reading and writing. Both must be
    // listed, so the byte name may not be lost or merged with the other.
    record("caf\xE9.db", true);
    record("cafe.db", true);
    // The shell opens descriptors 3, 4, 5, 7 and 8 for reading and writing and 6 for writing only.
    // fresh.db and copy.bin have no record. It prints ready only after every redirection succeeds,
    // then sleeps so they stay open.
    QProcess holder;
    holder.setWorkingDirectory(mount + QStringLiteral("/Music"));
    holder.start(QStringLiteral("/bin/bash"),
                 {QStringLiteral("-c"),
                  QStringLiteral("exec 3<>album.db 4<>playlist.db 5<>fresh.db 6>copy.bin 7<>$'caf\\xe9.db' "
                                 "8<>cafe.db && echo ready && exec sleep 600")});
    ASSERT_TRUE(holder.waitForStarted());
    ASSERT_TRUE(TestSupport::spinUntil([&] { return holder.readAllStandardOutput().contains("ready"); }, 30s));
    QList<QByteArray> open;
    // Expected: playlist.db and both café names are dirty and open for reading and writing;
    // copy.bin is open for writing only, so it counts without a record. album.db is clean and
    // fresh.db has no record, so both are left out.
    const ProcessListing::Writers writers = await(live.writersOpen(settings));
    // Paths go back to bytes through Folders::encodeName, so the non-UTF-8 name compares byte for
    // byte with what was written.
    for (const QString &path : writers.writeOnly + writers.readWrite)
        open.append(Folders::encodeName(path));
    std::sort(open.begin(), open.end());
    EXPECT_EQ(open, (QList<QByteArray>{"Music/cafe.db", "Music/caf\xE9.db", "Music/copy.bin", "Music/playlist.db"}))
        << "read and written but unchanged, or not in the cache at all, it is no write";
    // The holder is killed and reaped first, so its descriptors are closed before the home and its
    // files are removed.
    holder.kill();
    holder.waitForFinished();
    TestSupport::removeTree(home.path());
}
