#pragma once

#include "DriveCore/engine/RCClient.h"
#include "DriveCore/mount/ChangeSync.h"
#include "DriveCore/mount/FSEventsChangeSource.h"
#include "DriveCore/mount/LocalChangeSources.h"
#include "support/ManualSleeps.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace TestSupport {

// Change sync over one engine's mount with the file watch (as the drive makes it) as its only
// source, on a clock and polls the caller drives: nothing is nudged, and the full refresh runs
// when fullRefresh() says. Records every change the watch reports.
class FullRefreshProbe {
public:
    static constexpr std::chrono::seconds pollEvery{30};
    static constexpr std::chrono::seconds fullRefreshEvery{600};

    FullRefreshProbe(DriveCore::RCClient rc, QString root);
    ~FullRefreshProbe();

    // Starts, then waits until the watch's first walk covers at least `folders` folders (the top level
    // counts) and the first poll is over; false when that did not happen within `limit`.
    bool start(std::size_t folders, std::chrono::milliseconds limit);
    // Runs one poll with the full refresh, then waits until it is over and the watch covers
    // at least `folders` folders; false when that did not happen within `limit`.
    bool fullRefresh(std::size_t folders, std::chrono::milliseconds limit);
    std::optional<std::size_t> watchedFolders() const { return m_watch->watchedFolders(); }
    DriveCore::FSEventsChangeSource::WalkCounts walkCounts() const { return m_watch->walkCounts(); }
    const QList<DriveCore::LocalChange> &seen() const { return m_seen; }

private:
    class Recording;

    QDateTime m_clock = QDateTime::currentDateTimeUtc();
    ManualSleeps m_sleeps;
    std::shared_ptr<DriveCore::FSEventsChangeSource> m_watch;
    QList<DriveCore::LocalChange> m_seen;
    std::shared_ptr<DriveCore::ChangeSync> m_sync;
};

// Writes each file (drive-relative; its path is its content) straight into the bucket through
// an engine's remote control, as another computer's engine would, in one copy.
void writeThroughEngine(const DriveCore::RCClient &rc, const QStringList &files);

} // namespace TestSupport
