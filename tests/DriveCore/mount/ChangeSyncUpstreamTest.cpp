#include "DriveCore/mount/ChangeSync.h"

#include "support/FullRefreshProbe.h"
#include "support/FuseMount.h"
#include "support/S3Server.h"
#include "support/TestSupport.h"
#include "support/UpstreamEngine.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>

using namespace DriveCore;
using namespace std::chrono_literals;
using TestSupport::await;
using TestSupport::UpstreamEngine;

namespace {

QCoro::Task<> done()
{
    co_return;
}

// Runs the event loop until `holds` is true, testing it every 100 ms; false after `limit`.
bool eventually(const std::function<bool()> &holds, std::chrono::milliseconds limit = 60s)
{
    QElapsedTimer timer;
    timer.start();
    while (!holds()) {
        if (timer.elapsed() > limit.count())
            return false;
        TestSupport::spinUntil([] { return false; }, 100ms);
    }
    return true;
}

QStringList listing(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name);
}

void write(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(bytes);
}

// One machine: its engine, mounted over FUSE, and its change sync with the production sources.
struct Machine {
    Machine(const TestSupport::S3Server &server, const QString &name)
        : engine(
              server,
              {.settings = {.driveName = QStringLiteral("Drive"), .deviceID = QUuid::createUuid(), .deviceName = name},
               // Upstream names no destination for its uploads, so only the file
               // events carry a change: the upload must land before that note.
               .extraArguments = {QStringLiteral("--vfs-write-back"), QStringLiteral("1s")}})
    {
    }

    void startSync(std::chrono::seconds fullRefreshEvery = 600s)
    {
        sync = ChangeSync::make(
            engine.client(), engine.settings().deviceID, root(), QStringLiteral("drivecrypt:.corvane"), 1s,
            fullRefreshEvery, engine.logFile(), engine.cacheDir(), nullptr,
            [this](const QString &, const QString &folder) {
                nudged.append(folder);
                return done();
            },
            [](const QString &) -> QCoro::Task<QStringList> { co_return QStringList(); });
        sync->onRefreshed([this] { ++refreshed; });
        sync->start();
    }

    // The drive as the user sees it: through the file-system layer when there is one.
    QString root() const { return layer ? layer->mountPoint() : engine.mountPoint(); }
    QString path(const QString &relative) const { return root() + u'/' + relative; }
    bool layOver()
    {
        layer = std::make_unique<TestSupport::FuseMount>(layerFolder.path());
        return layer->mountBindfs(engine.mountPoint());
    }
    bool uploaded(const QString &name)
    {
        const QList<Transferred> list = QCoro::waitFor(engine.client().transferred());
        return std::any_of(list.begin(), list.end(),
                           [&](const Transferred &record) { return record.name == name && record.error.isEmpty(); });
    }

    UpstreamEngine engine;
    QTemporaryDir layerFolder;
    std::unique_ptr<TestSupport::FuseMount> layer; // goes before the engine and its folder
    std::shared_ptr<ChangeSync> sync;
    QStringList nudged;
    int refreshed = 0;
};

class TwoMachines : public ::testing::Test {
protected:
    void SetUp() override
    {
        server.logListings();
        ASSERT_TRUE(server.start()) << server.output().toStdString();
        a = std::make_unique<Machine>(server, QStringLiteral("Laptop"));
        b = std::make_unique<Machine>(server, QStringLiteral("Desktop"));
        ASSERT_TRUE(a->engine.start()) << a->engine.output().toStdString();
        ASSERT_TRUE(b->engine.start()) << b->engine.output().toStdString();
    }
    void TearDown() override
    {
        if (a && a->sync)
            a->sync->stop();
        if (b && b->sync)
            b->sync->stop();
        // A cancelled request ends through the event loop (its reply is aborted from there):
        // after the last test nothing else runs it, and its coroutines would never be freed.
        for (int pass = 0; pass < 10; ++pass) {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
        a.reset();
        b.reset();
    }

    // A's file events are watched from a thread of their own, ready a moment after the start:
    // A writes at the top level until B lists it. A note for the top level refreshes it.
    void startBothSyncs()
    {
        a->startSync();
        b->startSync();
        bool ready = false;
        for (int attempt = 0; attempt < 5 && !ready; ++attempt) {
            write(a->path(QStringLiteral("ready.txt")), "ready\n");
            ready = eventually([&] { return listing(b->path(QString())).contains(QStringLiteral("ready.txt")); }, 15s);
        }
        ASSERT_TRUE(ready) << a->engine.output().toStdString();
    }

    // Writes each file (folders made as needed) on the machine and waits until it is uploaded.
    static void writeUploaded(Machine &machine, const QStringList &files)
    {
        for (const QString &file : files) {
            ASSERT_TRUE(QDir().mkpath(QFileInfo(machine.path(file)).path()));
            write(machine.path(file), file.toUtf8());
        }
        for (const QString &file : files)
            ASSERT_TRUE(eventually([&] { return machine.uploaded(file); })) << file.toStdString();
    }

    // The machine's engine reads the drive afresh (forgetting a top-level file re-reads the top
    // level).
    static void readAfresh(Machine &machine)
    {
        const QString mountFs = QString::fromLatin1(RCClient::mountFs);
        await(machine.engine.client().forgetDirs({}, mountFs));
        await(machine.engine.client().forgetFiles({QStringLiteral(".corvane-refresh")}, mountFs));
    }

    // `from` watches a folder a moment after its refresh: it writes a new file into `folder`
    // until `to` lists it, and gives that file's name; none when `to` never did.
    static std::optional<QString> writeUntilListed(Machine &from, Machine &to, const QString &folder)
    {
        for (int attempt = 0; attempt < 4; ++attempt) {
            const QString name = QStringLiteral("from-%1-%2.txt").arg(from.engine.settings().deviceName).arg(attempt);
            write(from.path(folder + u'/' + name), "b\n");
            if (eventually([&] { return listing(to.path(folder)).contains(name); }, 20s))
                return name;
        }
        return std::nullopt;
    }

    TestSupport::S3Server server;
    std::unique_ptr<Machine> a;
    std::unique_ptr<Machine> b;
};

TEST_F(TwoMachines, AnotherMachinesNewFileDeletionAndFolderRenameAppearThroughTheChangeNote)
{
    // Without change sync, B's folder cache hides what A adds for its whole cache time.
    // (s3rver lists a folder only when a file lies directly in it, hence Work's own file.)
    writeUploaded(*a, {QStringLiteral("Work/intro.txt"), QStringLiteral("Work/Sub/s.txt")});
    if (HasFatalFailure())
        return;
    readAfresh(*b);
    EXPECT_EQ(listing(b->path(QString())), QStringList{QStringLiteral("Work")});
    EXPECT_EQ(listing(b->path(QStringLiteral("Work"))),
              (QStringList{QStringLiteral("Sub"), QStringLiteral("intro.txt")}));
    EXPECT_EQ(listing(b->path(QStringLiteral("Work/Sub"))), QStringList{QStringLiteral("s.txt")});

    // Upstream's finished uploads name no destination, so the uploads source finds none.
    const auto uploads = CompletedUploadsChangeSource::make(a->engine.client(), QStringLiteral("drivecrypt:Drive"), 1h);
    await(uploads->prime());
    write(a->path(QStringLiteral("Work/before.txt")), "before\n");
    ASSERT_TRUE(eventually([&] { return a->uploaded(QStringLiteral("Work/before.txt")); }));
    EXPECT_TRUE(await(uploads->readNewChanges()).isEmpty());
    EXPECT_EQ(listing(b->path(QStringLiteral("Work"))),
              (QStringList{QStringLiteral("Sub"), QStringLiteral("intro.txt")}))
        << "B's cache is stale";

    startBothSyncs();
    if (HasFatalFailure())
        return;

    // A new file.
    QElapsedTimer seen;
    seen.start();
    write(a->path(QStringLiteral("Work/new.txt")), "new\n");
    ASSERT_TRUE(eventually([&] {
        return listing(b->path(QStringLiteral("Work"))).contains(QStringLiteral("new.txt"));
    })) << a->engine.output().toStdString();
    const qint64 millis = seen.elapsed();
    RecordProperty("newFileSeenAfterMs", int(millis));
    std::cout << "[ measure  ] B listed A's new file " << millis << " ms after A wrote it\n";
    EXPECT_EQ(listing(b->path(QStringLiteral("Work"))),
              (QStringList{QStringLiteral("Sub"), QStringLiteral("before.txt"), QStringLiteral("intro.txt"),
                           QStringLiteral("new.txt")}));
    {
        QFile copy(b->path(QStringLiteral("Work/new.txt")));
        ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
        EXPECT_EQ(copy.readAll(), "new\n");
    }
    // B lists the file as soon as its engine forgot the folder; the nudge and the count come
    // after the refresh's last call.
    EXPECT_TRUE(eventually([&] { return b->refreshed >= 2; }));
    EXPECT_TRUE(b->nudged.contains(QStringLiteral("Work")));
    EXPECT_EQ(a->refreshed, 0) << "A never applies its own note";

    // A deletion.
    ASSERT_TRUE(QFile::remove(a->path(QStringLiteral("Work/new.txt"))));
    ASSERT_TRUE(eventually([&] {
        return !listing(b->path(QStringLiteral("Work"))).contains(QStringLiteral("new.txt"));
    })) << b->engine.output().toStdString();

    // A folder renamed.
    ASSERT_TRUE(QDir(a->path(QStringLiteral("Work"))).rename(QStringLiteral("Sub"), QStringLiteral("Renamed")));
    ASSERT_TRUE(eventually([&] {
        return listing(b->path(QStringLiteral("Work")))
            == QStringList{QStringLiteral("Renamed"), QStringLiteral("before.txt"), QStringLiteral("intro.txt")};
    })) << b->engine.output().toStdString();
    EXPECT_EQ(listing(b->path(QStringLiteral("Work/Renamed"))), QStringList{QStringLiteral("s.txt")});
}

TEST_F(TwoMachines, AFileWrittenIntoAFolderTheOtherMachineMadeReachesThatMachine)
{
    startBothSyncs();
    if (HasFatalFailure())
        return;

    // B's folder appears here only through A's note: no event of B's own ever showed it.
    ASSERT_TRUE(QDir().mkpath(a->path(QStringLiteral("FromA/Inner"))));
    write(a->path(QStringLiteral("FromA/a.txt")), "a\n");
    write(a->path(QStringLiteral("FromA/Inner/i.txt")), "i\n");
    ASSERT_TRUE(eventually([&] {
        return listing(b->path(QStringLiteral("FromA"))).contains(QStringLiteral("a.txt"))
            && listing(b->path(QStringLiteral("FromA/Inner"))).contains(QStringLiteral("i.txt"));
    })) << b->engine.output().toStdString();

    // A's folder cache outlives the test, so only B's note can show the file there.
    for (const QString &folder : {QStringLiteral("FromA"), QStringLiteral("FromA/Inner")}) {
        const std::optional<QString> name = writeUntilListed(*b, *a, folder);
        ASSERT_TRUE(name) << folder.toStdString() << " never reached A\n" << b->engine.output().toStdString();
        QFile copy(a->path(folder + u'/' + *name));
        ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
        EXPECT_EQ(copy.readAll(), "b\n");
    }
}

TEST_F(TwoMachines, AFolderMadeBelowAWatchedOneWithoutANoteIsFoundByTheFullRefresh)
{
    // The layer keeps a folder's identity when the engine forgets it, so B's watches on Deep
    // and Deep/Mid, made at its start, outlive the full refresh.
    ASSERT_TRUE(b->layOver()) << b->layer->output().toStdString();
    writeUploaded(*a, {QStringLiteral("Deep/d.txt"), QStringLiteral("Deep/Mid/m.txt")});
    if (HasFatalFailure())
        return;
    readAfresh(*b);
    ASSERT_EQ(listing(b->path(QStringLiteral("Deep/Mid"))), QStringList{QStringLiteral("m.txt")});
    b->startSync(3s);

    // A writes no note for its new folder (its change sync is not running): only B's full
    // refresh shows it there.
    writeUploaded(*a, {QStringLiteral("Deep/Mid/New/n.txt")});
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(eventually([&] {
        return listing(b->path(QStringLiteral("Deep/Mid"))).contains(QStringLiteral("New"));
    })) << b->engine.output().toStdString();
    a->startSync();

    // A's folder cache outlives the test, so only a note of B's, from a watch on the new
    // folder, can show B's file there.
    EXPECT_TRUE(writeUntilListed(*b, *a, QStringLiteral("Deep/Mid/New"))) << "B's file never reached A\n"
                                                                          << b->engine.output().toStdString();
}

TEST_F(TwoMachines, TheStartAndTheFullRefreshReadAnotherMachinesFoldersFromOneListingOfTheDrive)
{
    // A drive of 40 folders, each holding a file, written by A's engine straight into the bucket.
    constexpr int tops = 20;
    QStringList files;
    for (int i = 0; i < tops; ++i) {
        const QString top = QStringLiteral("Top%1").arg(i, 2, 10, QLatin1Char('0'));
        files << top + QStringLiteral("/t.txt") << top + QStringLiteral("/Sub/s.txt");
    }
    TestSupport::writeThroughEngine(a->engine.client(), files);
    // B starts on a drive its engine has never read.
    readAfresh(*b);
    const std::size_t folders = 2 * tops + 1; // the top level too
    const int beforeStart = server.listingsAnswered();
    TestSupport::FullRefreshProbe probe(b->engine.client(), b->root());
    ASSERT_TRUE(probe.start(folders, 60s))
        << "TheStartAndTheFullRefresh…: the first walk watched " << probe.watchedFolders().value_or(0) << " folders";
    const int startListings = server.listingsAnswered() - beforeStart;
    RecordProperty("listingsOfAStart", startListings);
    std::cout << "[ measure  ] a start over " << folders << " folders: " << startListings
              << " listings of the bucket\n";
    EXPECT_LT(startListings, 4) << "the start listed the storage folder by folder";
    const std::size_t watchesOfTheStart = probe.walkCounts().watchesPut;
    EXPECT_EQ(watchesOfTheStart, folders);

    // A makes two folders below one of B's and writes no note (its change sync is not running).
    TestSupport::writeThroughEngine(
        a->engine.client(), {QStringLiteral("Top03/Sub/New/n.txt"), QStringLiteral("Top03/Sub/New/Deeper/d.txt")});
    const int before = server.listingsAnswered();
    ASSERT_TRUE(probe.fullRefresh(folders + 2, 120s))
        << "TheStartAndTheFullRefresh…: the full refresh watched " << probe.watchedFolders().value_or(0) << " folders\n"
        << b->engine.output().toStdString();
    const int listings = server.listingsAnswered() - before;
    RecordProperty("listingsOfOneFullRefresh", listings);
    std::cout << "[ measure  ] one full refresh over " << folders + 2 << " folders: " << listings
              << " listings of the bucket\n";
    EXPECT_LT(listings, 4) << "the storage was listed folder by folder";
    EXPECT_EQ(probe.watchedFolders(), folders + 2) << "each folder is watched once";
    EXPECT_EQ(probe.walkCounts().watchesPut, watchesOfTheStart + 2) << "only the new folders were watched";

    // B's watches from before the refresh still report, and so do those on A's new folders.
    write(b->path(QStringLiteral("Top00/after.txt")), "after\n");
    write(b->path(QStringLiteral("Top03/Sub/New/Deeper/b.txt")), "b\n");
    const QList<LocalChange> expected{LocalChange::changed(QStringLiteral("Top00/after.txt")),
                                      LocalChange::changed(QStringLiteral("Top03/Sub/New/Deeper/b.txt"))};
    EXPECT_TRUE(TestSupport::spinUntil(
        [&] {
            return std::all_of(expected.begin(), expected.end(),
                               [&](const LocalChange &change) { return probe.seen().contains(change); });
        },
        60s))
        << "TheStartAndTheFullRefresh…: B's watch reported " << probe.seen().size() << " changes";
}

TEST_F(TwoMachines, APollAppliesAnotherMachinesNoteWhileALongReadOfTheWholeDriveWaits)
{
    // Every read of the whole tree waits for the storage from now on: B's at its start, and its
    // full refresh, due after 3 s.
    server.holdTreeListings();
    a->startSync();
    b->startSync(3s);
    ASSERT_TRUE(eventually([&] { return server.heldTreeListings() >= 1; }))
        << "APollApplies…: no read of the whole tree reached the storage\n"
        << b->engine.output().toStdString();

    write(a->path(QStringLiteral("while-held.txt")), "a\n");
    EXPECT_TRUE(eventually([&] { return b->refreshed >= 1; }))
        << "APollApplies…: B applied no note of A's while its read of the whole tree waited\n"
        << b->engine.output().toStdString();

    // Let go, the read ends and B's watch goes on.
    server.holdWrites(TestSupport::S3Server::Hold::none);
    EXPECT_TRUE(writeUntilListed(*b, *a, QString())) << "B's file never reached A\n"
                                                     << b->engine.output().toStdString();
}

} // namespace
