#include "DriveCore/platform/ProcessListing.h"

#include "DriveCore/platform/Folders.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

namespace DriveCore {

namespace {

QByteArray procPath(pid_t pid, const char *name)
{
    return "/proc/" + QByteArray::number(pid) + '/' + name;
}

std::optional<QByteArray> readProcFile(pid_t pid, const char *name)
{
    QFile file(QString::fromLatin1(procPath(pid, name)));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return std::nullopt;
    return file.readAll();
}

std::optional<pid_t> pidOf(const char *name)
{
    if (!*name)
        return std::nullopt;
    long value = 0;
    for (const char *c = name; *c; ++c) {
        if (*c < '0' || *c > '9' || value > INT_MAX / 10)
            return std::nullopt;
        value = value * 10 + (*c - '0');
    }
    return pid_t(value);
}

// "Uid:\t<real>\t<effective>\t<saved>\t<file system>"
std::optional<uid_t> realUID(const QByteArray &status)
{
    for (const QByteArray &line : status.split('\n')) {
        if (!line.startsWith("Uid:"))
            continue;
        const QList<QByteArray> fields = line.mid(4).simplified().split(' ');
        bool ok = false;
        const uint uid = fields.value(0).toUInt(&ok);
        return ok ? std::optional(uid_t(uid)) : std::nullopt;
    }
    return std::nullopt;
}

std::vector<QByteArray> entriesOf(const QByteArray &folder)
{
    std::vector<QByteArray> names;
    DIR *dir = ::opendir(folder.constData());
    if (!dir)
        return names;
    while (const dirent *entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.')
            names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    return names;
}

std::optional<QByteArray> linkTarget(const QByteArray &path)
{
    char buffer[PATH_MAX];
    const ssize_t length = ::readlink(path.constData(), buffer, sizeof buffer);
    if (length <= 0 || size_t(length) >= sizeof buffer)
        return std::nullopt;
    return QByteArray(buffer, length);
}

// The kernel adds " (deleted)" to the name of an open file it has let go of: one removed, or,
// on a FUSE mount, one whose name the engine had it forget while the file stays at that path.
// A file may also be named so itself. Nothing here may ask the file's own file system: a
// frozen engine would never answer, and the look at open files runs before it is ended.
constexpr QByteArrayView deletedMark = " (deleted)";

// For a running program: the mark goes when the file has no link left (its update replaced
// it), from what the kernel already knows of it. Otherwise the name is kept as it reads.
QByteArray programName(const QByteArray &link, QByteArray target)
{
    if (!target.endsWith(deletedMark))
        return target;
    struct statx open{};
    if (::statx(AT_FDCWD, link.constData(), AT_STATX_DONT_SYNC, STATX_NLINK, &open) == 0 && open.stx_nlink > 0)
        return target;
    target.chop(deletedMark.size());
    return target;
}

// For a file open in the drive, where the engine forgets names all the time, the mark is taken
// for the kernel's. A file that is really named so is then reported without its last words,
// which only a look through the mount could tell.
QByteArray openFileName(QByteArray target)
{
    if (target.endsWith(deletedMark))
        target.chop(deletedMark.size());
    return target;
}

// The access mode (O_RDONLY, O_WRONLY, O_RDWR) an fdinfo record gives.
std::optional<uint> accessMode(const QByteArray &fdinfo)
{
    // "flags:\t0100002": the open flags, in octal.
    for (const QByteArray &line : fdinfo.split('\n')) {
        if (!line.startsWith("flags:"))
            continue;
        bool ok = false;
        const uint flags = line.mid(6).trimmed().toUInt(&ok, 8);
        return ok ? std::optional(flags & O_ACCMODE) : std::nullopt;
    }
    return std::nullopt;
}

} // namespace

std::optional<ProcessHandle> ProcessHandle::open(pid_t pid)
{
    if (pid <= 0)
        return std::nullopt;
    const int fd = int(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0)
        return std::nullopt;
    return ProcessHandle(pid, fd);
}

ProcessHandle::ProcessHandle(ProcessHandle &&other) noexcept : m_pid(other.m_pid), m_fd(std::exchange(other.m_fd, -1))
{
}

ProcessHandle &ProcessHandle::operator=(ProcessHandle &&other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_pid = other.m_pid;
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

ProcessHandle::~ProcessHandle()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool ProcessHandle::signal(int signal) const
{
    return m_fd >= 0 && ::syscall(SYS_pidfd_send_signal, m_fd, signal, nullptr, 0) == 0;
}

bool ProcessHandle::hasEnded() const
{
    // A pidfd reads as ready once its process has ended.
    if (m_fd < 0)
        return true;
    pollfd ready{m_fd, POLLIN, 0};
    int result = 0;
    do
        result = ::poll(&ready, 1, 0);
    while (result < 0 && errno == EINTR);
    return result != 0;
}

std::vector<pid_t> ProcessListing::all()
{
    std::vector<pid_t> pids;
    DIR *proc = ::opendir("/proc");
    if (!proc)
        return pids;
    while (const dirent *entry = ::readdir(proc)) {
        if (const auto pid = pidOf(entry->d_name))
            pids.push_back(*pid);
    }
    ::closedir(proc);
    return pids;
}

std::optional<ProcessStatus> ProcessListing::status(pid_t pid)
{
    const auto stat = readProcFile(pid, "stat");
    const auto status = readProcFile(pid, "status");
    if (!stat || !status)
        return std::nullopt;
    return parseStatus(pid, *stat, *status);
}

std::optional<ProcessStatus> ProcessListing::parseStatus(pid_t pid, const QByteArray &stat, const QByteArray &status)
{
    // "<pid> (<name>) <state> <parent> ...": the name may hold spaces and parentheses, so it
    // ends at the last ")".
    const qsizetype open = stat.indexOf('(');
    const qsizetype close = stat.lastIndexOf(')');
    if (open < 0 || close < open)
        return std::nullopt;
    const QList<QByteArray> rest = stat.mid(close + 1).trimmed().split(' ');
    bool ok = false;
    const int parent = rest.value(1).toInt(&ok);
    const auto uid = realUID(status);
    if (rest.value(0).size() != 1 || !ok || !uid)
        return std::nullopt;
    return ProcessStatus{
        .pid = pid,
        .parent = parent,
        .uid = *uid,
        .state = rest[0][0],
        .name = QString::fromUtf8(stat.mid(open + 1, close - open - 1)),
    };
}

std::optional<QString> ProcessListing::executable(pid_t pid)
{
    const QByteArray link = procPath(pid, "exe");
    const std::optional<QByteArray> target = linkTarget(link);
    if (!target)
        return std::nullopt;
    // A program file replaced or removed since it was started (by an update, say) reads
    // "<path> (deleted)"; the process still runs that program.
    return QFile::decodeName(programName(link, *target));
}

QStringList ProcessListing::arguments(pid_t pid)
{
    const auto commandLine = readProcFile(pid, "cmdline");
    return commandLine ? arguments(*commandLine) : QStringList();
}

QStringList ProcessListing::arguments(const QByteArray &commandLine)
{
    QStringList arguments;
    qsizetype start = 0;
    while (start < commandLine.size()) {
        qsizetype end = commandLine.indexOf('\0', start);
        if (end < 0)
            end = commandLine.size();
        arguments.append(QString::fromUtf8(commandLine.mid(start, end - start)));
        start = end + 1;
    }
    return arguments;
}

namespace {

std::atomic<std::uint64_t> walksMade{0};

// How /proc shows the files below `folder`: resolved. The folder itself is not resolved: over a
// mount whose engine hangs that could block, so only its parent is. Empty when it cannot be.
QByteArray resolvedPrefix(const QString &folder)
{
    const QFileInfo info(folder);
    char resolved[PATH_MAX];
    if (info.fileName().isEmpty() || !::realpath(Folders::encodeName(info.path()).constData(), resolved))
        return {};
    const QByteArray parent(resolved);
    return (parent == "/" ? parent : parent + '/') + Folders::encodeName(info.fileName()) + '/';
}

// The files below `prefix` that the process maps shared and writable, each once. A line of
// /proc/<pid>/maps reads "<range> <perms> <offset> <device> <inode>   <path>", perms such as "rw-s".
std::vector<QByteArray> sharedWritableMappings(pid_t pid, const QByteArray &prefix)
{
    std::vector<QByteArray> paths;
    const std::optional<QByteArray> maps = readProcFile(pid, "maps");
    // Most processes map nothing of the folder: their lines are not taken apart.
    if (!maps || !maps->contains(prefix))
        return paths;
    for (const QByteArray &line : maps->split('\n')) {
        const qsizetype path = line.indexOf(" /");
        const QList<QByteArray> fields = line.left(path).simplified().split(' ');
        if (path < 0 || fields.size() < 2 || fields[1].size() != 4 || fields[1][1] != 'w' || fields[1][3] != 's')
            continue;
        const QByteArray mapped = line.mid(path + 1);
        if (mapped.startsWith(prefix) && std::find(paths.begin(), paths.end(), mapped) == paths.end())
            paths.push_back(mapped);
    }
    return paths;
}

// How one process holds a file, as a look tells it.
enum class Hold {
    unknown, // a descriptor whose access mode did not read
    reading,
    writeOnly,
    readWrite,
    mapped, // a shared writable mapping
};

// Calls `found(pid, path, hold)` for every descriptor on a file below `prefix` and, with
// `mappings`, for every file below it a process maps shared and writable; names as read, with the
// kernel's mark of a let-go file taken off. One read of every process's open files.
template<typename Found>
void lookAtHolds(const QByteArray &prefix, bool mappings, const Found &found)
{
    walksMade.fetch_add(1, std::memory_order_relaxed);
    for (const pid_t pid : ProcessListing::all()) {
        const QByteArray fds = procPath(pid, "fd");
        // Another user's process: its descriptors do not read.
        if (DIR *dir = ::opendir(fds.constData())) {
            const int at = ::dirfd(dir);
            while (const dirent *entry = ::readdir(dir)) {
                if (entry->d_name[0] == '.')
                    continue;
                char buffer[PATH_MAX];
                const ssize_t length = ::readlinkat(at, entry->d_name, buffer, sizeof buffer);
                if (length <= 0 || size_t(length) >= sizeof buffer
                    || !QByteArrayView(buffer, length).startsWith(prefix))
                    continue;
                const auto fdinfo = readProcFile(pid, QByteArray("fdinfo/" + QByteArray(entry->d_name)).constData());
                const std::optional<uint> mode = fdinfo ? accessMode(*fdinfo) : std::nullopt;
                const Hold hold = !mode       ? Hold::unknown
                    : *mode == uint(O_WRONLY) ? Hold::writeOnly
                    : *mode == uint(O_RDWR)   ? Hold::readWrite
                                              : Hold::reading;
                found(pid, openFileName(QByteArray(buffer, length)), hold);
            }
            ::closedir(dir);
        }
        // Writes through a shared writable mapping reach the file with no write call, and go on
        // after its descriptor was closed: such a mapping counts as a writer.
        if (mappings) {
            for (const QByteArray &path : sharedWritableMappings(pid, prefix))
                found(pid, openFileName(path), Hold::mapped);
        }
    }
}

} // namespace

std::vector<OpenFile> ProcessListing::openForWriting(const QString &folder)
{
    const QByteArray prefix = resolvedPrefix(folder);
    if (prefix.isEmpty())
        return {};
    std::vector<OpenFile> found;
    lookAtHolds(prefix, true, [&](pid_t pid, const QByteArray &path, Hold hold) {
        if (hold == Hold::writeOnly || hold == Hold::readWrite || hold == Hold::mapped)
            found.push_back({.pid = pid, .path = Folders::decodeName(path), .readWrite = hold == Hold::readWrite});
    });
    return found;
}

QStringList ProcessListing::filesOpenForWriting(const QString &folder, Access access)
{
    const QString prefix = Folders::decodeName(resolvedPrefix(folder));
    QStringList files;
    for (const OpenFile &file : openForWriting(folder)) {
        if (access == Access::writeOnly && file.readWrite)
            continue;
        const QString relative = file.path.mid(prefix.size());
        if (!files.contains(relative))
            files.append(relative);
    }
    return files;
}

ProcessListing::Writers ProcessListing::writers(const QString &folder)
{
    const qsizetype prefix = Folders::decodeName(resolvedPrefix(folder)).size();
    const std::vector<OpenFile> open = openForWriting(folder);
    Writers writers;
    for (const OpenFile &file : open) {
        const QString relative = file.path.mid(prefix);
        if (!file.readWrite && !writers.writeOnly.contains(relative))
            writers.writeOnly.append(relative);
    }
    for (const OpenFile &file : open) {
        const QString relative = file.path.mid(prefix);
        if (file.readWrite && !writers.writeOnly.contains(relative) && !writers.readWrite.contains(relative))
            writers.readWrite.append(relative);
    }
    return writers;
}

QHash<QString, ProcessListing::Held> ProcessListing::held(const QString &folder, bool mappings)
{
    const QByteArray prefix = resolvedPrefix(folder);
    QHash<QString, Held> files;
    if (prefix.isEmpty())
        return files;
    lookAtHolds(prefix, mappings, [&](pid_t, const QByteArray &path, Hold hold) {
        Held &file = files[Folders::decodeName(path.mid(prefix.size()))];
        if (hold == Hold::mapped) {
            file.mapped = true;
            return;
        }
        ++file.open;
        file.writing += hold == Hold::writeOnly || hold == Hold::readWrite ? 1 : 0;
        file.writeOnly += hold == Hold::writeOnly ? 1 : 0;
    });
    return files;
}

std::uint64_t ProcessListing::openFileWalks()
{
    return walksMade.load(std::memory_order_relaxed);
}

bool ProcessListing::isOpen(const QString &file)
{
    const QFileInfo info(file);
    const QByteArray prefix = resolvedPrefix(info.path());
    if (prefix.isEmpty())
        return true;
    const QByteArray target = prefix + Folders::encodeName(info.fileName());
    for (const pid_t pid : all()) {
        const QByteArray fds = procPath(pid, "fd");
        for (const QByteArray &fd : entriesOf(fds)) {
            if (linkTarget(fds + '/' + fd) == target)
                return true;
        }
        const std::optional<QByteArray> maps = readProcFile(pid, "maps");
        for (const QByteArray &line : maps ? maps->split('\n') : QList<QByteArray>()) {
            if (line.endsWith(' ' + target))
                return true;
        }
    }
    return false;
}

std::vector<pid_t> ProcessListing::ancestorsOfSelf()
{
    std::vector<pid_t> ancestors;
    pid_t pid = ::getppid();
    // Bounded, in case a parent ends and its id is reused while we walk.
    while (pid > 0 && ancestors.size() < 4096) {
        ancestors.push_back(pid);
        const auto parent = status(pid);
        if (!parent)
            break;
        pid = parent->parent;
    }
    return ancestors;
}

bool ProcessListing::hasEnded(pid_t pid)
{
    if (::kill(pid, 0) != 0)
        return errno == ESRCH;
    const auto current = status(pid);
    return !current || current->state == 'Z' || current->state == 'X';
}

} // namespace DriveCore
