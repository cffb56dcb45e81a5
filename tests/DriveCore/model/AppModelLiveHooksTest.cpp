// The production hooks against real peers: the fake engine for the engine's own figures,
// Debian's rclone (rcd, and one-shot commands over an S3 server) for the rest, and a private
// session bus for the posts to the file-manager plug-in. Runs under keyring-session, which
// provides that bus.
#include "../services/UpstreamDrive.h"
#include "AppModelFixture.h"
#include "DriveCore/engine/DriveLayout.h"
#include "DriveCore/model/AppModelHooks.h"
#include "DriveCore/mount/MountFolder.h"
#include "DriveCore/platform/LoginItem.h"
#include "DriveCore/shares/RcloneShareStorage.h"
#include "DriveCore/support/AppModelError.h"
#include "support/fake-engine/FakeEngine.h"
#include "support/FuseMount.h"
#include "support/LogCapture.h"
#include "support/ManualSleeps.h"
#include "support/S3Server.h"
#include "support/ScopedEnvironment.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QFile>
#include <QJsonArray>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace DriveCore;
using namespace std::chrono_literals;
using TestSupport::await;

namespace {

// Builds a body shaped like the engine's core/transferred reply: a "transferred" array of count
// entries named f0.txt, f1.txt and so on, each 10 bytes with an empty error in the global_stats
// group. With count 3 the snapshot's transferred list must hold exactly 3 rows.
QJsonObject transferredReply(int count)
{
    QJsonArray list;
    for (int i = 0; i < count; ++i) {
        list.append(QJsonObject{{"name", QStringLiteral("f%1.txt").arg(i)},
                                {"size", 10},
                                {"error", ""},
                                {"completed_at", "2026-03-04T12:00:00Z"},
                                {"group", "global_stats"},
                                {"dstFs", "drivecrypt:Drive"}});
    }
    return QJsonObject{{"transferred", list}};
}

// Each test gets a new temporary home and a scoped environment. The members are built in
// declaration order before SetUp runs and destroyed in reverse, so the environment is restored
// before the temporary home is deleted.
class LiveHooksTest : public ::testing::Test {
protected:
    // Points the process environment at the temporary home, which is why the tests below expect
    // config, data, state and Mounts folders under home.filePath(...).
    void SetUp() override { AppModelTest::useHome(env, home); }

    // QStandardPaths::findExecutable searches PATH and gives an empty string when rclone is not
    // installed.
    QString rclone() const { return QStandardPaths::findExecutable(QStringLiteral("rclone")); }

    QTemporaryDir home;
    TestSupport::ScopedEnvironment env;
    // The production hooks, built once per test with the rclone found on PATH. The tests call them
    // directly or hand them to an AppModel.
    AppModelHooks hooks = AppModelHooks::live(QStandardPaths::findExecutable(QStringLiteral("rclone")));
};

// The scenario gives the engine one upload in progress, two queued and three transferred rows, so
// the snapshot must carry both the disk-cache figures and the transferred list. pendingUploads
// adds in-progress and queued: 1 + 2 = 3.
TEST_F(LiveHooksTest, TheSnapshotTakesTheThreeRepliesAndFailsAsAWhole)
{
    TestSupport::FakeEngine engine(
        {{"diskCache", QJsonObject{{"uploadsInProgress", 1}, {"uploadsQueued", 2}, {"erroredFiles", 0}}},
         {"methods", QJsonObject{{"core/transferred", QJsonObject{{"reply", transferredReply(3)}}}}}});
    ASSERT_TRUE(engine.start()) << engine.server().output().toStdString();
    const UploadSnapshot snapshot = await(hooks.snapshot(engine.client(), {}));
    EXPECT_EQ(snapshot.transferred.size(), 3);
    EXPECT_EQ(snapshot.vfs.diskCache.uploadsInProgress, 1);
    EXPECT_EQ(snapshot.vfs.diskCache.uploadsQueued, 2);
    // outOfSpace stays unset, not false, when the engine's disk-cache section does not name it.
    EXPECT_EQ(snapshot.vfs.diskCache.outOfSpace, std::nullopt);
    EXPECT_EQ(await(hooks.pendingUploads(engine.client(), {})), 3);
    EXPECT_EQ(await(hooks.trashStats(engine.client(), {})), (TrashStats{.pending = 0, .failing = 0}))
        << "no trash section counts as nothing moving";

    // setScenario replaces the whole scenario, so the only disk-cache key now is outOfSpace, and
    // it must read back as true.
    engine.setScenario({{"diskCache", QJsonObject{{"outOfSpace", true}}}});
    EXPECT_EQ(await(hooks.snapshot(engine.client(), {})).vfs.diskCache.outOfSpace, true);
    // Only core/transferred fails here. trashStats does not use it and still reads the trash
    // counts, while the snapshot below must fail instead of returning partial figures.
    engine.setScenario(
        {{"trash", QJsonObject{{"pending", 4}, {"failing", 1}}},
         {"methods", QJsonObject{{"core/transferred", QJsonObject{{"status", 500}, {"error", "boom"}}}}}});
    EXPECT_EQ(await(hooks.trashStats(engine.client(), {})), (TrashStats{.pending = 4, .failing = 1}));
    // Reaching ADD_FAILURE means the await returned normally. The catch checks that the error
    // names the failing method and its HTTP status.
    try {
        await(hooks.snapshot(engine.client(), {}));
        ADD_FAILURE() << "one failed request fails the snapshot";
    } catch (const RCError &error) {
        EXPECT_EQ(error.method, QStringLiteral("core/transferred"));
        EXPECT_EQ(error.status, 500);
    }
}

// UpstreamDrive lays out the trash as date folders under the crypt remote's Recently Deleted
// folder. purgeExpired, listDeleted and deleteNow all work on that layout.
TEST_F(LiveHooksTest, RecentlyDeletedThroughTheEngine)
{
    ServicesTest::UpstreamDrive drive;
    QString failure;
    ASSERT_TRUE(drive.start(&failure)) << failure.toStdString();
    const QString trash = QStringLiteral("drivecrypt:Recently Deleted");
    // Today's date folder keeps the second item within its retention, while the first, in an old
    // date folder, is due for purging.
    const QString today = DriveLayout::dateFolder(QDateTime::currentDateTime());
    drive.put(trash, QStringLiteral("2020-01-01/old.txt"));
    // The body "12345" gives the item a size of 5 bytes, which is checked below.
    drive.put(trash, today + QStringLiteral("/Docs/new.txt"), "12345");

    // purgeExpired returns how many items it removed: only the one in the old date folder.
    EXPECT_EQ(await(hooks.purgeExpired(drive.client(), {})), 1);
    const QList<DeletedItem> items =
        await(hooks.listDeleted(drive.client(), home.filePath(QStringLiteral("Mounts/D")), {}));
    ASSERT_EQ(items.size(), 1);
    EXPECT_EQ(items[0].originalPath, QStringLiteral("Docs/new.txt"));
    EXPECT_EQ(items[0].size, 5);
    await(hooks.deleteNow(drive.client(), items[0], {}));
    // Listing again after deleteNow, this time with an empty mount path, shows that the item is
    // gone from the remote itself.
    EXPECT_TRUE(await(hooks.listDeleted(drive.client(), {}, {})).isEmpty());
}

// A freshly started S3 server has an empty bucket, so no drive is there for the passphrase to
// open. verifyStorage must throw the passphrase message rather than succeed.
TEST_F(LiveHooksTest, AStorageWithoutADriveDoesNotVerify)
{
    TestSupport::S3Server server;
    ASSERT_TRUE(server.start()) << server.output().toStdString();
    try {
        await(hooks.verifyStorage(server.secrets(), QStringLiteral("pass"), {}));
        ADD_FAILURE() << "an empty bucket holds no drive";
    } catch (const AppModelError &error) {
        EXPECT_EQ(error.message, QStringLiteral("Your passphrase doesn't open the drive in that storage."));
    }
}

// Only the fields of the storage the hook builds are read, so the endpoint is never contacted.
TEST_F(LiveHooksTest, TheShareStorageSeesOnlyThePlainRemote)
{
    // dynamic_pointer_cast gives null if the hook returns another kind of share storage. The
    // ASSERT turns that into a failure before any field is read.
    const auto storage = std::dynamic_pointer_cast<RcloneShareStorage>(hooks.shareStorage(StorageSecrets{
        .endpoint = "http://127.0.0.1:9", .bucket = "b", .accessKeyID = "id", .secretAccessKey = "secret"}));
    ASSERT_TRUE(storage);
    EXPECT_EQ(storage->sharesFs, QStringLiteral("drive:b/ovra-shares"));
    // With RCLONE_CONFIG set to /dev/null, rclone reads no config file, so the remotes come only
    // from RCLONE_CONFIG_* variables. The plain remote's variables must be present and none of the
    // crypt remote's.
    EXPECT_EQ(storage->environment.value(QStringLiteral("RCLONE_CONFIG")), QStringLiteral("/dev/null"));
    for (const QString &key : storage->environment.keys())
        EXPECT_FALSE(key.startsWith(QLatin1String("RCLONE_CONFIG_DRIVECRYPT_"))) << key.toStdString();
    EXPECT_TRUE(storage->environment.contains(QStringLiteral("RCLONE_CONFIG_DRIVE_TYPE")));
}

// Each call writes or removes a freedesktop autostart .desktop entry under the temporary home's
// config folder.
TEST_F(LiveHooksTest, TheLoginItemIsAnAutostartEntryPerProfile)
{
    const QString plain = home.filePath(QStringLiteral("config/autostart/com.corvane.drive.desktop"));
    hooks.setLoginItem(true);
    QFile entry(plain);
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    const QByteArray text = entry.readAll();
    EXPECT_TRUE(text.startsWith("[Desktop Entry]\n")) << text.toStdString();
    // The hooks' own call passes no profile, so the entry carries no profile argument.
    EXPECT_FALSE(text.contains("-OvraProfile"));
    hooks.setLoginItem(false);
    EXPECT_FALSE(QFile::exists(plain));
    // Removing an entry that is already gone must not throw.
    EXPECT_NO_THROW(hooks.setLoginItem(false)) << "nothing to remove is fine";

    // A second drive starts with its own profile from an entry of its own.
    LoginItem::set(true, QStringLiteral("/opt/Corvane Drive/bin/corvane-drive"), QStringLiteral("work"));
    QFile profiled(home.filePath(QStringLiteral("config/autostart/com.corvane.drive.work.desktop")));
    ASSERT_TRUE(profiled.open(QIODevice::ReadOnly));
    // The program path contains a space, so Exec must quote it, and the profile name follows as
    // its own argument. The profile also goes into the file name, and the plain entry must not be
    // created.
    EXPECT_TRUE(profiled.readAll().contains("\nExec=\"/opt/Corvane Drive/bin/corvane-drive\" -OvraProfile work\n"));
    EXPECT_FALSE(QFile::exists(plain));

    // An autostart folder that cannot be written is a failure, not a success.
    QFile::remove(profiled.fileName());
    // Replacing the config folder with an empty file of the same name makes the autostart folder
    // impossible to create. setLoginItem must then throw LoginItem::Failure instead of returning
    // quietly.
    QDir(home.filePath(QStringLiteral("config"))).removeRecursively();
    QFile blocker(home.filePath(QStringLiteral("config")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EXPECT_THROW(hooks.setLoginItem(true), LoginItem::Failure);
}

// Drives the same autostart entry through AppModel::setStartAtLogin, checking both the file on
// disk and the setting stored in UserDefaults.
TEST_F(LiveHooksTest, TheGeneralTabsSwitchWritesAndRemovesTheAutostartEntry)
{
    auto defaults = std::make_shared<UserDefaults>(home.filePath(QStringLiteral("config/com.corvane.drive.json")));
    // The sixth argument tells the model that the engine program was found. The connection is
    // null, since nothing here organises a drive.
    AppModel model(std::make_shared<AppModelTest::FakeSupervisor>(), std::make_shared<AppModelTest::FakeSecrets>(),
                   defaults, std::make_shared<AppModelTest::FakeNetwork>(), hooks, true, nullptr);
    // The model needs settings to save startAtLogin into.
    DriveCore::AppModelTestAccess::setSettings(model, DriveSettings{.driveName = "D", .deviceID = QUuid::createUuid()});
    const QString entry = home.filePath(QStringLiteral("config/autostart/com.corvane.drive.desktop"));
    // Turning the switch off first, with no entry present, must still leave no entry and store
    // false.
    model.setStartAtLogin(false);
    EXPECT_FALSE(QFile::exists(entry));
    EXPECT_FALSE(DriveSettings::load(*defaults)->startAtLogin);
    model.setStartAtLogin(true);
    QFile file(entry);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The entry points at the running test binary, as QCoreApplication::applicationFilePath
    // reports it.
    EXPECT_TRUE(file.readAll().contains("\nExec=" + QCoreApplication::applicationFilePath().toUtf8() + "\n"));
    EXPECT_TRUE(DriveSettings::load(*defaults)->startAtLogin);
    model.setStartAtLogin(false);
    EXPECT_FALSE(QFile::exists(entry));

    // A folder that cannot be written (a file in its place, which stops root too): the switch
    // stays where it was.
    QDir(QFileInfo(entry).path()).removeRecursively();
    QFile blocker(QFileInfo(entry).path());
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // The throw must leave both the model's settings and the stored defaults at false. So the
    // setting is only saved once the entry has been written.
    EXPECT_THROW(model.setStartAtLogin(true), LoginItem::Failure);
    EXPECT_FALSE(model.settings()->startAtLogin);
    EXPECT_FALSE(DriveSettings::load(*defaults)->startAtLogin);
}

// Listens on the session bus for the signals the plug-in takes.
class BusListener : public QObject {
    Q_OBJECT
public:
    QStringList received; // "<interface>.<member> <argument or <none>>"

    // The keep state and the badges, as the plug-in takes them.
    bool listen(QDBusConnection bus)
    {
        // Adds two match rules on the same object path, one per interface, both routed to take. An
        // empty service matches any sender on the bus. Because of the &&, the second rule is not
        // added if the first fails, and listen reports false either way.
        return bus.connect(QString(), QStringLiteral("/com/corvane/drive/Keep"),
                           QStringLiteral("com.corvane.drive.keep"), QStringLiteral("state"), this,
                           SLOT(take(QDBusMessage)))
            && bus.connect(QString(), QStringLiteral("/com/corvane/drive/Keep"),
                           QStringLiteral("com.corvane.drive.finder"), QStringLiteral("badges"), this,
                           SLOT(take(QDBusMessage)));
    }

public slots:
    // Keeps only the first argument, as a string. For these signals that argument is the JSON
    // payload the tests compare or decode.
    void take(const QDBusMessage &message)
    {
        received.append(
            message.interface() + u'.' + message.member() + u' '
            + (message.arguments().isEmpty() ? QStringLiteral("<none>") : message.arguments()[0].toString()));
    }
};

// Six posts go out: two keep states that fit, one keep state that is too large, and three badge
// snapshots of which two are too large. The listener must see the five that are actually posted.
TEST_F(LiveHooksTest, BadgesAndKeepStateAreSignalsOnTheSessionBus)
{
    // Capturing starts before any post, so the log lines from the oversized payloads are collected
    // for the check at the end.
    TestSupport::LogCapture logs;
    QDBusConnection bus = QDBusConnection::sessionBus();
    ASSERT_TRUE(bus.isConnected()) << "runs under keyring-session";
    BusListener listener;
    ASSERT_TRUE(listener.listen(bus));

    hooks.postKeepState(
        KeepShared::KeepState{.mounts = {"/home/a/Mounts/D"}, .pins = {{"/home/a/Mounts/D", {"Photos"}}}});
    hooks.postFinderBadges(
        KeepShared::FinderBadgeSnapshot("/home/a/Mounts/D", {{"Photos", true, "done"}}, {"a.txt"}, true, true));
    // Too many queued uploads for one notification: the queue-unknown state goes out, so the
    // plug-in drops the badges it showed.
    std::vector<std::string> queued;
    // 2000 queued paths of this length encode beyond maxPayloadBytes (checked below). So the
    // snapshot goes out as the fallback, with no badges and the queue unknown.
    for (int i = 0; i < 2000; ++i)
        queued.push_back(QStringLiteral("Camera Roll/Holiday 2024/IMG_%1.jpeg").arg(4000 + i).toStdString());
    const KeepShared::FinderBadgeSnapshot manyQueued("/home/a/Mounts/D", {{"Photos", true, "done"}}, queued, true,
                                                     false);
    hooks.postFinderBadges(manyQueued);
    // Too many pins: the same.
    std::vector<KeepShared::FinderBadgePin> many;
    // 5000 pins overflow the limit too, this time with an empty queue, to show that pins alone
    // trigger the same fallback.
    for (int i = 0; i < 5000; ++i)
        many.push_back({QStringLiteral("Folder %1/file.txt").arg(i).toStdString(), false, "done"});
    const KeepShared::FinderBadgeSnapshot manyPins("/home/a/Mounts/D", many, {}, true, false);
    hooks.postFinderBadges(manyPins);
    // A keep state too large for a notification is not posted at all, and says so in the log.
    std::vector<std::string> kept;
    // 5000 pins in one keep state encode beyond the limit, so that state is logged and not posted.
    for (int i = 0; i < 5000; ++i)
        kept.push_back(QStringLiteral("Folder %1/file.txt").arg(i).toStdString());
    hooks.postKeepState(KeepShared::KeepState{.mounts = {"/home/a/Mounts/D"}, .pins = {{"/home/a/Mounts/D", kept}}});
    // The last one shows that the big one is not merely late.
    hooks.postKeepState(KeepShared::KeepState{});

    // Exactly five signals must arrive, because the oversized keep state never does. The empty
    // state posted after it shows that the big one was dropped, not merely slower.
    ASSERT_TRUE(TestSupport::spinUntil([&] { return listener.received.size() == 5; }, 60s))
        << listener.received.join(u'\n').toStdString();
    // Signals of two match rules may be handed over in either order.
    QStringList states = listener.received.filter(QStringLiteral("com.corvane.drive.keep.state "));
    // Sorting fixes the order whatever the delivery order. After {"mounts":[ the non-empty state
    // has a quote (0x22) and the empty one a closing bracket (0x5D), so the non-empty state sorts
    // first. The JSON writer escapes each / as \/, hence the expected text.
    states.sort();
    EXPECT_EQ(
        states,
        (QStringList{
            QStringLiteral(
                R"(com.corvane.drive.keep.state {"mounts":["\/home\/a\/Mounts\/D"],"pins":{"\/home\/a\/Mounts\/D":["Photos"]}})"),
            QStringLiteral(R"(com.corvane.drive.keep.state {"mounts":[],"pins":{}})")}))
        << states.join(u'\n').toStdString();
    // The badge signals all come through one match rule, and the test relies on them keeping the
    // order they were posted in.
    const QStringList snapshots = listener.received.filter(QStringLiteral("com.corvane.drive.finder.badges "));
    // Strips the member prefix and decodes the JSON back into a snapshot, so the comparison is by
    // value and not by text layout. value(i) yields an empty string when i is out of range.
    const auto decodedAt = [&](qsizetype i) {
        return KeepShared::KeepBridge::decode<KeepShared::FinderBadgeSnapshot>(
            snapshots.value(i).mid(QStringLiteral("com.corvane.drive.finder.badges ").size()).toStdString());
    };
    ASSERT_EQ(snapshots.size(), 3);
    EXPECT_EQ(decodedAt(0), KeepShared::FinderBadgeSnapshot("/home/a/Mounts/D", {{"Photos", true, "done"}},
                                                           {"a.txt"}, true, true));
    // The fallback keeps only the mount: no pins, no queue, and both flags false.
    EXPECT_EQ(decodedAt(1), KeepShared::FinderBadgeSnapshot("/home/a/Mounts/D", {}, {}, false, false))
        << snapshots.value(1).toStdString();
    // Both oversized posts reduce to the same fallback snapshot.
    EXPECT_EQ(decodedAt(2), decodedAt(1)) << snapshots.value(2).toStdString();

    // Whatever is dropped is said, with its size.
    const auto sizeOf = [](const auto &value) { return qint64(KeepShared::KeepBridge::encodedSize(value)); };
    // The size in the log is the encoded size of the value as given, before anything is dropped.
    const std::size_t size = KeepShared::KeepBridge::encodedSize(
        KeepShared::KeepState{.mounts = {"/home/a/Mounts/D"}, .pins = {{"/home/a/Mounts/D", kept}}});
    EXPECT_GT(size, KeepShared::KeepBridge::maxPayloadBytes);
    EXPECT_GT(sizeOf(manyQueued), qint64(KeepShared::KeepBridge::maxPayloadBytes));
    // The app category must hold exactly these three lines, in post order: the two badge
    // fallbacks, each with its own size, then the keep state that was not posted.
    EXPECT_EQ(
        logs.messages(QStringLiteral("app")),
        (QStringList{
            QStringLiteral("Posting com.corvane.drive.finder.badges without badges, the upload queue as unknown: "
                           "%1 bytes (the limit is 65536)")
                .arg(sizeOf(manyQueued)),
            QStringLiteral("Posting com.corvane.drive.finder.badges without badges, the upload queue as unknown: "
                           "%1 bytes (the limit is 65536)")
                .arg(sizeOf(manyPins)),
            QStringLiteral("Not posting com.corvane.drive.keep.state: %1 bytes (the limit is 65536)").arg(size)}));
}

// Runs the model's keep, Recently Deleted and conflict actions through the fake engine's rc
// interface with the real hooks, and watches the plug-in signals those actions post.
TEST_F(LiveHooksTest, TheModelKeepsRestoresAndResolvesThroughTheEngineAndTellsThePlugIn)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    ASSERT_TRUE(bus.isConnected()) << "runs under keyring-session";
    BusListener listener;
    ASSERT_TRUE(listener.listen(bus));
    TestSupport::FakeEngine engine;
    ASSERT_TRUE(engine.start()) << engine.server().output().toStdString();
    const QString today = DriveLayout::dateFolder(QDateTime::currentDateTime());
    // The engine's bucket holds the drive under Drive/ and the trash under Recently
    // Deleted/<date>/. The conflict copy sits beside plan.txt, under a name the conflict parser
    // reads.
    for (const QString &file : {QStringLiteral("Drive/a.txt"), QStringLiteral("Drive/Docs/b.txt"),
                                QStringLiteral("Drive/plan.txt"), QStringLiteral("Drive/plan (conflict from Mac).txt"),
                                QStringLiteral("Recently Deleted/") + today + QStringLiteral("/c.txt"),
                                QStringLiteral("Recently Deleted/") + today + QStringLiteral("/Old/d.txt")})
        ASSERT_TRUE(engine.writeFile(file, file.toUtf8()));

    auto supervisor = std::make_shared<AppModelTest::FakeSupervisor>();
    // The supervisor is reported as running with the engine's client, so requireRC finds a client
    // and the model's actions reach the engine.
    supervisor->currentState = SupervisorState{SupervisorState::running, {}};
    supervisor->client = engine.client();
    auto secrets = std::make_shared<AppModelTest::FakeSecrets>();
    auto defaults = std::make_shared<UserDefaults>(home.filePath(QStringLiteral("config/com.corvane.drive.json")));
    AppModel model(supervisor, secrets, defaults, std::make_shared<AppModelTest::FakeNetwork>(), hooks, true, nullptr);
    const DriveSettings settings{.driveName = "My Drive", .deviceID = QUuid::createUuid(), .deviceName = "Laptop"};
    DriveCore::AppModelTestAccess::setSettings(model, settings);
    DriveCore::AppModelTestAccess::setPhase(model, AppModelPhase{AppModelPhase::running});
    // The mount path is built from the settings' drive name under the temporary home. It only
    // exists once settings are set.
    const QString mount = *model.mountPath();

    // Kept from the file manager's menu, then one of them let go from the settings list.
    AppModelTest::finishWithin(model.handle(KeepShared::KeepRequest{KeepShared::KeepRequest::Action::keep,
                                                                    {(mount + QStringLiteral("/a.txt")).toStdString(),
                                                                     (mount + QStringLiteral("/Docs")).toStdString()}}),
                               30s);
    // The folder's entry reports isDir, taken from the engine's pin status.
    ASSERT_EQ(model.keptItems().size(), 2);
    EXPECT_TRUE(model.keptItems()[1].isDir);
    AppModelTest::finishWithin(model.removeKept({QStringLiteral("a.txt")}), 30s);
    ASSERT_EQ(model.keptItems().size(), 1);
    EXPECT_EQ(model.keptItems()[0].path, QStringLiteral("Docs"));
    EXPECT_EQ(model.keepAlert(), std::nullopt);
    // The keep-state JSON escapes every / as \/, so the expected lines escape the mount the same
    // way.
    const QString escapedMount = QString(mount).replace(u'/', QStringLiteral("\\/"));
    const QString kept =
        QStringLiteral(R"(com.corvane.drive.keep.state {"mounts":["%1"],"pins":{"%1":["a.txt","Docs"]}})")
            .arg(escapedMount);
    const QString left =
        QStringLiteral(R"(com.corvane.drive.keep.state {"mounts":["%1"],"pins":{"%1":["Docs"]}})").arg(escapedMount);
    // Waits for the state without a.txt. By then the earlier state holding both pins must have
    // been posted too.
    ASSERT_TRUE(TestSupport::spinUntil([&] { return listener.received.contains(left); }, 60s))
        << listener.received.join(u'\n').toStdString();
    EXPECT_TRUE(listener.received.contains(kept));
    EXPECT_EQ(listener.received.filter(QStringLiteral("com.corvane.drive.finder.badges ")).size(), 2)
        << "one per re-read";

    // Recently Deleted: listed, one restored, one deleted for good, the rest emptied.
    AppModelTest::finishWithin(model.refreshDeleted(true), 30s);
    ASSERT_EQ(model.deleted().size(), 2);
    // Picks a listed item by its path with the date folder dropped.
    const auto byPath = [&](const QString &path) {
        return *std::find_if(model.deleted().begin(), model.deleted().end(),
                             [&](const DeletedItem &item) { return item.originalPath == path; });
    };
    // Restoring writes the file back under Drive/ at its original path and removes it from the
    // list.
    AppModelTest::finishWithin(model.restore(byPath(QStringLiteral("c.txt"))), 30s);
    EXPECT_TRUE(QFile::exists(engine.bucket() + QStringLiteral("/Drive/c.txt")));
    EXPECT_EQ(model.deleted().size(), 1);
    AppModelTest::finishWithin(model.deleteNow(byPath(QStringLiteral("Old/d.txt"))), 30s);
    EXPECT_FALSE(
        QFile::exists(engine.bucket() + QStringLiteral("/Recently Deleted/") + today + QStringLiteral("/Old/d.txt")));
    // This third item is written after the listing. emptyRecentlyDeleted must remove it too, since
    // the refresh afterwards has to find nothing.
    ASSERT_TRUE(engine.writeFile(QStringLiteral("Recently Deleted/") + today + QStringLiteral("/e.txt"), "e"));
    AppModelTest::finishWithin(model.emptyRecentlyDeleted(), 30s);
    AppModelTest::finishWithin(model.refreshDeleted(true), 30s);
    EXPECT_TRUE(model.deleted().isEmpty());

    // A conflict settled for this computer's version: the other one goes to Recently Deleted.
    const std::optional<DriveConflict> conflict =
        DriveConflict::fromCopyPath(QStringLiteral("plan (conflict from Mac).txt"));
    ASSERT_TRUE(conflict);
    DriveCore::AppModelTestAccess::setConflicts(model, {*conflict});
    // resolveConflict yields no message on success. The copy is removed from Drive and plan.txt is
    // kept.
    EXPECT_EQ(AppModelTest::finishWithin(model.resolveConflict(ConflictChoice::keepThisMac), 30s), std::nullopt);
    EXPECT_TRUE(model.conflicts().isEmpty());
    EXPECT_FALSE(QFile::exists(engine.bucket() + QStringLiteral("/Drive/plan (conflict from Mac).txt")));
    EXPECT_TRUE(QFile::exists(engine.bucket() + QStringLiteral("/Drive/plan.txt")));
    // The version not kept is moved to Recently Deleted and listed under the original file's name.
    AppModelTest::finishWithin(model.refreshDeleted(true), 30s);
    ASSERT_EQ(model.deleted().size(), 1);
    EXPECT_EQ(model.deleted()[0].originalPath, QStringLiteral("plan.txt"))
        << "the version not kept, under the file's name";
}

// localData derives every per-drive folder from the settings: the mount folder from the drive name
// under the home, and the cache and backing paths from the device ID through DriveLayout.
TEST_F(LiveHooksTest, LocalFoldersAndCacheFoldersOfADrive)
{
    const DriveSettings settings{.driveName = "My Drive", .deviceID = QUuid::createUuid(), .deviceName = "Laptop"};
    const DriveLocalData local = hooks.localData(settings);
    EXPECT_EQ(local.mountFolder, home.filePath(QStringLiteral("Mounts/My Drive")));
    EXPECT_EQ(local.cache, DriveLayout::cacheDir(settings.deviceID));
    EXPECT_EQ(local.logs, home.filePath(QStringLiteral("state/CorvaneDrive")));
    EXPECT_EQ(local.keep, home.filePath(QStringLiteral("data/CorvaneDrive/Keep")));
    EXPECT_EQ(local.backing, DriveLayout::backingPath(settings.deviceID));

    // No cache folder exists yet for a new device ID, so the set is empty.
    EXPECT_TRUE(AppModelTest::finishWithin(hooks.cacheFolders(settings), 10s).empty());
    // One folder goes under vfs and one under vfsMeta. The result holds each name once, with the
    // braced suffix kept as part of the name.
    QDir().mkpath(local.cache + QStringLiteral("/vfs/drivecrypt{abc}"));
    QDir().mkpath(local.cache + QStringLiteral("/vfsMeta/drivecrypt"));
    EXPECT_EQ(AppModelTest::finishWithin(hooks.cacheFolders(settings), 10s),
              (std::set<std::string>{"drivecrypt", "drivecrypt{abc}"}));
    // Empty cache folders hold no pending work.
    EXPECT_FALSE(hooks.cacheHasPendingWork(settings));
    EXPECT_GT(hooks.freeDiskBytes(), 0);
}

// Checks both ways a mount wait ends: by cancellation while nothing is mounted, and by a FUSE
// layer appearing at the mount folder.
TEST_F(LiveHooksTest, WaitingForTheMountEndsAtOnceWhenItIsThereAndOnCancel)
{
    const QString mount = home.filePath(QStringLiteral("Mounts/D"));
    QDir().mkpath(mount);
    // This is the folder bindfs shows at the mount point.
    QDir().mkpath(home.filePath(QStringLiteral("shown")));
    CancelSource cancel;
    QCoro::Task<> waiting = hooks.waitForMount(QStringLiteral("D"), cancel.get_token());
    // The predicate is never true, so this only spins the event loop for 300 ms, letting the wait
    // start polling before the cancel.
    TestSupport::spinUntil([] { return false; }, 300ms);
    cancel.request_stop();
    // A cancelled wait ends with CancelledError, not with a mount problem.
    EXPECT_THROW(AppModelTest::finishWithin(std::move(waiting), 5s), CancelledError);

    // The layer mounts bindfs over the mount folder. waitForMount with a default token must then
    // end within 60 s.
    TestSupport::FuseMount layer(mount);
    ASSERT_TRUE(layer.mountBindfs(home.filePath(QStringLiteral("shown")))) << layer.output().toStdString();
    AppModelTest::finishWithin(hooks.waitForMount(QStringLiteral("D"), {}), 60s);
}

// The default wait's deadline, on a clock and sleeps the test moves: 20 s of the continuous
// clock, however many looks that took; a mount there at the last look still counts.
TEST(MountWaitTest, TheDriveThatDoesNotAppearWithinTwentySecondsIsReported)
{
    // Each row is one scenario: how many looks miss before the mount is seen, how far the clock
    // moves per pause, and what the wait must report.
    struct Row {
        const char *name;
        std::optional<int> unmountedLooks; // none: it never appears
        std::chrono::milliseconds perPause; // how far the clock moves while one pause waits
        bool appears;
        // The number of pauses the wait must ask for, each of 200 ms.
        int pauses;
    };
    // In "there at the look at 20 s", 100 pauses of 200 ms move the clock exactly 20 s and the
    // 101st look finds the mount, so a look at the deadline still counts. "Never there" gives up
    // after the same 100 pauses. With 7 s per pause the clock passes 20 s after 3 pauses (21 s),
    // which shows the deadline follows the clock, not the number of looks.
    for (const Row &row : std::vector<Row>{
             {.name = "there at once", .unmountedLooks = 0, .perPause = 200ms, .appears = true, .pauses = 0},
             {.name = "there at the look at 20 s",
              .unmountedLooks = 100,
              .perPause = 200ms,
              .appears = true,
              .pauses = 100},
             {.name = "never there",
              .unmountedLooks = std::nullopt,
              .perPause = 200ms,
              .appears = false,
              .pauses = 100},
             {.name = "never there, the computer asleep meanwhile",
              .unmountedLooks = std::nullopt,
              .perPause = 7s,
              .appears = false,
              .pauses = 3},
         }) {
        TestSupport::ManualSleeps sleeps;
        // The clock starts one hour after its epoch. The shared pointer lets the clock lambda read
        // each advance made in the loop below.
        auto now = std::make_shared<ContinuousClock::time_point>(std::chrono::hours(1));
        int looks = 0;
        // Each call counts a look. With unmountedLooks unset the mount never appears; otherwise
        // the first N looks miss and every later one hits, so 0 means mounted at the first look
        // with no pause.
        const auto mounted = [&] { return row.unmountedLooks && looks++ >= *row.unmountedLooks; };
        bool ended = false;
        std::optional<QString> problem;
        // An immediately invoked coroutine wraps pollForMount, so its end and any
        // MountFolder::Problem text land in locals the loop below can watch.
        [](QCoro::Task<> waiting, bool &ended, std::optional<QString> &problem) -> QCoro::Task<> {
            try {
                co_await std::move(waiting);
            } catch (const MountFolder::Problem &error) {
                problem = error.userText();
            }
            ended = true;
        }(AppModelHooks::pollForMount(mounted, sleeps.sleep(), [now] { return *now; }, {}), ended, problem);
        // Each round waits until the poll either ends or parks on exactly one sleep, then moves
        // the clock by the row's pause and wakes it. So every pause costs perPause of clock time.
        while (!ended) {
            ASSERT_TRUE(TestSupport::spinUntil([&] { return ended || sleeps.waiting() == 1; })) << row.name;
            if (!ended) {
                *now += row.perPause;
                sleeps.releaseAll();
            }
        }
        // Only a wait that gives up reports the not-appeared text.
        EXPECT_EQ(problem, row.appears ? std::nullopt : std::optional(QString::fromUtf8(MountFolder::notAppearedText)))
            << row.name;
        EXPECT_EQ(int(sleeps.asked().size()), row.pauses) << row.name;
        // Whatever the clock does during a pause, each pause asked for is 200 ms.
        for (const std::chrono::milliseconds pause : sleeps.asked())
            EXPECT_EQ(pause, 200ms) << row.name;
    }
}

TEST_F(LiveHooksTest, TheRescueWithNothingOldSendsNoRequest)
{
    // A client on a port where nothing listens: a request would fail, and the rescue would
    // then check 60 times. With no old folder it returns at once.
    await(hooks.recoverCache(RCClient(9, "u", "p"), DriveSettings{.deviceID = QUuid::createUuid()}, {}, {}, {}, {}));
}

} // namespace

#include "AppModelLiveHooksTest.moc"
