#pragma once

#include "DriveCore/mount/LocalChangeSources.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

namespace DriveCore {

class WritesInProgress;

// File events on the mount, read through inotify on a thread of its own: one watch per
// folder, added as folders appear (made here, or told of through watchFolders when another
// machine's arrive) and never added again to a folder that has one, and made again for the
// whole tree when the drive is mounted on (or leaves) the mount point after the start. Events
// are gathered for `latency` after the first one and reported together, each once. A queue
// overflow reports the whole drive (folder "").
//
// Events are read as they come, a short pause after each read letting the kernel merge a flood
// of writes, and during a walk of many folders at least every quarter of a second; the changes
// are reported `latency` after the first of a batch.
class FSEventsChangeSource : public LocalChangeSource {
public:
    // Who walks the whole tree at the start and when the drive is mounted again. A walk reads
    // every folder through the mount: each one the engine has not read yet is a listing of the
    // storage.
    enum class TreeWalk {
        itself, // the source, at once
        whenAsked, // the source watches the top level alone and reports treeUnwatched; its owner
                   // has the engine read the tree first, then asks through watchFolders
    };

    // Names of other systems' housekeeping files, never reported.
    static const QSet<QString> ignoredNames;

    // With `writes`, every write and close in the drive is told to it as it is read, and the
    // watch goes on for it after stop() until it ends the watch (a later watch on it ends this
    // one too). After each read the queue is left alone for `settle`, so that the kernel merges
    // the flood of events a large write makes; a write that begins meanwhile is known that much
    // later.
    explicit FSEventsChangeSource(QString mountPath, std::chrono::milliseconds latency = std::chrono::milliseconds(500),
                                  TreeWalk treeWalk = TreeWalk::itself,
                                  std::shared_ptr<WritesInProgress> writes = nullptr,
                                  std::chrono::milliseconds settle = std::chrono::milliseconds(50));
    ~FSEventsChangeSource() override;
    FSEventsChangeSource(const FSEventsChangeSource &) = delete;
    FSEventsChangeSource &operator=(const FSEventsChangeSource &) = delete;

    void start(OnChange onChange) override;
    void stop() override;
    // The walk runs on the watch thread, after the walks asked for before it.
    void watchFolders(const QStringList &dirs, Walk walk) override;

    // How many folders the running watch covers after its latest walk (the first one, one
    // asked for through watchFolders, or the one after the drive was mounted again); none
    // before the first, and when not running. For measurements and tests.
    std::optional<std::size_t> watchedFolders() const;
    // How many folders the running watch has listed, and how many times it put a watch on one,
    // since its start; zeros when not running. For measurements and tests.
    struct WalkCounts {
        std::size_t listings = 0;
        std::size_t watchesPut = 0;
    };
    WalkCounts walkCounts() const;

    // The clean form of `mountPath` and, when it differs, its resolved real path, each with
    // one trailing "/"; the clean form first.
    static QStringList prefixes(const QString &mountPath);
    // The drive-relative path of an event path: none outside the mount, for the mount point
    // itself, and for paths through ignored, "._", nudge or rescue names.
    static std::optional<QString> relativePath(const QString &path, const QStringList &prefixes);

private:
    struct Run;
    class Loop;
    static void watch(const std::shared_ptr<Run> &run);

    QString m_mountPath;
    QStringList m_prefixes;
    std::chrono::milliseconds m_latency;
    std::chrono::milliseconds m_settle;
    TreeWalk m_treeWalk;
    std::shared_ptr<WritesInProgress> m_writes;
    mutable std::mutex m_mutex;
    std::shared_ptr<Run> m_running;
};

} // namespace DriveCore
