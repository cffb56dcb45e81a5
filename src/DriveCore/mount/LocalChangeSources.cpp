/*
 * Turns two views of the engine into a stream of LocalChange values: its list of finished
 * transfers, fetched through a caller-given listing function, and the text it appends to its log
 * file. Both share PollingChangeSource's loop. start launches one cancellable task that holds the
 * source only through a weak reference. The task's first step calls begin to set a baseline, and
 * each later step calls pass and hands every change to the callback, with a sleep between steps.
 * Each subclass keeps its baseline under the shared m_mutex: a set of seen transfer keys, or a
 * byte offset plus an unfinished line.
 */
#include "DriveCore/mount/LocalChangeSources.h"

#include "DriveCore/engine/MountUploads.h"
#include "DriveCore/mount/MountNudge.h"
#include "DriveCore/support/Log.h"
#include "DriveCore/support/Threads.h"
#include "DriveCore/support/UserError.h"

#include <QFile>
#include <QRegularExpression>

#include <algorithm>
#include <sys/stat.h>
#include <utility>

namespace DriveCore {

namespace {

// The sources go quiet on failure by design; each failure is logged once here.
const Log log("change-sync");

// True when any slash-separated piece of the path is a name MountNudge::isIgnoredName accepts;
// empty pieces from doubled or edge slashes are skipped, so "/a//b/" is tested as "a" and "b".
bool holdsMachineryName(const QString &path)
{
    const QStringList pieces = path.split(u'/', Qt::SkipEmptyParts);
    return std::any_of(pieces.begin(), pieces.end(), MountNudge::isIgnoredName);
}

} // namespace

// ---- Polling sources ----

PollingChangeSource::~PollingChangeSource()
{
    // The loop holds the source only weakly, so the source can reach its destructor while a run is
    // still scheduled; cancelling here ends that run.
    stop();
}

void PollingChangeSource::start(OnChange onChange)
{
    // Cancelling the earlier run first keeps one loop per source. weak_from_this is empty unless
    // the source is owned by a shared_ptr, which is why the subclasses are built through make;
    // with an empty weak pointer the loop ends at its first step.
    stop();
    TaskHandle<> task = TaskHandle<>::start([weak = weak_from_this(), sleep = m_sleep, every = m_every,
                                             onChange = std::move(onChange)](CancelToken token) -> QCoro::Task<> {
        // Lives for this one loop and is shared by reference across its steps: the first step only
        // runs begin, so the first pass comes after one full wait.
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
    // The handle is stored under the same lock that stop uses to take it out.
    const std::lock_guard lock(m_mutex);
    m_task = std::move(task);
}

void PollingChangeSource::stop()
{
    TaskHandle<> task;
    {
        const std::lock_guard lock(m_mutex);
        // The handle is taken out under the lock and cancelled after the lock is released, so
        // cancelling never runs while m_mutex is held.
        task = std::exchange(m_task, {});
    }
    task.cancel();
}

// ---- Completed uploads ----

namespace {

QString transferKey(const Transferred &record)
{
    // Name and completion time together: the same finished upload matches across listings, while a
    // file uploaded again later gets a new key and is reported again.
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
        // On failure m_primed stays false, so the next pass primes again rather than reporting the
        // whole listing as new.
        log.info("Reading the finished uploads failed: %{public}s", causeText());
        co_return;
    }
    const std::lock_guard lock(m_mutex);
    // The current listing becomes the baseline, so uploads finished before this point are never
    // reported.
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
    // The first pass after an unprimed start, or after a failed priming, only primes and reports
    // nothing.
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
        // m_seen is replaced by the latest listing, not added to. Example: seen {a|1} and listing
        // [a|1, b|2] give fresh [b|2] and a new seen of {a|1, b|2}.
        m_seen = keysOf(list);
    }
    QList<LocalChange> changes;
    for (const Transferred &record : fresh) {
        // Only clean uploads count. An upload is dropped if it has an error, is marked checked (an
        // absent flag counts as not checked), or has a group and destination that
        // MountUploads::isIntoDrive rejects for this mount.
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
    // An unreadable log starts at offset 0, so its whole content is read once it can be read.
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
    // A failing stat, such as for a missing log, gives no size, and readNewChanges then reads
    // nothing and keeps its offset.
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
        // The log is now shorter than what was already read, so it was replaced or truncated.
        // Reading restarts at 0, and the unfinished line kept from the old content is dropped.
        if (m_offset > *size) {
            m_offset = 0;
            m_partial.clear();
        }
        QByteArray added;
        if (m_offset < *size) {
            QFile file(m_logFile);
            if (file.open(QIODevice::ReadOnly) && file.seek(qint64(m_offset))) {
                added = file.readAll();
                // A read error discards the bytes read, so the offset stays put and the same bytes
                // are tried again on the next pass.
                if (file.error() != QFileDevice::NoError)
                    added.clear();
            }
        }
        m_offset += uint64_t(added.size());
        const QByteArray buffer = m_partial + added;
        // Only text up to the last newline is parsed; the rest waits in m_partial. Example:
        // m_partial "ab" and added "c\nd" give complete "abc" and m_partial "d".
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
    // Static, so built once, from RCClient::mountFs split at ':'. Example with a mountFs of "r:f":
    // "vfs/r{k}/f/docs/a.txt" captures "docs/a.txt". A file outside that layout captures nothing
    // and yields a cacheFull change with an empty path.
    static const QRegularExpression contents(
        QStringLiteral("^vfs/%1(?:\\{[^/}]*\\})?/%2/(.+)$")
            .arg(QRegularExpression::escape(mountFs.front()), QRegularExpression::escape(mountFs.back())));
    const QString errorEnd = QStringLiteral(": ") + QLatin1String(cacheFullError);
    for (const QString &line : lines) {
        const qsizetype at = line.indexOf(inCache);
        // A cache-full line needs the ERROR tag, the cache prefix and the error text, and is never
        // also checked for markers. With an empty cache folder, lines are never taken as cache
        // errors.
        if (!m_cacheDir.isEmpty() && line.contains(QLatin1String(" ERROR : ")) && at >= 0
            && line.contains(QLatin1String(cacheFullError))) {
            const qsizetype start = at + inCache.size();
            // The file name runs from just after the cache prefix up to the last ": no space left
            // on device"; if that ending is missing or lies before the prefix, the name is empty.
            const qsizetype end = line.lastIndexOf(errorEnd);
            const QString file = end > start ? line.mid(start, end - start) : QString();
            changes.append(LocalChange::cacheFull(contents.match(file).captured(1)));
            continue;
        }
        // Markers are tried in table order and the first one found decides the line. A found
        // marker whose path is empty or runs through an ignored name reports nothing but still
        // ends the search.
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
