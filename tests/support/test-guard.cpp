// Runs one test's command and leaves nothing of it running, however it ends. As a child subreaper
// it adopts every process the test starts, daemons that fork away included (bindfs, dbus-daemon
// --fork, gnome-keyring-daemon --daemonize), so that:
// - once the command has ended (passed, failed or crashed), what is left of it is ended too;
// - when CTest ends a test at its time limit, which stops and kills the test's processes by
//   parent, the adopted daemons are among them.
// The command gets a temporary folder of its own (TMPDIR). Afterwards the FUSE mounts left in it
// are taken down lazily and it is removed; a guard that was killed leaves that to the next one
// to start. The command's exit status is this program's.
// Usage: test-guard <command> [arguments...]
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

constexpr const char *folderPrefix = "test-guard.";
constexpr const char *lockName = ".guard";

volatile sig_atomic_t commandPid = 0;
volatile sig_atomic_t received = 0;

void passOn(int signal)
{
    received = signal;
    if (commandPid > 0)
        ::kill(commandPid, signal);
}

void reapEnded()
{
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

// The parent of every process that runs, from /proc/<pid>/stat; not of those that have ended and
// wait to be reaped.
std::map<pid_t, pid_t> parents()
{
    std::map<pid_t, pid_t> found;
    DIR *proc = ::opendir("/proc");
    if (!proc)
        return found;
    while (const dirent *entry = ::readdir(proc)) {
        char *end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end)
            continue;
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        std::getline(stat, line);
        // "pid (name) state ppid ...": the name may hold anything, the last ')' ends it.
        const size_t close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        char state = 0;
        int parent = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) == 2 && state != 'Z' && state != 'X')
            found[pid_t(pid)] = parent;
    }
    ::closedir(proc);
    return found;
}

// Every process below this one: as a subreaper it is the ancestor of all the command started.
std::vector<pid_t> descendants()
{
    std::multimap<pid_t, pid_t> children;
    for (const auto &[pid, parent] : parents())
        children.emplace(parent, pid);
    std::vector<pid_t> found;
    std::vector<pid_t> next{::getpid()};
    while (!next.empty()) {
        const pid_t pid = next.back();
        next.pop_back();
        const auto [from, to] = children.equal_range(pid);
        for (auto it = from; it != to; ++it) {
            found.push_back(it->second);
            next.push_back(it->second);
        }
    }
    return found;
}

std::string nameOf(pid_t pid)
{
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// Reaps until nothing is left below this process or `limit` passes; whether nothing is.
bool allEndedWithin(std::chrono::steady_clock::duration limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        reapEnded();
        if (descendants().empty())
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
}

// Ends what the command left running: asked first (a FUSE daemon then unmounts its mount, a
// server removes its socket), woken too in case a test froze it, then killed.
void endLeftovers()
{
    reapEnded();
    const std::vector<pid_t> left = descendants();
    if (left.empty())
        return;
    std::string names;
    for (const pid_t pid : left)
        names += (names.empty() ? "" : ", ") + std::to_string(pid) + " " + nameOf(pid);
    std::fprintf(stderr, "test-guard: ending what the test left running: %s\n", names.c_str());
    for (const pid_t pid : left) {
        ::kill(pid, SIGTERM);
        ::kill(pid, SIGCONT);
    }
    if (allEndedWithin(5s))
        return;
    for (const pid_t pid : descendants())
        ::kill(pid, SIGKILL);
    if (!allEndedWithin(60s))
        std::fprintf(stderr, "test-guard: processes of the test did not end within 60 s of SIGKILL\n");
}

// A mount table field: the kernel writes space, tab, newline and backslash as octal escapes.
std::string decoded(const std::string &field)
{
    std::string text;
    for (size_t i = 0; i < field.size(); ++i) {
        const std::string digits = field.substr(i + 1, 3);
        if (field[i] == '\\' && digits.size() == 3 && digits.find_first_not_of("01234567") == std::string::npos) {
            text += char(std::stoi(digits, nullptr, 8));
            i += 3;
        } else {
            text += field[i];
        }
    }
    return text;
}

// The FUSE mounts at or below `folder`, the latest first: one mounted on another comes after it.
std::vector<std::string> fuseMountsIn(const std::string &folder)
{
    std::vector<std::string> found;
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line)) {
        std::vector<std::string> fields;
        size_t start = 0;
        while (start <= line.size()) {
            const size_t space = line.find(' ', start);
            fields.push_back(line.substr(start, space == std::string::npos ? std::string::npos : space - start));
            if (space == std::string::npos)
                break;
            start = space + 1;
        }
        size_t separator = 6;
        while (separator < fields.size() && fields[separator] != "-")
            ++separator;
        if (fields.size() < 5 || separator + 1 >= fields.size())
            continue;
        const std::string point = decoded(fields[4]);
        const std::string &type = fields[separator + 1];
        if ((type == "fuse" || type.rfind("fuse.", 0) == 0 || type == "fuseblk")
            && (point == folder || point.rfind(folder + "/", 0) == 0))
            found.insert(found.begin(), point);
    }
    return found;
}

bool run(const std::vector<const char *> &command)
{
    const pid_t child = ::fork();
    if (child == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execvp(command[0], const_cast<char *const *>(command.data()));
        ::_exit(127);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Removes `name` below the open folder `parent` and all in it, staying on `device`: a mount
// still there is left alone, with the folders above it. Modes are no obstacle: tests take
// write rights away from folders.
void removeTree(int parent, const char *name, dev_t device)
{
    struct stat status{};
    if (::fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) != 0 || status.st_dev != device)
        return;
    if (!S_ISDIR(status.st_mode)) {
        ::unlinkat(parent, name, 0);
        return;
    }
    ::fchmodat(parent, name, 0700, 0);
    const int folder = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0)
        return;
    if (DIR *entries = ::fdopendir(folder)) {
        std::vector<std::string> names;
        while (const dirent *entry = ::readdir(entries)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                names.emplace_back(entry->d_name);
        }
        for (const std::string &inner : names)
            removeTree(::dirfd(entries), inner.c_str(), device);
        ::closedir(entries);
    } else {
        ::close(folder);
    }
    ::unlinkat(parent, name, AT_REMOVEDIR);
}

// Takes down the FUSE mounts left in a guard's folder (their daemons have ended, so nothing
// waits on them; the unmount is lazy and looks at nothing inside) and removes the folder once
// none is left in it.
void clearFolder(const std::string &folder)
{
    for (const std::string &mount : fuseMountsIn(folder)) {
        if (!run({"fusermount3", "-u", "-z", mount.c_str(), nullptr}))
            run({"fusermount", "-u", "-z", mount.c_str(), nullptr});
    }
    if (!fuseMountsIn(folder).empty()) {
        std::fprintf(stderr, "test-guard: left %s, where a mount could not be taken down\n", folder.c_str());
        return;
    }
    struct stat status{};
    if (::lstat(folder.c_str(), &status) == 0)
        removeTree(AT_FDCWD, folder.c_str(), status.st_dev);
}

// The folders of guards that were killed (at a time limit, say), which hold their lock no more.
void clearFoldersOfKilledGuards(const std::string &root)
{
    DIR *entries = ::opendir(root.c_str());
    if (!entries)
        return;
    std::vector<std::string> folders;
    while (const dirent *entry = ::readdir(entries)) {
        if (std::strncmp(entry->d_name, folderPrefix, std::strlen(folderPrefix)) == 0)
            folders.push_back(root + "/" + entry->d_name);
    }
    ::closedir(entries);
    for (const std::string &folder : folders) {
        struct stat status{};
        if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::getuid())
            continue;
        const int lock = ::open((folder + "/" + lockName).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (lock < 0)
            continue;
        if (::flock(lock, LOCK_EX | LOCK_NB) == 0)
            clearFolder(folder);
        ::close(lock);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fputs("usage: test-guard <command> [arguments...]\n", stderr);
        return 2;
    }
    const pid_t parent = ::getppid();
    struct sigaction action{};
    action.sa_handler = passOn;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(signal, &action, nullptr);
    // CTest itself going (ended by CI, say) ends the test as a terminal's Ctrl+C would.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent)
        passOn(SIGTERM);
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        std::perror("test-guard: cannot adopt the test's processes");
        return 2;
    }

    const char *outer = std::getenv("TMPDIR");
    const std::string root = outer && *outer ? outer : "/tmp";
    clearFoldersOfKilledGuards(root);
    std::string folder = root + "/" + folderPrefix + "XXXXXX";
    if (!::mkdtemp(folder.data())) {
        std::perror("test-guard: cannot make the test's temporary folder");
        return 2;
    }
    // Locked before it takes its name: a guard that finds the lock free knows its owner has gone.
    const std::string unnamed = folder + "/" + lockName + ".new";
    const int lock = ::open(unnamed.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0 || ::rename(unnamed.c_str(), (folder + "/" + lockName).c_str()) != 0) {
        std::perror("test-guard: cannot lock the test's temporary folder");
        return 2;
    }
    // Run by root, tests that take a reader's rights away act as another user, who must reach
    // their folders in here.
    if (::geteuid() == 0)
        ::chmod(folder.c_str(), 0711);
    ::setenv("TMPDIR", folder.c_str(), 1);

    const pid_t child = ::fork();
    if (child < 0) {
        std::perror("test-guard: fork");
        return 2;
    }
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::execvp(argv[1], argv + 1);
        std::fprintf(stderr, "test-guard: cannot run %s: %s\n", argv[1], std::strerror(errno));
        ::_exit(127);
    }
    commandPid = child;
    if (received)
        ::kill(child, received);

    int status = 0;
    for (;;) {
        int ended = 0;
        const pid_t pid = ::waitpid(-1, &ended, 0);
        if (pid == child) {
            status = ended;
            break;
        }
        if (pid < 0 && errno != EINTR)
            break;
    }
    commandPid = 0;
    endLeftovers();
    clearFolder(folder);
    ::close(lock);

    if (WIFSIGNALED(status)) {
        ::signal(WTERMSIG(status), SIG_DFL);
        ::raise(WTERMSIG(status));
        return 128 + WTERMSIG(status);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
