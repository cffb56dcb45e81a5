/*
 * Shares a small JSON change note (device id, changed folders, time) through the metadata file
 * system so that several machines on one drive see each other's changes. Local change sources feed
 * handle() and noteLocalChange(), which gather folders into m_state. A debounced writeMarker()
 * uploads them, reading the current note first so that recent folders from other machines are
 * carried over. A poll loop stats the note, downloads it when its time and size key changes, and,
 * for another device's note, makes the engine forget those folders, nudges them and watches new
 * ones; a note with no folders, an unwatched tree or an elapsed interval starts a read of the
 * whole tree instead. All shared state sits under m_stateMutex, and each handler has its own mutex
 * and is called outside it.
 */
#include "DriveCore/mount/ChangeSync.h"

#include "DriveCore/engine/DriveSettings.h"
#include "DriveCore/mount/MountNudge.h"
#include "DriveCore/support/JsonReader.h"
#include "DriveCore/support/Log.h"
#include "DriveCore/support/UserError.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>

#include <cerrno>
#include <system_error>
#include <utility>

namespace DriveCore {

namespace {

// Change sync goes on past every failure by design; each one absorbed is logged here, so that
// "the other machine's changes never appear" leaves a trace.
const Log log("change-sync");

// Strips every leading and trailing "/": "/a/b/" gives "a/b", and "///" gives "" because begin
// meets end. The empty string stands for the drive's top level throughout.
QString trimSlashes(const QString &path)
{
    qsizetype begin = 0;
    qsizetype end = path.size();
    while (begin < end && path[begin] == u'/')
        ++begin;
    while (end > begin && path[end - 1] == u'/')
        --end;
    return path.mid(begin, end - begin);
}

// Gives a brace-less upper-case UUID, so that each temporary note file gets a name that no
// concurrent upload or download shares.
QString uuidText()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

// The note's time form: UTC, whole seconds, "Z".
QString timeText(const QDateTime &time)
{
    // Rebuilds the time from hour, minute and second alone, dropping milliseconds: 12:34:56.789 at
    // +02:00 becomes "…T10:34:56Z", the exact form decode() accepts.
    const QDateTime utc = time.toUTC();
    const QTime clock = utc.time();
    return QDateTime(utc.date(), QTime(clock.hour(), clock.minute(), clock.second()), Qt::UTC).toString(Qt::ISODate);
}

// Removes a local file when the operation that made it ends, however it ends.
struct RemoveWhenDone {
    // Both upload() and download() hold one, so the local file goes even when the remote copy
    // throws or the coroutine is cancelled part way.
    QString path;
    ~RemoveWhenDone() { QFile::remove(path); }
};

// Adapts RCClient to ChangeSyncRemote; the forget and refresh calls always aim at
// RCClient::mountFs, while stat and copy take whatever file systems the caller names.
class RCChangeSyncRemote : public ChangeSyncRemote {
public:
    explicit RCChangeSyncRemote(RCClient rc) : m_rc(std::move(rc)) {}

    QCoro::Task<std::optional<ListItem>> stat(QString fs, QString remote, CancelToken token) override
    {
        return m_rc.stat(std::move(fs), std::move(remote), true, std::move(token));
    }
    QCoro::Task<> copy(QString srcFs, QString srcRemote, QString dstFs, QString dstRemote, CancelToken token) override
    {
        return m_rc.copyFile(std::move(srcFs), std::move(srcRemote), std::move(dstFs), std::move(dstRemote),
                             std::move(token));
    }
    QCoro::Task<> forgetDirs(QStringList dirs, CancelToken token) override
    {
        return m_rc.forgetDirs(std::move(dirs), QString::fromLatin1(RCClient::mountFs), std::move(token));
    }
    QCoro::Task<> forgetFiles(QStringList files, CancelToken token) override
    {
        return m_rc.forgetFiles(std::move(files), QString::fromLatin1(RCClient::mountFs), std::move(token));
    }
    QCoro::Task<> refreshAll(CancelToken token) override
    {
        return m_rc.refreshTree(QString::fromLatin1(RCClient::mountFs), std::move(token));
    }

private:
    RCClient m_rc;
};

} // namespace

// ---- The change note ----

QByteArray ChangeMarker::encoded() const
{
    // The folders go in the order given; the time goes through timeText so that this machine's
    // notes pass its own decode().
    QJsonArray list;
    for (const QString &dir : dirs)
        list.append(dir);
    // QJsonObject keeps its keys sorted.
    const QJsonObject object{
        {QStringLiteral("deviceID"), DriveSettings::deviceIDText(deviceID)},
        {QStringLiteral("dirs"), list},
        {QStringLiteral("time"), timeText(time)},
    };
    // Compact JSON holds "/" only inside strings, so every one is escaped the way the other
    // machines' encoder writes it.
    return QJsonDocument(object).toJson(QJsonDocument::Compact).replace("/", "\\/");
}

// Throws JsonDecodingError when the device id does not parse or the time is not whole-second UTC;
// the checks run only after all three fields have been read.
ChangeMarker ChangeMarker::decode(const QByteArray &json)
{
    const JsonReader reader = JsonReader::parse(json, u"The change note");
    const QString deviceText = reader.value<QString>(u"deviceID");
    const QString timeValue = reader.value<QString>(u"time");
    QStringList dirs = reader.value<QList<QString>>(u"dirs");

    const std::optional<QUuid> deviceID = DriveSettings::parseDeviceID(deviceText);
    if (!deviceID)
        throw JsonDecodingError(QStringLiteral("The change note's device identifier is not a UUID"));
    // ISODate parsing alone would also take offsets and fractions of a second, and the pattern
    // alone would take a 13th month. Together they accept only a valid "YYYY-MM-DDTHH:MM:SSZ".
    static const QRegularExpression form(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}Z$"));
    const QDateTime time = QDateTime::fromString(timeValue, Qt::ISODate);
    if (!form.match(timeValue).hasMatch() || !time.isValid())
        throw JsonDecodingError(QStringLiteral("The change note's time is not in the ISO 8601 form"));
    return {*deviceID, time.toUTC(), std::move(dirs)};
}

std::shared_ptr<ChangeSyncRemote> ChangeSyncRemote::of(RCClient rc)
{
    return std::make_shared<RCChangeSyncRemote>(std::move(rc));
}

// ---- Change sync ----

ChangeSync::ChangeSync(Options options)
    : m_remote(std::move(options.remote)), m_deviceID(options.deviceID), m_metaFs(std::move(options.metaFs)),
      m_sources(std::move(options.sources)), m_pollEvery(options.pollEvery),
      m_fullRefreshEvery(options.fullRefreshEvery), m_debounce(options.debounce), m_now(std::move(options.now)),
      m_sleep(std::move(options.sleep)), m_mountPath(std::move(options.mountPath)), m_nudge(std::move(options.nudge)),
      m_topFolders(std::move(options.topFolders))
{
    // Counting from construction means the first periodic full read comes one fullRefreshEvery
    // after creation, not at the first tick.
    m_state.lastFullRefresh = m_now();
}

// The object must live in a shared_ptr: start(), scheduleWrite() and readTree() all take
// weak_from_this.
std::shared_ptr<ChangeSync> ChangeSync::make(Options options)
{
    return std::shared_ptr<ChangeSync>(new ChangeSync(std::move(options)));
}

// Looked up at each call: tests replace MountNudge's operations for the whole process.
ChangeSync::Nudge ChangeSync::defaultNudge()
{
    return [](QString mountPath, QString folder) { return MountNudge::background(mountPath, folder); };
}

ChangeSync::TopFolders ChangeSync::defaultTopFolders()
{
    // Like defaultNudge, the lambda reaches MountNudge only when it is called.
    return [](QString mountPath) { return MountNudge::backgroundTopFolders(mountPath); };
}

// The event source for the mount, built with a 500 ms interval; it walks trees only when
// watchFolders asks it to.
std::shared_ptr<FSEventsChangeSource> ChangeSync::fileEvents(QString mountPath,
                                                             std::shared_ptr<WritesInProgress> writes)
{
    return std::make_shared<FSEventsChangeSource>(std::move(mountPath), std::chrono::milliseconds(500),
                                                  FSEventsChangeSource::TreeWalk::whenAsked, std::move(writes));
}

// Wires the production parts: the file events of the mount, the engine's completed uploads every 2
// s and its log every 1 s all feed handle() once start() runs.
std::shared_ptr<ChangeSync> ChangeSync::make(RCClient rc, QUuid deviceID, QString mountPath, QString metaFs,
                                             std::chrono::seconds pollEvery, std::chrono::seconds fullRefreshEvery,
                                             QString logFile, QString cacheDir,
                                             std::shared_ptr<WritesInProgress> writes, Nudge nudge,
                                             TopFolders topFolders)
{
    Options options;
    options.remote = ChangeSyncRemote::of(rc);
    options.deviceID = deviceID;
    options.metaFs = std::move(metaFs);
    options.sources = {
        fileEvents(mountPath, std::move(writes)),
        CompletedUploadsChangeSource::make(rc, QString::fromLatin1(RCClient::mountFs), std::chrono::seconds(2)),
        RcloneLogChangeSource::make(std::move(logFile), std::move(cacheDir), std::chrono::seconds(1)),
    };
    options.pollEvery = pollEvery;
    options.fullRefreshEvery = fullRefreshEvery;
    options.mountPath = std::move(mountPath);
    options.nudge = std::move(nudge);
    options.topFolders = std::move(topFolders);
    return make(std::move(options));
}

ChangeSync::~ChangeSync()
{
    // Cancels the tasks and stops the sources; pending folders that were never written are not
    // flushed here.
    stop();
}

// The folder holding a path: "a/b/c" gives "a/b", "/a/" gives "" (the top level), and "" stays "".
QString ChangeSync::parent(const QString &path)
{
    QStringList pieces = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (!pieces.isEmpty())
        pieces.removeLast();
    return pieces.join(QLatin1Char('/'));
}

// Reasons accumulate while a read is running: the flags are OR-ed, and a newer note key replaces
// an older one.
void ChangeSync::Refresh::add(const Refresh &other)
{
    unwatched = unwatched || other.unwatched;
    due = due || other.due;
    if (other.note)
        note = other.note;
}

// Each folder moves to the front without duplicates, so a pending list of [b, a] becomes [a, b]
// when a is added. Past maxDirs the list collapses into pendingEverything, and further folders are
// ignored until a write takes that flag.
void ChangeSync::State::addFolders(const QStringList &dirs)
{
    if (pendingEverything)
        return;
    for (const QString &dir : dirs) {
        const QString trimmed = trimSlashes(dir);
        pending.removeAll(trimmed);
        pending.prepend(trimmed);
    }
    if (pending.size() > maxDirs) {
        pending.clear();
        pendingEverything = true;
    }
}

// Calling this again replaces and cancels the previous poll loop. The sources hold only a weak
// pointer, so they never keep this object alive, and a change that arrives after it is gone is
// dropped.
void ChangeSync::start()
{
    const std::weak_ptr<ChangeSync> weak = weak_from_this();
    TaskHandle<> poll = TaskHandle<>::start([weak, sleep = m_sleep, every = m_pollEvery](CancelToken token) {
        return repeatWhileAlive(weak, sleep, every, token, [](ChangeSync &self, CancelToken step) -> QCoro::Task<> {
            try {
                co_await self.tick(step);
            } catch (const CancelledError &) {
                // A stop, not a failure: the loop ends on the cancelled token.
            }
        });
    });
    // The old handle leaves the state under the lock but is cancelled after the lock is released,
    // so nothing that cancelling runs happens under m_stateMutex.
    TaskHandle<> replaced;
    {
        const std::lock_guard lock(m_stateMutex);
        replaced = std::exchange(m_state.pollTask, std::move(poll));
    }
    replaced.cancel();
    for (const auto &source : m_sources) {
        source->start([weak](const LocalChange &change) {
            if (auto self = weak.lock())
                self->handle(change);
        });
    }
}

// Takes all three task handles and clears the flags that guard them, so a later scheduleWrite() or
// readTree() starts afresh. Pending folders and forgets stay for stopAndFlush().
void ChangeSync::stop()
{
    for (const auto &source : m_sources)
        source->stop();
    TaskHandle<> poll;
    TaskHandle<> debounce;
    TaskHandle<> refresh;
    {
        const std::lock_guard lock(m_stateMutex);
        poll = std::exchange(m_state.pollTask, {});
        debounce = std::exchange(m_state.debounceTask, {});
        m_state.writeScheduled = false;
        refresh = std::exchange(m_state.refreshTask, {});
        m_state.refreshing = false;
        m_state.wantedRefresh = {};
    }
    poll.cancel();
    debounce.cancel();
    refresh.cancel();
}

QCoro::Task<> ChangeSync::stopAndFlush(CancelToken token)
{
    // Stopping first cancels the debounce, so that only this write sends the pending folders.
    stop();
    co_await writeMarker(std::move(token));
}

void ChangeSync::noteLocalChange(const QStringList &dirs)
{
    // An empty list would schedule a write with nothing to send.
    if (dirs.isEmpty())
        return;
    {
        const std::lock_guard lock(m_stateMutex);
        m_state.addFolders(dirs);
    }
    scheduleWrite();
}

// Swapping leaves the old handler in `handler`, so it is destroyed after the lock is released; the
// same holds for the other two setters.
void ChangeSync::onConflictSaved(std::function<void(const QString &)> handler)
{
    {
        const std::lock_guard lock(m_conflictMutex);
        std::swap(m_conflictHandler, handler);
    }
}

void ChangeSync::onRefreshed(std::function<void()> handler)
{
    {
        const std::lock_guard lock(m_refreshedMutex);
        std::swap(m_refreshedHandler, handler);
    }
}

void ChangeSync::onCacheFull(std::function<void(const QString &)> handler)
{
    {
        const std::lock_guard lock(m_cacheFullMutex);
        std::swap(m_cacheFullHandler, handler);
    }
}

// Both handlers are copied under their own mutex and called outside it, so a handler may
// re-register without deadlock. A changed file marks its parent folder; a folder change marks the
// folder itself; a saved conflict marks its parent and also queues the file to be forgotten by the
// engine.
void ChangeSync::handle(const LocalChange &change)
{
    if (change.kind == LocalChange::Kind::treeUnwatched) {
        readTree({.unwatched = true});
        return;
    }
    if (change.kind == LocalChange::Kind::cacheFull) {
        std::function<void(const QString &)> handler;
        {
            const std::lock_guard lock(m_cacheFullMutex);
            handler = m_cacheFullHandler;
        }
        if (handler)
            handler(change.path);
        return;
    }
    switch (change.kind) {
    case LocalChange::Kind::changed: {
        const std::lock_guard lock(m_stateMutex);
        m_state.addFolders({parent(change.path)});
        break;
    }
    case LocalChange::Kind::folder: {
        const std::lock_guard lock(m_stateMutex);
        m_state.addFolders({change.path});
        break;
    }
    case LocalChange::Kind::conflictSaved: {
        const std::lock_guard lock(m_stateMutex);
        m_state.pendingForgets.append(trimSlashes(change.path));
        m_state.addFolders({parent(change.path)});
        break;
    }
    // Both kinds returned early above; they are listed only so that the switch covers every kind.
    case LocalChange::Kind::cacheFull:
    case LocalChange::Kind::treeUnwatched:
        break;
    }
    scheduleWrite();
    if (change.kind == LocalChange::Kind::conflictSaved) {
        std::function<void(const QString &)> handler;
        {
            const std::lock_guard lock(m_conflictMutex);
            handler = m_conflictHandler;
        }
        if (handler)
            handler(change.path);
    }
}

// At most one quiet period runs at a time. A sleep that is cancelled or fails ends it without a
// write, leaving the folders pending for the next tick().
void ChangeSync::scheduleWrite()
{
    {
        const std::lock_guard lock(m_stateMutex);
        if (m_state.writeScheduled)
            return;
        m_state.writeScheduled = true;
    }
    const std::weak_ptr<ChangeSync> weak = weak_from_this();
    TaskHandle<> task =
        TaskHandle<>::start([weak, sleep = m_sleep, debounce = m_debounce](CancelToken token) -> QCoro::Task<> {
            if (weak.expired())
                co_return;
            try {
                co_await sleep(debounce, token);
            } catch (...) {
                co_return;
            }
            // Once the quiet period is over the write is no longer stopped: it runs to its end.
            if (auto self = weak.lock())
                co_await self->writeMarker({});
        });
    // The task may already have run writeMarker(), which clears writeScheduled, or stop() may have
    // cleared it. Storing the handle then would leave a stale debounceTask, so the handle goes to
    // `late` and is dropped after the lock is released.
    TaskHandle<> late;
    {
        const std::lock_guard lock(m_stateMutex);
        // Unless the write already took the schedule, or stop() dropped it.
        if (m_state.writeScheduled && !task.isFinished())
            m_state.debounceTask = std::move(task);
        else
            late = std::move(task);
    }
}

// Takes everything pending at once, so changes that arrive during the upload wait for the next
// write.
QCoro::Task<> ChangeSync::writeMarker(CancelToken token)
{
    QStringList dirs;
    bool everything = false;
    QStringList forgets;
    TaskHandle<> quietPeriod;
    {
        const std::lock_guard lock(m_stateMutex);
        dirs = std::exchange(m_state.pending, {});
        everything = std::exchange(m_state.pendingEverything, false);
        forgets = std::exchange(m_state.pendingForgets, {});
        m_state.writeScheduled = false;
        quietPeriod = std::exchange(m_state.debounceTask, {});
    }
    // This write is where that quiet period ends; its token is not used here.
    quietPeriod = {};

    // Forgets are sent even when no folder is pending. On failure they merge back without
    // duplicates for tick() to retry; on success the files' parent folders are nudged.
    if (!forgets.isEmpty()) {
        bool forgotten = false;
        try {
            co_await m_remote->forgetFiles(forgets, token);
            forgotten = true;
        } catch (...) {
            const std::lock_guard lock(m_stateMutex);
            for (const QString &path : forgets) {
                if (!m_state.pendingForgets.contains(path))
                    m_state.pendingForgets.append(path);
            }
        }
        if (forgotten) {
            QStringList parents;
            for (const QString &path : forgets)
                parents.append(parent(path));
            co_await nudgeFolders(parents);
        }
    }
    // A call with only forgets writes no note.
    if (!everything && dirs.isEmpty())
        co_return;

    // Brings lastMarker and origins up to date with the note in the bucket now.
    try {
        co_await pollOnce(token);
    } catch (...) {
        log.info("Reading the change note before writing ours failed: %{public}s", causeText());
    }

    const QDateTime now = m_now();
    ChangeMarker note;
    {
        const std::lock_guard lock(m_stateMutex);
        // An unset list means "everything", which goes out as an empty folder list; pollOnce() on
        // other machines reads an empty list as a full read.
        std::optional<QStringList> list;
        if (!everything)
            list = dirs;
        for (const QString &dir : dirs)
            m_state.origins.insert(dir, now);
        // A folder stays in every note written within two polls of its change, also after
        // another machine's note replaced the one that carried it first.
        if (list && m_state.lastMarker) {
            for (const QString &dir : m_state.lastMarker->dirs) {
                if (list->contains(dir))
                    continue;
                const auto origin = m_state.origins.constFind(dir);
                if (origin != m_state.origins.constEnd() && origin->msecsTo(now) < 2 * m_pollEvery.count())
                    list->append(dir);
            }
        }
        // Origins older than the full-refresh interval are dropped; a full read on the other
        // machines covers them by then.
        m_state.origins.removeIf([&](const QHash<QString, QDateTime>::iterator &entry) {
            return entry.value().msecsTo(now) >= m_fullRefreshEvery.count();
        });
        // Carried-over folders can push the list past maxDirs, and then the note falls back to
        // "everything".
        if (list && list->size() > maxDirs)
            list.reset();
        note = {m_deviceID, now, list.value_or(QStringList{})};
    }

    try {
        co_await upload(note, token);
        const std::lock_guard lock(m_stateMutex);
        m_state.lastMarker = note;
    } catch (...) {
        // Nothing is rescheduled: the next poll writes again.
        const std::lock_guard lock(m_stateMutex);
        // On a failed upload the folders return to pending, and the limit is checked again. If
        // either this write or the state was already "everything", the result is "everything" with
        // an empty list.
        for (const QString &dir : dirs) {
            if (!m_state.pending.contains(dir))
                m_state.pending.append(dir);
        }
        if (!m_state.pendingEverything && !everything) {
            if (m_state.pending.size() > maxDirs) {
                m_state.pendingEverything = true;
                m_state.pending.clear();
            }
        } else {
            m_state.pendingEverything = true;
            m_state.pending.clear();
        }
    }
}

// The full-read decision and the new lastFullRefresh are set in one locked step, so two ticks
// cannot both ask for the periodic read.
QCoro::Task<> ChangeSync::tick(CancelToken token)
{
    bool fullRefresh = false;
    {
        const std::lock_guard lock(m_stateMutex);
        const QDateTime now = m_now();
        // A read that runs counts as the periodic one; it sets the time when it succeeds.
        if (!m_state.refreshing && m_state.lastFullRefresh.msecsTo(now) >= m_fullRefreshEvery.count()) {
            m_state.lastFullRefresh = now;
            fullRefresh = true;
        }
    }
    if (fullRefresh)
        readTree({.due = true});

    try {
        co_await pollOnce(token);
    } catch (const CancelledError &) {
        throw;
    } catch (...) {
        log.info("Reading the change note failed: %{public}s", causeText());
    }

    // A write that failed left its folders pending; this is where they go out again.
    bool retry = false;
    {
        const std::lock_guard lock(m_stateMutex);
        // A scheduled debounce will carry the pending items itself, so a retry happens only when
        // none is scheduled.
        retry = !m_state.writeScheduled
            && (m_state.pendingEverything || !m_state.pending.isEmpty() || !m_state.pendingForgets.isEmpty());
    }
    if (retry)
        co_await writeMarker(token);
}

// Gives true when another device's note was applied or a full read was asked for it; false when
// there is no note, when the note is unchanged or when it is this machine's own note.
QCoro::Task<bool> ChangeSync::pollOnce(CancelToken token)
{
    const std::optional<ListItem> item = co_await m_remote->stat(m_metaFs, QString::fromLatin1(noteName), token);
    if (!item)
        co_return false;
    // The note is identified by its time and size in the storage, such as "2024-…|153", so an
    // unchanged note is never downloaded again.
    const QString key = item->ModTime + u'|' + QString::number(item->Size);
    bool seen = false;
    {
        const std::lock_guard lock(m_stateMutex);
        seen = m_state.seenMarker == key;
    }
    if (seen)
        co_return false;

    const ChangeMarker note = co_await download(token);
    {
        const std::lock_guard lock(m_stateMutex);
        // Every note becomes lastMarker, this machine's own included, so that writeMarker()
        // carries over only what is in the bucket now.
        m_state.lastMarker = note;
        for (const QString &dir : note.dirs) {
            if (!m_state.origins.contains(dir))
                m_state.origins.insert(dir, note.time);
        }
    }
    if (note.deviceID == m_deviceID) {
        // This machine's own note is not applied again.
        const std::lock_guard lock(m_stateMutex);
        m_state.seenMarker = key;
        co_return false;
    }
    // An empty list means the writer sent "everything". seenMarker is set before the read, and
    // readTreeOnce() resets it if that read fails.
    if (note.dirs.isEmpty()) {
        {
            const std::lock_guard lock(m_stateMutex);
            m_state.seenMarker = key;
        }
        readTree({.note = key});
        co_return true;
    }

    // seenMarker is set only after the refresh returns: a refresh that throws leaves the key
    // unseen, and the next poll applies the note again.
    co_await refresh(note.dirs, token);
    {
        const std::lock_guard lock(m_stateMutex);
        m_state.seenMarker = key;
    }
    callRefreshed();
    co_return true;
}

void ChangeSync::callRefreshed()
{
    std::function<void()> handler;
    {
        const std::lock_guard lock(m_refreshedMutex);
        handler = m_refreshedHandler;
    }
    if (handler)
        handler();
}

// If a read is already running, its loop picks up the merged reasons and no second task starts. A
// previous handle leaves through `finished` and is released after the lock is released.
void ChangeSync::readTree(Refresh reasons)
{
    {
        const std::lock_guard lock(m_stateMutex);
        m_state.wantedRefresh.add(reasons);
        if (std::exchange(m_state.refreshing, true))
            return;
    }
    const std::weak_ptr<ChangeSync> weak = weak_from_this();
    TaskHandle<> task = TaskHandle<>::start([weak](CancelToken token) -> QCoro::Task<> {
        if (auto self = weak.lock())
            co_await self->readTreeInTurn(token);
    });
    TaskHandle<> finished;
    {
        const std::lock_guard lock(m_stateMutex);
        // Unless it ended at once, or stop() dropped it meanwhile.
        if (m_state.refreshing && !task.isFinished())
            finished = std::exchange(m_state.refreshTask, std::move(task));
        else
            finished = std::move(task);
    }
}

// `refreshing` goes back to false only here, under the lock and with nothing wanted. A readTree()
// that comes in concurrently either adds reasons before the check or finds the flag false and
// starts a new task.
QCoro::Task<> ChangeSync::readTreeInTurn(CancelToken token)
{
    for (;;) {
        Refresh reasons;
        {
            const std::lock_guard lock(m_stateMutex);
            // After a stop the state is no longer this task's.
            if (token.stop_requested())
                co_return;
            reasons = std::exchange(m_state.wantedRefresh, {});
            if (!reasons.any()) {
                m_state.refreshing = false;
                co_return;
            }
        }
        co_await readTreeOnce(reasons, token);
    }
}

QCoro::Task<> ChangeSync::readTreeOnce(Refresh reasons, CancelToken token)
{
    bool refreshed = false;
    try {
        co_await m_remote->refreshAll(token);
        refreshed = true;
    } catch (const CancelledError &) {
        throw;
    } catch (...) {
        log.info("Reading the whole drive's listings again failed: %{public}s", causeText());
    }
    {
        // A failed read leaves lastFullRefresh unchanged, so the next tick past the interval asks
        // again.
        const std::lock_guard lock(m_stateMutex);
        if (refreshed)
            m_state.lastFullRefresh = m_now();
        else if (reasons.note && m_state.seenMarker == reasons.note)
            m_state.seenMarker.reset(); // the next poll applies the note again
    }
    // Nudges the top level, and for a note also each top folder, so that file managers read again
    // the listings that a full read replaced.
    if (refreshed && (reasons.due || reasons.note)) {
        QStringList paths{QString()};
        // Many folders changed: the file manager reads each top folder again.
        if (reasons.note && m_mountPath && m_topFolders) {
            try {
                paths += co_await m_topFolders(*m_mountPath);
            } catch (...) {
                log.info("Listing the drive's top folders failed: %{public}s", causeText());
            }
        }
        co_await nudgeFolders(paths);
        checkCancelled(token);
    }
    // New folders may lie anywhere, also below a watched one when a note was missed: this walk
    // is the only thing that finds them. The engine now holds every folder's listing, so the
    // walk asks the storage for nothing. A tree that waits for its walk gets it also after a
    // failed read, folder by folder: its changes must be seen.
    if (refreshed || reasons.unwatched)
        watchFolders({QString()}, LocalChangeSource::Walk::everyFolder);
    if (refreshed && reasons.note)
        callRefreshed();
}

// The empty string stands for the top level. Named folders are dropped from the engine's listings,
// and the top level is refreshed by forgetting a single file name instead.
QCoro::Task<> ChangeSync::refresh(QStringList dirs, CancelToken token)
{
    QStringList named;
    for (const QString &dir : dirs) {
        if (!dir.isEmpty())
            named.append(dir);
    }
    if (!named.isEmpty())
        co_await m_remote->forgetDirs(named, token);
    // Forgetting a file of the top level makes the engine read the top level again without
    // dropping everything below it.
    if (dirs.contains(QString()))
        co_await m_remote->forgetFiles({QStringLiteral(".corvane-refresh")}, token);
    QStringList paths;
    // Each folder and its parent are nudged: "a/b" gives "a/b" and "a", and the top level gives ""
    // twice, which nudgeFolders() collapses to one.
    for (const QString &dir : dirs)
        paths << trimSlashes(dir) << parent(dir);
    co_await nudgeFolders(paths);
    // Folders another machine made show only now: no local event ever watches them.
    QStringList watched;
    for (const QString &dir : dirs)
        watched << trimSlashes(dir);
    watchFolders(watched, LocalChangeSource::Walk::newFolders);
}

// Forwards the walk request to every source.
void ChangeSync::watchFolders(const QStringList &dirs, LocalChangeSource::Walk walk)
{
    for (const auto &source : m_sources)
        source->watchFolders(dirs, walk);
}

// Does nothing without a mount path or a nudge. Each distinct path is nudged once and in order,
// and a failure is logged while the rest go on.
QCoro::Task<> ChangeSync::nudgeFolders(QStringList paths)
{
    if (!m_mountPath || !m_nudge)
        co_return;
    QSet<QString> nudged;
    for (const QString &path : paths) {
        if (nudged.contains(path))
            continue;
        nudged.insert(path);
        try {
            co_await m_nudge(*m_mountPath, path);
        } catch (...) {
            log.info("Nudging %{private}s failed: %{public}s", path, causeText());
        }
    }
}

// Runs under m_stateMutex, so concurrent uploads and downloads share one folder. A folder that has
// disappeared is replaced by a new one.
QString ChangeSync::tempDir()
{
    const std::lock_guard lock(m_stateMutex);
    // A folder removed by a clean-up of the temporary folder is made again.
    if (!m_state.tempDir || !QFileInfo(m_state.tempDir->path()).isDir())
        m_state.tempDir = std::make_unique<TemporaryFolder>(QStringLiteral("CorvaneDrive-changes"));
    return m_state.tempDir->path();
}

// A short write, a failed open or a failed flush throws before anything is copied to the storage.
// The copy overwrites the shared note under noteName.
QCoro::Task<> ChangeSync::upload(ChangeMarker note, CancelToken token)
{
    const QString folder = tempDir();
    const QString name = QStringLiteral("outgoing-%1.json").arg(uuidText());
    const RemoveWhenDone local{folder + u'/' + name};
    {
        QFile file(local.path);
        const QByteArray bytes = note.encoded();
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()
            || !file.flush())
            throw std::system_error(EIO, std::generic_category(), "Could not write the change note");
    }
    co_await m_remote->copy(folder, name, m_metaFs, QString::fromLatin1(noteName), std::move(token));
}

// Throws when the copied file cannot be opened, and decode() throws JsonDecodingError for a
// malformed note; the local copy is removed either way.
QCoro::Task<ChangeMarker> ChangeSync::download(CancelToken token)
{
    const QString folder = tempDir();
    // Every download has a name of its own: a poll and a write may read the note at once.
    const QString name = QStringLiteral("incoming-%1.json").arg(uuidText());
    const RemoveWhenDone local{folder + u'/' + name};
    co_await m_remote->copy(m_metaFs, QString::fromLatin1(noteName), folder, name, std::move(token));
    QFile file(local.path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::system_error(ENOENT, std::generic_category(), "Could not read the change note");
    co_return ChangeMarker::decode(file.readAll());
}

} // namespace DriveCore
