#include "DriveCore/keys/SignOut.h"

#include "DriveCore/support/AppModelError.h"
#include "DriveCore/support/SetOnceFlag.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <deque>

using namespace DriveCore;
using TestSupport::await;
using Step = SignOutStep;

namespace {

// Answers the counts from scripts (the last answer repeats) and records every call.
class ScriptedDeps final : public SignOutDeps {
public:
    std::deque<qint64> uploads{0};
    std::deque<qint64> saving{0};
    std::deque<qint64> trash{0};
    std::deque<bool> failing{false};
    bool unuploaded = false;
    bool pendingTrash = false;
    std::optional<AppModelError> secretsError;
    QStringList calls;

    QCoro::Task<qint64> pendingUploads() override { co_return take(uploads, "pendingUploads"); }
    QCoro::Task<qint64> filesBeingSaved() override { co_return take(saving, "filesBeingSaved"); }
    QCoro::Task<qint64> pendingTrashMoves() override { co_return take(trash, "pendingTrashMoves"); }
    QCoro::Task<bool> trashMovesFailing() override { co_return take(failing, "trashMovesFailing"); }
    QCoro::Task<> stopDrive(bool waitForUploads) override
    {
        calls << (waitForUploads ? QStringLiteral("stop waiting") : QStringLiteral("stop"));
        co_return;
    }
    QCoro::Task<bool> hasUnuploadedFiles() override { co_return record("hasUnuploadedFiles", unuploaded); }
    QCoro::Task<bool> hasPendingTrashMoves() override { co_return record("hasPendingTrashMoves", pendingTrash); }
    QCoro::Task<> restartDrive() override
    {
        calls << QStringLiteral("restart");
        co_return;
    }
    QCoro::Task<> deleteSecrets() override
    {
        calls << QStringLiteral("deleteSecrets");
        if (secretsError)
            throw *secretsError;
        co_return;
    }
    QCoro::Task<> deleteLocalData() override
    {
        calls << QStringLiteral("deleteLocalData");
        co_return;
    }
    void clearSettings() override { calls << QStringLiteral("clearSettings"); }

private:
    template<typename T>
    T take(std::deque<T> &script, const char *name)
    {
        calls << QString::fromLatin1(name);
        const T value = script.front();
        if (script.size() > 1)
            script.pop_front();
        return value;
    }
    bool record(const char *name, bool value)
    {
        calls << QString::fromLatin1(name);
        return value;
    }
};

struct SignOutRun {
    std::optional<bool> discarded;
    std::exception_ptr error;
    QList<Step> steps;
};

// Runs a sign-out; `onPause(n)` is called at the n-th pause (from 1), where a test presses
// cancel or force.
using Force = std::shared_ptr<std::optional<SignOutForce>>;

SignOutRun runSignOut(const std::shared_ptr<ScriptedDeps> &deps, const std::shared_ptr<SetOnceFlag> &cancel,
                      const Force &force, std::function<void(int)> onPause = {})
{
    int pauses = 0;
    const SignOut signOut([&]() -> QCoro::Task<> {
        deps->calls << QStringLiteral("sleep");
        if (onPause)
            onPause(++pauses);
        co_return;
    });
    SignOutRun run;
    try {
        run.discarded = await(signOut.run(
            deps, [&](const Step &step) { run.steps << step; }, [cancel] { return cancel->isSet(); },
            [force] { return *force; }));
    } catch (...) {
        run.error = std::current_exception();
    }
    return run;
}

class SignOutTest : public ::testing::Test {
protected:
    std::shared_ptr<ScriptedDeps> deps = std::make_shared<ScriptedDeps>();
    std::shared_ptr<SetOnceFlag> cancel = std::make_shared<SetOnceFlag>();
    Force force = std::make_shared<std::optional<SignOutForce>>();
};

const QList<Step> removals{Step{Step::removingKeys}, Step{Step::removingLocalFiles}, Step{Step::done}};

TEST_F(SignOutTest, NothingPendingStopsAndRemovesInOrder)
{
    const SignOutRun run = runSignOut(deps, cancel, force);
    EXPECT_EQ(run.discarded, false);
    EXPECT_EQ(run.steps, QList<Step>{Step{Step::stopping}} + removals);
    EXPECT_EQ(
        deps->calls,
        (QStringList{"filesBeingSaved", "pendingUploads", "pendingTrashMoves", "stop waiting", "hasUnuploadedFiles",
                     "hasPendingTrashMoves", "deleteSecrets", "deleteLocalData", "clearSettings"}));
}

TEST_F(SignOutTest, WaitsReportingOnlyChanges)
{
    deps->uploads = {3, 3, 2, 0};
    deps->trash = {4, 4, 4, 0};
    deps->failing = {false, true, true};
    const SignOutRun run = runSignOut(deps, cancel, force);
    EXPECT_EQ(run.discarded, false);
    EXPECT_EQ(run.steps,
              (QList<Step>{Step::waiting(3), Step::waiting(2), Step::deleting(false), Step::deleting(true),
                           Step{Step::stopping}}
               + removals));
}

TEST_F(SignOutTest, UploadsThatReappearWhileDeletionsDrainAreReportedAgain)
{
    deps->uploads = {2, 0, 2, 0};
    deps->trash = {1, 0};
    const SignOutRun run = runSignOut(deps, cancel, force);
    EXPECT_EQ(
        run.steps,
        (QList<Step>{Step::waiting(2), Step::deleting(false), Step::waiting(2), Step{Step::stopping}} + removals));
}

// A stop would cut a file its writer still holds open: the run waits on it, saying so, and
// stops the drive only once it is closed or the person forces; a cancel stops nothing.
TEST_F(SignOutTest, AFileBeingSavedHoldsTheStopUntilClosedCancelledOrForced)
{
    enum class Press { none, cancel, force };
    const struct {
        const char *name;
        std::deque<qint64> saving;
        std::deque<qint64> uploads; // none: nothing queued
        Press press;
        QList<Step> steps;
        QString stop; // the stop's call, or none
        bool discarded;
    } cases[] = {
        {"closed",
         {1, 2, 0},
         {0},
         Press::none,
         QList<Step>{Step::saving(1), Step::saving(2), Step{Step::stopping}} + removals,
         "stop waiting",
         false},
        {"cancelled", {1}, {0}, Press::cancel, {Step::saving(1), Step{Step::cancelled}}, {}, false},
        {"forced", {1}, {0}, Press::force, QList<Step>{Step::saving(1), Step{Step::stopping}} + removals, "stop", true},
        // An engine that does not answer counts its queue as one: the file being saved is what
        // is known, and said; once it is closed the queue is waited for.
        {"uploads uncounted",
         {1, 0},
         {1, 1, 0},
         Press::none,
         QList<Step>{Step::saving(1), Step::saving(1, 1), Step::waiting(1), Step{Step::stopping}} + removals,
         "stop waiting",
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        deps = std::make_shared<ScriptedDeps>();
        deps->saving = c.saving;
        deps->uploads = c.uploads;
        // The cut file would be in the cache: a forced run discards it rather than refusing.
        deps->unuploaded = c.press == Press::force;
        cancel = std::make_shared<SetOnceFlag>();
        force = std::make_shared<std::optional<SignOutForce>>();
        const SignOutRun run = runSignOut(deps, cancel, force, [&](int) {
            if (c.press == Press::cancel)
                cancel->set();
            if (c.press == Press::force)
                *force = SignOutForce::all();
        });
        EXPECT_FALSE(run.error);
        EXPECT_EQ(run.discarded, c.discarded);
        EXPECT_EQ(run.steps, c.steps);
        const qsizetype stop = deps->calls.indexOf(QStringLiteral("stop waiting")) >= 0
            ? deps->calls.indexOf(QStringLiteral("stop waiting"))
            : deps->calls.indexOf(QStringLiteral("stop"));
        EXPECT_EQ(stop >= 0 ? deps->calls.at(stop) : QString(), c.stop);
        if (stop >= 0 && c.press == Press::none)
            EXPECT_EQ(deps->calls.lastIndexOf(QStringLiteral("filesBeingSaved"), stop), stop - 3)
                << "looked at in the last round before the stop";
    }
    EXPECT_EQ(Step::saving(1).text(),
              QStringLiteral("A file is still being saved to the drive. Signing out now would cut it short."));
}

// A force given while the run waits covers what the person was told of: the files being saved
// that it cuts and the files waiting that it deletes, each up to the count they were shown.
// Whatever it does not cover is waited for, as without it; nothing is deleted unasked.
TEST_F(SignOutTest, AForceCutsAndDeletesOnlyWhatThePersonWasToldOf)
{
    const struct {
        const char *name;
        std::deque<qint64> saving, uploads;
        std::optional<SignOutForce> agreed; // given at the first pause; the second cancels
        QList<Step> steps;
        bool stopped, discarded;
    } cases[] = {
        {"asked: the waiting files are counted beside the file being saved",
         {1},
         {3},
         std::nullopt,
         {Step::saving(1), Step::saving(1, 3), Step{Step::cancelled}},
         false,
         false},
        {"cut agreed, three files waiting",
         {1},
         {3},
         SignOutForce{.cut = 1},
         {Step::saving(1), Step::saving(1, 3), Step::waiting(3), Step{Step::cancelled}},
         false,
         false},
        {"cut agreed, the file closed and waits",
         {1, 0},
         {0, 1},
         SignOutForce{.cut = 1},
         {Step::saving(1), Step::waiting(1), Step{Step::cancelled}},
         false,
         false},
        {"cut and deletion agreed",
         {1},
         {3},
         SignOutForce{.cut = 1, .discard = 3},
         QList<Step>{Step::saving(1), Step::saving(1, 3), Step{Step::stopping}} + removals,
         true,
         true},
        {"cut and deletion agreed, one more file waits since",
         {1},
         {3, 4},
         SignOutForce{.cut = 1, .discard = 3},
         {Step::saving(1), Step::saving(1, 3), Step::waiting(4), Step{Step::cancelled}},
         false,
         false},
        {"cut agreed, nothing waiting",
         {1},
         {0},
         SignOutForce{.cut = 1},
         QList<Step>{Step::saving(1), Step{Step::stopping}} + removals,
         true,
         true},
        {"deletion agreed, a second file being saved since",
         {0, 2},
         {2},
         SignOutForce{.discard = 2},
         {Step::waiting(2), Step::saving(2, 2), Step{Step::cancelled}},
         false,
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        deps = std::make_shared<ScriptedDeps>();
        deps->saving = c.saving;
        deps->uploads = c.uploads;
        deps->unuploaded = true;
        cancel = std::make_shared<SetOnceFlag>();
        force = std::make_shared<std::optional<SignOutForce>>();
        const SignOutRun run = runSignOut(deps, cancel, force, [&](int pause) {
            if (pause == 1)
                *force = c.agreed;
            else
                cancel->set();
        });
        EXPECT_FALSE(run.error);
        EXPECT_EQ(run.steps, c.steps);
        EXPECT_EQ(deps->calls.contains(QStringLiteral("stop")), c.stopped);
        EXPECT_EQ(deps->calls.contains(QStringLiteral("deleteLocalData")), c.stopped);
        EXPECT_EQ(run.discarded, c.discarded);
    }
    EXPECT_EQ(Step::saving(2).text(),
              QStringLiteral("2 files are still being saved to the drive. Signing out now would cut them short."));
}

TEST_F(SignOutTest, ForcedAtTheStartDiscardsWhatTheCacheHoldsWhateverTheQueueSays)
{
    // After a refusal the unuploaded files may sit in the cache with an empty queue; a count
    // must not send "Sign Out Anyway" into the same refusal again. The refusal asked about those
    // files only: a file being saved since holds the stop until it is closed or its cut agreed.
    const struct {
        const char *name;
        std::deque<qint64> saving;
        std::optional<SignOutForce> cutAgreed; // given at the first pause
        QList<Step> steps;
    } cases[] = {
        {"nothing being saved", {0}, {}, QList<Step>{Step{Step::stopping}} + removals},
        {"a file saved, then closed", {1, 0}, {}, QList<Step>{Step::saving(1), Step{Step::stopping}} + removals},
        {"a file saved, its cut agreed",
         {1},
         SignOutForce{.cut = 1},
         QList<Step>{Step::saving(1), Step{Step::stopping}} + removals},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        deps = std::make_shared<ScriptedDeps>();
        deps->uploads = {5};
        deps->saving = c.saving;
        deps->unuploaded = true;
        *force = SignOutForce::afterRefusal();
        const SignOutRun run = runSignOut(deps, cancel, force, [&](int) {
            if (c.cutAgreed)
                *force = (*force)->joined(*c.cutAgreed);
        });
        EXPECT_FALSE(run.error);
        EXPECT_EQ(run.discarded, true);
        EXPECT_EQ(run.steps, c.steps);
        EXPECT_FALSE(deps->calls.contains(QStringLiteral("pendingUploads")));
        EXPECT_EQ(deps->calls.mid(deps->calls.indexOf(QStringLiteral("stop"))),
                  (QStringList{"stop", "deleteSecrets", "deleteLocalData", "clearSettings"}));
    }
}

TEST_F(SignOutTest, ForcedWhileUploadsWaitDiscardsThem)
{
    deps->uploads = {5};
    deps->unuploaded = true;
    const SignOutRun run = runSignOut(deps, cancel, force, [&](int pause) {
        if (pause == 2)
            *force = SignOutForce::all();
    });
    EXPECT_EQ(run.discarded, true);
    EXPECT_EQ(run.steps, (QList<Step>{Step::waiting(5), Step{Step::stopping}} + removals));
    EXPECT_TRUE(deps->calls.contains(QStringLiteral("stop")));
    EXPECT_FALSE(deps->calls.contains(QStringLiteral("hasUnuploadedFiles")));
}

TEST_F(SignOutTest, ForcedWhileDeletionsWaitIgnoresThemButGuardsUnuploadedFiles)
{
    deps->trash = {2};
    deps->pendingTrash = true;
    SignOutRun run = runSignOut(deps, cancel, force, [&](int) { *force = SignOutForce::all(); });
    EXPECT_EQ(run.discarded, false);
    EXPECT_FALSE(run.error);
    EXPECT_FALSE(deps->calls.contains(QStringLiteral("hasPendingTrashMoves")));

    deps = std::make_shared<ScriptedDeps>();
    deps->trash = {2};
    deps->unuploaded = true;
    force = std::make_shared<std::optional<SignOutForce>>();
    run = runSignOut(deps, cancel, force, [&](int) { *force = SignOutForce::all(); });
    ASSERT_TRUE(run.error);
    EXPECT_THROW(std::rethrow_exception(run.error), SignOut::UnuploadedFiles);
    EXPECT_EQ(deps->calls.mid(deps->calls.indexOf(QStringLiteral("stop"))),
              (QStringList{"stop", "hasUnuploadedFiles", "restart"}));
}

TEST_F(SignOutTest, CancelDuringEitherWaitLeavesEverything)
{
    for (const bool duringDeletes : {false, true}) {
        SCOPED_TRACE(duringDeletes);
        deps = std::make_shared<ScriptedDeps>();
        cancel = std::make_shared<SetOnceFlag>();
        (duringDeletes ? deps->trash : deps->uploads) = {1};
        const SignOutRun run = runSignOut(deps, cancel, force, [&](int) { cancel->set(); });
        EXPECT_EQ(run.discarded, false);
        EXPECT_EQ(run.steps.last(), Step{Step::cancelled});
        EXPECT_FALSE(deps->calls.contains(QStringLiteral("stop"))
                     || deps->calls.contains(QStringLiteral("stop waiting")));
        EXPECT_FALSE(deps->calls.contains(QStringLiteral("deleteSecrets")));
    }
    // Cancelled before the start: nothing is asked.
    deps = std::make_shared<ScriptedDeps>();
    const SignOutRun run = runSignOut(deps, cancel, force);
    EXPECT_EQ(run.steps, QList<Step>{Step{Step::cancelled}});
    EXPECT_TRUE(deps->calls.isEmpty());
}

TEST_F(SignOutTest, LeftoversAfterANormalStopRestartTheDriveAndFail)
{
    for (const bool trashOnly : {false, true}) {
        SCOPED_TRACE(trashOnly);
        deps = std::make_shared<ScriptedDeps>();
        (trashOnly ? deps->pendingTrash : deps->unuploaded) = true;
        const SignOutRun run = runSignOut(deps, cancel, force);
        ASSERT_TRUE(run.error);
        try {
            std::rethrow_exception(run.error);
        } catch (const SignOut::UnuploadedFiles &error) {
            // Said in the open app, which uploads them again: no reopening is asked for.
            EXPECT_EQ(error.message, QStringLiteral("Some files haven't uploaded yet."));
        }
        EXPECT_EQ(deps->calls.last(), QStringLiteral("restart"));
        EXPECT_FALSE(deps->calls.contains(QStringLiteral("deleteSecrets")));
    }
}

TEST_F(SignOutTest, FailedKeyRemovalEndsTheRunThere)
{
    deps->secretsError = AppModelError(QStringLiteral("Keyring error -25308: interaction not allowed."));
    const SignOutRun run = runSignOut(deps, cancel, force);
    ASSERT_TRUE(run.error);
    EXPECT_EQ(run.steps, (QList<Step>{Step{Step::stopping}, Step{Step::removingKeys}}));
    EXPECT_FALSE(deps->calls.contains(QStringLiteral("deleteLocalData")));
    try {
        std::rethrow_exception(run.error);
    } catch (const AppModelError &error) {
        EXPECT_EQ(SignOut::failureText(error),
                  QStringLiteral("Sign out didn't finish: Keyring error -25308: interaction not allowed. Nothing was "
                                 "removed after that step. Try again."));
    }
}

TEST(SignOutTexts, ForceTitleAndFailureText)
{
    EXPECT_EQ(SignOut::forceTitle(std::nullopt), QStringLiteral("Some files haven't uploaded yet."));
    EXPECT_EQ(SignOut::forceTitle(0), QStringLiteral("Some files haven't uploaded yet."));
    EXPECT_EQ(SignOut::forceTitle(1), QStringLiteral("1 file hasn't uploaded yet."));
    EXPECT_EQ(SignOut::forceTitle(12), QStringLiteral("12 files haven't uploaded yet."));
    EXPECT_EQ(SignOut::failureText(std::runtime_error("Disk full...")),
              QStringLiteral("Sign out didn't finish: Disk full. Nothing was removed after that step. Try again."));
}

} // namespace
