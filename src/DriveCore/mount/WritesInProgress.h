#pragma once

#include "DriveCore/platform/ProcessListing.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

namespace DriveCore {

// The files of the drive being written: each one written since its last close, as the file
// watch on the mount reports it (the open files are read when the watch begins, at losses, at
// ends, and, now and then, for the folders made and the changes and closes its events cannot
// tell). A file opened for writing and never changed is not one of them. The set is kept
// in a small record in the cache folder, rewritten whenever it changed, so that a start after
// the application died knows what its death cut; an entry is synced to disk before commit()
// returns (the watch's commitSoon() leaves that to a thread of its own).
//
// Once the engine has ended, or a stop of it has begun (`sever`), a close no longer ends a
// write: the writer saw its file cut. The engine's end is known from the watch's own queue: the
// engine holds a file open (`heldFileName`) at a descriptor above its mount's. The kernel walks
// a dying process's descriptors from 0 upward, but the last releases of their files, where the
// close event is queued and the FUSE connection aborted, are deferred and run newest first, so
// the held file's close comes after every close made before the death and before any a failed
// write led to. The kernel's own comment on that deferred work promises no order: check it
// again on a new kernel (a kill -9 of the engine with a writer closed before it and one cut).
// Where the held close is never read (a queue overflow lost it, or a child of the engine kept
// the descriptor), the engine's exit stands in: every close read since then counts as cut.
//
// Safe from any thread: the watch thread reports events, the supervisor reads and clears the
// set. The change handler runs on the main thread. Held by std::shared_ptr.
class WritesInProgress : public std::enable_shared_from_this<WritesInProgress> {
public:
    static constexpr const char *recordName = "writing.json";
    static constexpr const char *heldFileName = "engine-held";

    // Reads nothing and writes nothing yet: the record at `recordPath` is the earlier run's
    // until the set first changes or is cleared.
    explicit WritesInProgress(QString recordPath);
    ~WritesInProgress();
    WritesInProgress(const WritesInProgress &) = delete;
    WritesInProgress &operator=(const WritesInProgress &) = delete;

    // What the record holds: the files being written, and whether the watch then covered every
    // folder, so that no other file was; nothing when it is missing or does not read. Blocking
    // file work.
    struct Record {
        QStringList files;
        bool complete = false;
    };
    static Record recorded(const QString &recordPath);
    const QString &recordPath() const { return m_recordPath; }
    // Beside the record; what the engine is started holding open.
    QString heldFilePath() const;

    // ---- The watch (any thread)

    void written(const QString &path);
    void closed(const QString &path);
    // A file or folder moved within the drive: what was being written below it keeps being so.
    // This and removed() cost what lies at or below the path, however many files the set holds.
    void moved(const QString &from, const QString &to);
    // A file or folder removed, or moved out of the drive.
    void removed(const QString &path);
    // A file changed by name (truncate(2)) while nothing held it open: written whole, with no
    // close to follow.
    void changedByName(const QString &path);
    // Events were lost, or the watch has just begun: the files being written now, read once, stand
    // in for the set.
    void replaceAfterLoss(const QStringList &openForWriting);
    // Of the files held open for writing, those that count as being written by the events' rules:
    // a file held for writing alone is, one held read-write only once it was changed, which before
    // the watch heard it only the engine's cache record tells. Blocking file work.
    QStringList changedAmong(const QStringList &writeOnly, const QStringList &readWrite) const;
    // Writes the record when the set changed since it was last written. Blocking file work.
    void commit();
    // The same, on a thread of the set's own: the watch calls it once per batch of events, and a
    // sync to disk must not hold up its reading.
    void commitSoon();
    // Whether the watch covers every folder of the drive; false until it says so.
    void setWatchesWhole(bool whole);
    // The engine's held file was closed: the engine has ended. A close while the engine still
    // runs is logged and not taken for its end.
    void heldFileClosed();
    // What a drain settles besides the events queued so far.
    enum class Settle {
        look, // what they leave open (a close another holder may hide, a file opened in a folder
              // before its watch) is looked for in /proc at once: a count someone answers
        events, // that is left to the watch's next look, a few seconds on at most
    };
    // The running watch's drain (reads every event queued so far within the limit; whether it
    // did), its end, and how it watches a file for its close (any thread). A new watch ends the
    // one before.
    struct Watch {
        std::function<bool(std::chrono::milliseconds, Settle)> drain;
        std::function<void()> end;
        std::function<void(const QString &)> watchClose;
    };
    void attachWatch(Watch watch);

    // ---- The supervisor

    // A new engine is about to serve the drive: closes end writes again until it ends. Makes a
    // new held file (blocking file work) and has the watch wait for its close. Returns the
    // engine's number, for the calls below.
    int engineStarting();
    // The engine was started as process `pid`.
    void engineLaunched(int engine, pid_t pid);
    // The engine's process has ended (any thread; the exit handler calls it).
    void engineExited(int engine);
    // After the drain that follows the engine's exit: when its held close was not read, every
    // write a close or a loss of events ended since shortly before the exit is taken back into
    // the set, and the engine counts as ended. Whether that was so.
    bool takeBackClosesAfterUnseenEnd();
    // The engine is being stopped or was found dead: from now on a close does not end a write.
    void sever();
    // Every event the watch had queued is applied. Blocking (a worker thread); false when no
    // watch runs or it did not answer within `limit`.
    bool drain(std::chrono::milliseconds limit, Settle settle = Settle::look);
    // Whether a watch runs and covers every folder, so that the set misses no write.
    bool complete() const;
    // Drive-relative paths, sorted.
    QStringList files() const;
    // Whether files() holds `path`.
    bool isWritten(const QString &path) const;
    // Empties the set and writes the record. Blocking file work.
    void clear();
    // Ends the watch, which a stopped change sync leaves running for this set.
    void endWatch();

    // The files closed (or changed by name) while the engine ran that it may not have queued yet:
    // the file system tells the engine of a close only after close(2) returned. Each waits until
    // the engine's cache record says it holds no change left to upload (uploaded, removed, or
    // never changed), as checkAwaiting() reads it. Drive-relative paths, sorted.
    QStringList awaitingEngine() const;
    // Reads the engine's cache records of the files awaiting it, beside the set's record, and
    // lets go of those with nothing left to upload: at most 10,000 records a call, those of the
    // files closed longest ago first. Blocking file work, with the set free meanwhile.
    void checkAwaiting();

    // Of `paths` (drive-relative, named as the watch names them), those the engine's cache in
    // `cacheDir` holds changes of not yet uploaded. Blocking file work.
    static QStringList holdingChanges(const QString &cacheDir, const QStringList &paths);

    // Called on the main thread whenever files() or awaitingEngine() changed.
    void onChanged(std::function<void()> handler);

private:
    void changedLocked();
    void notifyLocked();
    void noteEndedLocked(const QString &path);
    void awaitLocked(const QString &path);
    bool closesEndWritesLocked() const;

    const QString m_recordPath;
    mutable std::mutex m_mutex;
    std::set<QString> m_files;
    // The files awaiting the engine, each with the number of its latest close, and by it.
    std::map<QString, std::uint64_t> m_awaiting;
    std::map<std::uint64_t, QString> m_awaitingByClose;
    std::uint64_t m_closes = 0;
    bool m_dirty = false; // the record lags behind m_files
    bool m_notifyQueued = false;
    bool m_commitQueued = false;
    bool m_severed = false;
    bool m_whole = false;
    bool m_engineRunning = false;
    int m_engine = 0; // the number of the engine closes are counted for
    std::shared_ptr<const ProcessHandle> m_engineProcess;
    std::optional<std::chrono::steady_clock::time_point> m_engineExitedAt;
    // Writes ended while the engine ran, with when, kept for a short while.
    std::deque<std::pair<QString, std::chrono::steady_clock::time_point>> m_ended;
    Watch m_watch;
    std::function<void()> m_changed;
    std::mutex m_recordMutex; // one record write at a time, in order
    Record m_recorded; // the last record known to be on disk; under m_recordMutex
};

} // namespace DriveCore
