/*
 * Builds a ChangeSync whose only source is the file watch wrapped in Recording, which appends each
 * change to m_seen before passing it on. The sync reads time from m_clock and sleeps through
 * m_sleeps, so a poll runs only when the test releases the pollEvery sleep. start and fullRefresh
 * both wait until the poll loop is parked in its next sleep and the watch covers enough folders.
 * writeThroughEngine fills a temporary tree and copies it to the engine's mount in one
 * remote-control call.
 */
#include "support/FullRefreshProbe.h"

#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QTemporaryDir>

#include <stdexcept>

namespace TestSupport {

using namespace DriveCore;

// Passes the watch's changes on and keeps them.
class FullRefreshProbe::Recording : public LocalChangeSource {
public:
    Recording(std::shared_ptr<LocalChangeSource> inner, QList<LocalChange> &seen)
        : m_inner(std::move(inner)), m_seen(seen)
    {
    }
    void start(OnChange onChange) override
    {
        // m_seen refers to the probe's own list, so changes land where seen() reads them.
        m_inner->start([this, onChange = std::move(onChange)](const LocalChange &change) {
            m_seen.append(change);
            onChange(change);
        });
    }
    void stop() override { m_inner->stop(); }
    void watchFolders(const QStringList &dirs, Walk walk) override { m_inner->watchFolders(dirs, walk); }

private:
    std::shared_ptr<LocalChangeSource> m_inner;
    QList<LocalChange> &m_seen;
};

FullRefreshProbe::FullRefreshProbe(RCClient rc, QString root)
    : m_watch(ChangeSync::fileEvents(root))
{
    ChangeSync::Options options;
    options.remote = ChangeSyncRemote::of(std::move(rc));
    options.deviceID = QUuid::createUuid();
    options.metaFs = QStringLiteral("drivecrypt:.corvane");
    options.sources = {std::make_shared<Recording>(m_watch, m_seen)};
    options.pollEvery = pollEvery;
    options.fullRefreshEvery = fullRefreshEvery;
    // The sync's clock is m_clock, so moving it forward is the only way time passes for the sync.
    options.now = [this] { return m_clock; };
    options.sleep = m_sleeps.sleep();
    options.mountPath = std::move(root);
    // With nudges doing nothing and no top folders, only the watch and the released polls drive
    // the sync.
    options.nudge = [](const QString &, const QString &) -> QCoro::Task<> { co_return; };
    options.topFolders = [](const QString &) -> QCoro::Task<QStringList> { co_return QStringList(); };
    m_sync = ChangeSync::make(std::move(options));
}

FullRefreshProbe::~FullRefreshProbe()
{
    // The sync is stopped while the probe is intact, because its options capture this.
    m_sync->stop();
}

bool FullRefreshProbe::start(std::size_t folders, std::chrono::milliseconds limit)
{
    m_sync->start();
    // A count of exactly one sleeper on pollEvery means the first poll has ended and the loop is
    // waiting again.
    return spinUntil([&] { return m_sleeps.waiting(pollEvery) == 1 && watchedFolders() >= folders; }, limit);
}

bool FullRefreshProbe::fullRefresh(std::size_t folders, std::chrono::milliseconds limit)
{
    // Moving the clock forward by 600 s (T becomes T+600s) makes the released poll see a full
    // refresh as due.
    m_clock = m_clock.addSecs(fullRefreshEvery.count());
    m_sleeps.release(pollEvery);
    return spinUntil([&] { return m_sleeps.waiting(pollEvery) == 1 && watchedFolders() >= folders; }, limit);
}

void writeThroughEngine(const RCClient &rc, const QStringList &files)
{
    const QTemporaryDir tree;
    for (const QString &file : files) {
        const QString path = tree.filePath(file);
        QFile out(path);
        // Each file's bytes are its relative path. For example "a/b.txt" creates folder "a" and
        // writes "a/b.txt" into it.
        if (!QDir().mkpath(QFileInfo(path).path()) || !out.open(QIODevice::WriteOnly) || out.write(file.toUtf8()) < 0)
            throw std::runtime_error("could not write " + path.toStdString());
    }
    // The tree must outlive this awaited copy; it is removed when the function returns.
    await(rc.call<RCClient::Empty>(QStringLiteral("sync/copy"),
                                   {{QStringLiteral("srcFs"), tree.path()},
                                    {QStringLiteral("dstFs"), QString::fromLatin1(RCClient::mountFs)}},
                                   std::chrono::minutes(10)),
          std::chrono::minutes(10));
}

} // namespace TestSupport
