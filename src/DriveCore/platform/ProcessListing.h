#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <sys/types.h>
#include <vector>

namespace DriveCore {

// What /proc/<pid>/stat and /proc/<pid>/status tell of one process.
struct ProcessStatus {
    pid_t pid = 0;
    pid_t parent = 0;
    uid_t uid = 0; // the real user id
    char state = '?'; // 'R', 'S', 'Z' (ended, not yet reaped) ...
    QString name; // the kernel's short name (comm): the started file's name, 15 bytes at most

    bool operator==(const ProcessStatus &) const = default;
};

// One open file of a process, as /proc/<pid>/fd shows it.
struct OpenFile {
    pid_t pid = 0;
    QString path; // its bytes as Folders::decodeName gives them, as the file watch names files
    bool readWrite = false; // opened for reading too, not for writing alone

    bool operator==(const OpenFile &) const = default;
};

// A hold on one process (a pidfd): it keeps naming that process after it has ended, so a
// signal sent through it reaches that process or none, never a later one given the same id.
// Move-only; safe to use from any thread.
class ProcessHandle {
public:
    // None when no process has that id (any more).
    static std::optional<ProcessHandle> open(pid_t pid);

    ProcessHandle(ProcessHandle &&other) noexcept;
    ProcessHandle &operator=(ProcessHandle &&other) noexcept;
    ProcessHandle(const ProcessHandle &) = delete;
    ProcessHandle &operator=(const ProcessHandle &) = delete;
    ~ProcessHandle();

    pid_t pid() const { return m_pid; }
    // Sends `signal` (0 only tests); false when the process has been reaped or refuses it.
    bool signal(int signal) const;
    // Whether the process has not been reaped yet, so that its id is still its own.
    bool holdsItsID() const { return signal(0); }
    // Whether the process has ended (reaped or not).
    bool hasEnded() const;

private:
    ProcessHandle(pid_t pid, int fd) : m_pid(pid), m_fd(fd) {}

    pid_t m_pid = 0;
    int m_fd = -1;
};

// The processes of this system as /proc shows them. Every call reads afresh; a process may
// end between two calls, so every answer may be missing. Safe from any thread.
namespace ProcessListing {

// The ids of all processes, in the order /proc lists them.
std::vector<pid_t> all();

std::optional<ProcessStatus> status(pid_t pid);

// Reads the contents of /proc/<pid>/stat and /proc/<pid>/status; none when either lacks the
// kernel's shape.
std::optional<ProcessStatus> parseStatus(pid_t pid, const QByteArray &stat, const QByteArray &status);

// The resolved path of the running program, also when its file has since been replaced or
// removed (told without asking the program's file system); none for another user's process (unless we may read it), a
// kernel thread or an ended one.
std::optional<QString> executable(pid_t pid);

// The argument list; empty when it cannot be read.
QStringList arguments(pid_t pid);

// Splits /proc/<pid>/cmdline: arguments end in NUL; bytes after the last NUL are one more
// argument (a cut record); invalid UTF-8 is replaced.
QStringList arguments(const QByteArray &commandLine);

// The files below `folder` (not the folder itself) that a process holds open for writing
// (write-only or read-write), one entry per descriptor, and those it maps shared and writable
// (as written alone: writes through a mapping need no descriptor); read afresh from every
// process whose open files we may read. A file held open twice counts twice. Nothing is asked of
// the folder's own file system, so a frozen FUSE engine holds no look: a name ending in
// " (deleted)" is taken for the kernel's mark of a file let go of, and given without it.
std::vector<OpenFile> openForWriting(const QString &folder);

// Which opens count.
enum class Access {
    writing, // for writing, alone or with reading
    writeOnly, // for writing alone, as copies and downloads open what they make (players and
               // databases open their files read-write, often only to read them)
};

// The files below `folder` that some process holds open as `access` says, as paths relative to
// it, each once, in the order found, named as openForWriting names them.
QStringList filesOpenForWriting(const QString &folder, Access access = Access::writing);

// The files below `folder` held open for writing, as filesOpenForWriting names them, from one
// read of /proc: those some process holds for writing alone (or maps shared and writable), and
// the others, held read-write only.
struct Writers {
    QStringList writeOnly;
    QStringList readWrite;
};
Writers writers(const QString &folder);

// How processes hold the files below `folder`, from one read of /proc with nothing asked of the
// folder's own file system, by path relative to it, named as openForWriting names files: the
// descriptors open on each, those of them open for writing (alone or with reading), those open
// for writing alone, and, with `mappings`, whether some process maps it shared and writable (a
// writer with no descriptor). Every process's mappings cost about as much to read again as its
// descriptors. Files held by no descriptor and not mapped are not listed.
struct Held {
    int open = 0;
    int writing = 0;
    int writeOnly = 0;
    bool mapped = false;
};
QHash<QString, Held> held(const QString &folder, bool mappings);

// How many times every process's open files were read (openForWriting, held and what calls
// them) since the start; for measurements and tests.
std::uint64_t openFileWalks();

// Whether some process holds the file at `file` open or mapped, however; read afresh from /proc.
// Resolving the file's folder looks through the file system that holds it. True when that
// cannot be told.
bool isOpen(const QString &file);

// Our parent, its parent, and so on up to the first process.
std::vector<pid_t> ancestorsOfSelf();

// Whether the process has ended: kill(pid, 0) finds none, or only an ended process whose
// parent has not reaped it yet (kill still reaches those). A process we may not signal
// (EPERM) has not ended.
bool hasEnded(pid_t pid);

} // namespace ProcessListing

} // namespace DriveCore
