#include "DriveCore/services/CopyAllFiles.h"

#include "DriveCore/engine/RCClient.h"
#include "DriveCore/engine/RcloneCommand.h"
#include "DriveCore/keys/DriveConnection.h"
#include "DriveCore/model/CopyAllRun.h"
#include "DriveCore/support/AppModelError.h"
#include "support/FuseMount.h"
#include "support/S3Server.h"
#include "support/StopProcess.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <iostream>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

using namespace DriveCore;
using TestSupport::await;
using TestSupport::copyOf;
using namespace std::chrono_literals;

namespace {

const QString passphrase = QStringLiteral("correct horse");

template<typename T>
std::optional<ConnectionError> connectionFailure(QCoro::Task<T> &&task)
{
    return TestSupport::failureOf<ConnectionError>(std::move(task));
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Everything in `folder`, one level, hidden entries included.
QStringList entriesIn(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

QByteArray randomBytes(qsizetype size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator(seed).fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    return bytes;
}

// The files present below `folder` with their sizes, by path inside it.
QHash<QString, qint64> sizesBeneath(const QString &folder)
{
    QHash<QString, qint64> sizes;
    QDirIterator entries(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        const QFileInfo entry = entries.nextFileInfo();
        sizes.insert(QDir(folder).relativeFilePath(entry.filePath()), entry.size());
    }
    return sizes;
}

// The size of the copy's file at `name`, wherever in the chosen folder the copy has it (the
// largest where it is in more than one place); none where it is nowhere.
std::optional<qint64> sizeOfCopy(const QString &chosen, const QString &name)
{
    std::optional<qint64> size;
    for (const auto &[path, bytes] : sizesBeneath(chosen).asKeyValueRange()) {
        if (copyOf(path, [&](const QString &tail) { return tail == name; }))
            size = std::max(size.value_or(0), bytes);
    }
    return size;
}

TEST(CopyAllFiles, ProgressComesFromTheEnginesStatistics)
{
    const struct {
        const char *reply;
        std::optional<CopyProgress> report;
    } cases[] = {
        {R"({"bytes": 10, "totalBytes": 50})", CopyProgress{10, 50}},
        {R"({"bytes":3000003,"totalBytes":3000003,"eta":null,"transferring":[{"name":"a","size":5}]})",
         CopyProgress{3000003, 3000003}},
        {R"({"bytes": 10})", CopyProgress{10, 10}},
        {R"({"bytes": 10, "totalBytes": null})", CopyProgress{10, 10}},
        {R"({})", std::nullopt},
        {R"({"bytes": null})", std::nullopt},
        {R"({"bytes": "10"})", std::nullopt},
        {R"({"bytes": 10.5})", std::nullopt},
        {R"({"bytes": 10, "totalBytes": "50"})", std::nullopt},
        {R"([{"bytes": 10}])", std::nullopt},
        {"Failed to copy: directory not found", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(CopyAllFiles::progress(QByteArray(c.reply)), c.report) << c.reply;
}

// The real engine program copying the encrypting remote over the S3 server.
class CopyAllFilesEngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(rclone.isEmpty()) << "rclone is not installed";
        ASSERT_TRUE(server.start()) << server.output().toStdString();
    }

    void put(const QString &path, const QByteArray &contents)
    {
        const Environment environment = connection.environment(server.secrets(), RcloneCommand::obscure(passphrase));
        const RcloneResult result = await(ProcessRunner::run(
            rclone, {QStringLiteral("rcat"), QStringLiteral("drivecrypt:Drive/") + path}, environment, contents));
        ASSERT_EQ(result.status, 0) << result.stderrText().toStdString();
    }

    // Every file below a local folder, at the same path in the drive.
    void putAll(const QString &folder)
    {
        const Environment environment = connection.environment(server.secrets(), RcloneCommand::obscure(passphrase));
        const RcloneResult result = await(ProcessRunner::run(
            rclone, {QStringLiteral("copy"), folder, QStringLiteral("drivecrypt:Drive")}, environment));
        ASSERT_EQ(result.status, 0) << result.stderrText().toStdString();
    }

    const QString rclone = QStandardPaths::findExecutable(QStringLiteral("rclone"));
    TestSupport::S3Server server;
    QTemporaryDir target;
    DriveConnection connection{rclone};
};

TEST_F(CopyAllFilesEngineTest, CopiesEveryFileDecryptedAndReportsProgressUpToTheTotal)
{
    const QByteArray photo = QByteArray(300'000, 'p');
    put(QStringLiteral("notes.txt"), "hello\n");
    put(QStringLiteral("Photos 2026/Caf\u00e9 \u00fcber.jpg"), photo);
    put(QStringLiteral("mine.txt"), "theirs");
    const qint64 total = 6 + photo.size() + 6;
    EXPECT_EQ(await(CopyAllFiles::driveSize(connection, server.secrets(), passphrase)), total);

    const QString destination = target.filePath(QStringLiteral("Ovra files"));
    QDir().mkpath(destination);
    QFile existing(destination + QStringLiteral("/mine.txt"));
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    existing.write("kept");
    existing.close();

    std::vector<CopyProgress> reports;
    await(CopyAllFiles::copyAll(connection, destination, server.secrets(), passphrase,
                                [&](const CopyProgress &report) { reports.push_back(report); }));

    EXPECT_EQ(readFile(destination + QStringLiteral("/notes.txt")), "hello\n");
    EXPECT_EQ(readFile(destination + QStringLiteral("/Photos 2026/Caf\u00e9 \u00fcber.jpg")), photo);
    EXPECT_EQ(readFile(destination + QStringLiteral("/mine.txt")), "kept") << "files already there stay untouched";
    ASSERT_FALSE(reports.empty());
    // The drive's copy of the file the person has is fetched all the same, then left out.
    EXPECT_EQ(reports.back(), (CopyProgress{total, total}));
    EXPECT_EQ(entriesIn(target.path()), QStringList{QStringLiteral("Ovra files")})
        << "nothing of the copy's own is left beside it";
}

TEST_F(CopyAllFilesEngineTest, AnEmptyDriveHasNoSize)
{
    EXPECT_EQ(await(CopyAllFiles::driveSize(connection, server.secrets(), passphrase)), 0);
}

// Settings of the engine's own, for a slowed copy: a wrapper sets them, as the connection's
// environment holds only the remotes. A file above the cut-off is written in parts at once, as
// the engine does with every large file (250 MB by default); a stopped transfer of one is left
// as it is, so only the clean-up removes it.
const char *const slowAndInParts = "RCLONE_BWLIMIT=1M RCLONE_MULTI_THREAD_CUTOFF=1M";

TEST_F(CopyAllFilesEngineTest, AStoppedOrKilledCopyLeavesNoFileCutShortAndTheNextCopyCompletesIt)
{
    const QByteArray large = randomBytes(8'000'000, 7);
    put(QStringLiteral("Videos/large.bin"), large);
    put(QStringLiteral("notes.txt"), "hello\n");

    // The wrapper leaves the engine's process id behind.
    const QString pidFile = target.filePath(QStringLiteral("engine.pid"));
    DriveConnection slow = connection;
    slow.rclone = TestSupport::writeScript(target.filePath(QStringLiteral("slow-rclone")),
                                           QStringLiteral("echo $$ > '%1'\n%2 exec '%3' \"$@\"\n")
                                               .arg(pidFile, QString::fromLatin1(slowAndInParts), rclone));
    enum class How { stop, kill, freezeAndStop };
    const struct {
        const char *name;
        How how;
    } cases[] = {{"stopped", How::stop},
                 {"engine killed", How::kill},
                 // As an engine blocked on a destination that hangs: it answers nothing, and
                 // heeds no interrupt.
                 {"engine frozen at the stop", How::freezeAndStop}};
    for (const auto &c : cases) {
        const QString chosen = target.filePath(QString::fromUtf8(c.name));
        const QString destination = chosen + QStringLiteral("/Ovra files");
        const QString largeCopy = destination + QStringLiteral("/Videos/large.bin");
        CancelSource cancel;
        bool stopped = false;
        std::optional<qint64> sizeWhenStopped;
        pid_t engine = 0;
        // A frozen engine left behind by a failure here must not outlive the test.
        const auto release = qScopeGuard([&] {
            if (engine > 0 && ::kill(engine, 0) == 0)
                ::kill(engine, SIGKILL);
        });
        // Once a megabyte is copied the large file is in flight (the small one takes 6 bytes).
        const auto stop = [&](const CopyProgress &report) {
            if (report.bytesDone < 1'000'000 || stopped)
                return;
            stopped = true;
            sizeWhenStopped = sizeOfCopy(chosen, QStringLiteral("Videos/large.bin"));
            QFile file(pidFile);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            engine = pid_t(file.readAll().trimmed().toInt());
            ASSERT_GT(engine, 0);
            if (c.how == How::kill) {
                ASSERT_EQ(::kill(engine, SIGKILL), 0);
                return;
            }
            if (c.how == How::freezeAndStop)
                ASSERT_TRUE(TestSupport::freezeProcess(engine));
            cancel.request_stop();
        };
        std::exception_ptr failure;
        try {
            await(CopyAllFiles::copyAll(slow, destination, server.secrets(), passphrase, stop, cancel.get_token()));
        } catch (...) {
            failure = std::current_exception();
        }
        ASSERT_TRUE(failure) << c.name;
        if (c.how == How::kill)
            EXPECT_THROW(std::rethrow_exception(failure), ConnectionError) << c.name;
        else
            EXPECT_THROW(std::rethrow_exception(failure), CancelledError) << c.name;
        ASSERT_TRUE(stopped) << c.name;
        ASSERT_TRUE(sizeWhenStopped) << c.name << ": the large file was being written";
        EXPECT_LT(*sizeWhenStopped, large.size()) << c.name << ": stopped in the middle of the large file";
        EXPECT_FALSE(QFile::exists(largeCopy)) << c.name << ": the file cut short is gone";
        EXPECT_EQ(readFile(destination + QStringLiteral("/notes.txt")), "hello\n") << c.name << ": whole files stay";
        EXPECT_NE(::kill(engine, 0), 0) << c.name << ": the engine has ended";

        await(CopyAllFiles::copyAll(connection, destination, server.secrets(), passphrase, {}));
        EXPECT_TRUE(readFile(largeCopy) == large) << c.name << ": the next copy completes it";
        EXPECT_EQ(readFile(destination + QStringLiteral("/notes.txt")), "hello\n") << c.name;
    }
}

// Whether the process `pid` has ended: gone, or a zombie its new parent has not reaped yet.
bool hasEnded(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray line = stat.readAll();
    const qsizetype name = line.lastIndexOf(')');
    return name < 0 || line.mid(name + 2, 1) == "Z";
}

// The application killed outright while its copy runs: the copy's engine ends with it, so
// nothing writes on into the folder beside the destination, which the next start clears.
TEST_F(CopyAllFilesEngineTest, TheCopysEngineEndsWithItsApplicationKilled)
{
    const QByteArray large = randomBytes(8'000'000, 13);
    put(QStringLiteral("Videos/large.bin"), large);
    // So slow that, left alone, the engine would still be copying long after the wait below.
    const QString pidFile = target.filePath(QStringLiteral("engine.pid"));
    const QString slow = TestSupport::writeScript(
        target.filePath(QStringLiteral("slow-rclone")),
        QStringLiteral("echo $$ > '%1'\nRCLONE_BWLIMIT=100k exec '%2' \"$@\"\n").arg(pidFile, rclone));
    const QString chosen = target.filePath(QStringLiteral("chosen"));
    const QString destination = chosen + QStringLiteral("/Ovra files");
    const StorageSecrets secrets = server.secrets();
    QProcess application;
    application.setProcessChannelMode(QProcess::ForwardedChannels);
    application.start(QStringLiteral(COPY_ALL_RUNNER),
                      {slow, destination, secrets.endpoint, secrets.bucket, secrets.accessKeyID,
                       secrets.secretAccessKey, passphrase});
    ASSERT_TRUE(application.waitForStarted());
    pid_t engine = 0;
    const auto release = qScopeGuard([&] {
        if (engine > 0 && !hasEnded(engine))
            ::kill(engine, SIGKILL);
        application.kill();
        application.waitForFinished();
    });
    ASSERT_TRUE(TestSupport::spinUntil(
        [&] {
            return sizeOfCopy(chosen, QStringLiteral("Videos/large.bin")).value_or(0) > 0
                || application.state() == QProcess::NotRunning;
        },
        60s))
        << "the large file did not begin";
    ASSERT_EQ(application.state(), QProcess::Running) << "the copy ended by itself";
    QFile file(pidFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    engine = pid_t(file.readAll().trimmed().toInt());
    ASSERT_GT(engine, 0);
    ASSERT_FALSE(hasEnded(engine));

    ASSERT_EQ(::kill(pid_t(application.processId()), SIGKILL), 0);
    ASSERT_TRUE(TestSupport::spinUntil([&] { return application.state() == QProcess::NotRunning; }, 30s));
    EXPECT_TRUE(TestSupport::spinUntil([&] { return hasEnded(engine); }, 30s)) << "the engine copies on";
    const std::optional<qint64> left = sizeOfCopy(chosen, QStringLiteral("Videos/large.bin"));
    ASSERT_TRUE(left && *left < large.size()) << "cut short";

    CopyAllFiles::clearLeftBehind(destination);
    EXPECT_EQ(entriesIn(chosen), QStringList{QStringLiteral("Ovra files")});
    EXPECT_EQ(entriesIn(destination), QStringList());
}

// The engine frozen or killed as a file begins, long before the copy next asks it how far it
// got, as one blocked on a hung disk would be: nothing cut short is left for the next copy to
// skip, and the files the person has in the destination stay as they are.
TEST_F(CopyAllFilesEngineTest, AnEngineFrozenOrKilledAsAFileBeginsLeavesNothingCutShort)
{
    QTemporaryDir local;
    std::map<QString, QByteArray> source;
    for (int i = 0; i < 12; ++i) {
        const QString name = QStringLiteral("Music/m%1.bin").arg(i);
        const QByteArray contents = randomBytes(300'000 + i * 4'000, 200 + i);
        QDir().mkpath(QFileInfo(local.filePath(name)).path());
        QFile file(local.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(contents) == contents.size());
        source.emplace(name, contents);
    }
    putAll(local.path());
    put(QStringLiteral("Music/theirs.txt"), "the drive's own\n");
    const std::map<QString, QByteArray> mine{{QStringLiteral("Music/theirs.txt"), "the person's\n"},
                                             {QStringLiteral("mine.txt"), "the person's own\n"}};

    // One file at a time, each taking a third of a second; the wrapper leaves the engine's
    // process id behind.
    const QString pidFile = target.filePath(QStringLiteral("engine.pid"));
    DriveConnection slow = connection;
    slow.rclone = TestSupport::writeScript(target.filePath(QStringLiteral("slow-rclone")),
                                           QStringLiteral("echo $$ > '%1'\n"
                                                          "RCLONE_BWLIMIT=1M RCLONE_TRANSFERS=1 exec '%2' \"$@\"\n")
                                               .arg(pidFile, rclone));
    const struct {
        const char *name;
        int signal;
    } cases[] = {{"frozen, then stopped", SIGSTOP}, {"killed", SIGKILL}};
    for (const auto &c : cases) {
        const QString chosen = target.filePath(QString::fromUtf8(c.name));
        const QString destination = chosen + QStringLiteral("/Ovra files");
        for (const auto &[name, contents] : mine) {
            ASSERT_TRUE(QDir().mkpath(QFileInfo(destination + u'/' + name).path()));
            QFile file(destination + u'/' + name);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(contents) == contents.size());
        }
        // Watches the whole chosen folder, wherever the copy writes: the third of the drive's
        // files to appear is the one the engine has just begun.
        CancelSource cancel;
        pid_t engine = 0;
        const auto release = qScopeGuard([&] {
            if (engine > 0 && ::kill(engine, 0) == 0)
                ::kill(engine, SIGKILL);
        });
        QSet<QString> seen;
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, [&] {
            if (engine)
                return;
            for (const QString &path : sizesBeneath(chosen).keys()) {
                if (const auto name = copyOf(path, [&](const QString &tail) { return source.count(tail) > 0; }))
                    seen.insert(*name);
            }
            if (seen.size() < 3)
                return;
            QFile file(pidFile);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            engine = pid_t(file.readAll().trimmed().toInt());
            ASSERT_GT(engine, 0);
            ASSERT_EQ(::kill(engine, c.signal), 0);
            if (c.signal == SIGSTOP)
                cancel.request_stop();
        });
        watch.start(2);
        std::exception_ptr failure;
        try {
            await(CopyAllFiles::copyAll(slow, destination, server.secrets(), passphrase, {}, cancel.get_token()));
        } catch (...) {
            failure = std::current_exception();
        }
        watch.stop();
        ASSERT_TRUE(engine) << c.name << ": the copy ended before the third file began";
        ASSERT_TRUE(failure) << c.name;
        if (c.signal == SIGKILL)
            EXPECT_THROW(std::rethrow_exception(failure), ConnectionError) << c.name;
        else
            EXPECT_THROW(std::rethrow_exception(failure), CancelledError) << c.name;
        EXPECT_NE(::kill(engine, 0), 0) << c.name << ": the engine has ended";
        const QHash<QString, qint64> left = sizesBeneath(destination);
        for (const QString &name : left.keys()) {
            const QString path = destination + u'/' + name;
            if (mine.count(name))
                EXPECT_EQ(readFile(path), mine.at(name)) << c.name << ": " << name.toStdString();
            else if (source.count(name))
                EXPECT_TRUE(readFile(path) == source.at(name))
                    << c.name << ": " << name.toStdString() << " is cut short";
            else
                ADD_FAILURE() << c.name << ": " << name.toStdString() << " is no file of the drive";
        }
        EXPECT_EQ(entriesIn(chosen), QStringList{QStringLiteral("Ovra files")}) << c.name;

        await(CopyAllFiles::copyAll(connection, destination, server.secrets(), passphrase, {}));
        for (const auto &[name, contents] : source)
            EXPECT_TRUE(readFile(destination + u'/' + name) == contents) << c.name << ": " << name.toStdString();
        for (const auto &[name, contents] : mine)
            EXPECT_EQ(readFile(destination + u'/' + name), contents) << c.name << ": " << name.toStdString();
    }
}

// A stop with many files in flight at once, each written in parts: every one of them is cut
// short at that moment, and none may be left for the next copy to skip.
TEST_F(CopyAllFilesEngineTest, AStopWithManyFilesInFlightLeavesNoneCutShort)
{
    const QString folder = QStringLiteral("many small files");
    QHash<QString, QByteArray> source;
    QRandomGenerator random(11);
    QTemporaryDir local;
    for (int i = 0; i < 30; ++i) {
        const QString name = QStringLiteral("%1/part %2.bin").arg(folder).arg(i);
        const QByteArray contents = randomBytes(150'000 + int(random.bounded(200'001)) / 4 * 4, 100 + i);
        QDir().mkpath(QFileInfo(local.filePath(name)).path());
        QFile file(local.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(contents) == contents.size());
        source.insert(name, contents);
    }
    putAll(local.path());
    // Files the user had: one under a name the drive also has, and one the drive lacks.
    const QString chosen = target.filePath(QStringLiteral("chosen"));
    const QString destination = chosen + QStringLiteral("/Ovra files");
    const QString mine = folder + QStringLiteral("/mine.bin");
    put(mine, QByteArray(100, 'x'));
    ASSERT_TRUE(QDir().mkpath(destination + u'/' + folder));
    for (const QString &name : {mine, QStringLiteral("mine.txt")}) {
        QFile file(destination + u'/' + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write("mine") == 4);
    }

    // Twelve files at once, sharing 600 kB/s: each takes seconds, so those in flight when the
    // stop is asked for are still in flight when it reaches the engine.
    DriveConnection slow = connection;
    slow.rclone = TestSupport::writeScript(
        target.filePath(QStringLiteral("slow-rclone")),
        QStringLiteral("RCLONE_BWLIMIT=600k RCLONE_TRANSFERS=12 RCLONE_MULTI_THREAD_CUTOFF=64k exec '%1' \"$@\"\n")
            .arg(rclone));
    // Stops once at least four of the drive's files are short of their size, wherever the copy
    // writes them in the chosen folder.
    CancelSource cancel;
    int shortAtTheStop = 0;
    // A file the user saves there while the copy runs; the drive has no such file.
    const QString savedMeanwhile = destination + QStringLiteral("/saved meanwhile.txt");
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!QFile::exists(savedMeanwhile)) {
            QFile file(savedMeanwhile);
            if (file.open(QIODevice::WriteOnly))
                file.write("mine");
        }
        if (cancel.stop_requested())
            return;
        int cutShort = 0;
        for (const auto &[path, size] : sizesBeneath(chosen).asKeyValueRange()) {
            const QString name =
                copyOf(path, [&](const QString &tail) { return source.contains(tail); }).value_or(QString());
            cutShort += source.contains(name) && size < source.value(name).size();
        }
        if (cutShort >= 4) {
            shortAtTheStop = cutShort;
            cancel.request_stop();
        }
    });
    poll.start(10);
    EXPECT_TRUE(TestSupport::failureOf<CancelledError>(
        CopyAllFiles::copyAll(slow, destination, server.secrets(), passphrase, {}, cancel.get_token())))
        << "stopped with files in flight";
    poll.stop();
    EXPECT_GE(shortAtTheStop, 4);
    int whole = 0;
    for (const auto &[name, contents] : source.asKeyValueRange()) {
        const QString path = destination + u'/' + name;
        if (!QFile::exists(path))
            continue;
        EXPECT_TRUE(readFile(path) == contents) << name.toStdString() << " is left cut short";
        ++whole;
    }
    EXPECT_LE(whole, source.size() - shortAtTheStop) << "those in flight are gone";

    await(CopyAllFiles::copyAll(connection, destination, server.secrets(), passphrase, {}));
    for (const auto &[name, contents] : source.asKeyValueRange())
        EXPECT_TRUE(readFile(destination + u'/' + name) == contents) << name.toStdString();
    EXPECT_EQ(readFile(destination + u'/' + mine), "mine") << "files the user had stay untouched";
    EXPECT_EQ(readFile(destination + QStringLiteral("/mine.txt")), "mine");
    EXPECT_EQ(readFile(savedMeanwhile), "mine") << "a file saved there during the copy stays";
}

// The engine starts late, as it does while it lists a large drive; meanwhile the user saves a
// file of their own under a path the drive also has. The engine skips it, as it exists; the
// stop comes while the engine writes another file.
TEST_F(CopyAllFilesEngineTest, AFileSavedThereWhileTheEngineStartsIsNeverRemoved)
{
    const QByteArray large = randomBytes(8'000'000, 5);
    put(QStringLiteral("a/large.bin"), large);
    put(QStringLiteral("b/report.txt"), "the drive's report\n");
    const QString chosen = target.filePath(QStringLiteral("chosen"));
    const QString destination = chosen + QStringLiteral("/Ovra files");
    const QString report = destination + QStringLiteral("/b/report.txt");
    const QString largeCopy = destination + QStringLiteral("/a/large.bin");
    const QByteArray mine("the user's own report, saved while the copy started\n");

    // The engine waits until the test lets it go, so the file is saved before it looks.
    const QString started = target.filePath(QStringLiteral("started"));
    const QString release = target.filePath(QStringLiteral("release"));
    DriveConnection late = connection;
    late.rclone = TestSupport::writeScript(target.filePath(QStringLiteral("late-rclone")),
                                           QStringLiteral("touch '%1'\n"
                                                          "while [ ! -e '%2' ]; do sleep 0.05; done\n"
                                                          "RCLONE_BWLIMIT=1M exec '%3' \"$@\"\n")
                                               .arg(started, release, rclone));
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!QFile::exists(started) || QFile::exists(release))
            return;
        QDir().mkpath(QFileInfo(report).path());
        QFile file(report);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(mine) == mine.size());
        file.close();
        QFile(release).open(QIODevice::WriteOnly);
    });
    poll.start(10);
    CancelSource cancel;
    std::optional<qint64> sizeWhenStopped;
    EXPECT_TRUE(TestSupport::failureOf<CancelledError>(CopyAllFiles::copyAll(
        late, destination, server.secrets(), passphrase,
        [&](const CopyProgress &progress) {
            if (progress.bytesDone < 1'000'000 || cancel.stop_requested())
                return;
            sizeWhenStopped = sizeOfCopy(chosen, QStringLiteral("a/large.bin"));
            cancel.request_stop();
        },
        cancel.get_token())));
    poll.stop();
    ASSERT_TRUE(sizeWhenStopped) << "the large file was being written";
    EXPECT_LT(*sizeWhenStopped, large.size()) << "stopped while the large file was in flight";
    EXPECT_EQ(readFile(report).toStdString(), mine.toStdString()) << "the user's file stays as they saved it";
    EXPECT_FALSE(QFile::exists(largeCopy)) << "the file cut short is gone";

    await(CopyAllFiles::copyAll(connection, destination, server.secrets(), passphrase, {}));
    EXPECT_TRUE(readFile(largeCopy) == large);
    EXPECT_EQ(readFile(report).toStdString(), mine.toStdString());
}

TEST_F(CopyAllFilesEngineTest, NothingCutShortReachesThroughALinkInTheDestination)
{
    const QByteArray large = randomBytes(8'000'000, 9);
    put(QStringLiteral("Linked/large.bin"), large);

    // A folder of the destination that is a link to one elsewhere: a file stopped halfway never
    // gets there.
    const QString destination = target.filePath(QStringLiteral("copy"));
    const QString elsewhere = target.filePath(QStringLiteral("elsewhere"));
    ASSERT_TRUE(QDir().mkpath(destination) && QDir().mkpath(elsewhere));
    ASSERT_TRUE(QFile::link(elsewhere, destination + QStringLiteral("/Linked")));

    DriveConnection slow = connection;
    slow.rclone = TestSupport::writeScript(
        target.filePath(QStringLiteral("slow-rclone")),
        QStringLiteral("%1 exec '%2' \"$@\"\n").arg(QString::fromLatin1(slowAndInParts), rclone));
    CancelSource cancel;
    EXPECT_TRUE(TestSupport::failureOf<CancelledError>(CopyAllFiles::copyAll(
        slow, destination, server.secrets(), passphrase,
        [&](const CopyProgress &progress) {
            if (progress.bytesDone >= 1'000'000)
                cancel.request_stop();
        },
        cancel.get_token())));
    EXPECT_EQ(entriesIn(elsewhere), QStringList());
}

// Puts a file at "b" in `destination`, where a copy of the drive's "b/two.txt" needs a folder;
// gives its path.
QString blockAtB(const QString &destination)
{
    const QString blocker = destination + QStringLiteral("/b");
    QFile file(blocker);
    EXPECT_TRUE(QDir().mkpath(destination) && file.open(QIODevice::WriteOnly) && file.write("in the way") == 10);
    return blocker;
}

// A pass that fails is run again: a file where the copy needs a folder stops the first pass (as
// a destination refusing for a while would), and is moved out of the way during the pause.
TEST_F(CopyAllFilesEngineTest, AFailedPassRunsAgainUpToThreeTimesInAll)
{
    put(QStringLiteral("a/one.txt"), "one\n");
    put(QStringLiteral("b/two.txt"), "second\n");
    const struct {
        const char *name;
        int blockedPasses;
        int pauses; // one before each pass run again
        bool copied;
    } cases[] = {
        {.name = "fails once", .blockedPasses = 1, .pauses = 1, .copied = true},
        {.name = "fails twice", .blockedPasses = 2, .pauses = 2, .copied = true},
        {.name = "fails every time", .blockedPasses = 3, .pauses = 2, .copied = false},
    };
    for (const auto &c : cases) {
        const QString destination = target.filePath(QString::fromUtf8(c.name));
        const QString blocker = blockAtB(destination);
        int pauses = 0;
        std::vector<std::chrono::milliseconds> lengths;
        const Sleep pause = [&](std::chrono::milliseconds length, CancelToken) -> QCoro::Task<> {
            lengths.push_back(length);
            if (++pauses == c.blockedPasses)
                EXPECT_TRUE(QFile::remove(blocker));
            co_return;
        };
        std::vector<CopyProgress> reports;
        const auto failure = TestSupport::failureOf<AppModelError>(CopyAllFiles::copyAll(
            connection, destination, server.secrets(), passphrase,
            [&](const CopyProgress &report) { reports.push_back(report); }, {}, pause));
        EXPECT_EQ(pauses, c.pauses) << c.name;
        EXPECT_EQ(readFile(destination + QStringLiteral("/a/one.txt")), "one\n") << c.name;
        if (c.copied) {
            EXPECT_FALSE(failure) << c.name << ": " << failure->message.toStdString();
            EXPECT_EQ(readFile(destination + QStringLiteral("/b/two.txt")), "second\n") << c.name;
            ASSERT_FALSE(reports.empty()) << c.name;
            EXPECT_EQ(reports.back(), (CopyProgress{11, 11})) << c.name << ": the passes' figures add up";
        } else {
            ASSERT_TRUE(failure) << c.name;
            EXPECT_EQ(failure->message, CopyAllFiles::fileInTheWayText(blocker)) << c.name;
            EXPECT_EQ(readFile(blocker), "in the way") << c.name;
        }
        for (qsizetype i = 1; i < qsizetype(reports.size()); ++i)
            EXPECT_LE(reports[i - 1].bytesDone, reports[i].bytesDone) << c.name << ": never goes back";
        EXPECT_EQ(entriesIn(target.path()).filter(QString::fromUtf8(c.name)), QStringList{QString::fromUtf8(c.name)})
            << c.name << ": nothing of the copy's own is left beside it";
        // The storage gets time to come back, more each time.
        ASSERT_FALSE(lengths.empty()) << c.name;
        EXPECT_GE(lengths.front(), std::chrono::seconds(3)) << c.name;
        for (size_t i = 1; i < lengths.size(); ++i)
            EXPECT_GT(lengths[i], lengths[i - 1]) << c.name;
    }
}

// What keeps the copy out of the chosen folder reaches the window in the person's words, naming
// what they chose or what is in the way, never the folder the copy keeps its unfinished files in
// nor the system's own words: a file where a folder must be, a chosen folder that takes no new
// entries, a folder a copied file cannot go into. Read from the copy-all run the window shows.
TEST_F(CopyAllFilesEngineTest, WhatKeepsTheCopyOutOfTheFolderIsSaidInTheWindow)
{
    put(QStringLiteral("a/one.txt"), "one\n");
    put(QStringLiteral("b/two.txt"), "second\n");
    enum class Block {
        chosenIsAFile, // a file where the chosen folder should be
        fileForAFolder, // a file "b" where a copied file's folder must go
        readOnlyChosen, // the chosen folder is on a disk mounted read-only
        unwritableChosen, // the chosen folder takes no new entry from this user
        unwritableFolder, // "b" takes no new entry from this user
        otherFileSystem, // "b" leads to another file system, where a rename cannot take the file
    };
    const struct {
        const char *name;
        Block block;
        bool rootSkips; // a permission that does not hold for root
    } cases[] = {
        {"a file where the chosen folder should be", Block::chosenIsAFile, false},
        {"a file where a copied file's folder must go", Block::fileForAFolder, false},
        {"a chosen folder on a read-only disk", Block::readOnlyChosen, false},
        {"a chosen folder that takes no new entry", Block::unwritableChosen, true},
        {"a folder that takes no new file", Block::unwritableFolder, true},
        {"a folder on another file system", Block::otherFileSystem, false},
    };
    QTemporaryDir elsewhere(QStringLiteral("/dev/shm/CopyAllFilesTest-XXXXXX"));
    ASSERT_TRUE(elsewhere.isValid());
    const Sleep pause = [](std::chrono::milliseconds, CancelToken) -> QCoro::Task<> { co_return; };
    CopyAllRun run(
        [&](QString folder, std::function<void(const CopyProgress &)> progress, CancelToken token) -> QCoro::Task<> {
            return CopyAllFiles::copyAll(connection, folder, server.secrets(), passphrase, std::move(progress), token,
                                         pause);
        });
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.rootSkips && ::geteuid() == 0) {
            std::cerr << "Root writes whatever a folder's permissions say: \"" << c.name << "\" is left out\n";
            continue;
        }
        const QString chosen = target.filePath(QString::fromUtf8(c.name));
        const QString destination = chosen + QStringLiteral("/Ovra files");
        std::optional<TestSupport::FuseMount> mount;
        QString locked; // a folder made read-only for the case, writable again afterwards
        QString expected;
        switch (c.block) {
        case Block::chosenIsAFile: {
            QFile file(chosen);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write("mine") == 4);
            expected = CopyAllFiles::fileInTheWayText(chosen);
            break;
        }
        case Block::fileForAFolder:
            expected = CopyAllFiles::fileInTheWayText(blockAtB(destination));
            break;
        case Block::readOnlyChosen: {
            const QString shown = target.filePath(QStringLiteral("read-only disk"));
            ASSERT_TRUE(QDir().mkpath(shown) && QDir().mkpath(chosen));
            mount.emplace(chosen);
            ASSERT_TRUE(mount->mountBindfs(shown, {QStringLiteral("--no-allow-other"), QStringLiteral("-r")}))
                << mount->output().toStdString();
            expected = CopyAllFiles::cannotWriteText(chosen, EROFS);
            break;
        }
        case Block::unwritableChosen:
            locked = chosen;
            expected = CopyAllFiles::cannotWriteText(chosen, EACCES);
            break;
        case Block::unwritableFolder:
            locked = destination + QStringLiteral("/b");
            expected = CopyAllFiles::cannotWriteText(locked, EACCES);
            break;
        case Block::otherFileSystem:
            ASSERT_TRUE(QDir().mkpath(destination));
            ASSERT_TRUE(QFile::link(elsewhere.path(), destination + QStringLiteral("/b")));
            expected = CopyAllFiles::otherDiskText(destination + QStringLiteral("/b"));
            break;
        }
        if (!locked.isEmpty()) {
            ASSERT_TRUE(QDir().mkpath(locked));
            ASSERT_EQ(::chmod(QFile::encodeName(locked).constData(), 0555), 0);
        }
        const auto unlock = qScopeGuard([&] {
            if (!locked.isEmpty())
                ::chmod(QFile::encodeName(locked).constData(), 0755);
        });
        ASSERT_TRUE(run.start(destination));
        TestSupport::await(run.ended());
        EXPECT_EQ(run.outcome(), CopyAllRun::Outcome::failed);
        EXPECT_EQ(run.message().value_or(QString()).toStdString(), expected.toStdString());
        if (c.block == Block::fileForAFolder || c.block == Block::unwritableFolder || c.block == Block::otherFileSystem)
            EXPECT_EQ(readFile(destination + QStringLiteral("/a/one.txt")), "one\n") << "the rest is copied";
    }
}

// Stopped in the pause after a failed pass: what that pass copied whole stays, nothing else of
// it, and nothing of the person's is touched.
TEST_F(CopyAllFilesEngineTest, AStopInThePauseBetweenPassesLeavesOnlyWholeFiles)
{
    put(QStringLiteral("a/one.txt"), "one\n");
    put(QStringLiteral("b/two.txt"), "second\n");
    const QString chosen = target.filePath(QStringLiteral("chosen"));
    const QString destination = chosen + QStringLiteral("/Ovra files");
    const QString blocker = blockAtB(destination);
    CancelSource cancel;
    const Sleep pause = [&](std::chrono::milliseconds, CancelToken token) -> QCoro::Task<> {
        cancel.request_stop();
        checkCancelled(token);
        co_return;
    };
    EXPECT_TRUE(TestSupport::failureOf<CancelledError>(
        CopyAllFiles::copyAll(connection, destination, server.secrets(), passphrase, {}, cancel.get_token(), pause)));
    EXPECT_EQ(readFile(destination + QStringLiteral("/a/one.txt")), "one\n");
    EXPECT_EQ(readFile(blocker), "in the way");
    EXPECT_EQ(entriesIn(chosen), QStringList{QStringLiteral("Ovra files")});
}

// Every entry below `folder`, links not followed, with what it is: a file's contents, a link's
// target.
std::map<QString, QByteArray> entriesBelow(const QString &folder)
{
    std::map<QString, QByteArray> entries;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo entry = it.nextFileInfo();
        entries[QDir(folder).relativeFilePath(entry.filePath())] = entry.isSymLink()
            ? "link to " + entry.symLinkTarget().toUtf8()
            : entry.isDir() ? QByteArray("folder")
                            : readFile(entry.filePath());
    }
    return entries;
}

// A copy cut off with its application leaves its own folder beside the destination, with a file
// cut short in it: the next copy clears it away and ends with every file whole, and so does the
// next start of the application. A link in it, at any depth, goes as a link: what it leads to
// stays; a mount in it is not entered, and the copy says what it could not remove. Anything else of that name is the
// person's and stays as it is, however it looks inside: the copy does not start, and says what is in the way.
TEST_F(CopyAllFilesEngineTest, OnlyTheFolderACopyMadeBesideTheDestinationIsEverRemoved)
{
    const QByteArray large = randomBytes(8'000'000, 3);
    put(QStringLiteral("Videos/large.bin"), large);
    put(QStringLiteral("notes.txt"), "hello\n");
    DriveConnection slow = connection;
    slow.rclone = TestSupport::writeScript(
        target.filePath(QStringLiteral("slow-rclone")),
        QStringLiteral("%1 exec '%2' \"$@\"\n").arg(QString::fromLatin1(slowAndInParts), rclone));
    // Its folder as a copy into `destination` has it with the large file under way, kept as it
    // was then (the copy itself is stopped, and clears it); gives the folder's path.
    const auto cutOff = [&](const QString &destination) {
        const QString chosen = QFileInfo(destination).path();
        const QString kept = target.filePath(QStringLiteral("kept"));
        QString staging;
        CancelSource cancel;
        EXPECT_TRUE(TestSupport::failureOf<CancelledError>(CopyAllFiles::copyAll(
            slow, destination, server.secrets(), passphrase,
            [&](const CopyProgress &progress) {
                if (progress.bytesDone < 1'000'000 || cancel.stop_requested())
                    return;
                for (const QString &name : entriesIn(chosen)) {
                    if (name != QFileInfo(destination).fileName())
                        staging = chosen + u'/' + name;
                }
                EXPECT_EQ(QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), staging, kept}), 0);
                cancel.request_stop();
            },
            cancel.get_token())));
        EXPECT_FALSE(QFileInfo::exists(staging)) << "the stopped copy clears its folder";
        EXPECT_EQ(QProcess::execute(QStringLiteral("mv"), {kept, staging}), 0);
        return staging;
    };
    const QString elsewhere = target.filePath(QStringLiteral("elsewhere"));
    const QString elsewhereStaging = cutOff(elsewhere + QStringLiteral("/Ovra files"));
    ASSERT_TRUE(sizeOfCopy(elsewhere, QStringLiteral("Videos/large.bin")) < large.size())
        << "the large file is in the copy's folder, cut short";
    // A folder of the person's, with a file in it, that links in the copy's folder lead to.
    const QString persons = target.filePath(QStringLiteral("person's folder"));
    ASSERT_TRUE(QDir().mkpath(persons));
    {
        QFile file(persons + QStringLiteral("/keep me.txt"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write("mine") == 4);
    }
    const std::map<QString, QByteArray> elsewhereBefore = entriesBelow(elsewhere);
    const std::map<QString, QByteArray> personsBefore = entriesBelow(persons);

    enum class Left { copysOwn, copysOwnLinkingOut, copysOwnLinkingOutBelow, copysOwnWithAMount, folder, file, link };
    const struct {
        const char *name;
        Left left;
        bool atStart; // cleared by the application's next start, else by the next copy
    } cases[] = {
        {"the copy's own", Left::copysOwn, false},
        {"the copy's own, at a start", Left::copysOwn, true},
        {"the copy's own, its engine's folder a link", Left::copysOwnLinkingOut, false},
        {"the copy's own, its engine's folder a link, at a start", Left::copysOwnLinkingOut, true},
        {"the copy's own, with a link below", Left::copysOwnLinkingOutBelow, false},
        {"the copy's own, with a link below, at a start", Left::copysOwnLinkingOutBelow, true},
        {"the copy's own, with a mount in it", Left::copysOwnWithAMount, false},
        {"a folder of the person's", Left::folder, false},
        {"a folder of the person's, at a start", Left::folder, true},
        {"a file", Left::file, false},
        {"a link to another copy's folder", Left::link, false},
        {"a link to another copy's folder, at a start", Left::link, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString chosen = target.filePath(QString::fromUtf8(c.name));
        const QString destination = chosen + QStringLiteral("/Ovra files");
        const QString staging = chosen + QStringLiteral("/.Ovra files.partial");
        ASSERT_TRUE(QDir().mkpath(chosen));
        std::optional<TestSupport::FuseMount> mount;
        switch (c.left) {
        case Left::copysOwn:
            ASSERT_EQ(cutOff(destination), staging);
            break;
        case Left::copysOwnLinkingOut:
            ASSERT_EQ(QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), elsewhereStaging, staging}), 0);
            ASSERT_TRUE(QDir(staging + QStringLiteral("/files")).removeRecursively());
            ASSERT_TRUE(QFile::link(persons, staging + QStringLiteral("/files")));
            break;
        case Left::copysOwnLinkingOutBelow:
            ASSERT_EQ(QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), elsewhereStaging, staging}), 0);
            ASSERT_TRUE(QFile::link(persons, staging + QStringLiteral("/files/Videos/linked")));
            ASSERT_TRUE(QFile::link(persons, staging + QStringLiteral("/files/linked")));
            break;
        case Left::copysOwnWithAMount:
            ASSERT_EQ(QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), elsewhereStaging, staging}), 0);
            ASSERT_TRUE(QDir().mkpath(staging + QStringLiteral("/files/Videos/mounted")));
            mount.emplace(staging + QStringLiteral("/files/Videos/mounted"));
            ASSERT_TRUE(mount->mountBindfs(persons)) << mount->output().toStdString();
            break;
        case Left::folder:
            ASSERT_TRUE(QDir().mkpath(staging + QStringLiteral("/files")));
            for (const QString &name : {QStringLiteral("/notes.txt"), QStringLiteral("/files/notes.txt")}) {
                QFile file(staging + name);
                ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write("mine") == 4);
            }
            break;
        case Left::file: {
            QFile file(staging);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write("mine") == 4);
            break;
        }
        case Left::link:
            ASSERT_TRUE(QFile::link(elsewhereStaging, staging));
            break;
        }
        const std::map<QString, QByteArray> before = entriesBelow(chosen);
        std::optional<AppModelError> refused;
        if (c.atStart)
            CopyAllFiles::clearLeftBehind(destination);
        else
            refused = TestSupport::failureOf<AppModelError>(
                CopyAllFiles::copyAll(connection, destination, server.secrets(), passphrase, {}));
        EXPECT_TRUE(entriesBelow(elsewhere) == elsewhereBefore) << "nothing is reached through a link";
        EXPECT_TRUE(entriesBelow(persons) == personsBefore) << "nothing is reached through a link";
        if (c.left == Left::copysOwnWithAMount) {
            EXPECT_EQ(refused.value_or(AppModelError({})).message,
                      QStringLiteral("The unfinished files of an earlier copy could not be removed: ") + staging);
            mount->unmount();
            continue;
        }
        if (c.left == Left::copysOwn || c.left == Left::copysOwnLinkingOut || c.left == Left::copysOwnLinkingOutBelow) {
            EXPECT_FALSE(refused) << refused->message.toStdString();
            EXPECT_FALSE(QFileInfo::exists(staging));
            if (!c.atStart) {
                EXPECT_TRUE(readFile(destination + QStringLiteral("/Videos/large.bin")) == large);
                EXPECT_EQ(readFile(destination + QStringLiteral("/notes.txt")), "hello\n");
                EXPECT_EQ(entriesIn(chosen), QStringList{QStringLiteral("Ovra files")});
            }
            continue;
        }
        EXPECT_TRUE(entriesBelow(chosen) == before) << "what is there stays as it was";
        if (!c.atStart) {
            EXPECT_TRUE(refused) << "the copy does not start";
            EXPECT_EQ(refused.value_or(AppModelError({})).message, CopyAllFiles::stagingInTheWayText(staging));
            EXPECT_TRUE(CopyAllFiles::stagingInTheWayText(staging).contains(staging));
        }
    }
}

// The engine keeps only its last hundred or so finished transfers; the figures of a pass run
// again come from its running totals, so they neither go back nor fall short of the drive, also
// where the failed pass had done more files than the engine lists.
TEST_F(CopyAllFilesEngineTest, FiguresOfAPassRunAgainAddUpOverMoreFilesThanTheEngineLists)
{
    enum class Failure {
        placing, // the file is fetched, but a file where the copy needs a folder keeps it out
        fetching, // the storage gives the file back damaged, so it is not fetched at all
    };
    const struct {
        const char *name;
        int files; // of 1,000 bytes, copied by the pass that fails
        qsizetype failingSize; // of the file that fails the first pass
        Failure failure;
    } cases[] = {
        {"150 files and a small one that cannot be placed once", 150, 7, Failure::placing},
        {"180 files and one the storage gives back damaged once", 180, 5000, Failure::fetching},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir local;
        for (int i = 0; i < c.files; ++i) {
            QFile file(local.filePath(QStringLiteral("many/%1.bin").arg(i)));
            ASSERT_TRUE(QDir().mkpath(QFileInfo(file).path()));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(randomBytes(1000, i)) == 1000);
        }
        // Each case's drive replaces the last one's.
        const Environment environment = connection.environment(server.secrets(), RcloneCommand::obscure(passphrase));
        const RcloneResult sync = await(ProcessRunner::run(
            rclone, {QStringLiteral("sync"), local.path(), QStringLiteral("drivecrypt:Drive")}, environment));
        ASSERT_EQ(sync.status, 0) << sync.stderrText().toStdString();
        const QByteArray failing = randomBytes(c.failingSize / 4 * 4, 999) + QByteArray(c.failingSize % 4, 'x');
        const QStringList before = server.objectNames();
        put(QStringLiteral("b/two.bin"), failing);
        QStringList added = server.objectNames();
        for (const QString &name : before)
            added.removeOne(name);
        ASSERT_EQ(added.size(), 1);
        const QString failingObject = added.front();
        const QByteArray stored = server.storedObject(failingObject).value_or(QByteArray());
        const qint64 total = c.files * 1000 + c.failingSize;

        const QString destination = target.filePath(QString::fromUtf8(c.name));
        QString blocker;
        if (c.failure == Failure::placing) {
            blocker = blockAtB(destination);
        } else {
            QByteArray damaged = stored;
            for (qsizetype at = 100; at < damaged.size(); at += 100)
                damaged[at] = char(~damaged[at]);
            ASSERT_EQ(server.put(failingObject, damaged), 200);
        }
        int pauses = 0;
        const Sleep pause = [&](std::chrono::milliseconds, CancelToken) -> QCoro::Task<> {
            ++pauses;
            if (c.failure == Failure::placing)
                EXPECT_TRUE(QFile::remove(blocker));
            else
                EXPECT_EQ(server.put(failingObject, stored), 200);
            co_return;
        };
        std::vector<CopyProgress> reports;
        await(CopyAllFiles::copyAll(
            connection, destination, server.secrets(), passphrase,
            [&](const CopyProgress &report) { reports.push_back(report); }, {}, pause));
        EXPECT_EQ(pauses, 1);
        EXPECT_TRUE(readFile(destination + QStringLiteral("/b/two.bin")) == failing);
        EXPECT_EQ(readFile(destination + QStringLiteral("/many/%1.bin").arg(c.files - 1)),
                  randomBytes(1000, c.files - 1));
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.back(), (CopyProgress{total, total}));
        for (size_t i = 1; i < reports.size(); ++i) {
            EXPECT_LE(reports[i - 1].bytesDone, reports[i].bytesDone) << "report " << i;
            EXPECT_LE(reports[i - 1].bytesTotal, reports[i].bytesTotal) << "report " << i;
        }
    }
}

// Stopped as the engine reports its last figures: cancelled all the same, and the file is whole.
TEST_F(CopyAllFilesEngineTest, ACopyStoppedAsItFinishesIsCancelledAndLeavesItsFilesWhole)
{
    put(QStringLiteral("notes.txt"), "hello\n");
    const QString destination = target.filePath(QStringLiteral("copy"));
    CancelSource cancel;
    std::vector<CopyProgress> reports;
    EXPECT_TRUE(TestSupport::failureOf<CancelledError>(CopyAllFiles::copyAll(
        connection, destination, server.secrets(), passphrase,
        [&](const CopyProgress &report) {
            reports.push_back(report);
            if (report == CopyProgress{6, 6})
                cancel.request_stop();
        },
        cancel.get_token())));
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), (CopyProgress{6, 6}));
    const QString notes = destination + QStringLiteral("/notes.txt");
    EXPECT_TRUE(!QFile::exists(notes) || readFile(notes) == "hello\n") << "never cut short";
}

TEST_F(CopyAllFilesEngineTest, WrongKeysAreTheStoragesRefusalOfTheKeys)
{
    put(QStringLiteral("notes.txt"), "hello\n");
    StorageSecrets wrong = server.secrets();
    wrong.accessKeyID = QStringLiteral("WRONGKEYID");

    // No pause mends keys the storage refuses: the copy is not run again.
    int pauses = 0;
    const Sleep pause = [&](std::chrono::milliseconds, CancelToken) -> QCoro::Task<> {
        ++pauses;
        co_return;
    };
    const QString destination = target.filePath(QStringLiteral("copy"));
    const auto copy = connectionFailure(
        CopyAllFiles::copyAll(connection, destination, wrong, passphrase, [](const CopyProgress &) {}, {}, pause));
    const auto size = connectionFailure(CopyAllFiles::driveSize(connection, wrong, passphrase));
    for (const auto &failure : {copy, size}) {
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->value, ConnectionError::badKeys) << failure->message().toStdString();
        EXPECT_EQ(failure->message(), ConnectionError::badKeysText);
    }
    EXPECT_EQ(pauses, 0);
    EXPECT_FALSE(QFile::exists(destination + QStringLiteral("/notes.txt")));
    EXPECT_EQ(entriesIn(target.path()), QStringList{QStringLiteral("copy")});
}

// A stand-in engine program for what the real one never does on request.
class CopyAllFilesScriptTest : public ::testing::Test {
protected:
    DriveConnection script(const QString &body)
    {
        return DriveConnection(TestSupport::writeScript(folder.filePath(QStringLiteral("rclone")), body));
    }
    // A program that writes `stderrText` to standard error and fails.
    DriveConnection failing(const QByteArray &stderrText)
    {
        const QString path = folder.filePath(QStringLiteral("stderr"));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)
                    && file.write(stderrText) == stderrText.size());
        return script(QStringLiteral("cat '%1' >&2\nexit 1\n").arg(path));
    }

    const StorageSecrets secrets{QStringLiteral("https://example.invalid"), QStringLiteral("bucket"),
                                 QStringLiteral("AKID-1234"), QStringLiteral("s3cr3t/+key")};
    QTemporaryDir folder;
};

// The copy runs the engine as a remote-control server of its own (the destination goes to it in
// the copy's request); a program that ends without serving has copied nothing.
TEST_F(CopyAllFilesScriptTest, RunsTheDesignedCommandLinesAndAnEngineThatNeverServesFails)
{
    const QString record = folder.filePath(QStringLiteral("arguments"));
    const DriveConnection program =
        script(QStringLiteral("for a in \"$@\"; do echo \"$a\" >> '%1'; done\n"
                              "[ \"$1\" = size ] && echo '{\"count\":2,\"bytes\":1234,\"sizeless\":0}'\n"
                              "exit 0\n")
                   .arg(record));
    const auto copy = connectionFailure(
        CopyAllFiles::copyAll(program, QStringLiteral("/media/My Disk/Ovra files"), secrets, passphrase, {}));
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->message(),
              ConnectionError::otherText + QStringLiteral("The storage helper ended before the copy did."));
    EXPECT_EQ(await(CopyAllFiles::driveSize(program, secrets, passphrase)), 1234);

    EXPECT_EQ(QString::fromUtf8(readFile(record)).split(u'\n', Qt::SkipEmptyParts),
              (QStringList{"rcd", "--rc-addr", "127.0.0.1:0", "--ignore-existing", "--use-json-log", "--log-level",
                           "INFO", "size", "drivecrypt:Drive", "--json"}));
}

TEST_F(CopyAllFilesScriptTest, CommandsRunInTheConnectionsEnvironment)
{
    const QString record = folder.filePath(QStringLiteral("environment"));
    DriveConnection program = script(QStringLiteral("env >> '%1'\n"
                                                    "[ \"$1\" = size ] && echo '{\"bytes\":0}'\n"
                                                    "exit 0\n")
                                         .arg(record));
    // The base remote pointed elsewhere, as the connection allows.
    program.baseEnvironment = [](const StorageSecrets &) {
        return Environment{{QStringLiteral("RCLONE_CONFIG_DRIVE_TYPE"), QStringLiteral("local")}};
    };
    EXPECT_THROW(await(CopyAllFiles::copyAll(program, folder.path(), secrets, passphrase, {})), ConnectionError);
    await(CopyAllFiles::driveSize(program, secrets, passphrase));

    const QStringList lines = QString::fromUtf8(readFile(record)).split(u'\n', Qt::SkipEmptyParts);
    for (const QString &entry :
         {QStringLiteral("RCLONE_CONFIG_DRIVE_TYPE=local"),
          QStringLiteral("RCLONE_CONFIG_DRIVECRYPT_PASSWORD=") + RcloneCommand::obscure(passphrase),
          QStringLiteral("RCLONE_CONFIG_DRIVECRYPT_REMOTE=drive:bucket")})
        EXPECT_EQ(lines.count(entry), 2) << entry.toStdString();
    EXPECT_FALSE(QString::fromUtf8(readFile(record)).contains(QLatin1String("RCLONE_CONFIG_DRIVE_ENDPOINT")));
    // The copy's server asks for a password of its own, never on the command line.
    const QStringList passwords = lines.filter(QRegularExpression(QStringLiteral("^RCLONE_RC_PASS=[0-9a-f]{64}$")));
    EXPECT_EQ(passwords.size(), 1);
}

TEST_F(CopyAllFilesScriptTest, FailuresAreClassifiedWithTheKeysRedacted)
{
    StorageSecrets bucketLikeKey = secrets;
    bucketLikeKey.accessKeyID = QStringLiteral("NoSuchBucket-AKID");
    const StorageSecrets anonymous{secrets.endpoint, secrets.bucket, QString(), QString()};
    const auto other = [](const char *detail) {
        return ConnectionError(ConnectionError::other, QString::fromUtf8(detail));
    };
    const struct {
        const char *name;
        QByteArray stderrText;
        StorageSecrets secrets;
        ConnectionError copy;
        ConnectionError size;
    } cases[] = {
        // The copy reads only the last five lines of standard error, the measurement all of it.
        {"keys in the last line",
         "ERROR : AccessDenied\nline 2\nline 3\nline 4\nline 5\nline 6\n"
         "ERROR : key AKID-1234 secret s3cr3t/+key s3cr3t/+key\n",
         secrets, other("ERROR : key <redacted> secret <redacted> <redacted>"),
         ConnectionError(ConnectionError::badKeys)},
        // Classified only once the key is gone: it is no missing bucket.
        {"a key that reads like a refusal", "ERROR : key NoSuchBucket-AKID refused\n", bucketLikeKey,
         other("ERROR : key <redacted> refused"), other("ERROR : key <redacted> refused")},
        {"no keys to redact", "Failed to copy: no keys\n", anonymous, other("Failed to copy: no keys"),
         other("Failed to copy: no keys")},
        {"no connection", "Failed to create file system: dial tcp: lookup example.invalid: no such host\n", secrets,
         ConnectionError(ConnectionError::offline), ConnectionError(ConnectionError::offline)},
    };
    for (const auto &c : cases) {
        const DriveConnection program = failing(c.stderrText);
        const auto copy = connectionFailure(CopyAllFiles::copyAll(program, folder.path(), c.secrets, passphrase, {}));
        const auto size = connectionFailure(CopyAllFiles::driveSize(program, c.secrets, passphrase));
        EXPECT_EQ(copy, c.copy) << c.name << ": " << (copy ? copy->message().toStdString() : "no failure");
        EXPECT_EQ(size, c.size) << c.name << ": " << (size ? size->message().toStdString() : "no failure");
    }
}

TEST_F(CopyAllFilesScriptTest, AnEngineEndedByASignalFailsWithThatSignal)
{
    // What a dying engine wrote is no answer from the storage.
    const DriveConnection program =
        script(QStringLiteral("ulimit -c 0\necho 'ERROR : directory not found' >&2\nkill -QUIT $$\nexit 0\n"));
    const std::string expected =
        "Something went wrong talking to the storage: The storage helper was stopped by signal 3 (SIGQUIT).";
    const auto copy = connectionFailure(CopyAllFiles::copyAll(program, folder.path(), secrets, passphrase, {}));
    const auto size = connectionFailure(CopyAllFiles::driveSize(program, secrets, passphrase));
    for (const auto &failure : {copy, size}) {
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->message().toStdString(), expected);
    }
}

TEST_F(CopyAllFilesScriptTest, ACancelledMeasurementIsCancelledNotAStorageFailure)
{
    const DriveConnection program = script(QStringLiteral("exec sleep 30\n"));
    CancelSource cancel;
    QTimer::singleShot(200, [&] { cancel.request_stop(); });
    EXPECT_THROW(await(CopyAllFiles::driveSize(program, secrets, passphrase, cancel.get_token())), CancelledError);
}

TEST_F(CopyAllFilesScriptTest, ASizeReplyThatDoesNotDecodeFails)
{
    for (const char *reply : {"not json", R"({"count": 2})", R"({"bytes": "12"})", R"([12])"}) {
        const DriveConnection program = script(QStringLiteral("echo '%1'\nexit 0\n").arg(QString::fromUtf8(reply)));
        EXPECT_THROW(await(CopyAllFiles::driveSize(program, secrets, passphrase)), JsonDecodingError) << reply;
    }
}

TEST_F(CopyAllFilesScriptTest, AMissingProgramIsALaunchFailure)
{
    const DriveConnection missing(folder.filePath(QStringLiteral("no-such-rclone")));
    EXPECT_THROW(await(CopyAllFiles::copyAll(missing, folder.path(), secrets, passphrase, {})),
                 ProcessRunner::LaunchError);
    EXPECT_THROW(await(CopyAllFiles::driveSize(missing, secrets, passphrase)), ProcessRunner::LaunchError);
}

} // namespace
