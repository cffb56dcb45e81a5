// The app model over a fake supervisor, fake hooks and manual sleeps: state and notification,
// derived values, launch, following the supervisor, the loops, the network and the stops.
#include "AppModelFixture.h"

#include "DriveCore/keys/OrganisePending.h"
#include "DriveCore/mount/WritesInProgress.h"
#include "DriveCore/support/AppModelError.h"

#include <QThread>

#include <limits>

#include <gmock/gmock.h>

using namespace DriveCore;
using namespace std::chrono_literals;
using Access = DriveCore::AppModelTestAccess;
using Phase = DriveCore::AppModelPhase;
using ::testing::ElementsAre;

namespace AppModelTest {

namespace {

// Shorthand for a problem phase carrying text. The tables compare phases by value, so the text
// must match exactly.
Phase problem(const QString &text)
{
    return Phase::makeProblem(text);
}

// A phase of the given kind with no text.
Phase phase(Phase::Kind kind)
{
    return Phase{kind, {}};
}

} // namespace

// --- State and notification ---

TEST_F(ModelTest, AnEqualValueNotifiesNobodyAndADifferentOneNotifiesOnce)
{
    // Each field written by the model's own code, with a running drive to read from.
    AppModel &m = model();
    // Settings are needed for the settings row and for the keep rows, which depend on the mount.
    Access::setSettings(m, settings);
    // The fake supervisor now reports running with a client on port 4001. That client is copied
    // for the refreshKept calls below.
    supervisor->run(4001);
    const RCClient rc = *supervisor->client;
    // Builds one transferring row for a.txt in the mount's remote group. The rows differ only in
    // size, so the uploads list changes while the counts stay the same.
    const auto upload = [](qint64 size) {
        UploadSnapshot taken = snapshot(1, 0);
        taken.stats.transferring = {Transferring{.name = QStringLiteral("a.txt"),
                                                 .size = size,
                                                 .group = QStringLiteral("global_stats"),
                                                 .dstFs = QString::fromLatin1(RCClient::mountFs)}};
        return taken;
    };
    // Builds a search-listing hook that returns one entry whose path and name are the given text.
    const auto listing = [](const QString &path) {
        return [path](RCClient, CancelToken) -> QCoro::Task<QList<DriveSearchEntry>> {
            co_return QList<DriveSearchEntry>{DriveSearchEntry{.path = path, .name = path}};
        };
    };
    // Builds a clock hook fixed at the given second, so the row decides the indexed-at time.
    const auto at = [](qint64 seconds) { return [seconds] { return QDateTime::fromSecsSinceEpoch(seconds); }; };
    const auto line = [](const char *name) {
        return QStringLiteral("%1 (conflict from Mac).txt").arg(QLatin1String(name));
    };
    // The sign-out's step, written by a run that waits on the upload count: the first write
    // starts the run, each later one lets it count again.
    std::optional<QCoro::Task<std::optional<SignOutStep>>> signingOut;
    // pendingCount is what the sign-out reads as the upload count. The first call starts signOut,
    // which parks on a 2 s sleep while uploads wait. Later calls release that sleep, so the run
    // reads the new count and writes a new waiting step. Each call returns once the run is parked
    // on the next 2 s sleep.
    const auto signOutWaitsFor = [&](qint64 uploads) {
        pendingCount = uploads;
        if (!signingOut)
            signingOut = m.signOut(false);
        else
            sleeps.releaseOldest(2s);
        ASSERT_TRUE(waitFor([&] { return sleeps.waiting(2s) == 1; }));
    };
    // Each row holds a field's name, its change signal and a setter that writes one of two
    // distinct values. That lets the loop check equal and different writes the same way for every
    // field.
    struct Row {
        const char *field;
        void (AppModel::*signal)();
        std::function<void(bool differ)> set;
    };
    // The phase and statusLine rows both change the phase, since a problem phase's status line is
    // its text. The pendingUploads, queuedSummary and hasUploadProblem rows each vary a different
    // count of the same snapshot shape.
    const std::vector<Row> table = {
        {"phase", &AppModel::phaseChanged,
         [&](bool differ) { Access::setPhase(m, differ ? problem("B") : problem("A")); }},
        {"statusLine", &AppModel::statusLineChanged,
         [&](bool differ) { Access::setPhase(m, differ ? problem("x") : problem("w")); }},
        {"pendingUploads", &AppModel::pendingUploadsChanged,
         [&](bool differ) { Access::apply(m, snapshot(0, differ ? 2 : 1)); }},
        {"queuedSummary", &AppModel::queuedSummaryChanged,
         [&](bool differ) { Access::apply(m, snapshot(0, differ ? 0 : 1)); }},
        {"hasUploadProblem", &AppModel::hasUploadProblemChanged,
         [&](bool differ) { Access::apply(m, snapshot(0, 0, differ ? 1 : 0)); }},
        {"uploads", &AppModel::uploadsChanged, [&](bool differ) { Access::apply(m, upload(differ ? 2 : 1)); }},
        {"online", &AppModel::onlineChanged, [&](bool differ) { Access::networkChanged(m, differ); }},
        {"settings", &AppModel::settingsChanged,
         [&](bool differ) {
             DriveSettings changed = settings;
             changed.cacheGB = differ ? 31 : 30;
             Access::save(m, changed);
         }},
        {"conflicts", &AppModel::conflictsChanged,
         [&](bool differ) { Access::takeConflictLines(m, {line(differ ? "b" : "a")}); }},
        {"deletedTrashStats", &AppModel::deletedTrashStatsChanged,
         [&](bool differ) {
             // Trash stats only reach the model through refreshDeleted(false), so the hook is
             // swapped before each refresh.
             Access::hooks(m).trashStats = [differ](RCClient, CancelToken) -> QCoro::Task<TrashStats> {
                 co_return TrashStats{.pending = 1, .failing = differ ? 1 : 0};
             };
             finish(m.refreshDeleted(false));
         }},
        {"keptItems", &AppModel::keptItemsChanged,
         [&](bool differ) {
             // pinsReply is what the fixture's pins hook answers, so a new path changes the kept
             // list after the refresh.
             pinsReply.pins = {PinStatus{.path = differ ? QStringLiteral("b") : QStringLiteral("a")}};
             finish(Access::refreshKept(m, rc));
         }},
        {"lastKeepState", &AppModel::lastKeepStateChanged,
         [&](bool differ) {
             // These paths differ from the keptItems row's, so the keep state differs from the
             // last one posted.
             pinsReply.pins = {PinStatus{.path = differ ? QStringLiteral("d") : QStringLiteral("c")}};
             finish(Access::refreshKept(m, rc));
         }},
        {"searchIndex", &AppModel::searchIndexChanged,
         [&](bool differ) {
             Access::hooks(m).searchListing = listing(differ ? QStringLiteral("b") : QStringLiteral("a"));
             finish(m.refreshSearchIndex());
         }},
        {"searchIndexedAt", &AppModel::searchIndexedAtChanged,
         [&](bool differ) {
             // Only the clock differs here, so refreshing again changes the indexed-at time while
             // the listing stays the same.
             Access::hooks(m).now = at(differ ? 2 : 1);
             finish(m.refreshSearchIndex());
         }},
        {"signOutStep", &AppModel::signOutStepChanged, [&](bool differ) { signOutWaitsFor(differ ? 2 : 1); }},
    };
    // The first set fixes the starting value before counting begins, so the count only sees the
    // two writes after it. The same value must notify 0 times and a different one exactly once.
    for (const Row &row : table) {
        row.set(false);
        const std::shared_ptr<int> notified = count(row.signal);
        row.set(false);
        EXPECT_EQ(*notified, 0) << row.field << ": the same value again";
        row.set(true);
        EXPECT_EQ(*notified, 1) << row.field << ": a different value";
    }
    // The sign-out run is still parked on its 2 s sleep. It only sees the cancel once that sleep
    // is released, and then ends with the cancelled step. settle lets its remaining work finish
    // before the next checks.
    m.cancelSignOut();
    sleeps.releaseOldest(2s);
    EXPECT_EQ(finish(std::move(*signingOut)), SignOutStep{SignOutStep::cancelled});
    settle();

    // Change sync notifies on every assignment, the window count on every open.
    const std::shared_ptr<int> changeSync = count(&AppModel::changeSyncChanged);
    // Two assignments of the same null value still notify twice, unlike the fields in the table
    // above.
    Access::setChangeSync(m, nullptr);
    Access::setChangeSync(m, nullptr);
    EXPECT_EQ(*changeSync, 2);
    const std::shared_ptr<int> windows = count(&AppModel::openWindowsChanged);
    // Closing with no window open neither goes below 0 nor notifies.
    m.windowClosed();
    EXPECT_EQ(*windows, 0) << "closing at a count of 0 leaves it at 0";
    EXPECT_EQ(m.openWindows(), 0);
    m.windowOpened();
    m.windowOpened();
    EXPECT_EQ(*windows, 2);
    m.windowClosed();
    EXPECT_EQ(m.openWindows(), 1);
}

// Each row starts from needsSetup with the line preset to "earlier", so the result shows whether
// the phase writes its own line. Running, and offline with no uploads, leave the line as it was.
// Offline with 2 pending writes the waiting text, and a problem writes its text.
TEST_F(ModelTest, EachPhaseSetsItsStatusLine)
{
    struct Row {
        Phase phase;
        qint64 pending;
        QString expected;
    };
    const std::vector<Row> table = {
        {phase(Phase::needsSetup), 0, QStringLiteral("Not set up yet")},
        {phase(Phase::starting), 0, QStringLiteral("Connecting\u2026")},
        {phase(Phase::running), 0, QStringLiteral("earlier")},
        {phase(Phase::offline), 0, QStringLiteral("earlier")},
        {phase(Phase::offline), 2, QStringLiteral("Waiting for internet")},
        {problem(QStringLiteral("Broken")), 0, QStringLiteral("Broken")},
    };
    for (const Row &row : table) {
        Access::setPhase(model(), phase(Phase::needsSetup));
        Access::statusLine(model()) = QStringLiteral("earlier");
        // The pending count is set before the phase, since the offline line depends on it.
        Access::setPending(model(), row.pending);
        Access::setPhase(model(), row.phase);
        EXPECT_EQ(model().statusLine(), row.expected) << int(row.phase.kind);
        EXPECT_EQ(model().phase(), row.phase);
    }
    // A model just built, before any phase change, shows the starting text.
    EXPECT_EQ(AppModel(supervisor, secrets, defaults, network, hooks, true, nullptr).statusLine(),
              QStringLiteral("Starting\u2026"));
}

TEST_F(ModelTest, DerivedValues)
{
    AppModel &m = model();
    // Cache room: 15 GB free leaves none beyond the current cache.
    hooks.freeDiskBytes = [] { return qint64(15'000'000'000); };
    // With 15 GB free and no settings, the largest cache offered is 1 GB and the size cannot be
    // changed. Once settings are set, the largest is 30 and the size can be changed.
    AppModel tight(supervisor, secrets, defaults, network, hooks, true, nullptr);
    EXPECT_EQ(tight.maxCacheGB(), 1);
    EXPECT_FALSE(tight.canChangeCache());
    Access::setSettings(tight, settings);
    EXPECT_EQ(tight.maxCacheGB(), 30);
    EXPECT_TRUE(tight.canChangeCache());
    EXPECT_EQ(m.maxCacheGB(), 80);

    // Sizes are in decimal gigabytes. 9.5e9 shows "9.5", 9.96e9 rounds to "10.0" and keeps its
    // decimal, 12.4e9 shows a whole "12", and zero shows "0".
    for (const auto &[bytes, text] : std::vector<std::pair<qint64, const char *>>{
             {0, "0"}, {9'500'000'000, "9.5"}, {9'960'000'000, "10.0"}, {12'400'000'000, "12"}})
        EXPECT_EQ(AppModel::trashFooter(bytes),
                  QStringLiteral("Recently Deleted is using %1 GB").arg(QLatin1String(text)));
    Access::setDeleted(m,
                       {DeletedItem{.id = QStringLiteral("a"), .size = 4'000'000'000},
                        DeletedItem{.id = QStringLiteral("b"), .size = 1'000'000'000}});
    // The footer adds up the listed sizes: 4e9 + 1e9 = 5e9, shown as "5.0".
    EXPECT_EQ(m.trashFooter(), QStringLiteral("Recently Deleted is using 5.0 GB"));

    struct TrashRow {
        std::optional<TrashStats> stats;
        bool online;
        std::optional<QString> expected;
    };
    // With no stats yet, the message says it is still checking. Pending items give a singular or
    // plural count, or the waiting text when offline. Failing items with none pending give the
    // keep-trying text, and nothing pending or failing gives no message.
    for (const TrashRow &row : std::vector<TrashRow>{
             {std::nullopt, true, QStringLiteral("Checking deleted files\u2026")},
             {TrashStats{.pending = 1}, true, QStringLiteral("Moving 1 file to Recently Deleted\u2026")},
             {TrashStats{.pending = 3}, true, QStringLiteral("Moving 3 files to Recently Deleted\u2026")},
             {TrashStats{.pending = 3}, false,
              QStringLiteral("Waiting for internet to move deleted files to Recently Deleted\u2026")},
             {TrashStats{.pending = 0, .failing = 2}, true,
              QStringLiteral("Some deleted files are still moving. Ovra will keep trying.")},
             {TrashStats{.pending = 0}, true, std::nullopt},
         }) {
        Access::setTrashStats(m, row.stats);
        Access::setOnline(m, row.online);
        EXPECT_EQ(m.trashMoveMessage(), row.expected);
    }
    Access::setOnline(m, true);

    const DriveConflict first{QStringLiteral("a.txt"), QStringLiteral("a (conflict from Mac).txt"),
                              QStringLiteral("Mac")};
    const DriveConflict second{QStringLiteral("b.txt"), QStringLiteral("b (conflict from Mac).txt"),
                               QStringLiteral("Mac")};
    // A lone conflict has no counter. With three, duplicates included, the counter reads "1 of 3"
    // and the first one is current.
    EXPECT_EQ(m.conflictCounter(), std::nullopt);
    EXPECT_EQ(m.currentConflict(), std::nullopt);
    Access::setConflicts(m, {first});
    EXPECT_EQ(m.conflictCounter(), std::nullopt);
    Access::setConflicts(m, {first, second, second});
    EXPECT_EQ(m.conflictCounter(), QStringLiteral("1 of 3"));
    EXPECT_EQ(m.currentConflict(), first);

    // The waiting count is read out of the sign-out's waiting step.
    Access::setSignOutStep(m, SignOutStep::waiting(4));
    EXPECT_EQ(m.signOutWaitingCount(), 4);

    // Only the exact string "nfs" selects that engine. Any other value, including "NFS" in
    // capitals, falls back to fskit.
    defaults->set(QStringLiteral("driveEngine"), QStringLiteral("nfs"));
    EXPECT_EQ(m.driveEngineSetting(), DriveEngine::nfs);
    for (const char *other : {"fskit", "NFS", "anything"}) {
        defaults->set(QStringLiteral("driveEngine"), QString::fromLatin1(other));
        EXPECT_EQ(m.driveEngineSetting(), DriveEngine::fskit) << other;
    }
    // The engine choice only shows once the defaults flag is set to true.
    EXPECT_FALSE(m.showsEngineChoice());
    defaults->set(QStringLiteral("OvraShowEngineChoice"), true);
    EXPECT_TRUE(m.showsEngineChoice());
    // m has had no settings set in this test, so there is no mount path.
    EXPECT_EQ(m.mountPath(), std::nullopt);
}

TEST_F(ModelTest, TotalsOfTheEnginesFiguresStopAtTheEdgeInsteadOfWrapping)
{
    constexpr qint64 most = std::numeric_limits<qint64>::max();
    // Adding 1 to the largest qint64 would wrap to a negative number. The footer total stops at
    // the maximum instead, and shows the same text as the maximum alone.
    Access::setDeleted(
        model(),
        {DeletedItem{.id = QStringLiteral("a"), .size = most}, DeletedItem{.id = QStringLiteral("b"), .size = 1}});
    EXPECT_EQ(model().trashFooter(), AppModel::trashFooter(most));

    supervisor->run(4001);
    // Following the running supervisor puts the model in the running phase, so the icon and the
    // quit check read the upload count.
    Access::followSupervisor(model());
    // snapshot(most, 1) pairs a first count of most with one queued file. The pending total stops
    // at most instead of wrapping, so the model still refuses to quit.
    Access::apply(model(), snapshot(most, 1));
    EXPECT_EQ(model().pendingUploads(), most);
    EXPECT_FALSE(model().canQuit());
    EXPECT_EQ(model().menuIcon(), QStringLiteral("icloud.and.arrow.up"));
}

// Before running, the icon is the plain cloud even with a problem and uploads. While running, the
// problem icon wins over uploads, the upload icon shows for pending work, and the plain cloud
// shows when idle. Offline shows the slashed cloud, and a problem phase shows the problem icon.
TEST_F(ModelTest, MenuIconFollowsThePhaseAndTheUploads)
{
    struct Row {
        Phase phase;
        bool uploadProblem;
        qint64 pending;
        const char *icon;
    };
    for (const Row &row : std::vector<Row>{
             {phase(Phase::needsSetup), false, 0, "cloud"},
             {phase(Phase::starting), true, 3, "cloud"},
             {phase(Phase::running), true, 3, "exclamationmark.icloud"},
             {phase(Phase::running), false, 3, "icloud.and.arrow.up"},
             {phase(Phase::running), false, 0, "cloud"},
             {phase(Phase::offline), false, 0, "icloud.slash"},
             {problem(QStringLiteral("x")), false, 0, "exclamationmark.icloud"},
         }) {
        Access::setPhase(model(), row.phase);
        Access::setPending(model(), row.pending);
        // The snapshot's third figure marks an errored upload, which is what hasUploadProblem
        // reads.
        Access::apply(model(), snapshot(0, row.pending, row.uploadProblem ? 1 : 0));
        EXPECT_EQ(model().menuIcon(), QLatin1String(row.icon)) << int(row.phase.kind);
    }
}

TEST_F(ModelTest, RetryAndTheRunningClientRule)
{
    struct Row {
        Phase phase;
        SupervisorState::Kind state;
        bool canRetry;
    };
    // Only problem phases allow a retry, and among them only the organise, extension-off and
    // supervisor-failure texts. Unreadable settings and a passphrase mismatch do not. No
    // supervisor state turns a non-problem row into a retry.
    for (const Row &row : std::vector<Row>{
             {phase(Phase::needsSetup), SupervisorState::failed, false},
             {phase(Phase::starting), SupervisorState::failed, false},
             {phase(Phase::running), SupervisorState::failed, false},
             {phase(Phase::offline), SupervisorState::failed, false},
             {problem(AppModel::organiseProblemText), SupervisorState::stopped, true},
             {problem(AppModel::extensionOffText), SupervisorState::running, true},
             {problem(QStringLiteral("The drive keeps stopping unexpectedly.")), SupervisorState::failed, true},
             {problem(QStringLiteral("Settings couldn't be read")), SupervisorState::stopped, false},
             {problem(AppModel::passphraseMismatchText), SupervisorState::stopped, false},
         }) {
        supervisor->currentState.kind = row.state;
        Access::setPhase(model(), row.phase);
        EXPECT_EQ(model().canRetryLaunch(), row.canRetry) << row.phase.text.toStdString() << " " << int(row.phase.kind);
    }

    // With no client, requireRC throws the same not-connected message in every supervisor state,
    // running included.
    for (const auto kind : {SupervisorState::starting, SupervisorState::restarting, SupervisorState::stopped,
                            SupervisorState::failed, SupervisorState::running}) {
        supervisor->currentState.kind = kind;
        supervisor->client.reset();
        try {
            model().requireRC();
            ADD_FAILURE() << "no client in state " << int(kind);
        } catch (const AppModelError &error) {
            EXPECT_EQ(error.message, QStringLiteral("The drive isn't connected right now. Try again in a moment."));
        }
    }
    // Once the supervisor runs with a client, requireRC returns that client.
    supervisor->run(4005);
    EXPECT_EQ(model().requireRC().port(), 4005);
}

// Lines sent from another thread reach the model through queued delivery, hence the waits. A line
// that is not a conflict copy, here the plain original, adds nothing, and a copy already listed is
// not added again. So four copy sends leave two conflicts.
TEST_F(ModelTest, ConflictLinesFromAnyThreadAddEachConflictOnce)
{
    const std::shared_ptr<ConflictLines> lines = model().conflictLines();
    const std::shared_ptr<int> notified = count(&AppModel::conflictsChanged);
    QThread *thread = QThread::create([lines] {
        lines->send(QStringLiteral("Docs/report (conflict from Studio).pdf"));
        lines->send(QStringLiteral("Docs/report.pdf"));
        lines->send(QStringLiteral("Docs/report (conflict from Studio).pdf"));
    });
    thread->start();
    thread->wait();
    // The thread made by QThread::create is deleted only after wait has returned.
    delete thread;
    ASSERT_TRUE(waitFor([&] { return *notified > 0; }));
    // settle lets the first batch finish before more lines are sent.
    settle();
    lines->send(QStringLiteral("Docs/report (conflict from Studio).pdf"));
    lines->send(QStringLiteral("b (conflict from Studio 2).txt"));
    ASSERT_TRUE(waitFor([&] { return model().conflicts().size() == 2; }));
    // The original is read out of the copy's name.
    EXPECT_EQ(model().conflicts()[0].original, QStringLiteral("Docs/report.pdf"));
    EXPECT_EQ(model().conflicts()[1].copy, QStringLiteral("b (conflict from Studio 2).txt"));
}

// --- Launch ---

TEST_F(ModelTest, LaunchStopsAtWhatIsMissing)
{
    // Each row is one launch situation. Every row resets the defaults, the keys and the found
    // flag, then builds a new model, so nothing carries over between rows.
    struct Row {
        const char *name;
        std::function<void()> prepare;
        Phase expected;
    };
    const std::vector<Row> table = {
        {"unreadable settings, keys present",
         [&] {
             secrets->keys = std::pair(keys, passphrase);
             // A number where the drive name should be makes the stored settings unreadable.
             defaults->set(QStringLiteral("driveSettings"), QByteArray("{\"driveName\":1}"));
         },
         problem(QStringLiteral("Settings couldn't be read"))},
        {"no settings, keys present", [&] { secrets->keys = std::pair(keys, passphrase); }, phase(Phase::needsSetup)},
        {"settings, no keys", [&] { settings.save(*defaults); }, phase(Phase::needsSetup)},
        {"unreadable keychain, no settings", [&] { secrets->failLoad = true; },
         problem(QStringLiteral("Your keys couldn't be read from your keyring"))},
        {"no engine program",
         [&] {
             setUpDrive();
             rcloneFound = false;
         },
         problem(QStringLiteral("Ovra is missing a part it needs. Please reinstall the app."))},
    };
    for (const Row &row : table) {
        defaults->remove(QStringLiteral("driveSettings"));
        secrets->keys.reset();
        secrets->failLoad = false;
        rcloneFound = true;
        row.prepare();
        // The found flag is passed at construction, which is how the no-engine row reaches the
        // model.
        AppModel m(supervisor, secrets, defaults, network, hooks, rcloneFound, connection);
        finish(m.launch());
        EXPECT_EQ(m.phase(), row.expected) << row.name;
        // A problem shows its text, and every other row stops at setup with the not-set-up line.
        EXPECT_EQ(m.statusLine(), row.expected.isProblem() ? row.expected.text : QStringLiteral("Not set up yet"))
            << row.name;
        // Whatever is missing, the launch stops before starting the drive or the network watcher.
        EXPECT_TRUE(supervisor->events.isEmpty()) << row.name;
        EXPECT_EQ(network->starts, 0) << row.name;
    }
    // Across all rows, only the keyring failure logs, with the keychain's own description.
    EXPECT_THAT(
        logs.messages(QStringLiteral("app")),
        ElementsAre(QStringLiteral("Keychain read failed: ") + KeychainError(Keychain::notAvailable).description()));
}

TEST_F(ModelTest, LaunchStartsTheNetworkTheDriveAndTheLoops)
{
    setUpDrive();
    // A leftover cache folder with a braced suffix gives the launch something to rescue. The
    // rescue shows up as the "start 4001" rescue event.
    cacheFolderNames = {"drivecrypt{old}"};
    finish(model().launch());
    EXPECT_EQ(model().phase(), phase(Phase::running));
    EXPECT_THAT(supervisor->events, ElementsAre(QStringLiteral("start nfs")));
    EXPECT_EQ(extensionQuestions, 0) << "the nfs engine needs no layer";
    EXPECT_EQ(network->starts, 1);
    EXPECT_EQ(model().settings(), settings);
    EXPECT_EQ(model().engineInUse(), DriveEngine::nfs);
    EXPECT_TRUE(Access::loopsRunning(model()));
    // Change sync is made and then started against the engine on port 4001.
    EXPECT_THAT(*changeSyncEvents, ElementsAre(QStringLiteral("make 4001"), QStringLiteral("start 4001")));
    EXPECT_THAT(rescues, ElementsAre(QStringLiteral("start 4001")));
    // The loop's first refresh ran at once and sleeps 10 s, as does the purge after its run.
    ASSERT_TRUE(waitFor([&] { return sleeps.waiting(10s) == 1; }));
    EXPECT_EQ(model().statusLine(), AppModel::allSafeText);
    // The purge job ran once at launch before parking on its 24 h sleep.
    EXPECT_EQ(purges, 1);
    EXPECT_EQ(sleeps.waiting(24h), 1);
}

TEST_F(ModelTest, OrganiseStep)
{
    // pending is the organisePending value stored before launch. calls is what the connection must
    // be asked, in order. keyKept says whether that value survives the launch.
    struct Row {
        const char *name;
        const char *pending;
        std::function<void()> prepare;
        std::optional<Phase> stopsAt; // none: the drive starts
        QStringList calls;
        bool keyKept;
        bool canRetry = false;
    };
    // Only a completed step removes the key, and a failure keeps it for the next launch. A value
    // the model does not know is kept, no call is made for it, and the drive starts.
    const std::vector<Row> table = {
        {"a new drive whose bucket has the drive already",
         "newDrive",
         [&] { connection->check = PassphraseCheck::correct; },
         std::nullopt,
         {QStringLiteral("check")},
         false},
        {"a new drive on an empty bucket",
         "newDrive",
         [&] { connection->check = PassphraseCheck::newDrive; },
         std::nullopt,
         {QStringLiteral("check"), QStringLiteral("prepare")},
         false},
        {"an existing drive", "existingDrive", [] {}, std::nullopt, {QStringLiteral("migrate")}, false},
        {"a wrong passphrase",
         "newDrive",
         [&] { connection->check = PassphraseCheck::wrong; },
         problem(AppModel::passphraseMismatchText),
         {QStringLiteral("check")},
         true,
         false},
        {"a passphrase the move cannot confirm",
         "existingDrive",
         [&] { connection->migrateUnconfirmed = true; },
         problem(QStringLiteral("Your passphrase doesn't open the drive in that storage.")),
         {QStringLiteral("migrate")},
         true,
         false},
        {"no connection",
         "existingDrive",
         [&] { connection->offline = true; },
         problem(AppModel::organiseProblemText),
         {QStringLiteral("migrate")},
         true,
         true},
        {"an unknown step", "somethingElse", [] {}, std::nullopt, {}, true},
    };
    setUpDrive();
    for (const Row &row : table) {
        *connection = FakeConnection{};
        supervisor->events.clear();
        supervisor->currentState = {};
        supervisor->client.reset();
        defaults->set(QStringLiteral("organisePending"), QString::fromLatin1(row.pending));
        row.prepare();
        AppModel m(supervisor, secrets, defaults, network, hooks, true, connection);
        finish(m.launch());
        EXPECT_EQ(connection->calls, row.calls) << row.name;
        // has_value tells whether the organisePending key is still stored.
        EXPECT_EQ(defaults->string(QStringLiteral("organisePending")).has_value(), row.keyKept) << row.name;
        if (row.stopsAt) {
            EXPECT_EQ(m.phase(), *row.stopsAt) << row.name;
            EXPECT_EQ(m.statusLine(), row.stopsAt->text) << row.name;
            EXPECT_EQ(m.canRetryLaunch(), row.canRetry) << row.name;
            // A stop at the organise step starts no drive.
            EXPECT_TRUE(supervisor->events.isEmpty()) << row.name;
        } else {
            EXPECT_EQ(m.phase(), phase(Phase::running)) << row.name;
        }
    }
    // Organise failures log only a redacted line.
    for (const QString &line : logs.messages(QStringLiteral("app")))
        EXPECT_EQ(line, QStringLiteral("Organising failed: <private>"));
}

TEST_F(ModelTest, TheFileSystemLayerMustAnswerWithinFiveSeconds)
{
    // The fskit engine needs the file-system layer. With extensionAnswer unset, the layer never
    // answers.
    setUpDrive(DriveEngine::fskit);
    extensionAnswer = std::nullopt;
    QCoro::Task<> launch = model().launch();
    // The question is bounded by a 5 s sleep, so releasing that sleep lets the layer's silence run
    // out the bound.
    ASSERT_TRUE(waitFor([&] { return sleeps.waiting(5s) == 1; }));
    EXPECT_EQ(extensionQuestions, 1);
    sleeps.releaseOldest(5s);
    finish(std::move(launch));
    EXPECT_EQ(model().phase(), problem(AppModel::extensionOffText));
    EXPECT_EQ(model().statusLine(), AppModel::extensionOffText);
    EXPECT_TRUE(model().needsExtensionSwitch());
    EXPECT_TRUE(supervisor->events.isEmpty());
    EXPECT_TRUE(Access::loopsRunning(model())) << "the refresh loop notices the layer coming back";

    // The loop's refresh asks again; once the layer answers, the drive restarts in the same call.
    ASSERT_TRUE(waitFor([&] { return extensionQuestions == 2 && sleeps.waiting(5s) == 1; }));
    // The layer now answers yes, and releasing the 5 s sleep lets the refresh read that answer.
    extensionAnswer = true;
    sleeps.releaseOldest(5s);
    // Until the 10 s sleep is released, the phase must still show the extension problem.
    ASSERT_TRUE(waitFor([&] { return sleeps.waiting(10s) == 1; }));
    EXPECT_EQ(model().phase(), problem(AppModel::extensionOffText)) << "a late no changes nothing";
    sleeps.releaseOldest(10s);
    // After the release the drive is stopped and started again with fskit, and the model no longer
    // reports a drive change.
    ASSERT_TRUE(waitFor([&] { return model().phase() == phase(Phase::running); }));
    EXPECT_THAT(supervisor->events, ElementsAre(QStringLiteral("stop"), QStringLiteral("start fskit")));
    EXPECT_FALSE(model().isChangingDrive());
    ASSERT_TRUE(waitFor([&] { return model().statusLine() == AppModel::allSafeText; }));
}

TEST_F(ModelTest, AFailedStartShowsTheSupervisorsOwnTextWhenItHasOne)
{
    setUpDrive();
    // The supervisor's failure text becomes the problem text and allows a retry.
    supervisor->failWith = SupervisorState::failure(QStringLiteral("The drive keeps stopping unexpectedly."));
    finish(model().launch());
    EXPECT_EQ(model().phase(), problem(QStringLiteral("The drive keeps stopping unexpectedly.")));
    EXPECT_TRUE(model().canRetryLaunch());
    EXPECT_TRUE(rescues.isEmpty()) << "no rescue without a running drive";

    // A second model, against a supervisor that neither fails with a text nor runs.
    AppModel other(supervisor, secrets, defaults, network, hooks, true, connection);
    supervisor->failWith = SupervisorState{};
    supervisor->currentState = {};
    finish(other.launch());
    // With no text from the supervisor, the model falls back to its own message.
    EXPECT_EQ(other.phase(), problem(QStringLiteral("Could not start the drive: the engine exited at once")));
}

TEST_F(ModelTest, ASecondLaunchWaitsForTheFirstInsteadOfStartingTheDriveAgain)
{
    setUpDrive();
    // The gate holds the supervisor's start open, so a second launch arrives while the first is
    // still inside it.
    supervisor->startGate = std::make_shared<Gate>();
    QCoro::Task<> first = model().launch();
    ASSERT_TRUE(waitFor([&] { return supervisor->startGate->waiting() == 1; }));
    QCoro::Task<> second = model().launch();
    settle();
    // Only the first launch has reached the supervisor.
    EXPECT_EQ(supervisor->events.size(), 1);
    supervisor->startGate->open();
    // The second launch ends only after the first has, so it can be finished once the gate opens.
    finish(std::move(second));
    EXPECT_EQ(model().phase(), phase(Phase::running)) << "the second ends with the first";
    finish(std::move(first));
    EXPECT_THAT(supervisor->events, ElementsAre(QStringLiteral("start nfs")));
    EXPECT_EQ(network->starts, 1);
    // One network start and one change sync show that the second launch shared the first launch's
    // work.
    EXPECT_EQ(changeSyncs.size(), 1u);

    // Once it ended, a launch runs again.
    supervisor->startGate.reset();
    finish(model().launch());
    EXPECT_EQ(network->starts, 2);
}

// --- Following the supervisor and snapshots ---

TEST_F(ModelTest, ThePhaseFollowsTheSupervisorAndTheNetwork)
{
    struct Row {
        SupervisorState state;
        bool online;
        Phase expected;
    };
    // Each row starts from a problem phase named "old". Starting maps to starting. Restarting or
    // running map to offline when the network is down. A failure takes its text, and stopped
    // leaves the old phase.
    for (const Row &row : std::vector<Row>{
             {{SupervisorState::starting, {}}, true, phase(Phase::starting)},
             {{SupervisorState::restarting, {}}, false, phase(Phase::offline)},
             {{SupervisorState::running, {}}, true, phase(Phase::running)},
             {{SupervisorState::running, {}}, false, phase(Phase::offline)},
             {SupervisorState::failure(QStringLiteral("gave up")), true, problem(QStringLiteral("gave up"))},
             {{SupervisorState::stopped, {}}, true, problem(QStringLiteral("old"))},
         }) {
        Access::setPhase(model(), problem(QStringLiteral("old")));
        supervisor->currentState = row.state;
        Access::setOnline(model(), row.online);
        Access::followSupervisor(model());
        EXPECT_EQ(model().phase(), row.expected) << int(row.state.kind) << row.online;
    }
    supervisor->run(4001);
    // Ejected is read from the supervisor only while it runs, so moving to restarting clears it.
    supervisor->ejected = true;
    Access::followSupervisor(model());
    EXPECT_TRUE(model().isEjected());
    supervisor->currentState = {SupervisorState::restarting, {}};
    Access::followSupervisor(model());
    EXPECT_FALSE(model().isEjected()) << "ejected only while running";
}

TEST_F(ModelTest, ApplyingASnapshot)
{
    Access::setOnline(model(), false);
    supervisor->run(4001);
    Access::followSupervisor(model());
    // Offline with two queued, the phase, the line and the summary all name the missing internet.
    Access::apply(model(), snapshot(0, 2));
    EXPECT_EQ(model().phase(), phase(Phase::offline));
    EXPECT_EQ(model().statusLine(), QStringLiteral("Waiting for internet"));
    EXPECT_EQ(model().queuedSummary(), QStringLiteral("2 more files waiting for internet"));
    EXPECT_EQ(model().pendingUploads(), 2);

    Access::setOnline(model(), true);
    Access::followSupervisor(model());
    // One queued file reads in the singular and, online, as waiting to upload.
    Access::apply(model(), snapshot(0, 1));
    EXPECT_EQ(model().queuedSummary(), QStringLiteral("1 more file waiting to upload"));
    // An errored upload takes over the line and drops the queued summary, since nothing is queued.
    Access::apply(model(), snapshot(0, 0, 1));
    EXPECT_EQ(model().statusLine(), AppModel::uploadProblemText);
    EXPECT_TRUE(model().hasUploadProblem());
    EXPECT_EQ(model().queuedSummary(), std::nullopt);
    supervisor->ejected = true;
    Access::followSupervisor(model());
    // Ejection wins over the upload problem for the status line.
    Access::apply(model(), snapshot(0, 0, 1));
    EXPECT_EQ(model().statusLine(), AppModel::ejectedText);

    // While starting, rows and counts move but the line stays.
    Access::setPhase(model(), phase(Phase::starting));
    // snapshot(1, 3) counts 1 + 3 = 4 pending and 3 queued, while the starting line does not
    // change.
    Access::apply(model(), snapshot(1, 3));
    EXPECT_EQ(model().statusLine(), QStringLiteral("Connecting\u2026"));
    EXPECT_EQ(model().pendingUploads(), 4);
    EXPECT_EQ(model().queuedSummary(), QStringLiteral("3 more files waiting to upload"));
}

TEST_F(ModelTest, AFullCacheDiskIsNamedAndNeverAllSafe)
{
    Access::setSettings(model(), settings);
    supervisor->run(4001);
    // free is the cache disk's free bytes, unknown when unset. problem is false when a row leaves
    // it out.
    struct Row {
        const char *name;
        bool online;
        qint64 queued;
        std::optional<bool> outOfSpace; // as the engine says
        std::optional<qint64> free = 20'000'000'000; // on the cache's disk
        QString line;
        bool problem;
    };
    const QString full = AppModel::cacheFullText;
    // Full means either the engine says so or the disk has fewer than cacheFullBelowBytes free,
    // and free space that cannot be read counts as room. Exactly cacheFullBelowBytes free is room,
    // one byte less is full.
    const std::vector<Row> rows = {
        {.name = "room", .online = true, .queued = 0, .outOfSpace = false, .line = AppModel::allSafeText},
        {.name = "not said", .online = true, .queued = 0, .outOfSpace = std::nullopt, .line = AppModel::allSafeText},
        {.name = "said full, nothing pending",
         .online = true,
         .queued = 0,
         .outOfSpace = true,
         .line = full,
         .problem = true},
        {.name = "said full, offline", .online = false, .queued = 0, .outOfSpace = true, .line = full, .problem = true},
        {.name = "said full, uploading",
         .online = true,
         .queued = 1,
         .outOfSpace = true,
         .line = full,
         .problem = true},
        {.name = "said full, waiting", .online = false, .queued = 1, .outOfSpace = true, .line = full, .problem = true},
        {.name = "room again", .online = true, .queued = 0, .outOfSpace = false, .line = AppModel::allSafeText},
        {.name = "free space unknown",
         .online = true,
         .queued = 0,
         .free = std::nullopt,
         .line = AppModel::allSafeText},
        // The engine does not always say so; the disk does.
        {.name = "disk full, engine silent",
         .online = true,
         .queued = 0,
         .outOfSpace = false,
         .free = 0,
         .line = full,
         .problem = true},
        {.name = "disk all but full, uploading",
         .online = true,
         .queued = 1,
         .free = AppModel::cacheFullBelowBytes - 1,
         .line = full,
         .problem = true},
        {.name = "a mebibyte free",
         .online = true,
         .queued = 0,
         .free = AppModel::cacheFullBelowBytes,
         .line = AppModel::allSafeText},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Access::setOnline(model(), row.online);
        Access::followSupervisor(model());
        UploadSnapshot taken = snapshot(0, row.queued);
        taken.vfs.diskCache.outOfSpace = row.outOfSpace;
        // The fixture's free-space hook gives this value to the apply below.
        cacheFreeBytes = row.free;
        Access::apply(model(), taken);
        EXPECT_EQ(model().statusLine(), row.line);
        EXPECT_EQ(model().hasUploadProblem(), row.problem);
        // Offline rows show the offline icon, so the icon is only checked for online rows.
        if (row.online)
            EXPECT_EQ(model().menuIcon(),
                      row.problem ? QStringLiteral("exclamationmark.icloud")
                                  : (row.queued ? QStringLiteral("icloud.and.arrow.up") : QStringLiteral("cloud")));
    }
    // Said once when it fills, once when it has room again.
    const QString filled =
        QStringLiteral("The cache disk is out of space: files being written may be cut short before they upload");
    const QString room = QStringLiteral("The cache disk has room again");
    // The rows go full at "said full, nothing pending", back to room at "room again", full at
    // "disk full, engine silent" and room at "a mebibyte free". That is four transitions and four
    // lines; repeated full rows add none.
    EXPECT_EQ(logs.messages(QStringLiteral("app")).filter(QStringLiteral("cache disk")),
              (QStringList{filled, room, filled, room}));
}

// The file system tells the engine of a close only after close(2) returned: a file closed in
// that gap is neither being written nor counted by the engine, and waits until the engine's cache
// record says it is uploaded.
TEST_F(ModelTest, AClosedFileTheEngineHasNotQueuedYetWaitsUntilItsRecordSaysUploaded)
{
    QTemporaryDir cache;
    // The writes record sits in a temporary cache folder. engineStarting marks a new engine run
    // before any write is noted.
    supervisor->writes = std::make_shared<WritesInProgress>(cache.filePath(QStringLiteral("writing.json")));
    supervisor->writes->engineStarting();
    Access::setSettings(model(), settings);
    supervisor->run(4001);
    Access::followSupervisor(model());
    // With no write noted, the first refresh shows all safe.
    finish(model().refresh());
    ASSERT_EQ(model().statusLine(), AppModel::allSafeText);

    // The engine's cache metadata for the file, under vfsMeta/drivecrypt/Drive. Its Dirty flag
    // says whether it still holds changes not yet uploaded.
    const QString record = cache.filePath(QStringLiteral("vfsMeta/drivecrypt/Drive/Docs/report.odt"));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(record).path()));
    // Rewrites the whole record, changing only Dirty.
    const auto dirty = [&](bool dirty) {
        QFile file(record);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(dirty ? R"({"Size": 3, "Dirty": true})" : R"({"Size": 3, "Dirty": false})");
    };
    dirty(true);
    supervisor->writes->written(QStringLiteral("Docs/report.odt"));
    // Written then closed, the file is no longer being written and not yet counted by the engine,
    // so only its record can tell whether it has uploaded.
    supervisor->writes->closed(QStringLiteral("Docs/report.odt"));
    finish(model().refresh());
    EXPECT_NE(model().statusLine().toStdString(), AppModel::allSafeText.toStdString()) << "closed, not queued yet";
    // The closed file counts as one pending upload while its record is dirty.
    EXPECT_EQ(model().pendingUploads(), 1);
    finish(model().refresh());
    EXPECT_EQ(model().pendingUploads(), 1) << "it waits while its record holds changes";

    dirty(false);
    finish(model().refresh());
    EXPECT_EQ(model().statusLine().toStdString(), AppModel::allSafeText.toStdString()) << "uploaded";
    // Once uploaded, the file is no longer awaited from the engine.
    EXPECT_TRUE(supervisor->writes->awaitingEngine().isEmpty());
}

TEST_F(ModelTest, FilesCutShortAreNamedWithTheirPathsUntilTheUploadsAreSeen)
{
    Access::setSettings(model(), settings);
    supervisor->run(4001);
    Access::followSupervisor(model());
    // Reconnecting creates the change sync. Its cacheFull callback and the supervisor's writesCut
    // callback are how cut files reach the model.
    Access::reconnectChangeSync(model());
    ASSERT_EQ(changeSyncs.size(), 1u);
    ASSERT_TRUE(changeSyncs.back()->cacheFull);
    ASSERT_TRUE(supervisor->writesCut);
    Access::apply(model(), snapshot(0, 0));
    ASSERT_EQ(model().statusLine(), AppModel::allSafeText);
    const auto cutRow = [](const QString &path, const QString &text) {
        return UploadRow{.id = path, .name = path, .size = -1, .state = UploadRow::Problem{text}};
    };

    // The engine cut a write; by the time anyone looks the disk may have room again: the file
    // is named, not the disk.
    changeSyncs.back()->cacheFull(QStringLiteral("Videos/big.bin"));
    // The same file reported twice gives one row and one log line.
    changeSyncs.back()->cacheFull(QStringLiteral("Videos/big.bin"));
    const QString oneCut = AppModel::cutShortOneText.arg(QStringLiteral("big.bin"));
    EXPECT_TRUE(waitFor([&] { return model().statusLine() == oneCut; })) << model().statusLine().toStdString();
    // The refresh must read free space off the main thread, so the counter of main-thread reads
    // has to stay at zero.
    cacheFreeReadsOnMain = 0;
    finish(model().refresh());
    EXPECT_EQ(model().statusLine(), oneCut) << "a refresh with room keeps it";
    EXPECT_EQ(cacheFreeReadsOnMain, 0) << "a refresh reads the disk's free space off the main thread";
    EXPECT_TRUE(model().hasUploadProblem());
    EXPECT_EQ(logs.messages(QStringLiteral("app")).filter(QStringLiteral("cut short")).size(), 1);

    // Writers the engine's death cut, and one a quit cut, each with its own row, first.
    supervisor->writesCut({QStringLiteral("Docs/Report.odt"), QStringLiteral("Videos/big.bin")});
    // Two files cut at once give the many-files text with their count.
    EXPECT_TRUE(waitFor([&] { return model().statusLine() == AppModel::cutShortManyText.arg(2); }))
        << model().statusLine().toStdString();
    EXPECT_EQ(model().uploads(),
              (QList<UploadRow>{cutRow(QStringLiteral("Videos/big.bin"), AppModel::cutByEngineText),
                                cutRow(QStringLiteral("Docs/Report.odt"), AppModel::cutByEngineText)}))
        << "a file cut again keeps its place and takes the later cause";
    // The cut list is stored in defaults with the same order and causes as the rows.
    EXPECT_EQ(CutWrites::load(*defaults),
              (QList<CutWrite>{{QStringLiteral("Videos/big.bin"), CutWrite::Cause::engineStopped},
                               {QStringLiteral("Docs/Report.odt"), CutWrite::Cause::engineStopped}}))
        << "kept for the next start";

    // Marking the rows seen clears them, the problem and the stored list.
    model().uploadsSeen(model().uploads());
    EXPECT_TRUE(waitFor([&] { return model().statusLine() == AppModel::allSafeText; }));
    EXPECT_FALSE(model().hasUploadProblem());
    EXPECT_TRUE(model().uploads().isEmpty());
    EXPECT_FALSE(defaults->contains(QString::fromLatin1(CutWrites::defaultsKey)));

    // While the disk is full it is the disk that is named; once it has room, the file it cut.
    changeSyncs.back()->cacheFull(QStringLiteral("a.bin"));
    // With zero free bytes the disk is named instead of the file, and the file's row takes the
    // disk-full cause.
    cacheFreeBytes = 0;
    EXPECT_TRUE(waitFor([&] { return model().statusLine() == AppModel::cacheFullText; }));
    EXPECT_EQ(model().uploads(), QList<UploadRow>{cutRow(QStringLiteral("a.bin"), AppModel::cutByDiskFullText)});
    // With room again, the line names the cut file.
    cacheFreeBytes = 5'000'000;
    finish(model().refresh());
    EXPECT_EQ(model().statusLine(), AppModel::cutShortOneText.arg(QStringLiteral("a.bin")));
    model().uploadsSeen(model().uploads());
    EXPECT_TRUE(waitFor([&] { return model().statusLine() == AppModel::allSafeText; }));
}

// The settings file is outside input: a record that does not read counts as none, so a damaged
// file hides nothing else and stops nothing.
TEST(CutWrites, ReadBackWholeAndABadRecordReadsAsNone)
{
    // Non-ASCII characters and quotes in a path must survive the JSON round trip, along with all
    // three causes.
    const QList<CutWrite> writes{{QStringLiteral("Docs/Caf\u00e9 \"1\".odt"), CutWrite::Cause::quit},
                                 {QStringLiteral("Film.mov"), CutWrite::Cause::engineStopped},
                                 {QStringLiteral("a/b.bin"), CutWrite::Cause::diskFull}};
    EXPECT_EQ(CutWrites::fromJson(CutWrites::toJson(writes)), writes);
    // Each bad text fails the whole record: empty text, a bare array or object, a record missing
    // its cause or with an unknown one, a non-string path, or files given as an object instead of
    // an array.
    for (const char *bad :
         {"", "[]", "{}", R"({"files":[{"path":"a"}]})", R"({"files":[{"path":"a","cause":"later"}]})",
          R"({"files":[{"path":3,"cause":"quit"}]})", R"({"files":{"path":"a","cause":"quit"}})"}) {
        EXPECT_EQ(CutWrites::fromJson(bad), std::nullopt) << bad;
    }
}

// Files set aside at the engine's start are known to no engine until the rescue has written
// them into the drive.
TEST_F(ModelTest, FilesSetAsideAtTheStartWaitToUploadUntilTheEngineHasUploadedThem)
{
    Access::setSettings(model(), settings);
    supervisor->run(4001);
    Access::followSupervisor(model());
    const QString waiting = QStringLiteral("Uploading 2 files \u2014 1 min left");
    // Two files are set aside and the engine has none queued, so they count as two pending
    // uploads.
    setAsideFiles = 2;
    finish(model().refresh());
    EXPECT_EQ(model().statusLine(), waiting);
    EXPECT_EQ(model().pendingUploads(), 2);
    EXPECT_EQ(model().menuIcon(), QStringLiteral("icloud.and.arrow.up"));
    // Written into the drive: the engine has them queued.
    setAsideFiles = 0;
    // Now the engine queues the same two files, and the line stays at two instead of four.
    nextSnapshot = snapshot(0, 2);
    finish(model().refresh());
    EXPECT_EQ(model().statusLine(), waiting);
    // With none set aside and none queued, all is safe.
    nextSnapshot = snapshot(0, 0);
    finish(model().refresh());
    EXPECT_EQ(model().statusLine(), AppModel::allSafeText);
    EXPECT_EQ(model().pendingUploads(), 0);
}

// The rescue places a file in the drive well before the engine hears of its close and queues
// it: until the engine names it, or its cache shows it uploaded (or gone), it still waits, at
// however many looks.
TEST_F(ModelTest, ARescuedFileWaitsUntilTheEngineNamesItOrHasUploadedIt)
{
    Access::setSettings(model(), settings);
    supervisor->run(4001);
    Access::followSupervisor(model());
    // Builds a snapshot with one transferring row per name, with its first count equal to the
    // number of names.
    const auto transferring = [](std::initializer_list<const char *> names) {
        UploadSnapshot taken = snapshot(qint64(names.size()), 0);
        for (const char *name : names)
            taken.stats.transferring.append(Transferring{.name = QString::fromUtf8(name), .size = 5, .bytes = 1});
        return taken;
    };
    // Adds one transferred row per name to the given snapshot.
    const auto transferred = [](UploadSnapshot taken, std::initializer_list<const char *> names) {
        for (const char *name : names)
            taken.transferred.append(Transferred{.name = QString::fromUtf8(name), .size = 5});
        return taken;
    };
    // The expected line, singular for one file.
    const auto uploading = [](int files) {
        return QStringLiteral("Uploading %1 %2 \u2014 1 min left").arg(files).arg(files == 1 ? "file" : "files");
    };
    setAsideFiles = 3;
    // The rescue of the one old cache folder starts, knowing the three paths it will place, and
    // holds at its gate.
    rescueGate = std::make_shared<Gate>();
    rescuePlaces = {"Docs/a.txt", "b.txt", "c.txt"};
    finish(Access::recoverOldCache(model(), settings, {"drivecrypt{pending-1}"}));
    finish(model().refresh());
    EXPECT_EQ(model().statusLine(), uploading(3));

    // Placed, and their set-aside entries gone; the engine shows nothing yet, at look after look.
    notUploaded = {"Docs/a.txt", "b.txt", "c.txt"};
    // Opening the gate lets the rescue place the files. notUploaded says the engine's cache still
    // holds each of them as written.
    rescueGate->open();
    ASSERT_TRUE(waitFor([&] { return rescues.contains(QStringLiteral("end 4001")); }))
        << "ARescuedFileWaitsUntilTheEngineNamesItOrHasUploadedIt: the rescue did not end";
    setAsideFiles = 0;
    // Three looks pass with the engine silent each time, and the three rescued files keep waiting.
    for (int look = 0; look < 3; ++look) {
        finish(model().refresh());
        EXPECT_EQ(model().statusLine(), uploading(3)) << look;
    }
    // Queued by the engine: counted once, not twice.
    nextSnapshot = snapshot(0, 2);
    finish(model().refresh());
    // With two queued the line stays at three. With four queued it reads four, one more than the
    // rescued files.
    EXPECT_EQ(model().statusLine(), uploading(3));
    nextSnapshot = snapshot(0, 4);
    finish(model().refresh());
    EXPECT_EQ(model().statusLine(), uploading(4)) << "another file of the person's queued too";

    // Named while uploading, then uploaded: the engine's counts hold it from then on.
    nextSnapshot = transferring({"Docs/a.txt"});
    finish(model().refresh());
    // The engine now names a.txt as transferring, and the count stays at three.
    EXPECT_EQ(model().statusLine(), uploading(3));
    nextSnapshot = transferred(transferring({"b.txt"}), {"Docs/a.txt"});
    notUploaded.erase("Docs/a.txt");
    // With a.txt transferred and no longer in notUploaded, and b.txt transferring, two remain:
    // b.txt and c.txt.
    finish(model().refresh());
    EXPECT_EQ(model().statusLine(), uploading(2));
    nextSnapshot = transferred(snapshot(0, 0), {"Docs/a.txt", "b.txt"});
    finish(model().refresh());
    EXPECT_EQ(model().statusLine(), uploading(1)) << "c.txt is not named yet";
    EXPECT_NE(model().statusLine(), AppModel::allSafeText);

    // Uploaded without being named at a look (the engine keeps only its latest transfers), or
    // taken away by the person: the engine's cache no longer holds it as written.
    notUploaded.clear();
    // With no record holding them as written, the rescued files stop waiting.
    finish(model().refresh());
    EXPECT_EQ(model().statusLine(), AppModel::allSafeText);
    EXPECT_EQ(model().pendingUploads(), 0);
}

// A file the rescue could not place waits for no upload: each is a problem row with its path,
// what happened and where the file is kept, and the quit does not ask about it.
TEST_F(ModelTest, AFileTheRescueCouldNotPlaceIsAProblemRowNotAnUpload)
{
    using Cause = CacheRecovery::Unplaced::Cause;
    Access::setSettings(model(), settings);
    supervisor->run(4001);
    Access::followSupervisor(model());
    // The engine reports no uploads, so every row comes from the unplaced files.
    pendingCount = 0;
    const std::string kept = "/home/u/.cache/corvane-drive/vfs/drivecrypt{pending-1}/Drive/";
    // Each cause becomes its own text, ending with where the file is kept. A missing size shows as
    // 0.
    unplacedFiles = {
        {.path = "Reports/q3.txt", .cause = Cause::folderIsFile, .keptAt = kept + "Reports/q3.txt", .size = 14},
        {.path = "a\u00e9.txt", .cause = Cause::nameRefused, .error = "rename failed", .keptAt = kept + "a\u00e9.txt"},
        {.path = "b.bin", .cause = Cause::failed, .error = "Input/output error", .keptAt = kept + "b.bin", .size = 9},
    };
    const QString at = QString::fromStdString(kept);
    const auto problem = [](const QString &text) { return UploadRow::State(UploadRow::Problem{text}); };
    const QList<UploadRow> rows{
        {QStringLiteral("Reports/q3.txt"), QStringLiteral("Reports/q3.txt"), 14,
         problem(QStringLiteral("Couldn't be rescued: a file in the drive has the name of one of its folders. Kept at ")
                 + at + QStringLiteral("Reports/q3.txt"))},
        {QStringLiteral("a\u00e9.txt"), QStringLiteral("a\u00e9.txt"), 0,
         problem(QStringLiteral("Couldn't be rescued: the drive doesn't take its name. Kept at ") + at
                 + QStringLiteral("a\u00e9.txt"))},
        {QStringLiteral("b.bin"), QStringLiteral("b.bin"), 9,
         problem(QStringLiteral("Couldn't be rescued: Input/output error. Kept at ") + at + QStringLiteral("b.bin"))},
    };
    finish(model().refresh());
    EXPECT_EQ(model().uploads(), rows);
    // Unplaced files are not counted as uploads: no pending count and no queued summary. They do
    // count as a problem.
    EXPECT_EQ(model().pendingUploads(), 0);
    EXPECT_EQ(model().queuedSummary(), std::nullopt);
    EXPECT_TRUE(model().hasUploadProblem());
    EXPECT_EQ(model().statusLine(), AppModel::uploadProblemText);
    // Since they wait for no upload, the quit is allowed.
    EXPECT_TRUE(finish(model().freshCanQuit()));

    // Placed by a later rescue, or taken away by the person.
    unplacedFiles.clear();
    // Once the unplaced list is empty, the rows go.
    finish(model().refresh());
    EXPECT_TRUE(model().uploads().isEmpty());
    EXPECT_EQ(model().statusLine(), AppModel::allSafeText);
}

// A file the rescue could not place is tried again once what lies in its way differs from what
// the rescue saw there, and only once no rescue runs; a try that fails again records the drive
// anew and waits for the next change.
TEST_F(ModelTest, AFileTheRescueCouldNotPlaceIsTriedAgainOnceItsWayChanged)
{
    setUpDrive();
    Access::setSettings(model(), settings);
    supervisor->run(4001);
    Access::followSupervisor(model());
    unplacedFiles = {
        {.path = "Reports/q3.txt", .cause = CacheRecovery::Unplaced::Cause::folderIsFile, .look = "a file"}};
    rescueGate = std::make_shared<Gate>();
    // The rescue of one old folder starts and holds at its gate.
    finish(Access::recoverOldCache(model(), settings, {"drivecrypt{pending-1}"}));
    const auto rescuesEnded = [&](int count) {
        return waitFor([&] { return rescues.filter(QStringLiteral("end 4001")).size() == count; });
    };
    finish(model().refresh());
    // What lies in the way now differs from the record, but the rescue is still running, so there
    // is no retry yet.
    inTheWay.set("nothing");
    finish(model().refresh());
    EXPECT_EQ(rescues, QStringList{QStringLiteral("start 4001")}) << "not while the rescue runs";
    rescueGate->open();
    ASSERT_TRUE(rescuesEnded(1)) << "AFileTheRescueCouldNotPlaceIsTriedAgainOnceItsWayChanged: the rescue did not end";
    // With the rescue ended, the next refresh sees the changed way and retries, so a second rescue
    // ends.
    finish(model().refresh());
    ASSERT_TRUE(rescuesEnded(2)) << "AFileTheRescueCouldNotPlaceIsTriedAgainOnceItsWayChanged: not tried again";

    // That try ended without a new record (stopped, say): not tried again for the same one.
    for (int look = 0; look < 2; ++look)
        finish(model().refresh());
    // It failed again, seeing the drive as it is now: nothing to try until that changes.
    unplacedFiles.front().look = "nothing";
    // The record now matches what lies in the way, so these refreshes start nothing.
    for (int look = 0; look < 2; ++look)
        finish(model().refresh());
    settle();
    // The four events are the start and end of the first rescue and of the retry.
    EXPECT_EQ(rescues.size(), 4) << rescues.join(u',').toStdString();
    // A new difference triggers a third rescue.
    inTheWay.set("a folder");
    finish(model().refresh());
    EXPECT_TRUE(rescuesEnded(3)) << "AFileTheRescueCouldNotPlaceIsTriedAgainOnceItsWayChanged: not tried a third time";
}

// The look along an unplaced file's path goes through the mount, which a frozen engine never
// answers: refreshes go on meanwhile, without a second look, and the answer still counts.
TEST_F(ModelTest, ALookThroughAFrozenMountHoldsNoRefresh)
{
    setUpDrive();
    Access::setSettings(model(), settings);
    supervisor->run(4001);
    Access::followSupervisor(model());
    unplacedFiles = {
        {.path = "Reports/q3.txt", .cause = CacheRecovery::Unplaced::Cause::folderIsFile, .look = "a file"}};
    inTheWay.set("nothing");
    // hold blocks the look until release, as a frozen mount would.
    inTheWay.hold();
    // The three refreshes must each finish while the look stays blocked.
    for (int refresh = 0; refresh < 3; ++refresh)
        finish(model().refresh());
    ASSERT_TRUE(waitFor([&] { return inTheWay.looks() == 1; })) << "ALookThroughAFrozenMountHoldsNoRefresh: no look";
    settle();
    // A look that is already running is not started again.
    EXPECT_EQ(inTheWay.looks(), 1) << "one look at a time";
    EXPECT_TRUE(rescues.isEmpty());
    // The held answer, "nothing" against the recorded "a file", still starts the rescue once it is
    // released.
    inTheWay.release();
    EXPECT_TRUE(waitFor([&] { return rescues.filter(QStringLiteral("start 4001")).size() == 1; }))
        << "ALookThroughAFrozenMountHoldsNoRefresh: the answer was dropped";
}

TEST_F(ModelTest, OneChangeSyncPerEngineLaunch)
{
    Access::setSettings(model(), settings);
    supervisor->run(4001);
    // A second reconnect against the same engine port keeps the change sync it already has.
    Access::reconnectChangeSync(model());
    Access::reconnectChangeSync(model());
    // The engine now runs on a new port, so the old change sync is stopped before a new one is
    // made and started.
    supervisor->run(4002);
    Access::reconnectChangeSync(model());
    EXPECT_THAT(*changeSyncEvents,
                ElementsAre(QStringLiteral("make 4001"), QStringLiteral("start 4001"), QStringLiteral("stop 4001"),
                            QStringLiteral("make 4002"), QStringLiteral("start 4002")));
    // While the drive is stopping, a new port gets no change sync.
    Access::setStopping(model(), true);
    supervisor->run(4003);
    Access::reconnectChangeSync(model());
    EXPECT_EQ(changeSyncs.size(), 2u) << "nothing while the drive is stopping";
    Access::setStopping(model(), false);

    // The engine's callbacks: conflicts reach the list, refreshes re-scan the kept folders.
    changeSyncs.back()->conflict(QStringLiteral("x (conflict from Studio).txt"));
    // refreshed triggers a rescan of the kept folders, counted by pinScans.
    changeSyncs.back()->refreshed();
    ASSERT_TRUE(waitFor([&] { return model().conflicts().size() == 1 && pinScans == 1; }));
}

// --- Refresh ---

TEST_F(ModelTest, ARefreshDoesNothingBeforeSetupDuringSignOutOrADriveChange)
{
    supervisor->run(4001);
    Access::setSettings(model(), settings);
    // Each guard puts the model in one state where refresh must do nothing: setup not done, a
    // sign-out step under way, or a drive change.
    const std::vector<std::function<void(bool)>> guards = {
        [&](bool on) { Access::setPhase(model(), on ? phase(Phase::needsSetup) : phase(Phase::running)); },
        [&](bool on) {
            Access::setSignOutStep(model(), on ? std::optional(SignOutStep{SignOutStep::stopping}) : std::nullopt);
        },
        [&](bool on) { Access::setChangingDrive(model(), on); },
    };
    for (const auto &guard : guards) {
        guard(true);
        finish(model().refresh());
        guard(false);
    }
    // None of the three guarded refreshes took a snapshot, made a change sync or posted badges.
    // The next one, with every guard off, takes one snapshot.
    EXPECT_EQ(snapshots, 0);
    EXPECT_TRUE(changeSyncs.empty());
    EXPECT_TRUE(badges.empty());
    finish(model().refresh());
    EXPECT_EQ(snapshots, 1);
}

TEST_F(ModelTest, AFailedSnapshotCountsOnePendingUpload)
{
    struct Row {
        Phase phase;
        SupervisorState::Kind state;
        bool online;
        QString line;
    };
    // The snapshot hook fails because its reply is left unset.
    nextSnapshot = std::nullopt;
    for (const Row &row : std::vector<Row>{
             {phase(Phase::running), SupervisorState::running, true, QStringLiteral("Checking your files\u2026")},
             {phase(Phase::offline), SupervisorState::running, false, QStringLiteral("Waiting for internet")},
         }) {
        supervisor->run(4001);
        Access::setOnline(model(), row.online);
        // Starting from zero shows that the one pending upload comes from the failed read.
        Access::setPending(model(), 0);
        finish(model().refresh());
        EXPECT_EQ(model().phase(), row.phase);
        // A failed read counts as one pending upload, which blocks the quit and shows the checking
        // or waiting line.
        EXPECT_EQ(model().pendingUploads(), 1);
        EXPECT_EQ(model().statusLine(), row.line);
        EXPECT_FALSE(model().canQuit());
    }
}

TEST_F(ModelTest, AKeepReplyOfAnEndedLaunchIsDropped)
{
    Access::setSettings(model(), settings);
    supervisor->run(4001);
    pinsReply.pins = {PinStatus{.path = QStringLiteral("Photos"), .isDir = true, .state = QStringLiteral("done")}};
    // The gate holds the pins reply of the launch on port 4001 while the supervisor moves on to
    // 4002.
    pinsGate = std::make_shared<Gate>();
    QCoro::Task<> late = Access::refreshKept(model(), RCClient(4001, {}, {}));
    ASSERT_TRUE(waitFor([&] { return pinsGate->waiting() == 1; }));
    supervisor->run(4002);
    pinsGate->open();
    finish(std::move(late));
    // The late reply belongs to an ended launch, so it changes no kept items and posts nothing.
    EXPECT_TRUE(model().keptItems().isEmpty());
    EXPECT_TRUE(badges.empty());
    EXPECT_TRUE(keepStates.empty());

    // The current launch's reply is posted: badges every time, the keep state when it changed.
    finish(Access::refreshKept(model(), RCClient(4002, {}, {})));
    // Two identical replies: badges are posted both times, the keep state only the first time,
    // since it did not change.
    finish(Access::refreshKept(model(), RCClient(4002, {}, {})));
    EXPECT_EQ(model().keptItems().size(), 1);
    ASSERT_EQ(badges.size(), 2u);
    EXPECT_TRUE(badges[0].queueKnown());
    EXPECT_EQ(keepStates.size(), 1u);
    EXPECT_EQ(keepStates[0].pins.at(model().mountPath()->toStdString()), std::vector<std::string>{"Photos"});

    // Without pins the badges go out empty, with the queue unknown.
    pinsFail = true;
    // With the pins request failing, the kept items keep their last value, and the badges go out
    // with no pins and the queue unknown.
    finish(Access::refreshKept(model(), RCClient(4002, {}, {})));
    ASSERT_EQ(badges.size(), 3u);
    EXPECT_FALSE(badges[2].queueKnown());
    EXPECT_TRUE(badges[2].pins().empty());
    EXPECT_EQ(model().keptItems().size(), 1);
}

TEST_F(ModelTest, InterleavedRefreshesEachApplyTheirOwnSnapshot)
{
    Access::setSettings(model(), settings);
    supervisor->run(4001);
    snapshotGate = std::make_shared<Gate>();
    QCoro::Task<> first = model().refresh();
    QCoro::Task<> second = model().refresh();
    // Both refreshes wait at the gate before either gets its snapshot, and both then receive
    // snapshot(0, 5).
    ASSERT_TRUE(waitFor([&] { return snapshotGate->waiting() == 2; }));
    nextSnapshot = snapshot(0, 5);
    snapshotGate->open();
    finish(std::move(first));
    finish(std::move(second));
    EXPECT_EQ(model().pendingUploads(), 5);
    // Interleaved refreshes still make only one change sync.
    EXPECT_EQ(changeSyncs.size(), 1u);
}

// --- Loops ---

TEST_F(ModelTest, TheRefreshLoopPollsFasterWhileAWindowIsOpen)
{
    setUpDrive();
    finish(model().launch());
    // The launch's refresh ran once, and without a window the loop waits 10 s between refreshes.
    ASSERT_TRUE(waitFor([&] { return sleeps.waiting(10s) == 1; }));
    EXPECT_EQ(snapshots, 1);

    model().windowOpened();
    // Opening a window refreshes at once, giving the second snapshot.
    ASSERT_TRUE(waitFor([&] { return snapshots == 2; })) << "a window refreshes at once";
    // Releasing the 10 s sleep gives the third refresh, after which the loop waits only 2 s.
    sleeps.releaseOldest(10s);
    ASSERT_TRUE(waitFor([&] { return sleeps.waiting(2s) == 1; }));
    EXPECT_EQ(snapshots, 3);
    model().windowClosed();
    // After the window closes, the pending 2 s sleep ends with the fourth refresh, and the wait
    // goes back to 10 s.
    sleeps.releaseOldest(2s);
    ASSERT_TRUE(waitFor([&] { return sleeps.waiting(10s) == 1; }));
    EXPECT_EQ(snapshots, 4);

    // Shutting down ends both loops: their sleeps are cancelled.
    finish(model().shutdown());
    ASSERT_TRUE(waitFor([&] { return sleeps.waiting(10s) == 0 && sleeps.waiting(24h) == 0; }));
    EXPECT_FALSE(Access::loopsRunning(model()));
}

TEST_F(ModelTest, TheDailyJobWaitsFiveMinutesWhileTheDriveIsDownOrTheJobFails)
{
    setUpDrive();
    supervisor->failWith = SupervisorState::failure(QStringLiteral("down"));
    finish(model().launch());
    // The supervisor failed, so the daily job has no drive to purge and waits 5 min.
    ASSERT_TRUE(waitFor([&] { return sleeps.waiting(5min) == 1; }));
    EXPECT_EQ(purges, 0);

    supervisor->run(4001);
    purgeFails = true;
    sleeps.releaseOldest(5min);
    // The purge now runs but fails. The failure is logged with its detail redacted and retried
    // after another 5 min.
    ASSERT_TRUE(waitFor([&] { return purges == 1 && sleeps.waiting(5min) == 1; }));
    EXPECT_THAT(logs.messages(QStringLiteral("app")),
                ElementsAre(QStringLiteral("Scheduled job failed; retrying in 5 min: <private>")));
    purgeFails = false;
    sleeps.releaseOldest(5min);
    // After a successful purge, the job waits a full day before the next.
    ASSERT_TRUE(waitFor([&] { return purges == 2 && sleeps.waiting(24h) == 1; }));
}

// --- Network ---

TEST_F(ModelTest, ANetworkDropShowsWaitingForInternetAndTheReturnChecksAndRefreshes)
{
    setUpDrive();
    // One upload in progress and two queued, so the icon shows uploading.
    nextSnapshot = snapshot(1, 2);
    finish(model().launch());
    ASSERT_TRUE(waitFor([&] { return sleeps.waiting(10s) == 1; }));
    EXPECT_EQ(model().phase(), phase(Phase::running));
    EXPECT_EQ(model().menuIcon(), QStringLiteral("icloud.and.arrow.up"));
    const int before = snapshots;

    const std::shared_ptr<int> onlineChanges = count(&AppModel::onlineChanged);
    // Going offline refreshes at once.
    network->report(false);
    ASSERT_TRUE(waitFor([&] { return snapshots == before + 1; }));
    EXPECT_FALSE(model().online());
    EXPECT_EQ(model().phase(), phase(Phase::offline));
    EXPECT_EQ(model().statusLine(), QStringLiteral("Waiting for internet"));
    EXPECT_EQ(model().menuIcon(), QStringLiteral("icloud.slash"));
    // The summary counts only the two queued files.
    EXPECT_EQ(model().queuedSummary(), QStringLiteral("2 more files waiting for internet"));

    network->report(false);
    ASSERT_TRUE(waitFor([&] { return snapshots == before + 2; })) << "a repeated report still refreshes";
    // onlineChanged fired only once across the two offline reports.
    EXPECT_EQ(*onlineChanges, 1);

    nextSnapshot = snapshot(0, 0);
    network->report(true);
    ASSERT_TRUE(waitFor([&] { return snapshots == before + 3; }));
    // By the return, the supervisor has recorded three health events over the three reports.
    EXPECT_EQ(supervisor->events.count(QStringLiteral("health")), 3);
    EXPECT_EQ(model().phase(), phase(Phase::running));
    EXPECT_EQ(model().statusLine(), AppModel::allSafeText);
    EXPECT_EQ(*onlineChanges, 2);
}

// --- Quit and stop ---

TEST_F(ModelTest, QuitQuestions)
{
    supervisor->run(4001);
    // An upload count of zero lets the update relaunch go ahead without asking.
    pendingCount = 0;
    int asked = 0;
    const auto confirm = [&] {
        ++asked;
        return false;
    };
    EXPECT_TRUE(finish(model().shouldRelaunchForUpdate(confirm)));
    EXPECT_EQ(asked, 0);
    // An unreadable count calls the confirm function, which declines, and the count is stored as
    // one pending upload.
    pendingCount = std::nullopt;
    EXPECT_FALSE(finish(model().shouldRelaunchForUpdate(confirm)));
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(model().pendingUploads(), 1) << "an unreadable count is one upload";

    // Stopped, or while a stop runs, the stored count answers.
    pendingCount = 0;
    // While stopping, or once stopped, the stored count of one answers instead of the fresh zero.
    Access::setStopping(model(), true);
    EXPECT_FALSE(finish(model().freshCanQuit()));
    Access::setStopping(model(), false);
    supervisor->currentState = {};
    EXPECT_FALSE(finish(model().freshCanQuit()));
}

TEST_F(ModelTest, AFileBeingSavedHoldsTheQuitButIsNoUpload)
{
    Access::setSettings(model(), settings);
    supervisor->run(4001);
    // pending is the engine's upload count and saving the number of files held open for writing.
    // Either one blocks the quit, and any file being saved picks the saving detail.
    const struct {
        qint64 pending;
        qint64 saving;
        bool canQuit;
        QString detail;
    } cases[] = {
        {0, 1, false, AppModel::quitSavingDetail},
        {2, 1, false, AppModel::quitSavingDetail},
        {2, 0, false, AppModel::quitDetail},
        {0, 0, true, AppModel::quitDetail},
    };
    for (const auto &c : cases) {
        pendingCount = c.pending;
        supervisor->setWriting(c.saving);
        EXPECT_EQ(finish(model().freshCanQuit()), c.canQuit) << c.pending << " " << c.saving;
        EXPECT_EQ(model().quitQuestionDetail(), c.detail) << c.pending << " " << c.saving;
        // The engine's own stop waits on the upload count, and would wait for ever on a file
        // merely held open.
        EXPECT_EQ(model().pendingUploads(), c.pending);
    }
}

TEST_F(ModelTest, ShutdownWaitsForAFileBeingSavedWithinItsBound)
{
    Access::setSettings(model(), settings);
    supervisor->run(4001);
    // With one file held open, shutdown parks on its bound before stopping the drive.
    supervisor->setWriting(1);
    QCoro::Task<> shutdown = model().shutdown();
    ASSERT_TRUE(waitFor([&] { return sleeps.waiting(AppModel::shutdownLimit) == 1; }));
    settle();
    EXPECT_FALSE(supervisor->events.contains(QStringLiteral("stop"))) << "the drive stays mounted under the writer";
    // The close wakes the wait: no time passes.
    supervisor->setWriting(0);
    // The close ends the wait without the bound's sleep being released.
    finish(std::move(shutdown));
    EXPECT_EQ(supervisor->events.last(), QStringLiteral("stop"));
    EXPECT_TRUE(logs.messages(QStringLiteral("app")).filter(QStringLiteral("being saved")).isEmpty());
    EXPECT_TRUE(CutWrites::load(*defaults).isEmpty()) << "nothing was cut";

    // A writer that never closes holds the stop no longer than the one shutdown bound, and the
    // change-sync flush runs meanwhile instead of after it.
    supervisor->run(4002);
    // A new engine run with its own change sync, and a writer that stays open.
    Access::reconnectChangeSync(model());
    supervisor->setWriting(1);
    shutdown = model().shutdown();
    ASSERT_TRUE(waitFor([&] { return sleeps.waiting(AppModel::shutdownLimit) == 1; }));
    // Releasing the bound lets the stop go ahead with the writer still open. The flush ran during
    // the wait, the log names the file being saved, and the file is stored as cut by the quit.
    sleeps.release(AppModel::shutdownLimit);
    finish(std::move(shutdown));
    EXPECT_EQ(supervisor->events.count(QStringLiteral("stop")), 2);
    EXPECT_EQ(changeSyncEvents->filter(QStringLiteral("flushed 4002")).size(), 1);
    EXPECT_EQ(logs.messages(QStringLiteral("app")).filter(QStringLiteral("being saved")).size(), 1);
    EXPECT_EQ(CutWrites::load(*defaults), (QList<CutWrite>{{QStringLiteral("Saving 0.bin"), CutWrite::Cause::quit}}))
        << "the file the stop cut is kept for the next start";
}

TEST_F(ModelTest, StoppingTheDriveFlushesChangeSyncWithinFiveSecondsAndNotAtAllOffline)
{
    Access::setSettings(model(), settings);
    // The flush never finishes on its own, so the stop has to rely on its 5 s bound.
    changeSyncFlushHangs = true;
    supervisor->run(4001);
    Access::reconnectChangeSync(model());
    // stopDrive parks after stopping change sync, with the engine still running.
    QCoro::Task<> stop = Access::stopDrive(model(), false);
    // The flush's bound, not the rescue's, which ends as the stop finds no rescue to wait for.
    ASSERT_TRUE(
        waitFor([&] { return changeSyncEvents->contains(QStringLiteral("stop 4001")) && sleeps.waiting(5s) == 1; }));
    EXPECT_TRUE(Access::stopping(model()));
    EXPECT_TRUE(supervisor->events.isEmpty()) << "the engine runs while the note is written";
    sleeps.releaseOldest(5s);
    // Once the bound is released, the engine stops, change sync is dropped, and the stop reports
    // not drained.
    finish(std::move(stop));
    EXPECT_THAT(supervisor->events, ElementsAre(QStringLiteral("stop")));
    EXPECT_EQ(model().changeSync(), nullptr);
    EXPECT_FALSE(Access::stopping(model()));
    EXPECT_FALSE(Access::drained(model()));

    // Offline there is no flush to wait for.
    supervisor->run(4002);
    Access::reconnectChangeSync(model());
    // Offline, nothing flushes, and with zero pending the model counts as drained.
    Access::setOnline(model(), false);
    pendingCount = 0;
    finish(Access::stopDrive(model(), true));
    EXPECT_EQ(changeSyncEvents->filter(QStringLiteral("flushed")).size(), 0);
    EXPECT_EQ(changeSyncEvents->last(), QStringLiteral("stop 4002"));
    EXPECT_TRUE(Access::drained(model())) << "nothing was pending before the stop that waited";
    EXPECT_EQ(sleeps.waiting(5s), 0);

    // A flush that ends in time ends the wait at once.
    changeSyncFlushHangs = false;
    // Back online with a flush that finishes: the flush is recorded and no 5 s sleep is left
    // waiting.
    Access::setOnline(model(), true);
    supervisor->run(4003);
    Access::reconnectChangeSync(model());
    finish(Access::stopDrive(model(), false));
    EXPECT_EQ(changeSyncEvents->last(), QStringLiteral("flushed 4003"));
    EXPECT_EQ(sleeps.waiting(5s), 0);
}

TEST_F(ModelTest, ShutdownStopsEverythingAndClearsTheBadges)
{
    setUpDrive();
    finish(model().launch());
    ASSERT_TRUE(waitFor([&] { return sleeps.waiting(10s) == 1; }));
    // Going offline first makes the shutdown skip the flush.
    Access::setOnline(model(), false);
    badges.clear();
    // Shutdown stops the network watcher, cancels the rescue, stops change sync and the drive, and
    // posts one last badge snapshot that clears the mount.
    finish(model().shutdown());
    EXPECT_EQ(network->stops, 1);
    EXPECT_THAT(rescues, ElementsAre(QStringLiteral("start 4001"), QStringLiteral("cancelled 4001")));
    EXPECT_EQ(changeSyncEvents->last(), QStringLiteral("stop 4001")) << "offline: no flush";
    EXPECT_EQ(supervisor->events.last(), QStringLiteral("stop"));
    ASSERT_EQ(badges.size(), 1u);
    EXPECT_EQ(badges[0].mount(), model().mountPath()->toStdString());
    EXPECT_TRUE(badges[0].pins().empty());
    EXPECT_FALSE(badges[0].queueKnown());
    EXPECT_FALSE(badges[0].online());
    EXPECT_EQ(model().phase(), phase(Phase::running)) << "the phase stays";

    // Before setup there is no mount to clear.
    AppModel fresh(supervisor, secrets, defaults, network, hooks, true, connection);
    // A model with no settings has no mount, so its shutdown posts no badges.
    finish(fresh.shutdown());
    EXPECT_EQ(badges.size(), 1u);
}

TEST_F(ModelTest, ARefreshDuringShutdownStartsNoChangeSyncForTheStoppingEngine)
{
    setUpDrive();
    finish(model().launch());
    ASSERT_EQ(changeSyncs.size(), 1u);
    // The stop gate holds the supervisor's stop, so the engine still runs while change sync is
    // already gone.
    supervisor->stopGate = std::make_shared<Gate>();
    QCoro::Task<> shutdown = model().shutdown();
    ASSERT_TRUE(waitFor([&] { return supervisor->stopGate->waiting() == 1; }));
    // Change sync is gone, the engine still runs: a window opening now refreshes.
    ASSERT_EQ(model().changeSync(), nullptr);
    model().windowOpened();
    // A refresh at this point must not start a change sync for the engine being stopped.
    finish(model().refresh());
    EXPECT_EQ(changeSyncs.size(), 1u) << changeSyncEvents->join(u',').toStdString();
    EXPECT_EQ(model().changeSync(), nullptr);
    supervisor->stopGate->open();
    finish(std::move(shutdown));
    EXPECT_EQ(changeSyncs.size(), 1u);
    EXPECT_EQ(model().changeSync(), nullptr);
}

// --- Rescue ---

TEST_F(ModelTest, TwoStartsLeaveOneRescue)
{
    setUpDrive();
    // One old cache folder, so each engine start begins a rescue.
    cacheFolderNames = {"drivecrypt{a}"};
    finish(model().launch());
    supervisor->nextPort = 4002;
    // Restarting on port 4002 cancels the rescue for 4001 before starting one for 4002.
    finish(Access::restartDrive(model()));
    EXPECT_THAT(
        rescues,
        ElementsAre(QStringLiteral("start 4001"), QStringLiteral("cancelled 4001"), QStringLiteral("start 4002")));
    // restartDrive without settings throws the Keychain text without reading the Keychain.
    AppModel fresh(supervisor, secrets, defaults, network, hooks, true, connection);
    const int loads = secrets->loads;
    try {
        finish(Access::restartDrive(fresh));
        ADD_FAILURE() << "no settings";
    } catch (const AppModelError &error) {
        EXPECT_EQ(error.message, AppModel::keysUnreadableText);
    }
    // The keychain load count did not move.
    EXPECT_EQ(secrets->loads, loads);
}

TEST_F(ModelTest, ReconnectOnlyAfterAnEject)
{
    supervisor->run(4001);
    // Without an eject, reconnect does nothing: no supervisor event and no refresh.
    finish(model().reconnect());
    EXPECT_TRUE(supervisor->events.isEmpty());
    EXPECT_EQ(snapshots, 0);
    supervisor->ejected = true;
    Access::followSupervisor(model());
    // After an eject, reconnect sends the reconnect event, refreshes once and clears the eject.
    finish(model().reconnect());
    EXPECT_THAT(supervisor->events, ElementsAre(QStringLiteral("reconnect")));
    EXPECT_EQ(snapshots, 1);
    EXPECT_FALSE(model().isEjected());
}

} // namespace AppModelTest
