#include "DriveCore/mount/WritesInProgress.h"

#include "DriveCore/mount/CacheRecovery.h"
#include "DriveCore/platform/Folders.h"
#include "DriveCore/support/JsonReader.h"
#include "DriveCore/support/Log.h"
#include "DriveCore/support/Threads.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QSet>
#include <QThreadPool>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace DriveCore {

namespace {

const Log &writesLog()
{
    static const Log log("writes");
    return log;
}

// How long before the engine's exit is reported the watch may read a close its death made (the
// watch reads a batch 50 ms after its first event), and how long ended writes are kept for that.
constexpr auto endedSlack = std::chrono::milliseconds(500);
constexpr auto endedKept = std::chrono::seconds(10);

// Each record read costs a few microseconds of system calls, so a check reads a bounded number,
// those of the oldest closes first: the engine uploads in about the order of the closes, so the
// files it is done with are the oldest. A file not read this time waits on.
constexpr std::size_t recordsPerCheck = 10'000;

// Takes out of `sorted` (a set or map keyed by drive-relative path) every entry at or below
// `path`: the path itself, and the keys that begin with it and "/", which sort together before
// those that begin with it and "0", the next character.
template<typename Sorted>
Sorted takeAtOrBelow(Sorted &sorted, const QString &path)
{
    Sorted taken;
    if (const auto at = sorted.find(path); at != sorted.end())
        taken.insert(sorted.extract(at));
    const auto end = sorted.lower_bound(path + u'0');
    for (auto it = sorted.lower_bound(path + u'/'); it != end;)
        taken.insert(taken.end(), sorted.extract(it++));
    return taken;
}

// One thread for every set's record: writes land in the order asked, off the watch's thread.
QThreadPool &recordWriter()
{
    static QThreadPool *const pool = [] {
        auto *made = new QThreadPool;
        made->setMaxThreadCount(1);
        return made;
    }();
    return *pool;
}

// Replaced whole through QSaveFile, so a death mid-write leaves the record before it. An entry
// must outlive a power cut, so the folder is synced too when `durable`; a removal that a power
// cut loses only names a whole file as being written, on the safe side. Whether it was written
// (and synced when asked).
bool writeRecord(const QString &recordPath, const WritesInProgress::Record &record, bool durable)
{
    const QString folder = QFileInfo(recordPath).absolutePath();
    QDir().mkpath(folder);
    QByteArray json = QJsonDocument(QJsonObject{{QStringLiteral("files"), QJsonArray::fromStringList(record.files)},
                                                {QStringLiteral("complete"), record.complete}})
                          .toJson(QJsonDocument::Compact);
    // Qt's parser drops a U+FEFF that starts a string as a byte order mark; escaped, it reads back
    // (in earlier versions too). Outside strings the text is ASCII.
    json.replace("\xEF\xBB\xBF", "\\ufeff");
    QSaveFile file(recordPath);
    // The names of the person's files are theirs alone, as the settings are.
    if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        || file.write(json) != json.size() || !file.commit()) {
        writesLog().error("The record of files being written could not be written: %{public}s", file.errorString());
        return false;
    }
    if (!durable)
        return true;
    const int descriptor = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool synced = descriptor >= 0 && ::fsync(descriptor) == 0;
    if (!synced)
        writesLog().error("The record of files being written could not be synced: %{public}s",
                          QString::fromUtf8(std::strerror(errno)));
    if (descriptor >= 0)
        ::close(descriptor);
    return synced;
}

} // namespace

WritesInProgress::WritesInProgress(QString recordPath) : m_recordPath(std::move(recordPath)) {}

QStringList WritesInProgress::holdingChanges(const QString &cacheDir, const QStringList &paths)
{
    std::vector<std::string> named;
    named.reserve(paths.size());
    for (const QString &path : paths)
        named.push_back(Folders::encodeName(path).toStdString());
    QStringList pending;
    for (const std::string &path : CacheRecovery::notUploaded(cacheDir, named))
        pending.append(Folders::decodeName(QByteArray::fromStdString(path)));
    return pending;
}

WritesInProgress::~WritesInProgress()
{
    endWatch();
}

WritesInProgress::Record WritesInProgress::recorded(const QString &recordPath)
{
    QFile file(recordPath);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    try {
        const JsonReader reader = JsonReader::parse(file.readAll(), u"The record of files being written");
        return Record{.files = reader.value<QStringList>(u"files"), .complete = reader.value<bool>(u"complete")};
    } catch (const JsonDecodingError &error) {
        writesLog().error("The record of files being written does not read: %{public}s", error.description);
        return {};
    }
}

void WritesInProgress::written(const QString &path)
{
    const std::lock_guard lock(m_mutex);
    if (m_files.insert(path).second)
        changedLocked();
}

void WritesInProgress::closed(const QString &path)
{
    const std::lock_guard lock(m_mutex);
    if (!closesEndWritesLocked())
        return;
    // Also a file never heard written: a made file may be empty, and what was not changed the
    // engine's record soon tells.
    awaitLocked(path);
    if (m_files.erase(path) > 0) {
        noteEndedLocked(path);
        changedLocked();
    }
}

void WritesInProgress::changedByName(const QString &path)
{
    // Written and closed in one step.
    closed(path);
}

void WritesInProgress::moved(const QString &from, const QString &to)
{
    const std::lock_guard lock(m_mutex);
    const std::set<QString> files = takeAtOrBelow(m_files, from);
    const std::map<QString, std::uint64_t> awaiting = takeAtOrBelow(m_awaiting, from);
    // Each keeps its place among the closes.
    for (const auto &[path, close] : awaiting) {
        const QString renamed = to + path.mid(from.size());
        if (const auto [there, added] = m_awaiting.try_emplace(renamed, close); !added) {
            m_awaitingByClose.erase(there->second);
            there->second = close;
        }
        m_awaitingByClose[close] = renamed;
    }
    if (!awaiting.empty())
        notifyLocked();
    if (files.empty())
        return;
    for (const QString &path : files)
        m_files.insert(to + path.mid(from.size()));
    changedLocked();
}

void WritesInProgress::removed(const QString &path)
{
    const std::lock_guard lock(m_mutex);
    // Nothing of a removed file is left to upload.
    const std::map<QString, std::uint64_t> gone = takeAtOrBelow(m_awaiting, path);
    for (const auto &[file, close] : gone)
        m_awaitingByClose.erase(close);
    if (!gone.empty())
        notifyLocked();
    // A removed file's writes reach nothing of the drive; a cut one is cut all the same.
    if (!closesEndWritesLocked())
        return;
    if (!takeAtOrBelow(m_files, path).empty())
        changedLocked();
}

void WritesInProgress::replaceAfterLoss(const QStringList &openForWriting)
{
    const std::lock_guard lock(m_mutex);
    std::set<QString> files(openForWriting.begin(), openForWriting.end());
    // What a stop or a death already cut stays cut.
    if (!closesEndWritesLocked())
        files.insert(m_files.begin(), m_files.end());
    if (files == m_files)
        return;
    for (const QString &file : m_files) {
        if (!files.contains(file)) {
            noteEndedLocked(file);
            awaitLocked(file);
        }
    }
    m_files = std::move(files);
    changedLocked();
}

QStringList WritesInProgress::changedAmong(const QStringList &writeOnly, const QStringList &readWrite) const
{
    QStringList changed = writeOnly;
    QStringList held;
    {
        const std::lock_guard lock(m_mutex);
        for (const QString &path : readWrite) {
            if (m_files.contains(path) && !changed.contains(path))
                changed.append(path);
            else if (!changed.contains(path))
                held.append(path);
        }
    }
    if (!held.isEmpty())
        changed += holdingChanges(QFileInfo(m_recordPath).absolutePath(), held);
    return changed;
}

void WritesInProgress::commit()
{
    // Held from the snapshot to the write's end, so that records land in the order taken.
    const std::lock_guard writing(m_recordMutex);
    Record record;
    {
        const std::lock_guard lock(m_mutex);
        if (!m_dirty)
            return;
        m_dirty = false;
        record =
            Record{.files = QStringList(m_files.begin(), m_files.end()), .complete = bool(m_watch.drain) && m_whole};
    }
    // Synced when a file entered, or the watch stopped covering the drive: what a power cut
    // must not lose. What is not known to be on disk counts as not there.
    // Both lists come sorted from the set.
    const bool entered =
        !std::includes(m_recorded.files.cbegin(), m_recorded.files.cend(), record.files.cbegin(), record.files.cend());
    const bool durable = entered || (m_recorded.complete && !record.complete);
    if (writeRecord(m_recordPath, record, durable))
        m_recorded = record;
    else
        m_recorded = Record{};
}

void WritesInProgress::commitSoon()
{
    {
        const std::lock_guard lock(m_mutex);
        if (!m_dirty || std::exchange(m_commitQueued, true))
            return;
    }
    recordWriter().start([weak = weak_from_this()] {
        const std::shared_ptr<WritesInProgress> self = weak.lock();
        if (!self)
            return;
        {
            const std::lock_guard lock(self->m_mutex);
            self->m_commitQueued = false;
        }
        self->commit();
    });
}

void WritesInProgress::setWatchesWhole(bool whole)
{
    const std::lock_guard lock(m_mutex);
    m_dirty = m_dirty || whole != m_whole;
    m_whole = whole;
}

QString WritesInProgress::heldFilePath() const
{
    return QFileInfo(m_recordPath).dir().filePath(QString::fromLatin1(heldFileName));
}

void WritesInProgress::heldFileClosed()
{
    std::shared_ptr<const ProcessHandle> process;
    int engine = 0;
    {
        const std::lock_guard lock(m_mutex);
        process = m_engineProcess;
        engine = m_engine;
    }
    // The close is queued a moment before the process counts as ended.
    bool ended = !process || process->hasEnded();
    for (int look = 0; look < 20 && !ended; ++look) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ended = process->hasEnded();
    }
    if (!ended) {
        writesLog().error("The engine (pid %d) closed the file that tells its end while it runs; its exit will tell it",
                          int(process->pid()));
        return;
    }
    const std::lock_guard lock(m_mutex);
    if (engine == m_engine)
        m_engineRunning = false;
}

void WritesInProgress::attachWatch(Watch watch)
{
    std::function<void()> endBefore;
    std::function<void(const QString &)> watchClose = watch.watchClose;
    {
        const std::lock_guard lock(m_mutex);
        endBefore = std::exchange(m_watch, std::move(watch)).end;
        m_whole = false;
    }
    if (endBefore)
        endBefore();
    // The running engine's end must reach this watch too.
    if (watchClose)
        watchClose(heldFilePath());
}

int WritesInProgress::engineStarting()
{
    const QString held = heldFilePath();
    QDir().mkpath(QFileInfo(held).absolutePath());
    // A file of its own for each engine: the end of the one before, read late, is not this one's.
    // Closed before the watch is on it: only the engine's close may say it ended.
    QFile::remove(held);
    if (QFile file(held); !file.open(QIODevice::WriteOnly))
        writesLog().error("The file that tells the engine's end could not be made: %{public}s", file.errorString());
    std::function<void(const QString &)> watchClose;
    int engine = 0;
    {
        const std::lock_guard lock(m_mutex);
        m_engineRunning = true;
        m_severed = false;
        engine = ++m_engine;
        m_engineProcess.reset();
        m_engineExitedAt.reset();
        m_ended.clear();
        watchClose = m_watch.watchClose;
    }
    if (watchClose)
        watchClose(held);
    return engine;
}

void WritesInProgress::engineLaunched(int engine, pid_t pid)
{
    std::optional<ProcessHandle> process = ProcessHandle::open(pid);
    const std::lock_guard lock(m_mutex);
    if (engine == m_engine && process)
        m_engineProcess = std::make_shared<const ProcessHandle>(std::move(*process));
}

void WritesInProgress::engineExited(int engine)
{
    const std::lock_guard lock(m_mutex);
    if (engine == m_engine && !m_engineExitedAt)
        m_engineExitedAt = std::chrono::steady_clock::now();
}

bool WritesInProgress::takeBackClosesAfterUnseenEnd()
{
    QStringList taken;
    {
        const std::lock_guard lock(m_mutex);
        if (!m_engineRunning || !m_engineExitedAt)
            return false;
        m_engineRunning = false;
        // The watch may read the closes the death made a little before the exit is reported.
        const auto since = *m_engineExitedAt - endedSlack;
        for (const auto &[path, when] : m_ended) {
            if (when >= since && m_files.insert(path).second)
                taken.append(path);
        }
        m_ended.clear();
        if (!taken.isEmpty())
            changedLocked();
    }
    writesLog().error("The file watch missed the engine's end; %ld writes ended since count as cut",
                      qint64(taken.size()));
    commit();
    return true;
}

void WritesInProgress::sever()
{
    const std::lock_guard lock(m_mutex);
    m_severed = true;
}

bool WritesInProgress::drain(std::chrono::milliseconds limit, Settle settle)
{
    std::function<bool(std::chrono::milliseconds, Settle)> drain;
    {
        const std::lock_guard lock(m_mutex);
        drain = m_watch.drain;
    }
    const bool drained = drain && drain(limit, settle);
    commit();
    return drained;
}

bool WritesInProgress::complete() const
{
    const std::lock_guard lock(m_mutex);
    return m_watch.drain && m_whole;
}

QStringList WritesInProgress::files() const
{
    const std::lock_guard lock(m_mutex);
    return QStringList(m_files.begin(), m_files.end());
}

bool WritesInProgress::isWritten(const QString &path) const
{
    const std::lock_guard lock(m_mutex);
    return m_files.contains(path);
}

void WritesInProgress::clear()
{
    {
        const std::lock_guard lock(m_mutex);
        if (!m_files.empty()) {
            m_files.clear();
            changedLocked();
        }
        m_dirty = true;
    }
    commit();
}

void WritesInProgress::endWatch()
{
    std::function<void()> end;
    {
        const std::lock_guard lock(m_mutex);
        end = std::exchange(m_watch, {}).end;
        m_whole = false;
    }
    if (end)
        end();
}

QStringList WritesInProgress::awaitingEngine() const
{
    const std::lock_guard lock(m_mutex);
    QStringList paths;
    for (const auto &[path, close] : m_awaiting)
        paths.append(path);
    return paths;
}

void WritesInProgress::checkAwaiting()
{
    // The engine's records are read with the lock let go: the watch must not wait on them.
    std::vector<std::pair<QString, std::uint64_t>> checked;
    {
        const std::lock_guard lock(m_mutex);
        checked.reserve(std::min(m_awaitingByClose.size(), recordsPerCheck));
        for (auto it = m_awaitingByClose.begin(); it != m_awaitingByClose.end() && checked.size() < recordsPerCheck;
             ++it)
            checked.emplace_back(it->second, it->first);
    }
    if (checked.empty())
        return;
    QStringList paths;
    paths.reserve(qsizetype(checked.size()));
    for (const auto &[path, close] : checked)
        paths.append(path);
    const QStringList holding = holdingChanges(QFileInfo(m_recordPath).absolutePath(), paths);
    const QSet<QString> pending(holding.begin(), holding.end());
    const std::lock_guard lock(m_mutex);
    bool released = false;
    for (const auto &[path, close] : checked) {
        if (pending.contains(path))
            continue;
        // A file closed again since it was read waits on.
        const auto now = m_awaiting.find(path);
        if (now != m_awaiting.end() && now->second == close) {
            m_awaitingByClose.erase(close);
            m_awaiting.erase(now);
            released = true;
        }
    }
    if (released)
        notifyLocked();
}

void WritesInProgress::onChanged(std::function<void()> handler)
{
    const std::lock_guard lock(m_mutex);
    m_changed = std::move(handler);
}

void WritesInProgress::changedLocked()
{
    m_dirty = true;
    notifyLocked();
}

void WritesInProgress::notifyLocked()
{
    if (!m_changed || std::exchange(m_notifyQueued, true))
        return;
    // One notice for a burst of changes; the handler reads the set as it is by then.
    onMainThread([weak = weak_from_this(), handler = m_changed] {
        const std::shared_ptr<WritesInProgress> self = weak.lock();
        if (!self)
            return;
        {
            const std::lock_guard lock(self->m_mutex);
            self->m_notifyQueued = false;
        }
        handler();
    });
}

void WritesInProgress::noteEndedLocked(const QString &path)
{
    const auto now = std::chrono::steady_clock::now();
    while (!m_ended.empty() && now - m_ended.front().second > endedKept)
        m_ended.pop_front();
    m_ended.emplace_back(path, now);
}

void WritesInProgress::awaitLocked(const QString &path)
{
    const std::uint64_t close = ++m_closes;
    if (const auto [there, added] = m_awaiting.try_emplace(path, close); !added) {
        m_awaitingByClose.erase(there->second);
        there->second = close;
    }
    m_awaitingByClose.emplace(close, path);
}

bool WritesInProgress::closesEndWritesLocked() const
{
    return !m_severed && m_engineRunning;
}

} // namespace DriveCore
