// The quit and every stop of the engine on the model: the quit question's counts, and the waits
// of a quit (the copy's end, the setup's finish, the rescue, the files being saved, the flush)
// under one time bound.
#include "DriveCore/model/AppModel.h"

#include "DriveCore/keys/SetupState.h"
#include "DriveCore/support/Cancellation.h"
#include "DriveCore/support/Threads.h"

#include <QPointer>

namespace DriveCore {

QCoro::Task<bool> AppModel::freshCanQuit()
{
    if (stopping())
        co_return m_pendingUploads == 0;
    m_filesBeingSaved = 0;
    // The count read here decides: a refresh while the open files are read below may set the
    // shown count from a snapshot that is older than it.
    qint64 pending = m_pendingUploads;
    if (const std::optional<RCClient> rc = runningClient()) {
        const auto pendingUploads = m_hooks.pendingUploads;
        pending = 1;
        try {
            pending = co_await guarded(pendingUploads(*rc, lifetime()));
        } catch (const std::exception &) {
            // Unknown counts as one, so the user is asked.
        }
        assign(m_pendingUploads, pending, &AppModel::pendingUploadsChanged);
        // Not part of the upload count: the engine's own stop waits on that one, and would wait
        // for ever on a file merely held open.
        m_filesBeingSaved = (co_await freshFilesBeingSaved()).size();
    }
    co_return pending == 0 && m_filesBeingSaved == 0;
}

QCoro::Task<QStringList> AppModel::freshFilesBeingSaved()
{
    // What the file watch had queued counts.
    if (const std::shared_ptr<WritesInProgress> writes = m_supervisor->writesInProgress())
        co_await guarded(runInPool([writes] { writes->drain(std::chrono::seconds(2)); }));
    co_return m_supervisor->filesBeingWritten();
}

QCoro::Task<bool> AppModel::shouldRelaunchForUpdate(std::function<bool()> confirm)
{
    if (co_await freshCanQuit())
        co_return true;
    co_return confirm();
}

QCoro::Task<> AppModel::shutdown()
{
    // A refresh meanwhile (a window opening, the plug-in's hello) must not start change sync
    // again for the engine being stopped.
    const StoppingHold hold(*this);
    m_quitting = true;
    stopLoops();
    Deadline deadline(shutdownLimit, m_hooks.sleep);
    co_await stopCopyAll(deadline.token());
    co_await stopSetupFinish(deadline.token());
    co_await stopRecovery(deadline.token());
    m_network->stop();
    // Side by side: a file held open for writing all along must not use up the flush's time.
    QCoro::Task<> saved = awaitFilesSaved(deadline.token());
    QCoro::Task<> flushed = endChangeSync(deadline.token());
    co_await saved;
    co_await flushed;
    co_await deadline.end();
    const std::shared_ptr<DriveSupervising> supervisor = m_supervisor;
    co_await guarded(supervisor->stop(false));
    if (const std::optional<QString> mount = mountPath())
        m_hooks.postFinderBadges(KeepShared::FinderBadgeSnapshot(mount->toStdString(), {}, {}, false, m_online));
}

QCoro::Task<> AppModel::endChangeSync(CancelToken bound)
{
    if (const std::shared_ptr<ChangeSyncing> changeSync = m_changeSync) {
        if (m_online)
            co_await untilBound(bound, [changeSync](CancelToken token) { return changeSync->stopAndFlush(token); });
        else
            changeSync->stop();
    }
    m_changeSync.reset();
    emit changeSyncChanged();
    m_changeSyncPort.reset();
}

QCoro::Task<> AppModel::awaitFilesSaved(CancelToken bound)
{
    // Unmounting under a writer cuts its file, and the cut file would upload under its full name
    // at the next start. The engine's stop names what is still being written then.
    if (!mountPath() || !m_supervisor->rc())
        co_return;
    const std::shared_ptr<DriveSupervising> supervisor = m_supervisor;
    const QPointer<detail::Waker> writersChanged = &m_writersChanged;
    const bool closed = co_await untilBound(bound, [supervisor, writersChanged](CancelToken token) -> QCoro::Task<> {
        // A write the watch has not read yet counts.
        if (const std::shared_ptr<WritesInProgress> writes = supervisor->writesInProgress())
            co_await runInPool([writes] { writes->drain(std::chrono::seconds(2)); });
        // Woken by every change of the set, and by the bound.
        while (!supervisor->filesBeingWritten().isEmpty() && writersChanged) {
            const CancelHook hook(token, writersChanged, [writersChanged] {
                if (writersChanged)
                    writersChanged->fire();
            });
            co_await qCoro(writersChanged.data(), &detail::Waker::fired);
            checkCancelled(token);
        }
    });
    if (!closed)
        m_log.error("A file was still being saved into the drive when it was stopped");
}

AppModel::StoppingHold::StoppingHold(AppModel &model) : m_model(&model)
{
    ++model.m_stopping;
}

AppModel::StoppingHold::~StoppingHold()
{
    if (m_model)
        --m_model->m_stopping;
}

QCoro::Task<> AppModel::stopCopyAll(CancelToken bound)
{
    if (!m_copyAllRun->isRunning())
        co_return;
    // The engine is interrupted (killed when it does not heed that), and the file it was
    // writing is removed once it has ended: the process must not exit before that, or the next
    // copy would skip the file cut short. The copy's own limits keep that within the bound.
    m_copyAllRun->stop();
    if (!co_await untilBound(bound, [run = m_copyAllRun](CancelToken token) { return run->ended(token); }))
        m_log.error("The copy of all files did not end in time: a file it cut short may remain in %{private}s",
                    m_copyAllRun->folder().value_or(QString()));
}

QCoro::Task<> AppModel::stopSetupFinish(CancelToken bound)
{
    const QPointer<SetupState> setup = m_setupState;
    if (!setup)
        co_return;
    // Keys saved without their settings would be a setup that never happened.
    const bool stopped = co_await untilBound(bound, [setup](CancelToken token) -> QCoro::Task<> {
        if (setup)
            co_await setup->stopFinish(token);
    });
    if (!stopped)
        m_log.error("The setup's finish did not stop in time: the keys it stored may remain");
}

QCoro::Task<> AppModel::stopDrive(bool waitForUploads)
{
    const StoppingHold hold(*this);
    {
        // A rescue copy held up in a frozen drive would hold the stop until the health check
        // ends the engine; the stop's own end of the engine releases it.
        Deadline rescueBound(rescueStopLimit, m_hooks.sleep);
        co_await stopRecovery(rescueBound.token());
        co_await rescueBound.end();
    }
    // Offline, a flush would wait on a storage it cannot reach: the changes are published on
    // the next start instead.
    Deadline deadline(flushLimit, m_hooks.sleep);
    co_await endChangeSync(deadline.token());
    co_await deadline.end();
    bool drained = false;
    if (waitForUploads) {
        if (const std::optional<RCClient> rc = m_supervisor->rc()) {
            const auto pendingUploads = m_hooks.pendingUploads;
            try {
                drained = co_await guarded(pendingUploads(*rc, lifetime())) == 0;
            } catch (const std::exception &) {
                drained = false;
            }
        }
    }
    const std::shared_ptr<DriveSupervising> supervisor = m_supervisor;
    co_await guarded(supervisor->stop(waitForUploads));
    m_drained = drained;
}

// --- The rescue's stop ---

QCoro::Task<> AppModel::stopRecovery(CancelToken bound)
{
    if (!m_recoveryTask.isStarted())
        co_return;
    TaskHandle<> task = std::move(m_recoveryTask);
    m_recoveryTask = TaskHandle<>();
    task.cancel();
    // A copy in progress stops within a MiB; one held up by the drive holds a quit no longer
    // than its bound, and the file stays in the cache for the next start.
    if (!co_await endedBefore(task.ended(), bound)) {
        m_log.error("The rescue of unuploaded files did not stop in time");
        co_return;
    }
    try {
        co_await guarded(task.result());
    } catch (const std::exception &) {
        // A cancelled rescue leaves its folders for the next start.
    }
}

} // namespace DriveCore
