/*
 * Implements the helpers that TestSupport.h declares: bounded event-loop runs for `await`,
 * bookkeeping for awaits that ran out of time, polling waits, and small file and shell helpers.
 * `await` uses runFor. When runFor reports that the limit passed, hung keeps the await's state in
 * `kept` and its end flag in `running`. hungTasksEnded polls those flags through spinUntil and
 * then empties `running`, and anyHungTask reads them. `kept` is only ever appended to, so every
 * pointer in `running` points into a state that is still alive.
 */
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace TestSupport {

namespace detail {

// `passed` is set only by the timer, so it tells a loop ended by the limit apart from one the
// awaited task quit. The timer is local, so its connection dies when this returns.
bool runFor(QEventLoop &loop, std::chrono::milliseconds limit)
{
    bool passed = false;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
        passed = true;
        loop.quit();
    });
    timer.start(limit);
    loop.exec();
    return !passed;
}

namespace {

// Every hung await's state, kept for the rest of the run.
std::vector<std::shared_ptr<void>> kept;
// The end flags of those not known to have ended.
std::vector<const bool *> running;

} // namespace

// Moving the state into `kept` keeps its loop, task and `done` flag alive after the test ends, so
// the pointer pushed into `running` stays valid.
void hung(std::shared_ptr<void> state, const bool &done, std::chrono::milliseconds limit)
{
    kept.push_back(std::move(state));
    running.push_back(&done);
    // current_test_info is null when no test is running; the message then names "(no test)".
    const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name =
        test ? std::string(test->test_suite_name()) + '.' + test->name() : std::string("(no test)");
    const std::string message = name + ": an await did not finish within " + std::to_string(limit.count()) + " ms";
    ADD_FAILURE() << message;
    throw std::runtime_error(message);
}

} // namespace detail

bool hungTasksEnded(std::chrono::milliseconds limit)
{
    // Polls until every recorded flag is true; with no recorded tasks, std::all_of holds at once
    // and this returns true without turning the loop.
    const bool ended = spinUntil(
        [] {
            return std::all_of(detail::running.begin(), detail::running.end(), [](const bool *done) { return *done; });
        },
        limit);
    // The list is emptied whatever the outcome, so a later call returns true at once unless a new
    // await has hung since.
    detail::running.clear();
    return ended;
}

bool anyHungTask()
{
    // Reads the same flags as hungTasksEnded, so it is false once that call has emptied the list.
    return std::any_of(detail::running.begin(), detail::running.end(), [](const bool *done) { return !*done; });
}

// `done` is checked before any turn, so a condition that already holds returns true without
// running events. Each turn processes events for up to 10 ms and then sleeps 1 ms, so the limit
// can overrun by about one turn.
bool spinUntil(const std::function<bool()> &done, std::chrono::milliseconds limit)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > limit.count())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

void settle()
{
    for (int turn = 0; turn < 10; ++turn) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
    // The condition never holds, so this only runs the loop for 20 ms; its false result is
    // ignored.
    spinUntil([] { return false; }, std::chrono::milliseconds(20));
}

void removeTree(const QString &folder)
{
    std::error_code error;
    // The error_code overload ignores a missing or unremovable tree instead of throwing;
    // encodeName passes the names' bytes through as the file system holds them.
    std::filesystem::remove_all(QFile::encodeName(folder).toStdString(), error);
}

void startSteadyWriter(QProcess &writer, const QString &path, const QString &goOn)
{
    // Under sh -c, the first argument after the script becomes $0 and the next $1, so $0 is `path`
    // and $1 is `goOn`. The redirection opens `path` once for the whole loop. 1,000,000 bytes
    // every 0.2 s gives the 5 MB/s, and a failing head exits 1.
    writer.start(
        QStringLiteral("/bin/sh"),
        {QStringLiteral("-c"),
         QStringLiteral("while [ -e \"$1\" ]; do head -c 1000000 /dev/zero || exit 1; sleep 0.2; done > \"$0\""), path,
         goOn});
}

QString writeScript(const QString &path, const QString &body)
{
    QFile file(path);
    // qFatal aborts the whole test binary instead of failing one case.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write %s", qPrintable(path));
    file.write("#!/bin/sh\n");
    file.write(body.toUtf8());
    file.close();
    // Owner read, write and execute only, which is enough for the test to run the script.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return path;
}

std::optional<QString> copyOf(const QString &path, const std::function<bool(const QString &)> &isDrivePath)
{
    // Tails are tried from the leftmost slash onward, so the first tail accepted is the longest.
    // For example, "top/a/b.txt" tries "a/b.txt" and then "b.txt"; the whole path is never
    // offered.
    for (qsizetype slash = path.indexOf(u'/'); slash >= 0; slash = path.indexOf(u'/', slash + 1)) {
        if (isDrivePath(path.mid(slash + 1)))
            return path.mid(slash + 1);
    }
    return std::nullopt;
}

} // namespace TestSupport
