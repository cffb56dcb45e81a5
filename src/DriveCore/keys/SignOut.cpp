#include "DriveCore/keys/SignOut.h"

namespace DriveCore {

QString SignOutStep::text(bool discardedFiles) const
{
    switch (kind) {
    case waitingForUploads:
        return QStringLiteral("Waiting for %1 %2 to finish uploading\u2026")
            .arg(count)
            .arg(count == 1 ? QStringLiteral("file") : QStringLiteral("files"));
    case savingFiles:
        return count > 1 ? SignOut::savingManyText.arg(count) : SignOut::savingText;
    case finishingDeletes:
        if (stuck) {
            return QStringLiteral("Some deleted files can't be moved to Recently Deleted right now. If you sign out "
                                  "anyway, they stay where they were in your drive.");
        }
        return QStringLiteral("Finishing moving deleted files to Recently Deleted\u2026");
    case stopping:
        return QStringLiteral("Disconnecting the drive\u2026");
    case removingKeys:
        return QStringLiteral("Removing your keys from this computer\u2026");
    case removingLocalFiles:
        return QStringLiteral("Removing the drive's files from this computer\u2026");
    case done:
        return discardedFiles ? SignOut::doneDiscardedText
                              : QStringLiteral("Signed out. Your files are safe in the cloud.");
    case cancelled:
        break;
    }
    return QStringLiteral("Sign out cancelled. Nothing was changed.");
}

QString SignOut::forceTitle(std::optional<qint64> count)
{
    if (!count || *count < 1)
        return QStringLiteral("Some files haven't uploaded yet.");
    if (*count == 1)
        return QStringLiteral("1 file hasn't uploaded yet.");
    return QString::number(*count) + QStringLiteral(" files haven't uploaded yet.");
}

QString SignOut::forceSavingTitle(std::optional<qint64> count)
{
    if (!count || *count < 1)
        return QStringLiteral("Some files are still being saved to the drive.");
    if (*count == 1)
        return QStringLiteral("1 file is still being saved to the drive.");
    return QString::number(*count) + QStringLiteral(" files are still being saved to the drive.");
}

QString SignOut::forceSavingBody(std::optional<qint64> count)
{
    return count == 1 ? QStringLiteral("If you sign out now, it'll be cut short and won't be in your drive.")
                      : QStringLiteral("If you sign out now, they'll be cut short and won't be in your drive.");
}

QString SignOut::failureText(const std::exception &error)
{
    QString text = QString::fromUtf8(error.what());
    while (text.endsWith(u'.'))
        text.chop(1);
    return QStringLiteral("Sign out didn't finish: ") + text
        + QStringLiteral(". Nothing was removed after that step. Try again.");
}

QCoro::Task<bool> SignOut::run(std::shared_ptr<SignOutDeps> deps, std::function<void(const SignOutStep &)> progress,
                               std::function<bool()> isCancelled,
                               std::function<std::optional<SignOutForce>()> force) const
{
    const auto report = [&](SignOutStep::Kind kind) { progress(SignOutStep{kind}); };
    // Keep a copy: the closure must outlive a caller that lets go of the SignOut meanwhile.
    const std::function<QCoro::Task<>()> pause = sleep;

    if (isCancelled()) {
        report(SignOutStep::cancelled);
        co_return false;
    }

    // Forced from the start ("Sign Out Anyway" after a refusal): the files that refused it are
    // in the cache, not necessarily in the engine's queue, so no count can clear them and they
    // are discarded whatever is counted. A file being saved is still held for, as below.
    const bool forcedAtStart = force().has_value();
    bool forced = false;
    bool discarded = false;
    std::optional<SignOutStep> last;
    const auto reportWaiting = [&](const SignOutStep &step) {
        if (last != step) {
            progress(step);
            last = step;
        }
    };
    const auto holdsSaving = [](qint64 saving, const std::optional<SignOutForce> &agreed) {
        return saving >= 1 && (!agreed || saving > agreed->cut);
    };
    qint64 lastUploads = 0;
    for (;;) {
        // Looked at first: the file watch counts these whatever state the engine is in (an
        // engine that does not answer counts its queue as one file), and a file closed
        // before the queue is counted is in it. Both are counted in every round: a force
        // covers only what the person was told of, and files closed since are not in it.
        const qint64 saving = co_await deps->filesBeingSaved();
        // Said before the engine is asked, with the uploads it counted last: one that does
        // not answer takes seconds to fail, and the person would see nothing meanwhile.
        if (holdsSaving(saving, force()))
            reportWaiting(SignOutStep::saving(saving, lastUploads));
        // After a refusal the person agreed to lose them whatever their count.
        const qint64 uploads = forcedAtStart ? 0 : co_await deps->pendingUploads();
        lastUploads = std::max<qint64>(uploads, 0);
        const std::optional<SignOutForce> agreed = force();
        if (holdsSaving(saving, agreed)) {
            // The stop would cut the file its writer still has open: nothing is stopped
            // until it is closed, or the person cancels or forces.
            reportWaiting(SignOutStep::saving(saving, lastUploads));
        } else if (uploads >= 1 && (!agreed || uploads > agreed->discard)) {
            reportWaiting(SignOutStep::waiting(uploads));
        } else if (!agreed && co_await deps->pendingTrashMoves() >= 1) {
            reportWaiting(SignOutStep::deleting(co_await deps->trashMovesFailing()));
        } else {
            if (isCancelled()) {
                report(SignOutStep::cancelled);
                co_return false;
            }
            forced = agreed.has_value();
            discarded = forcedAtStart || (forced && (uploads > 0 || saving > 0));
            break;
        }
        co_await pause();
        if (isCancelled()) {
            report(SignOutStep::cancelled);
            co_return false;
        }
    }

    report(SignOutStep::stopping);
    co_await deps->stopDrive(!forced);

    if (!discarded) {
        bool leftovers = co_await deps->hasUnuploadedFiles();
        if (!leftovers && !forced)
            leftovers = co_await deps->hasPendingTrashMoves();
        if (leftovers) {
            co_await deps->restartDrive();
            throw UnuploadedFiles();
        }
    }

    report(SignOutStep::removingKeys);
    co_await deps->deleteSecrets();
    report(SignOutStep::removingLocalFiles);
    co_await deps->deleteLocalData();
    deps->clearSettings();
    report(SignOutStep::done);
    co_return discarded;
}

} // namespace DriveCore
