// The whole production model over a real drive: AppModel::live with Debian's rclone as the
// engine (mounting over FUSE) and for the one-shot commands, an S3 server on loopback, the keys
// in a private keyring (keyring-session) and the settings in a private configuration folder.
#include "AppModelFixture.h"

#include "DriveCore/engine/DriveEngine.h"
#include "DriveCore/engine/DriveLayout.h"
#include "DriveCore/engine/DriveProfile.h"
#include "DriveCore/engine/RcloneCommand.h"
#include "DriveCore/keys/DriveConnection.h"
#include "DriveCore/keys/OrganisePending.h"
#include "DriveCore/keys/SecretStore.h"
#include "DriveCore/model/CutWrites.h"
#include "DriveCore/mount/CacheRecovery.h"
#include "DriveCore/mount/FSKitMount.h"
#include "DriveCore/mount/LeftoverDrive.h"
#include "DriveCore/mount/MountFolder.h"
#include "DriveCore/mount/VFSCacheScan.h"
#include "DriveCore/mount/WritesInProgress.h"
#include "DriveCore/platform/Folders.h"
#include "DriveCore/platform/FreePort.h"
#include "DriveCore/platform/FreeSpace.h"
#include "DriveCore/platform/MountTable.h"
#include "DriveCore/platform/ProcessListing.h"
#include "DriveCore/platform/ProcessRunner.h"
#include "DriveCore/platform/UserDefaults.h"
#include "support/FinishedSetup.h"
#include "support/FuseMount.h"
#include "support/OrphanProcess.h"
#include "support/OwnNamespaces.h"
#include "support/QtPrinters.h"
#include "support/S3Server.h"
#include "support/SignOutStepPrinter.h"
#include "support/StopProcess.h"
#include "support/UpstreamEngine.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
#include <QStandardPaths>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

#include <unistd.h>

using namespace DriveCore;
using namespace std::chrono_literals;
using AppModelTest::finishWithin;

namespace {

class AppModelUpstreamTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        AppModelTest::useHome(env, home);
        ASSERT_TRUE(server.start()) << server.output().toStdString();
        program = TestSupport::UpstreamEngine::program();
        settings = DriveSettings{.driveName = QStringLiteral("My Drive"),
                                 .cacheGB = 5,
                                 .deviceID = QUuid::createUuid(),
                                 .deviceName = QStringLiteral("Laptop")};
        mountFolder = DriveLayout::mountPath(settings.driveName);
        cacheDir = DriveLayout::cacheDir(settings.deviceID);
    }

    void TearDown() override
    {
        model.reset();
        TestSupport::stopLeftoverEngines(cacheDir);
        TestSupport::FuseMount(mountFolder).unmount();
        TestSupport::spinUntil([] { return false; }, 50ms);
    }

    // Runs rclone by hand on the drive's remotes, as another computer would.
    RcloneResult rclone(const QStringList &arguments)
    {
        Environment environment = RcloneCommand::environment(server.secrets(), RcloneCommand::obscure(passphrase));
        environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
        environment.insert(QStringLiteral("HOME"), home.path());
        return finishWithin(ProcessRunner::run(QStringLiteral("/usr/bin/rclone"), arguments, environment), 60s);
    }

    void storeNewDrive() { TestSupport::storeNewDrive(settings, server.secrets(), passphrase); }
    // The settings of the drive putDriveWithALargeFile made, which needs no organising.
    void saveSettings() const
    {
        settings.save(*UserDefaults::standard());
        DriveEngine(DriveEngine::nfs).save(*UserDefaults::standard());
    }
    // How many files the storage holds below the drive's `folder`.
    qsizetype storedFiles(const QString &folder)
    {
        return QString::fromUtf8(rclone({QStringLiteral("lsf"), QStringLiteral("-R"), QStringLiteral("--files-only"),
                                         QStringLiteral("drivecrypt:Drive/") + folder})
                                     .stdoutBytes)
            .split(u'\n', Qt::SkipEmptyParts)
            .size();
    }
    // The folder of unfinished files a copy-all into `chosen` keeps beside its destination; empty
    // when there is none.
    static QString copyStaging(const QString &chosen)
    {
        for (const QString &name : QDir(chosen).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)) {
            if (name != AppModel::copyFolderName)
                return chosen + u'/' + name;
        }
        return {};
    }
    // Whether the file watch covers the whole drive.
    bool isWatched() const
    {
        return model->supervisor().writesInProgress() && model->supervisor().writesInProgress()->complete();
    }

    // Files another computer put in the drive: twelve small ones and one of 8 MB; the keys are
    // kept, as setup leaves them. Gives the files by drive path.
    std::map<QString, QByteArray> putDriveWithALargeFile()
    {
        finishWithin(store.save(server.secrets(), passphrase), 30s);
        QByteArray block(200'000, '\0');
        for (int i = 0; i < 12; ++i) {
            for (qsizetype at = 0; at < block.size(); ++at)
                block[at] = char((at * 7 + i * 13) % 251);
            write(home.filePath(QStringLiteral("source/Folder %1/file %2.bin").arg(i % 3).arg(i)), block);
        }
        QByteArray large(largeSize, Qt::Uninitialized);
        QRandomGenerator(7).fillRange(reinterpret_cast<quint32 *>(large.data()), large.size() / 4);
        write(home.filePath(QStringLiteral("source")) + largePath, large);
        const RcloneResult put = rclone(
            {QStringLiteral("copy"), home.filePath(QStringLiteral("source")), QStringLiteral("drivecrypt:Drive")});
        EXPECT_EQ(put.status, 0) << put.stderrText().toStdString();
        return files(home.filePath(QStringLiteral("source")));
    }

    // Whether the copy has gone past the small files (2.4 MB, which a slow copy needs over 2 s
    // for) and so is writing the large one.
    static bool intoTheLargeFile(const CopyAllRun &run)
    {
        return run.progress() && run.progress()->bytesDone > 3'000'000;
    }

    // The model's copies run at 1 MB/s (the engine's own setting, through a wrapper: the
    // command's environment holds only the remotes), so a copy of the large file takes 8 s. The
    // wrapper leaves the engine's process id in copyEnginePid().
    void copySlowly()
    {
        const QString slow = TestSupport::writeScript(
            home.filePath(QStringLiteral("slow-engine")),
            QStringLiteral("echo $$ > '%1'\nRCLONE_BWLIMIT=1M exec '%2' \"$@\"\n").arg(copyEnginePidFile(), program));
        AppModelTestAccess::hooks(*model).copyAll = AppModelHooks::live(slow).copyAll;
    }

    QString copyEnginePidFile() const { return home.filePath(QStringLiteral("copy-engine.pid")); }
    pid_t copyEnginePid() const
    {
        QFile file(copyEnginePidFile());
        return file.open(QIODevice::ReadOnly) ? pid_t(file.readAll().trimmed().toInt()) : 0;
    }

    // The production model, launched and mounted through the file-system layer, which is taken
    // down with the engine's mount however the test ends.
    void launchLayered()
    {
        DriveEngine(DriveEngine::fskit).save(*UserDefaults::standard());
        model = AppModel::live(program);
        finishWithin(model->launch(), 90s);
        ASSERT_EQ(model->phase(), AppModelPhase{AppModelPhase::running}) << model->statusLine().toStdString();
        ASSERT_TRUE(TestSupport::spinUntil([&] { return FSKitMount::isFSKitMounted(mountFolder); }, 120s));
        ASSERT_TRUE(TestSupport::spinUntil([&] { return isWatched(); }, 60s)) << "the drive is watched";
    }
    // The storage holds its writes; `closed` are saved (each holding its name and a line end) and
    // wait to upload, while `writer` goes on writing "Report.odt".
    void saveBesideAWriter(const QStringList &closed, QFile &writer)
    {
        server.holdWrites(TestSupport::S3Server::Hold::beforeBody);
        for (const QString &name : closed)
            write(mountFolder + u'/' + name, name.toUtf8() + '\n');
        startWriting(writer, 100'000);
    }
    // Opens "Report.odt" in `writer` and writes `bytes` into it, keeping it open; returns once the
    // file watch, which reads its events on a thread of its own (late on a loaded machine),
    // counts it as being written.
    void startWriting(QFile &writer, qsizetype bytes)
    {
        writer.setFileName(mountFolder + QStringLiteral("/Report.odt"));
        ASSERT_TRUE(writer.open(QIODevice::WriteOnly));
        ASSERT_EQ(writer.write(QByteArray(bytes, 'r')), bytes);
        ASSERT_TRUE(writer.flush());
        ASSERT_TRUE(TestSupport::spinUntil(
            [&] { return model->supervisor().filesBeingWritten().contains(QStringLiteral("Report.odt")); }, 60s))
            << "the watch counts the file being written";
    }
    // One event the watch reads at once when idle, after which it leaves its queue alone for a
    // moment: what follows within a few milliseconds sits in the queue side by side.
    void nudgeTheWatch(const QString &file)
    {
        ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0640), 0);
        std::this_thread::sleep_for(2ms);
    }
    // The layer's daemon, which the supervisor started.
    std::optional<pid_t> layerPid() const
    {
        for (const pid_t pid : ProcessListing::all()) {
            const QStringList arguments = ProcessListing::arguments(pid);
            if (!arguments.isEmpty() && arguments.first().endsWith(QStringLiteral("bindfs"))
                && arguments.contains(mountFolder))
                return pid;
        }
        return std::nullopt;
    }
    void unmountLayered()
    {
        model.reset();
        TestSupport::stopLeftoverEngines(cacheDir);
        TestSupport::FuseMount(mountFolder).unmount();
        TestSupport::FuseMount(DriveLayout::backingPath(settings.deviceID)).unmount();
    }

    // The production model, launched and mounted.
    void launch()
    {
        model = AppModel::live(program);
        finishWithin(model->launch(), 90s);
        ASSERT_EQ(model->phase(), AppModelPhase{AppModelPhase::running}) << model->statusLine().toStdString();
        ASSERT_TRUE(TestSupport::spinUntil([&] { return TestSupport::UpstreamEngine::isMounted(mountFolder); }, 120s));
    }

    // "All files safe" once the watch's events so far are counted: the status shown a moment
    // after a write may still be the one from before it.
    bool allSafeAfterRefresh()
    {
        finishWithin(model->refresh(), 30s);
        return model->statusLine() == AppModel::allSafeText;
    }

    // The files the uploads list names with the problem `cause`, sorted.
    QStringList namedAs(const QString &cause) const
    {
        QStringList named;
        for (const UploadRow &row : model->uploads()) {
            if (const auto *problem = std::get_if<UploadRow::Problem>(&row.state); problem && problem->text == cause)
                named.append(row.id);
        }
        named.sort();
        return named;
    }

    static void write(const QString &path, const QByteArray &contents)
    {
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(contents), contents.size());
    }

    // The engine the model started over the drive's cache.
    std::optional<pid_t> enginePid() const
    {
        for (const pid_t pid : ProcessListing::all()) {
            if (LeftoverDrive::cacheDirArgument(ProcessListing::arguments(pid)) == cacheDir
                && !ProcessListing::hasEnded(pid))
                return pid;
        }
        return std::nullopt;
    }

    // The size of the copy's file at `name`, wherever in the chosen folder the copy has it (the
    // largest where it is in more than one place); none where it is nowhere.
    static std::optional<qint64> sizeOfCopy(const QString &chosen, const QString &name)
    {
        std::optional<qint64> size;
        QDirIterator it(chosen, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QFileInfo file = it.nextFileInfo();
            if (TestSupport::copyOf(QDir(chosen).relativeFilePath(file.filePath()),
                                    [&](const QString &tail) { return tail == name; }))
                size = std::max(size.value_or(0), file.size());
        }
        return size;
    }

    // Every file below `folder`, by relative path, with its contents.
    static std::map<QString, QByteArray> files(const QString &folder)
    {
        std::map<QString, QByteArray> found;
        QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            QFile file(path);
            if (file.open(QIODevice::ReadOnly))
                found[QDir(folder).relativeFilePath(path)] = file.readAll();
        }
        return found;
    }

    KeychainSecretStore store{DriveProfile::keychainService(std::nullopt)};
    TestSupport::LogCapture logs;
    // How many restarts of the engine the supervisor has logged: a busy machine can have had
    // one already, for an engine too slow to answer.
    qsizetype restartsLogged() const
    {
        return logs.messages(QStringLiteral("supervisor")).filter(QStringLiteral("Restarting rclone in")).size();
    }
    QTemporaryDir home;
    TestSupport::ScopedEnvironment env;
    TestSupport::S3Server server;
    QString program;
    DriveSettings settings;
    QString mountFolder;
    QString cacheDir;
    QString passphrase = QStringLiteral("correct horse battery staple");
    std::unique_ptr<AppModel> model;
    static constexpr qsizetype largeSize = 8'000'000;
    const QString largePath = QStringLiteral("/Videos/large.bin");
};

TEST_F(AppModelUpstreamTest, ALaunchedDriveUploadsEncryptedAndShutdownLeavesNothingRunning)
{
    storeNewDrive();
    auto defaults = UserDefaults::standard();

    model = AppModel::live(program);
    finishWithin(model->launch(), 90s);
    ASSERT_EQ(model->phase(), AppModelPhase{AppModelPhase::running}) << model->statusLine().toStdString();
    EXPECT_FALSE(OrganisePending::load(*defaults).has_value()) << "the organise step is done";
    const QStringList prepared = server.objectNames();
    ASSERT_EQ(prepared.size(), 1) << "the drive's check object: " << prepared.join(u',').toStdString();
    // The engine reports running once launched; its mount follows.
    ASSERT_TRUE(TestSupport::spinUntil([&] { return TestSupport::UpstreamEngine::isMounted(mountFolder); }, 120s));

    // A window makes the model refresh every 2 s.
    model->windowOpened();
    const QByteArray text = "Minutes of the meeting, in confidence.\n";
    {
        QFile file(mountFolder + QStringLiteral("/notes.txt"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(text), text.size());
    }
    ASSERT_TRUE(TestSupport::spinUntil(
        [&] {
            return rclone({QStringLiteral("lsf"), QStringLiteral("drivecrypt:Drive")}).stdoutBytes == "notes.txt\n";
        },
        60s));
    const RcloneResult plain = rclone({QStringLiteral("cat"), QStringLiteral("drivecrypt:Drive/notes.txt")});
    ASSERT_EQ(plain.status, 0) << plain.stderrText().toStdString();
    EXPECT_EQ(plain.stdoutBytes, text);
    for (const QString &name : server.objectNames()) {
        EXPECT_FALSE(name.contains(QStringLiteral("notes"))) << "names are encrypted";
        const RcloneResult raw = rclone({QStringLiteral("cat"), QStringLiteral("drive:bucket/") + name});
        ASSERT_EQ(raw.status, 0) << raw.stderrText().toStdString();
        EXPECT_FALSE(raw.stdoutBytes.contains(text)) << "contents are encrypted";
    }
    ASSERT_TRUE(TestSupport::spinUntil(
        [&] { return model->pendingUploads() == 0 && model->statusLine() == AppModel::allSafeText; }, 30s))
        << model->statusLine().toStdString();
    EXPECT_EQ(model->menuIcon(), QStringLiteral("cloud"));
    EXPECT_NE(model->changeSync(), nullptr);

    finishWithin(model->shutdown(), 60s);
    EXPECT_EQ(model->supervisor().state(), SupervisorState{});
    EXPECT_EQ(model->changeSync(), nullptr);
    EXPECT_TRUE(MountTable::typesMountedAt(mountFolder).isEmpty());
    EXPECT_TRUE(LeftoverDrive::find(cacheDir).empty()) << "no engine left running";
}

TEST_F(AppModelUpstreamTest, FilesLeftUnuploadedBeforeTheDriveWasSetUpAgainReachTheBucket)
{
    storeNewDrive();
    launch();
    // The storage takes no upload until the application and its engine have died, however long
    // that takes.
    server.holdWrites(TestSupport::S3Server::Hold::beforeBody);
    write(mountFolder + QStringLiteral("/Reports/q3.txt"), "third quarter\n");
    write(mountFolder + QStringLiteral("/top.txt"), "top\n");
    model.reset();
    TestSupport::stopLeftoverEngines(cacheDir);
    TestSupport::FuseMount(mountFolder).unmount();
    server.holdWrites(TestSupport::S3Server::Hold::none);
    ASSERT_TRUE(VFSCacheScan::hasUnuploadedFiles(cacheDir));
    const QStringList listing{QStringLiteral("lsf"), QStringLiteral("-R"), QStringLiteral("drivecrypt:Drive")};
    ASSERT_EQ(rclone(listing).stdoutBytes, "") << "nothing was uploaded";

    // The settings are lost; setting the same drive up again gives a new device id, and with it
    // a new cache folder. The endpoint is typed again, this time with a trailing "/".
    const QString earlier = cacheDir;
    settings.deviceID = QUuid::createUuid();
    cacheDir = DriveLayout::cacheDir(settings.deviceID);
    StorageSecrets retyped = server.secrets();
    retyped.endpoint += u'/';
    TestSupport::storeNewDrive(settings, retyped, passphrase);
    launch();
    const auto listed = [&] {
        QStringList names = QString::fromUtf8(rclone(listing).stdoutBytes).split(u'\n', Qt::SkipEmptyParts);
        names.sort();
        return names;
    };
    const QStringList rescued{QStringLiteral("Reports/"), QStringLiteral("Reports/q3.txt"), QStringLiteral("top.txt")};
    ASSERT_TRUE(TestSupport::spinUntil([&] { return listed() == rescued; }, 90s)) << listed().join(u' ').toStdString();
    EXPECT_EQ(rclone({QStringLiteral("cat"), QStringLiteral("drivecrypt:Drive/Reports/q3.txt")}).stdoutBytes,
              "third quarter\n");
    EXPECT_TRUE(logs.messages(QStringLiteral("cache-recovery"))
                    .contains(QStringLiteral("Rescued 2 files; removed 1 old cache folders, kept 0")))
        << logs.messages(QStringLiteral("cache-recovery")).join(u'\n').toStdString();
    EXPECT_FALSE(QFileInfo::exists(earlier)) << "nothing of the earlier device's cache is left";
    finishWithin(model->shutdown(), 60s);
}

TEST_F(AppModelUpstreamTest, FilesWaitingToUploadAtAQuitAreListedWholeAtTheNextStart)
{
    storeNewDrive();
    launch();
    QByteArray large(8'000'000, Qt::Uninitialized);
    QRandomGenerator(11).fillRange(reinterpret_cast<quint32 *>(large.data()), large.size() / 4);
    const QByteArray small = "third quarter\n";
    // The storage takes no upload until the quit is over, however long it takes.
    server.holdWrites(TestSupport::S3Server::Hold::beforeBody);
    write(mountFolder + QStringLiteral("/Reports/q3.bin"), large);
    write(mountFolder + QStringLiteral("/top.txt"), small);
    finishWithin(model->shutdown(), 60s);
    model.reset();
    ASSERT_TRUE(VFSCacheScan::hasUnuploadedFiles(cacheDir)) << "the quit came before the uploads";
    const QStringList listing{QStringLiteral("lsf"), QStringLiteral("-R"), QStringLiteral("drivecrypt:Drive")};
    ASSERT_EQ(rclone(listing).stdoutBytes, "") << "nothing was uploaded";
    server.holdWrites(TestSupport::S3Server::Hold::none);

    const auto uploaded = [&] {
        QStringList names = QString::fromUtf8(rclone(listing).stdoutBytes).split(u'\n', Qt::SkipEmptyParts);
        names.sort();
        return names
            == QStringList{QStringLiteral("Reports/"), QStringLiteral("Reports/q3.bin"), QStringLiteral("top.txt")};
    };
    const auto listed = [&] {
        const QStringList top = QDir(mountFolder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        const QStringList reports = QDir(mountFolder + QStringLiteral("/Reports")).entryList(QDir::Files);
        return top == QStringList{QStringLiteral("Reports"), QStringLiteral("top.txt")}
        && reports == QStringList{QStringLiteral("q3.bin")};
    };
    const auto read = [&](const QString &path) {
        QFile file(mountFolder + path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("unreadable");
    };
    // A file manager showing hidden files lists the person's folders all along, while the rescue
    // writes too.
    std::atomic<bool> watching = true;
    QStringList copiesListed;
    std::thread watcher([&] {
        while (watching) {
            for (const QString &folder : {mountFolder, mountFolder + QStringLiteral("/Reports")}) {
                const QStringList names = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System);
                for (const QString &name : names) {
                    if (name.startsWith(QLatin1String(CacheRecovery::temporaryPrefix)) && !copiesListed.contains(name))
                        copiesListed.append(name);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const auto stopWatching = qScopeGuard([&] {
        watching = false;
        if (watcher.joinable())
            watcher.join();
    });
    launch();
    // A file manager lists the drive as soon as it is there, and goes on doing so. Looks come
    // close together (as a change of the writers list makes them): none says all is safe before
    // both files are in the storage, which the status reads as taken when it was shown.
    QStringList tooEarly;
    ASSERT_TRUE(TestSupport::spinUntil(
        [&] {
            listed();
            model->windowOpened();
            const QString shown = model->statusLine();
            if (uploaded())
                return true;
            if (shown == AppModel::allSafeText)
                tooEarly.append(shown);
            return false;
        },
        90s))
        << "FilesWaitingToUploadAtAQuitAreListedWholeAtTheNextStart: not uploaded";
    EXPECT_TRUE(tooEarly.isEmpty()) << "all safe before the upload, " << tooEarly.size() << " times";
    EXPECT_TRUE(TestSupport::spinUntil([&] { return model->statusLine() == AppModel::allSafeText; }, 120s))
        << "FilesWaitingToUploadAtAQuitAreListedWholeAtTheNextStart, once uploaded: "
        << model->statusLine().toStdString();
    EXPECT_TRUE(TestSupport::spinUntil(listed, 10s)) << "both are listed within seconds of their upload";
    watching = false;
    watcher.join();
    EXPECT_TRUE(copiesListed.isEmpty()) << "a rescue copy was listed beside the person's files: "
                                        << copiesListed.join(u' ').toStdString();
    EXPECT_TRUE(read(QStringLiteral("/Reports/q3.bin")) == large) << "read back whole";
    EXPECT_EQ(read(QStringLiteral("/top.txt")), small);
    finishWithin(model->shutdown(), 60s);
    model.reset();

    launch();
    EXPECT_TRUE(TestSupport::spinUntil(listed, 10s));
    EXPECT_TRUE(read(QStringLiteral("/Reports/q3.bin")) == large) << "still whole after another restart";
    EXPECT_EQ(read(QStringLiteral("/top.txt")), small);
    finishWithin(model->shutdown(), 60s);
}

// Where the large file of a new folder stands when the engine alone dies; the storage holds the
// uploads meanwhile, so no run outlasts a stage.
struct EngineDeath {
    const char *name;
    TestSupport::S3Server::Hold hold;
    // The storage holds the large file's upload when the engine dies.
    bool uploadHeld;
    // Its writer still has it open: the engine has its bytes but has not recorded their end.
    bool largeOpen;
};

std::ostream &operator<<(std::ostream &out, const EngineDeath &death)
{
    return out << death.name;
}

class AppModelEngineDeathTest : public AppModelUpstreamTest, public ::testing::WithParamInterface<EngineDeath> {};

// The supervisor starts the engine again; whatever stage a file waiting to upload had reached,
// its folder lists and reads back whole, and the storage gets it.
TEST_P(AppModelEngineDeathTest, AFolderWaitingToUploadWhenTheEngineAloneDiesIsListedWholeAfterItsRestart)
{
    const EngineDeath death = GetParam();
    storeNewDrive();
    launch();
    server.holdWrites(death.hold);
    // A window makes the model refresh every 2 s.
    model->windowOpened();
    QByteArray large(8'000'000, Qt::Uninitialized);
    QRandomGenerator(13).fillRange(reinterpret_cast<quint32 *>(large.data()), large.size() / 4);
    std::map<QString, QByteArray> saved{{QStringLiteral("large.bin"), large}};
    for (int i = 0; i < 5; ++i)
        saved[QStringLiteral("note %1.txt").arg(i)] = QByteArray("note ") + QByteArray::number(i) + '\n';
    const QString folder = mountFolder + QStringLiteral("/New Folder/");
    QDir().mkpath(folder);
    QFile largeWriter(folder + QStringLiteral("large.bin"));
    ASSERT_TRUE(largeWriter.open(QIODevice::WriteOnly));
    ASSERT_EQ(largeWriter.write(large), large.size());
    ASSERT_TRUE(largeWriter.flush());
    // The engine records each closed file as whole, and has every byte of the open one.
    const auto recorded = [&](const QString &name, qint64 size) {
        const QString cacheFolder = QString::fromStdString(CacheRecovery::lastUsedFolder(cacheDir).value_or(""));
        const QString inCache = cacheFolder + QStringLiteral("/Drive/New Folder/") + name;
        QFile meta(cacheDir + QStringLiteral("/vfsMeta/") + inCache);
        const auto info =
            meta.open(QIODevice::ReadOnly) ? VFSCacheScan::Item::decode(meta.readAll().toStdString()) : std::nullopt;
        if (!info || !info->Dirty)
            return false;
        if (death.largeOpen && name == QStringLiteral("large.bin"))
            return QFileInfo(cacheDir + QStringLiteral("/vfs/") + inCache).size() == size;
        return info->isFullyCached() && info->Size == size;
    };
    if (!death.largeOpen) {
        largeWriter.close();
        // The file system tells the engine of a close later; the engine uploads 4 files at a
        // time, in the order they were closed, and a held note must not keep the large one out.
        ASSERT_TRUE(TestSupport::spinUntil([&] { return recorded(QStringLiteral("large.bin"), large.size()); }, 60s));
    }
    for (const auto &[name, contents] : saved) {
        if (name != QStringLiteral("large.bin"))
            write(folder + name, contents);
    }
    ASSERT_TRUE(TestSupport::spinUntil(
        [&] {
            return std::all_of(saved.begin(), saved.end(),
                               [&](const auto &file) { return recorded(file.first, file.second.size()); });
        },
        60s));
    if (death.uploadHeld) {
        // "<name> \t <object's key>"
        const QList<QByteArray> encoded =
            rclone({QStringLiteral("cryptdecode"), QStringLiteral("--reverse"), QStringLiteral("drivecrypt:"),
                    QStringLiteral("Drive/New Folder/large.bin")})
                .stdoutBytes.trimmed()
                .split('\t');
        ASSERT_EQ(encoded.size(), 2);
        const QString key = QString::fromUtf8(encoded.last().trimmed());
        ASSERT_TRUE(TestSupport::spinUntil([&] { return server.heldWrites().contains(key); }, 60s))
            << server.output().toStdString();
    }
    const qsizetype restartsBefore = restartsLogged();
    const std::optional<pid_t> engine = enginePid();
    ASSERT_TRUE(engine);
    TestSupport::stopProcess(*engine);
    largeWriter.close();
    const QStringList listing{QStringLiteral("lsf"), QStringLiteral("-R"), QStringLiteral("drivecrypt:Drive")};
    // The person's files, by name: the rescue's own copies are written in a folder of their own.
    // Gives, when they are not all there, what the listing said.
    const auto missing = [&]() -> std::optional<std::string> {
        const RcloneResult listing = rclone({QStringLiteral("lsf"), QStringLiteral("drivecrypt:Drive/New Folder")});
        QStringList names = QString::fromUtf8(listing.stdoutBytes).split(u'\n', Qt::SkipEmptyParts);
        names.sort();
        QStringList expected;
        for (const auto &file : saved)
            expected << file.first;
        if (names == expected)
            return std::nullopt;
        return "status " + std::to_string(listing.status) + ", listed: " + names.join(u' ').toStdString() + " "
            + listing.stderrText().toStdString();
    };
    const auto uploaded = [&] { return !missing(); };
    ASSERT_TRUE(VFSCacheScan::hasUnuploadedFiles(cacheDir)) << "the engine died before recording the uploads";
    if (death.hold == TestSupport::S3Server::Hold::beforeBody)
        ASSERT_EQ(rclone(listing).stdoutBytes, "") << "nothing was uploaded";
    server.holdWrites(TestSupport::S3Server::Hold::none);
    ASSERT_TRUE(TestSupport::spinUntil([&] { return restartsLogged() > restartsBefore; }, 120s));

    const auto whole = [&] {
        std::map<QString, QByteArray> found;
        for (const QString &name : QDir(folder).entryList(QDir::Files)) {
            QFile file(folder + name);
            found[name] = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("unreadable");
        }
        return found == saved;
    };
    // What the folder holds, for a failure: each name with its size.
    const auto shown = [&] {
        QStringList names;
        for (const QFileInfo &file : QDir(folder).entryInfoList(QDir::Files | QDir::Hidden))
            names << file.fileName() + u' ' + QString::number(file.size());
        return names.join(QStringLiteral(", ")).toStdString();
    };
    // Until the files are in the storage, the status never says they are.
    std::optional<std::string> claimedSafe;
    const auto watchStatus = [&] {
        if (!claimedSafe && model->statusLine() == AppModel::allSafeText)
            claimedSafe = missing();
    };
    EXPECT_TRUE(TestSupport::spinUntil(
        [&] {
            watchStatus();
            return whole();
        },
        60s))
        << "the folder lists and reads back whole soon after the restart; it holds " << shown();
    EXPECT_TRUE(TestSupport::spinUntil(
        [&] {
            watchStatus();
            // A file open for writing when the engine died may be named to the person instead.
            return uploaded() && (death.largeOpen || model->statusLine() == AppModel::allSafeText);
        },
        90s))
        << model->statusLine().toStdString();
    EXPECT_FALSE(claimedSafe) << "all safe was shown before the files were uploaded; the storage then had "
                              << claimedSafe.value_or("");
    EXPECT_TRUE(whole()) << shown();
    EXPECT_EQ(rclone({QStringLiteral("cat"), QStringLiteral("drivecrypt:Drive/New Folder/large.bin")}).stdoutBytes,
              large);
    finishWithin(model->shutdown(), 60s);
}

using Hold = TestSupport::S3Server::Hold;
INSTANTIATE_TEST_SUITE_P(Stages, AppModelEngineDeathTest,
                         ::testing::Values(EngineDeath{"WaitingToUpload", Hold::beforeBody, false, false},
                                           EngineDeath{"Uploading", Hold::beforeBody, true, false},
                                           EngineDeath{"UploadedButNotRecorded", Hold::beforeAnswer, true, false},
                                           EngineDeath{"WrittenButItsEndNotRecorded", Hold::beforeBody, false, true}),
                         [](const ::testing::TestParamInfo<EngineDeath> &info) {
                             return std::string(info.param.name);
                         });

// What an upload cut short left in the storage, an object without a modification time of its
// own, and a rescue copy a kill cut short never take the place of a file that is still pending;
// a whole newer file does.
TEST_F(AppModelUpstreamTest, ACutObjectOrACutRescueCopyNeverTakesThePlaceOfAPendingFile)
{
    storeNewDrive();
    launch();
    QByteArray large(8'000'000, Qt::Uninitialized);
    QRandomGenerator(17).fillRange(reinterpret_cast<quint32 *>(large.data()), large.size() / 4);
    const QByteArray small = "third quarter\n";
    const QByteArray notes = "meeting notes\n";
    const QByteArray plan = "the plan\n";
    // The storage takes no upload until the quit is over, however long it takes.
    server.holdWrites(TestSupport::S3Server::Hold::beforeBody);
    write(mountFolder + QStringLiteral("/Reports/q3.bin"), large);
    write(mountFolder + QStringLiteral("/top.txt"), small);
    write(mountFolder + QStringLiteral("/notes.txt"), notes);
    write(mountFolder + QStringLiteral("/plan.txt"), plan);
    // A rescue killed mid-copy leaves its copy pending in the cache...
    write(mountFolder + QStringLiteral("/Reports/.corvane-recovering-6F1C2B0A-9E0D-4C4B-8E2A-3D5C1B7A9F01"),
          large.left(3'000'000));
    // Quit in order before the uploads.
    finishWithin(model->shutdown(), 60s);
    model.reset();
    server.holdWrites(TestSupport::S3Server::Hold::none);
    ASSERT_TRUE(VFSCacheScan::hasUnuploadedFiles(cacheDir));

    // ...or uploaded, in the rescue's own folder.
    const QString sources = home.filePath(QStringLiteral("put"));
    write(sources + QStringLiteral("/copy"), large.left(2'000'000));
    ASSERT_EQ(rclone({QStringLiteral("copyto"), sources + QStringLiteral("/copy"),
                      QStringLiteral("drivecrypt:Drive/.corvane-recovering/"
                                     ".corvane-recovering-0B8E3C6D-2A4F-4F1E-9C7B-5A6D8E9F0A12")})
                  .status,
              0);
    // Under the files' own names, newer than them, what another client put there: a whole file;
    // an object cut empty, and one cut inside a block, which does not decrypt; a whole one put
    // again by a plain S3 client, without the engine's modification time.
    const QByteArray newer(200'000, 'w');
    struct Stored {
        QString path;
        std::optional<qsizetype> cutTo; // none: whole
        bool ownTime = true;
    };
    for (const Stored &over :
         {Stored{QStringLiteral("Reports/q3.bin"), 0}, Stored{QStringLiteral("top.txt"), 100'000},
          Stored{QStringLiteral("notes.txt"), std::nullopt, false}, Stored{QStringLiteral("plan.txt"), std::nullopt}}) {
        SCOPED_TRACE(over.path.toStdString());
        write(sources + QStringLiteral("/whole"), newer);
        const QStringList before = server.objectNames();
        ASSERT_EQ(rclone({QStringLiteral("copyto"), sources + QStringLiteral("/whole"),
                          QStringLiteral("drivecrypt:Drive/") + over.path})
                      .status,
                  0);
        QStringList added = server.objectNames();
        added.removeIf([&](const QString &name) { return before.contains(name); });
        ASSERT_EQ(added.size(), 1) << added.join(u' ').toStdString();
        const QString object = added.first();
        const QString raw = QStringLiteral("drive:bucket/") + object;
        const QByteArray stored = rclone({QStringLiteral("cat"), raw}).stdoutBytes;
        if (!over.ownTime)
            ASSERT_EQ(server.put(object, stored), 200);
        if (!over.cutTo)
            continue;
        ASSERT_GT(stored.size(), *over.cutTo);
        write(sources + QStringLiteral("/cut"), stored.left(*over.cutTo));
        ASSERT_EQ(rclone({QStringLiteral("copyto"), sources + QStringLiteral("/cut"), raw}).status, 0);
    }
    ASSERT_NE(rclone({QStringLiteral("cat"), QStringLiteral("drivecrypt:Drive/top.txt")}).status, 0)
        << "the cut object does not decrypt";
    const RcloneResult undated =
        rclone({QStringLiteral("lsjson"), QStringLiteral("-M"), QStringLiteral("drivecrypt:Drive/notes.txt")});
    ASSERT_TRUE(undated.stdoutBytes.contains("\"Metadata\":{") && !undated.stdoutBytes.contains("\"mtime\""))
        << undated.stdoutBytes.toStdString();
    ASSERT_TRUE(rclone({QStringLiteral("cat"), QStringLiteral("drivecrypt:Drive/notes.txt")}).stdoutBytes == newer)
        << "the object without a time of its own is whole";

    launch();
    model->windowOpened();
    const QStringList listing{QStringLiteral("lsf"), QStringLiteral("-R"), QStringLiteral("drivecrypt:Drive")};
    const auto listed = [&] {
        QStringList names = QString::fromUtf8(rclone(listing).stdoutBytes).split(u'\n', Qt::SkipEmptyParts);
        names.sort();
        return names;
    };
    const auto cat = [&](const QString &path) {
        return rclone({QStringLiteral("cat"), QStringLiteral("drivecrypt:Drive/") + path}).stdoutBytes;
    };
    // Until the rescue has written the files set aside and they are uploaded, the status never
    // says all safe.
    bool claimedSafe = false;
    ASSERT_TRUE(TestSupport::spinUntil(
        [&] {
            const bool safe = model->pendingUploads() == 0 && model->statusLine() == AppModel::allSafeText;
            const bool uploaded = cat(QStringLiteral("top.txt")) == small;
            claimedSafe = claimedSafe || (safe && !uploaded);
            return safe && uploaded;
        },
        120s))
        << model->statusLine().toStdString();
    EXPECT_FALSE(claimedSafe) << "all safe was shown before the files set aside were uploaded";
    EXPECT_EQ(listed().join(u' '),
              QStringLiteral("Reports/ Reports/q3.bin notes.txt plan (recovered).txt plan.txt top.txt"))
        << "the pending files under their own names but beside the newer whole file, no rescue copy";
    EXPECT_TRUE(cat(QStringLiteral("Reports/q3.bin")) == large);
    EXPECT_EQ(cat(QStringLiteral("notes.txt")), notes);
    EXPECT_TRUE(cat(QStringLiteral("plan.txt")) == newer);
    EXPECT_EQ(cat(QStringLiteral("plan (recovered).txt")), plan);
    EXPECT_EQ(QDir(mountFolder + QStringLiteral("/Reports")).entryList(QDir::Files | QDir::Hidden).join(u' '),
              QStringLiteral("q3.bin"));
    finishWithin(model->shutdown(), 60s);
}

// The engine writes a file's metadata in place and deletes at its start every cached file whose
// metadata is missing or does not read: such a file, closed whole before the engine ended, is
// whole in the drive and the storage after the next start, and one the storage already holds is
// not placed beside itself.
TEST_F(AppModelUpstreamTest, AFileWhoseCacheMetadataDoesNotReadIsWholeAfterTheNextStart)
{
    struct Row {
        QString path;
        const char *damage;
        bool uploadedBefore = false;
    };
    const std::vector<Row> rows = {
        {QStringLiteral("New/emptied.txt"), "emptied"},
        {QStringLiteral("New/cut.txt"), "cut"},
        {QStringLiteral("missing.txt"), "missing"},
        {QStringLiteral("Old/uploaded.txt"), "emptied", true},
    };
    const auto contentsOf = [](const Row &row) { return QByteArray("the whole of ") + row.path.toUtf8() + '\n'; };
    storeNewDrive();
    launch();
    const auto inStorage = [&](const QString &path) {
        return rclone({QStringLiteral("cat"), QStringLiteral("drivecrypt:Drive/") + path}).stdoutBytes;
    };
    for (const Row &row : rows) {
        if (row.uploadedBefore)
            write(mountFolder + u'/' + row.path, contentsOf(row));
    }
    const auto metaOf = [&](const Row &row) {
        const QString folder = QString::fromStdString(CacheRecovery::lastUsedFolder(cacheDir).value_or(""));
        return cacheDir + QStringLiteral("/vfsMeta/") + folder + QStringLiteral("/Drive/") + row.path;
    };
    const auto recordedClean = [&](const Row &row) {
        QFile meta(metaOf(row));
        const auto info =
            meta.open(QIODevice::ReadOnly) ? VFSCacheScan::Item::decode(meta.readAll().toStdString()) : std::nullopt;
        return info && !info->Dirty;
    };
    for (const Row &row : rows) {
        if (row.uploadedBefore)
            ASSERT_TRUE(TestSupport::spinUntil(
                [&] { return recordedClean(row) && inStorage(row.path) == contentsOf(row); }, 60s))
                << "AFileWhoseCacheMetadataDoesNotReadIsWholeAfterTheNextStart: not uploaded "
                << row.path.toStdString();
    }
    server.holdWrites(TestSupport::S3Server::Hold::beforeBody);
    for (const Row &row : rows) {
        if (!row.uploadedBefore)
            write(mountFolder + u'/' + row.path, contentsOf(row));
    }
    finishWithin(model->shutdown(), 60s);
    model.reset();
    server.holdWrites(TestSupport::S3Server::Hold::none);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.path.toStdString());
        const QString meta = metaOf(row);
        QFile file(meta);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray whole = file.readAll();
        file.close();
        ASSERT_TRUE(VFSCacheScan::Item::decode(whole.toStdString())) << "the engine's own record";
        ASSERT_TRUE(QFile::exists(QString(meta).replace(QStringLiteral("/vfsMeta/"), QStringLiteral("/vfs/"))))
            << "its data is cached";
        if (row.damage == std::string_view("missing")) {
            ASSERT_TRUE(QFile::remove(meta));
            continue;
        }
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        if (row.damage == std::string_view("cut"))
            ASSERT_EQ(file.write(whole.left(whole.size() / 2)), whole.size() / 2);
    }

    launch();
    const auto listed = [&] {
        QStringList names =
            QString::fromUtf8(rclone({QStringLiteral("lsf"), QStringLiteral("-R"), QStringLiteral("--files-only"),
                                      QStringLiteral("drivecrypt:Drive")})
                                  .stdoutBytes)
                .split(u'\n', Qt::SkipEmptyParts);
        names.sort();
        return names;
    };
    QStringList expected;
    for (const Row &row : rows)
        expected << row.path;
    expected.sort();
    EXPECT_TRUE(TestSupport::spinUntil([&] { return listed() == expected; }, 90s))
        << "AFileWhoseCacheMetadataDoesNotReadIsWholeAfterTheNextStart: the storage holds "
        << listed().join(u' ').toStdString();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.path.toStdString());
        EXPECT_EQ(inStorage(row.path).toStdString(), contentsOf(row).toStdString());
        QFile file(mountFolder + u'/' + row.path);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll().toStdString(), contentsOf(row).toStdString());
    }
    EXPECT_TRUE(TestSupport::spinUntil([&] { return model->statusLine() == AppModel::allSafeText; }, 60s))
        << "AFileWhoseCacheMetadataDoesNotReadIsWholeAfterTheNextStart: " << model->statusLine().toStdString();
    EXPECT_EQ(listed(), expected) << "no file placed beside itself";
    finishWithin(model->shutdown(), 60s);
}

// Many small files closed into new folders, and the engine killed within a millisecond of the
// copy's end, when it is still recording their closes: none is named cut, and after its restart
// every file is whole in the drive and in the storage.
TEST_F(AppModelUpstreamTest, FilesClosedJustBeforeTheEnginesDeathAreWholeAfterItsRestart)
{
    const QString source = home.filePath(QStringLiteral("copied"));
    for (int i = 0; i < 100; ++i)
        write(source + QStringLiteral("/c%1/a%2/f%3.dat").arg(i % 20).arg(i % 3).arg(i),
              QByteArray(1000 + i * 37, char('a' + i % 26)) + QByteArray::number(i));
    const std::map<QString, QByteArray> saved = files(source);
    storeNewDrive();
    launch();
    const qsizetype restartsBefore = restartsLogged();
    const std::optional<pid_t> engine = enginePid();
    ASSERT_TRUE(engine);
    std::optional<ProcessHandle> handle = ProcessHandle::open(*engine);
    ASSERT_TRUE(handle);
    const QString target = mountFolder + QStringLiteral("/Copied");
    const QByteArray sourceArgument = QFile::encodeName(source);
    const QByteArray targetArgument = QFile::encodeName(target);
    const pid_t copier = ::fork();
    if (copier == 0) {
        ::execlp("cp", "cp", "-r", sourceArgument.constData(), targetArgument.constData(), nullptr);
        ::_exit(127);
    }
    ASSERT_GT(copier, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(copier, &status, 0), copier);
    handle->signal(SIGKILL);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "cp ended with " << status;
    ASSERT_TRUE(TestSupport::spinUntil([&] { return handle->hasEnded(); }, 120s));

    ASSERT_TRUE(TestSupport::spinUntil([&] { return restartsLogged() > restartsBefore; }, 120s))
        << "FilesClosedJustBeforeTheEnginesDeathAreWholeAfterItsRestart: no restart";
    // The death's cut writes are named before the restart.
    QStringList named;
    for (const CutWrite &write : CutWrites::load(*UserDefaults::standard()))
        named.append(write.path);
    EXPECT_EQ(named, QStringList()) << "FilesClosedJustBeforeTheEnginesDeathAreWholeAfterItsRestart: named cut";
    EXPECT_TRUE(TestSupport::spinUntil([&] { return files(target) == saved; }, 90s))
        << "FilesClosedJustBeforeTheEnginesDeathAreWholeAfterItsRestart: the drive holds " << files(target).size()
        << " of " << saved.size() << " files whole";
    const QString copied = QStringLiteral("Copied");
    EXPECT_TRUE(TestSupport::spinUntil([&] { return storedFiles(copied) == qsizetype(saved.size()); }, 120s))
        << "FilesClosedJustBeforeTheEnginesDeathAreWholeAfterItsRestart: the storage holds " << storedFiles(copied);
    const QString fetched = home.filePath(QStringLiteral("fetched"));
    EXPECT_EQ(rclone({QStringLiteral("copy"), QStringLiteral("drivecrypt:Drive/Copied"), fetched}).status, 0);
    EXPECT_TRUE(files(fetched) == saved) << "the storage holds every file whole, and nothing more";
    finishWithin(model->shutdown(), 60s);
}

// A file closed is the engine's to upload only once the file system has told it of the close,
// which comes after close(2) returned: a refresh right after each close never says all is safe
// while the storage lacks the file. Each close is made with nothing else waiting, so that only
// that gap decides, and the wait ends with the upload.
TEST_F(AppModelUpstreamTest, AFileClosedIsNeverAllSafeBeforeTheStorageHasIt)
{
    storeNewDrive();
    launch();
    constexpr int closes = 6;
    // How many of the files closed so far the storage holds.
    const auto storedFiles = [&] {
        const QStringList names =
            QString::fromUtf8(rclone({QStringLiteral("lsf"), QStringLiteral("drivecrypt:Drive")}).stdoutBytes)
                .split(u'\n', Qt::SkipEmptyParts);
        return qsizetype(
            std::count_if(names.begin(), names.end(), [](const QString &name) { return name.startsWith(u"closed "); }));
    };
    QStringList wrongly;
    for (int i = 0; i < closes; ++i) {
        ASSERT_TRUE(TestSupport::spinUntil([&] { return allSafeAfterRefresh(); }, 120s))
            << model->statusLine().toStdString();
        QFile writer(mountFolder + QStringLiteral("/closed %1.txt").arg(i));
        ASSERT_TRUE(writer.open(QIODevice::WriteOnly));
        ASSERT_EQ(writer.write(QByteArray(1000 + i, char('a' + i))), 1000 + i);
        writer.close();
        if (allSafeAfterRefresh()) {
            const qsizetype uploaded = storedFiles();
            if (uploaded < i + 1)
                wrongly.append(QStringLiteral("after close %1 with %2 uploaded").arg(i).arg(uploaded));
        }
    }
    EXPECT_TRUE(wrongly.isEmpty()) << "all safe " << wrongly.join(u", ").toStdString();
    ASSERT_TRUE(TestSupport::spinUntil([&] { return allSafeAfterRefresh(); }, 120s))
        << "every file's upload ends the wait: " << model->statusLine().toStdString();
    EXPECT_EQ(storedFiles(), closes) << "the storage has every file at the first all safe";
    finishWithin(model->shutdown(), 60s);
}

// A file set aside at a start whose folder has become a file in the drive can't be placed: at
// every start it is a problem row naming what happened and where the file is kept, and neither
// the tray nor the quit waits for it.
TEST_F(AppModelUpstreamTest, ASetAsideFileTheRescueCannotPlaceIsAProblemRowAtEveryStart)
{
    storeNewDrive();
    launch();
    const QByteArray text = "third quarter\n";
    // The storage takes no upload until the quit is over.
    server.holdWrites(TestSupport::S3Server::Hold::beforeBody);
    write(mountFolder + QStringLiteral("/Reports/q3.txt"), text);
    finishWithin(model->shutdown(), 60s);
    model.reset();
    server.holdWrites(TestSupport::S3Server::Hold::none);
    ASSERT_TRUE(VFSCacheScan::hasUnuploadedFiles(cacheDir)) << "the quit came before the upload";
    // Meanwhile another computer put a file where the folder was.
    write(home.filePath(QStringLiteral("put/Reports")), "a file\n");
    ASSERT_EQ(rclone({QStringLiteral("copyto"), home.filePath(QStringLiteral("put/Reports")),
                      QStringLiteral("drivecrypt:Drive/Reports")})
                  .status,
              0);

    const QString prefix = AppModel::notRescuedText.arg(AppModel::folderIsFileText, cacheDir + QStringLiteral("/vfs/"));
    const auto row = [&]() -> std::optional<QString> {
        for (const UploadRow &row : model->uploads()) {
            const auto *problem = std::get_if<UploadRow::Problem>(&row.state);
            if (row.id == QStringLiteral("Reports/q3.txt") && problem)
                return problem->text;
        }
        return std::nullopt;
    };
    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE(start);
        launch();
        model->windowOpened();
        const auto rescued = [&] {
            return logs.messages(QStringLiteral("cache-recovery"))
                       .filter(QStringLiteral("Rescued 0 files; removed 0 old cache folders, kept 1"))
                       .size()
                == start;
        };
        ASSERT_TRUE(TestSupport::spinUntil(rescued, 90s))
            << "ASetAsideFileTheRescueCannotPlaceIsAProblemRowAtEveryStart: the rescue did not end";
        ASSERT_TRUE(TestSupport::spinUntil([&] { return row() && model->pendingUploads() == 0; }, 120s))
            << "ASetAsideFileTheRescueCannotPlaceIsAProblemRowAtEveryStart: " << model->statusLine().toStdString()
            << ", " << model->pendingUploads() << " waiting";
        EXPECT_TRUE(row()->startsWith(prefix)) << row()->toStdString();
        QFile kept(row()->mid(row()->indexOf(QStringLiteral("Kept at ")) + 8));
        ASSERT_TRUE(kept.open(QIODevice::ReadOnly)) << kept.fileName().toStdString();
        EXPECT_EQ(kept.readAll(), text);
        EXPECT_EQ(model->statusLine(), AppModel::uploadProblemText);
        EXPECT_TRUE(finishWithin(model->freshCanQuit(), 30s)) << "the quit does not ask about it";
        if (start == 1) {
            finishWithin(model->shutdown(), 60s);
            model.reset();
        }
    }

    // The person removes the file in the way while the drive runs: the set-aside file is placed
    // and uploaded, without a restart.
    ASSERT_TRUE(QFile::remove(mountFolder + QStringLiteral("/Reports")));
    const auto placed = [&] {
        QFile file(mountFolder + QStringLiteral("/Reports/q3.txt"));
        return file.open(QIODevice::ReadOnly) && file.readAll() == text;
    };
    EXPECT_TRUE(TestSupport::spinUntil([&] { return placed() && !row(); }, 90s))
        << "ASetAsideFileTheRescueCannotPlaceIsAProblemRowAtEveryStart: not placed once the way was clear, "
        << model->statusLine().toStdString();
    EXPECT_TRUE(TestSupport::spinUntil([&] { return model->statusLine() == AppModel::allSafeText; }, 60s))
        << "ASetAsideFileTheRescueCannotPlaceIsAProblemRowAtEveryStart: " << model->statusLine().toStdString();
    EXPECT_EQ(rclone({QStringLiteral("cat"), QStringLiteral("drivecrypt:Drive/Reports/q3.txt")}).stdoutBytes, text);
    EXPECT_TRUE(CacheRecovery::unplacedFiles(cacheDir).empty());
    finishWithin(model->shutdown(), 60s);
}

// A file still being written is no upload yet for the engine, but quitting would cut it.
TEST_F(AppModelUpstreamTest, AQuitAsksWhileAFileIsOpenForWritingInTheDriveAndNotForAReader)
{
    storeNewDrive();
    launch();
    ASSERT_TRUE(TestSupport::spinUntil([&] { return isWatched(); }, 60s)) << "the drive is watched";
    const QString path = mountFolder + QStringLiteral("/Report.odt");
    {
        QFile writer(path);
        ASSERT_TRUE(writer.open(QIODevice::WriteOnly));
        ASSERT_EQ(writer.write(QByteArray(1'000'000, 'r')), 1'000'000);
        ASSERT_TRUE(writer.flush());
        EXPECT_FALSE(finishWithin(model->freshCanQuit(), 30s));
        EXPECT_EQ(model->pendingUploads(), 0) << "the engine counts no upload while the file is open";
        EXPECT_EQ(model->quitQuestionDetail(), AppModel::quitSavingDetail);
    }
    // Closed, it uploads (the engine hears of the close a little later); then a reader holds
    // nothing back.
    ASSERT_TRUE(TestSupport::spinUntil(
        [&] { return server.objectNames().size() == 2 && finishWithin(model->freshCanQuit(), 30s); }, 120s))
        << server.objectNames().size() << " objects stored; being written: "
        << model->supervisor().writesInProgress()->files().join(u", ").toStdString()
        << "; awaiting the engine: " << model->supervisor().writesInProgress()->awaitingEngine().join(u", ").toStdString()
        << "; " << model->statusLine().toStdString();
    QFile reader(path);
    ASSERT_TRUE(reader.open(QIODevice::ReadOnly));
    EXPECT_EQ(reader.read(10), QByteArray(10, 'r'));
    EXPECT_TRUE(finishWithin(model->freshCanQuit(), 30s));
    EXPECT_EQ(model->quitQuestionDetail(), AppModel::quitDetail);
    reader.close();
    finishWithin(model->shutdown(), 60s);
}

// A layer the system refuses to mount stops the drive at once, and with it everything that
// followed the engine: nothing is watched, named or counted from the plain folder where the drive
// is not, and the stopped engine is not asked for its uploads again and again.
TEST_F(AppModelUpstreamTest, ADriveTheLayerCannotShowCountsNothingFromItsPlainFolder)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root mounts without FUSE's helper, which is what refuses here; scripts/test runs the suite "
                        "as an ordinary account";
    storeNewDrive();
    DriveEngine(DriveEngine::fskit).save(*UserDefaults::standard());
    ASSERT_TRUE(QDir().mkpath(mountFolder));
    ASSERT_TRUE(QFile::setPermissions(mountFolder, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    model = AppModel::live(program);
    finishWithin(model->launch(), 90s);
    const QString refused = QString::fromUtf8(FSKitMount::mountRefusedText)
                                .arg(QStringLiteral("user has no write access to mountpoint ") + mountFolder);
    ASSERT_TRUE(TestSupport::spinUntil([&] { return model->phase() == AppModelPhase::makeProblem(refused); }, 120s))
        << model->statusLine().toStdString();
    EXPECT_EQ(model->statusLine(), refused);
    EXPECT_EQ(model->changeSync(), nullptr) << "nothing watches the plain folder or asks the stopped engine";
    EXPECT_FALSE(model->driveShown());

    // The person copies a file into the plain folder, then tries again.
    ASSERT_TRUE(
        QFile::setPermissions(mountFolder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    write(mountFolder + QStringLiteral("/copied here.txt"), "not in the drive");
    EXPECT_TRUE(finishWithin(model->freshCanQuit(), 30s)) << "no engine, nothing uploading";
    // Try Again: the folder holds a file now, and the start refuses it, in its own words.
    finishWithin(model->launch(), 90s);
    EXPECT_EQ(model->phase(), AppModelPhase::makeProblem(MountFolder::strayFilesText(mountFolder)));
    EXPECT_TRUE(CutWrites::load(*UserDefaults::standard()).isEmpty())
        << "nothing in the plain folder was written into the drive";
    EXPECT_TRUE(finishWithin(model->freshCanQuit(), 30s));
    EXPECT_TRUE(logs.messages(QStringLiteral("change-sync")).filter(QStringLiteral("finished uploads")).isEmpty());
    finishWithin(model->shutdown(), 60s);
    EXPECT_TRUE(MountTable::typesMountedAt(mountFolder).isEmpty());
}

// An indexer reads a file as an editor opens it: the two opens come side by side in the watch's
// queue, which the kernel merges into one, and the reader closes first. The editor's writes are
// still its own, not a change by name: "Saving…", and the quit asks.
TEST_F(AppModelUpstreamTest, AFileOpenedByAReaderAndAWriterAtOnceIsBeingSavedUntilTheWriterCloses)
{
    storeNewDrive();
    const auto unmount = qScopeGuard([&] { unmountLayered(); });
    ASSERT_NO_FATAL_FAILURE(launchLayered());
    model->windowOpened();
    const QString album = mountFolder + QStringLiteral("/Music/album.db");
    ASSERT_NO_FATAL_FAILURE(write(album, QByteArray(100'000, 'a')));
    ASSERT_NO_FATAL_FAILURE(write(mountFolder + QStringLiteral("/Music/nudge.txt"), "read first"));
    ASSERT_TRUE(TestSupport::spinUntil([&] { return allSafeAfterRefresh(); }, 120s))
        << model->statusLine().toStdString();

    ASSERT_NO_FATAL_FAILURE(nudgeTheWatch(mountFolder + QStringLiteral("/Music/nudge.txt")));
    const QByteArray name = QFile::encodeName(album);
    const int reader = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
    const int writer = ::open(name.constData(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_GE(writer, 0);
    auto closeWriter = qScopeGuard([&] { ::close(writer); });
    ::close(reader);
    ASSERT_EQ(::pwrite(writer, "new tracks", 10, 0), 10);

    const QString saving = AppModel::savingOneText.arg(QStringLiteral("album.db"));
    EXPECT_TRUE(
        TestSupport::spinUntil([&] { return model->statusLine() == saving && model->pendingUploads() == 0; }, 60s))
        << "AFileOpenedByAReaderAndAWriterAtOnce…: " << model->statusLine().toStdString();
    EXPECT_FALSE(finishWithin(model->freshCanQuit(), 30s));
    EXPECT_EQ(model->quitQuestionDetail(), AppModel::quitSavingDetail);
    ::close(writer);
    closeWriter.dismiss();
    EXPECT_TRUE(TestSupport::spinUntil([&] { return model->statusLine() == AppModel::allSafeText; }, 120s))
        << "AFileOpenedByAReaderAndAWriterAtOnce…: " << model->statusLine().toStdString();
    finishWithin(model->shutdown(), 60s);
}

// A copy of a tree of new nested folders outruns the watch: folders are made, and files in them
// opened, written and closed, before their watches. Once it is over the drive says all is safe,
// with nothing being saved, and the storage has every file.
TEST_F(AppModelUpstreamTest, ATreeOfNewFoldersWrittenIntoTheDriveEndsAllSafeWithNothingBeingSaved)
{
    const QString source = home.filePath(QStringLiteral("tree"));
    // Chains of folders, each level holding a few small files: the copy is always deeper down a
    // chain than the watch.
    int made = 0;
    for (int chain = 0; chain < 10; ++chain) {
        QString folder = source + QStringLiteral("/chain %1").arg(chain);
        for (int level = 0; level < 20; ++level) {
            folder += QStringLiteral("/level %1").arg(level);
            for (int file = 0; file < 3; ++file, ++made)
                ASSERT_NO_FATAL_FAILURE(
                    write(folder + QStringLiteral("/file %1.txt").arg(file), QByteArray::number(made)));
        }
    }
    storeNewDrive();
    const auto unmount = qScopeGuard([&] { unmountLayered(); });
    ASSERT_NO_FATAL_FAILURE(launchLayered());
    model->windowOpened();

    QProcess copy;
    copy.start(QStringLiteral("cp"), {QStringLiteral("-r"), source, mountFolder + QStringLiteral("/Tree")});
    ASSERT_TRUE(TestSupport::spinUntil([&] { return copy.state() == QProcess::NotRunning; }, 600s))
        << "ATreeOfNewFolders…: the copy did not end";
    ASSERT_EQ(copy.exitStatus(), QProcess::NormalExit);
    ASSERT_EQ(copy.exitCode(), 0) << copy.readAllStandardError().toStdString();
    const auto allSafe = [&] {
        return model->statusLine() == AppModel::allSafeText && model->supervisor().filesBeingWritten().isEmpty();
    };
    EXPECT_TRUE(TestSupport::spinUntil(allSafe, 600s))
        << "ATreeOfNewFolders…: " << model->statusLine().toStdString()
        << "; being saved: " << model->supervisor().filesBeingWritten().join(u", ").toStdString();
    EXPECT_EQ(storedFiles(QStringLiteral("Tree")), made) << "the storage has every file at all safe";
    finishWithin(model->shutdown(), 60s);
}

// Two programs hold one file for writing (a database opened twice, an editor beside a sync
// tool): the first one's close leaves the file being saved, and the quit asking, until the second
// closes it too.
TEST_F(AppModelUpstreamTest, AFileTwoWritersHoldIsBeingSavedUntilBothHaveClosedIt)
{
    storeNewDrive();
    const auto unmount = qScopeGuard([&] { unmountLayered(); });
    ASSERT_NO_FATAL_FAILURE(launchLayered());
    model->windowOpened();
    const QString path = mountFolder + QStringLiteral("/Work/w.db");
    ASSERT_NO_FATAL_FAILURE(write(path, QByteArray(10'000, 'w')));
    ASSERT_TRUE(TestSupport::spinUntil([&] { return allSafeAfterRefresh(); }, 120s))
        << model->statusLine().toStdString();

    const QByteArray name = QFile::encodeName(path);
    const int first = ::open(name.constData(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(first, 0);
    auto closeFirst = qScopeGuard([&] { ::close(first); });
    ASSERT_EQ(::pwrite(first, "first", 5, 0), 5);
    const int second = ::open(name.constData(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(second, 0);
    auto closeSecond = qScopeGuard([&] { ::close(second); });
    ASSERT_EQ(::pwrite(second, "second", 6, 100), 6);
    const QString saving = AppModel::savingOneText.arg(QStringLiteral("w.db"));
    ASSERT_TRUE(TestSupport::spinUntil([&] { return model->statusLine() == saving; }, 60s))
        << "AFileTwoWritersHold…: " << model->statusLine().toStdString() << "; being saved: "
        << model->supervisor().filesBeingWritten().join(u", ").toStdString() << "; awaiting the engine: "
        << model->supervisor().writesInProgress()->awaitingEngine().join(u", ").toStdString();

    ::close(first);
    closeFirst.dismiss();
    const std::shared_ptr<WritesInProgress> writes = model->supervisor().writesInProgress();
    ASSERT_TRUE(writes);
    ASSERT_TRUE(writes->drain(60s)) << "the watch read the first close";
    EXPECT_EQ(writes->files(), QStringList{"Work/w.db"}) << "the second writer holds it";
    EXPECT_FALSE(finishWithin(model->freshCanQuit(), 30s));
    EXPECT_EQ(model->quitQuestionDetail(), AppModel::quitSavingDetail);
    EXPECT_EQ(model->statusLine(), saving)
        << "awaiting the engine: " << writes->awaitingEngine().join(u", ").toStdString();

    ::close(second);
    closeSecond.dismiss();
    EXPECT_TRUE(TestSupport::spinUntil([&] { return model->statusLine() == AppModel::allSafeText; }, 120s))
        << "AFileTwoWritersHold…: " << model->statusLine().toStdString();
    finishWithin(model->shutdown(), 60s);
}

// A program makes a folder and opens a file in it at once, before the watch has the folder, and
// holds it: the file is being written all the same, and when the application, its engine and the
// layer die together (a power cut), the next start names it as cut.
TEST_F(AppModelUpstreamTest, AFileOpenedInAFolderMadeAMomentBeforeIsNamedAfterAPowerCut)
{
    storeNewDrive();
    const auto unmount = qScopeGuard([&] { unmountLayered(); });
    ASSERT_NO_FATAL_FAILURE(launchLayered());
    ASSERT_NO_FATAL_FAILURE(write(mountFolder + QStringLiteral("/nudge.txt"), "read first"));
    ASSERT_TRUE(TestSupport::spinUntil([&] { return allSafeAfterRefresh(); }, 120s))
        << model->statusLine().toStdString();

    ASSERT_NO_FATAL_FAILURE(nudgeTheWatch(mountFolder + QStringLiteral("/nudge.txt")));
    const QString folder = mountFolder + QStringLiteral("/Import");
    ASSERT_EQ(::mkdir(QFile::encodeName(folder).constData(), 0700), 0);
    const int writer = ::open(QFile::encodeName(folder + QStringLiteral("/photo.raw")).constData(),
                              O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(writer, 0);
    auto closeWriter = qScopeGuard([&] { ::close(writer); });
    ASSERT_EQ(::write(writer, "first block", 11), 11);
    EXPECT_TRUE(TestSupport::spinUntil(
        [&] { return model->supervisor().filesBeingWritten() == QStringList{"Import/photo.raw"}; }, 60s))
        << "AFileOpenedInAFolderMadeAMomentBefore…: "
        << model->supervisor().filesBeingWritten().join(u',').toStdString();
    // What a power cut leaves is the record on disk, written a moment after the set.
    const std::shared_ptr<WritesInProgress> writes = model->supervisor().writesInProgress();
    ASSERT_TRUE(writes);
    EXPECT_TRUE(TestSupport::spinUntil(
        [&] { return WritesInProgress::recorded(writes->recordPath()).files == QStringList{"Import/photo.raw"}; }, 60s))
        << "the record never named the file";

    const std::optional<pid_t> engine = enginePid();
    const std::optional<pid_t> layer = layerPid();
    ASSERT_TRUE(engine && layer);
    ::kill(*engine, SIGKILL);
    ::kill(*layer, SIGKILL);
    model.reset();
    ::close(writer);
    closeWriter.dismiss();
    ASSERT_NO_FATAL_FAILURE(launchLayered());
    const UploadRow cut{.id = QStringLiteral("Import/photo.raw"),
                        .name = QStringLiteral("Import/photo.raw"),
                        .size = -1,
                        .state = UploadRow::Problem{AppModel::cutByEngineText}};
    EXPECT_TRUE(TestSupport::spinUntil(
        [&] {
            return model->uploads().contains(cut)
                && model->statusLine() == AppModel::cutShortOneText.arg(QStringLiteral("photo.raw"));
        },
        60s))
        << "AFileOpenedInAFolderMadeAMomentBefore…: " << model->statusLine().toStdString();
    finishWithin(model->shutdown(), 60s);
}

// A closed file the engine is uploading waits on its record until the upload is done; the engine
// counts it in progress, and the status counts it once.
TEST_F(AppModelUpstreamTest, AFileBeingUploadedIsCountedOnce)
{
    storeNewDrive();
    const auto unmount = qScopeGuard([&] { unmountLayered(); });
    ASSERT_NO_FATAL_FAILURE(launchLayered());
    model->windowOpened();
    // The storage holds the upload in flight until told otherwise.
    server.holdWrites(TestSupport::S3Server::Hold::beforeBody);
    const auto letGo = qScopeGuard([&] { server.holdWrites(TestSupport::S3Server::Hold::none); });
    ASSERT_NO_FATAL_FAILURE(write(mountFolder + QStringLiteral("/Film.mov"), QByteArray(3'000'000, 'f')));
    ASSERT_TRUE(TestSupport::spinUntil([&] { return !server.heldWrites().isEmpty(); }, 60s))
        << "AFileBeingUploadedIsCountedOnce: no upload began";
    const QString one = QStringLiteral("Uploading 1 file \u2014 ");
    QStringList lines;
    for (int refresh = 0; refresh < 3; ++refresh) {
        finishWithin(model->refresh(), 30s);
        lines.append(model->statusLine());
    }
    for (const QString &line : lines)
        EXPECT_TRUE(line.startsWith(one)) << line.toStdString();
    EXPECT_EQ(model->pendingUploads(), 1);
    server.holdWrites(TestSupport::S3Server::Hold::none);
    EXPECT_TRUE(TestSupport::spinUntil([&] { return model->statusLine() == AppModel::allSafeText; }, 120s))
        << "AFileBeingUploadedIsCountedOnce: " << model->statusLine().toStdString();
    finishWithin(model->shutdown(), 60s);
}

// A keep the engine refuses is said in a person's words, and the engine's own answer goes to the
// log: Debian's rclone has no pin call, which a person is told plainly without being sent to check
// a connection that works; any other refusal tells what failed and what to do. Debian's rclone
// refuses the refresh of a drive it does not serve (HTTP 500), which stands in for a keep that
// the engine refuses.
TEST_F(AppModelUpstreamTest, AKeepTheEngineRefusesIsSaidInAPersonsWordsAndLogsTheDetails)
{
    storeNewDrive();
    ASSERT_NO_FATAL_FAILURE(launch());
    const QString path = mountFolder + QStringLiteral("/Report.odt");
    ASSERT_NO_FATAL_FAILURE(write(path, "report"));
    const auto refusedPin = [](RCClient rc, QStringList paths, CancelToken token) -> QCoro::Task<PinResult> {
        co_await rc.call<RCClient::Empty>(
            QStringLiteral("vfs/refresh"),
            {{QStringLiteral("fs"), QStringLiteral("elsewhere:")}, {QStringLiteral("dir"), paths.value(0)}}, token);
        co_return PinResult{};
    };
    const struct {
        const char *name;
        std::optional<std::function<QCoro::Task<PinResult>(RCClient, QStringList, CancelToken)>> pin;
        QString alert;
        QString logged; // what the log holds of the engine's answer
    } cases[] = {
        {"no pin call", std::nullopt, AppModel::keepUnsupportedText,
         QStringLiteral("rclone rc vfs/pin failed (HTTP 404): couldn't find method \"vfs/pin\"")},
        {"refused", refusedPin, AppModel::keepRefusedText, QStringLiteral("rclone rc vfs/refresh failed (HTTP 500)")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.pin)
            AppModelTestAccess::hooks(*model).pin = *c.pin;
        model->dismissKeepAlert();
        const qsizetype before = logs.messages(QStringLiteral("app")).size();
        finishWithin(model->keep({path}), 30s);
        const std::optional<QString> alert = model->keepAlert();
        ASSERT_TRUE(alert) << "the keep did not fail";
        EXPECT_EQ(alert->toStdString(), c.alert.toStdString());
        EXPECT_FALSE(alert->contains(QStringLiteral("rclone"))) << "the engine's words reached the person";
        const QStringList logged =
            logs.messages(QStringLiteral("app")).mid(before).filter(QStringLiteral("Keeping failed"));
        ASSERT_EQ(logged.size(), 1) << logs.messages().join(u'\n').toStdString();
        EXPECT_TRUE(logged.constFirst().contains(c.logged)) << logged.constFirst().toStdString();
    }
    finishWithin(model->shutdown(), 60s);
}

// A quit without a question (a signal, the power-off) keeps the drive mounted while the file
// is written to its end.
TEST_F(AppModelUpstreamTest, ShutdownLetsAWriterFinishBeforeTheDriveIsUnmounted)
{
    storeNewDrive();
    launch();
    const QByteArray half(1'000'000, 's');
    QFile writer(mountFolder + QStringLiteral("/Saved.bin"));
    ASSERT_TRUE(writer.open(QIODevice::WriteOnly));
    ASSERT_EQ(writer.write(half), half.size());
    ASSERT_TRUE(writer.flush());
    ASSERT_TRUE(TestSupport::spinUntil(
        [&] { return model->statusLine() == AppModel::savingOneText.arg(QStringLiteral("Saved.bin")); }, 60s))
        << model->statusLine().toStdString();
    QCoro::Task<> shutdown = model->shutdown();
    // Change sync ends beside the wait for the writer, its file watch going on for that wait.
    ASSERT_TRUE(TestSupport::spinUntil([&] { return !model->changeSync(); }, 60s));
    EXPECT_TRUE(TestSupport::UpstreamEngine::isMounted(mountFolder));
    ASSERT_EQ(writer.write(half), half.size());
    ASSERT_TRUE(writer.flush());
    writer.close();
    EXPECT_EQ(writer.error(), QFileDevice::NoError) << writer.errorString().toStdString();
    finishWithin(std::move(shutdown), 60s);
    EXPECT_TRUE(MountTable::typesMountedAt(mountFolder).isEmpty());

    // The engine's cache holds the whole file for the next start to upload.
    qint64 cached = -1;
    QDirIterator it(cacheDir, {QStringLiteral("Saved.bin")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        cached = std::max(cached, it.nextFileInfo().size());
    EXPECT_EQ(cached, 2 * half.size());
}

// A writer still open when a quit's bound runs out, or when the engine dies, is cut short: the
// file is named, with its path, from the next start on until the Uploads window has been seen.
TEST_F(AppModelUpstreamTest, AWriterCutByAQuitOrByTheEnginesDeathIsNamedUntilSeen)
{
    storeNewDrive();
    launch();
    const auto cutNamed = [&](const QString &path, const QString &text) {
        const UploadRow row{.id = path, .name = path, .size = -1, .state = UploadRow::Problem{text}};
        return model->uploads().contains(row)
            && model->statusLine() == AppModel::cutShortOneText.arg(QFileInfo(path).fileName());
    };
    const auto writeHalf = [&](QFile &writer) {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(writer.fileName()).path()));
        ASSERT_TRUE(writer.open(QIODevice::WriteOnly));
        ASSERT_EQ(writer.write(QByteArray(1'000'000, 'w')), 1'000'000);
        ASSERT_TRUE(writer.flush());
    };

    // The quit: the writer never closes within the bound.
    {
        QFile writer(mountFolder + QStringLiteral("/Docs/Report.odt"));
        writeHalf(writer);
        finishWithin(model->shutdown(), 60s);
    }
    model.reset();
    launch();
    model->windowOpened();
    EXPECT_TRUE(TestSupport::spinUntil(
        [&] { return cutNamed(QStringLiteral("Docs/Report.odt"), AppModel::cutByQuitText); }, 30s))
        << model->statusLine().toStdString();

    // The engine's death: the writer still holds the file open when the restart is seen.
    model->uploadsSeen(model->uploads());
    {
        QFile writer(mountFolder + QStringLiteral("/Film.mov"));
        writeHalf(writer);
        const qsizetype restartsBefore = restartsLogged();
        const std::optional<pid_t> engine = enginePid();
        ASSERT_TRUE(engine);
        TestSupport::stopProcess(*engine);
        ASSERT_TRUE(TestSupport::spinUntil([&] { return restartsLogged() > restartsBefore; }, 120s));
    }
    EXPECT_TRUE(TestSupport::spinUntil(
        [&] {
            return model->phase() == AppModelPhase{AppModelPhase::running}
            && cutNamed(QStringLiteral("Film.mov"), AppModel::cutByEngineText);
        },
        60s))
        << model->statusLine().toStdString();
    EXPECT_FALSE(model->uploads().contains(UploadRow{.id = QStringLiteral("Docs/Report.odt"),
                                                     .name = QStringLiteral("Docs/Report.odt"),
                                                     .size = -1,
                                                     .state = UploadRow::Problem{AppModel::cutByQuitText}}))
        << "a file once seen is not named again";

    // Seen: the status goes back to what the uploads say.
    model->uploadsSeen(model->uploads());
    EXPECT_TRUE(TestSupport::spinUntil([&] { return model->statusLine() == AppModel::allSafeText; }, 60s))
        << model->statusLine().toStdString();
    finishWithin(model->shutdown(), 60s);
}

// A writer that stops at its first error, as cp does, is gone by the time the engine's death is
// seen: the file it was writing is named as cut all the same, also after the application starts
// again, and while it was being written the status never said all safe.
TEST_F(AppModelUpstreamTest, AWriteTheEnginesDeathCutIsNamedThoughItsWriterExitedAtTheError)
{
    storeNewDrive();
    launch();
    model->windowOpened();
    const QString path = mountFolder + QStringLiteral("/Film.mov");
    QProcess writer;
    writer.setStandardOutputFile(path);
    writer.start(QStringLiteral("/usr/bin/head"),
                 {QStringLiteral("-c"), QStringLiteral("600000000"), QStringLiteral("/dev/zero")});
    const auto stopWriter = qScopeGuard([&] { TestSupport::stopProcess(writer); });
    ASSERT_TRUE(writer.waitForStarted(60000));
    bool claimedSafe = false;
    ASSERT_TRUE(TestSupport::spinUntil(
        [&] { return model->statusLine() == AppModel::savingOneText.arg(QStringLiteral("Film.mov")); }, 30s))
        << model->statusLine().toStdString();
    ASSERT_TRUE(TestSupport::spinUntil(
        [&] {
            claimedSafe = claimedSafe || model->statusLine() == AppModel::allSafeText;
            return QFileInfo(path).size() > 50'000'000;
        },
        60s));
    EXPECT_FALSE(claimedSafe) << "all safe was shown while the file was being written";
    ASSERT_EQ(writer.state(), QProcess::Running) << "the writer is still writing when the engine dies";

    const qsizetype restartsBefore = restartsLogged();
    const std::optional<pid_t> engine = enginePid();
    ASSERT_TRUE(engine);
    TestSupport::stopProcess(*engine);
    ASSERT_TRUE(TestSupport::spinUntil([&] { return writer.state() == QProcess::NotRunning; }, 60s))
        << "the writer stops at the error";
    EXPECT_NE(writer.exitCode(), 0);
    ASSERT_TRUE(TestSupport::spinUntil([&] { return restartsLogged() > restartsBefore; }, 120s));
    const UploadRow cut{.id = QStringLiteral("Film.mov"),
                        .name = QStringLiteral("Film.mov"),
                        .size = -1,
                        .state = UploadRow::Problem{AppModel::cutByEngineText}};
    const QString line = AppModel::cutShortOneText.arg(QStringLiteral("Film.mov"));
    EXPECT_TRUE(
        TestSupport::spinUntil([&] { return model->uploads().contains(cut) && model->statusLine() == line; }, 60s))
        << model->statusLine().toStdString();

    finishWithin(model->shutdown(), 60s);
    model.reset();
    launch();
    EXPECT_TRUE(
        TestSupport::spinUntil([&] { return model->uploads().contains(cut) && model->statusLine() == line; }, 60s))
        << "named after a restart: " << model->statusLine().toStdString();
    finishWithin(model->shutdown(), 60s);
}

// An application killed mid-write leaves its engine running, and the writer writing through it.
// The next start stops that engine, which cuts the writer; the writer stops at its first error,
// and the file is named as cut.
TEST_F(AppModelUpstreamTest, AWriteCutByTheStopOfAnEngineLeftRunningIsNamed)
{
    storeNewDrive();
    // The earlier run's engine, orphaned as a killed application leaves it.
    Environment environment = RcloneCommand::environment(server.secrets(), RcloneCommand::obscure(passphrase));
    environment.insert(RcloneCommand::rcEnvironment(QStringLiteral("corvane"), QStringLiteral("earlier run")));
    for (auto it = environment.begin(); it != environment.end(); ++it)
        env.set(it.key().toUtf8().constData(), it.value().toUtf8());
    // As the application gives its engine an environment of its own.
    env.unset("AWS_CA_BUNDLE");
    for (const QString &folder :
         {DriveLayout::logDir(), DriveLayout::keepDir(), mountFolder, DriveLayout::backingPath(settings.deviceID)})
        ASSERT_TRUE(QDir().mkpath(folder));
    TestSupport::OrphanProcess earlier(
        program,
        QStringList{program} + RcloneCommand::mountArguments(settings, FreePort::find(), false, DriveEngine::nfs));
    ASSERT_TRUE(TestSupport::spinUntil([&] { return TestSupport::UpstreamEngine::isMounted(mountFolder); }, 60s))
        << "the earlier run's engine mounts the drive: " << [] {
               QFile log(DriveLayout::logFile());
               return log.open(QIODevice::ReadOnly) ? log.readAll().right(2000).toStdString() : std::string("no log");
           }();
    ASSERT_EQ(LeftoverDrive::find(cacheDir).size(), 1u);

    // About 5 MB/s, so that the stop finds it writing.
    const QString path = mountFolder + QStringLiteral("/Docs/Report.odt");
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
    QProcess writer;
    writer.start(QStringLiteral("/bin/sh"),
                 {QStringLiteral("-c"),
                  QStringLiteral("while :; do head -c 1000000 /dev/zero || exit 1; sleep 0.2; done > \"$0\""), path});
    const auto stopWriter = qScopeGuard([&] { TestSupport::stopProcess(writer); });
    ASSERT_TRUE(writer.waitForStarted(60000));
    ASSERT_TRUE(TestSupport::spinUntil([&] { return QFileInfo(path).size() > 2'000'000; }, 60s));

    launch();
    EXPECT_TRUE(logs.messages(QStringLiteral("leftover")).filter(QStringLiteral("Stopping rclone left running")).size()
                == 1);
    ASSERT_TRUE(TestSupport::spinUntil([&] { return writer.state() == QProcess::NotRunning; }, 60s))
        << "the writer stops at the error";
    EXPECT_NE(writer.exitCode(), 0);
    const UploadRow cut{.id = QStringLiteral("Docs/Report.odt"),
                        .name = QStringLiteral("Docs/Report.odt"),
                        .size = -1,
                        .state = UploadRow::Problem{AppModel::cutByEngineText}};
    EXPECT_TRUE(TestSupport::spinUntil(
        [&] {
            return model->uploads().contains(cut)
                && model->statusLine() == AppModel::cutShortOneText.arg(QStringLiteral("Report.odt"));
        },
        60s))
        << model->statusLine().toStdString();
    finishWithin(model->shutdown(), 60s);
}

// A second copy of the application, started where the first holds no name (another session bus
// of the same person), finds the drive running through the layer and a file being written. It
// refuses to start, and neither its start nor its quit takes anything of the first copy's: the
// drive stays mounted, the writer writes on and closes its file whole, the record of what is
// being written stays the first copy's, and nothing is named cut, by either copy.
TEST_F(AppModelUpstreamTest, ASecondCopyLeavesTheRunningDriveAndItsWritesAlone)
{
    storeNewDrive();
    ASSERT_NO_FATAL_FAILURE(launchLayered());
    const auto unmount = qScopeGuard([&] { unmountLayered(); });
    model->windowOpened();
    const QString path = mountFolder + QStringLiteral("/Docs/Report.odt");
    const QString goOn = home.filePath(QStringLiteral("go-on"));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
    write(goOn, {});
    QProcess writer;
    TestSupport::startSteadyWriter(writer, path, goOn);
    const auto stopWriter = qScopeGuard([&] { TestSupport::stopProcess(writer); });
    ASSERT_TRUE(writer.waitForStarted(60000));
    const QString record = cacheDir + u'/' + QString::fromLatin1(WritesInProgress::recordName);
    const QStringList writing{QStringLiteral("Docs/Report.odt")};
    ASSERT_TRUE(TestSupport::spinUntil(
        [&] {
            return model->statusLine() == AppModel::savingOneText.arg(QStringLiteral("Report.odt"))
                && WritesInProgress::recorded(record).files == writing;
        },
        60s))
        << model->statusLine().toStdString();
    // As the other copy reads them.
    const auto cutInTheSettings = [&] {
        return CutWrites::load(UserDefaults(home.filePath(QStringLiteral("config/com.corvane.drive.json"))));
    };
    const auto namedCut = [](const QList<UploadRow> &rows) {
        return std::ranges::any_of(rows, [](const UploadRow &row) {
            const auto *problem = std::get_if<UploadRow::Problem>(&row.state);
            return problem && (problem->text == AppModel::cutByQuitText || problem->text == AppModel::cutByEngineText);
        });
    };

    {
        const std::unique_ptr<AppModel> second = AppModel::live(program);
        finishWithin(second->launch(), 90s);
        EXPECT_EQ(second->phase(), AppModelPhase::makeProblem(MountFolder::inUseText(settings.driveName)));
        EXPECT_TRUE(cutInTheSettings().isEmpty());
        EXPECT_EQ(WritesInProgress::recorded(record).files, writing);
        finishWithin(second->shutdown(), 60s);
    }
    EXPECT_TRUE(FSKitMount::isFSKitMounted(mountFolder));
    EXPECT_TRUE(TestSupport::UpstreamEngine::isMounted(DriveLayout::backingPath(settings.deviceID)));
    const qint64 written = QFileInfo(path).size();
    EXPECT_TRUE(TestSupport::spinUntil(
        [&] { return QFileInfo(path).size() > written + 2'000'000 || writer.state() == QProcess::NotRunning; }, 60s));
    ASSERT_EQ(writer.state(), QProcess::Running) << "the writer writes on";

    ASSERT_TRUE(QFile::remove(goOn));
    ASSERT_TRUE(TestSupport::spinUntil([&] { return writer.state() == QProcess::NotRunning; }, 60s));
    EXPECT_EQ(writer.exitCode(), 0);
    EXPECT_TRUE(TestSupport::spinUntil([&] { return model->statusLine() == AppModel::allSafeText; }, 120s))
        << model->statusLine().toStdString();
    EXPECT_FALSE(namedCut(model->uploads()));
    finishWithin(model->shutdown(), 60s);
    EXPECT_TRUE(cutInTheSettings().isEmpty());
}

// An application killed leaves its engine and the layer over it running, and a database held
// read-write with changes through them, under a name that is UTF-8 and one that is not. The next
// start stops that engine, which cuts both: each is named, by its own bytes.
TEST_F(AppModelUpstreamTest, FilesHeldReadWriteWithChangesAreNamedWhenALeftEngineIsStoppedWhateverTheirBytes)
{
    storeNewDrive();
    const auto unmount = qScopeGuard([&] {
        unmountLayered();
        if (const std::optional<pid_t> layer = layerPid())
            ::kill(*layer, SIGKILL);
    });
    Environment environment = RcloneCommand::environment(server.secrets(), RcloneCommand::obscure(passphrase));
    environment.insert(RcloneCommand::rcEnvironment(QStringLiteral("corvane"), QStringLiteral("earlier run")));
    for (auto it = environment.begin(); it != environment.end(); ++it)
        env.set(it.key().toUtf8().constData(), it.value().toUtf8());
    env.unset("AWS_CA_BUNDLE");
    const QString backing = DriveLayout::backingPath(settings.deviceID);
    for (const QString &folder : {DriveLayout::logDir(), DriveLayout::keepDir(), mountFolder, backing})
        ASSERT_TRUE(QDir().mkpath(folder));
    TestSupport::OrphanProcess earlier(
        program,
        QStringList{program} + RcloneCommand::mountArguments(settings, FreePort::find(), false, DriveEngine::fskit));
    ASSERT_TRUE(TestSupport::spinUntil([&] { return TestSupport::UpstreamEngine::isMounted(backing); }, 60s))
        << "FilesHeldReadWrite…: the earlier run's engine mounts the drive";
    // The earlier run's layer, left as the engine is (bindfs goes into the background).
    ASSERT_EQ(QProcess::execute(QStringLiteral("bindfs"),
                                {QStringLiteral("--no-allow-other"), QStringLiteral("-o"),
                                 QStringLiteral("subtype=ovra"), backing, mountFolder}),
              0);
    ASSERT_TRUE(TestSupport::spinUntil([&] { return FSKitMount::isFSKitMounted(mountFolder); }, 60s));

    const QString music = mountFolder + QStringLiteral("/Music");
    ASSERT_TRUE(QDir().mkpath(music));
    QProcess holder;
    holder.setWorkingDirectory(music);
    holder.start(QStringLiteral("/bin/bash"),
                 {QStringLiteral("-c"),
                  QStringLiteral("exec 3<>$'caf\\xe9.db' 4<>cafe.db && printf tracks >&3 && "
                                 "printf tracks >&4 && echo ready && exec sleep 600")});
    const auto stopHolder = qScopeGuard([&] { TestSupport::stopProcess(holder); });
    ASSERT_TRUE(holder.waitForStarted());
    ASSERT_TRUE(TestSupport::spinUntil([&] { return holder.readAllStandardOutput().contains("ready"); }, 60s));

    DriveEngine(DriveEngine::fskit).save(*UserDefaults::standard());
    model = AppModel::live(program);
    finishWithin(model->launch(), 90s);
    EXPECT_EQ(logs.messages(QStringLiteral("leftover")).filter(QStringLiteral("Stopping rclone left running")).size(),
              1);
    const auto named = [&] {
        QList<QByteArray> names;
        for (const UploadRow &row : model->uploads()) {
            if (const auto *problem = std::get_if<UploadRow::Problem>(&row.state);
                problem && problem->text == AppModel::cutByEngineText)
                names.append(Folders::encodeName(row.id));
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    EXPECT_TRUE(
        TestSupport::spinUntil([&] { return named() == QList<QByteArray>{"Music/cafe.db", "Music/caf\xE9.db"}; }, 60s))
        << "FilesHeldReadWrite…: " << model->statusLine().toStdString() << ", " << named().size() << " named";
    finishWithin(model->shutdown(), 60s);
    // Qt cannot name a file whose name is not UTF-8, so the temporary home's removal would
    // leave the cache's copies of it behind.
    std::error_code ignored;
    std::filesystem::remove_all(QFile::encodeName(cacheDir).toStdString(), ignored);
}

// A file closed a moment before the engine dies, its upload not done yet, is whole: a program
// that holds it read-write only to read it has cut nothing. The death names the file being
// written, and not that one.
TEST_F(AppModelUpstreamTest, AFileNotUploadedYetThatAReaderHoldsIsNotNamedWhenTheEngineDies)
{
    storeNewDrive();
    launch();
    model->windowOpened();
    ASSERT_TRUE(QDir().mkpath(mountFolder + QStringLiteral("/Music")));
    ASSERT_TRUE(TestSupport::spinUntil(
        [&] { return model->supervisor().writesInProgress() && model->supervisor().writesInProgress()->complete(); },
        60s));
    server.holdWrites(TestSupport::S3Server::Hold::beforeBody);
    const auto letGo = qScopeGuard([&] { server.holdWrites(TestSupport::S3Server::Hold::none); });
    const QString album = mountFolder + QStringLiteral("/Music/album.db");
    ASSERT_NO_FATAL_FAILURE(write(album, QByteArray(100'000, 'a')));
    ASSERT_TRUE(TestSupport::spinUntil([&] { return !server.heldWrites().isEmpty(); }, 60s)) << "no upload began";
    QFile reader(album);
    ASSERT_TRUE(reader.open(QIODevice::ReadWrite));
    ASSERT_EQ(reader.read(10), QByteArray(10, 'a'));
    QFile held(mountFolder + QStringLiteral("/held.bin"));
    ASSERT_TRUE(held.open(QIODevice::WriteOnly));
    ASSERT_EQ(held.write(QByteArray(100'000, 'h')), 100'000);
    ASSERT_TRUE(held.flush());
    ASSERT_TRUE(
        TestSupport::spinUntil([&] { return model->supervisor().filesBeingWritten() == QStringList{"held.bin"}; }, 60s))
        << model->supervisor().filesBeingWritten().join(u", ").toStdString();

    const std::optional<pid_t> engine = enginePid();
    ASSERT_TRUE(engine);
    const qsizetype restartsBefore = restartsLogged();
    ::kill(*engine, SIGKILL);
    ASSERT_TRUE(TestSupport::spinUntil([&] { return restartsLogged() > restartsBefore; }, 60s));
    server.holdWrites(TestSupport::S3Server::Hold::none);
    held.close();
    reader.close();
    const auto named = [&] { return namedAs(AppModel::cutByEngineText); };
    EXPECT_TRUE(TestSupport::spinUntil(
        [&] {
            return model->phase() == AppModelPhase{AppModelPhase::running} && named() == QStringList{"held.bin"}
            && model->statusLine() == AppModel::cutShortOneText.arg(QStringLiteral("held.bin"));
        },
        60s))
        << model->statusLine().toStdString() << "; named: " << named().join(u", ").toStdString();
    finishWithin(model->shutdown(), 60s);
}

// How the engine under the writers ends.
enum class EngineEnd {
    killedAtTheFirstBytes, // kill -9, 0.3 s after every writer wrote its first bytes
    killedMidWrite, // kill -9, 3 s after
    killedWithTheApplication, // both at once, then a start
    cacheChanged, // the application restarts it for a new cache size
    quit,
};

class AppModelCutWritesTest : public AppModelUpstreamTest, public ::testing::WithParamInterface<EngineEnd> {};

// Writers of four kinds at each end of the engine: a copy (cp, fed slowly through a pipe), a
// download tool that exits at its first error, a writer that keeps its file open, and a file
// opened read-write and only read. Every write the end cut is named, also after a restart, and
// all safe is never shown from the first write on; the file only read is never named.
TEST_P(AppModelCutWritesTest, EveryWriteTheEndCutIsNamedAndNothingElse)
{
    const EngineEnd end = GetParam();
    storeNewDrive();
    launch();
    model->windowOpened();
    QStringList shown; // every status line from the first write on
    bool writing = false;
    const auto follow = [&] {
        QObject::connect(model.get(), &AppModel::statusLineChanged, model.get(), [&] {
            if (writing)
                shown.append(model->statusLine());
        });
    };
    follow();
    const QString album = mountFolder + QStringLiteral("/Music/album.db");
    write(album, QByteArray(100'000, 'a'));
    // Folders made well before: a program that makes a folder and writes into it at once can
    // look its file up before the folder is watched, and the kernel then tells the watch
    // nothing of that file.
    ASSERT_TRUE(QDir().mkpath(mountFolder + QStringLiteral("/Docs")));
    ASSERT_TRUE(QDir().mkpath(mountFolder + QStringLiteral("/Downloads")));
    ASSERT_TRUE(TestSupport::spinUntil([&] { return allSafeAfterRefresh(); }, 60s))
        << model->statusLine().toStdString();
    // Until every folder is watched a look at the open files stands in, which cannot tell a
    // reader that opened its file read-write.
    ASSERT_TRUE(TestSupport::spinUntil(
        [&] { return model->supervisor().writesInProgress() && model->supervisor().writesInProgress()->complete(); },
        60s));

    writing = true;
    const QString slowly = QStringLiteral("while :; do head -c 500000 /dev/urandom || exit 1; sleep 0.1; done");
    const QString feed = home.filePath(QStringLiteral("feed"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(feed).constData(), 0600), 0);
    QProcess feeder;
    feeder.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), slowly + QStringLiteral(" > \"$0\""), feed});
    QProcess copy;
    copy.start(QStringLiteral("/bin/cp"), {feed, mountFolder + QStringLiteral("/Docs/cp.bin")});
    QProcess download;
    download.start(QStringLiteral("/bin/sh"),
                   {QStringLiteral("-c"), slowly + QStringLiteral(" > \"$0\""),
                    mountFolder + QStringLiteral("/Downloads/download.bin")});
    const auto stopWriters = qScopeGuard([&] {
        for (QProcess *process : {&copy, &download, &feeder})
            TestSupport::stopProcess(*process);
    });
    auto held = std::make_unique<QFile>(mountFolder + QStringLiteral("/held.bin"));
    ASSERT_TRUE(held->open(QIODevice::WriteOnly));
    ASSERT_EQ(held->write(QByteArray(100'000, 'h')), 100'000);
    ASSERT_TRUE(held->flush());
    auto reader = std::make_unique<QFile>(album);
    ASSERT_TRUE(reader->open(QIODevice::ReadWrite));
    ASSERT_EQ(reader->read(10), QByteArray(10, 'a'));
    ASSERT_TRUE(TestSupport::spinUntil(
        [&] {
            return QFileInfo(mountFolder + QStringLiteral("/Docs/cp.bin")).size() > 0
                && QFileInfo(mountFolder + QStringLiteral("/Downloads/download.bin")).size() > 0;
        },
        60s));
    if (end == EngineEnd::killedAtTheFirstBytes) {
        TestSupport::spinUntil([] { return false; }, 300ms);
    } else {
        // The watch has heard of the writes; a reader that opened its file read-write has none.
        ASSERT_TRUE(TestSupport::spinUntil(
            [&] { return model->supervisor().filesBeingWritten().contains(QStringLiteral("held.bin")); }, 60s))
            << model->statusLine().toStdString();
        EXPECT_FALSE(model->supervisor().filesBeingWritten().contains(QStringLiteral("Music/album.db")));
        TestSupport::spinUntil([] { return false; }, 3s);
    }

    const std::optional<pid_t> engine = enginePid();
    ASSERT_TRUE(engine);
    const qsizetype restartsBefore = restartsLogged();
    switch (end) {
    case EngineEnd::killedAtTheFirstBytes:
    case EngineEnd::killedMidWrite:
        ::kill(*engine, SIGKILL);
        ASSERT_TRUE(TestSupport::spinUntil([&] { return restartsLogged() > restartsBefore; }, 60s));
        break;
    case EngineEnd::killedWithTheApplication:
        ::kill(*engine, SIGKILL);
        model.reset();
        break;
    case EngineEnd::cacheChanged:
        // Room for a larger cache whatever the machine's disk holds.
        AppModelTestAccess::hooks(*model).freeDiskBytes = [] { return qint64(100'000'000'000); };
        finishWithin(model->changeCache(6), 120s);
        break;
    case EngineEnd::quit:
        finishWithin(model->shutdown(), 60s);
        model.reset();
        break;
    }
    // The writers that stop at their first error do; the others close their files now.
    ASSERT_TRUE(TestSupport::spinUntil(
        [&] { return copy.state() == QProcess::NotRunning && download.state() == QProcess::NotRunning; }, 60s))
        << "the copy and the download stop at the error";
    held.reset();
    reader.reset();

    const QString cause = end == EngineEnd::quit ? AppModel::cutByQuitText : AppModel::cutByEngineText;
    const auto named = [&] { return namedAs(cause); };
    const auto allNamed = [&] {
        return named() == QStringList{"Docs/cp.bin", "Downloads/download.bin", "held.bin"}
        && model->statusLine() == AppModel::cutShortManyText.arg(3);
    };
    for (const bool restarted : {false, true}) {
        SCOPED_TRACE(restarted ? "after a restart" : "at once");
        if (!model) {
            launch();
            follow();
        }
        EXPECT_TRUE(TestSupport::spinUntil(
            [&] { return model->phase() == AppModelPhase{AppModelPhase::running} && allNamed(); }, 60s))
            << model->statusLine().toStdString() << "; named: " << named().join(u", ").toStdString();
        if (!restarted) {
            finishWithin(model->shutdown(), 60s);
            model.reset();
        }
    }
    EXPECT_FALSE(shown.contains(AppModel::allSafeText)) << shown.join(u'|').toStdString();
    finishWithin(model->shutdown(), 60s);
}

std::string engineEndName(const ::testing::TestParamInfo<EngineEnd> &info)
{
    static const char *const names[] = {"KilledAtTheFirstBytes", "KilledMidWrite", "KilledWithTheApplication",
                                        "CacheChanged", "Quit"};
    return names[int(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Ends, AppModelCutWritesTest,
                         ::testing::Values(EngineEnd::killedAtTheFirstBytes, EngineEnd::killedMidWrite,
                                           EngineEnd::killedWithTheApplication, EngineEnd::cacheChanged,
                                           EngineEnd::quit),
                         engineEndName);

TEST_F(AppModelUpstreamTest, CopyAllStopsMidFileAndGoesOnToEveryFileByteForByte)
{
    const std::map<QString, QByteArray> source = putDriveWithALargeFile();
    model = AppModel::live(program);
    EXPECT_EQ(finishWithin(model->driveSize(), 60s), qint64(12 * 200'000 + largeSize));
    copySlowly();

    // Stopped with the large file half written; the window may close meanwhile: the run goes on.
    const QString chosen = home.filePath(QStringLiteral("chosen"));
    QDir().mkpath(chosen);
    CopyAllRun &run = model->copyAllRun();
    const QString target = AppModel::copyFolder(chosen);
    bool stopped = false;
    std::optional<qint64> sizeWhenStopped;
    const QMetaObject::Connection stopper = QObject::connect(&run, &CopyAllRun::changed, [&] {
        if (intoTheLargeFile(run) && !stopped) {
            stopped = true;
            sizeWhenStopped = sizeOfCopy(chosen, largePath.mid(1));
            run.stop();
        }
    });
    ASSERT_TRUE(run.start(chosen));
    finishWithin(run.ended(), 60s);
    QObject::disconnect(stopper);
    ASSERT_TRUE(stopped);
    ASSERT_TRUE(sizeWhenStopped.has_value()) << "the large file was being written";
    EXPECT_LT(*sizeWhenStopped, largeSize) << "stopped in the middle of the large file";
    EXPECT_EQ(run.outcome(), CopyAllRun::Outcome::stopped);
    EXPECT_EQ(run.message(), CopyAllRun::stoppedText);
    EXPECT_FALSE(QFileInfo::exists(target + largePath)) << "the file cut short is gone";

    AppModelTestAccess::hooks(*model).copyAll = AppModelHooks::live(program).copyAll;
    ASSERT_TRUE(run.start(chosen));
    finishWithin(run.ended(), 120s);
    EXPECT_EQ(run.outcome(), CopyAllRun::Outcome::finished) << run.message().value_or(QString()).toStdString();
    ASSERT_TRUE(run.progress().has_value());
    EXPECT_TRUE(files(target) == source) << "every file, byte for byte";
}

TEST_F(AppModelUpstreamTest, QuittingMidCopyLeavesNoFileCutShortForTheNextCopy)
{
    // Copying needs no running drive.
    const std::map<QString, QByteArray> source = putDriveWithALargeFile();
    const QString mineName = QStringLiteral("Folder 1/file 4.bin");
    const QByteArray mine("the person's own, saved there before the copy\n");
    const struct {
        const char *name;
        // The copy's engine answers nothing at the quit, as one blocked on a hung destination
        // would, frozen as a file begins: long before the copy next asks it how far it got.
        bool frozen;
    } cases[] = {{"engine answering", false}, {"engine frozen as a file begins", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        model = AppModel::live(program);
        copySlowly();
        const QString chosen = home.filePath(QString::fromUtf8(c.name));
        const QString target = AppModel::copyFolder(chosen);
        write(target + u'/' + mineName, mine);
        CopyAllRun &run = model->copyAllRun();
        // The drive's files seen anywhere in the chosen folder, wherever the copy writes them.
        const auto begun = [&] {
            QSet<QString> names;
            QDirIterator it(chosen, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
            while (it.hasNext()) {
                const std::optional<QString> name =
                    TestSupport::copyOf(QDir(chosen).relativeFilePath(it.next()),
                                        [&](const QString &tail) { return source.count(tail) > 0; });
                if (name && *name != mineName)
                    names.insert(*name);
            }
            return names;
        };
        ASSERT_TRUE(run.start(chosen));
        pid_t engine = 0;
        // A frozen engine left behind by a failure here must not outlive the test.
        const auto release = qScopeGuard([&engine] {
            if (engine > 0 && ::kill(engine, 0) == 0)
                ::kill(engine, SIGKILL);
        });
        if (c.frozen) {
            // Past the first report, the moment a file appears that was not there before.
            ASSERT_TRUE(TestSupport::spinUntil([&] { return run.progress() || !run.isRunning(); }, 60s));
            const QSet<QString> before = begun();
            ASSERT_TRUE(TestSupport::spinUntil(
                [&] {
                    if (!run.isRunning())
                        return true;
                    if (!(begun() - before).isEmpty()) {
                        engine = copyEnginePid();
                        return engine <= 0 || ::kill(engine, SIGSTOP) == 0;
                    }
                    return false;
                },
                60s));
            ASSERT_TRUE(run.isRunning());
            ASSERT_GT(engine, 0);
        } else {
            ASSERT_TRUE(TestSupport::spinUntil([&] { return intoTheLargeFile(run) || !run.isRunning(); }, 60s));
            ASSERT_TRUE(run.isRunning());
            const std::optional<qint64> size = sizeOfCopy(chosen, largePath.mid(1));
            ASSERT_TRUE(size) << "the large file is being written";
            EXPECT_LT(*size, largeSize) << "quitting in the middle of the large file";
            engine = copyEnginePid();
            ASSERT_GT(engine, 0);
        }

        // Once shutdown returns, the process exits: nothing of the copy may be left to do by then.
        finishWithin(model->shutdown(), 60s);
        EXPECT_FALSE(run.isRunning());
        EXPECT_EQ(run.outcome(), CopyAllRun::Outcome::stopped);
        for (const auto &[name, contents] : files(target)) {
            if (name == mineName)
                EXPECT_EQ(contents, mine);
            else
                EXPECT_TRUE(source.count(name) && source.at(name) == contents) << name.toStdString() << " is cut short";
        }
        model.reset();

        model = AppModel::live(program);
        CopyAllRun &again = model->copyAllRun();
        ASSERT_TRUE(again.start(chosen));
        finishWithin(again.ended(), 120s);
        EXPECT_EQ(again.outcome(), CopyAllRun::Outcome::finished) << again.message().value_or(QString()).toStdString();
        std::map<QString, QByteArray> expected = source;
        expected[mineName] = mine;
        EXPECT_TRUE(files(target) == expected) << "the next copy completes every file, the person's own stays";
        model.reset();
    }
}

// The application cut off mid-copy (killed, the power gone) leaves the copy's folder beside the
// destination with a file cut short in it, and the copy's destination in the user defaults:
// the next start clears that folder.
TEST_F(AppModelUpstreamTest, WhatACopyCutOffWithTheApplicationLeftIsClearedAtTheNextStart)
{
    putDriveWithALargeFile();
    saveSettings();
    model = AppModel::live(program);
    copySlowly();
    const QString chosen = home.filePath(QStringLiteral("chosen"));
    const QString target = AppModel::copyFolder(chosen);
    const QString key = QString::fromLatin1(AppModel::copyAllDestinationKey);
    CopyAllRun &run = model->copyAllRun();
    ASSERT_TRUE(run.start(chosen));
    ASSERT_TRUE(TestSupport::spinUntil([&] { return intoTheLargeFile(run) || !run.isRunning(); }, 60s));
    ASSERT_TRUE(run.isRunning());

    // What a cut-off copy leaves, kept as it is now: the folder beside the destination and the
    // defaults file on disk, which holds the destination.
    const QString staging = copyStaging(chosen);
    ASSERT_FALSE(staging.isEmpty());
    ASSERT_TRUE(sizeOfCopy(chosen, largePath.mid(1)) < largeSize) << "the large file is cut short in it";
    const QString kept = home.filePath(QStringLiteral("kept"));
    ASSERT_EQ(QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), staging, kept}), 0);
    EXPECT_EQ(UserDefaults(UserDefaults::standard()->path()).string(key), target);

    finishWithin(model->shutdown(), 60s);
    model.reset();
    EXPECT_FALSE(QFileInfo::exists(staging)) << "a quit clears it";
    EXPECT_FALSE(UserDefaults::standard()->contains(key)) << "and forgets the destination";

    ASSERT_EQ(QProcess::execute(QStringLiteral("mv"), {kept, staging}), 0);
    UserDefaults::standard()->set(key, target);
    ASSERT_NO_FATAL_FAILURE(launch());
    EXPECT_TRUE(TestSupport::spinUntil(
        [&] { return !QFileInfo::exists(staging) && !UserDefaults::standard()->contains(key); }, 60s))
        << "WhatACopyCutOffWithTheApplicationLeftIsClearedAtTheNextStart: the folder is still there";
    EXPECT_EQ(QDir(chosen).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{AppModel::copyFolderName});

    // A folder of the person's by that name is theirs: the copy says it is in the way.
    write(staging + QStringLiteral("/mine.txt"), "mine");
    CopyAllRun &again = model->copyAllRun();
    ASSERT_TRUE(again.start(chosen));
    finishWithin(again.ended(), 60s);
    EXPECT_EQ(again.outcome(), CopyAllRun::Outcome::failed);
    EXPECT_EQ(again.message(), CopyAllFiles::stagingInTheWayText(staging));
    EXPECT_EQ(QDir(staging).entryList(QDir::Files), QStringList{QStringLiteral("mine.txt")});
}

// A second copy of the application, started while the first copies the drive into a folder, is
// refused the drive and leaves that copy alone: its folder of unfinished files and the destination
// in the shared settings stay as they are, and the copy goes on to every file.
TEST_F(AppModelUpstreamTest, ASecondCopyLeavesTheFirstCopysCopyOfTheDriveAlone)
{
    const std::map<QString, QByteArray> source = putDriveWithALargeFile();
    saveSettings();
    ASSERT_NO_FATAL_FAILURE(launch());
    copySlowly();
    const QString chosen = home.filePath(QStringLiteral("chosen"));
    const QString target = AppModel::copyFolder(chosen);
    const QString key = QString::fromLatin1(AppModel::copyAllDestinationKey);
    CopyAllRun &run = model->copyAllRun();
    ASSERT_TRUE(run.start(chosen));
    ASSERT_TRUE(TestSupport::spinUntil([&] { return intoTheLargeFile(run) || !run.isRunning(); }, 60s));
    ASSERT_TRUE(run.isRunning());
    const QString staging = copyStaging(chosen);
    ASSERT_FALSE(staging.isEmpty());
    // The folder itself, not one made again by the name: its device and inode, and what is in it.
    const auto folder = [&] {
        struct stat status{};
        if (::stat(QFile::encodeName(staging).constData(), &status) != 0)
            return std::string("gone");
        return QStringLiteral("%1:%2 %3")
            .arg(status.st_dev)
            .arg(status.st_ino)
            .arg(QDir(staging).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).join(u' '))
            .toStdString();
    };
    const std::string before = folder();
    // Held while the second copy runs, however long it takes to start: the first copy must still
    // be going when it has gone.
    const pid_t copyEngine = copyEnginePid();
    ASSERT_GT(copyEngine, 0);
    ASSERT_EQ(::kill(copyEngine, SIGSTOP), 0);
    auto resume = qScopeGuard([copyEngine] { ::kill(copyEngine, SIGCONT); });

    {
        const std::unique_ptr<AppModel> second = AppModel::live(program);
        finishWithin(second->launch(), 90s);
        EXPECT_EQ(second->phase(), AppModelPhase::makeProblem(MountFolder::inUseText(settings.driveName)));
        finishWithin(AppModelTestAccess::copyLeftBehindCleared(*second), 60s);
        finishWithin(second->shutdown(), 60s);
    }
    EXPECT_EQ(folder(), before) << "the copy's folder of unfinished files was removed";
    EXPECT_EQ(UserDefaults(UserDefaults::standard()->path()).string(key).value_or(QString()).toStdString(),
              target.toStdString());
    ASSERT_TRUE(run.isRunning());
    resume.dismiss();
    ASSERT_EQ(::kill(copyEngine, SIGCONT), 0);
    finishWithin(run.ended(), 120s);
    EXPECT_EQ(run.outcome(), CopyAllRun::Outcome::finished) << run.message().value_or(QString()).toStdString();
    EXPECT_TRUE(files(target) == source) << "every file, byte for byte";
}

TEST_F(AppModelUpstreamTest, SettingsChangesKeysAndSignOutOnARunningDrive)
{
    storeNewDrive();
    launch();
    model->windowOpened();
    write(mountFolder + QStringLiteral("/notes.txt"), "kept across renames\n");
    ASSERT_TRUE(TestSupport::spinUntil(
        [&] {
            return model->pendingUploads() == 0
                && rclone({QStringLiteral("lsf"), QStringLiteral("drivecrypt:Drive")}).stdoutBytes == "notes.txt\n";
        },
        60s));

    // A bigger cache: stored, and the drive comes back. The room for it is this disk's free
    // space, which other work on the machine changes; the test gives it plenty.
    AppModelTestAccess::hooks(*model).freeDiskBytes = [] { return qint64(100'000'000'000); };
    ASSERT_TRUE(model->canChangeCache());
    finishWithin(model->changeCache(6), 90s);
    ASSERT_TRUE(TestSupport::spinUntil([&] { return TestSupport::UpstreamEngine::isMounted(mountFolder); }, 120s));
    EXPECT_EQ(DriveSettings::load(*UserDefaults::standard())->cacheGB, 6);
    EXPECT_EQ(model->phase(), AppModelPhase{AppModelPhase::running});

    // Renamed while running: the new folder is the mount, the old one is not, the file is there.
    finishWithin(model->renameDrive(QStringLiteral("Work")), 120s);
    const QString renamed = DriveLayout::mountPath(QStringLiteral("Work"));
    EXPECT_TRUE(TestSupport::UpstreamEngine::isMounted(renamed));
    EXPECT_FALSE(TestSupport::UpstreamEngine::isMounted(mountFolder));
    EXPECT_TRUE(QDir(mountFolder).isEmpty()) << "nothing left behind in the old folder";
    EXPECT_EQ(DriveSettings::load(*UserDefaults::standard())->driveName, QStringLiteral("Work"));
    {
        QFile notes(renamed + QStringLiteral("/notes.txt"));
        ASSERT_TRUE(notes.open(QIODevice::ReadOnly));
        EXPECT_EQ(notes.readAll(), "kept across renames\n");
    }
    mountFolder = renamed;

    // New storage whose drive another passphrase made: refused, nothing changes.
    TestSupport::S3Server other;
    ASSERT_TRUE(other.start()) << other.output().toStdString();
    finishWithin(DriveConnection(QStandardPaths::findExecutable(QStringLiteral("rclone")))
                     .prepareNewDrive(QStringLiteral("another passphrase entirely"), other.secrets()),
                 60s);
    try {
        finishWithin(model->replaceStorageKeys(other.secrets(), std::nullopt), 90s);
        ADD_FAILURE() << "the stored passphrase doesn't open that drive";
    } catch (const AppModelError &error) {
        EXPECT_EQ(error.message, QStringLiteral("Your passphrase doesn't open the drive in that storage."));
    }
    EXPECT_EQ(finishWithin(store.load(), 30s)->first, server.secrets());
    EXPECT_FALSE(model->isChangingDrive());

    // Signing out: keys gone, local folders gone, the empty mount folder too.
    const DriveLocalData local = AppModelHooks::live(program).localData(*model->settings());
    const std::optional<SignOutStep> last = finishWithin(model->signOut(false), 120s);
    ASSERT_EQ(last, SignOutStep{SignOutStep::done}) << model->statusLine().toStdString();
    EXPECT_EQ(finishWithin(store.load(), 30s), std::nullopt);
    for (const QString &folder : {local.cache, local.logs, local.keep, local.mountFolder})
        EXPECT_FALSE(QFileInfo::exists(folder)) << folder.toStdString();
    EXPECT_EQ(model->phase(), AppModelPhase{AppModelPhase::needsSetup});
    EXPECT_FALSE(UserDefaults::standard()->contains(QStringLiteral("driveSettings")));
    EXPECT_EQ(rclone({QStringLiteral("cat"), QStringLiteral("drivecrypt:Drive/notes.txt")}).stdoutBytes,
              "kept across renames\n")
        << "the files in the bucket stay";
}

// A settings change that restarts the drive while the rescue's copy is held up in a frozen
// drive: the change waits for the rescue no longer than its own bound, and its stop ends the
// frozen engine; it never waits until the health check gives up on the engine (about 1.5
// minutes, which this test's limit allows, so that such a wait shows as a restart).
TEST_F(AppModelUpstreamTest, ASettingsChangeBesideARescueHeldUpInAFrozenDriveEndsTheEngineItself)
{
    storeNewDrive();
    launchLayered();
    // The storage takes no upload until the application and its engine have died.
    server.holdWrites(TestSupport::S3Server::Hold::beforeBody);
    write(mountFolder + QStringLiteral("/pending.txt"), "written just before the power went\n");
    unmountLayered();
    server.holdWrites(TestSupport::S3Server::Hold::none);
    ASSERT_TRUE(VFSCacheScan::hasUnuploadedFiles(cacheDir));
    const auto unmount = qScopeGuard([&] { unmountLayered(); });

    // The production rescue, whose first copy freezes the engine first: the copy then waits in
    // the frozen drive.
    model = AppModel::live(program);
    const auto frozen = std::make_shared<std::atomic<pid_t>>(0);
    const CacheRecovery::Copier freezing = [this, frozen](const std::filesystem::path &source,
                                                          const std::filesystem::path &target,
                                                          const std::function<bool()> &goOn) {
        if (*frozen == 0) {
            if (const std::optional<pid_t> engine = enginePid(); engine && ::kill(*engine, SIGSTOP) == 0)
                *frozen = *engine;
        }
        CacheRecovery::fileCopier(source, target, goOn);
    };
    AppModelTestAccess::hooks(*model).recoverCache =
        [this, freezing](RCClient rc, DriveSettings, StorageSecrets, std::set<std::string> folders,
                         CacheRecovery::Rescued rescued, CancelToken token) -> QCoro::Task<> {
        const CacheRecovery::ActiveName active = [rc](CancelToken token) -> QCoro::Task<std::optional<std::string>> {
            QStringList names;
            try {
                names = co_await rc.vfsList(token);
            } catch (const CancelledError &) {
                throw;
            } catch (const std::exception &) {
                // Not answering yet: no active cache.
            }
            co_return CacheRecovery::activeFolder(names);
        };
        try {
            co_await CacheRecovery::recoverWhenMounted(cacheDir, std::move(folders), {}, mountFolder, 60, active,
                                                       CacheRecovery::isDriveMounted, freezing, {}, std::move(rescued),
                                                       liveSleep(), token);
        } catch (const CancelledError &) {
        }
    };
    AppModelTestAccess::hooks(*model).freeDiskBytes = [] { return qint64(100'000'000'000); };
    finishWithin(model->launch(), 90s);
    ASSERT_EQ(model->phase(), AppModelPhase{AppModelPhase::running}) << model->statusLine().toStdString();
    ASSERT_TRUE(TestSupport::spinUntil([&] { return *frozen != 0; }, 120s)) << "the rescue began its copy";
    // On a loaded machine the health check may give up on an engine slow to start, before.
    const auto givingUp = [&] {
        return logs.messages(QStringLiteral("supervisor")).filter(QStringLiteral("did not answer (3/")).size();
    };
    const qsizetype givenUpBefore = givingUp();
    finishWithin(model->changeCache(6), 180s);
    EXPECT_EQ(givingUp(), givenUpBefore) << "the change's own stop ended the frozen engine, not the health check";
    EXPECT_TRUE(ProcessListing::hasEnded(*frozen));
    EXPECT_EQ(model->phase(), AppModelPhase{AppModelPhase::running}) << model->statusLine().toStdString();
    EXPECT_EQ(DriveSettings::load(*UserDefaults::standard())->cacheGB, 6);
    finishWithin(model->shutdown(), 60s);
}

// "Sign Out" pressed while a program still writes a file of the drive: the run says so, and
// nothing is stopped and nothing cut until the person chooses; cancelled, the writer goes on to
// its end; asked again, the sign-out goes on once the file is closed and uploaded.
TEST_F(AppModelUpstreamTest, ASignOutWhileAFileIsBeingSavedStopsAndCutsNothingUntilThePersonChooses)
{
    storeNewDrive();
    launch();
    model->windowOpened();
    ASSERT_TRUE(TestSupport::spinUntil([&] { return isWatched(); }, 60s)) << "the drive is watched";
    const QByteArray part(1'000'000, 'r');
    const auto writePart = [&](QFile &writer) {
        ASSERT_EQ(writer.write(part), part.size());
        ASSERT_TRUE(writer.flush());
    };
    const auto inStorage = [&](const QString &name, qsizetype size) {
        return rclone({QStringLiteral("cat"), QStringLiteral("drivecrypt:Drive/") + name}).stdoutBytes.size() == size;
    };

    QFile writer(mountFolder + QStringLiteral("/Report.odt"));
    ASSERT_TRUE(writer.open(QIODevice::WriteOnly));
    writePart(writer);
    QCoro::Task<std::optional<SignOutStep>> cancelled = model->signOut(false);
    const SignOutStep savingReport = SignOutStep::saving(1, 0, QStringList{QStringLiteral("Report.odt")});
    ASSERT_TRUE(TestSupport::spinUntil([&] { return model->signOutStep() == savingReport; }, 60s))
        << (model->signOutStep() ? model->signOutStep()->text().toStdString() : "no step");
    writePart(writer);
    EXPECT_EQ(model->supervisor().state().kind, SupervisorState::running) << "nothing stopped";
    EXPECT_TRUE(TestSupport::UpstreamEngine::isMounted(mountFolder));
    model->cancelSignOut();
    EXPECT_EQ(finishWithin(std::move(cancelled), 60s), SignOutStep{SignOutStep::cancelled});
    writePart(writer);
    writer.close();
    EXPECT_EQ(writer.error(), QFileDevice::NoError) << writer.errorString().toStdString();
    EXPECT_TRUE(TestSupport::spinUntil([&] { return inStorage(QStringLiteral("Report.odt"), 3 * part.size()); }, 60s));
    for (const UploadRow &row : model->uploads())
        EXPECT_FALSE(std::holds_alternative<UploadRow::Problem>(row.state)) << row.name.toStdString();
    EXPECT_TRUE(finishWithin(store.load(), 30s).has_value());

    // Asked again while another file is written: it goes on once that one is closed.
    QFile second(mountFolder + QStringLiteral("/Notes.odt"));
    ASSERT_TRUE(second.open(QIODevice::WriteOnly));
    writePart(second);
    QCoro::Task<std::optional<SignOutStep>> signingOut = model->signOut(false);
    ASSERT_TRUE(TestSupport::spinUntil(
        [&] { return model->signOutStep() == SignOutStep::saving(1, 0, QStringList{QStringLiteral("Notes.odt")}); },
        60s));
    writePart(second);
    second.close();
    EXPECT_EQ(second.error(), QFileDevice::NoError) << second.errorString().toStdString();
    EXPECT_EQ(finishWithin(std::move(signingOut), 120s), SignOutStep{SignOutStep::done})
        << model->statusLine().toStdString();
    EXPECT_FALSE(model->signOutDiscardedFiles());
    EXPECT_TRUE(inStorage(QStringLiteral("Notes.odt"), 2 * part.size())) << "uploaded whole before the stop";
}

// Over an engine that does not answer, the sign-out says at once what the file watch knows, that
// a file is being saved, rather than one file still to upload.
TEST_F(AppModelUpstreamTest, ASignOutOverAFrozenEngineSaysAFileIsBeingSaved)
{
    storeNewDrive();
    launch();
    model->windowOpened();
    ASSERT_TRUE(TestSupport::spinUntil([&] { return isWatched(); }, 60s)) << "the drive is watched";
    QFile writer;
    ASSERT_NO_FATAL_FAILURE(startWriting(writer, 1'000'000));
    // The engine the supervisor started over the drive's cache.
    std::vector<ProcessHandle> engines;
    for (const QString &pid : QDir(QStringLiteral("/proc")).entryList({QStringLiteral("[0-9]*")}, QDir::Dirs)) {
        QFile cmdline(QStringLiteral("/proc/") + pid + QStringLiteral("/cmdline"));
        if (!cmdline.open(QIODevice::ReadOnly))
            continue;
        QStringList arguments;
        for (const QByteArray &each : cmdline.readAll().split('\0'))
            arguments << QString::fromLocal8Bit(each);
        if (LeftoverDrive::cacheDirArgument(arguments) == cacheDir)
            if (std::optional<ProcessHandle> engine = ProcessHandle::open(pid.toInt()))
                engines.push_back(std::move(*engine));
    }
    ASSERT_FALSE(engines.empty()) << "no engine over " << cacheDir.toStdString();
    // Thawed also when the test fails, so that the engine can be stopped.
    const auto thaw = qScopeGuard([&engines] {
        for (const ProcessHandle &engine : engines)
            engine.signal(SIGCONT);
    });
    for (const ProcessHandle &engine : engines)
        ASSERT_TRUE(engine.signal(SIGSTOP));

    QCoro::Task<std::optional<SignOutStep>> signingOut = model->signOut(false);
    ASSERT_TRUE(TestSupport::spinUntil([&] { return model->signOutStep().has_value(); }, 60s));
    // Said at once, before the engine fails to answer for its queue, which is not counted.
    EXPECT_EQ(model->signOutStep(), SignOutStep::saving(1, std::nullopt, QStringList{QStringLiteral("Report.odt")}))
        << model->signOutStep()->text().toStdString();
    model->cancelSignOut();
    for (const ProcessHandle &engine : engines)
        engine.signal(SIGCONT);
    EXPECT_EQ(finishWithin(std::move(signingOut), 120s), SignOutStep{SignOutStep::cancelled});
    writer.close();
    EXPECT_EQ(writer.error(), QFileDevice::NoError) << writer.errorString().toStdString();
    finishWithin(model->shutdown(), 60s);
}

// The storage out of reach: three files saved and closed wait to upload while a program still
// writes a fourth. The sign-out counts both, so that the question names both; agreeing to cut
// the open file alone leaves the run waiting for the closed ones, which upload once the storage
// answers again.
TEST_F(AppModelUpstreamTest, AForcedSignOutCutsOnlyWhatWasAgreedAndWaitsForTheClosedFiles)
{
    storeNewDrive();
    launch();
    model->windowOpened();
    ASSERT_TRUE(TestSupport::spinUntil([&] { return isWatched(); }, 60s)) << "the drive is watched";
    const auto letGo = qScopeGuard([&] { server.holdWrites(TestSupport::S3Server::Hold::none); });
    const QStringList closed{QStringLiteral("one.txt"), QStringLiteral("two.txt"), QStringLiteral("three.txt")};
    QFile writer;
    ASSERT_NO_FATAL_FAILURE(saveBesideAWriter(closed, writer));

    QCoro::Task<std::optional<SignOutStep>> signingOut = model->signOut(false);
    const auto stepText = [&] { return model->signOutStep() ? model->signOutStep()->text().toStdString() : "none"; };
    ASSERT_TRUE(TestSupport::spinUntil(
        [&] {
            const std::optional<SignOutStep> &step = model->signOutStep();
            return step && step->kind == SignOutStep::savingFiles && step->count == 1 && step->uploads >= 1;
        },
        60s))
        << stepText() << ", " << (model->signOutStep() ? model->signOutStep()->uploads : -1) << " waiting";
    EXPECT_TRUE(model->signOutPendingKnown());

    // Agreed to cut the file being saved, and nothing else.
    model->requestForceSignOut(SignOutForce{.cut = 1});
    ASSERT_TRUE(TestSupport::spinUntil(
        [&] { return model->signOutStep() && model->signOutStep()->kind == SignOutStep::waitingForUploads; }, 60s))
        << stepText();
    EXPECT_EQ(model->supervisor().state().kind, SupervisorState::running) << "stopped with files waiting";
    EXPECT_TRUE(TestSupport::UpstreamEngine::isMounted(mountFolder));
    model->cancelSignOut();
    EXPECT_EQ(finishWithin(std::move(signingOut), 60s), SignOutStep{SignOutStep::cancelled});
    EXPECT_TRUE(finishWithin(store.load(), 30s).has_value());

    writer.close();
    server.holdWrites(TestSupport::S3Server::Hold::none);
    for (const QString &name : closed) {
        EXPECT_TRUE(TestSupport::spinUntil(
            [&] {
                return rclone({QStringLiteral("cat"), QStringLiteral("drivecrypt:Drive/") + name}).stdoutBytes
                    == name.toUtf8() + '\n';
            },
            120s))
            << name.toStdString() << " never reached the storage";
    }
    finishWithin(model->shutdown(), 60s);
}

// What "Sign Out Anyway" agrees to, answered while the run shows `step`, as the sheet asks it:
// the files it counts and names, uploads it could not count taken as they come.
SignOutForce answerTo(const SignOutStep &step)
{
    if (step.kind == SignOutStep::savingFiles)
        return {.cut = step.count, .discard = step.counted ? step.uploads : SignOutForce::any, .files = step.files};
    return {.discard = step.counted ? step.count : SignOutForce::any, .files = step.files};
}

// Three files saved wait to upload while a program still writes a fourth; the person agrees to
// lose all four. Then the three upload and another file is closed: fewer files wait than were
// agreed, but not ones agreed. The run waits for that file rather than deleting it, and once it
// has uploaded signs out, cutting only the file the person agreed to cut.
TEST_F(AppModelUpstreamTest, AForcedSignOutDeletesOnlyTheFilesItsQuestionNamed)
{
    storeNewDrive();
    launchLayered();
    const auto unmount = qScopeGuard([&] { unmountLayered(); });
    // The run's pauses end when the test says so, so that the files change between two of its
    // looks; every other wait of the model is as it is.
    TestSupport::ManualSleeps pauses;
    {
        const Sleep live = liveSleep();
        AppModelTestAccess::hooks(*model).sleep = [live, paused = pauses.sleep()](std::chrono::milliseconds duration,
                                                                                   CancelToken token) {
            return duration == AppModel::signOutPause ? paused(duration, token) : live(duration, token);
        };
    }
    const auto inStorage = [&](const QString &name, const QByteArray &contents) {
        return rclone({QStringLiteral("cat"), QStringLiteral("drivecrypt:Drive/") + name}).stdoutBytes == contents;
    };
    const auto letGo = qScopeGuard([&] { server.holdWrites(TestSupport::S3Server::Hold::none); });
    const QStringList closed{QStringLiteral("a.txt"), QStringLiteral("b.txt"), QStringLiteral("c.txt")};
    QFile writer;
    ASSERT_NO_FATAL_FAILURE(saveBesideAWriter(closed, writer));

    QCoro::Task<std::optional<SignOutStep>> signingOut = model->signOut(false);
    const QStringList asked{QStringLiteral("Report.odt"), QStringLiteral("a.txt"), QStringLiteral("b.txt"),
                            QStringLiteral("c.txt")};
    const auto stepText = [&] { return model->signOutStep() ? model->signOutStep()->text().toStdString() : "none"; };
    ASSERT_TRUE(TestSupport::spinUntil(
        [&] {
            pauses.release(AppModel::signOutPause);
            return model->signOutStep() == SignOutStep::saving(1, 3, asked);
        },
        60s))
        << stepText();
    // Answered while the run pauses after showing it.
    ASSERT_TRUE(TestSupport::spinUntil([&] { return pauses.waiting(AppModel::signOutPause) == 1; }, 60s));
    model->requestForceSignOut(answerTo(*model->signOutStep()));

    // The three upload, and another file is closed that cannot upload yet.
    server.holdWrites(TestSupport::S3Server::Hold::none);
    for (const QString &name : closed)
        ASSERT_TRUE(TestSupport::spinUntil([&] { return inStorage(name, name.toUtf8() + '\n'); }, 120s))
            << name.toStdString() << " never reached the storage";
    server.holdWrites(TestSupport::S3Server::Hold::beforeBody);
    write(mountFolder + QStringLiteral("/late.txt"), "closed after the answer\n");
    ASSERT_TRUE(TestSupport::spinUntil(
        [&] {
            return VFSCacheScan::unuploadedFiles(cacheDir)
                == QStringList{QStringLiteral("Report.odt"), QStringLiteral("late.txt")};
        },
        60s))
        << "the engine's cache holds the late file and the one being written, and nothing else";

    pauses.release(AppModel::signOutPause);
    ASSERT_TRUE(TestSupport::spinUntil(
        [&] {
            const std::optional<SignOutStep> &step = model->signOutStep();
            return !step || step->kind != SignOutStep::savingFiles;
        },
        60s))
        << stepText();
    const std::optional<SignOutStep> waiting = model->signOutStep();
    ASSERT_TRUE(waiting && waiting->kind == SignOutStep::waitingForUploads) << stepText();
    EXPECT_TRUE(waiting->files && waiting->files->contains(QStringLiteral("late.txt")));
    EXPECT_EQ(model->supervisor().state().kind, SupervisorState::running) << "stopped with a file nobody named";
    EXPECT_TRUE(finishWithin(store.load(), 30s).has_value());

    // Once it has uploaded, the run goes on, as agreed.
    server.holdWrites(TestSupport::S3Server::Hold::none);
    EXPECT_TRUE(TestSupport::spinUntil(
        [&] {
            pauses.release(AppModel::signOutPause);
            return signingOut.isReady();
        },
        120s))
        << stepText();
    EXPECT_EQ(finishWithin(std::move(signingOut), 60s), SignOutStep{SignOutStep::done});
    EXPECT_TRUE(model->signOutDiscardedFiles()) << "the file being written was cut";
    EXPECT_TRUE(inStorage(QStringLiteral("late.txt"), "closed after the answer\n"));
    for (const QString &name : closed)
        EXPECT_TRUE(inStorage(name, name.toUtf8() + '\n')) << name.toStdString();
    writer.close();
}

// A program writes a file and the engine freezes; the person signs out, and agrees at once to
// lose the file being saved and whatever waits to upload, which can't be counted. The run then
// stops the frozen engine itself and signs out: it neither waits until the health check gives up
// on the engine nor refuses for the file it was agreed to cut.
TEST_F(AppModelUpstreamTest, SignOutAnywayBesideAFrozenEngineEndsAsAgreed)
{
    storeNewDrive();
    launchLayered();
    const auto unmount = qScopeGuard([&] { unmountLayered(); });
    QFile writer;
    ASSERT_NO_FATAL_FAILURE(startWriting(writer, 1'000'000));
    const std::optional<pid_t> engine = enginePid();
    ASSERT_TRUE(engine);
    const auto thaw = qScopeGuard([&] { ::kill(*engine, SIGCONT); });
    ASSERT_TRUE(TestSupport::freezeProcess(*engine));
    const auto givingUp = [&] {
        return logs.messages(QStringLiteral("supervisor")).filter(QStringLiteral("did not answer (3/")).size();
    };
    const qsizetype givenUpBefore = givingUp();

    QList<SignOutStep> steps;
    QObject::connect(model.get(), &AppModel::signOutStepChanged, model.get(), [&] {
        if (model->signOutStep())
            steps << *model->signOutStep();
    });
    QCoro::Task<std::optional<SignOutStep>> signingOut = model->signOut(false);
    ASSERT_TRUE(TestSupport::spinUntil([&] { return model->signOutStep().has_value(); }, 60s));
    const SignOutStep asked = *model->signOutStep();
    ASSERT_EQ(asked, SignOutStep::saving(1, std::nullopt, QStringList{QStringLiteral("Report.odt")}))
        << asked.text().toStdString();
    model->requestForceSignOut(answerTo(asked));
    EXPECT_EQ(finishWithin(std::move(signingOut), 180s), SignOutStep{SignOutStep::done})
        << model->statusLine().toStdString();
    EXPECT_TRUE(model->signOutDiscardedFiles());
    EXPECT_EQ(givingUp(), givenUpBefore) << "the sign-out's stop ended the frozen engine, not the health check";
    EXPECT_TRUE(ProcessListing::hasEnded(*engine));
    for (const SignOutStep &step : steps)
        EXPECT_NE(step.kind, SignOutStep::waitingForUploads) << step.text().toStdString();
    EXPECT_EQ(finishWithin(store.load(), 30s), std::nullopt);
    EXPECT_FALSE(QFileInfo::exists(cacheDir));
    writer.close();
}

TEST_F(AppModelUpstreamTest, AFullCacheDiskIsNamedAndAWriteItCutStaysNamedUntilSeen)
{
    // A small cache disk: root mounts it here and takes it away at the end; anyone else in
    // a mount namespace of its own, which takes it along.
    if (::geteuid() != 0) {
        CORVANE_TEST_IN_OWN_NAMESPACES(.pids = true);
    }
    ASSERT_TRUE(QDir().mkpath(cacheDir));
    ASSERT_EQ(QProcess::execute(QStringLiteral("mount"),
                                {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                 QStringLiteral("size=16m"), QStringLiteral("tmpfs"), cacheDir}),
              0);
    const auto unmount = qScopeGuard([&] {
        model.reset();
        TestSupport::stopLeftoverEngines(cacheDir);
        QProcess::execute(QStringLiteral("umount"), {QStringLiteral("-l"), cacheDir});
    });
    storeNewDrive();
    launch();
    model->windowOpened();
    ASSERT_TRUE(TestSupport::spinUntil([&] { return model->statusLine() == AppModel::allSafeText; }, 120s))
        << model->statusLine().toStdString();

    // A file larger than the cache disk: the engine fails the write part way.
    const QString big = mountFolder + QStringLiteral("/big.bin");
    {
        QFile file(big);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        const QByteArray piece(1 << 20, 'x');
        bool cut = false;
        for (int i = 0; i < 40 && !cut; ++i)
            cut = file.write(piece) != piece.size();
        cut = !file.flush() || cut;
        file.close();
        EXPECT_TRUE(cut || file.error() != QFileDevice::NoError) << "the writer is told";
    }
    const UploadRow cutRow{.id = QStringLiteral("big.bin"),
                           .name = QStringLiteral("big.bin"),
                           .size = -1,
                           .state = UploadRow::Problem{AppModel::cutByDiskFullText}};
    EXPECT_TRUE(TestSupport::spinUntil(
        [&] { return model->statusLine() == AppModel::cacheFullText && model->uploads().contains(cutRow); }, 30s))
        << model->statusLine().toStdString();
    EXPECT_TRUE(model->hasUploadProblem());

    // Room again: the disk is no longer said to be full, but the file it cut is named until the
    // user has seen it.
    ASSERT_TRUE(QFile::remove(big));
    ASSERT_TRUE(TestSupport::spinUntil(
        [&] { return FreeSpace::read(cacheDir).value_or(0) >= AppModel::cacheFullBelowBytes; }, 30s));
    finishWithin(model->refresh(), 30s);
    EXPECT_EQ(model->statusLine(), AppModel::cutShortOneText.arg(QStringLiteral("big.bin")));
    EXPECT_TRUE(model->uploads().contains(cutRow));
    model->uploadsSeen(model->uploads());
    EXPECT_TRUE(TestSupport::spinUntil([&] { return model->statusLine() == AppModel::allSafeText; }, 120s))
        << model->statusLine().toStdString();
    finishWithin(model->shutdown(), 60s);
}

TEST_F(AppModelUpstreamTest, AForcedSignOutDiscardsUploadsThatCannotFinish)
{
    storeNewDrive();
    launch();
    // Saved, then the storage goes away before it took the upload: it cannot upload.
    server.holdWrites(TestSupport::S3Server::Hold::beforeBody);
    write(mountFolder + QStringLiteral("/stuck.txt"), "never uploaded\n");
    server.stop();
    ASSERT_TRUE(TestSupport::spinUntil(
        [&] {
            finishWithin(model->refresh(), 30s);
            return model->pendingUploads() >= 1;
        },
        60s));
    const std::optional<SignOutStep> last = finishWithin(model->signOut(true), 120s);
    ASSERT_EQ(last, SignOutStep{SignOutStep::done});
    EXPECT_TRUE(model->signOutDiscardedFiles());
    EXPECT_EQ(finishWithin(store.load(), 30s), std::nullopt);
    EXPECT_FALSE(QFileInfo::exists(cacheDir));
    EXPECT_TRUE(LeftoverDrive::find(cacheDir).empty());
}

} // namespace

struct RemovedWhileWritten {
    const char *name;
    bool frozen; // else killed
    // The file was uploaded before the program opened it: the engine renames the upload too.
    bool uploadedBefore;
};

std::ostream &operator<<(std::ostream &out, const RemovedWhileWritten &end)
{
    return out << end.name;
}

class AppModelRemovedWhileWrittenTest : public AppModelUpstreamTest,
                                        public ::testing::WithParamInterface<RemovedWhileWritten> {};

// Through the file-system layer, a program removes a file it goes on writing: the layer keeps it
// under a hidden name (".fuse_hidden…") in the engine's mount until the last close. The engine
// killed or frozen meanwhile, that name never stays in the person's folders or the storage after
// its restart, nor shows in the uploads list, and the file stays removed, while a file closed
// beside it is rescued.
TEST_P(AppModelRemovedWhileWrittenTest, AFileRemovedWhileItIsWrittenStaysRemovedAfterTheEnginesEnd)
{
    const bool frozen = GetParam().frozen;
    storeNewDrive();
    DriveEngine(DriveEngine::fskit).save(*UserDefaults::standard());
    const QString backing = DriveLayout::backingPath(settings.deviceID);
    std::optional<pid_t> engine;
    const auto cleanUp = qScopeGuard([&] {
        if (engine)
            ::kill(*engine, SIGKILL); // ours, and maybe frozen
        model.reset();
        TestSupport::stopLeftoverEngines(cacheDir);
        TestSupport::FuseMount(mountFolder).unmount();
        TestSupport::FuseMount(backing).unmount();
    });
    model = AppModel::live(program);
    finishWithin(model->launch(), 90s);
    ASSERT_EQ(model->phase(), AppModelPhase{AppModelPhase::running}) << model->statusLine().toStdString();
    ASSERT_TRUE(TestSupport::spinUntil([&] { return FSKitMount::isFSKitMounted(mountFolder); }, 60s));
    model->windowOpened();
    const auto storage = [&] {
        return QString::fromUtf8(
                   rclone({QStringLiteral("lsf"), QStringLiteral("-R"), QStringLiteral("drivecrypt:Drive")})
                       .stdoutBytes)
            .split(u'\n', Qt::SkipEmptyParts);
    };
    if (GetParam().uploadedBefore) {
        write(mountFolder + QStringLiteral("/notes.txt"), "uploaded before\n");
        ASSERT_TRUE(TestSupport::spinUntil([&] { return storage().contains(QStringLiteral("notes.txt")); }, 60s));
    }
    // Nothing reaches the storage before the engine's end: the closed file stays to be rescued.
    server.holdWrites(TestSupport::S3Server::Hold::beforeBody);
    const QByteArray closed = "closed beside it\n";
    write(mountFolder + QStringLiteral("/closed.txt"), closed);

    QProcess writer;
    writer.start(QStringLiteral("/bin/sh"),
                 {QStringLiteral("-c"),
                  QStringLiteral("exec 3>>\"$0\" && head -c 300000 /dev/urandom >&3 && rm \"$0\" && echo removed && "
                                 "while :; do head -c 100000 /dev/urandom >&3 || exit 1; sleep 0.2; done"),
                  mountFolder + QStringLiteral("/notes.txt")});
    const auto stopWriter = qScopeGuard([&] { TestSupport::stopProcess(writer); });
    ASSERT_TRUE(writer.waitForReadyRead(120'000)) << writer.readAllStandardError().toStdString();
    ASSERT_EQ(writer.readLine(), "removed\n");
    // What the layer kept, in the engine's cache.
    const auto hidden = [&](const QString &folder) {
        QStringList names;
        QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (it.fileName().startsWith(QStringLiteral(".fuse_hidden")))
                names << path;
        }
        return names;
    };
    ASSERT_TRUE(TestSupport::spinUntil([&] { return !hidden(cacheDir + QStringLiteral("/vfs")).isEmpty(); }, 60s))
        << "the layer keeps the removed file under a hidden name";
    EXPECT_FALSE(QFileInfo::exists(mountFolder + QStringLiteral("/notes.txt")));

    engine = enginePid();
    ASSERT_TRUE(engine);
    const qsizetype restartsBefore = restartsLogged();
    // A frozen engine is ended by the health check, within about 35 s.
    ASSERT_TRUE(frozen ? TestSupport::freezeProcess(*engine) : ::kill(*engine, SIGKILL) == 0);
    ASSERT_TRUE(TestSupport::spinUntil([&] { return restartsLogged() > restartsBefore; }, 180s));
    server.holdWrites(TestSupport::S3Server::Hold::none);

    // The closed file comes back through the rescue, which then has been through the cache.
    const auto rescued = [&] {
        return logs.messages(QStringLiteral("cache-recovery")).filter(QStringLiteral("Removed old cache folder")).size()
            > 0;
    };
    ASSERT_TRUE(TestSupport::spinUntil([&] { return rescued() && FSKitMount::isFSKitMounted(mountFolder); }, 180s))
        << logs.messages(QStringLiteral("cache-recovery")).join(u'\n').toStdString();
    QFile back(mountFolder + QStringLiteral("/closed.txt"));
    EXPECT_TRUE(back.open(QIODevice::ReadOnly) && back.readAll() == closed);
    EXPECT_EQ(hidden(mountFolder).join(u' ').toStdString(), "") << "nothing hidden in the person's folders";
    // Once nothing waits to upload, the storage holds what the drive does.
    ASSERT_TRUE(TestSupport::spinUntil(
        [&] { return storage().contains(QStringLiteral("closed.txt")) && !VFSCacheScan::hasUnuploadedFiles(cacheDir); },
        120s))
        << storage().join(u' ').toStdString();
    EXPECT_EQ(storage().join(u' ').toStdString(), "closed.txt") << "nothing hidden in the storage, nor removed";
    for (const UploadRow &row : model->uploads())
        EXPECT_FALSE(row.id.contains(QStringLiteral(".fuse_hidden"))) << row.id.toStdString();
    EXPECT_EQ(hidden(mountFolder).join(u' ').toStdString(), "");
    EXPECT_FALSE(QFileInfo::exists(mountFolder + QStringLiteral("/notes.txt"))) << "the file stays removed";
    finishWithin(model->shutdown(), 60s);
}

INSTANTIATE_TEST_SUITE_P(Ends, AppModelRemovedWhileWrittenTest,
                         ::testing::Values(RemovedWhileWritten{"Killed", false, false},
                                           RemovedWhileWritten{"Frozen", true, false},
                                           RemovedWhileWritten{"KilledAfterAnUpload", false, true}),
                         [](const ::testing::TestParamInfo<RemovedWhileWritten> &info) {
                             return std::string(info.param.name);
                         });

namespace {

struct ViewerEnd {
    const char *name;
    bool quit; // else the engine is killed
};

class AppModelRemovedWhileReadTest : public AppModelUpstreamTest, public ::testing::WithParamInterface<ViewerEnd> {};

// The layer's own hidden names among `paths`.
QStringList layerHidden(const QStringList &paths)
{
    static const QRegularExpression form(QStringLiteral("(^|/)\\.fuse_hidden[0-9a-fA-F]{16}$"));
    return paths.filter(form);
}

} // namespace

// Through the file-system layer, the person removes an uploaded file that a viewer holds open
// after reading part of it: the layer hides it (".fuse_hidden" and 16 hex digits) and the engine
// renames the stored object with it, its cache record clean. Nothing the layer hid outlives the
// drive's end under the viewer: a quit removes it from the storage, and after the engine's kill
// the restart does, from the drive too. The person's own files named with the layer's prefix in
// another form stay.
TEST_P(AppModelRemovedWhileReadTest, AFileRemovedUnderAViewerLeavesNothingHiddenInTheDriveOrTheStorage)
{
    storeNewDrive();
    launchLayered();
    const auto cleanUp = qScopeGuard([&] { unmountLayered(); });
    const auto storage = [&] {
        return QString::fromUtf8(
                   rclone({QStringLiteral("lsf"), QStringLiteral("-R"), QStringLiteral("drivecrypt:Drive")})
                       .stdoutBytes)
            .split(u'\n', Qt::SkipEmptyParts);
    };
    const auto inDrive = [&] {
        QStringList names;
        QDirIterator it(mountFolder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext())
            names << QDir(mountFolder).relativeFilePath(it.next());
        return names;
    };
    QByteArray notes(300'000, Qt::Uninitialized);
    QRandomGenerator(5).fillRange(reinterpret_cast<quint32 *>(notes.data()), notes.size() / 4);
    write(mountFolder + QStringLiteral("/notes.txt"), notes);
    const QStringList own{QStringLiteral(".fuse_hidden_notes.txt"), QStringLiteral(".fuse_hidden00000004000000012")};
    for (const QString &name : own)
        write(mountFolder + u'/' + name, name.toUtf8());
    ASSERT_TRUE(TestSupport::spinUntil(
        [&] {
            const QStringList stored = storage();
            return stored.contains(QStringLiteral("notes.txt")) && stored.contains(own[0]) && stored.contains(own[1])
                && !VFSCacheScan::hasUnuploadedFiles(cacheDir);
        },
        60s))
        << storage().join(u' ').toStdString();

    QProcess viewer;
    viewer.start(QStringLiteral("/bin/sh"),
                 {QStringLiteral("-c"),
                  QStringLiteral("exec 3<\"$0\" && head -c 65536 <&3 >/dev/null && echo read && exec sleep 1000"),
                  mountFolder + QStringLiteral("/notes.txt")});
    const auto stopViewer = qScopeGuard([&] { TestSupport::stopProcess(viewer); });
    ASSERT_TRUE(viewer.waitForReadyRead(60'000)) << viewer.readAllStandardError().toStdString();
    ASSERT_EQ(viewer.readLine(), "read\n");
    ASSERT_TRUE(QFile::remove(mountFolder + QStringLiteral("/notes.txt")));
    ASSERT_TRUE(TestSupport::spinUntil([&] { return !layerHidden(storage()).isEmpty(); }, 60s))
        << "the engine renames the upload with the layer's name: " << storage().join(u' ').toStdString();

    if (GetParam().quit) {
        finishWithin(model->shutdown(), 120s);
        model.reset();
        EXPECT_EQ(layerHidden(storage()).join(u' ').toStdString(), "") << "the quit leaves nothing hidden";
        launchLayered();
    } else {
        const std::optional<pid_t> engine = enginePid();
        ASSERT_TRUE(engine);
        const qsizetype restartsBefore = restartsLogged();
        ASSERT_EQ(::kill(*engine, SIGKILL), 0);
        ASSERT_TRUE(TestSupport::spinUntil([&] { return restartsLogged() > restartsBefore; }, 120s));
        ASSERT_TRUE(TestSupport::spinUntil(
            [&] {
                return model->phase() == AppModelPhase{AppModelPhase::running}
                && FSKitMount::isFSKitMounted(mountFolder);
            },
            120s));
    }
    EXPECT_TRUE(TestSupport::spinUntil(
        [&] { return layerHidden(storage()).isEmpty() && layerHidden(inDrive()).isEmpty(); }, 120s))
        << "storage: " << storage().join(u' ').toStdString() << "; drive: " << inDrive().join(u' ').toStdString();
    const QStringList stored = storage();
    for (const QString &name : own) {
        EXPECT_TRUE(stored.contains(name)) << name.toStdString();
        QFile file(mountFolder + u'/' + name);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly) && file.readAll() == name.toUtf8()) << name.toStdString();
    }
    EXPECT_FALSE(stored.contains(QStringLiteral("notes.txt")));
    EXPECT_FALSE(QFileInfo::exists(mountFolder + QStringLiteral("/notes.txt"))) << "the file stays removed";
    TestSupport::stopProcess(viewer);
    finishWithin(model->shutdown(), 60s);
}

INSTANTIATE_TEST_SUITE_P(Ends, AppModelRemovedWhileReadTest,
                         ::testing::Values(ViewerEnd{"Killed", false}, ViewerEnd{"Quit", true}),
                         [](const ::testing::TestParamInfo<ViewerEnd> &info) { return std::string(info.param.name); });

// A quit beside a frozen engine cuts a program that rewrites a stored file, after it has written
// more than the stored version holds. The engine's record of the file is as the rewrite's
// truncation left it: started on it, the engine would take the new bytes for missing, fetch them
// from the stored version, fail past its end and not mount. The next start shows the drive, with
// the rewrite's bytes in place of the stored version's.
TEST_F(AppModelUpstreamTest, AStartAfterAQuitCutARewriteShowsTheDriveWithWhatWasWritten)
{
    storeNewDrive();
    launchLayered();
    const auto cleanUp = qScopeGuard([&] { unmountLayered(); });
    const QString path = mountFolder + QStringLiteral("/Videos/clip.bin");
    QByteArray stored(1'000'000, Qt::Uninitialized);
    QRandomGenerator(3).fillRange(reinterpret_cast<quint32 *>(stored.data()), stored.size() / 4);
    write(path, stored);
    const QStringList catArguments{QStringLiteral("cat"), QStringLiteral("drivecrypt:Drive/Videos/clip.bin")};
    ASSERT_TRUE(TestSupport::spinUntil(
        [&] { return rclone(catArguments).stdoutBytes == stored && !VFSCacheScan::hasUnuploadedFiles(cacheDir); },
        60s));

    QByteArray rewrite(1'500'000, Qt::Uninitialized);
    QRandomGenerator(4).fillRange(reinterpret_cast<quint32 *>(rewrite.data()), rewrite.size() / 4);
    const QString source = home.filePath(QStringLiteral("rewrite.bin"));
    write(source, rewrite);
    QProcess writer;
    writer.start(QStringLiteral("/bin/sh"),
                 {QStringLiteral("-c"),
                  QStringLiteral("exec 3>\"$0\" && cat \"$1\" >&3 && echo written && exec sleep 1000"), path, source});
    const auto stopWriter = qScopeGuard([&] { TestSupport::stopProcess(writer); });
    ASSERT_TRUE(writer.waitForReadyRead(60'000)) << writer.readAllStandardError().toStdString();
    ASSERT_EQ(writer.readLine(), "written\n");
    const std::optional<pid_t> engine = enginePid();
    ASSERT_TRUE(engine);
    // Thawed also when the test fails, so that the engine can be stopped.
    const auto thaw = qScopeGuard([&] { ::kill(*engine, SIGCONT); });
    ASSERT_TRUE(TestSupport::freezeProcess(*engine));
    finishWithin(model->shutdown(), 180s);
    model.reset();
    TestSupport::stopProcess(writer);

    launchLayered();
    const auto read = [&] {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("unreadable");
    };
    EXPECT_TRUE(TestSupport::spinUntil([&] { return read() == rewrite; }, 60s))
        << "the drive shows " << read().size() << " bytes";
    EXPECT_TRUE(TestSupport::spinUntil([&] { return rclone(catArguments).stdoutBytes == rewrite; }, 120s))
        << "the storage holds the rewrite";
    finishWithin(model->shutdown(), 60s);
}
