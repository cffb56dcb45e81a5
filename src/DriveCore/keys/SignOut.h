#pragma once

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>

namespace DriveCore {

// The step a sign-out run reports to the sheet.
struct SignOutStep {
    enum Kind {
        waitingForUploads, // `count` files still to upload; unknown unless `counted`
        savingFiles, // `count` files open for writing in the drive: a stop would cut them;
                     // `uploads` files still to upload besides, unknown unless `counted`
        finishingDeletes, // deletions still moving into Recently Deleted; `stuck` when failing
        stopping,
        removingKeys,
        removingLocalFiles,
        done,
        cancelled, // nothing after the last wait was done
    };

    static SignOutStep waiting(qint64 count, std::optional<QStringList> files = QStringList())
    {
        return {.kind = waitingForUploads, .count = count, .files = std::move(files)};
    }
    // Waiting for files to upload that the engine could not count.
    static SignOutStep uncounted(std::optional<QStringList> files = QStringList())
    {
        return {.kind = waitingForUploads, .counted = false, .files = std::move(files)};
    }
    // `uploads` none: not counted.
    static SignOutStep saving(qint64 count, std::optional<qint64> uploads = 0,
                              std::optional<QStringList> files = QStringList())
    {
        return {.kind = savingFiles,
                .count = count,
                .uploads = uploads.value_or(0),
                .counted = uploads.has_value(),
                .files = std::move(files)};
    }
    static SignOutStep deleting(bool stuck) { return {.kind = finishingDeletes, .stuck = stuck}; }

    bool operator==(const SignOutStep &) const = default;

    // The sheet's line for the step; `discardedFiles` changes only the `done` line.
    QString text(bool discardedFiles = false) const;

    Kind kind = done;
    qint64 count = 0;
    bool stuck = false;
    qint64 uploads = 0;
    bool counted = true;
    // What the step waits on by name: the files being saved and those the engine's cache holds
    // not uploaded, by their paths in the drive, sorted; none when the cache could not be read.
    std::optional<QStringList> files = QStringList();
};

// What the person agreed to lose when forcing a sign-out under way: at most `cut` files being
// saved cut short, and at most `discard` files not uploaded deleted from this computer, all of
// them among `files` where it names them. Pending deletions are left where they were by any
// force.
struct SignOutForce {
    static constexpr qint64 any = std::numeric_limits<qint64>::max();

    static SignOutForce all() { return {any, any}; }
    // "Sign Out Anyway" after a refusal: what had not uploaded then goes (the files the refusal
    // found, where it could name them), but a file being saved since is asked about anew.
    static SignOutForce afterRefusal(std::optional<QStringList> found = std::nullopt)
    {
        return {0, any, std::move(found)};
    }
    // Both agreements: the larger of each count, the files of both.
    SignOutForce joined(const SignOutForce &other) const;
    // Whether it lets the files being saved, `saving`, be cut short.
    bool mayCut(const QStringList &saving) const;
    // Whether it covers `saving` files being saved, `uploads` files waiting (none: not counted)
    // and, where it names files, the files `named` (none: unknown).
    bool covers(qint64 saving, std::optional<qint64> uploads, const std::optional<QStringList> &named) const;
    // Whether the files `left` in a stopped drive's cache (none: unknown) may go.
    bool allowsLosing(const std::optional<QStringList> &left) const;
    bool operator==(const SignOutForce &) const = default;

    qint64 cut = 0;
    qint64 discard = 0;
    // Sorted; none: whichever files the counts allow.
    std::optional<QStringList> files;
};

// What a sign-out run needs of the app: counts, stopping and restarting the drive, the cache
// checks of the stopped drive, and the removals. The counts never throw. Calls are made on
// the main thread; blocking work runs off it.
class SignOutDeps {
public:
    virtual ~SignOutDeps() = default;

    // Files queued or uploading; none when the engine can't count them.
    virtual QCoro::Task<std::optional<qint64>> pendingUploads() = 0;
    // Files open for writing in the drive, which stopping it would cut short, by their paths in
    // the drive, sorted.
    virtual QCoro::Task<QStringList> filesBeingSaved() { co_return QStringList(); }
    // Deletions not yet moved into Recently Deleted.
    virtual QCoro::Task<qint64> pendingTrashMoves() { co_return 0; }
    // Whether those moves are failing.
    virtual QCoro::Task<bool> trashMovesFailing() { co_return false; }
    virtual QCoro::Task<> stopDrive(bool waitForUploads) = 0;
    // The stopped drive's cache still holds files not uploaded.
    virtual QCoro::Task<bool> hasUnuploadedFiles() = 0;
    // The files the drive's cache holds not uploaded, by their paths in the drive, sorted
    // (VFSCacheScan::unuploadedFiles); none when it can't tell. Read whether the drive runs or not.
    virtual QCoro::Task<std::optional<QStringList>> unuploadedFiles()
    {
        if (co_await hasUnuploadedFiles())
            co_return std::nullopt;
        co_return QStringList();
    }
    // The stopped drive's cache still records deletions not moved.
    virtual QCoro::Task<bool> hasPendingTrashMoves() { co_return false; }
    virtual QCoro::Task<> restartDrive() = 0;
    virtual QCoro::Task<> deleteSecrets() = 0;
    virtual QCoro::Task<> deleteLocalData() = 0;
    virtual void clearSettings() = 0;
};

// The sign-out steps in their fixed order: wait for uploads, files being saved and deletions
// (unless forced), stop the drive, make sure nothing exists only on this computer, then remove
// the keys, the local data and the settings.
class SignOut {
public:
    // Files were left that exist only in the stopped drive's cache; the drive was restarted and
    // nothing was removed. Said while the app is open and uploading them again, so it asks for
    // no reopening.
    class UnuploadedFiles : public std::runtime_error {
    public:
        static inline const QString messageText = QStringLiteral("Some files haven't uploaded yet.");
        explicit UnuploadedFiles(std::optional<QStringList> files = std::nullopt)
            : std::runtime_error(messageText.toStdString()), files(std::move(files))
        {
        }
        bool operator==(const UnuploadedFiles &) const { return true; }
        QString message = messageText;
        // What the stopped drive's cache held not uploaded, by name; none when it couldn't tell.
        std::optional<QStringList> files;
    };

    static inline const QString confirmText = QStringLiteral(
        "Your files stay safe in the cloud. This computer will no longer have access until you sign in again.");
    static inline const QString forceBody =
        QStringLiteral("If you sign out now, they'll be deleted from this computer and won't be in your drive.");
    static inline const QString forceButton = QStringLiteral("Sign Out Anyway");
    static inline const QString forceConfirmButton = QStringLiteral("Delete Them and Sign Out");
    static inline const QString doneDiscardedText =
        QStringLiteral("Signed out. Files that hadn't uploaded were removed from this computer.");
    static inline const QString forceDeletesTitle =
        QStringLiteral("Deleted files are still moving to Recently Deleted.");
    static inline const QString forceDeletesBody =
        QStringLiteral("If you sign out now, they'll stay where they were in your drive. Nothing is lost.");
    // The wait's line while the engine can't count the files waiting to upload, and the force
    // question's title about them.
    static inline const QString uncountedText =
        QStringLiteral("Files waiting to upload can't be counted right now\u2026");
    static inline const QString forceUncountedTitle =
        QStringLiteral("Files waiting to upload can't be counted right now.");
    // The wait's line while a file is open for writing in the drive, as the quit asks it.
    static inline const QString savingText =
        QStringLiteral("A file is still being saved to the drive. Signing out now would cut it short.");
    static inline const QString savingManyText =
        QStringLiteral("%1 files are still being saved to the drive. Signing out now would cut them short.");

    // The force question's title while `count` files are open for writing (some when unknown).
    static QString forceSavingTitle(std::optional<qint64> count);
    // What signing out now does to them: cut short, never in the drive.
    static QString forceSavingBody(std::optional<qint64> count);

    // The sheet's title for `count` files not uploaded (none when unknown).
    static QString forceTitle(std::optional<qint64> count);
    // "Sign out didn't finish: <the error's text without trailing full stops>. Nothing was
    // removed after that step. Try again."
    static QString failureText(const std::exception &error);

    // Pauses between two polls; the app passes 2 seconds.
    explicit SignOut(std::function<QCoro::Task<>()> sleep) : sleep(std::move(sleep)) {}

    std::function<QCoro::Task<>()> sleep;

    // Runs the steps. `progress` gets every reported step; `isCancelled` and `force` are read
    // anew at every decision point, so the user can cancel or force while the run waits (cancel
    // only until the drive is being stopped). A force ends the wait only while what waits is
    // within what it agreed to, by count and by name (where the engine can't count the uploads,
    // the cache's names count them), and the run goes on waiting for the rest; a force given at
    // the start discards what had not uploaded, counted or not, within the files it names. After
    // a forced stop, a file left in the cache that the force did not agree to lose restarts the
    // drive and refuses, as an unforced stop's leftovers do. True when files that had not
    // uploaded were discarded. Throws UnuploadedFiles, or what deleteSecrets or deleteLocalData
    // threw.
    QCoro::Task<bool> run(std::shared_ptr<SignOutDeps> deps, std::function<void(const SignOutStep &)> progress,
                          std::function<bool()> isCancelled, std::function<std::optional<SignOutForce>()> force) const;
};

} // namespace DriveCore
