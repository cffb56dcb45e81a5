#include "DriveCore/keys/SignOut.h"

#include "DriveCore/support/AppModelError.h"
#include "DriveCore/support/SetOnceFlag.h"
#include "support/SignOutStepPrinter.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <deque>

using namespace DriveCore;
using TestSupport::await;
using Step = SignOutStep;

namespace {

// Answers the counts from scripts (the last answer repeats) and records every call. The
// engine's cache is a plain value that a test changes as the run goes.
class ScriptedDeps final : public SignOutDeps {
public:
    std::deque<std::optional<qint64>> uploads{0};
    std::deque<QStringList> saving{{}};
    std::deque<qint64> trash{0};
    std::deque<bool> failing{false};
    // The files the cache holds not uploaded, by name; none: it can't tell.
    std::optional<QStringList> cached = QStringList();
    bool pendingTrash = false;
    std::function<void()> onStop; // what happens while the drive stops
    std::optional<AppModelError> secretsError;
    QStringList calls;

    QCoro::Task<std::optional<qint64>> pendingUploads() override { co_return take(uploads, "pendingUploads"); }
    QCoro::Task<QStringList> filesBeingSaved() override { co_return take(saving, "filesBeingSaved"); }
    QCoro::Task<qint64> pendingTrashMoves() override { co_return take(trash, "pendingTrashMoves"); }
    QCoro::Task<bool> trashMovesFailing() override { co_return take(failing, "trashMovesFailing"); }
    QCoro::Task<> stopDrive(bool waitForUploads) override
    {
        calls << (waitForUploads ? QStringLiteral("stop waiting") : QStringLiteral("stop"));
        if (onStop)
            onStop();
        co_return;
    }
    QCoro::Task<bool> hasUnuploadedFiles() override
    {
        co_return record("hasUnuploadedFiles", !cached || !cached->isEmpty());
    }
    QCoro::Task<std::optional<QStringList>> unuploadedFiles() override
    {
        calls << QStringLiteral("unuploadedFiles");
        // A copy: the task would move from the member.
        co_return std::optional<QStringList>(cached);
    }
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
const QString report = QStringLiteral("Report.odt");
const QString notes = QStringLiteral("Notes.odt");
const std::optional<qint64> uncounted;

// Names as the run gives them: sorted.
QStringList names(QStringList list)
{
    list.sort();
    return list;
}

TEST_F(SignOutTest, NothingPendingStopsAndRemovesInOrder)
{
    const SignOutRun run = runSignOut(deps, cancel, force);
    EXPECT_EQ(run.discarded, false);
    EXPECT_EQ(run.steps, QList<Step>{Step{Step::stopping}} + removals);
    EXPECT_EQ(
        deps->calls,
        (QStringList{"filesBeingSaved", "pendingUploads", "pendingTrashMoves", "stop waiting", "unuploadedFiles",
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
    // The cache, slow to read when large, is read again only once the count changes.
    const QStringList waited = deps->calls.mid(0, deps->calls.indexOf(QStringLiteral("stop waiting")));
    EXPECT_EQ(waited.count(QStringLiteral("unuploadedFiles")), 2);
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
// stops the drive only once it is closed or the person forces; a cancel stops nothing. It is
// said before the engine is asked for its queue, as not counted yet.
TEST_F(SignOutTest, AFileBeingSavedHoldsTheStopUntilClosedCancelledOrForced)
{
    enum class Press { none, cancel, force };
    const struct {
        const char *name;
        std::deque<QStringList> saving;
        std::deque<std::optional<qint64>> uploads;
        Press press;
        QList<Step> steps;
        QString stop; // the stop's call, or none
        bool discarded;
    } cases[] = {
        {"closed",
         {{report}, {report, notes}, {}},
         {0},
         Press::none,
         QList<Step>{Step::saving(1, uncounted, QStringList{report}), Step::saving(1, 0, QStringList{report}),
                     Step::saving(2, 0, names({notes, report})), Step{Step::stopping}}
             + removals,
         "stop waiting",
         false},
        {"cancelled",
         {{report}},
         {0},
         Press::cancel,
         {Step::saving(1, uncounted, QStringList{report}), Step::saving(1, 0, QStringList{report}),
          Step{Step::cancelled}},
         {},
         false},
        {"forced",
         {{report}},
         {0},
         Press::force,
         QList<Step>{Step::saving(1, uncounted, QStringList{report}), Step::saving(1, 0, QStringList{report}),
                     Step{Step::stopping}}
             + removals,
         "stop",
         true},
        // An engine that does not answer can't count its queue: said so, once the file being
        // saved is closed.
        {"uploads uncounted",
         {{report}, {}},
         {uncounted, uncounted, 0},
         Press::none,
         QList<Step>{Step::saving(1, uncounted, QStringList{report}), Step::uncounted(), Step{Step::stopping}}
             + removals,
         "stop waiting",
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        deps = std::make_shared<ScriptedDeps>();
        deps->saving = c.saving;
        deps->uploads = c.uploads;
        // The cut file would be in the cache: a forced run discards it rather than refusing.
        if (c.press == Press::force)
            deps->cached = QStringList{report};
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
    EXPECT_EQ(Step::uncounted().text(), QStringLiteral("Files waiting to upload can't be counted right now…"));
}

// A force given while the run waits covers what the person was told of: the files being saved
// that it cuts and the files waiting that it deletes, each up to the count they were shown and
// only among the files then named. Whatever it does not cover is waited for, as without it;
// nothing is deleted unasked, and a file the person agreed to lose never refuses the sign-out.
TEST_F(SignOutTest, AForceCutsAndDeletesOnlyWhatThePersonWasToldOf)
{
    const QStringList waiting{"a.txt", "b.txt", "c.txt"};
    const QStringList all = QStringList{report} + waiting;
    const struct {
        const char *name;
        std::deque<QStringList> saving;
        std::deque<std::optional<qint64>> uploads;
        QStringList cached;
        std::optional<SignOutForce> agreed; // given at the first pause; the second cancels
        // What has changed by the next look (the scripts' next answers aside).
        std::optional<QStringList> cachedThen;
        QList<Step> steps;
        bool stopped, discarded;
        QStringList countsAfterAnswer; // the counts asked for after it
    } cases[] = {
        {.name = "asked: the waiting files are counted beside the file being saved",
         .saving = {{report}},
         .uploads = {3},
         .cached = all,
         .steps = {Step::saving(1, uncounted, all), Step::saving(1, 3, all), Step{Step::cancelled}}},
        {.name = "cut agreed, three files waiting",
         .saving = {{report}},
         .uploads = {3},
         .cached = all,
         .agreed = SignOutForce{.cut = 1, .files = all},
         .steps = {Step::saving(1, uncounted, all), Step::saving(1, 3, all), Step::waiting(3, all),
                   Step{Step::cancelled}},
         .countsAfterAnswer = {"pendingUploads"}},
        {.name = "cut agreed, the file closed and waits",
         .saving = {{report}, {}},
         .uploads = {0, 1},
         .cached = {report},
         .agreed = SignOutForce{.cut = 1, .files = QStringList{report}},
         .steps = {Step::saving(1, uncounted, QStringList{report}), Step::saving(1, 0, QStringList{report}),
                   Step::waiting(1, QStringList{report}), Step{Step::cancelled}},
         .countsAfterAnswer = {"pendingUploads"}},
        {.name = "cut and deletion agreed",
         .saving = {{report}},
         .uploads = {3},
         .cached = all,
         .agreed = SignOutForce{.cut = 1, .discard = 3, .files = all},
         .steps = QList<Step>{Step::saving(1, uncounted, all), Step::saving(1, 3, all), Step{Step::stopping}}
             + removals,
         .stopped = true,
         .discarded = true,
         .countsAfterAnswer = {"pendingUploads"}},
        {.name = "cut and deletion agreed, one more file waits since",
         .saving = {{report}},
         .uploads = {3, 4},
         .cached = all,
         .agreed = SignOutForce{.cut = 1, .discard = 3, .files = all},
         .cachedThen = all + QStringList{"d.txt"},
         .steps = {Step::saving(1, uncounted, all), Step::saving(1, 3, all),
                   Step::waiting(4, all + QStringList{"d.txt"}), Step{Step::cancelled}},
         .countsAfterAnswer = {"pendingUploads"}},
        // Two of the three upload, the file being saved is closed, and another file is closed
        // after the answer: as many wait as were agreed, but not the same ones.
        {.name = "cut and deletion agreed, a file closed since in place of two uploaded",
         .saving = {{report}, {}},
         .uploads = {3, 3},
         .cached = all,
         .agreed = SignOutForce{.cut = 1, .discard = 3, .files = all},
         .cachedThen = names({"c.txt", "late.txt", report}),
         .steps = {Step::saving(1, uncounted, all), Step::saving(1, 3, all),
                   Step::waiting(3, names({"c.txt", "late.txt", report})), Step{Step::cancelled}},
         .countsAfterAnswer = {"pendingUploads"}},
        {.name = "cut agreed, nothing waiting",
         .saving = {{report}},
         .uploads = {0},
         .cached = {report},
         .agreed = SignOutForce{.cut = 1, .files = QStringList{report}},
         .steps = QList<Step>{Step::saving(1, uncounted, QStringList{report}),
                              Step::saving(1, 0, QStringList{report}), Step{Step::stopping}}
             + removals,
         .stopped = true,
         .discarded = true,
         .countsAfterAnswer = {"pendingUploads"}},
        {.name = "deletion agreed, a second file being saved since",
         .saving = {{}, {report, notes}},
         .uploads = {2},
         .cached = waiting.mid(0, 2),
         .agreed = SignOutForce{.discard = 2, .files = waiting.mid(0, 2)},
         .steps = {Step::waiting(2, waiting.mid(0, 2)),
                   Step::saving(2, 2, names({"a.txt", "b.txt", notes, report})), Step{Step::cancelled}},
         .countsAfterAnswer = {"pendingUploads"}},
        // The engine stops answering, or is gone: what its cache holds is what the answer
        // covers, cut or not, and no count is waited for.
        {.name = "cut agreed before the count, the engine frozen",
         .saving = {{report}},
         .uploads = {uncounted},
         .cached = {report},
         .agreed = SignOutForce{.cut = 1, .discard = SignOutForce::any, .files = QStringList{report}},
         .steps = QList<Step>{Step::saving(1, uncounted, QStringList{report}), Step{Step::stopping}} + removals,
         .stopped = true,
         .discarded = true},
        {.name = "cut agreed with none waiting, then the engine stopped answering",
         .saving = {{report}},
         .uploads = {0, uncounted},
         .cached = {report},
         .agreed = SignOutForce{.cut = 1, .files = QStringList{report}},
         .steps = QList<Step>{Step::saving(1, uncounted, QStringList{report}),
                              Step::saving(1, 0, QStringList{report}), Step{Step::stopping}}
             + removals,
         .stopped = true,
         .discarded = true,
         .countsAfterAnswer = {"pendingUploads"}},
        {.name = "cut agreed, then the engine died and left the file in its cache",
         .saving = {{report}, {}},
         .uploads = {0, uncounted},
         .cached = {report},
         .agreed = SignOutForce{.cut = 1, .files = QStringList{report}},
         .steps = QList<Step>{Step::saving(1, uncounted, QStringList{report}),
                              Step::saving(1, 0, QStringList{report}), Step{Step::stopping}}
             + removals,
         .stopped = true,
         .discarded = true,
         .countsAfterAnswer = {"pendingUploads"}},
        {.name = "cut agreed, the engine frozen with another file in its cache",
         .saving = {{report}},
         .uploads = {0, uncounted},
         .cached = {report},
         .agreed = SignOutForce{.cut = 1, .files = QStringList{report}},
         .cachedThen = names({"other.txt", report}),
         .steps = {Step::saving(1, uncounted, QStringList{report}), Step::saving(1, 0, QStringList{report}),
                   Step::uncounted(names({"other.txt", report})), Step{Step::cancelled}},
         .countsAfterAnswer = {"pendingUploads"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        deps = std::make_shared<ScriptedDeps>();
        deps->saving = c.saving;
        deps->uploads = c.uploads;
        deps->cached = c.cached;
        cancel = std::make_shared<SetOnceFlag>();
        force = std::make_shared<std::optional<SignOutForce>>();
        qsizetype answered = 0;
        const SignOutRun run = runSignOut(deps, cancel, force, [&](int pause) {
            if (pause == 1) {
                *force = c.agreed;
                if (c.cachedThen)
                    deps->cached = c.cachedThen;
                answered = deps->calls.size();
            } else {
                cancel->set();
            }
        });
        EXPECT_FALSE(run.error);
        EXPECT_EQ(run.steps, c.steps);
        EXPECT_EQ(deps->calls.contains(QStringLiteral("stop")), c.stopped);
        EXPECT_EQ(deps->calls.contains(QStringLiteral("deleteLocalData")), c.stopped);
        EXPECT_EQ(run.discarded, c.discarded);
        if (c.agreed)
            EXPECT_EQ(deps->calls.mid(answered).filter(QStringLiteral("pendingUploads")), c.countsAfterAnswer);
    }
    EXPECT_EQ(Step::saving(2).text(),
              QStringLiteral("2 files are still being saved to the drive. Signing out now would cut them short."));
}

// What the run waits on after the answer can go while it waits, and then it goes on: it deletes
// what is left of the files the answer named, and never one that closed in between.
TEST_F(SignOutTest, AForceGoesOnOnceWhatItDidNotNameHasUploadedAndRefusesForOneClosedAtTheStop)
{
    const QStringList named{"a.txt", "b.txt"};
    deps->uploads = {2, 3, 1};
    deps->cached = named;
    SignOutRun run = runSignOut(deps, cancel, force, [&](int pause) {
        if (pause == 1) {
            *force = SignOutForce{.discard = 2, .files = named};
            deps->cached = named + QStringList{"late.txt"};
        } else {
            deps->cached = QStringList{"b.txt"};
        }
    });
    EXPECT_FALSE(run.error);
    EXPECT_EQ(run.steps, (QList<Step>{Step::waiting(2, named), Step::waiting(3, named + QStringList{"late.txt"}),
                                      Step{Step::stopping}}
                          + removals));
    EXPECT_EQ(run.discarded, true);

    // Closed after the last look and before the stop: the drive starts again and the run refuses,
    // naming what the cache holds.
    deps = std::make_shared<ScriptedDeps>();
    deps->uploads = {2};
    deps->cached = named;
    deps->onStop = [&] { deps->cached = named + QStringList{"late.txt"}; };
    force = std::make_shared<std::optional<SignOutForce>>();
    run = runSignOut(deps, cancel, force, [&](int) { *force = SignOutForce{.discard = 2, .files = named}; });
    ASSERT_TRUE(run.error);
    try {
        std::rethrow_exception(run.error);
    } catch (const SignOut::UnuploadedFiles &refusal) {
        EXPECT_EQ(refusal.files, named + QStringList{"late.txt"});
    }
    EXPECT_EQ(deps->calls.mid(deps->calls.indexOf(QStringLiteral("stop"))),
              (QStringList{"stop", "unuploadedFiles", "restart"}));
}

TEST_F(SignOutTest, ForcedAtTheStartDiscardsWhatTheRefusalFoundWhateverTheQueueSays)
{
    // After a refusal the unuploaded files may sit in the cache with an empty queue; a count
    // must not send "Sign Out Anyway" into the same refusal again. The refusal asked about those
    // files only: a file being saved since holds the stop until it is closed or its cut agreed,
    // and one closed since is waited for.
    const QStringList found{"a.txt"};
    const struct {
        const char *name;
        std::deque<QStringList> saving;
        QStringList cached;
        std::optional<SignOutForce> cutAgreed; // given at the first pause
        int cancelAt; // the pause at which the person cancels, if any
        QList<Step> steps;
        bool counted; // the queue was asked for
    } cases[] = {
        {"nothing being saved", {{}}, found, {}, 0, QList<Step>{Step{Step::stopping}} + removals, false},
        {"a file saved, then closed",
         {{report}, {}},
         found,
         {},
         0,
         QList<Step>{Step::saving(1, uncounted, names({"a.txt", report})),
                     Step::saving(1, 5, names({"a.txt", report})), Step{Step::stopping}}
             + removals,
         true},
        {"a file saved, its cut agreed",
         {{report}},
         found,
         SignOutForce{.cut = 1, .files = QStringList{report}},
         0,
         QList<Step>{Step::saving(1, uncounted, names({"a.txt", report})),
                     Step::saving(1, 5, names({"a.txt", report})), Step{Step::stopping}}
             + removals,
         true},
        {"a file closed since",
         {{}},
         QStringList{"a.txt", "late.txt"},
         {},
         1,
         {Step::waiting(5, QStringList{"a.txt", "late.txt"}), Step{Step::cancelled}},
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        deps = std::make_shared<ScriptedDeps>();
        deps->uploads = {5};
        deps->saving = c.saving;
        deps->cached = c.cached;
        cancel = std::make_shared<SetOnceFlag>();
        *force = SignOutForce::afterRefusal(found);
        const SignOutRun run = runSignOut(deps, cancel, force, [&](int pause) {
            if (pause == 1 && c.cutAgreed)
                *force = (*force)->joined(*c.cutAgreed);
            if (pause == c.cancelAt)
                cancel->set();
        });
        EXPECT_FALSE(run.error);
        EXPECT_EQ(run.steps, c.steps);
        EXPECT_EQ(deps->calls.contains(QStringLiteral("pendingUploads")), c.counted);
        if (run.steps.last() == Step{Step::done}) {
            EXPECT_EQ(run.discarded, true);
            EXPECT_EQ(deps->calls.mid(deps->calls.indexOf(QStringLiteral("stop"))),
                      (QStringList{"stop", "unuploadedFiles", "deleteSecrets", "deleteLocalData", "clearSettings"}));
        }
    }
}

TEST_F(SignOutTest, ForcedWhileUploadsWaitDiscardsThem)
{
    deps->uploads = {5};
    deps->cached = QStringList{"a.txt"};
    const SignOutRun run = runSignOut(deps, cancel, force, [&](int pause) {
        if (pause == 2)
            *force = SignOutForce::all();
    });
    EXPECT_EQ(run.discarded, true);
    EXPECT_EQ(run.steps, (QList<Step>{Step::waiting(5, QStringList{"a.txt"}), Step{Step::stopping}} + removals));
    EXPECT_TRUE(deps->calls.contains(QStringLiteral("stop")));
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
    deps->cached = QStringList{"a.txt"};
    force = std::make_shared<std::optional<SignOutForce>>();
    run = runSignOut(deps, cancel, force, [&](int) { *force = SignOutForce::all(); });
    ASSERT_TRUE(run.error);
    EXPECT_THROW(std::rethrow_exception(run.error), SignOut::UnuploadedFiles);
    EXPECT_EQ(deps->calls.mid(deps->calls.indexOf(QStringLiteral("stop"))),
              (QStringList{"stop", "unuploadedFiles", "restart"}));
}

TEST_F(SignOutTest, CancelDuringEitherWaitLeavesEverything)
{
    for (const bool duringDeletes : {false, true}) {
        SCOPED_TRACE(duringDeletes);
        deps = std::make_shared<ScriptedDeps>();
        cancel = std::make_shared<SetOnceFlag>();
        if (duringDeletes)
            deps->trash = {1};
        else
            deps->uploads = {1};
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
        if (trashOnly)
            deps->pendingTrash = true;
        else
            deps->cached = QStringList{"a.txt"};
        const SignOutRun run = runSignOut(deps, cancel, force);
        ASSERT_TRUE(run.error);
        try {
            std::rethrow_exception(run.error);
        } catch (const SignOut::UnuploadedFiles &error) {
            // Said in the open app, which uploads them again: no reopening is asked for.
            EXPECT_EQ(error.message, QStringLiteral("Some files haven't uploaded yet."));
            // What a "Sign Out Anyway" after it agrees to delete.
            EXPECT_EQ(error.files, trashOnly ? QStringList() : QStringList{"a.txt"});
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
