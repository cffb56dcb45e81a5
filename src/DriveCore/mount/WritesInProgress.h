#pragma once

#include "DriveCore/platform/ProcessListing.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

namespace DriveCore {

// The files of the drive being written: each one written since its last close, as the file
// watch on the mount reports it (no process's open files are read). A file opened for writing
// and never changed is not one of them. The set is kept in a small record in the cache folder,
// rewritten whenever it changed, so that a start after the application died knows what its
// death cut.
//
// Once the engine has ended, or a stop of it has begun (`sever`), a close no longer ends a
// write: the writer saw its file cut.
//
// Safe from any thread: the watch thread reports events, the supervisor reads and clears the
// set. The change handler runs on the main thread. Held by std::shared_ptr.
class WritesInProgress : public std::enable_shared_from_this<WritesInProgress> {
public:
    static constexpr const char *recordName = "writing.json";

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

    // ---- The watch (any thread)

    void written(const QString &path);
    void closed(const QString &path);
    // A file or folder moved within the drive: what was being written below it keeps being so.
    void moved(const QString &from, const QString &to);
    // A file or folder removed, or moved out of the drive.
    void removed(const QString &path);
    // Events were lost: the files open for writing now, read once, stand in for the set.
    void replaceAfterLoss(const QStringList &openForWriting);
    // Writes the record when the set changed since it was last written; the watch calls it
    // once per batch of events, not at every one.
    void commit();
    // Whether the watch covers every folder of the drive; false until it says so.
    void setWatchesWhole(bool whole);
    // The running watch's drain (reads every event queued so far within the limit; whether it
    // did) and its end. A new watch ends the one before.
    void attachWatch(std::function<bool(std::chrono::milliseconds)> drain, std::function<void()> end);

    // ---- The supervisor

    // A new engine serves the drive: closes end writes again, and a close read after this
    // engine has ended does not.
    void engineStarted(pid_t engine);
    // The engine is being stopped or was found dead: from now on a close does not end a write.
    void sever();
    // Every event the watch had queued is applied. Blocking (a worker thread); false when no
    // watch runs or it did not answer within `limit`.
    bool drain(std::chrono::milliseconds limit);
    // Whether a watch runs and covers every folder, so that the set misses no write.
    bool complete() const;
    // Drive-relative paths, sorted.
    QStringList files() const;
    // Empties the set and writes the record. Blocking file work.
    void clear();
    // Ends the watch, which a stopped change sync leaves running for this set.
    void endWatch();

    // Called on the main thread whenever files() changed.
    void onChanged(std::function<void()> handler);

private:
    void changedLocked();
    bool closesEndWritesLocked() const;

    const QString m_recordPath;
    mutable std::mutex m_mutex;
    std::set<QString> m_files;
    bool m_dirty = false; // the record lags behind m_files
    bool m_notifyQueued = false;
    bool m_severed = false;
    bool m_whole = false;
    std::optional<ProcessHandle> m_engine;
    std::function<bool(std::chrono::milliseconds)> m_drain;
    std::function<void()> m_endWatch;
    std::function<void()> m_changed;
    std::mutex m_recordMutex; // one record write at a time, in order
};

} // namespace DriveCore
