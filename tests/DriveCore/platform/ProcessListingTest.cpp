/*
 * Tests how the process listing reads the kernel's per-process texts (stat, status, NUL-separated
 * command lines), how it describes this process and its children, how a ProcessHandle holds a
 * child's id until reaping, and which files below a folder other processes hold open or mapped for
 * writing. HoldingChild forks a child that opens or maps files, reports success through one pipe
 * and then waits on a second until release(). Each file test queries the listing while the child
 * holds its files and again after release, when nothing of the child's may remain. Paths are
 * encoded before the fork, so the child only makes system calls.
 */
#include "DriveCore/platform/ProcessListing.h"
#include "DriveCore/platform/Folders.h"

#include "support/QtPrinters.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <map>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>

using namespace DriveCore;

// Arguments are split at NUL bytes: a final argument counts whether or not a NUL ends it ("a\0cut"
// gives "cut"), a NUL that ends the text adds no empty argument, two NULs in a row give one, and a
// byte that is not UTF-8 becomes U+FFFD.
TEST(ProcessListing, SplitsCommandLines)
{
    struct Case {
        QByteArray commandLine;
        QStringList arguments;
    };
    const std::vector<Case> cases{
        {QByteArray("rclone\0nfsmount\0--cache-dir\0/a b\0", 32), {"rclone", "nfsmount", "--cache-dir", "/a b"}},
        {QByteArray("a\0\0b\0", 5), {"a", "", "b"}},
        {QByteArray("a\0cut", 5), {"a", "cut"}},
        {QByteArray("caf\xc3\xa9\0\xff\0", 8), {"caf\u00e9", "\ufffd"}},
        {QByteArray(), {}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ProcessListing::arguments(c.commandLine), c.arguments) << c.commandLine.toHex().constData();
}

TEST(ProcessListing, ReadsStatAndStatusFiles)
{
    // The Uid line's values are tab-separated; read takes the first of them, 1000, as the uid.
    const QByteArray status = "Name:\tx\nUid:\t1000\t0\t0\t0\n";
    const struct {
        const char *name;
        QByteArray stat;
        QByteArray status;
        // nullopt means the texts are rejected.
        std::optional<ProcessStatus> read;
    } cases[] = {
        {"plain", "7 (rclone) S 1 7 7 0 -1\n", status, ProcessStatus{7, 1, 1000, 'S', QStringLiteral("rclone")}},
        {"a name with a space and parentheses", "7 (a) (b c) Z 3 7\n", status,
         ProcessStatus{7, 3, 1000, 'Z', QStringLiteral("a) (b c")}},
        {"no parentheses", "7 rclone S 1\n", status, std::nullopt},
        {"closed before opened", "7 )x( S 1\n", status, std::nullopt},
        {"no parent", "7 (x) S\n", status, std::nullopt},
        {"a state of two letters", "7 (x) SS 1\n", status, std::nullopt},
        {"no Uid line", "7 (x) S 1\n", "Name:\tx\n", std::nullopt},
        {"an empty Uid line", "7 (x) S 1\n", "Uid:\n", std::nullopt},
    };
    // The id passed, 7, is the one that each stat text starts with.
    for (const auto &c : cases)
        EXPECT_EQ(ProcessListing::parseStatus(7, c.stat, c.status), c.read) << c.name;
}

TEST(ProcessListing, DescribesThisProcess)
{
    const pid_t self = ::getpid();
    const std::vector<pid_t> all = ProcessListing::all();
    EXPECT_NE(std::find(all.begin(), all.end(), self), all.end());

    const auto status = ProcessListing::status(self);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->parent, ::getppid());
    EXPECT_EQ(status->uid, ::getuid());
    // The binary's name has 18 characters; only the first 15, "ProcessListingT", are kept.
    EXPECT_EQ(status->name, QStringLiteral("ProcessListingT")) << "the kernel keeps 15 bytes of the name";
    EXPECT_TRUE(ProcessListing::executable(self)->endsWith(QStringLiteral("/ProcessListingTest")));
    EXPECT_TRUE(ProcessListing::arguments(self).first().endsWith(QStringLiteral("ProcessListingTest")));

    // The ancestors run from the parent up to process 1, which ends the chain.
    const std::vector<pid_t> ancestors = ProcessListing::ancestorsOfSelf();
    ASSERT_FALSE(ancestors.empty());
    EXPECT_EQ(ancestors.front(), ::getppid());
    EXPECT_EQ(ancestors.back(), 1);
}

TEST(ProcessListing, AnEndedChildCountsAsEndedBeforeItIsReaped)
{
    const pid_t child = ::fork();
    // The child exits at once; the parent decides when it is reaped.
    if (child == 0)
        ::_exit(0);
    ASSERT_GT(child, 0);
    // Not reaped yet: kill(pid, 0) still reaches it, but it has ended.
    siginfo_t info{};
    // WNOWAIT waits for the exit but leaves the child unreaped, so it is still listed, as a
    // zombie.
    ASSERT_EQ(::waitid(P_PID, id_t(child), &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(ProcessListing::status(child)->state, 'Z');
    EXPECT_TRUE(ProcessListing::hasEnded(child));
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(ProcessListing::hasEnded(child));
    EXPECT_FALSE(ProcessListing::status(child));
    EXPECT_FALSE(ProcessListing::executable(child));
    EXPECT_TRUE(ProcessListing::arguments(child).isEmpty());

    EXPECT_FALSE(ProcessListing::hasEnded(::getpid()));
}

// A held process: ended once it exits, and keeping its id (signals still reach it, as a
// zombie) only until it is reaped; from then on nothing is sent through the handle.
TEST(ProcessHandle, HoldsOneProcessUntilItIsReaped)
{
    int ready[2];
    // The child blocks reading this pipe, so it is alive while the handle is opened and checked.
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        char go = 0;
        [[maybe_unused]] const auto got = ::read(ready[0], &go, 1);
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    auto handle = ProcessHandle::open(child);
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle->pid(), child);
    EXPECT_FALSE(handle->hasEnded());
    EXPECT_TRUE(handle->holdsItsID());

    // Moved, it is still the same hold.
    ProcessHandle moved = std::move(*handle);
    EXPECT_EQ(moved.pid(), child);
    // The byte lets the child exit.
    ASSERT_EQ(::write(ready[1], "x", 1), 1);
    siginfo_t info{};
    // Ended but not yet reaped: the handle still holds the id.
    ASSERT_EQ(::waitid(P_PID, id_t(child), &info, WEXITED | WNOWAIT), 0);
    EXPECT_TRUE(moved.hasEnded());
    EXPECT_TRUE(moved.holdsItsID());
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(moved.hasEnded());
    EXPECT_FALSE(moved.holdsItsID());
    EXPECT_FALSE(moved.signal(SIGTERM));
    EXPECT_FALSE(ProcessHandle::open(child));
    ::close(ready[0]);
    ::close(ready[1]);
}

namespace {

// A child process that opens files (`open` says whether it could) and holds them until release().
class HoldingChild {
public:
    // m_ready carries one byte from the child once open has succeeded; m_done carries one byte
    // from release() to let the child end. If either pipe fails, pid stays -1 and holds stays
    // false.
    explicit HoldingChild(const std::function<bool()> &open)
    {
        if (::pipe(m_ready) != 0 || ::pipe(m_done) != 0)
            return;
        pid = ::fork();
        if (pid == 0) {
            // open runs in the child; on failure the child exits with status 1 without writing its
            // byte.
            if (!open())
                ::_exit(1);
            [[maybe_unused]] const auto told = ::write(m_ready[1], "x", 1);
            char go = 0;
            [[maybe_unused]] const auto got = ::read(m_done[0], &go, 1);
            ::_exit(0);
        }
        char opening = 0;
        // holds is true only if the fork worked and the child's byte arrived, that is, open
        // returned true.
        holds = pid > 0 && ::read(m_ready[0], &opening, 1) == 1;
    }
    HoldingChild(const HoldingChild &) = delete;
    HoldingChild &operator=(const HoldingChild &) = delete;
    // Releases the child first, then closes whichever of the four pipe ends were made.
    ~HoldingChild()
    {
        release();
        for (const int fd : {m_ready[0], m_ready[1], m_done[0], m_done[1]}) {
            if (fd >= 0)
                ::close(fd);
        }
    }

    // Lets the child end, and reaps it.
    void release()
    {
        // Only one release per child: no byte is written and no reap is attempted twice, nor when
        // the fork never happened.
        if (pid <= 0 || m_released)
            return;
        m_released = true;
        // The byte wakes the child to exit; waitpid then reaps it, so once release() returns, none
        // of its descriptors or mappings remain to be listed.
        [[maybe_unused]] const auto told = ::write(m_done[1], "x", 1);
        ::waitpid(pid, nullptr, 0);
    }

    pid_t pid = -1;
    bool holds = false; // it opened every file

private:
    int m_ready[2] = {-1, -1};
    int m_done[2] = {-1, -1};
    bool m_released = false;
};

} // namespace

// Another process holds files open in several ways; only those below the folder that it may
// write count, also when the folder is named through a link.
TEST(ProcessListing, FindsFilesHeldOpenForWritingBelowAFolder)
{
    QTemporaryDir temporary;
    const QString real = temporary.filePath(QStringLiteral("real"));
    ASSERT_TRUE(QDir().mkpath(real + QStringLiteral("/My Drive/sub")));
    ASSERT_TRUE(QDir().mkpath(real + QStringLiteral("/My Drive 2")));
    const QString link = temporary.filePath(QStringLiteral("link"));
    // The link names the same tree, so the folder can also be given through it.
    ASSERT_TRUE(QFile::link(real, link));
    const QString drive = real + QStringLiteral("/My Drive");
    // Only write-only and read-write files below My Drive should count; the read-only file and the
    // folder opened as a directory do not, "My Drive 2" only shares a prefix with the folder, and
    // outside.log lies beside it.
    const struct {
        QString path;
        int flags;
    } opened[] = {
        {drive + QStringLiteral("/written.bin"), O_WRONLY | O_CREAT},
        {drive + QStringLiteral("/sub/edited.txt"), O_RDWR | O_CREAT},
        {drive + QStringLiteral("/read.txt"), O_RDONLY | O_CREAT},
        {drive, O_RDONLY | O_DIRECTORY},
        {real + QStringLiteral("/My Drive 2/beside.bin"), O_WRONLY | O_CREAT},
        {real + QStringLiteral("/outside.log"), O_WRONLY | O_APPEND | O_CREAT},
    };
    std::vector<QByteArray> paths;
    for (const auto &file : opened)
        paths.push_back(QFile::encodeName(file.path));

    // The descriptors are never closed, so the child holds every file until release().
    HoldingChild holder([&] {
        for (size_t i = 0; i < paths.size(); ++i) {
            if (::open(paths[i].constData(), opened[i].flags, 0600) < 0)
                return false;
        }
        return true;
    });
    ASSERT_TRUE(holder.holds) << "the child opened every file";
    const pid_t child = holder.pid;

    // Other processes may hold files under the folder too, so only the child's are kept, sorted by
    // path to compare as a list.
    const auto heldBy = [](const QString &folder, pid_t pid) {
        std::vector<OpenFile> held;
        for (const OpenFile &file : ProcessListing::openForWriting(folder)) {
            if (file.pid == pid)
                held.push_back(file);
        }
        std::sort(held.begin(), held.end(), [](const auto &a, const auto &b) { return a.path < b.path; });
        return held;
    };
    // readWrite is true only for the file opened O_RDWR; written.bin was opened write-only.
    const std::vector<OpenFile> expected{
        {.pid = child, .path = drive + QStringLiteral("/sub/edited.txt"), .readWrite = true},
        {.pid = child, .path = drive + QStringLiteral("/written.bin")}};
    EXPECT_EQ(heldBy(drive, child), expected);
    // With writeOnly, only written.bin is returned, named relative to the folder; the read-write
    // edited.txt is left out.
    EXPECT_EQ(ProcessListing::filesOpenForWriting(drive, ProcessListing::Access::writeOnly),
              QStringList{"written.bin"});
    // Named through the link, the folder gives the same real paths.
    EXPECT_EQ(heldBy(link + QStringLiteral("/My Drive"), child), expected);
    EXPECT_EQ(heldBy(drive + QStringLiteral("/sub"), child).size(), 1u);
    // A folder that does not exist holds nothing.
    EXPECT_TRUE(heldBy(temporary.filePath(QStringLiteral("missing/My Drive")), child).empty());

    holder.release();
    EXPECT_TRUE(heldBy(drive, child).empty());
}

// A file written through a shared writable mapping is a writer though its descriptor is closed;
// one mapped privately is not.
TEST(ProcessListing, ASharedWritableMappingCountsAsAWriter)
{
    QTemporaryDir temporary;
    const QString drive = temporary.filePath(QStringLiteral("My Drive"));
    ASSERT_TRUE(QDir().mkpath(drive));
    const QByteArray shared = QFile::encodeName(drive + QStringLiteral("/album.db"));
    const QByteArray privately = QFile::encodeName(drive + QStringLiteral("/notes.txt"));
    HoldingChild holder([&] {
        for (const auto &[path, flags] : {std::pair{shared, MAP_SHARED}, std::pair{privately, MAP_PRIVATE}}) {
            const int fd = ::open(path.constData(), O_RDWR | O_CREAT, 0600);
            // The file is grown to one page so the mapping has contents; its descriptor is closed
            // straight after, leaving only the mapping.
            if (fd < 0 || ::ftruncate(fd, 4096) != 0
                || ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, flags, fd, 0) == MAP_FAILED)
                return false;
            ::close(fd);
        }
        return true;
    });
    ASSERT_TRUE(holder.holds) << "the child mapped both files";
    // The shared mapping makes album.db a writer with no descriptor open; the private one leaves
    // notes.txt out.
    EXPECT_EQ(ProcessListing::filesOpenForWriting(drive, ProcessListing::Access::writeOnly), QStringList{"album.db"});
}

// One look tells, file by file below the folder, how many descriptors hold it, how many of them
// may write and how many write alone; a shared writable mapping, which outlives its descriptor,
// only when the look reads mappings.
TEST(ProcessListing, HeldCountsEachFilesDescriptorsAndItsMappingsWhenAsked)
{
    QTemporaryDir temporary;
    const QString drive = temporary.filePath(QStringLiteral("My Drive"));
    ASSERT_TRUE(QDir().mkpath(drive + QStringLiteral("/sub")));
    const QByteArray folder = QFile::encodeName(drive);
    const QByteArray outside = QFile::encodeName(temporary.filePath(QStringLiteral("outside.bin")));
    HoldingChild holder([&] {
        // shared.txt is opened three times, twice to read and once write-only, giving 3 open, 1
        // writing and 1 write-only; album.db, opened read-write, gives 1, 1, 0; read.txt gives 1,
        // 0, 0.
        for (const auto &[name, flags] : {std::pair{"/shared.txt", O_RDONLY | O_CREAT},
                                          {"/shared.txt", O_RDONLY},
                                          {"/shared.txt", O_WRONLY},
                                          {"/sub/album.db", O_RDWR | O_CREAT},
                                          {"/read.txt", O_RDONLY | O_CREAT}}) {
            if (::open((folder + name).constData(), flags, 0600) < 0)
                return false;
        }
        // mapped.db keeps no descriptor, so it appears only when mappings are read, with zero
        // counts and mapped set.
        const int mapped = ::open((folder + "/mapped.db").constData(), O_RDWR | O_CREAT, 0600);
        if (mapped < 0 || ::ftruncate(mapped, 4096) != 0
            || ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, mapped, 0) == MAP_FAILED)
            return false;
        ::close(mapped);
        // A file outside the folder is held too, so its absence from the counts shows that it is
        // left out.
        return ::open(outside.constData(), O_WRONLY | O_CREAT, 0600) >= 0;
    });
    ASSERT_TRUE(holder.holds) << "the child opened every file";

    using Counts = std::tuple<int, int, int, bool>; // open, writing, write-only, mapped
    const auto counted = [&](bool mappings) {
        std::map<QString, Counts> counts;
        // Keys are paths relative to the folder.
        for (const auto &[file, held] : ProcessListing::held(drive, mappings).asKeyValueRange())
            counts[file] = {held.open, held.writing, held.writeOnly, held.mapped};
        return counts;
    };
    std::map<QString, Counts> expected{{QStringLiteral("shared.txt"), {3, 1, 1, false}},
                                       {QStringLiteral("sub/album.db"), {1, 1, 0, false}},
                                       {QStringLiteral("read.txt"), {1, 0, 0, false}}};
    EXPECT_EQ(counted(false), expected);
    expected[QStringLiteral("mapped.db")] = {0, 0, 0, true};
    EXPECT_EQ(counted(true), expected);

    holder.release();
    EXPECT_TRUE(counted(true).empty());
}

// The kernel marks a removed file's name " (deleted)", and a FUSE mount's forgotten one too. Only
// a look through the mount could tell a file named so itself, and a frozen engine never answers
// one: one mark always goes, and a removed file's own mark stays.
TEST(ProcessListing, TakesOneDeletedMarkForTheKernelsWithoutAskingTheFileSystem)
{
    QTemporaryDir temporary;
    const QString drive = temporary.filePath(QStringLiteral("My Drive"));
    ASSERT_TRUE(QDir().mkpath(drive));
    const struct {
        const char *name;
        bool removed; // after it was opened
        const char *besideAfter; // a file made afterwards, of another inode
        const char *reported;
    } cases[] = {
        {.name = "Notes (deleted)", .removed = false, .besideAfter = nullptr, .reported = "Notes"},
        {.name = "gone.bin", .removed = true, .besideAfter = nullptr, .reported = "gone.bin"},
        {.name = "Old (deleted)", .removed = true, .besideAfter = nullptr, .reported = "Old (deleted)"},
        {.name = "moved.txt", .removed = true, .besideAfter = "moved.txt (deleted)", .reported = "moved.txt"},
    };
    // Named before the fork: the child only makes system calls.
    std::vector<std::pair<QByteArray, QByteArray>> paths;
    for (const auto &one : cases) {
        paths.emplace_back(QFile::encodeName(drive + u'/' + QString::fromUtf8(one.name)),
                           one.besideAfter ? QFile::encodeName(drive + u'/' + QString::fromUtf8(one.besideAfter))
                                           : QByteArray());
    }
    HoldingChild holder([&] {
        for (size_t i = 0; i < paths.size(); ++i) {
            const auto &[path, beside] = paths[i];
            if (::open(path.constData(), O_WRONLY | O_CREAT, 0600) < 0
                || (cases[i].removed && ::unlink(path.constData()) != 0))
                return false;
            // The file beside is made and closed at once, so the child holds no descriptor for it.
            if (!beside.isEmpty() && ::close(::open(beside.constData(), O_WRONLY | O_CREAT, 0600)) != 0)
                return false;
        }
        return true;
    });
    ASSERT_TRUE(holder.holds) << "the child opened every file";

    QStringList expected;
    for (const auto &one : cases)
        expected.append(QString::fromUtf8(one.reported));
    // Joined with '|' so that a mismatch prints readably; the names are expected in the order the
    // child opened them.
    EXPECT_EQ(ProcessListing::filesOpenForWriting(drive).join(u'|').toStdString(), expected.join(u'|').toStdString());
}

// Names are bytes: one that starts with U+FEFF, or holds bytes that are not UTF-8 (also in the
// folder's own name), comes back as the file watch names it, and is found open by that name.
TEST(ProcessListing, NamesFilesAsTheirBytesAre)
{
    QTemporaryDir temporary;
    // The folder's own name holds the byte 0xE9 alone, which is not UTF-8.
    const QByteArray drive = QFile::encodeName(temporary.path()) + "/Drive \xE9t\xE9";
    ASSERT_EQ(::mkdir(drive.constData(), 0700), 0);
    // One name starts with the UTF-8 bytes of U+FEFF; the other two differ only in a byte that is
    // not UTF-8 and must stay two distinct names.
    const QList<QByteArray> names{"\xEF\xBB\xBFnotes.txt", "caf\xE9-notes.txt", "caf\xE8-notes.txt"};
    HoldingChild holder([&] {
        for (const QByteArray &name : names) {
            if (::open((drive + '/' + name).constData(), O_WRONLY | O_CREAT, 0600) < 0)
                return false;
        }
        // read.db is opened read-write, so it is left out of the write-only list and shows up in
        // the read-write one.
        return ::open((drive + "/\xEF\xBB\xBFread.db").constData(), O_RDWR | O_CREAT, 0600) >= 0;
    });
    ASSERT_TRUE(holder.holds) << "the child opened every file";

    // The folder is passed as decodeName gives it; encodeName turns each name found back into its
    // bytes.
    const QString folder = Folders::decodeName(drive);
    QList<QByteArray> found;
    for (const QString &file : ProcessListing::filesOpenForWriting(folder, ProcessListing::Access::writeOnly))
        found.append(Folders::encodeName(file));
    std::sort(found.begin(), found.end());
    QList<QByteArray> expected = names;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected);
    const ProcessListing::Writers writers = ProcessListing::writers(folder);
    EXPECT_EQ(writers.writeOnly.size(), 3);
    EXPECT_EQ(writers.readWrite, QStringList{Folders::decodeName("\xEF\xBB\xBFread.db")});
    for (const QByteArray &name : names)
        EXPECT_TRUE(ProcessListing::isOpen(Folders::decodeName(drive + '/' + name))) << name.toStdString();
    // A name differing from the open ones by one byte, and never opened, is not open.
    EXPECT_FALSE(ProcessListing::isOpen(Folders::decodeName(drive + "/caf\xEA-notes.txt")));

    holder.release();
    EXPECT_FALSE(ProcessListing::isOpen(Folders::decodeName(drive + '/' + names.first())));
    TestSupport::removeTree(temporary.path());
}
