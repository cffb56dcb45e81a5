/*
 * Exercises ProcessRunner's two entry points and, in one test, StreamingProcess, by launching
 * /bin/sh or small system programs and blocking on the returned tasks with await. run hands back
 * the exit status or signal and both outputs whole; stream passes each standard-error line to a
 * callback and keeps only a short tail. The helpers runShell and streamShell wrap a script in sh
 * -c with only PATH set, so each test reads as one script and its expected result. The tests cover
 * large pipe volumes, feeding standard input, exact environment and argument passing, cancellation
 * through one or two tokens, signal deaths, launch failures, and the signal state and process
 * group a child starts with.
 */
#include "DriveCore/platform/ProcessRunner.h"
#include "DriveCore/platform/StreamingProcess.h"
#include "DriveCore/support/Tasks.h"
#include "support/QtPrinters.h"
#include "support/TestSupport.h"

#include <QTimer>

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

using namespace DriveCore;
using namespace std::chrono_literals;
using TestSupport::await;

namespace {

// Every helper script runs through this shell with -c, so the tests can use redirection, loops and
// traps.
const QString sh = QStringLiteral("/bin/sh");
// The only variable the helper children get; PATH lets the scripts find yes, head, cat and sleep
// by name.
const Environment path{{QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin")}};

// Launches the script and blocks until its task finishes. When input is given it is written to the
// child's standard input, and callers that never cancel pass an empty token.
RcloneResult runShell(const QString &script, std::optional<QByteArray> input = std::nullopt, CancelToken token = {})
{
    return await(ProcessRunner::run(sh, {QStringLiteral("-c"), script}, path, std::move(input), token));
}

// Pairs the stream result with every line the callback saw, so a test can compare the full
// sequence against the shorter kept tail.
struct Streamed {
    ProcessRunner::StreamResult result;
    QStringList lines;
};

// Records each line in order before passing it to the optional extra callback, so a test can react
// to a line, for example by requesting a stop, and still check the whole list.
Streamed streamShell(const QString &script, CancelToken token = {}, std::function<void(const QString &)> also = {})
{
    Streamed streamed;
    // The callback captures streamed by reference, which holds only because await does not return
    // until the stream task has finished.
    streamed.result = await(ProcessRunner::stream(
        sh, {QStringLiteral("-c"), script}, path,
        [&](const QString &line) {
            streamed.lines << line;
            if (also)
                also(line);
        },
        token));
    return streamed;
}

} // namespace

TEST(ProcessRunner, RunCollectsStatusAndBothOutputs)
{
    // The byte \377 is not valid UTF-8. stderrBytes keeps it raw while stderrText turns it into
    // U+FFFD, and the script's exit 3 comes back in status.
    const RcloneResult result = runShell(QStringLiteral("printf out; printf 'err\\377' >&2; exit 3"));
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.stdoutBytes, "out");
    EXPECT_EQ(result.stderrBytes, "err\xff");
    EXPECT_EQ(result.stderrText(), QStringLiteral("err\ufffd"));
}

TEST(ProcessRunner, RunDrainsSeveralMegabytesOnBothPipes)
{
    // Eleven megabytes in all, far beyond a pipe buffer, with stdout written both before and after
    // the stderr burst. Both pipes must be drained side by side for the child to write them all
    // and end.
    const RcloneResult result =
        runShell(QStringLiteral("yes out | head -c 6000000; yes err | head -c 5000000 >&2; yes o | head -c 1000000"));
    EXPECT_EQ(result.status, 0);
    // 6,000,000 bytes from the first yes plus 1,000,000 from the last, so output written after the
    // stderr burst is collected too.
    EXPECT_EQ(result.stdoutBytes.size(), 7'000'000);
    EXPECT_EQ(result.stderrBytes.size(), 5'000'000);
    // Checks that the stderr bytes are the yes err output in order, not merely the right length.
    EXPECT_TRUE(result.stderrBytes.startsWith("err\nerr\n"));
}

TEST(ProcessRunner, RunFeedsStandardInputAndClosesIt)
{
    // Three million bytes with a marker at the end, so input that is cut short or only partly
    // written shows up as a mismatch.
    QByteArray input(3'000'000, 'i');
    input.append("end");
    EXPECT_EQ(runShell(QStringLiteral("cat"), input).stdoutBytes, input);
    // Without input the child reads the null device and sees end of file at once.
    EXPECT_EQ(runShell(QStringLiteral("cat; echo done")).stdoutBytes, "done\n");
    // A child that never reads its input neither blocks nor kills us.
    EXPECT_EQ(runShell(QStringLiteral("exit 4"), QByteArray(8'000'000, 'x')).status, 4);
}

TEST(ProcessRunner, ChildGetsExactlyTheGivenEnvironmentAndArgumentsWithoutAShell)
{
    // With only ONLY given, env prints exactly that one line: nothing from the test's own
    // environment is added.
    const RcloneResult env = await(ProcessRunner::run(QStringLiteral("/usr/bin/env"), {},
                                                      {{QStringLiteral("ONLY"), QStringLiteral("this value")}}));
    EXPECT_EQ(env.stdoutBytes, "ONLY=this value\n");

    // A shell would expand $HOME, run `id` and glob *. echo printing the argument verbatim shows
    // that it reaches the program directly.
    const RcloneResult echo =
        await(ProcessRunner::run(QStringLiteral("/bin/echo"), {QStringLiteral("$HOME; `id` *")}, {}));
    EXPECT_EQ(echo.stdoutBytes, "$HOME; `id` *\n");
}

TEST(ProcessRunner, StreamReportsEveryLineAndKeepsTheLastFive)
{
    // Ten lines on stderr: the callback must see all ten, while tail keeps only the last five,
    // joined by newlines with no trailing one.
    const Streamed streamed =
        streamShell(QStringLiteral("for i in 1 2 3 4 5 6 7 8 9 10; do echo line$i >&2; done; exit 3"));
    EXPECT_EQ(streamed.lines.size(), 10);
    EXPECT_EQ(streamed.lines.first(), QStringLiteral("line1"));
    EXPECT_EQ(streamed.result.status, 3);
    EXPECT_EQ(streamed.result.tail, QStringLiteral("line6\nline7\nline8\nline9\nline10"));
}

TEST(ProcessRunner, StreamSplitsOnNewlinesOnly)
{
    struct Case {
        const char *script;
        QStringList lines;
    };
    // Each case gives a script and its expected lines. A \r stays part of its line, an empty line
    // counts, and a last line without a newline is still reported. Stdout is ignored, and a
    // two-byte character whose bytes arrive 50 ms apart comes out as one é, so decoding is per
    // completed line rather than per read.
    const std::vector<Case> cases{
        {"printf 'a\\r\\n\\nb' >&2", {"a\r", "", "b"}},
        {"printf 'no newline at end' >&2", {"no newline at end"}},
        {"printf 'one\\n' >&2; echo 'to stdout'", {"one"}},
        {"printf 'caf\\303' >&2; sleep 0.05; printf '\\251\\n' >&2", {"caf\u00e9"}},
        {"true", {}},
    };
    for (const Case &c : cases) {
        const Streamed streamed = streamShell(QString::fromUtf8(c.script));
        EXPECT_EQ(streamed.lines, c.lines) << c.script;
        // The tail equals the full list here because no case has more than five lines; a run with
        // no output gives an empty tail.
        EXPECT_EQ(streamed.result.tail, c.lines.join(u'\n')) << c.script;
    }
}

TEST(ProcessRunner, CancellingInterruptsTheChildAndStillReturnsItsResult)
{
    CancelSource source;
    // The script traps SIGINT to print and exit 7. The stop is requested only once started
    // arrives, so the trap is already installed when the interrupt lands.
    const Streamed streamed = streamShell(
        QStringLiteral("trap 'echo interrupted >&2; exit 7' INT; echo started >&2; while :; do sleep 0.05; done"),
        source.get_token(), [&](const QString &line) {
            if (line == QStringLiteral("started"))
                source.request_stop();
        });
    // Status 7 comes from the trap: cancelling sends SIGINT rather than killing, and the runner
    // still waits for the real exit and reports it.
    EXPECT_EQ(streamed.result.status, 7);
    EXPECT_EQ(streamed.result.tail, QStringLiteral("started\ninterrupted"));

    CancelSource runSource;
    // Stops the run 50 ms after it starts. The timer fires while await is waiting on the run,
    // which needs the event loop to be running.
    QTimer::singleShot(50ms, [&] { runSource.request_stop(); });
    const RcloneResult run = await(ProcessRunner::run(QStringLiteral("/bin/sleep"), {QStringLiteral("30")}, {},
                                                      std::nullopt, runSource.get_token()));
    // sleep has no handler, so SIGINT ends it. signal holds the number, and status -1 means there
    // is no exit status.
    EXPECT_EQ(run.signal, SIGINT) << "ended by the interrupt";
    EXPECT_EQ(run.status, -1);
}

// As a child frozen or blocked in its work: the interrupt does not end it, the kill does.
TEST(ProcessRunner, AStreamedChildThatIgnoresTheInterruptEndsWhenKilled)
{
    // The first token makes the runner interrupt the child and the second makes it kill the child,
    // so the test escalates only after the child has survived the interrupt.
    CancelSource interrupt;
    CancelSource kill;
    QStringList lines;
    const ProcessRunner::StreamResult result = await(ProcessRunner::stream(
        sh,
        {QStringLiteral("-c"),
         QStringLiteral("trap 'echo interrupted >&2' INT; echo started >&2; while :; do sleep 0.05; done")},
        path,
        [&](const QString &line) {
            lines << line;
            if (line == QStringLiteral("started"))
                interrupt.request_stop();
            if (line == QStringLiteral("interrupted"))
                kill.request_stop();
        },
        interrupt.get_token(), kill.get_token()));
    // The trap prints interrupted but does not exit, so only the second token's SIGKILL ends the
    // child.
    EXPECT_EQ(lines, (QStringList{"started", "interrupted"}));
    EXPECT_EQ(result.signal, SIGKILL);
    EXPECT_EQ(result.status, -1);
}

TEST(ProcessRunner, ASignalDeathIsNoExitStatus)
{
    // SIGQUIT is 3, which the engine uses for "not found".
    const QString dies = QStringLiteral("ulimit -c 0; echo going >&2; kill -QUIT $$; exit 0");
    // The shell kills itself before its exit 0 runs, and ulimit -c 0 keeps it from writing a core
    // file. Both runner paths must report the signal with status -1 instead of an exit status.
    const RcloneResult run = runShell(dies);
    EXPECT_EQ(run.status, -1);
    EXPECT_EQ(run.signal, SIGQUIT);
    EXPECT_EQ(run.stderrBytes, "going\n");
    const Streamed streamed = streamShell(dies);
    EXPECT_EQ(streamed.result.status, -1);
    EXPECT_EQ(streamed.result.signal, SIGQUIT);
    EXPECT_EQ(streamed.result.tail, QStringLiteral("going"));
    // An exit is no signal death.
    EXPECT_EQ(runShell(QStringLiteral("exit 3")).signal, 0);
    // signalText formats the number followed by its name, as in this example.
    EXPECT_EQ(ProcessRunner::signalText(SIGQUIT), QStringLiteral("signal 3 (SIGQUIT)"));
}

TEST(ProcessRunner, TokenCancelledBeforeTheStartInterruptsAtOnce)
{
    CancelSource source;
    // A token stopped before the launch still has the started child sent SIGINT, rather than the
    // run being skipped or the token ignored.
    source.request_stop();
    const RcloneResult run = await(
        ProcessRunner::run(QStringLiteral("/bin/sleep"), {QStringLiteral("30")}, {}, std::nullopt, source.get_token()));
    EXPECT_EQ(run.signal, SIGINT);
}

TEST(ProcessRunner, MissingProgramThrowsWithoutCallingBack)
{
    // Both entry points throw LaunchError for a path that does not exist, and stream throws
    // without ever calling the line callback.
    const QString missing = QStringLiteral("/nonexistent/rclone");
    EXPECT_THROW(await(ProcessRunner::run(missing, {}, {})), ProcessRunner::LaunchError);
    bool called = false;
    EXPECT_THROW(await(ProcessRunner::stream(missing, {}, {}, [&](const QString &) { called = true; })),
                 ProcessRunner::LaunchError);
    EXPECT_FALSE(called);
    // A file that exists but cannot be executed fails the launch the same way.
    EXPECT_THROW(await(ProcessRunner::run(QStringLiteral("/etc/hostname"), {}, {})), ProcessRunner::LaunchError)
        << "not executable";
}

// A child ends up as the exec leaves it: cat reports its own signal state and process group.
TEST(ProcessRunner, EveryChildStartsWithDefaultSignalsNothingBlockedAndAGroupOfItsOwn)
{
    // As a parent started as a background job, or one whose threads block signals, hands them on.
    struct sigaction ignore{};
    // Ignored dispositions and the signal mask survive exec. Ignoring SIGINT and SIGUSR1 and
    // blocking SIGUSR2 here therefore checks that each runner resets them in the child; the
    // previous settings are saved and restored after the loop.
    ignore.sa_handler = SIG_IGN;
    struct sigaction previousInt{};
    struct sigaction previousUsr1{};
    ::sigaction(SIGINT, &ignore, &previousInt);
    ::sigaction(SIGUSR1, &ignore, &previousUsr1);
    sigset_t blocked;
    sigset_t previousMask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &previousMask);

    // exec replaces the shell with cat, so /proc/self describes the process the runner started.
    // The report goes to stderr, the stream all three runners capture.
    const QString report = QStringLiteral("exec cat /proc/self/status /proc/self/stat >&2");
    // Each entry returns the child's stderr text from one of the three launch paths, so the same
    // checks run against each.
    const struct {
        const char *runner;
        std::function<QString()> stderrText;
    } runners[] = {
        {"run", [&] { return runShell(report).stderrText(); }},
        {"stream", [&] { return streamShell(report).lines.join(u'\n'); }},
        {"streaming process",
         [&] {
             // The write callback ignores everything, and only stderrTail is read.
             return QString::fromUtf8(await(StreamingProcess::run(sh, {QStringLiteral("-c"), report}, path,
                                                                  [](const StreamingProcess::Write &) {}, 1 << 16))
                                          .stderrTail);
         }},
    };
    for (const auto &[runner, stderrText] : runners) {
        const QStringList lines = stderrText().trimmed().split(u'\n');
        // Looks up a hex field of /proc/self/status by name. A missing field records a failure and
        // returns all ones, so the check that follows fails too.
        const auto field = [&](const QString &name) {
            for (const QString &line : lines)
                if (line.startsWith(name + u':'))
                    return line.mid(name.size() + 1).trimmed().toULongLong(nullptr, 16);
            ADD_FAILURE() << runner << ": no " << name.toStdString();
            return ~0ULL;
        };
        // Signals 1 to 31 (glibc keeps its own two real-time signals above them ignored).
        EXPECT_EQ(field(QStringLiteral("SigIgn")) & 0x7fffffff, 0u) << runner;
        EXPECT_EQ(field(QStringLiteral("SigBlk")), 0u) << runner;
        // "pid (cat) state ppid pgrp ..."
        const QStringList stat = lines.value(lines.size() - 1).split(u' ');
        ASSERT_GE(stat.size(), 5) << runner;
        // A process group equal to the pid means the child leads a group of its own, and it is not
        // the test's group, so a Ctrl+C sent to the test's group does not reach it.
        EXPECT_EQ(stat.at(4), stat.at(0)) << runner << ": the child leads a group of its own";
        EXPECT_NE(stat.at(4).toInt(), int(::getpgrp())) << runner;
    }

    ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    ::sigaction(SIGUSR1, &previousUsr1, nullptr);
    ::sigaction(SIGINT, &previousInt, nullptr);
}
