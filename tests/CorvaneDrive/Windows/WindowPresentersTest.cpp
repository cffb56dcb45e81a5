// The windows' presenters as tables, over closures standing in for the app model.
#include "CorvaneDrive/Windows/ConflictPresenter.h"
#include "CorvaneDrive/Windows/CopyAllPresenter.h"
#include "CorvaneDrive/Windows/RecentlyDeletedPresenter.h"
#include "CorvaneDrive/Windows/SearchPresenter.h"
#include "CorvaneDrive/Windows/UploadsPresenter.h"
#include "DriveCore/model/AppModel.h"
#include "DriveCore/support/AppModelError.h"

#include "support/TestSupport.h"
#include "WindowsFixture.h"

#include <gtest/gtest.h>

using namespace CorvaneDrive;
using namespace std::chrono_literals;
using DriveCore::AppModelError;
using DriveCore::DeletedItem;
using WindowsFixture::Door;
using WindowsFixture::ManualSleeps;
using WindowsFixture::settle;

namespace {

// The text of an AppModelError, which the presenters show as written.
const QString notConnected = QStringLiteral("The drive isn't connected right now. Try again in a moment.");
// What presenters show for any error that is not an AppModelError.
const QString fallback = QStringLiteral("Something went wrong. Try again in a moment.");

// Builds an item whose id is the two-digit zero-padded day, a folder slash and the path. It is
// deleted at midnight on that day, with size 10.
DeletedItem item(const QString &path, int day = 4)
{
    return {QStringLiteral("2026-03-%1/").arg(day, 2, 10, QLatin1Char('0')) + path, path,
            QDateTime(QDate(2026, 3, day), QTime(0, 0)), 10};
}

// --- Recently Deleted ---

class RecentlyDeletedTest : public ::testing::Test {
protected:
    // Every closure reads the fixture's fields when called, so a test can change deleted, stats or
    // failing after the presenter exists and the presenter sees it.
    RecentlyDeletedContext context()
    {
        RecentlyDeletedContext c;
        c.deleted = [this] { return deleted; };
        c.trashStats = [this] { return stats; };
        c.trashMoveMessage = [] { return std::optional<QString>(); };
        c.trashFooter = [] { return QStringLiteral("footer"); };
        c.driveName = [] { return std::optional(QStringLiteral("My Drive")); };
        // Records whether each refresh was forced, waits at refreshDoor when one is set, then
        // throws refreshFailure as an AppModelError if set.
        c.refreshDeleted = [this](bool force) -> QCoro::Task<> {
            refreshes << force;
            if (refreshDoor)
                co_await refreshDoor->pass();
            if (refreshFailure)
                throw AppModelError(*refreshFailure);
        };
        // Restores wait at actionDoor when set. A path in failing throws its own AppModelError,
        // and the path "odd" throws a plain exception to reach the fallback text.
        c.restore = [this](DeletedItem it) -> QCoro::Task<> {
            calls << QStringLiteral("restore ") + it.originalPath;
            if (actionDoor)
                co_await actionDoor->pass();
            if (failing.contains(it.originalPath))
                throw AppModelError(QStringLiteral("no ") + it.originalPath);
            if (it.originalPath == QStringLiteral("odd"))
                throw std::runtime_error("odd");
        };
        c.deleteNow = [this](DeletedItem it) -> QCoro::Task<> {
            calls << QStringLiteral("delete ") + it.originalPath;
            if (failing.contains(it.originalPath))
                throw AppModelError(QStringLiteral("no ") + it.originalPath);
            co_return;
        };
        c.emptyRecentlyDeleted = [this]() -> QCoro::Task<> {
            calls << QStringLiteral("empty");
            co_return;
        };
        c.windowOpened = [this] { calls << QStringLiteral("opened"); };
        c.windowClosed = [this] { calls << QStringLiteral("closed"); };
        // A fixed now, six and a half days after the default items were deleted.
        c.now = [] { return QDateTime(QDate(2026, 3, 10), QTime(12, 0)); };
        // Sleeps go through ManualSleeps, so the refresh loop waits until the test releases it,
        // and the requested durations can be read.
        c.sleep = sleep.sleep();
        return c;
    }
    // Selects, by id, every item currently in deleted.
    void selectAll(RecentlyDeletedPresenter &presenter)
    {
        QSet<QString> ids;
        for (const DeletedItem &it : deleted)
            ids.insert(it.id);
        presenter.setSelection(ids);
    }

    QList<DeletedItem> deleted{item(QStringLiteral("a")), item(QStringLiteral("Photos/b")), item(QStringLiteral("c"))};
    // Known statistics with default counts; tests replace or clear it.
    std::optional<DriveCore::TrashStats> stats = DriveCore::TrashStats{};
    QSet<QString> failing;
    QStringList calls;
    QList<bool> refreshes;
    // Unset means refreshes succeed.
    std::optional<QString> refreshFailure;
    std::shared_ptr<Door> refreshDoor;
    std::shared_ptr<Door> actionDoor;
    ManualSleeps sleep;
};

TEST_F(RecentlyDeletedTest, EmptyPanelFollowsTheTrashStatistics)
{
    using Panel = RecentlyDeletedPresenter::Panel;
    // Unknown statistics mean the drive has not answered; pending moves mean files are still
    // arriving; zero pending means the list really is empty.
    const struct {
        std::optional<DriveCore::TrashStats> stats;
        std::optional<Panel> panel;
    } cases[] = {
        {std::nullopt,
         Panel{"Checking Recently Deleted", "view-refresh", "The list will update when the drive responds."}},
        {DriveCore::TrashStats{.pending = 3},
         Panel{"Moving files to Recently Deleted", "view-refresh", "They\u2019ll appear here when the move finishes."}},
        {DriveCore::TrashStats{.pending = 0},
         Panel{"Nothing in Recently Deleted", "user-trash", "Deleted files stay here for 30 days."}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(RecentlyDeletedPresenter::emptyPanel(c.stats), c.panel);

    // A list with items never shows a panel, whatever the statistics say.
    stats = DriveCore::TrashStats{.pending = 3};
    RecentlyDeletedPresenter presenter(context());
    EXPECT_EQ(presenter.panel(), std::nullopt);
    // The presenter reads the list through the closure, so clearing it here is enough for the
    // panel to appear, chosen from the pending statistics.
    deleted.clear();
    EXPECT_EQ(presenter.panel()->title, QStringLiteral("Moving files to Recently Deleted"));
}

TEST_F(RecentlyDeletedTest, RowsShowTheOriginalFolderOrTheDrive)
{
    // A nested path shows its parent folder; a top-level one shows the drive name, or "Drive" when
    // there is no name.
    const struct {
        QString path;
        std::optional<QString> driveName;
        QString folder;
    } cases[] = {
        {"Photos/beach.jpg", "My Drive", "Photos"},
        {"A/B/c.txt", "My Drive", "A/B"},
        {"top.txt", "My Drive", "My Drive"},
        {"top.txt", std::nullopt, "Drive"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(RecentlyDeletedPresenter::folder(c.path, c.driveName), c.folder) << c.path.toStdString();

    RecentlyDeletedPresenter presenter(context());
    const auto rows = presenter.rows();
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(rows[1].name, QStringLiteral("b"));
    EXPECT_EQ(rows[1].folder, QStringLiteral("Photos"));
    // Thirty days less the six and a half elapsed leaves 23.5, shown as 24.
    EXPECT_EQ(rows[1].daysLeft, QStringLiteral("24")); // deleted on the 4th, today the 10th
    EXPECT_FALSE(rows[1].deleted.isEmpty());
}

TEST_F(RecentlyDeletedTest, SeveralItemsReportEveryFailureNotOnlyTheLast)
{
    const struct {
        QSet<QString> failing;
        std::optional<QString> error;
    } cases[] = {
        {{}, std::nullopt},
        {{"a"}, "1 of 3 couldn't be restored: no a"},
        {{"c"}, "1 of 3 couldn't be restored: no c"},
        {{"a", "Photos/b"}, "2 of 3 couldn't be restored: no a"},
    };
    // Every selected item is tried in order whatever fails. The error gives the failure count, the
    // total and the first failure's text, so {"a", "Photos/b"} gives "2 of 3 … no a".
    for (const auto &c : cases) {
        failing = c.failing;
        calls.clear();
        RecentlyDeletedPresenter presenter(context());
        selectAll(presenter);
        presenter.restoreSelected();
        ASSERT_TRUE(TestSupport::spinUntil([&] { return !presenter.working(); }));
        EXPECT_EQ(calls, (QStringList{"restore a", "restore Photos/b", "restore c"}));
        EXPECT_EQ(presenter.error(), c.error);
        // The selection is cleared after the run, failures or not.
        EXPECT_TRUE(presenter.selection().isEmpty());
    }

    // One item: its own words; an error of no known kind: the fallback.
    for (const auto &[path, text] :
         {std::pair(QStringLiteral("a"), QStringLiteral("no a")), std::pair(QStringLiteral("odd"), fallback)}) {
        failing = {QStringLiteral("a")};
        deleted = {item(path)};
        RecentlyDeletedPresenter presenter(context());
        selectAll(presenter);
        presenter.restoreSelected();
        ASSERT_TRUE(TestSupport::spinUntil([&] { return !presenter.working(); }));
        EXPECT_EQ(presenter.error(), text);
    }
}

TEST_F(RecentlyDeletedTest, DeleteNowAsksFirstAndCancelDeletesNothing)
{
    RecentlyDeletedPresenter presenter(context());
    // Nothing is selected, so deleting is not offered.
    EXPECT_FALSE(presenter.canDeleteNow()) << "nothing selected";
    presenter.setSelection({deleted[0].id});
    presenter.askDeleteNow();
    EXPECT_EQ(presenter.confirming(), RecentlyDeletedPresenter::PermanentAction::deleteSelected);
    // Dismissing clears the question only; the selection stays and no delete runs.
    presenter.dismissConfirmation();
    EXPECT_EQ(presenter.confirming(), std::nullopt);
    EXPECT_EQ(presenter.selection(), QSet<QString>{deleted[0].id});
    EXPECT_TRUE(calls.isEmpty());

    // Both actions ask with the same title; "Delete" clears the question before the work starts.
    EXPECT_EQ(RecentlyDeletedPresenter::confirmTitle(), QStringLiteral("Delete permanently? This can't be undone."));
    failing = {QStringLiteral("c")};
    selectAll(presenter);
    presenter.askDeleteNow();
    std::optional<RecentlyDeletedPresenter::PermanentAction> whenWorkStarted;
    // Captures what confirming holds at the first change where the presenter is working, which
    // must already be nothing.
    QObject::connect(&presenter, &RecentlyDeletedPresenter::changed, [&] {
        if (presenter.working() && !whenWorkStarted)
            whenWorkStarted = presenter.confirming();
    });
    presenter.confirm();
    ASSERT_TRUE(TestSupport::spinUntil([&] { return !presenter.working(); }));
    EXPECT_EQ(whenWorkStarted, std::nullopt);
    EXPECT_EQ(calls, (QStringList{"delete a", "delete Photos/b", "delete c"}));
    // The same counting rule as for restore: c fails, one of three.
    EXPECT_EQ(presenter.error(), QStringLiteral("1 of 3 couldn't be deleted: no c"));

    calls.clear();
    presenter.askEmpty();
    EXPECT_EQ(presenter.confirming(), RecentlyDeletedPresenter::PermanentAction::emptyAll);
    // Emptying asks the same way and makes a single empty call.
    presenter.confirm();
    ASSERT_TRUE(TestSupport::spinUntil([&] { return !presenter.working(); }));
    EXPECT_EQ(calls, QStringList{"empty"});
    EXPECT_EQ(presenter.error(), std::nullopt) << "a success clears the last failure";
}

TEST_F(RecentlyDeletedTest, RefreshesWhileShownOnlyTheFirstForcedAndWithTheSpinner)
{
    // A closed door holds the first refresh so the spinner can be seen.
    refreshDoor = std::make_shared<Door>();
    RecentlyDeletedPresenter presenter(context());
    // Showing reports the window open and starts a forced refresh.
    presenter.shown();
    EXPECT_EQ(calls, QStringList{"opened"});
    EXPECT_TRUE(presenter.loading());
    EXPECT_EQ(presenter.panel(), std::nullopt) << "the spinner, not a panel";
    refreshDoor->open();
    // After the refresh the loop sleeps; the first requested wait is 2 seconds.
    ASSERT_TRUE(TestSupport::spinUntil([&] { return sleep.waiting() == 1; }));
    EXPECT_FALSE(presenter.loading());
    EXPECT_EQ(sleep.asked().front(), 2s);

    // A refresh that fails shows its text; a later good one takes it back.
    refreshFailure = notConnected;
    // Releasing the sleep runs the next, unforced refresh, which fails.
    sleep.releaseAll();
    ASSERT_TRUE(TestSupport::spinUntil([&] { return sleep.waiting() == 1 && refreshes.size() == 2; }));
    EXPECT_EQ(presenter.error(), notConnected);
    EXPECT_FALSE(presenter.loading()) << "only the first refresh shows the spinner";
    refreshFailure.reset();
    sleep.releaseAll();
    ASSERT_TRUE(TestSupport::spinUntil([&] { return refreshes.size() == 3 && sleep.waiting() == 1; }));
    EXPECT_EQ(presenter.error(), std::nullopt);
    // Only the first refresh of a showing is forced.
    EXPECT_EQ(refreshes, (QList<bool>{true, false, false}));

    // While a restore runs the loop only sleeps; an action's failure outlives later refreshes.
    actionDoor = std::make_shared<Door>();
    failing = {QStringLiteral("a")};
    presenter.setSelection({deleted[0].id});
    // With a restore under way, every action is disabled.
    presenter.restoreSelected();
    EXPECT_FALSE(presenter.canRestore());
    EXPECT_FALSE(presenter.canDeleteNow());
    EXPECT_FALSE(presenter.canEmpty());
    sleep.releaseAll();
    ASSERT_TRUE(TestSupport::spinUntil([&] { return sleep.waiting() == 1; }));
    // The loop woke from its sleep but skipped its refresh because an action was working.
    EXPECT_EQ(refreshes.size(), 3) << "no refresh while working";
    actionDoor->open();
    ASSERT_TRUE(TestSupport::spinUntil([&] { return !presenter.working(); }));
    sleep.releaseAll();
    ASSERT_TRUE(TestSupport::spinUntil([&] { return refreshes.size() == 4 && sleep.waiting() == 1; }));
    // The failed restore's text stays through the successful refresh after it, unlike a refresh's
    // own error.
    EXPECT_EQ(presenter.error(), QStringLiteral("no a"));

    // Leaving the screen ends the loop; a refresh that fails after that shows nothing.
    refreshDoor = std::make_shared<Door>();
    refreshFailure = notConnected;
    presenter.setSelection({});
    presenter.restoreSelected();
    sleep.releaseAll();
    ASSERT_TRUE(TestSupport::spinUntil([&] { return refreshDoor->waiting() == 1; }));
    // Hiding reports the window closed and stops the loop.
    presenter.hidden();
    EXPECT_EQ(calls.last(), QStringLiteral("closed"));
    refreshDoor->open();
    settle();
    // The refresh that fails after hiding leaves the earlier text alone, and no further sleep is
    // requested.
    EXPECT_EQ(presenter.error(), QStringLiteral("no a"));
    EXPECT_EQ(sleep.waiting(), 0);
}

TEST_F(RecentlyDeletedTest, ARestoreGoesOnAfterTheWindowIsGone)
{
    // The door keeps the first restore waiting until the presenter has been destroyed.
    actionDoor = std::make_shared<Door>();
    auto presenter = std::make_unique<RecentlyDeletedPresenter>(context());
    selectAll(*presenter);
    presenter->restoreSelected();
    presenter.reset();
    actionDoor->open();
    // All three restores still run after the presenter is gone.
    ASSERT_TRUE(TestSupport::spinUntil([&] { return calls.size() == 3; }));
    EXPECT_EQ(calls.last(), QStringLiteral("restore c"));
}

// --- Conflicts ---

class ConflictTest : public ::testing::Test {
protected:
    ConflictContext context()
    {
        // Reads the fixture's list live: the current conflict is the first, and a counter appears
        // only while two or more remain.
        return {
            .currentConflict = [this] { return conflicts.isEmpty() ? std::nullopt : std::optional(conflicts.front()); },
            .counter =
                [this] {
                    return conflicts.size() >= 2
                        ? std::optional(DriveCore::ConflictText::counter(int(conflicts.size())))
                        : std::nullopt;
                },
            .resolve = [this](DriveCore::ConflictChoice choice) -> QCoro::Task<std::optional<QString>> {
                // Records the choice, waits at door when set and rethrows failure if set. Only on
                // success does it remove the first conflict and return notice.
                choices << choice;
                if (door)
                    co_await door->pass();
                if (failure)
                    std::rethrow_exception(failure);
                conflicts.removeFirst();
                co_return std::optional<QString>(notice);
            },
        };
    }

    // Three conflicts, the first in a subfolder, so the title shows only its file name.
    QList<DriveCore::DriveConflict> conflicts{
        {"Docs/plan.txt", "Docs/plan (conflict from Desk).txt", "Desk"},
        {"b.txt", "b (conflict from Desk).txt", "Desk"},
        {"c.txt", "c (conflict from Desk).txt", "Desk"},
    };
    QList<DriveCore::ConflictChoice> choices;
    std::exception_ptr failure;
    std::optional<QString> notice;
    std::shared_ptr<Door> door;
};

TEST_F(ConflictTest, CountsDownAndClosesAfterTheLastWithoutANotice)
{
    ConflictPresenter presenter(context());
    // The title quotes the file name without its folder.
    EXPECT_EQ(presenter.title(), QStringLiteral("\u201cplan.txt\u201d was changed on two computers"));
    EXPECT_EQ(presenter.counter(), QStringLiteral("1 of 3"));
    door = std::make_shared<Door>();
    presenter.choose(DriveCore::ConflictChoice::keepBoth);
    EXPECT_TRUE(presenter.working());
    // A second choice while the first is working is ignored.
    presenter.choose(DriveCore::ConflictChoice::keepOther);
    door->open();
    ASSERT_TRUE(TestSupport::spinUntil([&] { return !presenter.working(); }));
    EXPECT_EQ(choices, QList{DriveCore::ConflictChoice::keepBoth}) << "one choice at a time";
    // The counter numbers the current conflict against those left, so with one of three resolved
    // it reads "1 of 2".
    EXPECT_EQ(presenter.counter(), QStringLiteral("1 of 2"));
    door.reset();
    presenter.choose(DriveCore::ConflictChoice::keepThisMac);
    ASSERT_TRUE(TestSupport::spinUntil([&] { return !presenter.working(); }));
    // With a single conflict left, there is no counter.
    EXPECT_EQ(presenter.counter(), std::nullopt);
    EXPECT_FALSE(presenter.shouldClose());
    presenter.choose(DriveCore::ConflictChoice::keepThisMac);
    ASSERT_TRUE(TestSupport::spinUntil([&] { return !presenter.working(); }));
    // Only after the last conflict resolves does the window ask to close.
    EXPECT_TRUE(presenter.shouldClose());
}

TEST_F(ConflictTest, FailuresShowInlineAndANoticeHoldsTheWindowOpen)
{
    const struct {
        std::exception_ptr failure;
        QString error;
    } cases[] = {
        {std::make_exception_ptr(AppModelError(notConnected)), notConnected},
        {std::make_exception_ptr(std::runtime_error("socket")), fallback},
    };
    // A failed choice shows the error text, or the fallback for a non-AppModelError, and the
    // conflict stays in the list.
    for (const auto &c : cases) {
        ConflictPresenter presenter(context());
        failure = c.failure;
        presenter.choose(DriveCore::ConflictChoice::keepOther);
        ASSERT_TRUE(TestSupport::spinUntil([&] { return !presenter.working(); }));
        EXPECT_EQ(presenter.error(), c.error);
        EXPECT_EQ(conflicts.size(), 3) << "the conflict stays";
    }

    failure = nullptr;
    // One conflict whose resolution returns a notice.
    conflicts = {conflicts.front()};
    notice = QStringLiteral("This was already sorted out.");
    ConflictPresenter presenter(context());
    presenter.choose(DriveCore::ConflictChoice::keepOther);
    ASSERT_TRUE(TestSupport::spinUntil([&] { return !presenter.working(); }));
    EXPECT_EQ(presenter.notice(), notice);
    EXPECT_EQ(presenter.error(), std::nullopt);
    // The conflict is gone, yet the window stays open until the notice is dismissed.
    EXPECT_EQ(presenter.conflict(), std::nullopt);
    EXPECT_FALSE(presenter.shouldClose()) << "the notice shows first";
    presenter.dismissNotice();
    EXPECT_TRUE(presenter.shouldClose());
}

// --- Uploads ---

TEST(UploadsPresenter, TimeLeftRoundsUpToWholeMinutes)
{
    // Below 60 seconds, negatives included, it reads less than a minute. From 60 up the minutes
    // round up, so 61 gives 2 and 3599 gives 60; an unknown time has its own text.
    const struct {
        std::optional<qint64> seconds;
        QString text;
    } cases[] = {
        {std::nullopt, "working out time left"},
        {-5, "less than a minute left"},
        {0, "less than a minute left"},
        {59, "less than a minute left"},
        {60, "1 min left"},
        {61, "2 min left"},
        {3599, "60 min left"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(UploadsPresenter::timeLeft(c.seconds), c.text) << c.seconds.value_or(-1);
}

TEST(UploadsPresenter, EachStateHasItsIconDetailAndSize)
{
    using DriveCore::UploadRow;
    using Tint = UploadsPresenter::Tint;
    // Each look lists the icon and its tint, the percent if any, the detail and its tint, the size
    // text, and a last flag set only for problems. Uploading joins the percent and timeLeft, so 61
    // seconds reads "2 min left".
    const struct {
        UploadRow::State state;
        UploadsPresenter::RowLook look;
        // Sizes use decimal units: 1,500,000 bytes shows as 1.5 MB. A negative size shows no size,
        // and 0 shows "0 bytes".
        qint64 size = 1'500'000;
    } cases[] = {
        {UploadRow::Uploading{42, 61},
         {"document-send", Tint::accent, 42, "42% \u2014 2 min left", Tint::secondary, "1.5 MB"}},
        {UploadRow::Uploading{7, std::nullopt},
         {"document-send", Tint::accent, 7, "7% \u2014 working out time left", Tint::secondary, "1.5 MB"}},
        {UploadRow::Waiting{"Waiting for internet"},
         {"appointment-soon", Tint::secondary, std::nullopt, "Waiting for internet", Tint::secondary, "1.5 MB"}},
        {UploadRow::Problem{"Couldn't upload"},
         {"dialog-warning", Tint::orange, std::nullopt, "Couldn't upload", Tint::orange, "1.5 MB", true}},
        {UploadRow::Safe{},
         {"emblem-default", Tint::green, std::nullopt, "Safe in cloud \u2713", Tint::green, "1.5 MB"}},
        // A file cut short: what reached the drive is not its size.
        {UploadRow::Problem{DriveCore::AppModel::cutByQuitText},
         {"dialog-warning", Tint::orange, std::nullopt, DriveCore::AppModel::cutByQuitText, Tint::orange, "", true},
         -1},
        {UploadRow::Safe{},
         {"emblem-default", Tint::green, std::nullopt, "Safe in cloud \u2713", Tint::green, "0 bytes"},
         0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(UploadsPresenter::look(UploadRow{"a/b.mov", "b.mov", c.size, c.state}), c.look)
            << c.look.detail.toStdString();

    // The list shows when there are rows or an overflow text, even with no rows.
    EXPECT_FALSE(UploadsPresenter::showsList({}, std::nullopt));
    EXPECT_TRUE(UploadsPresenter::showsList({}, QStringLiteral("3 more files waiting")));
}

// "Nothing uploading" has its tick only under "All files safe": not while a file is still being
// saved into the drive, nor while the drive is not running.
TEST(UploadsPresenter, ThePlaceholderTicksOnlyWhenEveryFileIsSafe)
{
    using DriveCore::AppModel;
    // Only the all-safe status earns the tick; saving, connecting, waiting, a full cache and
    // ejection give no icon.
    const struct {
        QString statusLine;
        QString icon;
    } cases[] = {
        {AppModel::allSafeText, UploadsPresenter::emptyIcon},
        {AppModel::savingOneText.arg(QStringLiteral("Film.mov")), {}},
        {AppModel::savingManyText.arg(3), {}},
        {AppModel::connectingText, {}},
        {AppModel::waitingText, {}},
        {AppModel::cacheFullText, {}},
        {AppModel::ejectedText, {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(UploadsPresenter::placeholderIcon(c.statusLine), c.icon) << c.statusLine.toStdString();
}

// --- Copy all ---

class CopyAllTest : public ::testing::Test {
protected:
    // The copy run is a fixture member, so it outlives every presenter. Its coroutine records the
    // folder, keeps the progress callback for the test, polls copyDone every 5 ms, then throws
    // copyFailure if one is set.
    CopyAllTest()
        : run([this](QString folder, std::function<void(const DriveCore::CopyProgress &)> progress,
                     DriveCore::CancelToken token) -> QCoro::Task<> {
              copies << folder;
              reportProgress = progress;
              while (!copyDone) {
                  // The token-aware sleep is what lets stop end the copy while it waits.
                  co_await DriveCore::sleep(5ms, token);
              }
              if (copyFailure)
                  throw AppModelError(*copyFailure);
          })
    {
    }

    CopyAllContext context()
    {
        CopyAllContext c;
        c.run = &run;
        // Counts each measurement and waits at sizeDoor when set; it throws when driveBytes is
        // unset, leaving the size unknown.
        c.driveSize = [this]() -> QCoro::Task<qint64> {
            ++sizeAsks;
            if (sizeDoor)
                co_await sizeDoor->pass();
            if (!driveBytes)
                throw std::runtime_error("no size");
            co_return *driveBytes;
        };
        // Free space is whatever freeBytes holds; unset means unknown.
        c.freeSpace = [this](const QString &) { return freeBytes; };
        return c;
    }

    DriveCore::CopyAllRun run;
    QStringList copies;
    std::function<void(const DriveCore::CopyProgress &)> reportProgress;
    bool copyDone = false;
    std::optional<QString> copyFailure;
    std::optional<qint64> driveBytes = 5'000'000'000;
    std::optional<qint64> freeBytes = 2'000'000'000;
    int sizeAsks = 0;
    std::shared_ptr<Door> sizeDoor;
};

TEST_F(CopyAllTest, WarnsOnlyWhenTheDriveIsLargerThanTheFreeSpace)
{
    // Traced: 5 GB into 2 GB free warns; equal sizes do not; if either size is unknown, there is
    // no warning.
    const struct {
        std::optional<qint64> drive;
        std::optional<qint64> free;
        std::optional<QString> warning;
    } cases[] = {
        {5'000'000'000, 2'000'000'000,
         "Your drive holds 5 GB but this folder's disk has only 2 GB free. Choose a bigger disk, or the copy will stop "
         "when it's full."},
        {5'000'000'000, 5'000'000'000, std::nullopt},
        {5'000'000'000, std::nullopt, std::nullopt},
        {std::nullopt, 2'000'000'000, std::nullopt},
    };
    for (const auto &c : cases) {
        driveBytes = c.drive;
        freeBytes = c.free;
        CopyAllPresenter presenter(context());
        // Before a folder is chosen, nothing can start and no warning shows.
        EXPECT_FALSE(presenter.canStart()) << "no folder yet";
        EXPECT_EQ(presenter.spaceWarning(), std::nullopt);
        presenter.choose(QStringLiteral("/media/backup"));
        // Waits for this folder's drive measurement to land; settle then lets the free-space check
        // follow.
        ASSERT_TRUE(TestSupport::spinUntil([&] { return presenter.driveBytes() == c.drive; }));
        settle();
        EXPECT_EQ(presenter.spaceWarning(), c.warning);
        EXPECT_TRUE(presenter.canStart()) << "a warning does not block the start";
    }

    // A bar against a total of 0 is drawn against 1.
    EXPECT_EQ(CopyAllPresenter::bar({0, 0}), (std::pair<qint64, qint64>(0, 1)));
    EXPECT_EQ(CopyAllPresenter::progressText({0, 0}), QStringLiteral("0 bytes of 0 bytes"));
    // Decimal units again: 1,500,000 of 3,000,000 bytes reads "1.5 MB of 3 MB".
    EXPECT_EQ(CopyAllPresenter::progressText({1'500'000, 3'000'000}), QStringLiteral("1.5 MB of 3 MB"));
}

TEST_F(CopyAllTest, OnlyTheLatestChoiceGetsItsSize)
{
    CopyAllPresenter presenter(context());
    // Two measurements are held by separate doors, so the older one can finish after the newer
    // one.
    auto first = std::make_shared<Door>();
    sizeDoor = first;
    driveBytes = 1;
    presenter.choose(QStringLiteral("/a"));
    auto second = std::make_shared<Door>();
    sizeDoor = second;
    presenter.choose(QStringLiteral("/b"));
    driveBytes = 7;
    // Only the second choice's measurement is let through first.
    second->open();
    ASSERT_TRUE(TestSupport::spinUntil([&] { return presenter.driveBytes() == 7; }));
    EXPECT_EQ(presenter.destination(), QStringLiteral("/b"));
    // The superseded measurement ends too, and changes nothing.
    first->open();
    TestSupport::spinUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(presenter.driveBytes(), 7);
}

TEST_F(CopyAllTest, TheCopyOutlivesTheWindowAndAReopenedOneCanStopIt)
{
    auto first = std::make_unique<CopyAllPresenter>(context());
    first->choose(QStringLiteral("/media/backup"));
    // Starting copies into the chosen folder; choosing is locked while the copy runs.
    first->start();
    EXPECT_TRUE(first->running());
    EXPECT_FALSE(first->canChoose());
    // The test reports progress through the callback the run handed out.
    reportProgress({100, 0});
    ASSERT_TRUE(TestSupport::spinUntil([&] { return first->progress().has_value(); }));
    first.reset();

    // The window is gone; the copy is not, and another one cannot start into the same folder.
    EXPECT_TRUE(run.isRunning());
    // A new presenter over the same run picks up the running copy, its folder and its last
    // progress.
    CopyAllPresenter reopened(context());
    EXPECT_TRUE(reopened.running());
    EXPECT_EQ(reopened.destination(), QStringLiteral("/media/backup"));
    EXPECT_EQ(reopened.progress(), (DriveCore::CopyProgress{100, 0}));
    // Start while the run is busy starts no second copy.
    reopened.start();
    EXPECT_EQ(copies.size(), 1);
    reopened.stop();
    ASSERT_TRUE(TestSupport::spinUntil([&] { return !reopened.running(); }));
    EXPECT_EQ(reopened.message(), QStringLiteral("Stopped. Choose Start Copying to continue where it left off."));
    EXPECT_EQ(reopened.progress(), (DriveCore::CopyProgress{100, 0})) << "the last progress stays";
    // Choosing a folder takes the message away, not the progress: that goes at the next start.
    reopened.choose(QStringLiteral("/media/backup"));
    EXPECT_EQ(reopened.message(), std::nullopt);
    EXPECT_EQ(reopened.progress(), (DriveCore::CopyProgress{100, 0}));

    // Again into the same folder: finished; choosing a folder then takes the Done text away.
    copyDone = true;
    // With copyDone set, the run returns at once and finishes with no message.
    reopened.start();
    ASSERT_TRUE(TestSupport::spinUntil([&] { return reopened.finished(); }));
    EXPECT_EQ(reopened.message(), std::nullopt);
    EXPECT_EQ(copies, (QStringList{"/media/backup", "/media/backup"}));
    reopened.choose(QStringLiteral("/media/other"));
    EXPECT_FALSE(reopened.finished());

    // copyDone is still set, so this run throws straight away, and its error text becomes the
    // message.
    copyFailure = QStringLiteral("The disk is full.");
    reopened.start();
    ASSERT_TRUE(TestSupport::spinUntil([&] { return !reopened.running(); }));
    EXPECT_EQ(reopened.message(), copyFailure);
}

// --- Search ---

DriveCore::DriveSearchEntry entry(const QString &path, bool pending = false)
{
    // The name is the text after the last slash; a pending entry has neither size nor date.
    return {path,
            path.mid(path.lastIndexOf(u'/') + 1),
            false,
            pending ? std::nullopt : std::optional<qint64>(2000),
            pending ? std::nullopt : std::optional(QDateTime(QDate(2026, 1, 2), QTime(3, 4))),
            pending};
}

class SearchTest : public ::testing::Test {
protected:
    SearchContext context()
    {
        // The closures read the fixture's fields when called. The two observe hooks connect the
        // Wakers to the presenter, so firing one reaches the presenter's handler.
        SearchContext c;
        c.searchIndex = [this] { return index; };
        c.searchIndexedAt = [this] { return indexedAt; };
        c.deviceID = [this] { return device; };
        c.online = [this] { return online; };
        c.mountPath = [this] { return mount; };
        // Counts loads, waits at loadDoor when set, stops with a cancellation if the token is
        // cancelled, then throws loadFailure if set.
        c.refreshSearchIndex = [this](DriveCore::CancelToken token) -> QCoro::Task<> {
            ++loads;
            if (loadDoor)
                co_await loadDoor->pass();
            DriveCore::checkCancelled(token);
            if (loadFailure)
                throw AppModelError(*loadFailure);
        };
        c.observeIndexedAt = [this](QObject *receiver, std::function<void()> changed) {
            QObject::connect(&indexedAtChanged, &DriveCore::detail::Waker::fired, receiver, changed);
        };
        c.observeSettings = [this](QObject *receiver, std::function<void()> changed) {
            QObject::connect(&settingsChanged, &DriveCore::detail::Waker::fired, receiver, changed);
        };
        c.reveal = [this](const QList<QUrl> &urls) { revealed << urls; };
        c.open = [this](const QUrl &url) { opened << url; };
        c.sleep = sleep.sleep();
        return c;
    }
    // Replaces the index, moves the indexed time a minute on (or sets one), and fires the
    // indexed-at change, as a fresh listing does.
    void listing(QList<DriveCore::DriveSearchEntry> entries)
    {
        index = DriveCore::DriveSearch::Index(std::move(entries));
        indexedAt = indexedAt ? indexedAt->addSecs(60) : QDateTime(QDate(2026, 1, 2), QTime(9, 0));
        indexedAtChanged.fire();
    }

    DriveCore::detail::Waker indexedAtChanged;
    DriveCore::detail::Waker settingsChanged;
    // Two photos and one pending file, so "pho" matches two.
    DriveCore::DriveSearch::Index index{{entry("Photos/beach.jpg"), entry("Photos/cat.jpg"), entry("notes.txt", true)}};
    std::optional<QDateTime> indexedAt = QDateTime(QDate(2026, 1, 2), QTime(9, 0));
    std::optional<QUuid> device = QUuid::createUuid();
    bool online = true;
    std::optional<QString> mount = QStringLiteral("/home/ada/Mounts/My Drive");
    int loads = 0;
    std::shared_ptr<Door> loadDoor;
    std::optional<QString> loadFailure;
    QList<QUrl> revealed;
    QList<QUrl> opened;
    ManualSleeps sleep;
};

TEST_F(SearchTest, TextsOfTheCountPlaceholderAndCells)
{
    // Counts above 500 show only the first 500 and ask for a narrower search.
    EXPECT_EQ(SearchPresenter::countText(0), QStringLiteral("0 matches"));
    EXPECT_EQ(SearchPresenter::countText(500), QStringLiteral("500 matches"));
    EXPECT_EQ(SearchPresenter::countText(501), QStringLiteral("Showing 500 of 501 matches \u2014 narrow your search"));
    using Placeholder = SearchPresenter::Placeholder;
    // A blank query, whitespace included, shows the search prompt. A query with nothing found
    // while loading says the names are still being read.
    EXPECT_EQ(
        SearchPresenter::placeholderFor(QStringLiteral(" \n"), false),
        (Placeholder{"Search your Ovra drive", "Search names and folder paths without downloading file contents."}));
    EXPECT_EQ(SearchPresenter::placeholderFor(QStringLiteral("x"), true),
              (Placeholder{"No matches", "Reading file names and folders\u2026"}));
    EXPECT_EQ(SearchPresenter::modifiedText(entry("notes.txt", true)), QStringLiteral("Upload pending"));
    auto dated = entry("a/b.txt");
    dated.pendingUpload = true;
    EXPECT_EQ(SearchPresenter::modifiedText(dated), QStringLiteral("Upload pending")) << "even with a date";
    EXPECT_EQ(SearchPresenter::folderText(entry("top.txt")), QString());
    EXPECT_EQ(SearchPresenter::folderText(entry("a/b/c.txt")), QStringLiteral("a/b"));
    EXPECT_EQ(SearchPresenter::sizeText(entry("notes.txt", true)), QString());

    // Unusable paths and paths outside the mount give no URL.
    const QStringList paths{"Photos/beach.jpg", "a//b", "./x", "../y", "/etc/passwd", "ok/.."};
    // Only relative paths with no empty, "." or ".." parts become file URLs under the mount;
    // without a mount, none do.
    EXPECT_EQ(SearchPresenter::urls(paths, mount),
              QList{QUrl::fromLocalFile(QStringLiteral("/home/ada/Mounts/My Drive/Photos/beach.jpg"))});
    EXPECT_TRUE(SearchPresenter::urls(paths, std::nullopt).isEmpty());
}

TEST_F(SearchTest, TypingQuicklyMatchesOnlyTheFinalTextAndKeepsOrDropsTheSelection)
{
    SearchPresenter presenter(context());
    // A listing exists already, so showing loads nothing.
    presenter.shown();
    EXPECT_EQ(loads, 0) << "a listing is there already";
    int applied = 0;
    QObject::connect(&presenter, &SearchPresenter::resultsApplied, [&] { ++applied; });
    // Once released, the first run applies the empty query: no matches and the search prompt.
    sleep.releaseAll();
    ASSERT_TRUE(TestSupport::spinUntil([&] { return applied == 1; }));
    EXPECT_EQ(presenter.countText(), QStringLiteral("0 matches"));
    EXPECT_EQ(presenter.placeholder()->title, QStringLiteral("Search your Ovra drive"));

    for (const QString &typed : {QStringLiteral("p"), QStringLiteral("ph"), QStringLiteral("pho")})
        presenter.setQuery(typed);
    settle();
    // Each new query cancels the earlier run's wait, so three keystrokes leave one sleep.
    EXPECT_EQ(sleep.waiting(), 1) << "earlier runs were cancelled in their wait";
    sleep.releaseAll();
    ASSERT_TRUE(TestSupport::spinUntil([&] { return applied == 2; }));
    settle();
    EXPECT_EQ(applied, 2);
    EXPECT_EQ(presenter.results().total, 2);
    // The wait before each run is 120 ms.
    EXPECT_EQ(sleep.asked().back(), 120ms);

    presenter.setSelection(QStringLiteral("Photos/cat.jpg"));
    EXPECT_TRUE(presenter.canReveal());
    presenter.reveal({QStringLiteral("Photos/cat.jpg")});
    EXPECT_EQ(revealed, QList{QUrl::fromLocalFile(QStringLiteral("/home/ada/Mounts/My Drive/Photos/cat.jpg"))});
    presenter.setQuery(QStringLiteral("cat"));
    sleep.releaseAll();
    ASSERT_TRUE(TestSupport::spinUntil([&] { return applied == 3; }));
    // A selection still in the new results is kept; one that drops out is cleared, and reveal is
    // then no longer possible.
    EXPECT_EQ(presenter.selection(), QStringLiteral("Photos/cat.jpg")) << "still among the results";
    presenter.setQuery(QStringLiteral("beach"));
    sleep.releaseAll();
    ASSERT_TRUE(TestSupport::spinUntil([&] { return applied == 4; }));
    EXPECT_EQ(presenter.selection(), std::nullopt);
    EXPECT_FALSE(presenter.canReveal());
}

TEST_F(SearchTest, ARunWhoseListingChangedIsDroppedForTheRunOfTheNewListing)
{
    SearchPresenter presenter(context());
    presenter.shown();
    presenter.setQuery(QStringLiteral("jpg"));
    settle();
    ASSERT_EQ(sleep.waiting(), 1);
    // A new listing arrives while the query's run waits; its own run applies instead.
    listing({entry("Photos/dog.jpg")});
    ASSERT_EQ(sleep.waiting(), 2);
    int applied = 0;
    QObject::connect(&presenter, &SearchPresenter::resultsApplied, [&] { ++applied; });
    sleep.releaseAll();
    // The query's run, started under the old listing, is dropped; the applied results come from
    // the new listing only.
    ASSERT_TRUE(TestSupport::spinUntil([&] { return applied >= 1; }));
    settle();
    EXPECT_EQ(presenter.results().items.size(), 1);
    EXPECT_EQ(presenter.results().items.front().path, QStringLiteral("Photos/dog.jpg"));
}

TEST_F(SearchTest, ListingLoadsShowTheirErrorUnlessCancelledOrSuperseded)
{
    // No indexed time means no listing, so showing starts a load.
    indexedAt.reset();
    loadFailure =
        QStringLiteral("Connect to the internet to refresh search. Your previous results are still available.");
    online = false;
    {
        SearchPresenter presenter(context());
        presenter.shown();
        EXPECT_EQ(loads, 1) << "no listing yet: one is loaded";
        ASSERT_TRUE(TestSupport::spinUntil([&] { return !presenter.loading(); }));
        EXPECT_EQ(presenter.error(), loadFailure);
        // Offline, the failure text shows and refresh is not offered.
        EXPECT_TRUE(presenter.offline());
        EXPECT_FALSE(presenter.canRefresh());
        presenter.hidden();
    }

    // Cancel, and closing the window, end a load without a word.
    online = true;
    loadDoor = std::make_shared<Door>();
    SearchPresenter presenter(context());
    presenter.shown();
    EXPECT_TRUE(presenter.loading());
    EXPECT_EQ(presenter.placeholder()->description, QStringLiteral("Reading file names and folders\u2026"));
    // Cancelling ends loading at once; the load finishing later reports nothing.
    presenter.cancelLoad();
    EXPECT_FALSE(presenter.loading());
    loadDoor->open();
    settle();
    EXPECT_EQ(presenter.error(), std::nullopt);

    loadDoor = std::make_shared<Door>();
    presenter.refresh();
    // Hiding during a refresh ends it the same way, without an error.
    presenter.hidden();
    loadDoor->open();
    settle();
    EXPECT_EQ(presenter.error(), std::nullopt);
    EXPECT_FALSE(presenter.loading());
}

TEST_F(SearchTest, AnotherDriveEmptiesTheTableAndLoadsItsListing)
{
    SearchPresenter presenter(context());
    presenter.shown();
    presenter.setQuery(QStringLiteral("jpg"));
    sleep.releaseAll();
    ASSERT_TRUE(TestSupport::spinUntil([&] { return presenter.results().total == 2; }));
    presenter.setSelection(QStringLiteral("Photos/cat.jpg"));

    device = QUuid::createUuid();
    // A new device ID empties the results and the selection at once and loads that drive's
    // listing.
    settingsChanged.fire();
    EXPECT_EQ(presenter.results().total, 0);
    EXPECT_EQ(presenter.selection(), std::nullopt);
    EXPECT_EQ(loads, 1);

    // Signing out: emptied, and nothing to load.
    presenter.setSelection(QStringLiteral("x"));
    device.reset();
    // With no device ID, as after sign-out, the table is emptied, nothing loads and refresh is not
    // offered.
    settingsChanged.fire();
    EXPECT_EQ(presenter.selection(), std::nullopt);
    EXPECT_EQ(loads, 1);
    EXPECT_FALSE(presenter.canRefresh());
}

} // namespace
