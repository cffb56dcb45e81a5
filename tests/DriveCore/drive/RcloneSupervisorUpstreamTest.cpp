// The drive end to end: the supervisor runs Debian's rclone (through the upstream-engine
// wrapper, as the engine program) over an S3 server on loopback, with the file-system layer on
// top; a file saved in the mount folder ends up encrypted in the bucket.
#include "SupervisorFixture.h"

#include "DriveCore/engine/DriveLayout.h"
#include "DriveCore/mount/CacheRecovery.h"
#include "DriveCore/platform/ProcessListing.h"
#include "DriveCore/platform/ProcessRunner.h"
#include "support/S3Server.h"
#include "support/StopProcess.h"
#include "support/TestSupport.h"
#include "support/UpstreamEngine.h"

#include <QFile>
#include <QProcess>
#include <QScopeGuard>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace DriveCore;
using namespace std::chrono_literals;
using TestSupport::await;
using State = SupervisorState;

namespace SupervisorTest {

class SupervisorUpstreamTest : public SupervisorTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.start()) << server.output().toStdString();
        program = TestSupport::UpstreamEngine::program();
        secrets = server.secrets();
    }

    // Runs rclone by hand on the drive's remotes, as another computer would.
    RcloneResult rclone(const QStringList &arguments)
    {
        Environment environment = RcloneCommand::environment(secrets, RcloneCommand::obscure(passphrase));
        environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
        environment.insert(QStringLiteral("HOME"), home.path());
        return await(ProcessRunner::run(QStringLiteral("/usr/bin/rclone"), arguments, environment));
    }

    // Starts the drive with `engine` and waits until it is mounted and the engine answers.
    void startMounted(DriveEngine engine)
    {
        start(engine);
        ASSERT_EQ(supervisor().state(), State{State::running}) << supervisorLog().join(u'\n').toStdString();
        ASSERT_TRUE(waitFor([&] {
            return engine == DriveEngine::fskit ? supervisor().fskitLayerMounted()
                                                : mountedAt(mountFolder) == QStringList{"rclone"};
        })) << "the drive is mounted";
        ASSERT_TRUE(engineAnswers());
    }

    TestSupport::S3Server server;
};

TEST_F(SupervisorUpstreamTest, AFileSavedInTheDriveIsUploadedEncryptedBeforeTheDriveStops)
{
    start(DriveEngine::fskit);
    ASSERT_EQ(supervisor().state(), State{State::running});
    ASSERT_TRUE(waitFor([&] { return supervisor().fskitLayerMounted(); }, 30s))
        << supervisorLog().join(u'\n').toStdString();
    EXPECT_EQ(mountedAt(backing), QStringList{"rclone"});
    EXPECT_EQ(mountedAt(mountFolder), QStringList{"ovra"});
    ASSERT_TRUE(engineAnswers());

    const QByteArray text = "Minutes of the meeting, in confidence.\n";
    {
        QFile file(mountFolder + QStringLiteral("/notes.txt"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(text), text.size());
    }
    // The layer passes the close on to the engine a moment later; from then on the engine
    // holds the upload back for 5 s, and the stop waits for it.
    const RCClient rc = *supervisor().rc();
    ASSERT_TRUE(waitFor([&] { return await(hooks.pendingUploads(rc, {})) == 1; }));
    stop(true);
    EXPECT_EQ(supervisor().state(), State{State::stopped});
    EXPECT_FALSE(pauses(1s).empty()) << "the stop found an upload pending";
    EXPECT_TRUE(mountedAt(mountFolder).isEmpty());
    EXPECT_TRUE(mountedAt(backing).isEmpty());

    const QStringList objects = server.objectNames();
    ASSERT_EQ(objects.size(), 1) << objects.join(u',').toStdString();
    EXPECT_FALSE(objects[0].contains(QStringLiteral("notes"))) << "names are encrypted";
    EXPECT_FALSE(objects[0].contains(QStringLiteral("Drive")));
    const RcloneResult raw =
        rclone({QStringLiteral("cat"), QStringLiteral("drive:") + secrets.bucket + u'/' + objects[0]});
    ASSERT_EQ(raw.status, 0) << raw.stderrText().toStdString();
    EXPECT_FALSE(raw.stdoutBytes.contains(text)) << "contents are encrypted";

    const RcloneResult plain = rclone({QStringLiteral("cat"), QStringLiteral("drivecrypt:Drive/notes.txt")});
    ASSERT_EQ(plain.status, 0) << plain.stderrText().toStdString();
    EXPECT_EQ(plain.stdoutBytes, text);
}

// A person's shell (or any program) still inside the drive when it stops: the engine's own
// unmount is refused and it exits anyway. Nothing of the drive may stay mounted, dead.
TEST_F(SupervisorUpstreamTest, ADriveStillInUseWhenItStopsLeavesNoMountBehind)
{
    for (const DriveEngine engine : {DriveEngine::nfs, DriveEngine::fskit}) {
        SCOPED_TRACE(engine == DriveEngine::fskit ? "layered" : "engine's mount alone");
        start(engine);
        ASSERT_EQ(supervisor().state(), State{State::running}) << supervisorLog().join(u'\n').toStdString();
        if (engine == DriveEngine::fskit)
            ASSERT_TRUE(waitFor([&] { return supervisor().fskitLayerMounted(); }, 30s));
        QProcess shell;
        shell.setWorkingDirectory(mountFolder);
        shell.start(QStringLiteral("/bin/sleep"), {QStringLiteral("600")});
        ASSERT_TRUE(shell.waitForStarted());

        stop();
        EXPECT_EQ(supervisor().state(), State{State::stopped});
        EXPECT_TRUE(mountedAt(mountFolder).isEmpty()) << mountedAt(mountFolder).join(u',').toStdString();
        EXPECT_TRUE(mountedAt(backing).isEmpty()) << mountedAt(backing).join(u',').toStdString();
        shell.kill();
        shell.waitForFinished();
    }
}

// The engine rewrites a file's cache entry in place when the file is first opened. A program that
// opens an uploaded file read-write and only reads it, again and again (a database's reader), is
// never taken for its writer, whenever the look falls.
TEST_F(SupervisorUpstreamTest, AFileOpenedReadWriteAndOnlyReadIsNoWriterWhileItsEntryIsRewritten)
{
    startMounted(DriveEngine::fskit);
    const QString album = mountFolder + QStringLiteral("/album.db");
    {
        QFile file(album);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(QByteArray(100'000, 'a')), 100'000);
    }
    const QString cacheDir = DriveLayout::cacheDir(settings.deviceID);
    ASSERT_TRUE(waitFor([&] { return server.objectNames().size() == 1; }, 30s));
    ASSERT_TRUE(waitFor([&] { return CacheRecovery::notUploaded(cacheDir, {"album.db"}).empty(); }, 30s));

    std::atomic<bool> reading = true;
    std::atomic<int> opens = 0;
    std::thread reader([&, path = QFile::encodeName(album)] {
        while (reading) {
            const int fd = ::open(path.constData(), O_RDWR | O_CLOEXEC);
            char bytes[10];
            if (fd >= 0 && ::read(fd, bytes, sizeof bytes) == sizeof bytes)
                ++opens;
            if (fd >= 0)
                ::close(fd);
        }
    });
    const auto stopReader = qScopeGuard([&] {
        reading = false;
        reader.join();
    });
    QStringList taken;
    for (int look = 0; look < 500 && taken.isEmpty(); ++look) {
        const ProcessListing::Writers writers = await(hooks.writersOpen(settings));
        taken = writers.writeOnly + writers.readWrite;
    }
    EXPECT_TRUE(taken.isEmpty()) << taken.join(u',').toStdString();
    EXPECT_GT(opens.load(), 0);
}

// The application and its engine both die at once (a kill of both, say) while a file waits to
// be uploaded: the engine's mount stays behind, dead, and the next start clears it, sets the
// file aside and mounts the drive again; the rescue writes the file back and it is uploaded.
TEST_F(SupervisorUpstreamTest, AfterTheAppAndItsEngineWereKilledTheNextStartUploadsWhatWasPending)
{
    auto crashed =
        std::make_unique<RcloneSupervisor>(RcloneCommand(program), launcher, hooks, RcloneSupervisor::Observers{});
    EXPECT_NO_THROW(await(crashed->start(settings, secrets, passphrase, false, DriveEngine::nfs)));
    ASSERT_TRUE(waitFor([&] { return mountedAt(mountFolder) == QStringList{"rclone"}; }, 30s));
    const QByteArray text = "Written just before the power went.\n";
    {
        QFile file(mountFolder + QStringLiteral("/pending.txt"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(text), text.size());
    }
    const RCClient rc = *crashed->rc();
    ASSERT_TRUE(waitFor([&] { return await(hooks.pendingUploads(rc, {})) == 1; }));
    // The application goes without a word to its engine, and the engine is killed.
    crashed.reset();
    ::kill(pid(1), SIGKILL);
    ASSERT_TRUE(waitFor([&] { return ProcessListing::hasEnded(pid(1)); }));
    ASSERT_EQ(mountedAt(mountFolder), QStringList{"rclone"}) << "the dead mount stays listed";
    ASSERT_TRUE(server.objectNames().isEmpty()) << "the engine died before its upload";

    start();
    ASSERT_EQ(supervisor().state(), State{State::running}) << supervisorLog().join(u'\n').toStdString();
    const QString cacheDir = DriveLayout::cacheDir(settings.deviceID);
    EXPECT_EQ(CacheRecovery::setAsideCount(cacheDir), 1);
    // As the model does once the engine has started.
    const RCClient restarted = *supervisor().rc();
    const CacheRecovery::ActiveName active = [restarted](CancelToken token) -> QCoro::Task<std::optional<std::string>> {
        QStringList names;
        try {
            names = co_await restarted.vfsList(token);
        } catch (const CancelledError &) {
            throw;
        } catch (const std::exception &) {
            // Not answering yet: no active cache.
        }
        co_return CacheRecovery::activeFolder(names);
    };
    const std::optional<CacheRecovery::Outcome> rescued = await(CacheRecovery::recoverWhenMounted(
        cacheDir, CacheRecovery::folders(cacheDir), {}, mountFolder, 30, active, CacheRecovery::isDriveMounted,
        CacheRecovery::fileCopier, {}, {}, liveSleep()));
    ASSERT_TRUE(rescued);
    EXPECT_EQ(rescued->recovered, std::vector<std::string>{"pending.txt"});
    EXPECT_TRUE(waitFor([&] { return contents(mountFolder + QStringLiteral("/pending.txt")) == text; }, 30s));
    EXPECT_TRUE(waitFor([&] { return server.objectNames().size() == 1; }, 30s))
        << server.objectNames().join(u',').toStdString();
    const RcloneResult uploaded = rclone({QStringLiteral("cat"), QStringLiteral("drivecrypt:Drive/pending.txt")});
    ASSERT_EQ(uploaded.status, 0) << uploaded.stderrText().toStdString();
    EXPECT_EQ(uploaded.stdoutBytes, text);
}

// A program holds a file of the drive open for writing (its name intact, or removed while it
// writes) when the engine freezes. Nothing before the engine's end may wait on its mount: the
// look at the open files would never be answered. The frozen engine is ended and started again,
// the cut write named, and a stop begun while the next one is frozen ends too.
TEST_F(SupervisorUpstreamTest, AFrozenEngineIsEndedAndAStopEndsWhileAWriterHoldsAFileOfTheDrive)
{
    // The health check looks only at the engine the test freezes: one just started may be slow
    // to answer on a busy machine, and must not be restarted for that.
    const auto watched = std::make_shared<std::atomic<size_t>>(0); // that engine's launch
    hooks.healthTick = [this, watched](CancelToken token) -> QCoro::Task<> {
        do
            co_await DriveCore::sleep(200ms, token);
        while (launcher->launches.size() != *watched);
    };
    QStringList named;
    supervisor().onWritesCut([&](const QStringList &cut) { named += cut; });
    const struct {
        const char *name;
        DriveEngine engine;
        bool removed;
    } cases[] = {
        {.name = "engine's mount, name intact", .engine = DriveEngine::nfs, .removed = false},
        {.name = "engine's mount, removed while written", .engine = DriveEngine::nfs, .removed = true},
        {.name = "layered, name intact", .engine = DriveEngine::fskit, .removed = false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        named.clear();
        const size_t before = launcher->launches.size();
        ASSERT_NO_FATAL_FAILURE(startMounted(c.engine));

        const QString path = mountFolder + QStringLiteral("/album.db");
        QProcess writer;
        writer.start(
            QStringLiteral("/bin/bash"),
            {QStringLiteral("-c"),
             QStringLiteral("exec 3>\"$1\" && printf 'first page' >&3 && if [ \"$2\" = yes ]; then rm \"$1\"; fi "
                            "&& echo ready && exec sleep 600"),
             QStringLiteral("writer"), path, c.removed ? QStringLiteral("yes") : QStringLiteral("no")});
        ASSERT_TRUE(writer.waitForStarted());
        ASSERT_TRUE(waitFor([&] { return writer.readAllStandardOutput().contains("ready"); }, 30s));
        const auto endWriter = qScopeGuard([&] {
            writer.kill();
            writer.waitForFinished();
        });

        ASSERT_EQ(launcher->launches.size(), before + 1);
        ASSERT_TRUE(TestSupport::freezeProcess(pid(before + 1)));
        *watched = before + 1;
        ASSERT_TRUE(waitFor([&] { return launcher->launches.size() == before + 2; }))
            << "the frozen engine was ended and another started\n"
            << supervisorLog().join(u'\n').toStdString();
        ASSERT_TRUE(engineAnswers()) << supervisorLog().join(u'\n').toStdString();
        if (c.engine == DriveEngine::fskit)
            ASSERT_TRUE(waitFor([&] { return supervisor().fskitLayerMounted(); })) << "the layer is back";
        EXPECT_TRUE(ProcessListing::hasEnded(pid(before + 1)));
        if (!c.removed)
            EXPECT_TRUE(named.contains(QStringLiteral("album.db"))) << named.join(u',').toStdString();

        ASSERT_TRUE(TestSupport::freezeProcess(pid(before + 2)));
        stop();
        EXPECT_EQ(supervisor().state(), State{State::stopped}) << supervisorLog().join(u'\n').toStdString();
        EXPECT_TRUE(ProcessListing::hasEnded(pid(before + 2)));
        EXPECT_TRUE(mountedAt(mountFolder).isEmpty()) << mountedAt(mountFolder).join(u',').toStdString();
    }
}

// A program writes a file of the drive when the engine freezes, and then the drive is stopped:
// by a quit, by a stop that first waits for the uploads (a settings change, a sign-out), or by
// one hurried while it waits (Quit Anyway, Sign Out Anyway). Nothing such a stop awaits before
// the engine is ended may look into the mount, where it would wait for ever, and the wait for
// the uploads gives up on an engine that does not answer: each stop ends well within what a
// person accepts (the limit here), with the engine ended, nothing left mounted, and the cut
// write named.
TEST_F(SupervisorUpstreamTest, EveryStopEndsBesideAFrozenEngineAndNamesTheWriteItCut)
{
    // A stop here takes about 30 s, all of it in the product's own waits; only a hung one meets this.
    constexpr auto stopLimit = 60s;
    // The product's own poll, counted, with its own pauses and clock.
    const auto polls = std::make_shared<int>(0);
    hooks.pendingUploads = [polls, poll = hooks.pendingUploads](RCClient rc, CancelToken token) {
        ++*polls;
        return poll(rc, std::move(token));
    };
    hooks.sleep = SupervisorHooks::live().sleep;
    hooks.now = SupervisorHooks::live().now;
    QStringList named;
    supervisor().onWritesCut([&](const QStringList &cut) { named += cut; });
    const struct {
        const char *name;
        DriveEngine engine;
        bool waitForUploads;
        bool hurried;
    } cases[] = {
        {.name = "a quit", .engine = DriveEngine::fskit, .waitForUploads = false, .hurried = false},
        {.name = "a stop that waits for the uploads",
         .engine = DriveEngine::fskit,
         .waitForUploads = true,
         .hurried = false},
        {.name = "a stop hurried while it waits for the uploads",
         .engine = DriveEngine::fskit,
         .waitForUploads = true,
         .hurried = true},
        {.name = "a quit, the engine's mount alone",
         .engine = DriveEngine::nfs,
         .waitForUploads = false,
         .hurried = false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        named.clear();
        ASSERT_NO_FATAL_FAILURE(startMounted(c.engine));
        const pid_t engine = pid(launcher->launches.size());

        QProcess writer;
        writer.start(QStringLiteral("/bin/bash"),
                     {QStringLiteral("-c"),
                      QStringLiteral("exec 3>\"$1\" && printf 'first page' >&3 && echo ready && exec sleep 600"),
                      QStringLiteral("writer"), mountFolder + QStringLiteral("/album.db")});
        ASSERT_TRUE(writer.waitForStarted());
        ASSERT_TRUE(waitFor([&] { return writer.readAllStandardOutput().contains("ready"); }, 30s));
        const auto endWriter = qScopeGuard([&] {
            writer.kill();
            writer.waitForFinished();
        });

        ASSERT_TRUE(TestSupport::freezeProcess(engine));
        const int pollsBefore = *polls;
        CancelSource hurry;
        QCoro::Task<> stopping = supervisor().stop(c.waitForUploads, hurry.get_token());
        if (c.hurried) {
            ASSERT_TRUE(waitFor([&] { return *polls > pollsBefore; })) << "the stop waits for the uploads";
            hurry.request_stop();
        }
        await(std::move(stopping), stopLimit);
        EXPECT_EQ(supervisor().state(), State{State::stopped}) << supervisorLog().join(u'\n').toStdString();
        if (c.waitForUploads && !c.hurried)
            EXPECT_EQ(supervisorLog().filter(QStringLiteral("Gave up waiting for uploads")).size(), 1)
                << "the wait gave up on the frozen engine\n"
                << supervisorLog().join(u'\n').toStdString();
        EXPECT_TRUE(ProcessListing::hasEnded(engine));
        EXPECT_TRUE(mountedAt(mountFolder).isEmpty()) << mountedAt(mountFolder).join(u',').toStdString();
        EXPECT_TRUE(mountedAt(backing).isEmpty()) << mountedAt(backing).join(u',').toStdString();
        EXPECT_TRUE(named.contains(QStringLiteral("album.db"))) << named.join(u',').toStdString();
    }
    supervisor().onWritesCut({});
}

// The drive is quit while the health check ends a frozen engine: the stop waits for that end,
// and the engine's mount, left behind dead, is gone from the mount table before the stop
// returns (the application ends right after it).
TEST_F(SupervisorUpstreamTest, AQuitWhileTheHealthCheckEndsAFrozenEngineLeavesNoMountBehind)
{
    // Checks come quickly once the engine is frozen, and not before.
    const auto frozen = std::make_shared<std::atomic<bool>>(false);
    hooks.healthTick = [frozen](CancelToken token) -> QCoro::Task<> {
        do
            co_await DriveCore::sleep(200ms, token);
        while (!*frozen);
    };
    for (const DriveEngine engine : {DriveEngine::fskit, DriveEngine::nfs}) {
        SCOPED_TRACE(engine == DriveEngine::fskit ? "layered" : "engine's mount alone");
        *frozen = false;
        ASSERT_NO_FATAL_FAILURE(startMounted(engine));
        const size_t launches = launcher->launches.size();
        const pid_t frozenEngine = pid(launches);
        ASSERT_TRUE(TestSupport::freezeProcess(frozenEngine));
        *frozen = true;
        ASSERT_TRUE(waitFor([&] { return supervisor().state().kind == State::restarting; }))
            << supervisorLog().join(u'\n').toStdString();
        stop();
        EXPECT_EQ(supervisor().state(), State{State::stopped}) << supervisorLog().join(u'\n').toStdString();
        EXPECT_EQ(launcher->launches.size(), launches) << "no engine started beside the stop";
        EXPECT_TRUE(ProcessListing::hasEnded(frozenEngine));
        EXPECT_TRUE(mountedAt(backing).isEmpty()) << mountedAt(backing).join(u',').toStdString();
        EXPECT_TRUE(mountedAt(mountFolder).isEmpty()) << mountedAt(mountFolder).join(u',').toStdString();
    }
}

} // namespace SupervisorTest
