#include "DriveCore/platform/RealLauncher.h"

#include "DriveCore/support/Log.h"
#include "DriveCore/support/Tasks.h"
#include "DriveCore/support/Threads.h"

#include <QFile>
#include <QProcessEnvironment>
#include <QScopeGuard>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace DriveCore {

namespace {

const Log log("launcher");

// Owns the strings of an argv or envp array.
class CStrings {
public:
    void append(const QString &text) { m_strings.push_back(text.toUtf8()); }

    char *const *pointers()
    {
        m_pointers.clear();
        for (QByteArray &string : m_strings)
            m_pointers.push_back(string.data());
        m_pointers.push_back(nullptr);
        return m_pointers.data();
    }

private:
    std::vector<QByteArray> m_strings;
    std::vector<char *> m_pointers;
};

// Why exec would refuse the file at `path` (an errno), or 0: it must be a regular file we may
// execute that is a program or a script.
int execProblem(const char *path)
{
    struct stat status{};
    if (::stat(path, &status) != 0)
        return errno;
    if (!S_ISREG(status.st_mode))
        return EACCES;
    if (::access(path, X_OK) != 0)
        return errno;
    const int file = ::open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return errno;
    char start[4] = {};
    const ssize_t got = ::read(file, start, sizeof start);
    ::close(file);
    const bool program = got == 4 && std::memcmp(start, "\x7f" "ELF", 4) == 0;
    const bool script = got >= 2 && start[0] == '#' && start[1] == '!';
    return program || script ? 0 : ENOEXEC;
}

// The child's side of a launch, between fork and exec: async-signal-safe calls only. Never
// returns.
[[noreturn]] void becomeChild(const char *path, char *const *argv, char *const *envp, int held, int heldAt)
{
    // A group of its own: a terminal's Ctrl+C must not reach the engine beside us, or it quits
    // before we have taken the layer above it down.
    ::setpgid(0, 0);
    // We ignore SIGPIPE, and threads may block signals: the child starts with neither.
    struct sigaction standard{};
    standard.sa_handler = SIG_DFL;
    for (int number = 1; number < NSIG; ++number)
        ::sigaction(number, &standard, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // The engine reads nothing from us and writes its own log file.
    const int input = ::open("/dev/null", O_RDONLY);
    ::dup2(input, STDIN_FILENO);
    const int output = ::open("/dev/null", O_WRONLY);
    ::dup2(output, STDOUT_FILENO);
    ::dup2(output, STDERR_FILENO);
    // No descriptor of ours (sockets, the FUSE device) may outlive us in the child, but the
    // held file, kept open across the exec.
    if (held >= 0) {
        if (held != heldAt)
            ::dup2(held, heldAt);
        else
            ::fcntl(heldAt, F_SETFD, 0);
        ::close_range(STDERR_FILENO + 1, heldAt - 1, 0);
        ::close_range(heldAt + 1, ~0U, 0);
    } else {
        ::close_range(STDERR_FILENO + 1, ~0U, 0);
    }
    ::execve(path, argv, envp);
    ::_exit(127);
}

int32_t exitStatus(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return WTERMSIG(status);
    return -1;
}

// Reaps the child and reports its exit once. The child is ours alone: nothing else in the
// process waits for children it did not start.
void awaitExit(std::shared_ptr<RealProcess::Child> child, ProcessLaunching::ExitCallback onExit)
{
    int status = 0;
    pid_t reaped;
    do {
        reaped = ::waitpid(child->pid, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    child->ended.store(true, std::memory_order_release);
    if (onExit)
        onExit(reaped == child->pid ? exitStatus(status) : -1);
}

} // namespace

RealProcess::Child::~Child()
{
    if (pidfd >= 0)
        ::close(pidfd);
}

void RealProcess::interrupt()
{
    signal(SIGINT);
}

void RealProcess::terminate()
{
    signal(SIGTERM);
}

void RealProcess::kill()
{
    signal(SIGKILL);
}

void RealProcess::signal(int number)
{
    if (m_child->ended.load(std::memory_order_acquire))
        return;
    if (m_child->pidfd >= 0)
        ::syscall(SYS_pidfd_send_signal, m_child->pidfd, number, nullptr, 0);
    else
        ::kill(m_child->pid, number);
}

std::shared_ptr<LaunchedProcess> RealLauncher::launch(const QString &executable, const QStringList &arguments,
                                                      const Environment &environment, ExitCallback onExit,
                                                      const QString &heldOpen)
{
    ProcessRunner::ignoreSigpipe();
    CStrings argv;
    argv.append(executable);
    for (const QString &argument : arguments)
        argv.append(argument);
    CStrings envp;
    for (auto it = environment.begin(); it != environment.end(); ++it)
        envp.append(it.key() + u'=' + it.value());

    const QByteArray held = QFile::encodeName(heldOpen);
    int heldAt = heldDescriptor;
    if (rlimit limit{}; !held.isEmpty() && ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        heldAt = int(std::min<rlim_t>(heldDescriptor, limit.rlim_cur - 1));
    const QByteArray path = QFile::encodeName(executable);
    // Asked here: the child's exec failing shows only as its exit, with status 127.
    if (const int problem = execProblem(path.constData()))
        throw ProcessRunner::LaunchError(executable, QString::fromLocal8Bit(std::strerror(problem)));
    // Opened before the fork, so that it is open once the launch returns, as the watch needs:
    // the child only keeps it. Our own copy shares its open file, and closing it ends nothing.
    const int heldFile = held.isEmpty() ? -1 : ::open(held.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (!held.isEmpty() && heldFile < 0)
        throw ProcessRunner::LaunchError(executable, QString::fromLocal8Bit(std::strerror(errno)));
    const auto closeHeld = qScopeGuard([heldFile] {
        if (heldFile >= 0)
            ::close(heldFile);
    });
    char *const *const argumentList = argv.pointers();
    char *const *const environmentList = envp.pointers();
    auto child = std::make_shared<RealProcess::Child>();
    // fork, not posix_spawn: the child closes our descriptors, and the close of one open on a
    // file of a frozen drive (a copy of ours held up in it) waits for the drive's daemon. A
    // posix_spawn caller waits until the child's exec, and so would the main thread.
    child->pid = ::fork();
    if (child->pid < 0)
        throw ProcessRunner::LaunchError(executable, QString::fromLocal8Bit(std::strerror(errno)));
    if (child->pid == 0)
        becomeChild(path.constData(), argumentList, environmentList, heldFile, heldAt);
    // Not reaped before the waiting thread starts, so the id is still this child's.
    child->pidfd = int(::syscall(SYS_pidfd_open, child->pid, 0));
    try {
        std::thread(awaitExit, child, std::move(onExit)).detach();
    } catch (const std::system_error &failure) {
        ::kill(child->pid, SIGKILL);
        ::waitpid(child->pid, nullptr, 0);
        throw ProcessRunner::LaunchError(executable, QString::fromLocal8Bit(failure.what()));
    }
    return std::make_shared<RealProcess>(std::move(child));
}

QCoro::Task<> RealLauncher::unmount(QString path, bool force)
{
    const QStringList umountArguments = force ? QStringList{QStringLiteral("-l"), path} : QStringList{path};
    if (co_await run(umountProgram, umountArguments) == 0)
        co_return;
    const QStringList fusermountArguments =
        force ? QStringList{QStringLiteral("-u"), QStringLiteral("-z"), path} : QStringList{QStringLiteral("-u"), path};
    co_await run(fusermountProgram, fusermountArguments);
}

QCoro::Task<int> RealLauncher::run(QString program, QStringList arguments)
{
    Environment environment;
    const QProcessEnvironment system = QProcessEnvironment::systemEnvironment();
    for (const QString &key : system.keys())
        environment.insert(key, system.value(key));
    struct Ending {
        bool ended = false;
        int32_t status = -1;
        detail::Waker waker;
    };
    auto ending = std::make_shared<Ending>();
    std::shared_ptr<LaunchedProcess> process;
    try {
        // Launched as the engine is, with a thread of its own waiting for it: a command that
        // looks into a FUSE mount whose daemon is frozen may wait for that daemon past any
        // signal, and nothing here may wait with it.
        process = launch(
            program, arguments, environment,
            [ending](int32_t status) mutable {
                // The ending is let go on the main thread, where its waker lives.
                onMainThread([ending = std::move(ending), status] {
                    ending->status = status;
                    ending->ended = true;
                    ending->waker.fire();
                });
            },
            QString());
    } catch (const ProcessRunner::LaunchError &) {
        co_return -1;
    }
    Deadline deadline(commandLimit);
    {
        const CancelHook passed(deadline.token(), &ending->waker, [ending] { ending->waker.fire(); });
        while (!ending->ended && !deadline.passed())
            co_await qCoro(&ending->waker, &detail::Waker::fired);
    }
    co_await deadline.end();
    if (!ending->ended) {
        // The whole group: a script's own children too. What stays stuck in the mount is left to
        // its thread, and ends with the mount's daemon.
        ::kill(-process->pid(), SIGKILL);
        log.error("%{public}s did not end within %ld s; going on without it", program,
                  qint64(std::chrono::duration_cast<std::chrono::seconds>(commandLimit).count()));
        co_return -1;
    }
    co_return ending->status;
}

} // namespace DriveCore
