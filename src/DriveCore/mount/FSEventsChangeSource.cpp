#include "DriveCore/mount/FSEventsChangeSource.h"

#include "DriveCore/mount/MountNudge.h"
#include "DriveCore/mount/WritesInProgress.h"
#include "DriveCore/platform/Folders.h"
#include "DriveCore/platform/ProcessListing.h"
#include "DriveCore/support/Log.h"
#include "DriveCore/support/Threads.h"

#include <QDir>
#include <QFile>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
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
    std::thread thread;

    // Wakes the thread to read what is queued; whether it had done so within `limit`.
    bool drain(std::chrono::milliseconds limit)
    {
        std::unique_lock lock(drainMutex);
        const uint64_t ticket = ++drainsAsked;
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
            const QByteArray native = Folders::encodeName(current);
            int wd = watchedBefore ? *known : putWatch(current, native, added);
            if (wd < 0)
                continue;
            DIR *dir = ::opendir(native.constData());
            if (!dir)
                continue;
            m_counters.listings.fetch_add(1, std::memory_order_relaxed);
            if (const Identity identity = identityOf(::dirfd(dir))) {
                const auto recorded = m_identities.find(wd);
                if (watchedBefore && recorded != m_identities.end() && recorded->second != *identity)
                    wd = putWatch(current, native, added);
                if (wd >= 0)
                    m_identities[wd] = *identity;
            }
            while (const dirent *entry = ::readdir(dir)) {
                const QString name = Folders::decodeName(entry->d_name);
                if (name == u"." || name == u"..")
                    continue;
                const QString child = current + u'/' + name;
                bool isDir = entry->d_type == DT_DIR;
                if (entry->d_type == DT_UNKNOWN) {
                    struct stat info{};
                    isDir = ::lstat(Folders::encodeName(child).constData(), &info) == 0 && S_ISDIR(info.st_mode);
                }
                if (found) {
                    if (const auto relative = FSEventsChangeSource::relativePath(child, m_prefixes))
                        found->add(LocalChange::changed(*relative));
                }
                if (isDir)
                    folders.append(child);
            }
            ::closedir(dir);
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
        putWatch(m_root, Folders::encodeName(m_root), added);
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

    void dropWatches()
    {
        for (const auto &[wd, folder] : m_folders)
            inotify_rm_watch(m_inotify, wd);
        m_folders.clear();
        m_byPath.clear();
        m_identities.clear();
        m_opens.clear();
        m_heldBefore.clear();
        m_newFolders.clear();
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
        const auto relative = FSEventsChangeSource::relativePath(path, m_prefixes);
        if (!relative)
            return true;
        // A folder made here, or moved in from outside the drive, may hold files opened before
        // its watch: looked for once the queue is read.
        if (m_writes && (event.mask & IN_ISDIR)
            && ((event.mask & IN_CREATE) || ((event.mask & IN_MOVED_TO) && !m_movesFrom.contains(event.cookie))))
            m_newFolders.append(*relative);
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

    // The folders made since the last call, drive-relative.
    QStringList takeNewFolders() { return std::exchange(m_newFolders, {}); }

    // The files open when the watch began (or after events were lost), whose opens were never
    // counted: a change to one is its holder's until its close. Those held for writing that count
    // as written by the events' rules enter the set.
    //
    // With `below`, only the files below those folders count: the folders just watched, whose
    // files opened before their watch made no event.
    void lookedAtWriters(const ProcessListing::Writers &writers, bool replace, const QStringList &below = {})
    {
        if (!m_writes)
            return;
        // A file in a folder not watched yet is heard of once its folder is.
        const auto watched = [&](const QString &file) {
            if (!below.isEmpty())
                return std::any_of(below.begin(), below.end(),
                                   [&](const QString &folder) { return file.startsWith(folder + u'/'); });
            const qsizetype slash = file.lastIndexOf(u'/');
            return watches(slash < 0 ? m_root : m_root + u'/' + file.left(slash));
        };
        QStringList writeOnly;
        QStringList readWrite;
        std::copy_if(writers.writeOnly.begin(), writers.writeOnly.end(), std::back_inserter(writeOnly), watched);
        std::copy_if(writers.readWrite.begin(), writers.readWrite.end(), std::back_inserter(readWrite), watched);
        const QStringList held = writeOnly + readWrite;
        const QStringList writing = m_writes->changedAmong(writeOnly, readWrite);
        if (replace) {
            m_opens.clear();
            m_heldBefore = QSet<QString>(held.begin(), held.end());
            m_writes->replaceAfterLoss(writing);
            return;
        }
        m_heldBefore.unite(QSet<QString>(held.begin(), held.end()));
        for (const QString &file : writing)
            m_writes->written(file);
    }

private:
    uint32_t mask() const { return m_writes ? watchMask | opensMask : watchMask; }

    // Puts a watch on the folder at `path`: its descriptor, or -1. Counts it in `added` when the
    // folder had none.
    int putWatch(const QString &path, const QByteArray &native, std::size_t &added)
    {
        const int wd = inotify_add_watch(m_inotify, native.constData(), mask());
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

    // Whether something holds the file open, as far as the events tell.
    bool isHeld(const QString &relative) const
    {
        return m_opens.value(relative) > 0 || m_heldBefore.contains(relative);
    }

    // What is moved takes its opens along.
    void moveOpens(const QString &from, const QString &to)
    {
        const auto below = [&](const QString &path) { return path == from || path.startsWith(from + u'/'); };
        QHash<QString, int> opens;
        for (auto it = m_opens.begin(); it != m_opens.end();) {
            if (below(it.key())) {
                opens.insert(to + it.key().mid(from.size()), it.value());
                it = m_opens.erase(it);
            } else {
                ++it;
            }
        }
        m_opens.insert(opens);
        QSet<QString> held;
        for (auto it = m_heldBefore.begin(); it != m_heldBefore.end();) {
            if (below(*it)) {
                held.insert(to + it->mid(from.size()));
                it = m_heldBefore.erase(it);
            } else {
                ++it;
            }
        }
        m_heldBefore.unite(held);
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
                moveOpens(from->second, relative);
                m_movesFrom.erase(from);
            }
        } else if (event.mask & IN_DELETE) {
            m_writes->removed(relative);
            // Held only while a writer may still have the file open; a flood of removals is
            // forgotten rather than kept.
            if (m_removed.size() >= 4096)
                m_removed.clear();
            m_removed.insert(relative);
        } else if (event.mask & IN_ISDIR) {
            return;
        } else if (event.mask & IN_MODIFY) {
            // Writes to a removed file reach nothing of the drive, until a new one takes its name.
            if (m_removed.contains(relative))
                return;
            // A file the set holds stays its writer's until a close says otherwise. With no open
            // counted, the change may still be a holder's: two opens next to each other in the
            // queue arrive as one, and a file opened before its folder was watched made none.
            // Only /proc tells, for this one file; such changes are few.
            if (isHeld(relative) || m_writes->isWritten(relative)) {
                m_writes->written(relative);
            } else if (ProcessListing::holdsOf(m_root, relative).writing > 0) {
                m_heldBefore.insert(relative);
                m_writes->written(relative);
            } else {
                m_writes->changedByName(relative);
            }
        } else if (event.mask & IN_OPEN) {
            ++m_opens[relative];
        } else if (event.mask & IN_CLOSE_WRITE) {
            closedOnce(relative);
            m_heldBefore.remove(relative);
            m_writes->closed(relative);
            m_removed.remove(relative);
        } else if (event.mask & IN_CLOSE_NOWRITE) {
            // The last open of a file changed by name while a reader held it. Opens merged in the
            // queue may make it look the last: what holds it for writing is read then.
            const bool heldBefore = m_heldBefore.remove(relative);
            if (closedOnce(relative) && !heldBefore && m_writes->isWritten(relative)
                && ProcessListing::holdsOf(m_root, relative).writing == 0)
                m_writes->closed(relative);
        }
    }

    // Whether that close was the last open the events counted. Two closes next to each other
    // in the queue arrive as one: a count the close leaves standing is checked against what
    // /proc shows open, so that no later change by name is taken for a holder's write.
    bool closedOnce(const QString &relative)
    {
        const auto open = m_opens.find(relative);
        if (open == m_opens.end())
            return false;
        if (--*open > 0) {
            *open = std::min(*open, ProcessListing::holdsOf(m_root, relative).open);
            if (*open > 0)
                return false;
        }
        m_opens.erase(open);
        return true;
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
    bool m_limitNoted = false;
    WritesInProgress *m_writes;
    std::unordered_map<uint32_t, QString> m_movesFrom; // by cookie, until the move's other half
    QSet<QString> m_removed; // files removed while a writer may hold them open
    QHash<QString, int> m_opens; // the opens read and not closed yet, by file
    QSet<QString> m_heldBefore; // files held open when the opens were last read from /proc
    QStringList m_newFolders; // folders made since the queue was last read, drive-relative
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
                [weak](std::chrono::milliseconds limit) {
                    const std::shared_ptr<Run> run = weak.lock();
                    return run && run->active.load(std::memory_order_acquire) && run->drain(limit);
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
        m_tree.afterEachListing([this] { setAsideQueued(); });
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
            for (const auto &when : {m_due, m_settled}) {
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
            if (m_due && Clock::now() >= *m_due) {
                m_due.reset();
                deliver(m_batch.take());
            }
        }
    }

private:
    using Clock = std::chrono::steady_clock;

    static int millisecondsUntil(Clock::time_point when)
    {
        return int(std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now()).count()));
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
        m_run->watched.store((long long)m_tree.watchedCount(), std::memory_order_release);
        if (!itself)
            deliver({LocalChange::treeUnwatched()});
        // A file opened before its folder was watched made no event that reached us.
        if (m_run->writes) {
            m_tree.lookedAtWriters(ProcessListing::writers(m_run->root), true);
            m_run->writes->commitSoon();
        }
    }

    // Reads what is queued: changes into the batch, writes and closes into the write set.
    void readQueued()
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
        handleSetAside();
        for (int reads = 0; reads < readsPerPass; ++reads) {
            const ssize_t length = ::read(m_run->inotify, m_buffer, sizeof m_buffer);
            if (length <= 0)
                break;
            handleAll(m_buffer, m_buffer + length);
            handleSetAside();
        }
        m_tree.endUnpairedMoves();
        const QStringList newFolders = m_tree.takeNewFolders();
        // Folders made while events were lost are not watched yet.
        if (overflowed) {
            m_tree.add(m_run->root, nullptr);
            if (m_run->writes)
                m_tree.lookedAtWriters(ProcessListing::writers(m_run->root), true);
        } else if (!newFolders.isEmpty()) {
            // A program that makes a folder and opens a file in it at once may beat the folder's
            // watch: one look at /proc for the folders made in this read.
            m_tree.lookedAtWriters(ProcessListing::writers(m_run->root), false, newFolders);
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
        readQueued();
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
        bool newFolders = false;
        for (const auto &[folder, walk] : distinct) {
            newFolders |= m_tree.add(folder, nullptr, walk) > 0 && walk == Walk::everyFolder;
            if (folder == m_run->root && walk == Walk::everyFolder)
                m_tree.noteWhole();
        }
        // What was opened in them before they were watched (the walk of the tree the owner asks
        // for after the start), not each folder another machine made.
        if (newFolders && m_run->writes) {
            m_tree.lookedAtWriters(ProcessListing::writers(m_run->root), false);
            m_run->writes->commitSoon();
        }
        m_run->watched.store((long long)m_tree.watchedCount(), std::memory_order_release);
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
        {
            const std::lock_guard lock(m_run->drainMutex);
            asked = m_run->drainsAsked;
        }
        readQueued();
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
    const std::size_t m_queueLimit; // how many events the kernel queues
    std::vector<char> m_setAside; // events a walk read from the queue, not handled yet
    alignas(inotify_event) char m_buffer[64 * 1024];
};

void FSEventsChangeSource::watch(const std::shared_ptr<Run> &run)
{
    Loop(run).run();
}

} // namespace DriveCore
