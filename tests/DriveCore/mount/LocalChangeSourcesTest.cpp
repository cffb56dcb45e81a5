#include "DriveCore/mount/LocalChangeSources.h"
#include "DriveCore/mount/FSEventsChangeSource.h"

#include "DriveCore/mount/WritesInProgress.h"
#include "DriveCore/platform/Folders.h"
#include "DriveCore/platform/ProcessListing.h"
#include "DriveCore/platform/RealLauncher.h"

#include "support/fake-engine/FakeEngine.h"
#include "support/LogCapture.h"
#include "support/OwnNamespaces.h"
#include "support/StopProcess.h"
#include "support/QtPrinters.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

using namespace DriveCore;
using namespace std::chrono_literals;
using TestSupport::await;
using TestSupport::spinUntil;

namespace DriveCore {
// Readable failure messages.
void PrintTo(const LocalChange &change, std::ostream *out)
{
    static const char *const kinds[] = {"changed", "conflictSaved", "folder", "cacheFull"};
    *out << kinds[int(change.kind)] << "(\"" << change.path.toStdString() << "\")";
}
} // namespace DriveCore

namespace {

// How long a drain may take before a test gives up: reading a flood of events, or looking at
// the processes at a reader's close, takes seconds under the sanitizers on a busy machine.
constexpr auto drainLimit = 60s;

void write(const QString &path, const QByteArray &bytes = "x", QIODevice::OpenMode mode = QIODevice::WriteOnly)
{
    QFile file(path);
    ASSERT_TRUE(file.open(mode)) << path.toStdString();
    file.write(bytes);
}

// Opens `file` for writing and writes a block into it, leaving it open: a write in progress.
::testing::AssertionResult beginsWriting(QFile &file, char fill)
{
    if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray(4096, fill)) != 4096 || !file.flush())
        return ::testing::AssertionFailure()
            << file.fileName().toStdString() << ": " << file.errorString().toStdString();
    return ::testing::AssertionSuccess();
}

TEST(FSEventsChangeSource, RelativePathsLeaveOutHousekeepingAndTheDrivesOwnNames)
{
    const QStringList prefixes{QStringLiteral("/m/drive/"), QStringLiteral("/real/drive/")};
    const std::pair<const char *, std::optional<QString>> cases[] = {
        {"/m/drive/Work/a.txt", QStringLiteral("Work/a.txt")},
        {"/real/drive/Work/a.txt", QStringLiteral("Work/a.txt")},
        {"/m/drive//Work//a.txt", QStringLiteral("Work/a.txt")},
        {"/m/drive/._Work/a.txt", QStringLiteral("._Work/a.txt")},
        {"/m/drive/", std::nullopt},
        {"/m/drive", std::nullopt},
        {"/m/drivers/a.txt", std::nullopt},
        {"/elsewhere/a.txt", std::nullopt},
        {"/m/drive/Work/.DS_Store/x", std::nullopt},
        {"/m/drive/.Trashes", std::nullopt},
        {"/m/drive/Work/._a.txt", std::nullopt},
        {"/m/drive/.corvane-refresh-6F1C", std::nullopt},
        {"/m/drive/Work/.corvane-refresh-6F1C/x", std::nullopt},
        {"/m/drive/.corvane-recovering-2/a.txt", std::nullopt},
        {"/m/drive/Work/a.txt.corvane-recovering", std::nullopt},
    };
    for (const auto &[path, relative] : cases)
        EXPECT_EQ(FSEventsChangeSource::relativePath(QString::fromUtf8(path), prefixes), relative) << path;
}

TEST(FSEventsChangeSource, PrefixesHoldTheResolvedPathOfALinkedMountPoint)
{
    QTemporaryDir folder;
    const QString real = folder.filePath(QStringLiteral("real"));
    const QString link = folder.filePath(QStringLiteral("link"));
    QDir().mkpath(real);
    ASSERT_TRUE(QFile::link(real, link));
    EXPECT_EQ(FSEventsChangeSource::prefixes(link + u'/'), (QStringList{link + u'/', real + u'/'}));
    EXPECT_EQ(FSEventsChangeSource::prefixes(real), QStringList{real + u'/'});
}

// The file-event source on a real folder, reporting into `changes`.
class FSEventsOnAFolder : public ::testing::Test {
protected:
    ~FSEventsOnAFolder() override
    {
        source.reset();
        TestSupport::removeTree(root.path()); // some tests name files by bytes that are not UTF-8
    }

    void start(std::chrono::milliseconds latency = 100ms,
               FSEventsChangeSource::TreeWalk treeWalk = FSEventsChangeSource::TreeWalk::itself,
               std::shared_ptr<WritesInProgress> writes = nullptr, std::chrono::milliseconds settle = 50ms)
    {
        source = std::make_unique<FSEventsChangeSource>(watched, latency, treeWalk, writes, settle);
        source->start([this](const LocalChange &change) { changes.append(change); });
        // The watches are made on the source's own thread: touch a file until they see it. A
        // long settle leaves it in the queue until a drain.
        const LocalChange ready = LocalChange::changed(QStringLiteral("ready"));
        for (int attempt = 0; attempt < 100 && !changes.contains(ready); ++attempt) {
            write(path(QStringLiteral("ready")));
            if (writes)
                writes->drain(drainLimit);
            spinUntil([&] { return changes.contains(ready); }, latency + 100ms);
        }
        ASSERT_TRUE(changes.contains(ready));
        QFile::remove(path(QStringLiteral("ready")));
        spinUntil([] { return false; }, latency + 100ms);
        changes.clear();
    }
    QString path(const QString &relative) const { return watched + u'/' + relative; }
    bool sees(const LocalChange &change)
    {
        return spinUntil([&] { return changes.contains(change); });
    }

    // A write set kept in a cache folder of the test's own, for an engine that has started.
    std::shared_ptr<WritesInProgress> startedWrites()
    {
        auto writes = std::make_shared<WritesInProgress>(writesCache.filePath(QStringLiteral("writing.json")));
        writes->engineStarting();
        return writes;
    }

    QTemporaryDir root;
    QTemporaryDir writesCache;
    QString watched = root.path();
    std::unique_ptr<FSEventsChangeSource> source;
    QList<LocalChange> changes;
};

TEST_F(FSEventsOnAFolder, ReportsChangesInFoldersMadeAfterTheStartEachOnce)
{
    QDir().mkpath(path(QStringLiteral("Old")));
    start();

    write(path(QStringLiteral("Old/a.txt")), "hello");
    ASSERT_TRUE(sees(LocalChange::changed(QStringLiteral("Old/a.txt"))));
    EXPECT_EQ(changes.count(LocalChange::changed(QStringLiteral("Old/a.txt"))), 1) << "create, write and close join";

    // Items made before their folder is watched are found when it is.
    ASSERT_TRUE(QDir().mkpath(path(QStringLiteral("New/Deep/Er"))));
    write(path(QStringLiteral("New/Deep/Er/f.txt")));
    ASSERT_TRUE(sees(LocalChange::changed(QStringLiteral("New"))));
    ASSERT_TRUE(sees(LocalChange::changed(QStringLiteral("New/Deep/Er/f.txt"))));
    write(path(QStringLiteral("New/Deep/Er/g.txt")));
    EXPECT_TRUE(sees(LocalChange::changed(QStringLiteral("New/Deep/Er/g.txt"))));

    // A moved folder keeps its watch under its new name.
    changes.clear();
    ASSERT_TRUE(QDir(root.path()).rename(QStringLiteral("New"), QStringLiteral("Moved")));
    EXPECT_TRUE(sees(LocalChange::changed(QStringLiteral("New"))));
    EXPECT_TRUE(sees(LocalChange::changed(QStringLiteral("Moved"))));
    write(path(QStringLiteral("Moved/Deep/Er/h.txt")));
    EXPECT_TRUE(sees(LocalChange::changed(QStringLiteral("Moved/Deep/Er/h.txt"))));

    changes.clear();
    QFile::remove(path(QStringLiteral("Old/a.txt")));
    EXPECT_TRUE(sees(LocalChange::changed(QStringLiteral("Old/a.txt"))));
}

TEST_F(FSEventsOnAFolder, IgnoresHousekeepingFilesAndTheDrivesOwnNames)
{
    QDir().mkpath(path(QStringLiteral("Work")));
    start();
    write(path(QStringLiteral(".DS_Store")));
    write(path(QStringLiteral("Work/._report.txt")));
    write(path(QStringLiteral("Work/report.txt.corvane-recovering")));
    QDir().mkpath(path(QStringLiteral("Work/.corvane-refresh-6F1C")));
    write(path(QStringLiteral("Work/.corvane-refresh-6F1C/inside")));
    QDir().mkdir(path(QStringLiteral(".corvane-refresh-0A2B")));
    QDir().rmdir(path(QStringLiteral(".corvane-refresh-0A2B")));
    write(path(QStringLiteral("Work/last.txt")));
    ASSERT_TRUE(sees(LocalChange::changed(QStringLiteral("Work/last.txt"))));
    spinUntil([] { return false; }, 300ms);
    EXPECT_EQ(changes, QList<LocalChange>{LocalChange::changed(QStringLiteral("Work/last.txt"))});
}

// The set of files being written follows the watch's events as they are read: a file is in it
// from its first write to its close, under its latest name; a file opened for writing and only
// read never is, nor is the application's own rescue copy. Once the engine is being stopped a
// close no longer ends a write.
TEST_F(FSEventsOnAFolder, TellsTheWriteSetOfEveryWriteUntilItsClose)
{
    QDir().mkpath(path(QStringLiteral("Work")));
    QDir().mkpath(path(QStringLiteral("Done")));
    write(path(QStringLiteral("Work/album.db")), "tracks");
    const auto writes = startedWrites();
    const QString record = writes->recordPath();
    start(100ms, FSEventsChangeSource::TreeWalk::itself, writes);
    EXPECT_TRUE(writes->complete()) << "every folder watched";
    const auto settledFiles = [&] {
        EXPECT_TRUE(writes->drain(drainLimit)) << "the watch reads what it had queued";
        return writes->files();
    };

    QFile film(path(QStringLiteral("Work/Film.mov")));
    ASSERT_TRUE(beginsWriting(film, 'f'));
    EXPECT_EQ(settledFiles(), QStringList{"Work/Film.mov"});
    EXPECT_EQ(WritesInProgress::recorded(record).files, QStringList{"Work/Film.mov"}) << "kept in the record";
    EXPECT_TRUE(WritesInProgress::recorded(record).complete);

    {
        QFile album(path(QStringLiteral("Work/album.db")));
        ASSERT_TRUE(album.open(QIODevice::ReadWrite));
        EXPECT_EQ(album.readAll(), QByteArray("tracks"));
    }
    write(path(QStringLiteral("Work/whole.txt")), "whole");
    QDir().mkpath(path(QStringLiteral(".corvane-recovering")));
    QFile rescue(path(QStringLiteral(".corvane-recovering/copy.bin")));
    ASSERT_TRUE(rescue.open(QIODevice::WriteOnly));
    ASSERT_EQ(rescue.write("copy"), 4);
    ASSERT_TRUE(rescue.flush());
    EXPECT_EQ(settledFiles(), QStringList{"Work/Film.mov"}) << "read only, written whole, or the rescue's own";

    // A file removed while its writer goes on: nothing of it reaches the drive.
    QFile scratch(path(QStringLiteral("Work/scratch.tmp")));
    ASSERT_TRUE(scratch.open(QIODevice::WriteOnly));
    ASSERT_TRUE(QFile::remove(scratch.fileName()));
    ASSERT_EQ(scratch.write("scratch"), 7);
    ASSERT_TRUE(scratch.flush());
    EXPECT_EQ(settledFiles(), QStringList{"Work/Film.mov"}) << "written after its removal";
    scratch.close();

    ASSERT_TRUE(QDir(watched).rename(QStringLiteral("Work/Film.mov"), QStringLiteral("Done/Film.mov")));
    EXPECT_EQ(settledFiles(), QStringList{"Done/Film.mov"});
    ASSERT_TRUE(QDir(watched).rename(QStringLiteral("Done"), QStringLiteral("Finished")));
    EXPECT_EQ(settledFiles(), QStringList{"Finished/Film.mov"});
    film.close();
    EXPECT_EQ(settledFiles(), QStringList());
    EXPECT_EQ(WritesInProgress::recorded(record).files, QStringList());

    // A stop of the engine has begun: the writer's close comes of it.
    QFile again(path(QStringLiteral("Finished/Film.mov")));
    ASSERT_TRUE(again.open(QIODevice::Append));
    ASSERT_EQ(again.write("more"), 4);
    ASSERT_TRUE(again.flush());
    EXPECT_EQ(settledFiles(), QStringList{"Finished/Film.mov"});
    writes->sever();
    again.close();
    EXPECT_EQ(settledFiles(), QStringList{"Finished/Film.mov"});

    // Stopped, the source reports nothing, yet the set goes on hearing until it ends the watch.
    writes->clear();
    writes->engineStarting();
    source->stop();
    write(path(QStringLiteral("late.txt")), "late", QIODevice::WriteOnly);
    QFile held(path(QStringLiteral("held.txt")));
    ASSERT_TRUE(held.open(QIODevice::WriteOnly));
    ASSERT_EQ(held.write("held"), 4);
    ASSERT_TRUE(held.flush());
    EXPECT_EQ(settledFiles(), QStringList{"held.txt"});
    EXPECT_TRUE(changes.isEmpty());
    writes->endWatch();
    EXPECT_FALSE(writes->drain(drainLimit)) << "no watch any more";
    EXPECT_FALSE(writes->complete());
}

// The engine's end reaches the set through the watch's own queue, from the file the engine holds
// open: a close made before the death ends its write however late it is read, and one made
// after it does not. The watch here reads at most every 2 s, so both are read after the death.
TEST_F(FSEventsOnAFolder, TheEnginesEndCountsClosesInTheOrderTheyWereMade)
{
    const auto writes = startedWrites();
    start(100ms, FSEventsChangeSource::TreeWalk::itself, writes, 2s);
    RealLauncher launcher;
    std::atomic<bool> ended = false;
    const auto engine = launcher.launch(
        QStringLiteral("/bin/sleep"), {QStringLiteral("30")}, {}, [&](int32_t) { ended = true; },
        writes->heldFilePath());
    QFile whole(path(QStringLiteral("whole.bin")));
    QFile cut(path(QStringLiteral("cut.bin")));
    for (QFile *file : {&whole, &cut}) {
        ASSERT_TRUE(beginsWriting(*file, 'w'));
    }
    whole.close();
    engine->kill();
    ASSERT_TRUE(spinUntil([&] { return ended.load(); }, 10s));
    cut.close();
    EXPECT_TRUE(writes->drain(drainLimit));
    EXPECT_EQ(writes->files(), QStringList{"cut.bin"});

    // The next engine's closes end writes again, also when the watch reads the end of the one
    // before only after it started.
    writes->clear();
    writes->engineStarting();
    ended = false;
    const auto before = launcher.launch(
        QStringLiteral("/bin/sleep"), {QStringLiteral("30")}, {}, [&](int32_t) { ended = true; },
        writes->heldFilePath());
    write(path(QStringLiteral("read now.bin")), "now"); // the watch then leaves the queue for 2 s
    before->kill();
    ASSERT_TRUE(spinUntil([&] { return ended.load(); }, 10s));
    writes->engineStarting();
    const auto next =
        launcher.launch(QStringLiteral("/bin/sleep"), {QStringLiteral("30")}, {}, {}, writes->heldFilePath());
    write(path(QStringLiteral("later.bin")), "later");
    EXPECT_TRUE(writes->drain(drainLimit));
    EXPECT_EQ(writes->files(), QStringList());
    next->kill();
}

// Events lost to a queue overflow may take the engine's end with them: its exit then stands in,
// and a write its death cut stays cut though its close was never read. A close of the engine's
// held file while it still runs is no end.
TEST_F(FSEventsOnAFolder, AnEndOfTheEngineLostToAQueueOverflowStillLeavesTheCutWriteNamed)
{
    QTemporaryDir cache;
    const auto writes = std::make_shared<WritesInProgress>(cache.filePath(QStringLiteral("writing.json")));
    const int engineNumber = writes->engineStarting();
    // The watch reads once, then leaves the queue alone until drained: time to flood it, however
    // slow the machine.
    start(100ms, FSEventsChangeSource::TreeWalk::itself, writes, 30s);
    RealLauncher launcher;
    std::atomic<bool> ended = false;
    const auto engine = launcher.launch(
        QStringLiteral("/bin/sleep"), {QStringLiteral("30")}, {},
        [&](int32_t) {
            writes->engineExited(engineNumber);
            ended = true;
        },
        writes->heldFilePath());
    writes->engineLaunched(engineNumber, engine->pid());
    QFile cut(path(QStringLiteral("cut.bin")));
    ASSERT_TRUE(beginsWriting(cut, 'w'));
    ASSERT_TRUE(writes->drain(drainLimit));
    ASSERT_EQ(writes->files(), QStringList{"cut.bin"});

    // Each file made and closed queues two events; the queue holds 16,384 by default.
    ASSERT_TRUE(QDir().mkpath(path(QStringLiteral("flood"))));
    ASSERT_TRUE(writes->drain(drainLimit));
    for (int i = 0; i < 9000; ++i)
        write(path(QStringLiteral("flood/%1").arg(i)), "f");
    engine->kill();
    ASSERT_TRUE(spinUntil([&] { return ended.load(); }, 10s));
    cut.close();
    EXPECT_TRUE(writes->drain(drainLimit));
    EXPECT_TRUE(writes->takeBackClosesAfterUnseenEnd());
    // The flood's closes were read after the death too (the watch had left the queue alone), and
    // count as cut with it: the safe side.
    EXPECT_TRUE(writes->files().contains(QStringLiteral("cut.bin"))) << writes->files().size();
    source->stop();
    writes->endWatch();
}

TEST(WritesInProgressEnd, AHeldCloseWhileTheEngineRunsIsNoEnd)
{
    QTemporaryDir cache;
    const auto writes = std::make_shared<WritesInProgress>(cache.filePath(QStringLiteral("writing.json")));
    const int engineNumber = writes->engineStarting();
    RealLauncher launcher;
    const auto engine = launcher.launch(QStringLiteral("/bin/sleep"), {QStringLiteral("30")}, {}, {}, QString());
    writes->engineLaunched(engineNumber, engine->pid());
    TestSupport::LogCapture logs;
    writes->heldFileClosed();
    writes->written(QStringLiteral("still.bin"));
    writes->closed(QStringLiteral("still.bin"));
    EXPECT_EQ(writes->files(), QStringList()) << "closes still end writes";
    EXPECT_EQ(logs.messages(QStringLiteral("writes")).filter(QStringLiteral("while it runs")).size(), 1);
    engine->kill();
}

// Names are bytes: one beginning with U+FEFF, and two that differ only in bytes that are not
// UTF-8, each come back whole and apart, from the watch and from the record.
TEST_F(FSEventsOnAFolder, EveryNameOfAFileBeingWrittenComesBackWholeAndApart)
{
    const auto writes = startedWrites();
    const QString record = writes->recordPath();
    start(100ms, FSEventsChangeSource::TreeWalk::itself, writes);
    const QByteArray folder = QFile::encodeName(root.path());
    std::vector<int> open;
    for (const QByteArray &name :
         {QByteArray("\xEF\xBB\xBFnotes.txt"), QByteArray("a\xFF.txt"), QByteArray("a\xFE.txt")}) {
        const int fd = ::open((folder + '/' + name).constData(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "x", 1), 1);
        open.push_back(fd);
    }
    ASSERT_TRUE(writes->drain(drainLimit));
    const QStringList files = writes->files();
    ASSERT_EQ(files.size(), 3) << files.join(u'|').toStdString();
    QList<QByteArray> names;
    for (const QString &file : WritesInProgress::recorded(record).files)
        names.append(Folders::encodeName(file));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (QList<QByteArray>{"a\xFE.txt", "a\xFF.txt", "\xEF\xBB\xBFnotes.txt"}));
    for (const int fd : open)
        ::close(fd);
    source->stop();
    writes->endWatch();
}

// A file opened for writing before the watch was on its folder (the drive mounted, its watch not
// there yet) made no event the watch read: it is found being written all the same, until its close.
TEST_F(FSEventsOnAFolder, AFileOpenedForWritingBeforeTheWatchIsBeingWritten)
{
    QDir().mkpath(path(QStringLiteral("Work")));
    QFile early(path(QStringLiteral("Work/early.bin")));
    ASSERT_TRUE(beginsWriting(early, 'e'));
    const auto writes = startedWrites();
    start(100ms, FSEventsChangeSource::TreeWalk::itself, writes);
    EXPECT_TRUE(writes->drain(drainLimit));
    EXPECT_EQ(writes->files(), QStringList{QStringLiteral("Work/early.bin")});

    early.close();
    EXPECT_TRUE(spinUntil([&] { return writes->drain(drainLimit) && writes->files().isEmpty(); }));
}

// Files held open before the watch began, named by bytes that are not UTF-8 or with a leading
// U+FEFF, are being written under their own names and leave the set at their close. A file held
// read-write and only read is not being written; once it is written, it is, until its close.
TEST_F(FSEventsOnAFolder, FilesHeldBeforeTheWatchBeganKeepTheirNamesAndTheEventsRules)
{
    const QByteArray folder = QFile::encodeName(root.path());
    const QList<QByteArray> names{"\xEF\xBB\xBFnotes.txt", "caf\xE9-notes.txt"};
    std::vector<int> writers;
    for (const QByteArray &name : names) {
        const int fd = ::open((folder + '/' + name).constData(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "x", 1), 1);
        writers.push_back(fd);
    }
    write(path(QStringLiteral("album.db")), "tracks");
    const int album = ::open(QFile::encodeName(path(QStringLiteral("album.db"))).constData(), O_RDWR);
    ASSERT_GE(album, 0);
    char read[6];
    ASSERT_EQ(::read(album, read, sizeof read), 6);
    const auto writes = startedWrites();
    start(100ms, FSEventsChangeSource::TreeWalk::itself, writes);
    ASSERT_TRUE(writes->drain(drainLimit));
    const auto recorded = [&] {
        QList<QByteArray> found;
        for (const QString &file : WritesInProgress::recorded(writes->recordPath()).files)
            found.append(Folders::encodeName(file));
        return found;
    };
    EXPECT_EQ(recorded(), (QList<QByteArray>{"caf\xE9-notes.txt", "\xEF\xBB\xBFnotes.txt"}));
    EXPECT_FALSE(writes->files().contains(QStringLiteral("album.db"))) << "only read";

    ASSERT_EQ(::pwrite(album, "T", 1, 0), 1);
    ASSERT_TRUE(writes->drain(drainLimit));
    EXPECT_TRUE(writes->files().contains(QStringLiteral("album.db"))) << "written by its holder";
    for (const int fd : writers)
        ::close(fd);
    ::close(album);
    ASSERT_TRUE(writes->drain(drainLimit));
    EXPECT_EQ(writes->files(), QStringList());
    EXPECT_EQ(recorded(), QList<QByteArray>());
    source->stop();
    writes->endWatch();
}

// A file changed by name (truncate(2)) has no writer and no close: with no open outstanding and
// nothing holding it for writing, the change is whole at once, and the engine has it to upload.
// The events tell that alone until an open of the file is read: one merged into it may hide a
// holder, so the first change by name after it costs a look at /proc, and the next ones none. A
// writer that holds its file and writes now and then costs none either. A file changed by name
// while a reader holds it is its reader's (opens do not say how) until that reader's close.
TEST_F(FSEventsOnAFolder, AChangeByNameIsWholeAtOnceAndCostsALookOnlyAfterAnOpen)
{
    write(path(QStringLiteral("log.txt")), "a long line of text");
    write(path(QStringLiteral("read.txt")), "a long line of text");
    const auto writes = startedWrites();
    start(100ms, FSEventsChangeSource::TreeWalk::itself, writes);
    QFile held(path(QStringLiteral("held.bin")));
    ASSERT_TRUE(beginsWriting(held, 'h'));
    {
        QFile reader(path(QStringLiteral("read.txt")));
        ASSERT_TRUE(reader.open(QIODevice::ReadOnly));
        EXPECT_FALSE(reader.readAll().isEmpty());
    }
    ASSERT_TRUE(writes->drain(drainLimit));
    const struct {
        const char *file;
        std::uint64_t looks;
    } truncates[] = {{"log.txt", 0}, {"log.txt", 0}, {"read.txt", 1}, {"read.txt", 0}};
    int size = 10;
    for (const auto &[file, looks] : truncates) {
        SCOPED_TRACE(file);
        const std::uint64_t walks = ProcessListing::openFileWalks();
        ASSERT_EQ(::truncate(QFile::encodeName(path(QString::fromUtf8(file))).constData(), --size), 0);
        ASSERT_TRUE(writes->drain(drainLimit));
        EXPECT_EQ(writes->files(), QStringList{"held.bin"});
        EXPECT_TRUE(writes->awaitingEngine().contains(QString::fromUtf8(file)));
        EXPECT_EQ(ProcessListing::openFileWalks(), walks + looks);
        ASSERT_EQ(held.write(QByteArray(100, 'h')), 100);
        ASSERT_TRUE(held.flush());
        ASSERT_TRUE(writes->drain(drainLimit));
        EXPECT_EQ(writes->files(), QStringList{"held.bin"});
        EXPECT_EQ(ProcessListing::openFileWalks(), walks + looks) << "the events told the holder's writes";
    }

    QFile reader(path(QStringLiteral("log.txt")));
    ASSERT_TRUE(reader.open(QIODevice::ReadOnly));
    ASSERT_EQ(::truncate(QFile::encodeName(reader.fileName()).constData(), 2), 0);
    ASSERT_TRUE(writes->drain(drainLimit));
    EXPECT_EQ(writes->files(), (QStringList{"held.bin", "log.txt"})) << "its reader might write";
    reader.close();
    ASSERT_TRUE(writes->drain(drainLimit));
    EXPECT_EQ(writes->files(), QStringList{"held.bin"});
    held.close();
    source->stop();
    writes->endWatch();
}

// Two programs hold one file for writing: the first one's close leaves it being written until
// the second closes too. A reader left holding it keeps nothing being written.
TEST_F(FSEventsOnAFolder, AFileIsBeingWrittenUntilItsLastWriterClosesIt)
{
    write(path(QStringLiteral("w.db")), "tables");
    const auto writes = startedWrites();
    start(100ms, FSEventsChangeSource::TreeWalk::itself, writes);
    const auto settled = [&] {
        EXPECT_TRUE(writes->drain(drainLimit)) << "the watch reads what it had queued";
        return writes->files();
    };
    QFile first(path(QStringLiteral("w.db")));
    QFile second(path(QStringLiteral("w.db")));
    ASSERT_TRUE(beginsWriting(first, 'a'));
    ASSERT_TRUE(second.open(QIODevice::ReadWrite));
    ASSERT_EQ(second.write("b"), 1);
    ASSERT_TRUE(second.flush());
    ASSERT_EQ(settled(), QStringList{"w.db"});
    first.close();
    EXPECT_EQ(settled(), QStringList{"w.db"}) << "the second writer holds it";
    second.close();
    EXPECT_EQ(settled(), QStringList());

    QFile writer(path(QStringLiteral("w.db")));
    QFile reader(path(QStringLiteral("w.db")));
    ASSERT_TRUE(writer.open(QIODevice::Append));
    ASSERT_EQ(writer.write("c"), 1);
    ASSERT_TRUE(writer.flush());
    ASSERT_TRUE(reader.open(QIODevice::ReadOnly));
    ASSERT_EQ(settled(), QStringList{"w.db"});
    writer.close();
    EXPECT_EQ(settled(), QStringList()) << "a reader does not write";
    reader.close();
    source->stop();
    writes->endWatch();
}

// What was opened in a folder before its watch made no event: a look at /proc finds it, and
// counts only files whose close the events will tell. The rescue's own copy is never reported,
// nor is a file in a folder the watch could not enter; either would stay being written after
// its close.
TEST_F(FSEventsOnAFolder, ALookAtANewFolderCountsOnlyFilesWhoseCloseIsHeard)
{
    const auto writes = startedWrites();
    // After a read the queue is left alone until drained: the folder is made, and its files
    // opened, before its watch.
    start(100ms, FSEventsChangeSource::TreeWalk::itself, writes, 600s);
    ASSERT_TRUE(QDir().mkpath(path(QStringLiteral("New/Locked"))));
    QFile heard(path(QStringLiteral("New/heard.bin")));
    QFile rescue(path(QStringLiteral("New/.corvane-recovering-6F1C2B0A-9E0D-4C4B-8E2A-3D5C1B7A9F01")));
    QFile locked(path(QStringLiteral("New/Locked/cut off.bin")));
    for (QFile *file : {&heard, &rescue, &locked})
        ASSERT_TRUE(beginsWriting(*file, 'n'));
    // Root enters it all the same.
    const bool enters = ::geteuid() == 0;
    ASSERT_TRUE(QFile::setPermissions(path(QStringLiteral("New/Locked")), {}));
    const auto unlock = qScopeGuard([&] {
        QFile::setPermissions(path(QStringLiteral("New/Locked")),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    });
    ASSERT_TRUE(writes->drain(drainLimit));
    const QStringList expected =
        enters ? QStringList{"New/Locked/cut off.bin", "New/heard.bin"} : QStringList{"New/heard.bin"};
    EXPECT_EQ(writes->files(), expected);
    for (QFile *file : {&heard, &rescue, &locked})
        file->close();
    ASSERT_TRUE(writes->drain(drainLimit));
    EXPECT_EQ(writes->files(), QStringList());
    source->stop();
    writes->endWatch();
}

// Until the owner has the whole tree watched, the set may miss writes, and says so.
TEST_F(FSEventsOnAFolder, TheWriteSetIsCompleteOnceEveryFolderIsWatched)
{
    const auto writes = std::make_shared<WritesInProgress>(root.filePath(QStringLiteral("writing.json")));
    start(100ms, FSEventsChangeSource::TreeWalk::whenAsked, writes);
    EXPECT_FALSE(writes->complete());
    source->watchFolders({QString()}, LocalChangeSource::Walk::everyFolder);
    EXPECT_TRUE(spinUntil([&] { return writes->complete(); }));
    source->stop();
    writes->endWatch();
}

TEST_F(FSEventsOnAFolder, ReportsNothingOnceStopped)
{
    start();
    source->stop();
    write(path(QStringLiteral("late.txt")));
    spinUntil([] { return false; }, 400ms);
    EXPECT_TRUE(changes.isEmpty());
    source->stop();
}

// A lazily unmounted FUSE mount of a folder over another (bindfs), for as long as this lives.
class BindMount {
public:
    BindMount(const QString &from, const QString &at, QStringList options = {}) : m_at(at)
    {
        m_mounted = QProcess::execute(QStringLiteral("bindfs"),
                                      QStringList{QStringLiteral("--no-allow-other")} + options << from << at)
            == 0;
    }
    ~BindMount() { unmount(); }
    bool mounted() const { return m_mounted; }
    void unmount()
    {
        if (std::exchange(m_mounted, false))
            QProcess::execute(QStringLiteral("fusermount3"), {QStringLiteral("-uz"), m_at});
    }

private:
    QString m_at;
    bool m_mounted = false;
};

// The drive is mounted on its folder after the source started, and may go and come back.
TEST_F(FSEventsOnAFolder, FollowsTheDriveMountedOnItsFolderLater)
{
    const QString drive = root.filePath(QStringLiteral("drive"));
    watched = root.filePath(QStringLiteral("mount"));
    QDir().mkpath(drive + QStringLiteral("/Work"));
    QDir().mkpath(watched);
    start();

    BindMount mount(drive, watched);
    ASSERT_TRUE(mount.mounted()) << "bindfs could not mount";
    // The new watches come with the mount table's change.
    bool seen = false;
    for (int attempt = 0; attempt < 120 && !seen; ++attempt) {
        write(path(QStringLiteral("Work/new.txt")));
        seen = spinUntil([&] { return changes.contains(LocalChange::changed(QStringLiteral("Work/new.txt"))); }, 500ms);
    }
    EXPECT_TRUE(seen);

    mount.unmount();
    changes.clear();
    seen = false;
    for (int attempt = 0; attempt < 120 && !seen; ++attempt) {
        write(path(QStringLiteral("under.txt")));
        seen = spinUntil([&] { return changes.contains(LocalChange::changed(QStringLiteral("under.txt"))); }, 500ms);
    }
    EXPECT_TRUE(seen);
}

// A change of the mount table at the root reads what was queued before the watches go: a close
// made just before a mount over the drive's folder still ends its write, and a file written
// whole just before it is still reported (the first look after the mount sees neither: the
// new mount hides them).
TEST_F(FSEventsOnAFolder, AMountOverTheRootReadsTheEventsQueuedBeforeIt)
{
    const auto writes = startedWrites();
    // After a read, the queue is left alone for a long while: the events below wait in it.
    start(100ms, FSEventsChangeSource::TreeWalk::itself, writes, 30s);
    QFile file(path(QStringLiteral("closed.bin")));
    ASSERT_TRUE(beginsWriting(file, 'c'));
    ASSERT_TRUE(writes->drain(drainLimit));
    ASSERT_EQ(writes->files(), QStringList{"closed.bin"});
    ASSERT_TRUE(sees(LocalChange::changed(QStringLiteral("closed.bin"))));
    changes.clear();
    write(path(QStringLiteral("whole.txt")), "whole");
    file.close();

    QTemporaryDir other;
    BindMount mount(other.path(), watched, {QStringLiteral("-o"), QStringLiteral("nonempty")});
    ASSERT_TRUE(mount.mounted()) << "bindfs could not mount";
    ASSERT_TRUE(writes->drain(drainLimit));
    EXPECT_EQ(writes->files(), QStringList()) << "the close queued before the mount was read";
    EXPECT_TRUE(writes->awaitingEngine().contains(QStringLiteral("closed.bin")));
    EXPECT_TRUE(sees(LocalChange::changed(QStringLiteral("whole.txt")))) << "the write queued before the mount";
    mount.unmount();
    source->stop();
    writes->endWatch();
}

// The drive's engine dies (its root stops answering) and something else is mounted meanwhile:
// the dead root is still the drive, and its watches stay, also those of its folders (which a new
// watch could not list any more).
TEST_F(FSEventsOnAFolder, ADeadRootIsNoNewMount)
{
    const QString drive = root.filePath(QStringLiteral("drive"));
    watched = root.filePath(QStringLiteral("mount"));
    QDir().mkpath(drive + QStringLiteral("/Work"));
    QDir().mkpath(watched);
    // No attributes kept: a look at the dead root asks the dead daemon, and fails.
    BindMount engineMount(drive, watched, {QStringLiteral("-o"), QStringLiteral("attr_timeout=0,entry_timeout=0")});
    ASSERT_TRUE(engineMount.mounted()) << "bindfs could not mount";
    pid_t engine = 0;
    for (const pid_t pid : ProcessListing::all()) {
        const QStringList arguments = ProcessListing::arguments(pid);
        if (!arguments.isEmpty() && arguments.first().endsWith(QStringLiteral("bindfs")) && arguments.contains(watched))
            engine = pid;
    }
    ASSERT_GT(engine, 0) << "the mount's daemon";
    const auto writes = startedWrites();
    start(100ms, FSEventsChangeSource::TreeWalk::itself, writes);
    ASSERT_TRUE(spinUntil([&] { return writes->complete(); }));
    QFile cut(path(QStringLiteral("Work/cut.bin")));
    ASSERT_TRUE(beginsWriting(cut, 'c'));
    ASSERT_TRUE(writes->drain(drainLimit));
    ASSERT_EQ(writes->files(), QStringList{"Work/cut.bin"});

    const std::optional<std::size_t> watchedBefore = source->watchedFolders();
    ASSERT_EQ(watchedBefore, std::optional<std::size_t>(2));
    ASSERT_EQ(::kill(engine, SIGKILL), 0);
    ASSERT_TRUE(spinUntil([&] { return ProcessListing::hasEnded(engine); }));
    QTemporaryDir from;
    QTemporaryDir at;
    BindMount meanwhile(from.path(), at.path());
    ASSERT_TRUE(meanwhile.mounted());
    ASSERT_TRUE(writes->drain(drainLimit));
    EXPECT_TRUE(writes->complete());
    EXPECT_EQ(source->watchedFolders(), watchedBefore) << "the watches of the dead root stay";
    EXPECT_EQ(writes->files(), QStringList{"Work/cut.bin"});
    cut.close();
    source->stop();
    writes->endWatch();
    meanwhile.unmount();
    engineMount.unmount();
}

// A FUSE mount forgets the name of a file open for writing whenever its daemon answers a look-up
// of that name with nothing (the engine does so as it re-reads a folder); the kernel then takes
// the open file for unlinked. Its writes and its close must still be heard while its name stays.
TEST_F(FSEventsOnAFolder, AFileWhoseNameTheMountDroppedWhileItIsWrittenIsStillHeard)
{
    const QString drive = root.filePath(QStringLiteral("drive"));
    watched = root.filePath(QStringLiteral("mount"));
    QDir().mkpath(drive);
    QDir().mkpath(watched);
    BindMount mount(drive, watched, {QStringLiteral("-o"), QStringLiteral("entry_timeout=0,attr_timeout=0")});
    ASSERT_TRUE(mount.mounted()) << "bindfs could not mount";
    const auto writes = startedWrites();
    start(100ms, FSEventsChangeSource::TreeWalk::itself, writes);
    QFile file(path(QStringLiteral("album.db")));
    ASSERT_TRUE(beginsWriting(file, 'a'));
    ASSERT_TRUE(writes->drain(drainLimit));
    ASSERT_EQ(writes->files(), QStringList{"album.db"});

    // The daemon answers a look-up of the name with nothing for a moment.
    const QString backing = drive + QStringLiteral("/album.db");
    ASSERT_TRUE(QFile::rename(backing, backing + QStringLiteral(".away")));
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("album.db"))));
    ASSERT_TRUE(QFile::rename(backing + QStringLiteral(".away"), backing));
    ASSERT_EQ(file.write(QByteArray(4096, 'b')), 4096);
    file.close();
    ASSERT_TRUE(writes->drain(drainLimit));
    EXPECT_EQ(writes->files(), QStringList()) << "the close was heard";
    source->stop();
    writes->endWatch();
    mount.unmount();
}

// The kernel merges an event with the one queued just before it when both are alike, so the
// opens and closes the watch counts are only a hint. Each case makes its merge certain: the watch
// has read once and leaves its queue alone until drained, so the events below sit in it side by
// side. Run on a plain folder and over the file-system layer.
class FSEventsInAnyOrder : public FSEventsOnAFolder {
protected:
    static int openAt(const QString &file, int flags)
    {
        return ::open(QFile::encodeName(file).constData(), flags | O_CLOEXEC, 0600);
    }

    void knowsWhatIsWrittenWhateverTheOrder()
    {
        write(path(QStringLiteral("shared.bin")), "shared");
        write(path(QStringLiteral("closes.bin")), "a long line of text");
        const auto writes = startedWrites();
        start(100ms, FSEventsChangeSource::TreeWalk::itself, writes, 600s);
        const auto settled = [&] {
            EXPECT_TRUE(writes->drain(drainLimit)) << "the watch reads what it had queued";
            return writes->files();
        };

        {
            SCOPED_TRACE("opens merged: a reader and a writer open one file back to back, the reader closes first");
            const int reader = openAt(path(QStringLiteral("shared.bin")), O_RDONLY);
            const int writer = openAt(path(QStringLiteral("shared.bin")), O_WRONLY);
            ASSERT_GE(reader, 0);
            ASSERT_GE(writer, 0);
            ::close(reader);
            ASSERT_EQ(::write(writer, "written", 7), 7);
            EXPECT_EQ(settled(), QStringList{"shared.bin"}) << "its writer holds it";
            EXPECT_EQ(WritesInProgress::recorded(writes->recordPath()).files, QStringList{"shared.bin"});
            ::close(writer);
            EXPECT_EQ(settled(), QStringList());
        }
        {
            SCOPED_TRACE("opens merged: a reader and a holder that only reads, and a truncate by name meanwhile");
            const int reader = openAt(path(QStringLiteral("shared.bin")), O_RDONLY);
            const int holder = openAt(path(QStringLiteral("shared.bin")), O_RDWR);
            ASSERT_GE(reader, 0);
            ASSERT_GE(holder, 0);
            ::close(reader);
            ASSERT_EQ(::truncate(QFile::encodeName(path(QStringLiteral("shared.bin"))).constData(), 3), 0);
            EXPECT_EQ(settled(), QStringList{"shared.bin"}) << "its holder might have written";
            ::close(holder);
            EXPECT_EQ(settled(), QStringList()) << "not after the holder's close";
        }
        {
            SCOPED_TRACE("a file opened in a folder made a moment before its watch");
            ASSERT_TRUE(QDir().mkdir(path(QStringLiteral("Made"))));
            const int writer = openAt(path(QStringLiteral("Made/new.bin")), O_WRONLY | O_CREAT);
            ASSERT_GE(writer, 0);
            ASSERT_EQ(::write(writer, "written", 7), 7);
            EXPECT_EQ(settled(), QStringList{"Made/new.bin"}) << "found as the folder's watch was added";
            ::close(writer);
            EXPECT_EQ(settled(), QStringList());
        }
        {
            SCOPED_TRACE("closes merged, then a truncate by name");
            const int first = openAt(path(QStringLiteral("closes.bin")), O_RDONLY);
            ASSERT_GE(first, 0);
            EXPECT_EQ(settled(), QStringList()) << "the first open read alone";
            const int second = openAt(path(QStringLiteral("closes.bin")), O_RDONLY);
            ASSERT_GE(second, 0);
            EXPECT_EQ(settled(), QStringList());
            ::close(first);
            ::close(second);
            ASSERT_EQ(::truncate(QFile::encodeName(path(QStringLiteral("closes.bin"))).constData(), 6), 0);
            EXPECT_EQ(settled(), QStringList()) << "nothing holds it: written whole";
            EXPECT_TRUE(writes->awaitingEngine().contains(QStringLiteral("closes.bin")));
        }
        source->stop();
        writes->endWatch();
    }
};

TEST_F(FSEventsInAnyOrder, OnAPlainFolder)
{
    knowsWhatIsWrittenWhateverTheOrder();
}

TEST_F(FSEventsInAnyOrder, OverTheLayer)
{
    const QString drive = root.filePath(QStringLiteral("drive"));
    watched = root.filePath(QStringLiteral("mount"));
    QDir().mkpath(drive);
    QDir().mkpath(watched);
    BindMount layer(drive, watched,
                    {QStringLiteral("--no-allow-other"), QStringLiteral("-o"), QStringLiteral("subtype=ovra")});
    ASSERT_TRUE(layer.mounted()) << "bindfs is installed by scripts/bootstrap";
    knowsWhatIsWrittenWhateverTheOrder();
    layer.unmount();
}

// The record of files being written is synced to disk off the watch's thread: a cache disk that
// takes its time (here a layer whose daemon is stopped, so that the record's write waits until it
// goes on) never keeps the watch from reading what is written meanwhile.
TEST_F(FSEventsOnAFolder, ASlowRecordNeverHoldsUpTheWatch)
{
    const QString backing = writesCache.filePath(QStringLiteral("backing"));
    const QString cache = writesCache.filePath(QStringLiteral("cache"));
    QDir().mkpath(backing);
    QDir().mkpath(cache);
    BindMount layer(backing, cache, {QStringLiteral("--no-allow-other")});
    ASSERT_TRUE(layer.mounted()) << "bindfs is installed by scripts/bootstrap";
    pid_t daemon = 0;
    for (const pid_t pid : ProcessListing::all()) {
        const QStringList arguments = ProcessListing::arguments(pid);
        if (!arguments.isEmpty() && arguments.first().endsWith(QStringLiteral("bindfs")) && arguments.contains(cache))
            daemon = pid;
    }
    ASSERT_GT(daemon, 0) << "the layer's daemon";
    const auto writes = std::make_shared<WritesInProgress>(cache + QStringLiteral("/writing.json"));
    writes->engineStarting();
    start(100ms, FSEventsChangeSource::TreeWalk::itself, writes);
    QFile first(path(QStringLiteral("first.bin")));
    ASSERT_TRUE(beginsWriting(first, 'f'));
    ASSERT_TRUE(writes->drain(drainLimit));
    ASSERT_EQ(WritesInProgress::recorded(writes->recordPath()).files, QStringList{"first.bin"});

    ASSERT_TRUE(TestSupport::freezeProcess(daemon));
    const auto goOn = qScopeGuard([&] { ::kill(daemon, SIGCONT); });
    QFile waiting(path(QStringLiteral("waiting.bin")));
    ASSERT_TRUE(beginsWriting(waiting, 'w'));
    // The record's write for this one now waits on the stopped daemon.
    ASSERT_TRUE(spinUntil([&] { return writes->isWritten(QStringLiteral("waiting.bin")); }, drainLimit));
    QFile later(path(QStringLiteral("later.bin")));
    ASSERT_TRUE(beginsWriting(later, 'l'));
    EXPECT_TRUE(spinUntil([&] { return writes->isWritten(QStringLiteral("later.bin")); }, drainLimit))
        << "ASlowRecordNeverHoldsUpTheWatch: the watch waited on the record";

    ::kill(daemon, SIGCONT);
    ASSERT_TRUE(writes->drain(drainLimit));
    EXPECT_EQ(WritesInProgress::recorded(writes->recordPath()).files,
              (QStringList{"first.bin", "later.bin", "waiting.bin"}));
    for (QFile *file : {&first, &waiting, &later})
        file->close();
    source->stop();
    writes->endWatch();
    layer.unmount();
}

TEST_F(FSEventsOnAFolder, LeavesTheWalkOfTheDriveMountedLaterToItsOwnerWhenAsked)
{
    // As the drive starts: its folder is empty until the engine mounts the drive on it.
    const QString drive = root.filePath(QStringLiteral("drive"));
    watched = root.filePath(QStringLiteral("mount"));
    QDir().mkpath(drive + QStringLiteral("/Work/Deep"));
    QDir().mkpath(watched);
    start(100ms, FSEventsChangeSource::TreeWalk::whenAsked);

    BindMount mount(drive, watched);
    ASSERT_TRUE(mount.mounted()) << "bindfs could not mount";
    ASSERT_TRUE(spinUntil([&] { return changes.contains(LocalChange::treeUnwatched()); }, 60s))
        << "LeavesTheWalk…: the drive's arrival was not reported";
    EXPECT_EQ(source->watchedFolders(), 1u) << "the top level alone until the owner asks";

    source->watchFolders({QString()}, LocalChangeSource::Walk::everyFolder);
    ASSERT_TRUE(spinUntil([&] { return source->watchedFolders() == 3u; }))
        << "LeavesTheWalk…: the asked walk watched " << source->watchedFolders().value_or(0) << " folders";
    write(path(QStringLiteral("Work/Deep/d.txt")));
    EXPECT_TRUE(sees(LocalChange::changed(QStringLiteral("Work/Deep/d.txt"))));
}

// How many events the kernel queues for one watch before it drops them.
int queuedEventsLimit()
{
    QFile file(QStringLiteral("/proc/sys/fs/inotify/max_queued_events"));
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toInt() : 0;
}

// Each folder a walk lists queues events of its own (its open and close, on it and on its
// parent), more than the kernel holds for a drive of a few thousand folders: the walk must not
// lose events, whose loss would have the whole drive walked again, and again.
TEST_F(FSEventsOnAFolder, AWalkOfMoreFoldersThanTheQueueHoldsListsEachOnceAndLosesNoEvent)
{
    const int limit = queuedEventsLimit();
    ASSERT_GT(limit, 0);
    if (limit > 200'000)
        GTEST_SKIP() << "the kernel queues " << limit << " events; too many to fill here";
    const int leaves = limit / 3;
    for (int i = 0; i < leaves; ++i)
        ASSERT_TRUE(QDir().mkpath(path(QStringLiteral("Top %1/Folder %2").arg(i / 100).arg(i % 100))));
    const std::size_t folders = 1 + std::size_t(leaves + 99) / 100 + std::size_t(leaves);

    // As the drive watches: the top level first, then the walk its owner asks for.
    const auto writes = startedWrites();
    start(100ms, FSEventsChangeSource::TreeWalk::whenAsked, writes);
    source->watchFolders({QString()}, LocalChangeSource::Walk::everyFolder);
    ASSERT_TRUE(spinUntil([&] { return source->watchedFolders() == folders; }, 120s))
        << "AWalkOfMoreFolders…: the walk watched " << source->watchedFolders().value_or(0) << " of " << folders;

    // Whatever the walk queued is read with this.
    const QString last = QStringLiteral("Top %1/Folder %2/after.txt").arg((leaves - 1) / 100).arg((leaves - 1) % 100);
    write(path(last));
    ASSERT_TRUE(writes->drain(drainLimit));
    ASSERT_TRUE(sees(LocalChange::changed(last)));
    EXPECT_FALSE(changes.contains(LocalChange::folder(QString()))) << "events were lost";
    const FSEventsChangeSource::WalkCounts counts = source->walkCounts();
    EXPECT_EQ(counts.listings, folders);
    EXPECT_EQ(counts.watchesPut, folders);
    source->stop();
    writes->endWatch();
}

// A walk through the layer lists a few thousand folders in seconds: a file written and closed
// at the top meanwhile is heard, written and closed, while the walk still goes on, and the walk
// still lists and watches each folder once.
TEST_F(FSEventsOnAFolder, AFileWrittenDuringALongWalkIsHeardBeforeTheWalkEnds)
{
    const QString drive = root.filePath(QStringLiteral("drive"));
    watched = root.filePath(QStringLiteral("mount"));
    constexpr int leaves = 10'000;
    for (int i = 0; i < leaves; ++i)
        ASSERT_TRUE(QDir().mkpath(drive + QStringLiteral("/Top %1/Folder %2").arg(i / 100).arg(i % 100)));
    const std::size_t folders = 1 + leaves / 100 + leaves;
    QDir().mkpath(watched);
    BindMount mount(drive, watched);
    ASSERT_TRUE(mount.mounted()) << "bindfs could not mount";
    const auto writes = startedWrites();
    start(100ms, FSEventsChangeSource::TreeWalk::whenAsked, writes);
    const auto listed = [&] { return source->walkCounts().listings; };
    source->watchFolders({QString()}, LocalChangeSource::Walk::everyFolder);
    ASSERT_TRUE(spinUntil([&] { return listed() > 1; })) << "AFileWrittenDuringALongWalk…: the walk never began";

    const QString name = QStringLiteral("during.txt");
    QFile file(path(name));
    ASSERT_TRUE(beginsWriting(file, 'd'));
    ASSERT_TRUE(spinUntil([&] { return writes->isWritten(name); }, 120s))
        << "AFileWrittenDuringALongWalk…: the write was never heard";
    const std::size_t listedAtWrite = listed();
    file.close();
    ASSERT_TRUE(spinUntil([&] { return !writes->isWritten(name); }, 120s))
        << "AFileWrittenDuringALongWalk…: the close was never heard";
    const std::size_t listedAtClose = listed();
    ASSERT_TRUE(sees(LocalChange::changed(name)));
    EXPECT_LT(listedAtWrite, folders) << "the write was heard only once the walk had ended";
    EXPECT_LT(listedAtClose, folders) << "the close was heard only once the walk had ended";

    ASSERT_TRUE(spinUntil([&] { return source->watchedFolders() == folders; }, 300s))
        << "AFileWrittenDuringALongWalk…: the walk watched " << source->watchedFolders().value_or(0) << " of "
        << folders;
    const FSEventsChangeSource::WalkCounts counts = source->walkCounts();
    EXPECT_EQ(counts.listings, folders);
    EXPECT_EQ(counts.watchesPut, folders);
    EXPECT_FALSE(changes.contains(LocalChange::folder(QString()))) << "events were lost";
    source->stop();
    writes->endWatch();
    mount.unmount();
}

// Folders that appear without an event (another machine's, through the layer): a refresh
// watches those, and looks only where they may be; no folder is watched twice.
TEST_F(FSEventsOnAFolder, ARefreshWatchesTheFoldersThatCameWithoutAnEventAndNoOtherAgain)
{
    const QString drive = root.filePath(QStringLiteral("drive"));
    watched = root.filePath(QStringLiteral("mount"));
    for (const char *folder : {"Work/Old/Deep", "Other"})
        QDir().mkpath(drive + u'/' + QLatin1String(folder));
    QDir().mkpath(watched);
    BindMount mount(drive, watched);
    ASSERT_TRUE(mount.mounted()) << "bindfs could not mount";
    const auto writes = startedWrites();
    start(100ms, FSEventsChangeSource::TreeWalk::whenAsked, writes);
    source->watchFolders({QString()}, LocalChangeSource::Walk::everyFolder);
    ASSERT_TRUE(spinUntil([&] { return source->watchedFolders() == 5u; }));
    const auto counts = [&] {
        const FSEventsChangeSource::WalkCounts counts = source->walkCounts();
        return std::pair{counts.listings, counts.watchesPut};
    };
    EXPECT_EQ(counts(), (std::pair<std::size_t, std::size_t>{5, 5}));

    // A note names Work: its new folders are listed and watched, its watched ones left alone.
    QDir().mkpath(drive + QStringLiteral("/Work/New/Inner"));
    source->watchFolders({QStringLiteral("Work")}, LocalChangeSource::Walk::newFolders);
    ASSERT_TRUE(spinUntil([&] { return source->watchedFolders() == 7u; }));
    EXPECT_EQ(counts(), (std::pair<std::size_t, std::size_t>{5 + 3, 7}));
    write(path(QStringLiteral("Work/New/Inner/i.txt")));
    EXPECT_TRUE(sees(LocalChange::changed(QStringLiteral("Work/New/Inner/i.txt"))));

    // A full refresh cannot know where new folders are: it lists every folder, once.
    QDir().mkpath(drive + QStringLiteral("/Work/Old/Deep/Later"));
    source->watchFolders({QString()}, LocalChangeSource::Walk::everyFolder);
    ASSERT_TRUE(spinUntil([&] { return source->watchedFolders() == 8u; }));
    EXPECT_EQ(counts(), (std::pair<std::size_t, std::size_t>{8 + 8, 8}));
    write(path(QStringLiteral("Work/Old/Deep/Later/l.txt")));
    EXPECT_TRUE(sees(LocalChange::changed(QStringLiteral("Work/Old/Deep/Later/l.txt"))));
    source->stop();
    writes->endWatch();
    mount.unmount();
}

// A folder moved where nothing is reported (a housekeeping name) keeps its watch: a new folder
// made at its old path is another one, and gets a watch of its own.
TEST_F(FSEventsOnAFolder, AFolderMadeWhereAWatchedOneWasMovedOutOfSightIsWatched)
{
    QDir().mkpath(path(QStringLiteral("Work")));
    start();
    ASSERT_TRUE(QDir(watched).rename(QStringLiteral("Work"), QStringLiteral(".Trashes")));
    ASSERT_TRUE(sees(LocalChange::changed(QStringLiteral("Work"))));
    changes.clear();
    ASSERT_TRUE(QDir(watched).mkdir(QStringLiteral("Work")));
    // Written once the new folder was looked at, so that only its watch can tell.
    ASSERT_TRUE(sees(LocalChange::changed(QStringLiteral("Work"))));
    write(path(QStringLiteral("Work/new.txt")));
    EXPECT_TRUE(sees(LocalChange::changed(QStringLiteral("Work/new.txt"))));
}

// More events than the kernel queues in one latency window: the whole drive is reported, and
// a folder made while events were lost is watched afterwards.
TEST_F(FSEventsOnAFolder, AQueueOverflowReportsTheWholeDrive)
{
    const int limit = queuedEventsLimit();
    ASSERT_GT(limit, 0);
    if (limit > 200'000)
        GTEST_SKIP() << "the kernel queues " << limit << " events; too many to overflow here";

    QDir().mkpath(path(QStringLiteral("Flood")));
    // After a read the watch leaves the queue alone for as long as a busy machine may take to
    // write the flood: the flood follows a read seen.
    start(2s, FSEventsChangeSource::TreeWalk::itself, nullptr, 20s);
    write(path(QStringLiteral("Flood/go")));
    ASSERT_TRUE(spinUntil([&] { return changes.contains(LocalChange::changed(QStringLiteral("Flood/go"))); }, 30s));
    QFile one(path(QStringLiteral("Flood/one")));
    QFile two(path(QStringLiteral("Flood/two")));
    ASSERT_TRUE(one.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
    ASSERT_TRUE(two.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
    // Writes to two files by turns: no event repeats the one before it, so none are merged.
    for (int i = 0; i <= limit / 2 + 100; ++i) {
        one.write("x", 1);
        two.write("x", 1);
    }
    QDir().mkpath(path(QStringLiteral("Unseen")));
    ASSERT_TRUE(spinUntil([&] { return changes.contains(LocalChange::folder(QString())); }, 60s));

    changes.clear();
    write(path(QStringLiteral("Unseen/after.txt")));
    EXPECT_TRUE(
        spinUntil([&] { return changes.contains(LocalChange::changed(QStringLiteral("Unseen/after.txt"))); }, 60s));
}

// A drive with more folders than the user may watch: the folders past the limit go unwatched,
// and the log says so once, with the limit. In a user namespace of its own the test sets its
// own limit and leaves the machine's alone.
TEST_F(FSEventsOnAFolder, ReachingTheWatchLimitIsLoggedOnceWithTheLimit)
{
    CORVANE_TEST_IN_OWN_NAMESPACES();
    QFile limit(QStringLiteral("/proc/sys/user/max_inotify_watches"));
    ASSERT_TRUE(limit.open(QIODevice::WriteOnly));
    limit.write("8");
    limit.close();
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(QDir().mkpath(path(QStringLiteral("Folder %1/Inner").arg(i))));

    const TestSupport::LogCapture log;
    start();
    const QString expected =
        QStringLiteral("Not every folder of the drive is watched for changes: the limit of 8 inotify "
                       "watches per user is reached (fs.inotify.max_user_watches)");
    EXPECT_TRUE(spinUntil([&] { return !log.messages(QStringLiteral("change-sync")).isEmpty(); }));
    EXPECT_TRUE(spinUntil([&] { return source->watchedFolders() == std::optional<std::size_t>(8); }))
        << source->watchedFolders().value_or(0);
    // Folders made later find no room either, and say nothing more.
    QDir().mkpath(path(QStringLiteral("Later")));
    EXPECT_TRUE(sees(LocalChange::changed(QStringLiteral("Later"))));
    EXPECT_EQ(log.messages(QStringLiteral("change-sync")), QStringList{expected});
}

// ---- Completed uploads, from the fake engine's scripted "core/transferred" ----

QJsonObject record(const QString &name, const QString &completedAt, QJsonObject extra = {})
{
    QJsonObject record{{QStringLiteral("name"), name},
                       {QStringLiteral("size"), 3},
                       {QStringLiteral("bytes"), 3},
                       {QStringLiteral("error"), QString()},
                       {QStringLiteral("completed_at"), completedAt},
                       {QStringLiteral("started_at"), completedAt},
                       {QStringLiteral("checked"), false},
                       {QStringLiteral("group"), QStringLiteral("global_stats")},
                       {QStringLiteral("dstFs"), QStringLiteral("drivecrypt{a1b2}:Drive")}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
        it.value().isNull() ? void(record.remove(it.key())) : void(record.insert(it.key(), it.value()));
    return record;
}

QJsonObject transferred(const QJsonArray &records)
{
    return {
        {QStringLiteral("methods"),
         QJsonObject{{QStringLiteral("core/transferred"),
                      QJsonObject{{QStringLiteral("reply"), QJsonObject{{QStringLiteral("transferred"), records}}}}}}}};
}

class CompletedUploadsFromTheEngine : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(engine.start()) << engine.server().output().toStdString(); }
    std::shared_ptr<CompletedUploadsChangeSource> makeSource(std::chrono::milliseconds every = 1h)
    {
        return CompletedUploadsChangeSource::make(engine.client(), QStringLiteral("drivecrypt:Drive"), every);
    }

    const QJsonObject earlier = record(QStringLiteral("Work/earlier.txt"), QStringLiteral("2026-12-10T14:52:38.1Z"));
    TestSupport::FakeEngine engine{transferred({earlier})};
};

TEST_F(CompletedUploadsFromTheEngine, ReportsUploadsIntoTheDriveThatFinishedAfterTheFirstListing)
{
    const auto source = makeSource();
    EXPECT_TRUE(await(source->readNewChanges()).isEmpty()) << "the first listing only primes";

    const QString at = QStringLiteral("2026-12-10T14:53:00.5Z");
    engine.setScenario(transferred({
        earlier,
        record(QStringLiteral("Work/new.txt"), at),
        record(QStringLiteral("Work/again.txt"), at, {{QStringLiteral("dstFs"), QStringLiteral("drivecrypt:Drive")}}),
        record(QStringLiteral("failed.txt"), at, {{QStringLiteral("error"), QStringLiteral("connection reset")}}),
        record(QStringLiteral("checked.txt"), at, {{QStringLiteral("checked"), true}}),
        record(QStringLiteral("job.txt"), at, {{QStringLiteral("group"), QStringLiteral("job/4")}}),
        record(QStringLiteral("nodest.txt"), at, {{QStringLiteral("dstFs"), QJsonValue::Null}}),
        record(QStringLiteral("nogroup.txt"), at, {{QStringLiteral("group"), QJsonValue::Null}}),
        record(QStringLiteral("elsewhere.txt"), at,
               {{QStringLiteral("dstFs"), QStringLiteral("drivecrypt:Recently Deleted")}}),
    }));
    EXPECT_EQ(await(source->readNewChanges()),
              (QList<LocalChange>{LocalChange::changed(QStringLiteral("Work/new.txt")),
                                  LocalChange::changed(QStringLiteral("Work/again.txt"))}));
    EXPECT_TRUE(await(source->readNewChanges()).isEmpty()) << "reported once while it stays listed";

    // The same file uploaded again finishes at another time.
    engine.setScenario(transferred({record(QStringLiteral("Work/new.txt"), QStringLiteral("2026-12-10T14:54:00Z"))}));
    EXPECT_EQ(await(source->readNewChanges()),
              QList<LocalChange>{LocalChange::changed(QStringLiteral("Work/new.txt"))});
}

TEST_F(CompletedUploadsFromTheEngine, StaysUnprimedWhileTheEngineFails)
{
    engine.setScenario({{QStringLiteral("methods"),
                         QJsonObject{{QStringLiteral("core/transferred"),
                                      QJsonObject{{QStringLiteral("status"), 500},
                                                  {QStringLiteral("error"), QStringLiteral("busy")}}}}}});
    const auto source = makeSource();
    EXPECT_TRUE(await(source->readNewChanges()).isEmpty());
    engine.setScenario(transferred({earlier}));
    EXPECT_TRUE(await(source->readNewChanges()).isEmpty()) << "primes now";
    const QJsonObject fresh = record(QStringLiteral("fresh.txt"), QStringLiteral("2026-12-10T14:55:00Z"));
    engine.setScenario(transferred({earlier, fresh}));
    EXPECT_EQ(await(source->readNewChanges()), QList<LocalChange>{LocalChange::changed(QStringLiteral("fresh.txt"))});
}

TEST_F(CompletedUploadsFromTheEngine, ReportsFromItsLoopUntilStopped)
{
    const auto source = makeSource(50ms);
    QList<LocalChange> changes;
    source->start([&](const LocalChange &change) { changes.append(change); });
    // Primed at the start; this one is new.
    spinUntil([] { return false; }, 200ms);
    engine.setScenario(transferred({earlier, record(QStringLiteral("a.txt"), QStringLiteral("2026-12-10T14:55:00Z"))}));
    ASSERT_TRUE(spinUntil([&] { return !changes.isEmpty(); }));
    EXPECT_EQ(changes, QList<LocalChange>{LocalChange::changed(QStringLiteral("a.txt"))});

    source->stop();
    engine.setScenario(transferred({earlier, record(QStringLiteral("b.txt"), QStringLiteral("2026-12-10T14:56:00Z"))}));
    spinUntil([] { return false; }, 300ms);
    EXPECT_EQ(changes.size(), 1);
}

// ---- The engine's log ----

class LogTail : public ::testing::Test {
protected:
    QString log() const { return folder.filePath(QStringLiteral("rclone.log")); }
    const QString cacheDir = QStringLiteral("/home/u/.cache/corvane");
    void append(const QByteArray &bytes) { write(log(), bytes, QIODevice::Append); }
    // A source whose own loop never runs: the test reads.
    std::shared_ptr<RcloneLogChangeSource> started()
    {
        auto source = RcloneLogChangeSource::make(log(), cacheDir, 1h);
        source->start([](const LocalChange &) {});
        return source;
    }

    QTemporaryDir folder;
};

TEST_F(LogTail, ReadsTrashAndConflictNoticesWrittenAfterTheStart)
{
    append("2026/12/10 14:00:00 NOTICE: trash: moved Before/start.txt\n");
    const auto source = started();
    EXPECT_TRUE(source->readNewChanges().isEmpty()) << "lines already there are never reported";

    append("2026/12/10 14:00:01 NOTICE: trash: moved Work/a.txt\n"
           "2026/12/10 14:00:01 INFO  : Work/b.txt: Copied (new)\n"
           "2026/12/10 14:00:02 NOTICE: conflict: saved Work/a (Laptop).txt\n"
           "2026/12/10 14:00:02 NOTICE: trash: moved NOTICE: conflict: saved x\n"
           "2026/12/10 14:00:03 NOTICE: trash: moved \n"
           "2026/12/10 14:00:03 NOTICE: trash: moved Work/.corvane-refresh-6F1C\n"
           "2026/12/10 14:00:03 NOTICE: trash: moved a.txt.corvane-recovering\n"
           "2026/12/10 14:00:04 NOTICE: trash: moved Caf\xc3\xa9/\xff.txt\n"
           "2026/12/10 14:00:05 NOTICE: trash: moved Work/par");
    EXPECT_EQ(source->readNewChanges(),
              (QList<LocalChange>{LocalChange::changed(QStringLiteral("Work/a.txt")),
                                  LocalChange::conflictSaved(QStringLiteral("Work/a (Laptop).txt")),
                                  LocalChange::changed(QStringLiteral("NOTICE: conflict: saved x")),
                                  LocalChange::changed(QStringLiteral("Café/\uFFFD.txt"))}));
    EXPECT_TRUE(source->readNewChanges().isEmpty()) << "an unfinished line waits for its end";
    append("t.txt\n");
    EXPECT_EQ(source->readNewChanges(), QList<LocalChange>{LocalChange::changed(QStringLiteral("Work/part.txt"))});
}

TEST_F(LogTail, ReadsTheEnginesErrorsOfAFullCacheDisk)
{
    const auto source = started();
    append("2026/12/10 14:00:01 ERROR : IO error: write /home/u/.cache/corvane/vfs/drivecrypt/Drive/big.bin: no "
           "space left on device\n"
           "2026/12/10 14:00:01 ERROR : Videos/a: b.mov: vfs cache: write /home/u/.cache/corvane/vfs/drivecrypt{xQkyx}/"
           "Drive/Videos/a: b.mov: no space left on device\n"
           // Not a file of the drive: the engine's own records of its cache.
           "2026/12/10 14:00:01 ERROR : IO error: write /home/u/.cache/corvane/vfsMeta/drivecrypt/Drive/big.bin: no "
           "space left on device\n"
           "2026/12/10 14:00:02 NOTICE: trash: moved Notes/no space left on device.txt\n"
           "2026/12/10 14:00:02 INFO  : Notes/no space left on device.md: Copied (new)\n"
           // The engine's words for a full disk elsewhere: a copy's destination, a cache folder
           // that only begins like this one's.
           "2026/12/10 14:00:02 NOTICE: big.bin: Removing partially written file on error: write "
           "/media/usb/Copy/big.bin: no space left on device\n"
           "2026/12/10 14:00:02 ERROR : big.bin: Failed to copy: write /media/usb/Copy/big.bin: no space left on "
           "device\n"
           "2026/12/10 14:00:02 ERROR : Attempt 1/1 failed with 1 errors and: write /media/usb/Copy/big.bin: no "
           "space left on device\n"
           "2026/12/10 14:00:02 ERROR : IO error: write /home/u/.cache/corvane-old/vfs/drivecrypt/Drive/big.bin: "
           "no space left on device\n");
    EXPECT_EQ(source->readNewChanges(),
              (QList<LocalChange>{LocalChange::cacheFull(QStringLiteral("big.bin")),
                                  LocalChange::cacheFull(QStringLiteral("Videos/a: b.mov")), LocalChange::cacheFull({}),
                                  LocalChange::changed(QStringLiteral("Notes/no space left on device.txt"))}));
    append("2026/12/10 14:00:03 INFO  : big.bin: vfs cache: upload succeeded try #1\n");
    EXPECT_TRUE(source->readNewChanges().isEmpty());
}

TEST_F(LogTail, ARotatedLogIsReadFromItsStart)
{
    append(QByteArray(4096, 'x') + '\n');
    const auto source = started();
    append("2026/12/10 14:00:01 NOTICE: trash: moved One.txt\n2026/12/10 14:00:01 NOTICE: trash: moved Tw");
    EXPECT_EQ(source->readNewChanges(), QList<LocalChange>{LocalChange::changed(QStringLiteral("One.txt"))});

    // The engine moved the log aside and began a new, shorter one.
    ASSERT_TRUE(QFile::rename(log(), log() + QStringLiteral(".1")));
    append("2026/12/10 14:00:02 NOTICE: conflict: saved Two.txt\n");
    EXPECT_EQ(source->readNewChanges(), QList<LocalChange>{LocalChange::conflictSaved(QStringLiteral("Two.txt"))})
        << "the unfinished line of the old log is dropped";

    QFile::remove(log());
    EXPECT_TRUE(source->readNewChanges().isEmpty()) << "no log, nothing to read";
    append("2026/12/10 14:00:03 NOTICE: trash: moved Three.txt\n");
    EXPECT_EQ(source->readNewChanges(), QList<LocalChange>{LocalChange::changed(QStringLiteral("Three.txt"))});
}

TEST_F(LogTail, ReportsFromItsLoopUntilStopped)
{
    const auto source = RcloneLogChangeSource::make(log(), cacheDir, 20ms);
    QList<LocalChange> changes;
    source->start([&](const LocalChange &change) { changes.append(change); });
    append("2026/12/10 14:00:01 NOTICE: trash: moved Work/a.txt\n");
    ASSERT_TRUE(spinUntil([&] { return !changes.isEmpty(); }));
    EXPECT_EQ(changes, QList<LocalChange>{LocalChange::changed(QStringLiteral("Work/a.txt"))});

    source->stop();
    append("2026/12/10 14:00:02 NOTICE: trash: moved Work/b.txt\n");
    spinUntil([] { return false; }, 200ms);
    EXPECT_EQ(changes.size(), 1);

    // A new start reads from the log's size at that moment.
    source->start([&](const LocalChange &change) { changes.append(change); });
    append("2026/12/10 14:00:03 NOTICE: trash: moved Work/c.txt\n");
    ASSERT_TRUE(spinUntil([&] { return changes.size() == 2; }));
    EXPECT_EQ(changes.last(), LocalChange::changed(QStringLiteral("Work/c.txt")));
}

} // namespace
