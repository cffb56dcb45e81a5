#include "DriveCore/mount/FSEventsChangeSource.h"

#include "DriveCore/mount/MountNudge.h"
#include "DriveCore/mount/WritesInProgress.h"
#include "DriveCore/platform/Folders.h"
#include "DriveCore/platform/ProcessListing.h"
#include "DriveCore/support/Log.h"
#include "DriveCore/support/Threads.h"

#include <QDir>
#include <QFile>
#include <QScopedValueRollback>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <type_traits>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

namespace DriveCore {

namespace {

// The watch goes quiet on failure by design; each failure is logged once here.
const Log log("change-sync");

// Changes in the order first seen, each once.
class ChangeBatch {
public:
    void add(LocalChange change)
    {
        const QString key = QString::number(int(change.kind)) + u'|' + change.path;
        if (!m_keys.contains(key)) {
            m_keys.insert(key);
            m_changes.append(std::move(change));
        }
    }
    bool isEmpty() const { return m_changes.isEmpty(); }
    QList<LocalChange> take()
    {
        m_keys.clear();
        return std::exchange(m_changes, {});
    }

private:
    QSet<QString> m_keys;
    QList<LocalChange> m_changes;
};

// Not IN_EXCL_UNLINK: the engine's mount drops the name of a file open for writing whenever the
// engine re-reads its folder, and the kernel then takes the file for unlinked and, with that
// flag, stops reporting its writes and its close.
constexpr uint32_t watchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM
    | IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW;
// For the write set: a change with no open outstanding was made by name (truncate(2)).
constexpr uint32_t opensMask = IN_OPEN | IN_CLOSE_NOWRITE;

// Reads at most this many buffers per pass, so that a flood of events still gets reported.
constexpr int readsPerPass = 64;
// A walk through the engine lists ~10,000 folders in tens of seconds: it stops to handle what the
// queue holds this often, so that writes, closes and drains are not left waiting for its end.
constexpr auto walkYield = std::chrono::milliseconds(250);

// A look at /proc reads every process's open files (~100 ms with 2,000 processes): after one,
// the next waits that many times the processor time it took, so that looks take at most a
// fiftieth of a core however many processes run. A drain that settles by a look looks at once.
constexpr int lookSpacing = 49;
// Files counted since the last look that ask one, so that the counts of files opened and closed
// meanwhile are let go of.
constexpr std::size_t holdsKept = 10'000;
// Calls `entry(name, type)` for each entry of the open folder `fd`. Read with getdents64 itself:
// opendir and fdopendir ask the folder's attributes first, a round trip through the layer.
template<typename Entry>
void forEachEntry(int fd, const Entry &entry)
{
    alignas(dirent64) char buffer[32 * 1024];
    for (;;) {
        const ssize_t length = ::getdents64(fd, buffer, sizeof buffer);
        if (length <= 0)
            return;
        for (ssize_t at = 0; at < length;) {
            const auto *item = reinterpret_cast<const dirent64 *>(buffer + at);
            entry(item->d_name, item->d_type);
            at += item->d_reclen;
        }
    }
}

// What the walks of one run did, for measurements.
struct WalkCounters {
    std::atomic<std::size_t> listings{0};
    std::atomic<std::size_t> watchesPut{0};
};

std::optional<long long> readLimit(const char *path)
{
    QFile file(QString::fromLatin1(path));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    bool ok = false;
    const long long value = file.readAll().trimmed().toLongLong(&ok);
    return ok ? std::optional(value) : std::nullopt;
}

// The number of inotify watches the user may hold: the system's limit, or a smaller one of the
// user namespace we run in.
std::optional<long long> watchLimit()
{
    const auto system = readLimit("/proc/sys/fs/inotify/max_user_watches");
    const auto here = readLimit("/proc/sys/user/max_inotify_watches");
    if (system && here)
        return std::min(*system, *here);
    return system ? system : here;
}

} // namespace

const QSet<QString> FSEventsChangeSource::ignoredNames = {
    QStringLiteral(".DS_Store"),       QStringLiteral(".Trashes"),        QStringLiteral(".fseventsd"),
    QStringLiteral(".Spotlight-V100"), QStringLiteral(".TemporaryItems"),
};

// One run of the watch thread. The thread owns the inotify state; the main thread only reads
// `active` and calls `onChange`.
struct FSEventsChangeSource::Run {
    QString root; // the clean mount path
    QStringList prefixes;
    std::chrono::milliseconds latency;
    std::chrono::milliseconds settle;
    TreeWalk treeWalk = TreeWalk::itself;
    OnChange onChange; // main thread only
    std::atomic<bool> active{true}; // the thread runs
    std::atomic<bool> reporting{true}; // changes reach onChange
    std::atomic<long long> watched{-1}; // folders under watch after the last walk; -1 before
    WalkCounters counters;
    int inotify = -1;
    int wake = -1; // an eventfd that ends the thread
    int asked = -1; // an eventfd that says `walks` holds more
    int drainAsked = -1; // an eventfd that asks for every queued event to be read now
    std::mutex walksMutex;
    QList<std::pair<QString, Walk>> walks; // folders to watch, as absolute paths
    std::shared_ptr<WritesInProgress> writes; // told of every write and close, when set
    std::atomic<int> heldWatch{-1}; // the watch of the file the engine holds open, for its close
    std::mutex drainMutex;
    std::condition_variable drainedSignal;
    uint64_t drainsAsked = 0;
    uint64_t drainsDone = 0;
    bool lookAsked = false; // a drain asked since the last answer wants what events leave open looked for
    std::thread thread;

    // Wakes the thread to read what is queued; whether it had done so within `limit`.
    bool drain(std::chrono::milliseconds limit, WritesInProgress::Settle settle)
    {
        std::unique_lock lock(drainMutex);
        const uint64_t ticket = ++drainsAsked;
        lookAsked = lookAsked || settle == WritesInProgress::Settle::look;
        const uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(drainAsked, &one, sizeof one);
        return drainedSignal.wait_for(lock, limit, [&] { return drainsDone >= ticket; });
    }

    // Ends the thread: the watch stops and the thread is joined on the pool, since it may be
    // inside a listing of the mount, which can take a while.
    static void end(const std::shared_ptr<Run> &run)
    {
        run->active.store(false, std::memory_order_release);
        const uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(run->wake, &one, sizeof one);
        QThreadPool::globalInstance()->start([run] {
            if (run->thread.joinable())
                run->thread.join();
        });
    }

    ~Run()
    {
        for (const int fd : {inotify, wake, asked, drainAsked}) {
            if (fd >= 0)
                ::close(fd);
        }
    }
};

namespace {

// The folders under watch, by watch descriptor. Lives on the watch thread.
class WatchedTree {
public:
    WatchedTree(int inotify, QString root, QStringList prefixes, const std::atomic<bool> &active,
                WritesInProgress *writes, const std::atomic<int> &heldWatch, WalkCounters &counters)
        : m_inotify(inotify), m_root(std::move(root)), m_prefixes(std::move(prefixes)), m_active(active),
          m_counters(counters), m_writes(writes), m_heldWatch(heldWatch)
    {
    }

    // Called after each folder a walk lists.
    void afterEachListing(std::function<void()> call) { m_afterListing = std::move(call); }

    // Watches `folder` and every folder below it that has no watch yet, listing each folder it
    // looks at for the folders below. With `everyFolder` it looks at every folder below, watched
    // or not: folders may have appeared without an event (another machine's, or made while
    // events were lost). With `newFolders` it looks below `folder` only at folders it had to
    // watch: below a watched folder every folder made since was watched as it came. A watched
    // path is watched again only when it names another folder now (one replaced); a moved
    // folder's new path gets the folder's own descriptor back, which is how moved folders stay
    // right. With `found`, every item below is reported as changed: it may have appeared before
    // its folder was watched.
    // Returns how many of the folders were not watched before.
    std::size_t add(const QString &folder, ChangeBatch *found,
                    LocalChangeSource::Walk walk = LocalChangeSource::Walk::everyFolder)
    {
        std::size_t added = 0;
        QStringList folders{folder};
        while (!folders.isEmpty() && m_active.load(std::memory_order_relaxed)) {
            const QString current = folders.takeLast();
            if (current != m_root && !FSEventsChangeSource::relativePath(current, m_prefixes))
                continue;
            const auto known = m_byPath.constFind(current);
            const bool watchedBefore = known != m_byPath.constEnd();
            if (watchedBefore && walk == LocalChangeSource::Walk::newFolders && current != folder)
                continue;
            // The folder is found once: the watch goes on the open folder.
            const int fd = openFolder(current);
            if (fd < 0)
                continue;
            int wd = watchedBefore ? *known : putWatch(current, fd, added);
            if (wd < 0) {
                ::close(fd);
                continue;
            }
            m_counters.listings.fetch_add(1, std::memory_order_relaxed);
            if (const Identity identity = identityOf(fd)) {
                const auto recorded = m_identities.find(wd);
                if (watchedBefore && recorded != m_identities.end() && recorded->second != *identity)
                    wd = putWatch(current, fd, added);
                if (wd >= 0)
                    m_identities[wd] = *identity;
            }
            forEachEntry(fd, [&](const char *entryName, unsigned char type) {
                const QString name = Folders::decodeName(entryName);
                if (name == u"." || name == u"..")
                    return;
                const QString child = current + u'/' + name;
                bool isDir = type == DT_DIR;
                if (type == DT_UNKNOWN) {
                    struct stat info{};
                    isDir = ::fstatat(fd, entryName, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
                }
                if (found) {
                    if (const auto relative = FSEventsChangeSource::relativePath(child, m_prefixes))
                        found->add(LocalChange::changed(*relative));
                }
                if (isDir)
                    folders.append(child);
            });
            keepOpen(current, fd);
            if (m_afterListing)
                m_afterListing();
        }
        return added;
    }

    // Watches the root and, with `everyFolder`, everything below it.
    void addRoot(bool everyFolder)
    {
        m_rootIdentity = identityOf(m_root);
        if (everyFolder) {
            add(m_root, nullptr);
            noteWhole();
            return;
        }
        std::size_t added = 0;
        putWatch(m_root, Folders::encodeName(m_root), mask(), added);
    }

    // Whether another file system is now mounted at the root (the drive appeared, went, or was
    // mounted again): a watch stays with the folder it was put on, and the folder under a mount
    // sees nothing of the drive. A root that does not answer (its engine died) is still the
    // same mount, and its watches still report closes.
    bool mountChanged() const
    {
        const Identity identity = identityOf(m_root);
        return identity && identity != m_rootIdentity;
    }

    ~WatchedTree() { closeFolders(); }
    WatchedTree(const WatchedTree &) = delete;
    WatchedTree &operator=(const WatchedTree &) = delete;

    // Lets go of the folders kept open since the last call: an open folder keeps the drive from
    // being unmounted. Called once the events read together, or a walk, are handled.
    void closeFolders()
    {
        for (const OpenFolder &folder : m_openFolders)
            ::close(folder.fd);
        m_openFolders.clear();
    }

    void dropWatches()
    {
        closeFolders();
        for (const auto &[wd, folder] : m_folders)
            inotify_rm_watch(m_inotify, wd);
        m_folders.clear();
        m_byPath.clear();
        m_identities.clear();
        forgetHolds();
        if (m_writes)
            m_writes->setWatchesWhole(false);
    }

    std::size_t watchedCount() const { return m_folders.size(); }

    // Whether the folder, named as the watch names it, is watched.
    bool watches(const QString &folder) const { return m_byPath.contains(folder); }

    // After a walk of every folder: the write set misses nothing from now on, unless the limit
    // of watches left some folder out.
    void noteWhole()
    {
        if (m_writes)
            m_writes->setWatchesWhole(!m_limitNoted && m_active.load(std::memory_order_relaxed));
    }

    // A move out of the drive (or into a name never reported) has no move into it.
    void endUnpairedMoves()
    {
        if (m_writes) {
            for (const auto &[cookie, path] : m_movesFrom)
                m_writes->removed(path);
        }
        m_movesFrom.clear();
    }

    // Turns one event into changes. Returns false for a queue overflow: events were lost.
    bool handle(const inotify_event &event, ChangeBatch &batch)
    {
        if (event.mask & IN_Q_OVERFLOW) {
            batch.add(LocalChange::folder(QString()));
            return false;
        }
        if (event.wd == m_heldWatch.load(std::memory_order_acquire)) {
            if ((event.mask & IN_CLOSE_WRITE) && m_writes)
                m_writes->heldFileClosed();
            return true;
        }
        if (event.mask & IN_IGNORED) {
            forget(event.wd);
            return true;
        }
        const auto folder = m_folders.find(event.wd);
        if (folder == m_folders.end() || event.len == 0)
            return true; // events about a watched folder itself come from its parent too
        const QString path = folder->second + u'/' + Folders::decodeName(event.name);
        // A folder kept open may have moved: its path would name another.
        if ((event.mask & IN_ISDIR) && (event.mask & (IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE)))
            closeFolders();
        const auto relative = FSEventsChangeSource::relativePath(path, m_prefixes);
        if (!relative)
            return true;
        // A folder made here, or moved in from outside the drive, may hold files opened before
        // its watch: looked for once the queue is read.
        if (m_writes && (event.mask & IN_ISDIR)
            && ((event.mask & IN_CREATE) || ((event.mask & IN_MOVED_TO) && !m_movesFrom.contains(event.cookie))))
            m_newFolders.insert(*relative);
        noteWrite(event, *relative);
        // An open, or a close with nothing written, changes nothing.
        if (!(event.mask & ~(opensMask | IN_ISDIR)))
            return true;
        batch.add(LocalChange::changed(*relative));
        if (event.mask & IN_ISDIR) {
            // A made folder may already hold items; a moved one was reported by its move.
            if (event.mask & IN_CREATE)
                add(path, &batch);
            else if (event.mask & IN_MOVED_TO)
                add(path, nullptr);
        }
        return true;
    }

    // Whether what the events left open asks a look at /proc: a change or a close they could not
    // tell, a folder watched since the last look, or many files whose counts may hide a holder.
    bool needsLook() const
    {
        return !m_undecided.isEmpty() || !m_newFolders.isEmpty()
            || std::size_t(m_holds.size()) > m_holdsAfterLook + holdsKept;
    }
    // Whether that look reads the processes' mappings too: only the question of who may write a
    // file asks, not that of who still holds one.
    bool needsMappings() const
    {
        return !m_newFolders.isEmpty()
            || std::any_of(m_undecided.cbegin(), m_undecided.cend(), [](bool change) { return change; });
    }
    // A folder walked on request: what was opened in it before its watch is looked for.
    void noteNewFolder(const QString &relative)
    {
        if (m_writes)
            m_newFolders.insert(relative);
    }

    // Applies one look at /proc: every file below the root that processes hold. With `replace`
    // (the watch has just begun, or events were lost) it stands in for all the events told.
    // Otherwise it settles the changes and closes the events could not tell, finds what is held
    // for writing in the folders watched since the last look, and checks the counts that may be
    // wrong.
    void lookedAt(const QHash<QString, ProcessListing::Held> &held, bool replace)
    {
        if (!m_writes)
            return;
        if (replace)
            forgetHolds();
        for (auto it = m_undecided.cbegin(); it != m_undecided.cend(); ++it) {
            if (!m_removed.contains(it.key()))
                settle(it.key(), held.value(it.key()), it.value());
        }
        m_undecided.clear();
        // A count a close may have left too high, or one an open may have hidden a writer from.
        for (auto it = m_holds.begin(); it != m_holds.end();) {
            const ProcessListing::Held holds = held.value(it.key());
            if (std::exchange(it->mayLinger, false))
                it->opens = std::min(it->opens, holds.open);
            it->mayHide = it->mayHide && holds.writing > 0;
            it = it->trivial() ? m_holds.erase(it) : std::next(it);
        }
        // Files opened before their folder's watch made no event: those held for writing are
        // their holders' until their close. Only a file whose close the events will tell counts,
        // so one in a folder not watched yet is heard of once it is; the rescue's copies never.
        QStringList writeOnly;
        QStringList readWrite;
        for (auto it = held.cbegin(); it != held.cend(); ++it) {
            const QString &file = it.key();
            const qsizetype slash = file.lastIndexOf(u'/');
            if ((it->writing == 0 && !it->mapped) || (!replace && !inNewFolder(file)) || m_removed.contains(file)
                || !watches(slash < 0 ? m_root : m_root + u'/' + file.left(slash))
                || !FSEventsChangeSource::relativePath(m_root + u'/' + file, m_prefixes))
                continue;
            Holds &holds = m_holds[file];
            holdersFound(holds, it->writing);
            (it->writeOnly > 0 || it->mapped ? writeOnly : readWrite).append(file);
        }
        m_newFolders.clear();
        m_holdsAfterLook = std::size_t(m_holds.size());
        const QStringList writing = m_writes->changedAmong(writeOnly, readWrite);
        if (replace) {
            m_writes->replaceAfterLoss(writing);
            return;
        }
        for (const QString &file : writing)
            m_writes->written(file);
    }

private:
    // What the events tell of who holds one file. The kernel merges an event with the one queued
    // just before it when both are alike: an open merged into another hides a holder, a close
    // merged into another leaves one counted that has gone.
    struct Holds {
        int opens = 0; // opens read and not closed yet
        int held = 0; // descriptors for writing a look found that the opens do not count
        bool mayHide = false; // an open was read since the last look, or a look found writers the
                              // opens may count
        bool mayLinger = false; // a close left holders counted
        bool counted() const { return opens > 0 || held > 0; }
        bool trivial() const { return !counted() && !mayHide && !mayLinger; }
    };

    uint32_t mask() const { return m_writes ? watchMask | opensMask : watchMask; }

    // Opens the folder at `path` for listing, from its folder when that is kept open: through the
    // layer each look-up is a round trip per folder of the path, and a copy makes folders in the
    // folder it made a moment before.
    int openFolder(const QString &path) const
    {
        constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        const qsizetype slash = path.lastIndexOf(u'/');
        const QStringView parent = QStringView(path).left(std::max<qsizetype>(slash, 0));
        for (auto it = m_openFolders.rbegin(); slash > 0 && it != m_openFolders.rend(); ++it) {
            if (it->path == parent)
                return ::openat(it->fd, Folders::encodeName(path.mid(slash + 1)).constData(), flags);
        }
        return ::open(Folders::encodeName(path).constData(), flags);
    }

    // Keeps the listed folder `fd` open until closeFolders(), the oldest let go of beyond a few.
    void keepOpen(const QString &path, int fd)
    {
        if (m_openFolders.size() >= openFoldersKept) {
            ::close(m_openFolders.front().fd);
            m_openFolders.erase(m_openFolders.begin());
        }
        m_openFolders.push_back({path, fd});
    }

    // Puts a watch on the open folder `fd`, found at `path`, through its link in /proc: the
    // folder itself, not asked for again by its path.
    int putWatch(const QString &path, int fd, std::size_t &added)
    {
        // Followed: the link leads to the folder that is open.
        return putWatch(path, "/proc/self/fd/" + QByteArray::number(fd), mask() & ~uint32_t(IN_DONT_FOLLOW), added);
    }

    // Puts a watch on the folder at `native`, watched as `path`: its descriptor, or -1. Counts it
    // in `added` when the folder had none.
    int putWatch(const QString &path, const QByteArray &native, uint32_t mask, std::size_t &added)
    {
        const int wd = inotify_add_watch(m_inotify, native.constData(), mask);
        if (wd < 0) {
            if (errno == ENOSPC)
                noteWatchLimit();
            return -1;
        }
        m_counters.watchesPut.fetch_add(1, std::memory_order_relaxed);
        const auto known = m_folders.find(wd);
        if (known == m_folders.end()) {
            ++added;
        } else if (known->second != path) {
            // The folder moved: its old path names nothing watched any more.
            if (const auto old = m_byPath.find(known->second); old != m_byPath.end() && *old == wd)
                m_byPath.erase(old);
        }
        m_folders[wd] = path;
        m_byPath[path] = wd;
        return wd;
    }

    // The watch `wd` has ended.
    void forget(int wd)
    {
        const auto known = m_folders.find(wd);
        if (known == m_folders.end())
            return;
        if (const auto byPath = m_byPath.find(known->second); byPath != m_byPath.end() && *byPath == wd)
            m_byPath.erase(byPath);
        m_identities.erase(wd);
        m_folders.erase(known);
    }

    void keep(const QString &relative, const Holds &holds)
    {
        if (holds.trivial())
            m_holds.remove(relative);
        else
            m_holds.insert(relative, holds);
    }

    void forgetHolds()
    {
        m_holds.clear();
        m_undecided.clear();
        m_newFolders.clear();
    }

    // Whether the file lies in a folder watched since the last look, where it may have been
    // opened before the watch.
    bool inNewFolder(const QString &file) const
    {
        if (m_newFolders.isEmpty())
            return false;
        if (m_newFolders.contains(QString()))
            return true;
        for (qsizetype slash = file.lastIndexOf(u'/'); slash > 0; slash = file.lastIndexOf(u'/', slash - 1)) {
            if (m_newFolders.contains(file.left(slash)))
                return true;
        }
        return false;
    }

    // The look's answer for one file the events could not tell: a change is its holder's write
    // when some process may write the file (a shared writable mapping too), and a file being
    // written stays so while a descriptor for writing is open on it, whose close will tell.
    void settle(const QString &relative, const ProcessListing::Held &held, bool change)
    {
        Holds holds = m_holds.value(relative);
        const bool writer = held.writing > 0 || (change && held.mapped);
        holds.opens = std::min(holds.opens, held.open);
        holds.held = 0;
        holds.mayHide = holds.mayLinger = false;
        holdersFound(holds, held.writing);
        keep(relative, holds);
        if (writer)
            m_writes->written(relative);
        else
            m_writes->closed(relative);
    }

    // The descriptors for writing a look found on a file: as many as the opens counted are taken
    // for those (a close of one must not wait on the next look), and the file's counts may then
    // hide one.
    static void holdersFound(Holds &holds, int writing)
    {
        holds.held = std::max(holds.held, writing - holds.opens);
        holds.mayHide = holds.mayHide || writing > holds.held;
    }

    // Left to the next look, and meanwhile taken as what the events make likelier.
    void decideLater(const QString &relative, bool change)
    {
        m_undecided.insert(relative, change || m_undecided.value(relative));
    }

    // What is moved takes its counts along.
    void moveHolds(const QString &from, const QString &to)
    {
        const auto moveBelow = [&](auto &hash) {
            std::remove_reference_t<decltype(hash)> moved;
            for (auto it = hash.begin(); it != hash.end();) {
                if (isAtOrBelow(it.key(), from)) {
                    moved.insert(to + it.key().mid(from.size()), it.value());
                    it = hash.erase(it);
                } else {
                    ++it;
                }
            }
            hash.insert(moved);
        };
        moveBelow(m_holds);
        moveBelow(m_undecided);
        for (const QString &folder : QSet<QString>(m_newFolders)) {
            if (isAtOrBelow(folder, from)) {
                m_newFolders.remove(folder);
                m_newFolders.insert(to + folder.mid(from.size()));
            }
        }
    }

    static bool isAtOrBelow(const QString &path, const QString &folder)
    {
        return path == folder || (path.startsWith(folder) && path.at(folder.size()) == u'/');
    }

    // The application's own writes go through names never reported (the rescue's copies),
    // so they never count.
    void noteWrite(const inotify_event &event, const QString &relative)
    {
        if (!m_writes)
            return;
        if (event.mask & (IN_CREATE | IN_MOVED_TO))
            m_removed.remove(relative);
        if (event.mask & IN_MOVED_FROM) {
            m_movesFrom[event.cookie] = relative;
        } else if (event.mask & IN_MOVED_TO) {
            if (const auto from = m_movesFrom.find(event.cookie); from != m_movesFrom.end()) {
                m_writes->moved(from->second, relative);
                moveHolds(from->second, relative);
                m_movesFrom.erase(from);
            }
        } else if (event.mask & IN_DELETE) {
            m_writes->removed(relative);
            m_undecided.removeIf([&](const auto &entry) { return isAtOrBelow(entry.key(), relative); });
            // Held only while a writer may still have the file open; a flood of removals is
            // forgotten rather than kept.
            if (m_removed.size() >= 4096)
                m_removed.clear();
            m_removed.insert(relative);
        } else if (event.mask & IN_ISDIR) {
            return;
        } else if (event.mask & IN_MODIFY) {
            changed(relative);
        } else if (event.mask & IN_OPEN) {
            Holds &holds = m_holds[relative];
            ++holds.opens;
            holds.mayHide = true;
        } else if (event.mask & IN_CLOSE_WRITE) {
            closed(relative, true);
            m_removed.remove(relative);
        } else if (event.mask & IN_CLOSE_NOWRITE) {
            closed(relative, false);
        }
    }

    // A change to a file not known to be written: its holder's write, or one made by name
    // (truncate(2)) with nothing held open, whole at once. Only where an open or a close read
    // since the last look may have been merged, or the file's folder is new, do the events leave
    // that open: until the look, the file is being written, as a holder may still write it. A
    // change taken for whole would have the file wait on the engine, which a look finding a
    // writer does not take back.
    void changed(const QString &relative)
    {
        // Writes to a removed file reach nothing of the drive, until a new one takes its name.
        if (m_removed.contains(relative) || m_writes->isWritten(relative))
            return;
        const Holds holds = m_holds.value(relative);
        if (holds.counted() && !holds.mayLinger) {
            m_writes->written(relative);
        } else if (holds.counted() || holds.mayHide || inNewFolder(relative)) {
            decideLater(relative, true);
            m_writes->written(relative);
        } else {
            m_writes->changedByName(relative);
        }
    }

    // A close ends the file's write unless another writer may still hold it: a close for
    // writing is asked of the look when holders stay counted, one for reading (of a file changed
    // while it was held) also when an open may have hidden a writer.
    void closed(const QString &relative, bool wrote)
    {
        Holds holds = m_holds.value(relative);
        const bool counted = holds.opens > 0;
        if (counted)
            --holds.opens;
        else if (wrote && holds.held > 0)
            --holds.held;
        if (counted)
            holds.mayLinger = holds.counted();
        keep(relative, holds);
        const bool written = m_writes->isWritten(relative);
        if (!wrote && !written)
            return;
        if (written && (holds.counted() || (!wrote && holds.mayHide))) {
            decideLater(relative, false);
            return;
        }
        m_undecided.remove(relative);
        m_writes->closed(relative);
    }

    // The folder and everything below it go unwatched; said once per run.
    void noteWatchLimit()
    {
        if (m_writes)
            m_writes->setWatchesWhole(false);
        if (std::exchange(m_limitNoted, true))
            return;
        log.error("Not every folder of the drive is watched for changes: the limit of %ld inotify watches per user "
                  "is reached (fs.inotify.max_user_watches)",
                  watchLimit().value_or(-1));
    }

    using Identity = std::optional<std::pair<dev_t, ino_t>>;
    static Identity identityOf(const QString &path)
    {
        struct stat info{};
        if (::stat(Folders::encodeName(path).constData(), &info) != 0)
            return std::nullopt;
        return std::pair{info.st_dev, info.st_ino};
    }
    // An open folder's identity as the kernel holds it: a folder's numbers never change, so the
    // file system is not asked.
    static Identity identityOf(int fd)
    {
        struct statx info{};
        if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_INO, &info) != 0)
            return std::nullopt;
        return std::pair{dev_t(makedev(info.stx_dev_major, info.stx_dev_minor)), ino_t(info.stx_ino)};
    }

    struct OpenFolder {
        QString path;
        int fd;
    };
    static constexpr std::size_t openFoldersKept = 8;

    int m_inotify;
    QString m_root;
    Identity m_rootIdentity;
    QStringList m_prefixes;
    const std::atomic<bool> &m_active;
    std::unordered_map<int, QString> m_folders;
    QHash<QString, int> m_byPath; // the watched folders' descriptors, by the path each was watched at
    std::unordered_map<int, std::pair<dev_t, ino_t>> m_identities; // of the folders listed, by descriptor
    WalkCounters &m_counters;
    std::function<void()> m_afterListing;
    std::vector<OpenFolder> m_openFolders; // listed since closeFolders(), the latest last
    bool m_limitNoted = false;
    WritesInProgress *m_writes;
    std::unordered_map<uint32_t, QString> m_movesFrom; // by cookie, until the move's other half
    QSet<QString> m_removed; // files removed while a writer may hold them open
    QHash<QString, Holds> m_holds; // by file, where the events tell of holders
    QHash<QString, bool> m_undecided; // files whose change (true) or close waits on a look
    QSet<QString> m_newFolders; // folders watched since the last look, drive-relative
    std::size_t m_holdsAfterLook = 0;
    const std::atomic<int> &m_heldWatch;
};

} // namespace

FSEventsChangeSource::FSEventsChangeSource(QString mountPath, std::chrono::milliseconds latency, TreeWalk treeWalk,
                                           std::shared_ptr<WritesInProgress> writes, std::chrono::milliseconds settle)
    : m_mountPath(std::move(mountPath)), m_prefixes(prefixes(m_mountPath)), m_latency(latency), m_settle(settle),
      m_treeWalk(treeWalk), m_writes(std::move(writes))
{
}

FSEventsChangeSource::~FSEventsChangeSource()
{
    stop();
}

QStringList FSEventsChangeSource::prefixes(const QString &mountPath)
{
    QStringList candidates{QDir::cleanPath(mountPath)};
    char resolved[PATH_MAX];
    if (::realpath(Folders::encodeName(mountPath).constData(), resolved))
        candidates.append(Folders::decodeName(resolved));
    QStringList prefixes;
    for (QString candidate : candidates) {
        if (!candidate.endsWith(u'/'))
            candidate += u'/';
        if (!prefixes.contains(candidate))
            prefixes.append(candidate);
    }
    return prefixes;
}

std::optional<QString> FSEventsChangeSource::relativePath(const QString &path, const QStringList &prefixes)
{
    const auto prefix = std::find_if(prefixes.begin(), prefixes.end(), [&](const QString &candidate) {
        return path.startsWith(candidate) && path.size() > candidate.size();
    });
    if (prefix == prefixes.end())
        return std::nullopt;
    const QStringList pieces = path.mid(prefix->size()).split(u'/', Qt::SkipEmptyParts);
    if (!pieces.isEmpty()) {
        for (const QString &piece : pieces) {
            if (ignoredNames.contains(piece))
                return std::nullopt;
        }
        if (pieces.last().startsWith(u"._"))
            return std::nullopt;
    }
    for (const QString &piece : pieces) {
        if (MountNudge::isIgnoredName(piece))
            return std::nullopt;
    }
    return pieces.join(u'/');
}

void FSEventsChangeSource::start(OnChange onChange)
{
    stop();
    auto run = std::make_shared<Run>();
    run->root = QDir::cleanPath(m_mountPath);
    run->prefixes = m_prefixes;
    run->latency = m_latency;
    run->settle = m_settle;
    run->treeWalk = m_treeWalk;
    run->onChange = std::move(onChange);
    run->writes = m_writes;
    run->inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    run->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    run->asked = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    run->drainAsked = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // Without inotify the source stays silent, as designed for a stream that cannot be made.
    if (run->inotify < 0 || run->wake < 0 || run->asked < 0 || run->drainAsked < 0) {
        log.error("The file watch could not be made: %{public}s", std::strerror(errno));
        return;
    }
    // Before the thread: it says whether it watches the whole tree.
    if (run->writes) {
        // The set holds the run weakly: once it has ended, a drain finds nothing to wait for.
        const std::weak_ptr<Run> weak = run;
        run->writes->attachWatch({
            .drain =
                [weak](std::chrono::milliseconds limit, WritesInProgress::Settle settle) {
                    const std::shared_ptr<Run> run = weak.lock();
                    return run && run->active.load(std::memory_order_acquire) && run->drain(limit, settle);
                },
            .end =
                [weak] {
                    if (const std::shared_ptr<Run> run = weak.lock())
                        Run::end(run);
                },
            .watchClose =
                [weak](const QString &path) {
                    if (const std::shared_ptr<Run> run = weak.lock()) {
                        const int wd = inotify_add_watch(run->inotify, Folders::encodeName(path).constData(),
                                                         IN_CLOSE_WRITE | IN_DONT_FOLLOW);
                        if (wd >= 0)
                            run->heldWatch.store(wd, std::memory_order_release);
                    }
                },
        });
    }
    try {
        run->thread = std::thread([run] { watch(run); });
    } catch (const std::system_error &error) {
        log.error("The file watch could not start its thread: %{public}s", error.what());
        run->active.store(false, std::memory_order_release);
        return;
    }
    const std::lock_guard lock(m_mutex);
    m_running = std::move(run);
}

void FSEventsChangeSource::stop()
{
    std::shared_ptr<Run> run;
    {
        const std::lock_guard lock(m_mutex);
        run = std::exchange(m_running, nullptr);
    }
    if (!run)
        return;
    run->reporting.store(false, std::memory_order_release);
    run->onChange = nullptr;
    // The set of files being written outlives the change sync that made the watch: a quit
    // stops change sync while it waits for the last writers to close. The set ends the watch.
    if (!run->writes)
        Run::end(run);
}

void FSEventsChangeSource::watchFolders(const QStringList &dirs, Walk walk)
{
    std::shared_ptr<Run> run;
    {
        const std::lock_guard lock(m_mutex);
        run = m_running;
    }
    if (!run || dirs.isEmpty())
        return;
    {
        const std::lock_guard lock(run->walksMutex);
        for (const QString &dir : dirs) {
            const QStringList pieces = dir.split(u'/', Qt::SkipEmptyParts);
            if (pieces.contains(QStringLiteral("..")))
                continue;
            run->walks.append({pieces.isEmpty() ? run->root : run->root + u'/' + pieces.join(u'/'), walk});
        }
    }
    const uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(run->asked, &one, sizeof one);
}

std::optional<std::size_t> FSEventsChangeSource::watchedFolders() const
{
    const std::lock_guard lock(m_mutex);
    const long long watched = m_running ? m_running->watched.load(std::memory_order_acquire) : -1;
    return watched < 0 ? std::nullopt : std::optional(std::size_t(watched));
}

FSEventsChangeSource::WalkCounts FSEventsChangeSource::walkCounts() const
{
    const std::lock_guard lock(m_mutex);
    if (!m_running)
        return {};
    return {m_running->counters.listings.load(std::memory_order_relaxed),
            m_running->counters.watchesPut.load(std::memory_order_relaxed)};
}

// The watch thread's loop: reads the queue as events come, walks folders when asked, answers
// drains, and reports each batch `latency` after its first change.
class FSEventsChangeSource::Loop {
public:
    explicit Loop(std::shared_ptr<Run> run)
        : m_run(std::move(run)),
          m_tree(m_run->inotify, m_run->root, m_run->prefixes, m_run->active, m_run->writes.get(), m_run->heldWatch,
                 m_run->counters),
          m_mounts(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)),
          m_queueLimit(std::size_t(std::max<long long>(
              readLimit("/proc/sys/fs/inotify/max_queued_events").value_or(16384), 4)))
    {
        m_tree.afterEachListing([this] { afterListing(); });
    }
    ~Loop()
    {
        if (m_mounts >= 0)
            ::close(m_mounts);
    }
    Loop(const Loop &) = delete;
    Loop &operator=(const Loop &) = delete;

    void run()
    {
        watchRoot();
        while (m_run->active.load(std::memory_order_acquire)) {
            if (m_settled && Clock::now() >= *m_settled)
                m_settled.reset();
            int timeout = -1;
            const std::optional<Clock::time_point> look =
                m_run->writes && m_tree.needsLook() ? std::optional(m_nextLook) : std::nullopt;
            for (const auto &when : {m_due, m_settled, look}) {
                if (when)
                    timeout = timeout < 0 ? millisecondsUntil(*when) : std::min(timeout, millisecondsUntil(*when));
            }
            // What a walk read aside waits for no event.
            const bool setAside = !m_setAside.empty() && !m_settled;
            if (setAside)
                timeout = 0;
            // The mount table signals every mount and unmount.
            pollfd all[] = {{m_run->inotify, short(m_settled ? 0 : POLLIN), 0},
                            {m_run->wake, POLLIN, 0},
                            {m_mounts, POLLPRI, 0},
                            {m_run->asked, POLLIN, 0},
                            {m_run->drainAsked, POLLIN, 0}};
            if (::poll(all, 5, timeout) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (all[1].revents)
                return;
            if (all[2].revents & (POLLPRI | POLLERR))
                mountTableChanged();
            if (all[3].revents & POLLIN)
                walkAsked();
            if (all[4].revents & POLLIN) {
                answerDrains();
            } else if ((all[0].revents & POLLIN) || setAside) {
                readQueued();
                m_settled = Clock::now() + m_run->settle;
            }
            if (m_run->writes && m_tree.needsLook() && Clock::now() >= m_nextLook) {
                lookAtProcesses(false);
                m_run->writes->commitSoon();
            }
            deliverWhenDue();
        }
    }

private:
    using Clock = std::chrono::steady_clock;

    static int millisecondsUntil(Clock::time_point when)
    {
        return int(std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now()).count()));
    }

    void deliverWhenDue()
    {
        if (m_due && Clock::now() >= *m_due) {
            m_due.reset();
            deliver(m_batch.take());
        }
    }

    void deliver(QList<LocalChange> changes)
    {
        if (!m_run->reporting.load(std::memory_order_acquire))
            return;
        onMainThread([run = m_run, changes = std::move(changes)] {
            for (const LocalChange &change : changes) {
                if (!run->reporting.load(std::memory_order_acquire))
                    return;
                run->onChange(change);
            }
        });
    }

    // The whole tree, or the top level until the owner asks for the rest.
    void watchRoot()
    {
        const bool itself = m_run->treeWalk == TreeWalk::itself;
        m_tree.addRoot(itself);
        m_tree.closeFolders();
        m_run->watched.store((long long)m_tree.watchedCount(), std::memory_order_release);
        if (!itself)
            deliver({LocalChange::treeUnwatched()});
        // A file opened before its folder was watched made no event that reached us.
        if (m_run->writes) {
            lookAtProcesses(true);
            m_run->writes->commitSoon();
        }
    }

    // One look at /proc for what the events left open; with `replace`, for everything.
    void lookAtProcesses(bool replace)
    {
        const auto start = threadTime();
        m_tree.lookedAt(ProcessListing::held(m_run->root, replace || m_tree.needsMappings()), replace);
        m_nextLook = Clock::now() + (threadTime() - start) * lookSpacing;
    }

    // The processor time this thread has used: a look on a busy machine takes longer, not more.
    static std::chrono::nanoseconds threadTime()
    {
        timespec now{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
    }

    // When a read of the queue looks at /proc for what its events left open.
    enum class Look {
        whenDue,
        now, // a drain that settles by a look: the set is right once it returns
        never, // the watches are about to be made anew, with a look of their own
    };

    // Reads what is queued: changes into the batch, writes and closes into the write set.
    void readQueued(Look look = Look::whenDue)
    {
        bool overflowed = false;
        const auto handleAll = [&](const char *begin, const char *end) {
            for (const char *at = begin; at < end;) {
                const auto *event = reinterpret_cast<const inotify_event *>(at);
                overflowed |= !m_tree.handle(*event, m_batch);
                at += sizeof(inotify_event) + event->len;
            }
        };
        // What walks read aside was queued before what the queue holds now; a walk that an event
        // starts meanwhile reads aside what came after.
        const auto handleSetAside = [&] {
            while (!m_setAside.empty()) {
                const std::vector<char> events = std::exchange(m_setAside, {});
                handleAll(events.data(), events.data() + events.size());
            }
        };
        {
            // A walk that an event starts reads the queue only aside: m_buffer is being handled.
            const QScopedValueRollback handling(m_handling, true);
            handleSetAside();
            for (int reads = 0; reads < readsPerPass; ++reads) {
                const ssize_t length = ::read(m_run->inotify, m_buffer, sizeof m_buffer);
                if (length <= 0)
                    break;
                handleAll(m_buffer, m_buffer + length);
                handleSetAside();
            }
            m_tree.endUnpairedMoves();
        }
        m_nextYield = Clock::now() + walkYield;
        // Folders made while events were lost are not watched yet.
        if (overflowed)
            m_tree.add(m_run->root, nullptr);
        m_tree.closeFolders();
        if (overflowed) {
            if (m_run->writes)
                lookAtProcesses(true);
        } else if (m_run->writes && m_tree.needsLook()
                   && (look == Look::now || (look == Look::whenDue && Clock::now() >= m_nextLook))) {
            lookAtProcesses(false);
        }
        if (m_run->writes)
            m_run->writes->commitSoon();
        if (!m_batch.isEmpty() && !m_due)
            m_due = Clock::now() + m_run->latency;
    }

    void mountTableChanged()
    {
        if (!m_tree.mountChanged())
            return;
        // What is queued came from the watches about to go.
        readQueued(Look::never);
        m_tree.dropWatches();
        watchRoot();
    }

    void walkAsked()
    {
        uint64_t count = 0;
        [[maybe_unused]] const auto read = ::read(m_run->asked, &count, sizeof count);
        QList<std::pair<QString, Walk>> walks;
        {
            const std::lock_guard lock(m_run->walksMutex);
            walks = std::exchange(m_run->walks, {});
        }
        // Each folder is looked at once: a walk of the whole tree looks wherever another would.
        const std::pair<QString, Walk> whole{m_run->root, Walk::everyFolder};
        QList<std::pair<QString, Walk>> distinct;
        for (const auto &walk : walks.contains(whole) ? QList{whole} : walks) {
            if (!distinct.contains(walk))
                distinct.append(walk);
        }
        for (const auto &[folder, walk] : distinct) {
            // What was opened in them before they were watched (the walk of the tree the owner
            // asks for after the start), not each folder another machine made.
            const auto relative =
                folder == m_run->root ? std::optional(QString()) : relativePath(folder, m_run->prefixes);
            if (m_tree.add(folder, nullptr, walk) > 0 && walk == Walk::everyFolder && relative)
                m_tree.noteNewFolder(*relative);
            if (folder == m_run->root && walk == Walk::everyFolder)
                m_tree.noteWhole();
        }
        m_tree.closeFolders();
        m_run->watched.store((long long)m_tree.watchedCount(), std::memory_order_release);
    }

    // After each folder a walk lists: the queue is read and handled once the walk has gone on for
    // walkYield since it last was, and drains asked meanwhile are answered, unless the walk is
    // part of handling events (a folder made or moved in, or a walk after a loss of events
    // found while it stopped for them); otherwise what it queued is kept from filling the queue.
    void afterListing()
    {
        if (m_handling || m_yielding || Clock::now() < m_nextYield) {
            setAsideQueued();
            return;
        }
        const QScopedValueRollback yielding(m_yielding, true);
        pollfd drain{m_run->drainAsked, POLLIN, 0};
        if (::poll(&drain, 1, 0) > 0 && (drain.revents & POLLIN))
            answerDrains();
        else
            readQueued();
        deliverWhenDue();
    }

    // A walk lists folders for as long as the file system takes, and each listing queues events
    // of its own (the folder's open and close, on it and on its parent): once the queue is a
    // quarter full, what it holds is read aside, to be handled in order by the next read. A full
    // queue would lose events, and a loss is what makes the watch walk the drive again.
    void setAsideQueued()
    {
        int queued = 0;
        // Each event takes at least its header.
        if (::ioctl(m_run->inotify, FIONREAD, &queued) != 0
            || std::size_t(queued) / sizeof(inotify_event) < m_queueLimit / 4)
            return;
        const std::size_t at = m_setAside.size();
        m_setAside.resize(at + std::size_t(queued));
        const ssize_t length = ::read(m_run->inotify, m_setAside.data() + at, std::size_t(queued));
        // The listings' own opens and closes of folders change nothing: they are not kept.
        std::size_t kept = at;
        for (std::size_t next = at; length > 0 && next < at + std::size_t(length);) {
            const auto *event = reinterpret_cast<const inotify_event *>(m_setAside.data() + next);
            const std::size_t size = sizeof(inotify_event) + event->len;
            const bool folderOpenOrClose = (event->mask & IN_ISDIR) && !(event->mask & ~(opensMask | IN_ISDIR));
            if (!folderOpenOrClose) {
                std::memmove(m_setAside.data() + kept, m_setAside.data() + next, size);
                kept += size;
            }
            next += size;
        }
        m_setAside.resize(kept);
    }

    // Every drain asked for before the read below is answered by it.
    void answerDrains()
    {
        uint64_t count = 0;
        [[maybe_unused]] const auto read = ::read(m_run->drainAsked, &count, sizeof count);
        uint64_t asked = 0;
        bool look = false;
        {
            const std::lock_guard lock(m_run->drainMutex);
            asked = m_run->drainsAsked;
            look = std::exchange(m_run->lookAsked, false);
        }
        readQueued(look ? Look::now : Look::whenDue);
        {
            const std::lock_guard lock(m_run->drainMutex);
            m_run->drainsDone = asked;
        }
        m_run->drainedSignal.notify_all();
    }

    std::shared_ptr<Run> m_run;
    WatchedTree m_tree;
    int m_mounts;
    ChangeBatch m_batch;
    std::optional<Clock::time_point> m_due; // when the batch is reported
    std::optional<Clock::time_point> m_settled; // until then the queue is left to merge events
    Clock::time_point m_nextLook; // the earliest a look at /proc is made when no drain asks
    const std::size_t m_queueLimit; // how many events the kernel queues
    std::vector<char> m_setAside; // events a walk read from the queue, not handled yet
    Clock::time_point m_nextYield = Clock::now() + walkYield; // when a walk next stops to read the queue
    bool m_handling = false; // events are being handled
    bool m_yielding = false; // a walk stopped to read the queue
    alignas(inotify_event) char m_buffer[64 * 1024];
};

void FSEventsChangeSource::watch(const std::shared_ptr<Run> &run)
{
    Loop(run).run();
}

} // namespace DriveCore
