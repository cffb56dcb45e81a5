#include "DriveCore/keys/SignOut.h"

namespace DriveCore {

namespace {

// Both sorted lists, each name once.
QStringList unite(const QStringList &a, const QStringList &b)
{
    QStringList both;
    both.reserve(a.size() + b.size());
    std::set_union(a.cbegin(), a.cend(), b.cbegin(), b.cend(), std::back_inserter(both));
    return both;
}

// Whether the sorted list `all` holds every name of the sorted list `some`.
bool holdsAll(const QStringList &all, const QStringList &some)
{
    return std::includes(all.cbegin(), all.cend(), some.cbegin(), some.cend());
}

std::optional<QStringList> sorted(std::optional<QStringList> names)
{
    if (names) {
        names->sort();
        names->removeDuplicates();
    }
    return names;
}

qint64 total(qint64 a, qint64 b)
{
    return a > SignOutForce::any - b ? SignOutForce::any : a + b;
}

} // namespace

SignOutForce SignOutForce::joined(const SignOutForce &other) const
{
    std::optional<QStringList> both;
    if (files && other.files)
        both = unite(*files, *other.files);
    return {std::max(cut, other.cut), std::max(discard, other.discard), both};
}

bool SignOutForce::mayCut(const QStringList &saving) const
{
    return saving.size() <= cut && (!files || holdsAll(*files, saving));
}

bool SignOutForce::covers(qint64 saving, std::optional<qint64> uploads, const std::optional<QStringList> &named) const
{
    if (files && !(named && holdsAll(*files, *named)))
        return false;
    if (uploads)
        return saving <= cut && *uploads <= discard;
    // Without the engine's count, what would be lost is what the cache names, cut or not: a
    // file being saved is in it from its first change.
    if (named)
        return named->size() <= total(cut, discard);
    return saving <= cut && discard == any;
}

bool SignOutForce::allowsLosing(const std::optional<QStringList> &left) const
{
    return covers(0, std::nullopt, left);
}

QString SignOutStep::text(bool discardedFiles) const
{
    switch (kind) {
    case waitingForUploads:
        if (!counted)
            return SignOut::uncountedText;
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
    // are discarded whatever is counted, within the files the refusal named. A file being saved
    // is still held for, as below.
    const bool forcedAtStart = force().has_value();
    std::optional<SignOutForce> agreed;
    bool discarding = false;
    std::optional<SignOutStep> last;
    const auto reportWaiting = [&](const SignOutStep &step) {
        if (last != step) {
            progress(step);
            last = step;
        }
    };
    // What the engine counted last round; none before the first count, or when it did not answer.
    std::optional<qint64> lastUploads;
    // What the last round was told, with the cache's names as read then.
    struct Look {
        QStringList saving;
        std::optional<qint64> uploads;
        std::optional<QStringList> names;
    };
    std::optional<Look> lastLook;
    for (;;) {
        // Looked at first: the file watch and the engine's cache tell these whatever state the
        // engine is in, and a file closed before the queue is counted is in it. A force covers
        // only the files the person was told of, by count and by name. A large cache takes a
        // second to read: it is read again where the watch or the engine tells of a change, and
        // in every round where a force is to be held to its names.
        QStringList saving = co_await deps->filesBeingSaved();
        saving.sort();
        saving.removeDuplicates();
        agreed = force();
        const bool savingAsBefore = lastLook && lastLook->saving == saving;
        std::optional<QStringList> cached;
        bool looked = false;
        if (agreed || (!saving.isEmpty() && !savingAsBefore)) {
            cached = sorted(co_await deps->unuploadedFiles());
            looked = true;
        } else if (savingAsBefore) {
            cached = lastLook->names;
        }
        const auto named = [&]() -> std::optional<QStringList> {
            return cached ? std::optional(unite(saving, *cached)) : std::nullopt;
        };
        const auto covered = [&](const std::optional<qint64> &uploads) {
            return agreed && agreed->covers(saving.size(), uploads, named());
        };
        // The files the cache holds not uploaded that nobody is saving: waiting, as it counts them.
        const auto cacheWaiting = [&]() -> std::optional<qint64> {
            if (!cached)
                return std::nullopt;
            return std::count_if(cached->cbegin(), cached->cend(),
                                 [&](const QString &file) { return !saving.contains(file); });
        };
        const auto holdsSaving = [&] { return !saving.isEmpty() && !(agreed && agreed->mayCut(saving)); };
        // Said before the engine is asked, with the uploads it counted last (not counted, the
        // first time): one that does not answer takes seconds to fail, and the person would see
        // nothing meanwhile.
        if (holdsSaving())
            reportWaiting(SignOutStep::saving(saving.size(), lastUploads, named()));
        // A force that took whatever waits among the files it named needs no count: the engine
        // may not answer.
        std::optional<qint64> uploads;
        agreed = force();
        if (!(agreed && agreed->files && agreed->discard == SignOutForce::any && covered(std::nullopt))) {
            uploads = co_await deps->pendingUploads();
            lastUploads = uploads;
            agreed = force();
            const bool countAsBefore = savingAsBefore && lastLook->uploads == uploads;
            if (!looked && (agreed || (uploads != 0 && !countAsBefore))) {
                cached = sorted(co_await deps->unuploadedFiles());
                looked = true;
            }
        }
        lastLook = Look{saving, uploads, cached};
        if (holdsSaving()) {
            // The stop would cut the file its writer still has open: nothing is stopped
            // until it is closed, or the person cancels or forces.
            reportWaiting(SignOutStep::saving(saving.size(), uploads, named()));
        } else if (uploads != 0 && !covered(uploads)) {
            reportWaiting(uploads ? SignOutStep::waiting(*uploads, named()) : SignOutStep::uncounted(named()));
        } else if (!agreed && co_await deps->pendingTrashMoves() >= 1) {
            reportWaiting(SignOutStep::deleting(co_await deps->trashMovesFailing()));
        } else if (agreed && !covered(uploads)) {
            // The engine counts nothing waiting, yet its cache holds a file the force did not
            // name: closed a moment ago, say, and not queued yet. Waited for as what it is.
            const std::optional<qint64> waiting = cacheWaiting();
            reportWaiting(waiting ? SignOutStep::waiting(*waiting, named()) : SignOutStep::uncounted(std::nullopt));
        } else {
            if (isCancelled()) {
                report(SignOutStep::cancelled);
                co_return false;
            }
            // Uncounted, the cache tells whether any wait.
            const std::optional<qint64> waiting = uploads ? uploads : cacheWaiting();
            discarding = forcedAtStart || (agreed && (waiting != 0 || !saving.isEmpty()));
            break;
        }
        co_await pause();
        if (isCancelled()) {
            report(SignOutStep::cancelled);
            co_return false;
        }
    }

    report(SignOutStep::stopping);
    co_await deps->stopDrive(!agreed);

    // Read again now that the drive has stopped: a file closed after the last look is in it. A
    // force discards only what it agreed to lose; anything else refuses, as without one.
    const std::optional<QStringList> left = sorted(co_await deps->unuploadedFiles());
    bool refused = discarding ? !agreed->allowsLosing(left) : !left || !left->isEmpty();
    if (!refused && !agreed)
        refused = co_await deps->hasPendingTrashMoves();
    if (refused) {
        co_await deps->restartDrive();
        throw UnuploadedFiles(left);
    }

    report(SignOutStep::removingKeys);
    co_await deps->deleteSecrets();
    report(SignOutStep::removingLocalFiles);
    co_await deps->deleteLocalData();
    deps->clearSettings();
    report(SignOutStep::done);
    co_return discarding;
}

} // namespace DriveCore
