/*
 * Tests RealLauncher, which starts a long-running child and reports its end through an exit
 * callback, and its unmount, which runs umount and falls back to fusermount3. Exits gathers what
 * one launch's callback reports, counting calls and recording whether they came on the Qt main
 * thread; awaitOne then waits for exactly one report. The launch tests read the running child
 * through /proc: its arguments, environment, open descriptors, signal state and process group. The
 * unmount fixture replaces both commands with scripts that log their arguments to a file. The
 * remaining tests use FUSE mounts, some with a frozen daemon, to check that neither launch nor
 * unmount waits on a stuck mount.
 */
#include "DriveCore/platform/RealLauncher.h"
#include "DriveCore/platform/MountTable.h"
#include "support/FuseMount.h"
#include "support/QtPrinters.h"
#include "support/StopProcess.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

using namespace DriveCore;
using namespace std::chrono_literals;
using TestSupport::await;
using TestSupport::FuseMount;

namespace {

// What the exit callbacks of one launch reported.
struct Exits {
    // Atomics, because the callback runs on a launcher thread while the test thread reads these
    // fields.
    std::atomic<int> calls{0};
    // Starts at -100, so a status that was never written cannot be mistaken for an exit code or a
    // signal number.
    std::atomic<int32_t> status{-100};
    std::atomic<bool> onMainThread{false};

    ProcessLaunching::ExitCallback callback()
    {
        // The status is stored before calls is incremented, so a reader that sees calls above zero
        // reads the reported status.
        return [this](int32_t exitStatus) {
            status = exitStatus;
            onMainThread = QThread::currentThread() == qApp->thread();
            ++calls;
        };
    }

    // Waits for the one report, and a moment more for a second that must not come.
    std::optional<int32_t> awaitOne()
    {
        // Returns nullopt if no report arrives within spinUntil's default wait.
        if (!TestSupport::spinUntil([&] { return calls > 0; }))
            return std::nullopt;
        // Spins 100 ms on a predicate that never holds, only to give a duplicate report time to
        // arrive; a second call then makes the result nullopt.
        TestSupport::spinUntil([] { return false; }, 100ms);
        return calls == 1 ? std::optional<int32_t>(status) : std::nullopt;
    }
};

// Reads a /proc file of the given process unbuffered. A file that cannot be opened, for example
// once the process has gone, yields an empty array.
QByteArray procFile(pid_t pid, const char *name)
{
    QFile file(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(name)));
    return file.open(QIODevice::ReadOnly | QIODevice::Unbuffered) ? file.readAll() : QByteArray();
}

// Returns the trimmed text after field on the first line of /proc/<pid>/status that starts with
// it, so callers include the colon in field. Returns empty when no line matches.
QByteArray statusField(pid_t pid, const char *field)
{
    for (const QByteArray &line : procFile(pid, "status").split('\n')) {
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed();
    }
    return {};
}

} // namespace

TEST(RealLauncher, AProgramThatCannotStartThrowsAndNeverReportsAnExit)
{
    RealLauncher launcher;
    Exits exits;
    // Both a missing path and a file that cannot be executed throw from launch itself.
    EXPECT_THROW(launcher.launch(QStringLiteral("/nonexistent/rclone"), {}, {}, exits.callback(), {}),
                 ProcessRunner::LaunchError);
    EXPECT_THROW(launcher.launch(QStringLiteral("/etc/hostname"), {}, {}, exits.callback(), {}),
                 ProcessRunner::LaunchError);
    // The 100 ms wait lets any late report arrive, so the check below shows that neither failed
    // launch ever calls its callback.
    TestSupport::spinUntil([] { return false; }, 100ms);
    EXPECT_EQ(exits.calls, 0);
}

TEST(RealLauncher, ReportsTheExitOnceFromAThreadOfItsOwn)
{
    RealLauncher launcher;
    Exits exits;
    // launch returns a handle with a real pid at once, and the exit 3 arrives later through the
    // callback.
    const auto process = launcher.launch(QStringLiteral("/bin/sh"), {"-c", "exit 3"}, {}, exits.callback(), {});
    EXPECT_GT(process->pid(), 0);
    EXPECT_EQ(exits.awaitOne(), 3);
    // The report comes from a thread of the launcher's, not from the Qt main thread.
    EXPECT_FALSE(exits.onMainThread);
    // Signals to an ended process do nothing.
    process->interrupt();
    process->terminate();
    process->kill();
    EXPECT_EQ(exits.awaitOne(), 3);
}

TEST(RealLauncher, TheChildGetsExactlyItsEnvironmentAndNothingElseOfOurs)
{
    // Something of ours that a careless launch would hand on.
    const int inherited = ::open("/dev/zero", O_RDONLY);
    ::signal(SIGUSR1, SIG_IGN);
    // Together with the /dev/zero descriptor and the ignored SIGUSR1 above, a blocked SIGUSR2
    // gives three things that exec would carry into the child unless the launcher resets them.
    sigset_t blocked;
    sigset_t previousMask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &previousMask);
    RealLauncher launcher;
    Exits exits;
    QTemporaryDir folder;
    // A path for the file the launcher opens and hands to the child as an extra descriptor.
    const QString held = folder.filePath(QStringLiteral("held"));
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // The descriptor number the held file is expected at: RealLauncher::heldDescriptor, or one
    // below the soft open-file limit when that limit is lower.
    const QString heldAt = QString::number(std::min<rlim_t>(RealLauncher::heldDescriptor, limit.rlim_cur - 1));
    // Values with a space and a non-ASCII letter check that each variable reaches the child byte
    // for byte, without quoting or re-encoding.
    const auto process = launcher.launch(QStringLiteral("/bin/sleep"), {"30"},
                                         {{"RCLONE_CONFIG", "/dev/null"}, {"SPACED", "a b"}, {"TEXT", "caf\u00e9"}},
                                         exits.callback(), held);
    const pid_t pid = process->pid();
    // Waits until the exec has happened, since before it the forked child shows the launcher's own
    // command line. The 14 bytes are the two arguments, each ending in NUL.
    ASSERT_TRUE(TestSupport::spinUntil([&] {
        return procFile(pid, "cmdline")
            == QByteArray("/bin/sleep\0"
                          "30\0",
                          14);
    }));

    // Split on NUL, environ holds exactly the three given variables in order and nothing from the
    // test's environment.
    EXPECT_EQ(QString::fromUtf8(procFile(pid, "environ")).split(QChar(u'\0'), Qt::SkipEmptyParts),
              (QStringList{"RCLONE_CONFIG=/dev/null", "SPACED=a b", "TEXT=caf\u00e9"}));
    // Right after the exec the loader may still hold a library open: wait for it to settle.
    QStringList descriptors;
    // Polls for up to 2 s until the descriptors are exactly 0, 1, 2 and heldAt. descriptors keeps
    // the last listing for the check below.
    TestSupport::spinUntil(
        [&] {
            descriptors = QDir(QStringLiteral("/proc/%1/fd").arg(pid))
                              .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
            return descriptors == QStringList{"0", "1", heldAt, "2"};
        },
        2s);
    EXPECT_EQ(descriptors, (QStringList{"0", "1", heldAt, "2"})) << "and the held file, high above";
    // All three standard streams point at /dev/null, so the child neither reads the test's input
    // nor writes into its output.
    for (const QString &fd : {"0", "1", "2"})
        EXPECT_EQ(QFile::symLinkTarget(QStringLiteral("/proc/%1/fd/%2").arg(pid).arg(fd)), QStringLiteral("/dev/null"));
    EXPECT_EQ(QFile::symLinkTarget(QStringLiteral("/proc/%1/fd/%2").arg(pid).arg(heldAt)), held);
    // The second line of fdinfo holds the open flags in octal; masking with O_ACCMODE shows the
    // held file was opened write-only.
    EXPECT_EQ(procFile(pid, ("fdinfo/" + heldAt).toLatin1().constData())
                      .split('\n')
                      .value(1)
                      .split('\t')
                      .value(1)
                      .toInt(nullptr, 8)
                  & O_ACCMODE,
              O_WRONLY);
    // Signals 1 to 31 (glibc keeps its own two real-time signals above them ignored).
    EXPECT_EQ(statusField(pid, "SigIgn:").toULongLong(nullptr, 16) & 0x7fffffff, 0u)
        << "SIGPIPE and SIGUSR1 are ours to ignore";
    // Neither the blocked SIGUSR2 nor any other signal is blocked in the child.
    EXPECT_EQ(statusField(pid, "SigBlk:").toULongLong(nullptr, 16), 0u);
    // A terminal's Ctrl+C or hang-up reaches only us, which stop the engine in order.
    EXPECT_EQ(::getpgid(pid), pid) << "the engine leads a group of its own";
    ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    ::signal(SIGUSR1, SIG_DFL);
    ::close(inherited);

    // The child has no SIGINT handler, so interrupt ends it and the reported status is the signal
    // number.
    process->interrupt();
    EXPECT_EQ(exits.awaitOne(), SIGINT);
}

TEST(RealLauncher, SignalsEndTheChild)
{
    RealLauncher launcher;
    // Pairs each LaunchedProcess member function with the signal it must send, and calls it
    // through the pointer on a fresh child each round.
    for (const auto &[send, status] : std::vector<std::pair<void (LaunchedProcess::*)(), int>>{
             {&LaunchedProcess::terminate, SIGTERM}, {&LaunchedProcess::kill, SIGKILL}}) {
        Exits exits;
        const auto process = launcher.launch(QStringLiteral("/bin/sleep"), {"30"}, {}, exits.callback(), {});
        ((*process).*send)();
        EXPECT_EQ(exits.awaitOne(), status);
    }
}

class RealLauncherUnmount : public ::testing::Test {
protected:
    // Stand-ins for the two commands that note their arguments and exit with the given status.
    RealLauncher fakeCommands(int umountStatus)
    {
        // Each script appends its name and arguments as one line to calls. umount exits with the
        // given status, while fusermount3 always exits 1.
        RealLauncher launcher;
        launcher.umountProgram = TestSupport::writeScript(
            root.filePath(QStringLiteral("umount")),
            QStringLiteral("echo umount \"$@\" >> '%1'; exit %2").arg(calls).arg(umountStatus));
        launcher.fusermountProgram =
            TestSupport::writeScript(root.filePath(QStringLiteral("fusermount3")),
                                     QStringLiteral("echo fusermount3 \"$@\" >> '%1'; exit 1").arg(calls));
        return launcher;
    }

    // Returns the logged calls and deletes the file, so each check sees only the calls made since
    // the previous one. No file means no calls.
    QStringList takeCalls()
    {
        QFile file(calls);
        const QStringList lines = file.open(QIODevice::ReadOnly)
            ? QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts)
            : QStringList();
        file.remove();
        return lines;
    }

    QTemporaryDir root;
    const QString calls = root.filePath(QStringLiteral("calls"));
    // A mount point with a space and a non-ASCII letter, so unmount must pass the path on as a
    // single argument, unchanged.
    const QString mountPoint = root.filePath(QStringLiteral("My Dr\u00efve"));
};

TEST_F(RealLauncherUnmount, FallsBackToFusermountWhenUmountFails)
{
    // The path need not exist, since the scripts only log their arguments.
    const QString path = QStringLiteral("/home/u/Mounts/My Drive");
    // When umount succeeds, nothing more runs, and a lazy unmount adds -l.
    RealLauncher succeeds = fakeCommands(0);
    await(succeeds.unmount(path, false));
    EXPECT_EQ(takeCalls(), QStringList{"umount /home/u/Mounts/My Drive"});
    await(succeeds.unmount(path, true));
    EXPECT_EQ(takeCalls(), QStringList{"umount -l /home/u/Mounts/My Drive"});

    // When umount fails, fusermount3 -u follows, and for a lazy unmount -z as well.
    RealLauncher fails = fakeCommands(32);
    await(fails.unmount(path, false));
    EXPECT_EQ(takeCalls(), (QStringList{"umount /home/u/Mounts/My Drive", "fusermount3 -u /home/u/Mounts/My Drive"}));
    await(fails.unmount(path, true));
    EXPECT_EQ(takeCalls(),
              (QStringList{"umount -l /home/u/Mounts/My Drive", "fusermount3 -u -z /home/u/Mounts/My Drive"}));

    RealLauncher missing = fakeCommands(0);
    // If umount cannot be started, unmount goes straight to fusermount3, so only that call is
    // logged.
    missing.umountProgram = root.filePath(QStringLiteral("no-umount"));
    await(missing.unmount(path, true));
    EXPECT_EQ(takeCalls(), QStringList{"fusermount3 -u -z /home/u/Mounts/My Drive"});
}

TEST_F(RealLauncherUnmount, UnmountsARealMountForcingItWhenBusyOrDead)
{
    ASSERT_TRUE(QDir(root.path()).mkpath(QStringLiteral("source/folder")));
    ASSERT_TRUE(QDir().mkpath(mountPoint));
    const QString source = root.filePath(QStringLiteral("source"));
    RealLauncher launcher;
    FuseMount mount(mountPoint);

    // bindfs mirrors source at the mount point, and a plain unmount of an idle mount removes it
    // from the mount table.
    ASSERT_TRUE(mount.mountBindfs(source)) << mount.output().toStdString();
    await(launcher.unmount(mountPoint, false));
    EXPECT_FALSE(MountTable::isListedMountPoint(mountPoint));

    // Busy: a folder inside it is open.
    ASSERT_TRUE(mount.mountBindfs(source)) << mount.output().toStdString();
    // An open directory inside keeps the mount busy. The plain unmount leaves it listed, while the
    // forced one detaches it even with the descriptor still open.
    const int busy =
        ::open(QFile::encodeName(mountPoint + QStringLiteral("/folder")).constData(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(busy, 0);
    await(launcher.unmount(mountPoint, false));
    EXPECT_TRUE(MountTable::isListedMountPoint(mountPoint));
    await(launcher.unmount(mountPoint, true));
    EXPECT_FALSE(MountTable::isListedMountPoint(mountPoint));
    ::close(busy);
    mount.unmount();

    // Its daemon died: every access fails, but the forced unmount clears it.
    ASSERT_TRUE(mount.mountBindfs(source)) << mount.output().toStdString();
    // With the FUSE daemon killed, every access to the mount fails. The forced unmount must still
    // remove it, after which the mount point is an ordinary directory again.
    mount.killDaemon();
    await(launcher.unmount(mountPoint, true));
    EXPECT_FALSE(MountTable::isListedMountPoint(mountPoint));
    EXPECT_TRUE(QFileInfo(mountPoint).isDir());
}

// A launch while this process holds a file of a frozen drive open (a copy held up in it): the
// child's close of that descriptor waits for the drive's daemon, and the launch must not wait
// with it, or the thread that would end the daemon waits too.
TEST_F(RealLauncherUnmount, ALaunchBesideAFileOpenInAFrozenDriveReturnsAtOnce)
{
    ASSERT_TRUE(QDir(root.path()).mkpath(QStringLiteral("source")));
    ASSERT_TRUE(QDir().mkpath(mountPoint));
    FuseMount mount(mountPoint);
    // Mounts the drive's engine over source, then keeps a file inside it open in this process.
    ASSERT_TRUE(mount.mountEngine(root.filePath(QStringLiteral("source")))) << mount.output().toStdString();
    QFile held(mountPoint + QStringLiteral("/held.txt"));
    ASSERT_TRUE(held.open(QIODevice::ReadWrite)) << held.errorString().toStdString();
    const pid_t daemon = pid_t(mount.daemonPid());
    ASSERT_GT(daemon, 0);
    // Freezing the daemon makes every request to the mount wait. The guard resumes it, closes the
    // file and unmounts, even when an assertion ends the test early.
    ASSERT_TRUE(TestSupport::freezeProcess(daemon));
    const auto thaw = qScopeGuard([&] {
        ::kill(daemon, SIGCONT);
        held.close();
        mount.unmount();
    });

    RealLauncher launcher;
    Exits exits;
    std::atomic<bool> returned{false};
    // The launch runs on a thread of its own, so the test thread can time it and resume the daemon
    // if the launch blocks.
    std::thread launching([&] {
        launcher.launch(QStringLiteral("/bin/true"), {}, {}, exits.callback(), {});
        returned = true;
    });
    // Allows up to 30 s for launch to return while the daemon is still frozen, and resumes the
    // daemon only afterwards. A launch that waits on the drive therefore shows up as atOnce being
    // false.
    const bool atOnce = TestSupport::spinUntil([&] { return returned.load(); }, 30s);
    ::kill(daemon, SIGCONT);
    launching.join();
    EXPECT_TRUE(atOnce) << "the launch waited for the frozen drive";
    // Once the daemon answers again, the child gets past its close of the held descriptor and
    // /bin/true exits 0.
    EXPECT_EQ(exits.awaitOne(), 0) << "the child ran once the drive answered";
}

// A command that looks into a mount whose daemon is frozen waits for that daemon, past any
// signal once the request is with it (an umount finding its target may). Each command is given
// up on in time, and the lazy detach that follows it still clears the mount.
TEST_F(RealLauncherUnmount, ACommandHeldByAFrozenDaemonIsGivenUpOnAndTheLazyDetachStillRuns)
{
    ASSERT_TRUE(QDir(root.path()).mkpath(QStringLiteral("source")));
    ASSERT_TRUE(QDir().mkpath(mountPoint));
    FuseMount mount(mountPoint);
    ASSERT_TRUE(mount.mountEngine(root.filePath(QStringLiteral("source")))) << mount.output().toStdString();
    RealLauncher launcher;
    // The loop leaves target set to the last argument. The script lists that target, which waits
    // on the frozen daemon, before running the real umount.
    launcher.umountProgram = TestSupport::writeScript(
        root.filePath(QStringLiteral("umount")),
        QStringLiteral("for target in \"$@\"; do :; done\nls -a \"$target\" > /dev/null\nexec /usr/bin/umount \"$@\""));
    const pid_t daemon = pid_t(mount.daemonPid());
    ASSERT_GT(daemon, 0);
    ASSERT_TRUE(TestSupport::freezeProcess(daemon));
    const auto thaw = qScopeGuard([&] {
        ::kill(daemon, SIGCONT);
        mount.unmount();
    });

    // Runs with the daemon frozen for the whole call, so every command that looks into the mount
    // blocks until the launcher stops waiting on it.
    await(launcher.unmount(mountPoint, true));
    EXPECT_FALSE(MountTable::isListedMountPoint(mountPoint)) << "detached, its daemon still frozen";
}
