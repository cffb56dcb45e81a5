/*
 * Tests ChangeSync, which publishes this machine's changed folders as a shared note and applies
 * notes that other machines wrote, using two Machines that share one FakeBucket folder. Each
 * Machine feeds ChangeSync::Options with a FakeRemote, a FakeSource, a clock the test sets by hand
 * and ManualSleeps. FakeRemote copies through the local file system, counts calls, throws failures
 * the test injects and holds answers behind Gates. FakeSource lets the test report local changes.
 * Releasing the 5 s sleep ends a quiet period and publishes a note, and releasing the 30 s sleep
 * runs one poll tick.
 */
#include "DriveCore/mount/ChangeSync.h"

#include "support/LogCapture.h"
#include "support/ManualSleeps.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sys/stat.h>

using namespace DriveCore;
using namespace std::chrono_literals;
using TestSupport::await;
using TestSupport::ManualSleeps;
using TestSupport::spinUntil;

namespace {

// Finished task for overrides and callbacks that have nothing to await.
QCoro::Task<> done()
{
    co_return;
}

// Waits until opened; open() lets every waiter through, now and later.
class Gate {
public:
    // Returns at once while open; otherwise suspends until the waker fires, which only open()
    // does.
    QCoro::Task<> pass()
    {
        if (m_open)
            co_return;
        // All waiters suspended here resume on the same fire, so one open() releases every held
        // operation.
        co_await qCoro(&m_waker, &detail::Waker::fired);
    }
    void open()
    {
        m_open = true;
        m_waker.fire();
    }
    // Affects only later pass() calls; operations already past the gate are not held back.
    void close() { m_open = false; }

private:
    // Starts open, so operations finish at once unless a test closes the gate.
    bool m_open = true;
    detail::Waker m_waker;
};

// The bucket's note folder, shared by the machines of a test. Every note written gets a new
// version, as the engine's modification times would give it.
struct FakeBucket {
    // Lives as long as the shared pointer, so the note outlives any single Machine built on the
    // bucket.
    QTemporaryDir folder;
    // Counts successful writes; FakeRemote::stat turns this into the version string, so after
    // three writes the note reports "v3".
    int versions = 0;
    QString notePath() const { return folder.filePath(QStringLiteral("changes.json")); }
    void write(const QByteArray &json)
    {
        QFile file(notePath());
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(json);
        ++versions;
    }
    // Reads the note back and decodes it; a malformed note makes decode throw JsonDecodingError.
    ChangeMarker note() const
    {
        QFile file(notePath());
        file.open(QIODevice::ReadOnly);
        return ChangeMarker::decode(file.readAll());
    }
};

// One machine's engine over the shared bucket: "meta" is the note folder, other file systems
// are local folders. It records what it was asked and fails or holds operations on request.
class FakeRemote : public ChangeSyncRemote {
public:
    explicit FakeRemote(std::shared_ptr<FakeBucket> bucket) : m_bucket(std::move(bucket)) {}

    // An injected failure throws before the file is looked at; a missing or non-regular file gives
    // an empty optional.
    QCoro::Task<std::optional<ListItem>> stat(QString fs, QString remote, CancelToken) override
    {
        fail("stat");
        const QFileInfo info(path(fs, remote));
        if (!info.isFile())
            return ready(std::optional<ListItem>());
        return ready(std::optional<ListItem>(
            ListItem{remote, info.fileName(), info.size(), QStringLiteral("v%1").arg(m_bucket->versions), false}));
    }

    // Copies at once; the answer (or the injected failure) waits for the gate.
    QCoro::Task<> copy(QString srcFs, QString srcRemote, QString dstFs, QString dstRemote, CancelToken) override
    {
        // A copy into the meta file system is this machine's note upload; any other destination is
        // a download into a local folder, and that folder is recorded.
        const bool upload = dstFs == meta;
        if (upload)
            ++uploads;
        else
            downloadFolders.append(dstFs);
        // The failure is used up before the gate, so failNext("upload") hits exactly the next
        // upload even while that upload is held.
        const bool failing = takeFailure(upload ? "upload" : "download");
        // A failing copy writes nothing, so bucket->versions and any download target stay
        // unchanged.
        if (!failing) {
            QFile source(path(srcFs, srcRemote));
            source.open(QIODevice::ReadOnly);
            const QByteArray bytes = source.readAll();
            if (upload) {
                m_bucket->write(bytes);
            } else {
                QFile target(path(dstFs, dstRemote));
                target.open(QIODevice::WriteOnly | QIODevice::Truncate);
                target.write(bytes);
            }
        }
        // Because counting and copying happen first, a test can watch uploads rise and read the
        // new note while the answer is still held.
        co_await (upload ? uploadGate : downloadGate).pass();
        if (failing)
            throw RCError(QStringLiteral("operations/copyfile"), 500, QStringLiteral("injected"));
    }

    QCoro::Task<> forgetDirs(QStringList dirs, CancelToken) override
    {
        // Throws before recording, so a failed forget leaves forgottenDirs unchanged.
        fail("forgetDirs");
        forgottenDirs.append(dirs);
        return done();
    }

    QCoro::Task<> forgetFiles(QStringList files, CancelToken) override
    {
        // Throws before recording, so a failed forget leaves forgottenFiles unchanged.
        fail("forgetFiles");
        forgottenFiles.append(files);
        return done();
    }

    // Counts the read at once; its end waits for the gate.
    QCoro::Task<> refreshAll(CancelToken) override
    {
        // A failing read throws before counting, so wholeRefreshes counts only reads that began.
        fail("refreshAll");
        ++wholeRefreshes;
        co_await refreshGate.pass();
    }

    // Adds to a count per operation name: "stat", "upload", "download", "forgetDirs",
    // "forgetFiles" or "refreshAll"; repeated calls add up.
    void failNext(const std::string &operation, int times = 1) { m_failures[operation] += times; }

    // File system name that path() maps onto the bucket folder; copies into it count as uploads.
    static inline const QString meta = QStringLiteral("drivecrypt:.corvane");
    int uploads = 0;
    QStringList downloadFolders;
    QList<QStringList> forgottenDirs;
    QList<QStringList> forgottenFiles;
    int wholeRefreshes = 0;
    Gate uploadGate;
    Gate downloadGate;
    Gate refreshGate;

private:
    // Wraps a value in a finished task so that stat, which is not a coroutine, can still return a
    // task.
    template<typename T>
    static QCoro::Task<T> ready(T value)
    {
        co_return value;
    }
    // Uses up one injected failure; operator[] inserts zero for an operation that was never
    // failed.
    bool takeFailure(const std::string &operation)
    {
        if (m_failures[operation] == 0)
            return false;
        --m_failures[operation];
        return true;
    }
    void fail(const std::string &operation)
    {
        if (takeFailure(operation))
            throw RCError(QString::fromStdString(operation), 500, QStringLiteral("injected"));
    }
    // Example: fs meta with remote "changes.json" gives the bucket folder plus "/changes.json";
    // any other fs is taken to be a local directory path.
    QString path(const QString &fs, const QString &remote) const
    {
        return (fs == meta ? m_bucket->folder.path() : fs) + u'/' + remote;
    }

    std::shared_ptr<FakeBucket> m_bucket;
    std::map<std::string, int> m_failures;
};

// A change source the test speaks through.
class FakeSource : public LocalChangeSource {
public:
    // Holding the callback is what running() reports, and stop() clears it.
    void start(OnChange onChange) override { m_onChange = std::move(onChange); }
    void stop() override { m_onChange = nullptr; }
    // Records each watch request with its walk mode so tests can compare folders and order.
    void watchFolders(const QStringList &dirs, Walk walk) override { watched.append({dirs, walk}); }
    bool running() const { return bool(m_onChange); }
    // Delivers the change straight into ChangeSync, synchronously; the test calls it only between
    // start() and stop().
    void report(const LocalChange &change) { m_onChange(change); }

    QList<std::pair<QStringList, Walk>> watched;

private:
    OnChange m_onChange;
};

// Fixed UTC starting instant for the clock; every time in the tests is an offset from it.
const QDateTime noon(QDate(2026, 12, 9), QTime(12, 0, 0), Qt::UTC);

// One machine: its engine, its change source, what it nudged, and its change sync.
struct Machine {
    // Clock and sleeps are held by reference, so the fixture must outlive the Machine, as TearDown
    // arranges.
    Machine(std::shared_ptr<FakeBucket> bucket, QDateTime &clock, ManualSleeps &sleeps)
        : remote(std::make_shared<FakeRemote>(std::move(bucket))), source(std::make_shared<FakeSource>())
    {
        ChangeSync::Options options;
        options.remote = remote;
        options.deviceID = deviceID;
        options.metaFs = FakeRemote::meta;
        options.sources = {source};
        // Reads the clock at call time, so assigning to the fixture's clock moves time for
        // ChangeSync.
        options.now = [&clock] { return clock; };
        options.sleep = sleeps.sleep();
        options.mountPath = QStringLiteral("/mnt/drive");
        // Captures this, so the Machine is built in place and never moved; records nudged folders
        // in order.
        options.nudge = [this](const QString &mount, const QString &folder) {
            EXPECT_EQ(mount, QStringLiteral("/mnt/drive"));
            nudged.append(folder);
            return done();
        };
        // Fixed top-level folders; an everything note nudges these after the root.
        options.topFolders = [](const QString &) -> QCoro::Task<QStringList> {
            co_return QStringList{QStringLiteral("Docs"), QStringLiteral("Photos")};
        };
        sync = ChangeSync::make(std::move(options));
        // refreshed counts note-driven reads; the periodic full read does not raise it.
        sync->onRefreshed([this] { ++refreshed; });
        sync->onConflictSaved([this](const QString &path) { conflicts.append(path); });
    }

    // New for each Machine, so each can tell its own note from the other's.
    QUuid deviceID = QUuid::createUuid();
    std::shared_ptr<FakeRemote> remote;
    std::shared_ptr<FakeSource> source;
    QStringList nudged;
    QStringList conflicts;
    int refreshed = 0;
    std::shared_ptr<ChangeSync> sync;
};

class ChangeSyncTest : public ::testing::Test {
protected:
    // Ends the quiet period and waits for the note it writes.
    void publish(Machine &machine)
    {
        // Baseline, so the wait below sees this publish's upload rather than an earlier one.
        const int before = machine.remote->uploads;
        // Exactly one quiet period must be pending before it is released.
        ASSERT_EQ(sleeps.waiting(5s), 1) << "a quiet period runs";
        sleeps.release(5s);
        // Waits for the upload and for no further quiet period being left open.
        ASSERT_TRUE(spinUntil([&] { return machine.remote->uploads > before && sleeps.waiting(5s) == 0; }));
    }
    // Runs the next tick of a started machine's poll loop.
    void nextPoll() { sleeps.release(30s); }

    QDateTime clock = noon;
    ManualSleeps sleeps;
    std::shared_ptr<FakeBucket> bucket = std::make_shared<FakeBucket>();
    // Both machines share one bucket, clock and sleeps, so a note that a writes is what b polls.
    std::optional<Machine> a{std::in_place, bucket, clock, sleeps};
    std::optional<Machine> b{std::in_place, bucket, clock, sleeps};

    void TearDown() override
    {
        // The Machines go first, while sleeps still exists to receive their cancelled waits.
        a.reset();
        b.reset();
        // Cancelled sleeps end on the event loop.
        spinUntil([&] { return sleeps.idle(); });
    }
};

TEST(ChangeMarker, EncodesSortedKeysWholeSecondsAndEscapedSlashes)
{
    const QUuid id = QUuid::fromString(QStringLiteral("0c3f5d2a-1b2c-4d5e-8f90-a1b2c3d4e5f6"));
    // 26.789 s after noon: encoding drops the milliseconds to give second 26, and decoding gives
    // noon plus exactly 26 s.
    const ChangeMarker marker{id, noon.addMSecs(26'789), {QStringLiteral("Work/2024"), QString()}};
    // Keys are sorted, the UUID is uppercase without braces, "/" is written as "\/" and the root
    // is kept as an empty string.
    EXPECT_EQ(
        marker.encoded(),
        R"({"deviceID":"0C3F5D2A-1B2C-4D5E-8F90-A1B2C3D4E5F6","dirs":["Work\/2024",""],"time":"2026-12-09T12:00:26Z"})");
    const ChangeMarker read = ChangeMarker::decode(marker.encoded());
    EXPECT_EQ(read, (ChangeMarker{id, noon.addSecs(26), marker.dirs}));
}

// Accepts an escaped or plain slash and extra keys; rejects fractional seconds, an offset, no
// zone, a bad month, missing or non-array dirs, a non-string entry, a non-UUID deviceID, a
// non-object and cut-off JSON.
TEST(ChangeMarker, DecodesOnlyTheNotesOwnForm)
{
    const QByteArray id = "\"deviceID\":\"0c3f5d2a-1b2c-4d5e-8f90-a1b2c3d4e5f6\"";
    const struct {
        QByteArray json;
        bool decodes;
    } cases[] = {
        {"{" + id + R"(,"dirs":["Work\/2024"],"time":"2026-12-09T09:20:26Z"})", true},
        {"{" + id + R"(,"dirs":["Work/2024"],"time":"2026-12-09T09:20:26Z","extra":1})", true},
        {"{" + id + R"(,"dirs":[],"time":"2026-12-09T09:20:26.5Z"})", false},
        {"{" + id + R"(,"dirs":[],"time":"2026-12-09T09:20:26+01:00"})", false},
        {"{" + id + R"(,"dirs":[],"time":"2026-12-09T09:20:26"})", false},
        {"{" + id + R"(,"dirs":[],"time":"2026-13-09T09:20:26Z"})", false},
        {"{" + id + R"(,"time":"2026-12-09T09:20:26Z"})", false},
        {"{" + id + R"(,"dirs":"Work","time":"2026-12-09T09:20:26Z"})", false},
        {"{" + id + R"(,"dirs":[7],"time":"2026-12-09T09:20:26Z"})", false},
        {R"({"deviceID":"Mac","dirs":[],"time":"2026-12-09T09:20:26Z"})", false},
        {R"([])", false},
        {R"({"deviceID":)", false},
    };
    for (const auto &[json, decodes] : cases) {
        bool decoded = true;
        try {
            const ChangeMarker marker = ChangeMarker::decode(json);
            // Both forms of the slash must decode to the same folder name.
            if (!marker.dirs.isEmpty())
                EXPECT_EQ(marker.dirs, QStringList{QStringLiteral("Work/2024")});
        } catch (const JsonDecodingError &) {
            decoded = false;
        }
        EXPECT_EQ(decoded, decodes) << json.toStdString();
    }
}

// Outer slashes are trimmed and doubled ones collapse, so "a//b" gives "a"; a top-level name, "/"
// or an empty path gives the root, an empty string.
TEST(ChangeSync, ParentOfADriveRelativePath)
{
    const std::pair<QString, QString> cases[] = {
        {QStringLiteral("a/b/c.txt"), QStringLiteral("a/b")},
        {QStringLiteral("/a/b/"), QStringLiteral("a")},
        {QStringLiteral("a//b"), QStringLiteral("a")},
        {QStringLiteral("c.txt"), QString()},
        {QStringLiteral("/"), QString()},
        {QString(), QString()},
    };
    for (const auto &[path, parent] : cases)
        EXPECT_EQ(ChangeSync::parent(path), parent) << path.toStdString();
}

TEST_F(ChangeSyncTest, PublishesTheChangedFoldersNewestFirstInOneNoteAfterTheQuietPeriod)
{
    // An empty list schedules no quiet period.
    a->sync->noteLocalChange({});
    EXPECT_EQ(sleeps.waiting(5s), 0) << "nothing noted, nothing scheduled";

    // Noted before start(), yet this still opens a quiet period; "a/b/" and "a/b" are one folder
    // and "/x" becomes "x".
    a->sync->noteLocalChange({QStringLiteral("a/b/"), QStringLiteral("/x")});
    a->sync->noteLocalChange({QStringLiteral("a/b")});
    a->sync->start();
    // A changed file counts as its parent folder: Work/report.txt gives "Work" and top.txt gives
    // the root.
    a->source->report(LocalChange::changed(QStringLiteral("Work/report.txt")));
    a->source->report(LocalChange::changed(QStringLiteral("top.txt")));
    a->source->report(LocalChange::folder(QStringLiteral("Photos/")));
    EXPECT_EQ(sleeps.waiting(5s), 1) << "changes join the running quiet period";
    EXPECT_EQ(a->remote->uploads, 0);

    // 5.4 s later; the note's time is cut to whole seconds, noon plus 5 s.
    clock = noon.addMSecs(5'400);
    publish(*a);
    const ChangeMarker note = bucket->note();
    EXPECT_EQ(note.deviceID, a->deviceID);
    EXPECT_EQ(note.time, noon.addSecs(5));
    // Newest first: Photos, the root and Work come from the source, then a/b, noted again after x,
    // then x.
    EXPECT_EQ(note.dirs,
              (QStringList{QStringLiteral("Photos"), QString(), QStringLiteral("Work"), QStringLiteral("a/b"),
                           QStringLiteral("x")}));
    EXPECT_EQ(a->remote->uploads, 1);
}

TEST_F(ChangeSyncTest, AChangeWhileANoteIsWrittenOpensTheNextQuietPeriod)
{
    a->sync->noteLocalChange({QStringLiteral("one")});
    // Holds the upload answer so the first note stays in flight.
    a->remote->uploadGate.close();
    sleeps.release(5s);
    ASSERT_TRUE(spinUntil([&] { return a->remote->uploads == 1; }));

    // Noted during the write, so it is not part of the note being written and waits for its own
    // quiet period.
    a->sync->noteLocalChange({QStringLiteral("two")});
    EXPECT_EQ(sleeps.waiting(5s), 1);
    a->remote->uploadGate.open();
    // The bucket already holds "one" because the fake copies before the gate.
    EXPECT_EQ(bucket->note().dirs, QStringList{QStringLiteral("one")});
    publish(*a);
    // "one" is carried again as a recent folder behind the newer "two".
    EXPECT_EQ(bucket->note().dirs, (QStringList{QStringLiteral("two"), QStringLiteral("one")}));
}

TEST_F(ChangeSyncTest, MoreThanFiftyFoldersMakeTheEverythingForm)
{
    QStringList fifty;
    for (int i = 0; i < 50; ++i)
        fifty.append(QStringLiteral("f%1").arg(i));
    a->sync->noteLocalChange(fifty);
    publish(*a);
    // Exactly fifty folders are still listed one by one.
    EXPECT_EQ(bucket->note().dirs.size(), 50);

    // Noting the same fifty again adds nothing; f50 is the fifty-first.
    a->sync->noteLocalChange(fifty);
    a->sync->noteLocalChange({QStringLiteral("f50")});
    // Once past fifty, more folders change nothing: the note already means everything.
    a->sync->noteLocalChange({QStringLiteral("dropped")});
    publish(*a);
    EXPECT_EQ(bucket->note().dirs, QStringList()) << "51 folders: everything changed";

    // After an everything note, listing starts afresh with just the new folder.
    a->sync->noteLocalChange({QStringLiteral("after")});
    publish(*a);
    EXPECT_EQ(bucket->note().dirs, QStringList{QStringLiteral("after")});
}

TEST_F(ChangeSyncTest, AppliesAnotherMachinesNoteOnceAndNeverItsOwn)
{
    // Work/2024 plus the root, as an empty string.
    a->sync->noteLocalChange({QStringLiteral("Work/2024"), QString()});
    a->sync->start();
    publish(*a);
    // a's poll reads its own note and applies none of it.
    nextPoll();
    ASSERT_TRUE(spinUntil([&] { return sleeps.waiting(30s) == 1; }));
    EXPECT_TRUE(a->remote->forgottenDirs.isEmpty());
    EXPECT_TRUE(a->nudged.isEmpty());
    EXPECT_EQ(a->refreshed, 0);

    // pollOnce returns true when it applies a new note from another machine.
    EXPECT_TRUE(await(b->sync->pollOnce()));
    // The root is nudged but not forgotten; only Work/2024 is.
    EXPECT_EQ(b->remote->forgottenDirs, QList<QStringList>{{QStringLiteral("Work/2024")}});
    // The refresh marker file is forgotten as a file, apart from the folders.
    EXPECT_EQ(b->remote->forgottenFiles, QList<QStringList>{{QStringLiteral(".corvane-refresh")}});
    // The root, Work/2024, and Work as the parent of Work/2024.
    EXPECT_EQ(b->nudged, (QStringList{QString(), QStringLiteral("Work/2024"), QStringLiteral("Work")}));
    EXPECT_EQ(b->refreshed, 1);
    using Walk = LocalChangeSource::Walk;
    EXPECT_EQ(b->source->watched,
              (QList<std::pair<QStringList, Walk>>{{{QString(), QStringLiteral("Work/2024")}, Walk::newFolders}}))
        << "the other machine's folders are watched with the new ones below them";
    EXPECT_TRUE(a->source->watched.isEmpty());

    // The same note again returns false and repeats nothing.
    EXPECT_FALSE(await(b->sync->pollOnce()));
    EXPECT_EQ(b->refreshed, 1);
    EXPECT_EQ(b->remote->forgottenDirs.size(), 1);
}

TEST_F(ChangeSyncTest, AnEverythingNoteRefreshesTheWholeDriveAndPostponesTheFullRefresh)
{
    b->sync->start();
    ASSERT_TRUE(spinUntil([&] { return sleeps.waiting(30s) == 1; }));
    EXPECT_EQ(b->remote->wholeRefreshes, 0) << "no note yet, no full refresh due";

    // Five minutes after start.
    clock = noon.addSecs(300);
    // An empty dirs list is the everything form.
    bucket->write(ChangeMarker{a->deviceID, clock, {}}.encoded());
    nextPoll();
    ASSERT_TRUE(spinUntil([&] { return b->refreshed == 1; }));
    EXPECT_EQ(b->remote->wholeRefreshes, 1);
    EXPECT_TRUE(b->remote->forgottenDirs.isEmpty()) << "the tree is read again in place, not forgotten";
    EXPECT_EQ(b->nudged, (QStringList{QString(), QStringLiteral("Docs"), QStringLiteral("Photos")}));
    using Walk = LocalChangeSource::Walk;
    EXPECT_EQ(b->source->watched, (QList<std::pair<QStringList, Walk>>{{{QString()}, Walk::everyFolder}}))
        << "new folders may lie anywhere";

    // Ten minutes: no periodic read yet, since the note's read five minutes earlier reset its
    // timer.
    clock = noon.addSecs(600);
    nextPoll();
    ASSERT_TRUE(spinUntil([&] { return sleeps.waiting(30s) == 1; }));
    EXPECT_EQ(b->remote->wholeRefreshes, 1) << "the note's refresh counts as the full one";

    // Fifteen minutes, ten after the note's read: the periodic full read runs.
    clock = noon.addSecs(900);
    nextPoll();
    ASSERT_TRUE(spinUntil([&] { return b->remote->wholeRefreshes == 2; }));
    EXPECT_TRUE(b->remote->forgottenDirs.isEmpty());
    ASSERT_TRUE(spinUntil([&] { return b->nudged.size() == 4; }));
    EXPECT_EQ(b->nudged.last(), QString()) << "a full refresh nudges the top level only";
    // The periodic read leaves refreshed at 1.
    EXPECT_EQ(b->refreshed, 1);
    ASSERT_TRUE(spinUntil([&] { return b->source->watched.size() == 2; }));
    EXPECT_EQ(b->source->watched.last(), (std::pair<QStringList, Walk>{{QString()}, Walk::everyFolder}))
        << "a missed note's folder may lie below a watched one";
}

TEST_F(ChangeSyncTest, AReadOfTheWholeTreeRunsBesideThePollOneAtATime)
{
    using Walk = LocalChangeSource::Walk;
    b->sync->start();
    ASSERT_TRUE(spinUntil([&] { return sleeps.waiting(30s) == 1; }));
    // Holds the periodic read so it is still running while later notes arrive.
    b->remote->refreshGate.close();
    // Ten minutes after start, so the periodic full read is due.
    clock = noon.addSecs(600);
    nextPoll();
    ASSERT_TRUE(spinUntil([&] { return b->remote->wholeRefreshes == 1 && sleeps.waiting(30s) == 1; }))
        << "the poll goes on while the full refresh waits";

    // Notes are applied meanwhile; one that says everything changed reads the tree again once
    // the running read is over, which may have begun before those changes.
    bucket->write(ChangeMarker{a->deviceID, clock, {QStringLiteral("Work")}}.encoded());
    // A folder note is applied in place even while the whole read is held.
    nextPoll();
    ASSERT_TRUE(spinUntil([&] { return b->refreshed == 1; }));
    EXPECT_EQ(b->remote->forgottenDirs, QList<QStringList>{{QStringLiteral("Work")}});
    // An everything note now has to wait for the running read.
    bucket->write(ChangeMarker{a->deviceID, clock, {}}.encoded());
    nextPoll();
    ASSERT_TRUE(spinUntil([&] { return sleeps.waiting(30s) == 1; }));
    // Another interval has passed; still only the one held read has begun.
    clock = noon.addSecs(1300);
    nextPoll();
    ASSERT_TRUE(spinUntil([&] { return sleeps.waiting(30s) == 1; }));
    EXPECT_EQ(b->remote->wholeRefreshes, 1) << "one read at a time";
    EXPECT_EQ(b->refreshed, 1);

    // Releasing lets the held read finish; exactly one more read, the note's, follows.
    b->remote->refreshGate.open();
    ASSERT_TRUE(spinUntil([&] { return b->refreshed == 2; }));
    EXPECT_EQ(b->remote->wholeRefreshes, 2) << "the periodic read, then the note's";
    EXPECT_EQ(b->source->watched,
              (QList<std::pair<QStringList, Walk>>{{{QStringLiteral("Work")}, Walk::newFolders},
                                                   {{QString()}, Walk::everyFolder},
                                                   {{QString()}, Walk::everyFolder}}));
}

TEST_F(ChangeSyncTest, ATreeLeftUnwatchedIsWalkedOnceTheEngineReadItOrFailedTo)
{
    using Walk = LocalChangeSource::Walk;
    // One round with a read that succeeds and one with a read that fails, each on a fresh Machine
    // over the shared bucket.
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "the read fails" : "the read succeeds");
        Machine machine(bucket, clock, sleeps);
        machine.sync->start();
        if (fails)
            machine.remote->failNext("refreshAll");
        machine.remote->refreshGate.close();
        // The source lost its watches; ChangeSync reads the whole tree again, then asks for a walk
        // of every folder.
        machine.source->report(LocalChange::treeUnwatched());
        if (!fails)
            EXPECT_TRUE(machine.source->watched.isEmpty()) << "no walk before the engine has read the tree";
        machine.remote->refreshGate.open();
        ASSERT_TRUE(spinUntil([&] { return !machine.source->watched.isEmpty(); }));
        EXPECT_EQ(machine.source->watched, (QList<std::pair<QStringList, Walk>>{{{QString()}, Walk::everyFolder}}));
        // A failing read throws before it is counted, yet the walk is still requested.
        EXPECT_EQ(machine.remote->wholeRefreshes, fails ? 0 : 1);
        EXPECT_TRUE(machine.nudged.isEmpty()) << "nothing changed for the file manager";
        EXPECT_EQ(machine.refreshed, 0);
        // Ends this Machine's poll loop before it leaves scope.
        machine.sync->stop();
    }
}

TEST_F(ChangeSyncTest, AnEverythingNoteWhoseReadFailedIsAppliedByTheNextPoll)
{
    // Collects log messages for the check on the change-sync category below.
    const TestSupport::LogCapture logs;
    bucket->write(ChangeMarker{a->deviceID, noon, {}}.encoded());
    b->remote->failNext("refreshAll");
    // True for the new note even though the whole read it starts fails and is logged.
    EXPECT_TRUE(await(b->sync->pollOnce()));
    ASSERT_TRUE(spinUntil([&] {
        return logs.messages(QStringLiteral("change-sync"))
            .contains(QStringLiteral("Reading the whole drive's listings again failed: "
                                     "rclone rc refreshAll failed (HTTP 500): injected"));
    })) << logs.messages().join(u'\n').toStdString();
    EXPECT_EQ(b->refreshed, 0);
    EXPECT_TRUE(b->source->watched.isEmpty());

    // The failed read left the note unapplied, so the next poll takes it up again.
    EXPECT_TRUE(await(b->sync->pollOnce())) << "the note is applied again";
    ASSERT_TRUE(spinUntil([&] { return b->refreshed == 1; }));
    EXPECT_EQ(b->remote->wholeRefreshes, 1);
    // Once applied, the same note gives false.
    EXPECT_FALSE(await(b->sync->pollOnce()));
}

TEST_F(ChangeSyncTest, RecentFoldersStayInNotesForTwoPolls)
{
    a->sync->noteLocalChange({QStringLiteral("A")});
    publish(*a);
    // 40 s later; A from noon is carried as a recent folder.
    clock = noon.addSecs(40);
    a->sync->noteLocalChange({QStringLiteral("B")});
    publish(*a);
    EXPECT_EQ(bucket->note().dirs, (QStringList{QStringLiteral("B"), QStringLiteral("A")}));
    // 70 s: A, 70 s old, is dropped and B, 30 s old, is kept, so the window is two 30 s polls.
    clock = noon.addSecs(70);
    a->sync->noteLocalChange({QStringLiteral("C")});
    publish(*a);
    EXPECT_EQ(bucket->note().dirs, (QStringList{QStringLiteral("C"), QStringLiteral("B")}));

    // Another machine's folders are carried the same way, counted from that note's time.
    clock = noon.addSecs(80);
    // b's note, timed 75 s after noon, replaces a's note in the bucket.
    bucket->write(ChangeMarker{b->deviceID, noon.addSecs(75), {QStringLiteral("Theirs")}}.encoded());
    a->sync->noteLocalChange({QStringLiteral("D")});
    publish(*a);
    // Theirs is 5 s old and is carried; C and B were only in the note b replaced and do not
    // appear.
    EXPECT_EQ(bucket->note().dirs, (QStringList{QStringLiteral("D"), QStringLiteral("Theirs")}));
}

TEST_F(ChangeSyncTest, FailedWritesAreRetriedByTheNextPoll)
{
    a->sync->start();
    // The conflict copy reaches onConflictSaved at once and notes its folder, Work.
    a->source->report(LocalChange::conflictSaved(QStringLiteral("/Work/a (Laptop).txt")));
    EXPECT_EQ(a->conflicts, QStringList{QStringLiteral("/Work/a (Laptop).txt")});
    // Both the forget of the conflict file and the note upload fail.
    a->remote->failNext("forgetFiles");
    a->remote->failNext("upload");
    sleeps.release(5s);
    ASSERT_TRUE(spinUntil([&] { return a->remote->uploads == 1 && sleeps.waiting(5s) == 0; }));
    // The failed upload wrote nothing to the bucket.
    EXPECT_EQ(bucket->versions, 0);
    EXPECT_TRUE(a->remote->forgottenFiles.isEmpty());
    EXPECT_EQ(sleeps.waiting(5s), 0) << "a failure schedules nothing";

    // The poll tick retries the forget and the write.
    nextPoll();
    ASSERT_TRUE(spinUntil([&] { return bucket->versions == 1; }));
    EXPECT_EQ(bucket->note().dirs, QStringList{QStringLiteral("Work")});
    // The leading slash is dropped in the forgotten path.
    EXPECT_EQ(a->remote->forgottenFiles, QList<QStringList>{{QStringLiteral("Work/a (Laptop).txt")}});
    EXPECT_EQ(a->nudged, QStringList{QStringLiteral("Work")});

    // Folders noted while a failing note was written join the ones put back; past fifty
    // that is the everything form.
    QStringList fifty;
    for (int i = 0; i < 50; ++i)
        fifty.append(QStringLiteral("f%1").arg(i));
    // Fifty folders, still under the limit on their own.
    a->sync->noteLocalChange(fifty);
    a->remote->failNext("upload");
    a->remote->uploadGate.close();
    sleeps.release(5s);
    // Three uploads: the failed first, the retried second and this held third, which will fail.
    ASSERT_TRUE(spinUntil([&] { return a->remote->uploads == 3; }));
    // Noted while the failing write is held; with the fifty put back that makes fifty-one.
    a->sync->noteLocalChange({QStringLiteral("late")});
    a->remote->uploadGate.open();
    publish(*a);
    // Only two writes ever reached the bucket, the last in the everything form.
    EXPECT_EQ(bucket->versions, 2);
    EXPECT_EQ(bucket->note().dirs, QStringList());
}

TEST_F(ChangeSyncTest, StopDropsTheQuietPeriodAndStopAndFlushWritesAtOnce)
{
    a->sync->start();
    EXPECT_TRUE(a->source->running());
    a->sync->noteLocalChange({QStringLiteral("Work")});
    // Detaches the source and cancels both the quiet period and the poll sleep, so nothing is
    // uploaded.
    a->sync->stop();
    EXPECT_FALSE(a->source->running());
    ASSERT_TRUE(spinUntil([&] { return sleeps.waiting(5s) == 0 && sleeps.waiting(30s) == 0; }));
    EXPECT_EQ(a->remote->uploads, 0);

    // Writes the pending folders at once, with no quiet period.
    await(a->sync->stopAndFlush({}));
    EXPECT_EQ(bucket->note().dirs, QStringList{QStringLiteral("Work")});
}

TEST_F(ChangeSyncTest, ANoteWithFractionalSecondsFailsEveryPollUntilReplaced)
{
    // Hand-written note with fractional seconds, a form that decode rejects.
    bucket->write(R"({"deviceID":")" + a->deviceID.toString(QUuid::WithoutBraces).toUtf8()
                  + R"(","dirs":["Work"],"time":"2026-12-09T09:20:26.5Z"})");
    // Each poll throws, and the bad note is not remembered, so the next poll throws again.
    EXPECT_THROW(await(b->sync->pollOnce()), JsonDecodingError);
    EXPECT_THROW(await(b->sync->pollOnce()), JsonDecodingError);
    EXPECT_TRUE(b->remote->forgottenDirs.isEmpty());

    // A well-formed replacement is applied on the next poll.
    bucket->write(ChangeMarker{a->deviceID, noon, {QStringLiteral("Work")}}.encoded());
    EXPECT_TRUE(await(b->sync->pollOnce()));
    EXPECT_EQ(b->remote->forgottenDirs, QList<QStringList>{{QStringLiteral("Work")}});
}

// Two reads of the note in flight at once, the first finishing first, must not take each
// other's file away.
TEST_F(ChangeSyncTest, OverlappingDownloadsEachReadTheirOwnCopyInAPrivateFolder)
{
    bucket->write(ChangeMarker{a->deviceID, noon, {QStringLiteral("Work")}}.encoded());
    b->remote->downloadGate.close();
    // Both polls start and wait at the held download.
    QCoro::Task<bool> first = b->sync->pollOnce();
    QCoro::Task<bool> second = b->sync->pollOnce();
    // Each poll has already started its own download.
    ASSERT_EQ(b->remote->downloadFolders.size(), 2);
    b->remote->downloadGate.open();
    EXPECT_TRUE(await(std::move(first)));
    EXPECT_TRUE(await(std::move(second)));

    // Both downloads went into the same folder.
    const QString folder = b->remote->downloadFolders.first();
    EXPECT_EQ(b->remote->downloadFolders.last(), folder);
    EXPECT_TRUE(QFileInfo(folder).fileName().startsWith(u"CorvaneDrive-changes-"));
    struct stat info{};
    ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &info), 0);
    // Readable and writable by the owner only.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_TRUE(QDir(folder).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot))
        << "downloads are removed";

    // Destroying the ChangeSync removes the folder.
    b->sync.reset();
    EXPECT_FALSE(QFileInfo::exists(folder));
}

} // namespace
