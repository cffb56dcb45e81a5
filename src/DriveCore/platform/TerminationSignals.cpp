/*
 * Turns SIGTERM, SIGINT and SIGHUP into terminateRequested on the owning thread. The handler only
 * adds one to an eventfd counter, and a socket notifier on that eventfd calls drain. The eventfd
 * sits in a process-wide atomic, so the handler can reach it and a second instance finds it taken.
 * The destructor restores the saved handlers, then clears the atomic, then closes the descriptor.
 */
#include "DriveCore/platform/TerminationSignals.h"

#include "DriveCore/support/Log.h"

#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <sys/eventfd.h>
#include <unistd.h>

namespace DriveCore {

namespace {

std::atomic<int> wakeFd{-1};
// A closed terminal (SIGHUP) ends us as SIGTERM does: in order, with the drive stopped.
constexpr int watched[] = {SIGTERM, SIGINT, SIGHUP};
// Indexed like watched; restorePrevious(count) puts back only the first count entries.
struct sigaction previous[std::size(watched)];

void restorePrevious(std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
        ::sigaction(watched[i], &previous[i], nullptr);
}

void onSignal(int)
{
    // The write below may change errno, which the interrupted code could still be reading.
    const int saved = errno;
    const uint64_t one = 1;
    const int fd = wakeFd.load();
    if (fd >= 0) {
        // With EFD_NONBLOCK, a full counter makes this fail with EAGAIN instead of blocking inside
        // the handler; the failure is ignored.
        [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
    }
    errno = saved;
}

} // namespace

TerminationSignals::TerminationSignals(QObject *parent) : QObject(parent)
{
    const Log log("app");
    if (wakeFd.load() >= 0) {
        log.fault("The termination signals are watched twice");
        return;
    }
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        log.error("No eventfd for the termination signals: %{public}s", std::strerror(errno));
        return;
    }
    wakeFd.store(fd);
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(watched); ++i) {
        // Started under nohup: a closed terminal is to leave us running.
        if (watched[i] == SIGHUP && ::sigaction(SIGHUP, nullptr, &previous[i]) == 0
            && previous[i].sa_handler == SIG_IGN)
            continue;
        if (::sigaction(watched[i], &action, &previous[i]) == 0)
            continue;
        log.error("The termination signals couldn't be caught: %{public}s", std::strerror(errno));
        // Only the handlers installed before index i are undone.
        restorePrevious(i);
        wakeFd.store(-1);
        ::close(fd);
        return;
    }
    m_notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &TerminationSignals::drain);
}

TerminationSignals::~TerminationSignals()
{
    if (!m_notifier)
        return;
    restorePrevious(std::size(watched));
    const int fd = wakeFd.exchange(-1);
    delete m_notifier;
    ::close(fd);
}

void TerminationSignals::drain()
{
    uint64_t count = 0;
    // Reading an eventfd returns the summed count and resets it to zero, so three signals before
    // the loop runs give one emit.
    if (::read(int(m_notifier->socket()), &count, sizeof count) == sizeof count && count > 0)
        emit terminateRequested();
}

} // namespace DriveCore
