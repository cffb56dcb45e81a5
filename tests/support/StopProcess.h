#pragma once

#include "DriveCore/mount/LeftoverDrive.h"
#include "DriveCore/platform/ProcessListing.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QThread>

#include <chrono>
#include <csignal>
#include <vector>

namespace TestSupport {

// Ends a child of the test: SIGTERM, then SIGKILL when it is still there after `grace`.
// Returns once it has ended; nothing to do when it is not running.
inline void stopProcess(QProcess &process, std::chrono::milliseconds grace = std::chrono::seconds(5))
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(int(grace.count()))) {
        process.kill();
        process.waitForFinished(60000);
    }
}

// Kills processes that are not QProcess children of the test (orphans, engines left by the code
// under test) with SIGKILL and waits up to a minute until each has ended.
inline void stopProcess(const std::vector<DriveCore::ProcessHandle> &processes)
{
    for (const DriveCore::ProcessHandle &process : processes)
        process.signal(SIGKILL);
    for (const DriveCore::ProcessHandle &process : processes) {
        for (int wait = 0; wait < 6000 && !process.hasEnded(); ++wait)
            QThread::msleep(10);
    }
}

// The same for one process by its id; nothing to do when no process has it.
inline void stopProcess(pid_t pid)
{
    std::vector<DriveCore::ProcessHandle> held;
    if (auto handle = DriveCore::ProcessHandle::open(pid))
        held.push_back(std::move(*handle));
    stopProcess(held);
}

// Freezes a process as a hung one is: SIGSTOP, then returns true once every thread of it is
// stopped. Until then threads that are running go on, and may still answer a request sent
// after the signal.
inline bool freezeProcess(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(60))
{
    if (::kill(pid, SIGSTOP) != 0)
        return false;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    const auto allStopped = [&] {
        const QStringList threads = QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        for (const QString &thread : threads) {
            QFile stat(tasks + u'/' + thread + QStringLiteral("/stat"));
            if (!stat.open(QIODevice::ReadOnly))
                continue; // ended meanwhile
            // "pid (name) S …": the state follows the name's last ')'.
            const QByteArray line = stat.readAll();
            const qsizetype close = line.lastIndexOf(')');
            if (close < 0 || close + 2 >= line.size() || line.at(close + 2) != 'T')
                return false;
        }
        return !threads.isEmpty();
    };
    for (auto waited = std::chrono::milliseconds(0); waited < limit; waited += std::chrono::milliseconds(5)) {
        if (allStopped())
            return true;
        QThread::msleep(5);
    }
    return false;
}

// Kills every engine still running over the drive cache `cacheDir`.
inline void stopLeftoverEngines(const QString &cacheDir)
{
    stopProcess(DriveCore::LeftoverDrive::find(cacheDir));
}

} // namespace TestSupport
