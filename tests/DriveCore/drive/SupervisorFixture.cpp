/*
 * Gives each supervisor test its own home folder, settings, secrets and a fake engine wrapper
 * driven by a scenario file, and builds one RcloneSupervisor on first use over a
 * RecordingLauncher. The launcher wraps each real launch in a NotedProcess, so launches and
 * signals land in order in `events`, numbered from 1 like `launches`. The hooks are the live ones,
 * except that sleeps are divided by timeScale, the health tick is quick, the ping is short and the
 * clock advances only when read. TearDown stops the supervisor, kills every launch, unmounts both
 * folders and keeps a supervisor whose hung stop has not ended.
 */
#include "SupervisorFixture.h"

#include "DriveCore/engine/DriveLayout.h"
#include "DriveCore/mount/LeftoverDrive.h"
#include "DriveCore/platform/MountTable.h"
#include "DriveCore/platform/ProcessListing.h"
#include "DriveCore/support/Tasks.h"
#include "support/fake-engine/FakeEngine.h"
#include "support/FuseMount.h"
#include "support/StopProcess.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>

#include <csignal>

using namespace DriveCore;
using namespace std::chrono_literals;

namespace SupervisorTest {

namespace {

// A launched process whose signals are noted; SIGKILL may be dropped.
class NotedProcess : public LaunchedProcess {
public:
    // Copies the launcher's dropKill when the process is launched, so changing the flag later
    // affects only processes launched after that.
    NotedProcess(std::shared_ptr<LaunchedProcess> real, RecordingLauncher &launcher, size_t number)
        : m_real(std::move(real)), m_launcher(launcher), m_number(number), m_dropKill(launcher.dropKill)
    {
    }

    int32_t pid() const override { return m_real->pid(); }
    void interrupt() override
    {
        note("interrupt");
        m_real->interrupt();
    }
    void terminate() override
    {
        note("terminate");
        m_real->terminate();
    }
    void kill() override
    {
        note("kill");
        // With dropKill set, the kill is noted but never sent, so the process goes on running.
        if (!m_dropKill)
            m_real->kill();
    }

private:
    void note(const char *signal)
    {
        // Gives entries such as "kill 2" for the second launch, which match the "launch 2" entry
        // the launcher wrote.
        m_launcher.events.append(QStringLiteral("%1 %2").arg(QLatin1String(signal)).arg(m_number));
    }

    std::shared_ptr<LaunchedProcess> m_real;
    RecordingLauncher &m_launcher;
    size_t m_number;
    bool m_dropKill;
};

} // namespace

std::shared_ptr<LaunchedProcess> RecordingLauncher::launch(const QString &executable, const QStringList &arguments,
                                                           const Environment &environment, ExitCallback onExit,
                                                           const QString &heldOpen)
{
    auto real = m_real.launch(executable, arguments, environment, std::move(onExit), heldOpen);
    // Stores the real process, not its wrapper. The number is the size after the push, so the
    // first launch is "launch 1" and is wrapped as number 1.
    launches.push_back({real, arguments, environment});
    events.append(QStringLiteral("launch %1").arg(launches.size()));
    return std::make_shared<NotedProcess>(real, *this, launches.size());
}

QCoro::Task<> RecordingLauncher::unmount(QString path, bool force)
{
    // A forced unmount is noted with "unmount! " so tests can tell it apart from a plain one.
    events.append((force ? QStringLiteral("unmount! ") : QStringLiteral("unmount ")) + path);
    co_await m_real.unmount(path, force);
}

SupervisorTest::SupervisorTest()
{
    env.set("HOME", home.path().toUtf8());
    env.set("XDG_DATA_HOME", home.filePath(QStringLiteral("data")).toUtf8());
    env.set("XDG_STATE_HOME", home.filePath(QStringLiteral("state")).toUtf8());
    settings = DriveSettings{.driveName = QStringLiteral("My Drive"),
                             .cacheGB = 30,
                             .deviceID = QUuid::createUuid(),
                             .deviceName = QStringLiteral("Laptop")};
    secrets = StorageSecrets{.endpoint = QStringLiteral("http://127.0.0.1:9"),
                             .bucket = QStringLiteral("bucket"),
                             .accessKeyID = QStringLiteral("AKIAFAKEKEYID"),
                             .secretAccessKey = QStringLiteral("fakeSecretAccessKey/123")};
    mountFolder = DriveLayout::mountPath(settings.driveName);
    backing = DriveLayout::backingPath(settings.deviceID);
    cacheDir = DriveLayout::cacheDir(settings.deviceID);
    // The files folder sits under home/bucket, which is the path setScenario writes into the
    // scenario as "bucket", so hello.txt is there before any engine starts.
    filesFolder = home.filePath(QStringLiteral("bucket/Drive"));
    QDir().mkpath(filesFolder);
    QFile hello(filesFolder + QStringLiteral("/hello.txt"));
    hello.open(QIODevice::WriteOnly);
    hello.write("hello\n");
    hello.close();

    scenarioPath = home.filePath(QStringLiteral("scenario.json"));
    setScenario({{QStringLiteral("mount"), true}});
    program = TestSupport::FakeEngine::writeWrapper(home.filePath(QStringLiteral("engine")), scenarioPath);

    hooks = SupervisorHooks::live();
    // Each duration is recorded as asked, before scaling, so pauses() sees the product's own
    // lengths.
    hooks.sleep = [this](Milliseconds duration, CancelToken token) {
        sleeps.push_back(duration);
        // The polls for an engine's exit keep their length unless the engine ignores signals on
        // purpose: an engine slow to exit on a busy machine must not be killed for it.
        const bool exitPoll = duration == RcloneSupervisor::exitPoll;
        // Only exit polls keep their full length, and only while engines obey signals. When the
        // scenario has them ignore signals, those polls shrink too, so the kill comes soon.
        return DriveCore::sleep(exitPoll && !m_enginesIgnoreSignals ? duration : duration / timeScale,
                                std::move(token));
    };
    hooks.healthTick = [this](CancelToken token) { return DriveCore::sleep(tick, std::move(token)); };
    // The engine answers a ping at once when it answers at all.
    hooks.ping = [](RCClient rc, CancelToken token) -> QCoro::Task<bool> {
        try {
            co_await rc.call<RCClient::Empty>(QStringLiteral("core/version"), {}, 300ms, token);
            co_return true;
        } catch (const std::exception &) {
            co_return false;
        }
    };
    // Each read moves the clock one clockStep forward, so three reads are exactly three steps
    // apart whatever the real time.
    hooks.now = [this] {
        m_time += clockStep;
        return ContinuousClock::time_point(m_time);
    };
}

void SupervisorTest::TearDown()
{
    if (m_supervisor) {
        // Its handlers may name what the test body held, which has gone.
        m_supervisor->onWritesCut({});
        m_supervisor->onWritersChanged({});
        m_supervisor->onRelaunched({});
        launcher->dropKill = false;
        // A stop that hangs fails the test; what it launched is still ended below.
        try {
            // Does not wait for uploads, so leftover pending writes cannot hold up teardown.
            TestSupport::await(m_supervisor->stop(false));
        } catch (const std::exception &error) {
            ADD_FAILURE() << error.what();
        }
    }
    // Kills through the real processes kept in launches rather than the wrappers, so a kill
    // dropped by dropKill still reaches them here.
    for (const RecordingLauncher::Launch &launch : launcher->launches)
        launch.process->kill();
    TestSupport::stopLeftoverEngines(cacheDir);
    for (const RecordingLauncher::Launch &launch : launcher->launches)
        TestSupport::spinUntil([&] { return ProcessListing::hasEnded(launch.process->pid()); }, 5s);
    // Lazily unmounts whatever is left at both folders.
    TestSupport::FuseMount(mountFolder).unmount();
    TestSupport::FuseMount(backing).unmount();
    // A stop that hung (the test's own or the one above) goes on in the supervisor, and resumes
    // once its engine is gone: the supervisor stays until it has ended, or for good.
    if (m_supervisor) {
        if (TestSupport::hungTasksEnded(60s)) {
            m_supervisor.reset();
        } else {
            ADD_FAILURE() << "a stop that hung did not end with its engine; the supervisor is left to it";
            (void)m_supervisor.release();
        }
    }
    // Lets the cancelled tasks of the supervisors end.
    TestSupport::spinUntil([] { return false; }, 50ms);
}

RcloneSupervisor &SupervisorTest::supervisor()
{
    // Built on first use, so a test can set program, hooks or observers beforehand, as the
    // upstream test does in SetUp and before its first supervisor() call.
    if (!m_supervisor)
        m_supervisor = std::make_unique<RcloneSupervisor>(RcloneCommand(program), launcher, hooks, observers);
    return *m_supervisor;
}

void SupervisorTest::start(DriveEngine engine)
{
    // EXPECT_NO_THROW records a failed start but lets the test go on to check the state.
    EXPECT_NO_THROW(TestSupport::await(supervisor().start(settings, secrets, passphrase, false, engine)));
}

void SupervisorTest::stop(bool waitForUploads)
{
    TestSupport::await(supervisor().stop(waitForUploads));
}

void SupervisorTest::setScenario(QJsonObject scenario)
{
    // Read back by the sleep hook to decide whether exit polls are shortened.
    m_enginesIgnoreSignals = scenario.value(QStringLiteral("ignoreSignals")).toBool();
    scenario.insert(QStringLiteral("bucket"), home.filePath(QStringLiteral("bucket")));
    TestSupport::FakeEngine::writeScenario(scenarioPath, scenario);
}

bool SupervisorTest::waitFor(const std::function<bool()> &done, Milliseconds limit)
{
    return TestSupport::spinUntil(done, limit);
}

bool SupervisorTest::waitForState(SupervisorState::Kind kind, Milliseconds limit)
{
    return waitFor([&] { return supervisor().state().kind == kind; }, limit);
}

bool SupervisorTest::engineAnswers()
{
    // Keeps retrying until the supervisor has an RC client and that client answers a ping. Each
    // ping gives up after 300 ms.
    return waitFor([&] {
        const auto rc = supervisor().rc();
        return rc && TestSupport::await(hooks.ping(*rc, {}));
    });
}

std::vector<SupervisorTest::Milliseconds> SupervisorTest::pauses(Milliseconds minimum) const
{
    std::vector<Milliseconds> found;
    // For example, with a minimum of 1 s a held upload's 5 s pause counts, while short polls do
    // not.
    for (const Milliseconds pause : sleeps) {
        if (pause >= minimum)
            found.push_back(pause);
    }
    return found;
}

QStringList SupervisorTest::mountedAt(const QString &path)
{
    return MountTable::typesMountedAt(path);
}

QByteArray SupervisorTest::contents(const QString &path)
{
    QFile file(path);
    // An unreadable file reads as empty, the same as an empty file.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace SupervisorTest
