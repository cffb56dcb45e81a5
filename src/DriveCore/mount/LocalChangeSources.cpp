#include "DriveCore/mount/LocalChangeSources.h"

#include "DriveCore/engine/MountUploads.h"
#include "DriveCore/mount/MountNudge.h"
#include "DriveCore/mount/WritesInProgress.h"
#include "DriveCore/platform/ProcessListing.h"
#include "DriveCore/support/Log.h"
#include "DriveCore/support/Threads.h"
#include "DriveCore/support/UserError.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QScopeGuard>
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
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <utility>

namespace DriveCore {

namespace {

// The sources go quiet on failure by design; each failure is logged once here.
const Log log("change-sync");

bool holdsMachineryName(const QString &path)
{
    const QStringList pieces = path.split(u'/', Qt::SkipEmptyParts);
    return std::any_of(pieces.begin(), pieces.end(), MountNudge::isIgnoredName);
}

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

// Reads at most this many buffers per pass, so that a flood of events still gets reported.
constexpr int readsPerPass = 64;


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

// ---- File events ----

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
                WritesInProgress *writes, const std::atomic<int> &heldWatch)
        : m_inotify(inotify), m_root(std::move(root)), m_prefixes(std::move(prefixes)), m_active(active),
          m_writes(writes), m_heldWatch(heldWatch)
    {
    }

    // Watches `folder` and every folder below it, or with `newFolders` only those below it not
    // watched yet (watching a folder again keeps its descriptor and takes the new path, which
    // is how moved folders stay right). With `found`, every item below is reported as changed:
    // it may have appeared before its folder was watched.
    void add(const QString &folder, ChangeBatch *found,
             LocalChangeSource::Walk walk = LocalChangeSource::Walk::everyFolder)
    {
        QStringList folders{folder};
        while (!folders.isEmpty() && m_active.load(std::memory_order_relaxed)) {
            const QString current = folders.takeLast();
            if (current != m_root && !FSEventsChangeSource::relativePath(current, m_prefixes))
                continue;
            const QByteArray native = QFile::encodeName(current);
            const int wd = inotify_add_watch(m_inotify, native.constData(), watchMask);
            if (wd < 0) {
                if (errno == ENOSPC)
                    noteWatchLimit();
                continue;
            }
            const auto known = m_folders.find(wd);
            const bool watchedBefore = known != m_folders.end() && known->second == current;
            m_folders[wd] = current;
            // Below a folder watched before, every folder made since was watched as it came.
            if (watchedBefore && walk == LocalChangeSource::Walk::newFolders && current != folder)
                continue;
            DIR *dir = ::opendir(native.constData());
            if (!dir)
                continue;
            while (const dirent *entry = ::readdir(dir)) {
                const QString name = QFile::decodeName(entry->d_name);
                if (name == u"." || name == u"..")
                    continue;
                const QString child = current + u'/' + name;
                bool isDir = entry->d_type == DT_DIR;
                if (entry->d_type == DT_UNKNOWN) {
                    struct stat info{};
                    isDir = ::lstat(QFile::encodeName(child).constData(), &info) == 0 && S_ISDIR(info.st_mode);
                }
                if (found) {
                    if (const auto relative = FSEventsChangeSource::relativePath(child, m_prefixes))
                        found->add(LocalChange::changed(*relative));
                }
                if (isDir)
                    folders.append(child);
            }
            ::closedir(dir);
        }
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
        const int wd = inotify_add_watch(m_inotify, QFile::encodeName(m_root).constData(), watchMask);
        if (wd >= 0)
            m_folders[wd] = m_root;
        else if (errno == ENOSPC)
            noteWatchLimit();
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
        if (m_writes)
            m_writes->setWatchesWhole(false);
    }

    std::size_t watchedCount() const { return m_folders.size(); }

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
            m_folders.erase(event.wd);
            return true;
        }
        const auto folder = m_folders.find(event.wd);
        if (folder == m_folders.end() || event.len == 0)
            return true; // events about a watched folder itself come from its parent too
        const QString path = folder->second + u'/' + QFile::decodeName(event.name);
        const auto relative = FSEventsChangeSource::relativePath(path, m_prefixes);
        if (!relative)
            return true;
        noteWrite(event, *relative);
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


private:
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
            if (!m_removed.contains(relative))
                m_writes->written(relative);
        } else if (event.mask & IN_CLOSE_WRITE) {
            m_writes->closed(relative);
            m_removed.remove(relative);
        }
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
        if (::stat(QFile::encodeName(path).constData(), &info) != 0)
            return std::nullopt;
        return std::pair{info.st_dev, info.st_ino};
    }

    int m_inotify;
    QString m_root;
    Identity m_rootIdentity;
    QStringList m_prefixes;
    const std::atomic<bool> &m_active;
    std::unordered_map<int, QString> m_folders;
    bool m_limitNoted = false;
    WritesInProgress *m_writes;
    std::unordered_map<uint32_t, QString> m_movesFrom; // by cookie, until the move's other half
    QSet<QString> m_removed; // files removed while a writer may hold them open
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
    if (::realpath(QFile::encodeName(mountPath).constData(), resolved))
        candidates.append(QFile::decodeName(resolved));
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
                        const int wd = inotify_add_watch(run->inotify, QFile::encodeName(path).constData(),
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

void FSEventsChangeSource::watch(const std::shared_ptr<Run> &run)
{
    const auto deliver = [&run](QList<LocalChange> changes) {
        if (!run->reporting.load(std::memory_order_acquire))
            return;
        onMainThread([run, changes = std::move(changes)] {
            for (const LocalChange &change : changes) {
                if (!run->reporting.load(std::memory_order_acquire))
                    return;
                run->onChange(change);
            }
        });
    };
    WatchedTree tree(run->inotify, run->root, run->prefixes, run->active, run->writes.get(), run->heldWatch);
    // The mount table signals every mount and unmount.
    const int mounts = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    const auto closeMounts = qScopeGuard([mounts] {
        if (mounts >= 0)
            ::close(mounts);
    });
    // The whole tree, or the top level until the owner asks for the rest.
    const auto watchRoot = [&] {
        const bool itself = run->treeWalk == TreeWalk::itself;
        tree.addRoot(itself);
        run->watched.store((long long)tree.watchedCount(), std::memory_order_release);
        if (!itself)
            deliver({LocalChange::treeUnwatched()});
    };
    watchRoot();

    using Clock = std::chrono::steady_clock;
    const auto millisecondsUntil = [](Clock::time_point when) {
        return int(std::max<long long>(
            0, std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now()).count()));
    };
    ChangeBatch batch;
    std::optional<Clock::time_point> due; // when the batch is reported
    std::optional<Clock::time_point> settled; // until then the queue is left to merge events
    alignas(inotify_event) char buffer[64 * 1024];
    // Reads what is queued: changes into the batch, writes and closes into the write set.
    const auto readQueued = [&] {
        bool overflowed = false;
        for (int reads = 0; reads < readsPerPass; ++reads) {
            const ssize_t length = ::read(run->inotify, buffer, sizeof buffer);
            if (length <= 0)
                break;
            for (const char *at = buffer; at < buffer + length;) {
                const auto *event = reinterpret_cast<const inotify_event *>(at);
                overflowed |= !tree.handle(*event, batch);
                at += sizeof(inotify_event) + event->len;
            }
        }
        tree.endUnpairedMoves();
        // Folders made while events were lost are not watched yet.
        if (overflowed) {
            tree.add(run->root, nullptr);
            if (run->writes)
                run->writes->replaceAfterLoss(ProcessListing::filesOpenForWriting(run->root));
        }
        if (run->writes)
            run->writes->commit();
        if (!batch.isEmpty() && !due)
            due = Clock::now() + run->latency;
    };
    while (run->active.load(std::memory_order_acquire)) {
        if (settled && Clock::now() >= *settled)
            settled.reset();
        int timeout = -1;
        for (const auto &when : {due, settled}) {
            if (when)
                timeout = timeout < 0 ? millisecondsUntil(*when) : std::min(timeout, millisecondsUntil(*when));
        }
        pollfd all[] = {{run->inotify, short(settled ? 0 : POLLIN), 0},
                        {run->wake, POLLIN, 0},
                        {mounts, POLLPRI, 0},
                        {run->asked, POLLIN, 0},
                        {run->drainAsked, POLLIN, 0}};
        if (::poll(all, 5, timeout) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (all[1].revents)
            return;
        if ((all[2].revents & (POLLPRI | POLLERR)) && tree.mountChanged()) {
            // What is queued came from the watches about to go.
            readQueued();
            tree.dropWatches();
            watchRoot();
        }
        if (all[3].revents & POLLIN) {
            uint64_t count = 0;
            [[maybe_unused]] const auto read = ::read(run->asked, &count, sizeof count);
            QList<std::pair<QString, Walk>> walks;
            {
                const std::lock_guard lock(run->walksMutex);
                walks = std::exchange(run->walks, {});
            }
            for (const auto &[folder, walk] : walks) {
                tree.add(folder, nullptr, walk);
                if (folder == run->root && walk == Walk::everyFolder)
                    tree.noteWhole();
            }
            run->watched.store((long long)tree.watchedCount(), std::memory_order_release);
        }
        if (all[4].revents & POLLIN) {
            uint64_t count = 0;
            [[maybe_unused]] const auto read = ::read(run->drainAsked, &count, sizeof count);
            uint64_t asked = 0;
            {
                const std::lock_guard lock(run->drainMutex);
                asked = run->drainsAsked;
            }
            readQueued();
            {
                const std::lock_guard lock(run->drainMutex);
                run->drainsDone = asked;
            }
            run->drainedSignal.notify_all();
        } else if (all[0].revents & POLLIN) {
            readQueued();
            settled = Clock::now() + run->settle;
        }
        if (due && Clock::now() >= *due) {
            due.reset();
            deliver(batch.take());
        }
    }
}

// ---- Polling sources ----

PollingChangeSource::~PollingChangeSource()
{
    stop();
}

void PollingChangeSource::start(OnChange onChange)
{
    stop();
    TaskHandle<> task = TaskHandle<>::start([weak = weak_from_this(), sleep = m_sleep, every = m_every,
                                             onChange = std::move(onChange)](CancelToken token) -> QCoro::Task<> {
        bool begun = false;
        co_await repeatWhileAlive(weak, sleep, every, token,
                                  [&](PollingChangeSource &source, CancelToken step) -> QCoro::Task<> {
                                      if (!std::exchange(begun, true)) {
                                          co_await source.begin(step);
                                          co_return;
                                      }
                                      const QList<LocalChange> changes = co_await source.pass(step);
                                      // Stopped meanwhile: nothing more is reported.
                                      for (const LocalChange &change : changes) {
                                          if (token.stop_requested())
                                              co_return;
                                          onChange(change);
                                      }
                                  });
    });
    const std::lock_guard lock(m_mutex);
    m_task = std::move(task);
}

void PollingChangeSource::stop()
{
    TaskHandle<> task;
    {
        const std::lock_guard lock(m_mutex);
        task = std::exchange(m_task, {});
    }
    task.cancel();
}

// ---- Completed uploads ----

namespace {

QString transferKey(const Transferred &record)
{
    return record.name + u'|' + record.completed_at;
}

QSet<QString> keysOf(const QList<Transferred> &list)
{
    QSet<QString> keys;
    keys.reserve(list.size());
    for (const Transferred &record : list)
        keys.insert(transferKey(record));
    return keys;
}

} // namespace

CompletedUploadsChangeSource::CompletedUploadsChangeSource(QString mountFs, ListTransferred transferred,
                                                           std::chrono::milliseconds every, Sleep sleep)
    : PollingChangeSource(every, std::move(sleep)), m_mountFs(std::move(mountFs)), m_transferred(std::move(transferred))
{
}

std::shared_ptr<CompletedUploadsChangeSource> CompletedUploadsChangeSource::make(QString mountFs,
                                                                                 ListTransferred transferred,
                                                                                 std::chrono::milliseconds every,
                                                                                 Sleep sleep)
{
    return std::shared_ptr<CompletedUploadsChangeSource>(
        new CompletedUploadsChangeSource(std::move(mountFs), std::move(transferred), every, std::move(sleep)));
}

std::shared_ptr<CompletedUploadsChangeSource> CompletedUploadsChangeSource::make(RCClient rc, QString mountFs,
                                                                                 std::chrono::milliseconds every)
{
    return make(std::move(mountFs), [rc](CancelToken token) { return rc.transferred(std::move(token)); }, every);
}

QCoro::Task<> CompletedUploadsChangeSource::prime(CancelToken token)
{
    QList<Transferred> list;
    try {
        list = co_await m_transferred(std::move(token));
    } catch (...) {
        log.info("Reading the finished uploads failed: %{public}s", causeText());
        co_return;
    }
    const std::lock_guard lock(m_mutex);
    m_seen = keysOf(list);
    m_primed = true;
}

QCoro::Task<QList<LocalChange>> CompletedUploadsChangeSource::readNewChanges(CancelToken token)
{
    bool primed = false;
    {
        const std::lock_guard lock(m_mutex);
        primed = m_primed;
    }
    if (!primed) {
        co_await prime(std::move(token));
        co_return QList<LocalChange>{};
    }
    QList<Transferred> list;
    try {
        list = co_await m_transferred(std::move(token));
    } catch (...) {
        log.info("Reading the finished uploads failed: %{public}s", causeText());
        co_return QList<LocalChange>{};
    }
    QList<Transferred> fresh;
    {
        const std::lock_guard lock(m_mutex);
        for (const Transferred &record : list) {
            if (!m_seen.contains(transferKey(record)))
                fresh.append(record);
        }
        m_seen = keysOf(list);
    }
    QList<LocalChange> changes;
    for (const Transferred &record : fresh) {
        if (record.error.isEmpty() && !record.checked.value_or(false)
            && MountUploads::isIntoDrive(record.group, record.dstFs, m_mountFs))
            changes.append(LocalChange::changed(record.name));
    }
    co_return changes;
}

// ---- The engine's log ----

RcloneLogChangeSource::RcloneLogChangeSource(QString logFile, QString cacheDir, std::chrono::milliseconds every,
                                             Sleep sleep)
    : PollingChangeSource(every, std::move(sleep)), m_logFile(std::move(logFile)), m_cacheDir(std::move(cacheDir))
{
}

std::shared_ptr<RcloneLogChangeSource> RcloneLogChangeSource::make(QString logFile, QString cacheDir,
                                                                   std::chrono::milliseconds every, Sleep sleep)
{
    return std::shared_ptr<RcloneLogChangeSource>(
        new RcloneLogChangeSource(std::move(logFile), std::move(cacheDir), every, std::move(sleep)));
}

QCoro::Task<> RcloneLogChangeSource::begin(CancelToken)
{
    // Only lines written after the start count.
    const std::optional<uint64_t> size = fileSize();
    const std::lock_guard lock(m_mutex);
    m_offset = size.value_or(0);
    m_partial.clear();
    co_return;
}

QCoro::Task<QList<LocalChange>> RcloneLogChangeSource::pass(CancelToken)
{
    // The loop holds this source while the pool reads.
    co_return co_await runInPool([this] { return readNewChanges(); });
}

std::optional<uint64_t> RcloneLogChangeSource::fileSize() const
{
    struct stat info{};
    if (::stat(QFile::encodeName(m_logFile).constData(), &info) != 0)
        return std::nullopt;
    return uint64_t(info.st_size);
}

QList<LocalChange> RcloneLogChangeSource::readNewChanges()
{
    const std::optional<uint64_t> size = fileSize();
    if (!size)
        return {};
    QByteArray complete;
    {
        const std::lock_guard lock(m_mutex);
        if (m_offset > *size) {
            m_offset = 0;
            m_partial.clear();
        }
        QByteArray added;
        if (m_offset < *size) {
            QFile file(m_logFile);
            if (file.open(QIODevice::ReadOnly) && file.seek(qint64(m_offset))) {
                added = file.readAll();
                if (file.error() != QFileDevice::NoError)
                    added.clear();
            }
        }
        m_offset += uint64_t(added.size());
        const QByteArray buffer = m_partial + added;
        const qsizetype newline = buffer.lastIndexOf('\n');
        if (newline >= 0) {
            complete = buffer.left(newline);
            m_partial = buffer.mid(newline + 1);
        } else {
            m_partial = buffer;
        }
    }

    QList<LocalChange> changes;
    const QStringList lines = QString::fromUtf8(complete).split(u'\n', Qt::SkipEmptyParts);
    // The engine names the file it failed to write ("write <file>: no space left on device"):
    // only a file in its cache makes the cache's disk full.
    const QString inCache = QStringLiteral("write ") + m_cacheDir + u'/';
    // The engine keeps a file's contents at vfs/<remote>/<folder>/<drive path> in its cache; a
    // remote given settings on its command line is named with their hash ("drivecrypt{xQkyx}").
    const QStringList mountFs = QString::fromLatin1(RCClient::mountFs).split(u':');
    static const QRegularExpression contents(
        QStringLiteral("^vfs/%1(?:\\{[^/}]*\\})?/%2/(.+)$")
            .arg(QRegularExpression::escape(mountFs.front()), QRegularExpression::escape(mountFs.back())));
    const QString errorEnd = QStringLiteral(": ") + QLatin1String(cacheFullError);
    for (const QString &line : lines) {
        const qsizetype at = line.indexOf(inCache);
        if (!m_cacheDir.isEmpty() && line.contains(QLatin1String(" ERROR : ")) && at >= 0
            && line.contains(QLatin1String(cacheFullError))) {
            const qsizetype start = at + inCache.size();
            const qsizetype end = line.lastIndexOf(errorEnd);
            const QString file = end > start ? line.mid(start, end - start) : QString();
            changes.append(LocalChange::cacheFull(contents.match(file).captured(1)));
            continue;
        }
        for (const Marker &marker : markers) {
            const QLatin1String text(marker.text);
            const qsizetype at = line.indexOf(text);
            if (at < 0)
                continue;
            const QString path = line.mid(at + text.size());
            if (!path.isEmpty() && !holdsMachineryName(path))
                changes.append({marker.kind, path});
            break;
        }
    }
    return changes;
}

} // namespace DriveCore
