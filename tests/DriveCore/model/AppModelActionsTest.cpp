// The app model's user actions over a fake supervisor, fake hooks and manual sleeps, each
// called as its window calls it: Keep on this machine and the plug-in's requests, Recently
// Deleted and conflicts, usage figures, copy-all, settings, storage keys and setup, sign-out.
#include "AppModelFixture.h"
#include "support/SignOutStepPrinter.h"

#include "DriveCore/engine/DriveLayout.h"
#include "DriveCore/keys/OrganisePending.h"
#include "DriveCore/keys/RecoveryKit.h"
#include "DriveCore/keys/SetupState.h"
#include "DriveCore/mount/FSKitMount.h"
#include "DriveCore/mount/MountFolder.h"
#include "DriveCore/support/AppModelError.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <gmock/gmock.h>

using namespace DriveCore;
using namespace std::chrono_literals;
using Access = DriveCore::AppModelTestAccess;
using Phase = DriveCore::AppModelPhase;
using ::testing::ElementsAre;

namespace AppModelTest {

namespace {

// The text of what an action threw; "" when it did not throw.
template<typename T>
QString thrown(const std::function<T()> &action)
{
    // Only an AppModelError comes back as its bare message. Any other std::exception gets the
    // "other: " prefix, so a test can tell the model's own texts from engine or library failures.
    // The failed-listing test checks that prefix with startsWith.
    try {
        action();
    } catch (const AppModelError &error) {
        return error.message;
    } catch (const std::exception &error) {
        return QStringLiteral("other: ") + QString::fromUtf8(error.what());
    }
    // This point is reached only when the action returned normally. For a non-void T the returned
    // value is discarded, because the tests only compare the text.
    return {};
}

// Builds a finished pin: one file of 10 bytes, all of it done. Two calls with the same path
// compare equal, so a test can check keptItems against pinsReply.pins directly.
PinStatus pin(const QString &path, bool isDir = false)
{
    return PinStatus{.path = path,
                     .isDir = isDir,
                     .files = 1,
                     .filesDone = 1,
                     .bytes = 10,
                     .bytesDone = 10,
                     .state = QStringLiteral("done")};
}

// The id's first slash-separated section is the folder the deletion landed in, and originalPath is
// everything after it. An id "X/Docs/Old/b.txt" gives "Docs/Old/b.txt", because section with no
// end index runs to the last section.
DeletedItem item(const QString &id, qint64 size = 10)
{
    return DeletedItem{.id = id,
                       .originalPath = id.section(u'/', 1),
                       .deletedOn = QDateTime(QDate(2026, 3, 1), QTime()),
                       .size = size};
}

// A change-sync engine that keeps the folders it was told of.
class NotingChangeSync : public FakeChangeSync {
public:
    // noteLocalChange appends every folder list it is given, in call order. A test can then
    // compare noted with the folders the model reported, including an empty string for the drive's
    // top folder.
    NotingChangeSync() : FakeChangeSync(0, std::make_shared<QStringList>()) {}
    void noteLocalChange(const QStringList &dirs) override { noted.append(dirs); }
    QStringList noted;
};

// The model over fakes with the action hooks scripted and noted.
class ActionsTest : public ModelTest {
protected:
    // Each hook reads the fixture's fields when it runs, not when it is set. A test changes the
    // engine's answer by assigning a field before the action, which is how the table-driven tests
    // vary behaviour row by row.
    ActionsTest()
    {
        // The model's clock is the clock field. Staleness rules are therefore tested by adding
        // seconds to it rather than by waiting in real time.
        hooks.now = [this] { return clock; };
        // Each call returns the front count and drops it only while more than one remain. {3, 3,
        // 2, 0} yields 3, 3, 2, then 0 for every later call. An empty deque throws as a failed
        // stats call.
        hooks.pendingUploads = [this](RCClient, CancelToken) -> QCoro::Task<qint64> {
            ++pendingAsks;
            // When set, the gate holds the count until it is opened. This keeps a sign-out inside
            // its first count, before it has reported any step.
            if (const std::shared_ptr<Gate> gate = pendingGate)
                co_await gate->wait();
            if (pendingCounts.empty())
                throw RCError(QStringLiteral("vfs/stats"), 500, QStringLiteral("failed"));
            const qint64 count = pendingCounts.front();
            if (pendingCounts.size() > 1)
                pendingCounts.pop_front();
            co_return count;
        };
        // Without a trash value the statistics read fails. refreshDeleted treats that failure as
        // no error, as the failed-listing test shows through the checking message.
        hooks.trashStats = [this](RCClient, CancelToken) -> QCoro::Task<TrashStats> {
            ++statsAsks;
            if (!trash)
                throw RCError(QStringLiteral("vfs/stats"), 500, QStringLiteral("failed"));
            co_return TrashStats(*trash);
        };
        // Counts the listings and records the mount the model asked about. The cancel check after
        // the gate lets a listing held there end as cancelled.
        hooks.listDeleted = [this](RCClient, QString mount, CancelToken token) -> QCoro::Task<QList<DeletedItem>> {
            ++listings;
            listedMount = mount;
            if (const std::shared_ptr<Gate> gate = listGate)
                co_await gate->wait();
            checkCancelled(token);
            if (listFails)
                throw RCError(QStringLiteral("operations/list"), 500, QStringLiteral("failed"));
            // The listing is copied after the gate opens, so the model receives the list as it
            // stands then, not as it stood when it asked.
            co_return QList<DeletedItem>(listing);
        };
        // Notes the id and answers with the item's original path. The restore test expects change
        // sync to be told that path's folder: empty for a top-level item.
        hooks.restore = [this](RCClient, QString, DeletedItem restored, CancelToken) -> QCoro::Task<QString> {
            calls.append(QStringLiteral("restore ") + restored.id);
            co_return restored.originalPath;
        };
        hooks.deleteNow = [this](RCClient, DeletedItem gone, CancelToken) -> QCoro::Task<> {
            calls.append(QStringLiteral("delete ") + gone.id);
            co_return;
        };
        hooks.emptyTrash = [this](RCClient, CancelToken) -> QCoro::Task<> {
            calls.append(QStringLiteral("empty"));
            co_return;
        };
        // Notes the conflict's copy path. With no outcome set the call fails, which must leave the
        // conflict in the model's list.
        hooks.resolveConflict = [this](RCClient, std::optional<QString>, DriveConflict conflict, ConflictChoice,
                                       CancelToken) -> QCoro::Task<ConflictOutcome> {
            calls.append(QStringLiteral("resolve ") + conflict.copy);
            if (!outcome)
                throw RCError(QStringLiteral("operations/movefile"), 500, QStringLiteral("failed"));
            co_return ConflictOutcome(*outcome);
        };
        // Notes the paths joined by commas, as they reach the engine relative to the mount. With
        // no pinResult it fails with pinRefusal's status and text, so the model's choice of alert
        // can be tested for each refusal.
        hooks.pin = [this](RCClient, QStringList paths, CancelToken) -> QCoro::Task<PinResult> {
            calls.append(QStringLiteral("pin ") + paths.join(u','));
            if (!pinResult)
                throw RCError(QStringLiteral("vfs/pin"), pinRefusal.first, pinRefusal.second);
            co_return PinResult(*pinResult);
        };
        hooks.unpin = [this](RCClient, QStringList paths, CancelToken) -> QCoro::Task<> {
            calls.append(QStringLiteral("unpin ") + paths.join(u','));
            if (unpinFails)
                throw RCError(QStringLiteral("vfs/unpin"), 500, QStringLiteral("failed"));
            co_return;
        };
        // Unlike the other hooks this one is synchronous. A failure throws std::runtime_error,
        // whose what() text the model logs after "Start at login failed: ".
        hooks.setLoginItem = [this](bool on) {
            calls.append(on ? QStringLiteral("login on") : QStringLiteral("login off"));
            if (loginFails)
                throw std::runtime_error("autostart folder not writable");
        };
        hooks.freeDiskBytes = [this] { return freeBytes; };
        // Only notes the name, so the rename tests can check that the destination is checked
        // before the mount is awaited.
        hooks.checkMountDestination = [this](QString name, CancelToken) -> QCoro::Task<> {
            calls.append(QStringLiteral("check ") + name);
            co_return;
        };
        // A name listed in mountNeverComes throws MountFolder::Problem, as a mount that never
        // appears. A rename reacts by going back to the old name.
        hooks.waitForMount = [this](QString name, CancelToken) -> QCoro::Task<> {
            calls.append(QStringLiteral("wait ") + name);
            if (mountNeverComes.contains(name))
                throw MountFolder::Problem(
                    QStringLiteral("The drive didn't appear in the file manager. Try reconnecting it."));
            co_return;
        };
        // With verifies false the check throws the model's own error type, so the replace-keys
        // test sees its text unprefixed.
        hooks.verifyStorage = [this](StorageSecrets, QString, CancelToken) -> QCoro::Task<> {
            calls.append(QStringLiteral("verify"));
            if (!verifies)
                throw AppModelError(QStringLiteral("Your passphrase doesn't open the drive in that storage."));
            co_return;
        };
        // Cache and backing folders are per device id, so settings with another device get other
        // folders. Logs and keep are shared. The mount folder comes from DriveLayout for the
        // drive's name.
        hooks.localData = [this](const DriveSettings &settings) {
            return DriveLocalData{
                .cache = home.filePath(QStringLiteral("data/CorvaneDrive/Cache/")
                                       + settings.deviceID.toString(QUuid::WithoutBraces)),
                .logs = home.filePath(QStringLiteral("state/CorvaneDrive")),
                .keep = home.filePath(QStringLiteral("data/CorvaneDrive/Keep")),
                .mountFolder = DriveLayout::mountPath(settings.driveName),
                .backing = home.filePath(QStringLiteral("data/CorvaneDrive/Backing/")
                                         + settings.deviceID.toString(QUuid::WithoutBraces)),
            };
        };
        // Reports 5 of 20 bytes before anything else, so a running copy has progress to show while
        // it waits at the gate. After the gate a cancel ends it, and copyFails makes it fail as
        // offline.
        hooks.copyAll = [this](StorageSecrets, QString, QString target,
                               std::function<void(const CopyProgress &)> progress, CancelToken token) -> QCoro::Task<> {
            calls.append(QStringLiteral("copy ") + target);
            progress(CopyProgress{.bytesDone = 5, .bytesTotal = 20});
            if (const std::shared_ptr<Gate> gate = copyGate)
                co_await gate->wait();
            checkCancelled(token);
            if (copyFails)
                throw ConnectionError(ConnectionError::offline);
        };
        // A fixed size, so the copy test can check that driveSize passes the hook's answer
        // through.
        hooks.driveSize = [](StorageSecrets, QString, CancelToken) -> QCoro::Task<qint64> { co_return 1234; };
    }

    // A drive set up and running on port 4001.
    void launched()
    {
        // Saves settings and keys, then launches. The assertion stops the test at once if the
        // drive did not reach running.
        setUpDrive();
        finish(model().launch());
        ASSERT_EQ(model().phase(), Phase{Phase::running});
    }

    // A fixed start, so a listing's age depends only on the seconds a test adds.
    QDateTime clock = QDateTime(QDate(2026, 3, 4), QTime(12, 0));
    // A single zero: every upload count answers 0 until a test sets other counts.
    std::deque<qint64> pendingCounts{0};
    std::shared_ptr<Gate> pendingGate;
    int pendingAsks = 0;
    // Nothing pending or failing, so statistics reads succeed and ask for no reload.
    std::optional<TrashStats> trash = TrashStats{.pending = 0, .failing = 0};
    int statsAsks = 0;
    QList<DeletedItem> listing;
    std::shared_ptr<Gate> listGate;
    bool listFails = false;
    int listings = 0;
    QString listedMount;
    // Resolving succeeds by default; a test resets outcome to make it fail.
    std::optional<ConflictOutcome> outcome = ConflictOutcome::keptBoth();
    // An empty PinResult stands for a pin that was added, as the keep table's "added" row shows.
    std::optional<PinResult> pinResult = PinResult{};
    // The status and message the engine refuses a pin with while there is no result.
    std::pair<int, QString> pinRefusal;
    bool unpinFails = false;
    bool loginFails = false;
    // 100 GB free. The cache test's limit of 80 GB is derived from this figure.
    qint64 freeBytes = 100'000'000'000;
    // Drive names whose mount never appears when awaited.
    QStringList mountNeverComes;
    bool verifies = true;
    std::shared_ptr<Gate> copyGate;
    bool copyFails = false;
    // Every acting hook appends one line here in call order. Tests check both what ran and that
    // nothing ran when an action was refused.
    QStringList calls;
};

} // namespace

// --- Keep on this machine ---

TEST_F(ActionsTest, AKeepRequestPinsWhatLiesInsideTheDriveAndPostsTheNewKeepStateOnce)
{
    // The mount path is read after launch, so the request can name files inside and outside it.
    launched();
    const QString mount = *model().mountPath();
    pinsReply.pins = {pin(QStringLiteral("a.txt")), pin(QStringLiteral("Docs"), true)};
    keepStates.clear();
    badges.clear();
    // Two paths lie inside the mount and one outside it. Only the inside ones reach the pin hook,
    // made relative to the mount.
    finish(model().handle(KeepShared::KeepRequest{KeepShared::KeepRequest::Action::keep,
                                                  {(mount + QStringLiteral("/a.txt")).toStdString(),
                                                   (mount + QStringLiteral("/Docs")).toStdString(),
                                                   home.filePath(QStringLiteral("elsewhere.txt")).toStdString()}}));
    // Both inside paths go in one pin call, joined as "a.txt,Docs". The outside file is dropped
    // without an error.
    EXPECT_EQ(calls, QStringList{QStringLiteral("pin a.txt,Docs")});
    // The keep state is posted once, with the mount and its pins in the order the engine reported
    // them.
    ASSERT_EQ(keepStates.size(), 1u);
    EXPECT_EQ(keepStates[0].mounts, std::vector<std::string>{mount.toStdString()});
    EXPECT_EQ(keepStates[0].pins.at(mount.toStdString()), (std::vector<std::string>{"a.txt", "Docs"}));
    EXPECT_EQ(model().keptItems(), pinsReply.pins);
    // Each pin read renews the badges once.
    EXPECT_EQ(badges.size(), 1u);

    // The same pins again: badges renewed, the keep state not posted again.
    finish(model().refresh());
    // The pins are unchanged, so only the badges are renewed and no state is posted again.
    EXPECT_EQ(keepStates.size(), 1u);
    EXPECT_EQ(badges.size(), 2u);

    // The plug-in says hello: it gets the state it may have missed.
    model().keepAddOnSaidHello();
    // A hello reposts the last state as it is, even though nothing changed since.
    ASSERT_EQ(keepStates.size(), 2u);
    EXPECT_EQ(keepStates[1], keepStates[0]);
}

TEST_F(ActionsTest, FailedKeepsAndRemovesAlertAndStillReReadThePins)
{
    launched();
    const QString mount = *model().mountPath();
    struct Row {
        const char *name;
        std::optional<PinResult> pinResult;
        std::pair<int, QString> pinRefusal = {};
        bool unpinFails;
        bool remove;
        std::optional<QString> alert;
    };
    // Each row sets what the engine answers. Every row must still cause one new pin read, whether
    // the keep or remove succeeded or failed.
    const std::vector<Row> table = {
        {.name = "pin cannot reach the storage",
         .pinResult = std::nullopt,
         .pinRefusal = {500,
                        QStringLiteral("vfs cache: download failed: dial tcp: lookup bucket.example: no such host")},
         .unpinFails = false,
         .remove = false,
         .alert = AppModel::keepFailedText},
        // An engine without the call (Debian's rclone), whatever the connection.
        {.name = "pin refused",
         .pinResult = std::nullopt,
         .pinRefusal = {404, QStringLiteral("couldn't find method \"vfs/pin\"")},
         .unpinFails = false,
         .remove = false,
         .alert = AppModel::keepUnsupportedText},
        // Any other refusal: what failed and what to do, the engine's words in the log.
        {.name = "pin refused otherwise",
         .pinResult = std::nullopt,
         .pinRefusal = {500, QStringLiteral("vfs/pin: \"a.txt\": file does not exist")},
         .unpinFails = false,
         .remove = false,
         .alert = AppModel::keepRefusedText},
        {.name = "no room",
         .pinResult =
             PinResult{.kind = PinResult::Kind::notEnoughSpace, .needed = 5'000'000'000, .free = 1'000'000'000},
         .unpinFails = false,
         .remove = false,
         .alert = KeepOnMac::notEnoughSpaceText(5'000'000'000, 1'000'000'000)},
        {.name = "added", .pinResult = PinResult{}, .unpinFails = false, .remove = false, .alert = std::nullopt},
        {.name = "unpin fails",
         .pinResult = PinResult{},
         .unpinFails = true,
         .remove = true,
         .alert = AppModel::removeKeptFailedText},
    };
    for (const Row &row : table) {
        pinResult = row.pinResult;
        pinRefusal = row.pinRefusal;
        unpinFails = row.unpinFails;
        // Dismissing first clears the previous row's alert. Without it, the "added" row could not
        // show that a success sets no alert.
        model().dismissKeepAlert();
        const size_t before = badges.size();
        // The remove row goes through removeKept with a path relative to the drive. The others go
        // through keep with a full path under the mount.
        if (row.remove)
            finish(model().removeKept({QStringLiteral("a.txt")}));
        else
            finish(model().keep({mount + QStringLiteral("/a.txt")}));
        // A refusal's alert is chosen from its status and text: 404 with a missing method, a
        // failure to reach storage, or any other. The engine's own words are logged and not shown
        // in the alert.
        EXPECT_EQ(model().keepAlert(), row.alert) << row.name;
        EXPECT_EQ(badges.size(), before + 1) << row.name << ": the pins are read again";
    }
    // The person reads what it means; the engine's words are in the log.
    EXPECT_EQ(logs.messages(QStringLiteral("app"))
                  .filter(QStringLiteral("rclone rc vfs/pin failed (HTTP 404): couldn't find method \"vfs/pin\""))
                  .size(),
              1)
        << logs.messages(QStringLiteral("app")).join(u'\n').toStdString();
    // notified counts keepAlertChanged from here on. The last row left an alert, so the first
    // dismissal clears it and emits; the second finds none.
    const auto notified = count(&AppModel::keepAlertChanged);
    model().dismissKeepAlert();
    model().dismissKeepAlert();
    EXPECT_EQ(*notified, 1) << "a second dismissal notifies nobody";
}

TEST_F(ActionsTest, KeepAndRemoveDoNothingWhileTheDriveIsDownOrBeforeSetup)
{
    // Before setup: no mount.
    finish(model().handle(KeepShared::KeepRequest{KeepShared::KeepRequest::Action::remove, {"/x/Mounts/D/a.txt"}}));
    // The remove request above came before any setup, with no mount to match it against.
    launched();
    // The state is restarting while the client is left as it was. Keep and remove must still treat
    // the drive as down.
    supervisor->currentState = SupervisorState{SupervisorState::restarting, {}};
    finish(model().handle(KeepShared::KeepRequest{KeepShared::KeepRequest::Action::keep,
                                                  {(*model().mountPath() + QStringLiteral("/a.txt")).toStdString()}}));
    finish(model().removeKept({QStringLiteral("a.txt")}));
    // Neither the request before setup nor the two while restarting reached a hook.
    EXPECT_TRUE(calls.isEmpty()) << calls.join(u',').toStdString();
    // A refused action on a down drive raises no alert either.
    EXPECT_EQ(model().keepAlert(), std::nullopt);
}

TEST_F(ActionsTest, APinsReplyIsDroppedWhenTheLaunchTheDriveOrTheSignOutChangedMeanwhile)
{
    struct Row {
        const char *change;
        std::function<void()> apply;
    };
    // Each row makes a change between the start of a pin read and its reply: a new port, settings
    // with another device id, or a sign-out step.
    const std::vector<Row> table = {
        {"engine restarted", [this] { this->supervisor->run(4002); }},
        {"another drive",
         [this] {
             DriveSettings other = this->settings;
             other.deviceID = QUuid::createUuid();
             Access::setSettings(this->model(), other);
         }},
        {"sign-out under way", [this] { Access::setSignOutStep(this->model(), SignOutStep::waiting(1)); }},
    };
    for (const Row &row : table) {
        SCOPED_TRACE(row.change);
        *supervisor = FakeSupervisor();
        Access::setSignOutStep(model(), std::nullopt);
        pinsReply.pins.clear();
        launched();
        // The late pin is named after its row, so a failure shows which change was missed.
        const PinStatus late = pin(QStringLiteral("late for ") + QString::fromLatin1(row.change));
        pinsReply.pins = {late};
        pinsGate = std::make_shared<Gate>();
        keepStates.clear();
        // refreshKept starts with this launch's client. The change is applied while its reply
        // waits at the gate.
        QCoro::Task<> refreshing = model().refreshKept(*supervisor->client);
        row.apply();
        pinsGate->open();
        finish(std::move(refreshing));
        pinsGate.reset();
        // The reply belongs to a launch, drive or state that no longer holds. Neither the kept
        // list nor the plug-in's keep state may change.
        EXPECT_FALSE(model().keptItems().contains(late));
        EXPECT_TRUE(keepStates.empty());
    }
}

// --- Recently Deleted ---

TEST_F(ActionsTest, TheListingIsReadWhenOwedStaleOrFromAnotherLaunchAndOtherwiseOnlyTheStatistics)
{
    launched();
    listing = {item(QStringLiteral("2026-03-01/a.txt"))};
    // The first read, with nothing shown yet, must list.
    finish(model().refreshDeleted(false));
    EXPECT_EQ(listings, 1) << "nothing shown yet";
    EXPECT_EQ(listedMount, *model().mountPath());
    EXPECT_EQ(model().deleted(), listing);

    struct Step {
        const char *what;
        std::function<void()> before;
        bool reloads;
    };
    // The steps run in order on shared state. 60 s after the listing there is no reload, and 120 s
    // after it there is one, so the stale limit lies above 60 s and at most 120 s. A new port
    // reloads even a fresh list. Pending rising from 0 to 3 does not reload, but falling from 3 to
    // 1 does.
    const std::vector<Step> steps = {
        {"60 s later", [this] { this->clock = this->clock.addSecs(60); }, false},
        {"120 s after the listing", [this] { this->clock = this->clock.addSecs(60); }, true},
        {"the engine on a new port", [this] { this->supervisor->run(4002); }, true},
        {"moves landed", [this] { this->trash = TrashStats{.pending = 3}; }, false},
        {"pending from 3 to 1", [this] { this->trash = TrashStats{.pending = 1}; }, true},
        {"nothing new", [] {}, false},
    };
    for (const Step &step : steps) {
        step.before();
        const int before = listings;
        const int statsBefore = statsAsks;
        finish(model().refreshDeleted(false));
        EXPECT_EQ(listings - before, step.reloads ? 1 : 0) << step.what;
        // Every call reads the statistics once, whether or not it also lists.
        EXPECT_EQ(statsAsks - statsBefore, 1) << step.what;
    }
    // The model keeps the last statistics read, here from the "pending from 3 to 1" step.
    EXPECT_EQ(model().deletedTrashStats(), (TrashStats{.pending = 1}));
}

TEST_F(ActionsTest, AFailedListingWaitsTenSecondsUnlessForced)
{
    launched();
    listFails = true;
    // The listing's failure reaches the caller as an engine error, not as one of the model's
    // texts.
    EXPECT_TRUE(thrown<void>([&] { finish(model().refreshDeleted(false)); }).startsWith(QStringLiteral("other: ")));
    listFails = false;
    clock = clock.addSecs(5);
    // 5 s after the failure a plain refresh reads only the statistics.
    finish(model().refreshDeleted(false));
    EXPECT_EQ(listings, 1) << "5 s later only the statistics";
    // A forced refresh lists however recent the failure. That makes listings 2, and the failed one
    // was 1.
    finish(model().refreshDeleted(true));
    EXPECT_EQ(listings, 2) << "forced";
    listFails = true;
    // This forced listing fails too, which restarts the wait.
    EXPECT_FALSE(thrown<void>([&] { finish(model().refreshDeleted(true)); }).isEmpty());
    listFails = false;
    clock = clock.addSecs(11);
    // 11 s after that failure the wait has passed, and a plain refresh lists again as the fourth
    // listing.
    finish(model().refreshDeleted(false));
    EXPECT_EQ(listings, 4) << "11 s later it reloads";

    // A failing statistics read is no error: the message says it is still checking.
    trash.reset();
    // With no statistics the message falls back to a checking text rather than an error.
    finish(model().refreshDeleted(false));
    EXPECT_EQ(model().trashMoveMessage(), QStringLiteral("Checking deleted files\u2026"));
}

TEST_F(ActionsTest, AListingBegunBeforeADeleteIsDroppedAndTheListStaysOwed)
{
    launched();
    const DeletedItem a = item(QStringLiteral("2026-03-01/a.txt"));
    const DeletedItem b = item(QStringLiteral("2026-03-01/b.txt"));
    listing = {a, b};
    // The first forced refresh shows a and b.
    finish(model().refreshDeleted(true));
    listGate = std::make_shared<Gate>();
    // This refresh begins before the delete, and its listing will still contain a.
    QCoro::Task<> refreshing = model().refreshDeleted(true);
    ASSERT_TRUE(waitFor([&] { return listGate->waiting() == 1; }));
    // A second refresh while one runs returns at once, asking nothing.
    const int asked = statsAsks;
    // A second refresh while one runs returns at once: the statistics count stays the same.
    finish(model().refreshDeleted(true));
    EXPECT_EQ(statsAsks, asked);

    // The delete happens while the earlier listing waits at its gate.
    finish(model().deleteNow(a));
    listGate->open();
    finish(std::move(refreshing));
    // The late listing, which still held a, is dropped. The shown list is the one the delete left.
    EXPECT_EQ(model().deleted(), QList<DeletedItem>{b}) << "the deleted item stays gone";
    listGate.reset();
    // The dropped listing stays owed, so a plain refresh lists without the clock moving. Listings
    // are 1, then 2 (dropped), then 3.
    finish(model().refreshDeleted(false));
    EXPECT_EQ(listings, 3) << "still owed";
    EXPECT_EQ(calls, QStringList{QStringLiteral("delete 2026-03-01/a.txt")});
}

TEST_F(ActionsTest, RestoreDeleteAndEmptyChangeTheListAndTellOtherMachines)
{
    launched();
    const auto changeSync = std::make_shared<NotingChangeSync>();
    // The noting engine replaces the model's change sync, so restores can be checked against the
    // folders it was told.
    Access::setChangeSync(model(), changeSync);
    const DeletedItem top = item(QStringLiteral("2026-03-01/a.txt"));
    const DeletedItem deep = item(QStringLiteral("2026-03-01/Docs/Old/b.txt"));
    // Three items: two are restored and the third is left for the emptying.
    Access::setDeleted(model(), {top, deep, item(QStringLiteral("2026-03-01/c.txt"))});
    const int revision = Access::deletedRevision(model());
    finish(model().restore(top));
    finish(model().restore(deep));
    // A top-level item notes an empty folder and a deep one its parent folder, in restore order.
    EXPECT_EQ(changeSync->noted, (QStringList{QString(), QStringLiteral("Docs/Old")}));
    EXPECT_EQ(model().deleted().size(), 1);
    finish(model().emptyRecentlyDeleted());
    EXPECT_TRUE(model().deleted().isEmpty());
    // Each change advances the revision by one: two restores and one emptying make three.
    EXPECT_EQ(Access::deletedRevision(model()), revision + 3);
    // After emptying, the footer reports 0 GB.
    EXPECT_EQ(model().trashFooter(), QStringLiteral("Recently Deleted is using 0 GB"));

    // A starting engine counts as not connected. Deleting and refreshing both fail with the
    // model's own text.
    supervisor->currentState = SupervisorState{SupervisorState::starting, {}};
    EXPECT_EQ(thrown<void>([&] { finish(model().deleteNow(top)); }), AppModel::notConnectedText);
    EXPECT_EQ(thrown<void>([&] { finish(model().refreshDeleted(false)); }), AppModel::notConnectedText);
}

TEST_F(ActionsTest, ResolvingAConflictTurnsTheOutcomeIntoTheWindowsNotice)
{
    launched();
    const auto changeSync = std::make_shared<NotingChangeSync>();
    Access::setChangeSync(model(), changeSync);
    const DriveConflict conflict{QStringLiteral("Docs/plan.txt"), QStringLiteral("Docs/plan (conflict from Mac).txt"),
                                 QStringLiteral("Mac")};
    // With no conflict waiting, resolving returns no notice.
    EXPECT_EQ(finish(model().resolveConflict(ConflictChoice::keepThisMac)), std::nullopt) << "none waits";

    struct Row {
        std::optional<ConflictOutcome> outcome;
        std::optional<QString> notice;
    };
    // Each outcome maps to a notice, or to none for a resolved one.
    const std::vector<Row> table = {
        {ConflictOutcome::alreadySortedOut(), QStringLiteral("This was already sorted out.")},
        {ConflictOutcome::occupied(),
         QStringLiteral("\u201Cplan.txt\u201D changed again while you were choosing, so both versions were kept.")},
        {ConflictOutcome::resolved(QStringLiteral("Docs")), std::nullopt},
    };
    for (const Row &row : table) {
        // The conflict is put back before each row, so every row resolves exactly one.
        Access::setConflicts(model(), {conflict});
        outcome = row.outcome;
        // Whatever the outcome, the conflict leaves the list.
        EXPECT_EQ(finish(model().resolveConflict(ConflictChoice::keepOther)), row.notice);
        EXPECT_TRUE(model().conflicts().isEmpty());
    }
    // Only the resolved outcome tells change sync, naming the folder the resolve returned.
    EXPECT_EQ(changeSync->noted, QStringList{QStringLiteral("Docs")});

    // A failed resolve keeps the conflict; keeping both needs no connection.
    Access::setConflicts(model(), {conflict});
    // With no outcome the resolve hook throws, so the conflict must stay listed.
    outcome.reset();
    EXPECT_FALSE(thrown<std::optional<QString>>([&] {
                     return finish(model().resolveConflict(ConflictChoice::keepOther));
                 }).isEmpty());
    EXPECT_EQ(model().conflicts().size(), 1);
    // With the engine stopped and no client, keepBoth calls no hook and still clears the conflict.
    supervisor->currentState = SupervisorState{SupervisorState::stopped, {}};
    supervisor->client.reset();
    calls.clear();
    EXPECT_EQ(finish(model().resolveConflict(ConflictChoice::keepBoth)), std::nullopt);
    EXPECT_TRUE(model().conflicts().isEmpty());
    EXPECT_TRUE(calls.isEmpty());
}

// --- Usage figures ---

TEST_F(ActionsTest, CloudflareFiguresNeedKeysATokenAndR2StorageButNoRunningDrive)
{
    // The drive is set up but not launched.
    setUpDrive();
    int sent = 0;
    int status = 403;
    // The fake counts what is sent and answers an empty JSON object with the current status.
    const HTTPSend send = [&](HTTPRequest, CancelToken) -> QCoro::Task<HTTPResponse> {
        ++sent;
        co_return HTTPResponse{.body = "{}", .status = status};
    };
    // Storage usage needs a running drive, unlike the other usage figures.
    EXPECT_EQ(thrown<StorageUsage>([&] { return finish(model().loadStorageUsage()); }), AppModel::notConnectedText);
    // Without a token the figures are skipped rather than failed, and nothing is sent.
    EXPECT_EQ(finish(model().loadCloudflareUsage(send)), std::nullopt) << "no token";
    secrets->cloudflareKey = QStringLiteral("token");
    // A token over storage that is not R2 is also skipped.
    EXPECT_EQ(finish(model().loadCloudflareUsage(send)), std::nullopt) << "not R2";
    EXPECT_EQ(sent, 0);

    // With an R2 endpoint and a token a request is sent. A 403 turns into instructions for the
    // missing permission.
    secrets->keys->first.endpoint = QStringLiteral("https://0123456789abcdef0123456789abcdef.r2.cloudflarestorage.com");
    EXPECT_EQ(
        thrown<std::optional<R2MonthUsage>>([&] { return finish(model().loadCloudflareUsage(send)); }),
        QStringLiteral("Your Cloudflare API token can't read usage yet. In Cloudflare \u2192 Manage Account \u2192 "
                       "Account API Tokens, edit the token, add the permission Account \u00B7 Account Analytics "
                       "\u00B7 Read, and save. Then press Refresh."));
    // Any other failing status gives its reason phrase in the model's text.
    status = 500;
    EXPECT_EQ(thrown<std::optional<R2MonthUsage>>([&] { return finish(model().loadCloudflareUsage(send)); }),
              QStringLiteral("Cloudflare didn't give the usage figures: Internal Server Error"));
    // Without keys the figures are skipped again, whatever token is held.
    secrets->keys.reset();
    EXPECT_EQ(finish(model().loadCloudflareUsage(send)), std::nullopt) << "no keys";
}

// --- Copy-all, drive size, share context ---

TEST_F(ActionsTest, ACopyIntoAnyPartOfTheDriveIsRefused)
{
    launched();
    const QString mount = *model().mountPath();
    // The same local folders the model derives for these settings.
    const DriveLocalData local = hooks.localData(settings);
    QDir().mkpath(mount + QStringLiteral("/Docs"));
    QDir().mkpath(local.backing);
    QDir().mkpath(local.cache);
    QDir().mkpath(home.filePath(QStringLiteral("out")));
    QDir().mkpath(home.filePath(QStringLiteral("linked")));
    // linked/"Ovra files" is a link to out, and to-drive is a link to the mount. The copy's target
    // is the chosen folder plus "Ovra files", as the final calls check shows.
    QFile::link(home.filePath(QStringLiteral("out")), home.filePath(QStringLiteral("linked/Ovra files")));
    QFile::link(mount, home.filePath(QStringLiteral("to-drive")));
    struct Row {
        QString folder;
        bool refused;
    };
    // Refused targets are the mount and anything beneath it, even a folder not yet made, a link to
    // the mount, the engine's backing and cache folders, and a folder whose "Ovra files" is a
    // link. Allowed targets are the folder holding the mount and a plain folder.
    const std::vector<Row> table = {
        {mount, true},
        {mount + QStringLiteral("/Docs"), true},
        {mount + QStringLiteral("/not yet made"), true},
        {home.filePath(QStringLiteral("to-drive")), true}, // a link to the mount
        {local.backing, true},
        {local.cache + QStringLiteral("/vfs"), true},
        {home.filePath(QStringLiteral("linked")), true}, // its "Ovra files" is a link
        {home.filePath(QStringLiteral("Mounts")), false}, // the folder holding the mount
        {home.filePath(QStringLiteral("out")), false},
    };
    for (const Row &row : table) {
        calls.clear();
        const QString text =
            thrown<void>([&] { finish(model().copyAllFiles(row.folder, [](const CopyProgress &) {})); });
        EXPECT_EQ(text, row.refused ? AppModel::copyInsideDriveText : QString()) << row.folder.toStdString();
        // A refused copy calls no hook, and an allowed one calls copy once.
        EXPECT_EQ(calls.isEmpty(), row.refused) << row.folder.toStdString();
    }
    // Of all rows, only out reached the copy hook.
    EXPECT_EQ(calls, QStringList{QStringLiteral("copy ") + home.filePath(QStringLiteral("out/Ovra files"))});
    EXPECT_EQ(finish(model().driveSize()), 1234);

    secrets->keys.reset();
    // Without keys, both the size and the copy fail with the unreadable-keys text.
    EXPECT_EQ(thrown<qint64>([&] { return finish(model().driveSize()); }), AppModel::keysUnreadableText);
    EXPECT_EQ(thrown<void>([&] { finish(model().copyAllFiles(home.filePath(QStringLiteral("out")), {})); }),
              AppModel::keysUnreadableText);
}

TEST_F(ActionsTest, TheCopyAllRunOutlivesItsWindowAndCanBeStoppedAndStartedAgain)
{
    launched();
    supervisor->currentState = SupervisorState{SupervisorState::stopped, {}}; // copying needs no drive
    supervisor->client.reset();
    // The run belongs to the model, so a window closing does not end it, and a new window finds it
    // through this reference.
    CopyAllRun &run = model().copyAllRun();
    const auto changes = std::make_shared<int>(0);
    // changes counts every change notification over the whole test.
    QObject::connect(&run, &CopyAllRun::changed, [changes] { ++*changes; });
    copyGate = std::make_shared<Gate>();
    const QString folder = home.filePath(QStringLiteral("out"));
    ASSERT_TRUE(run.start(folder));
    // A second start is refused while a copy runs.
    EXPECT_FALSE(run.start(folder)) << "one at a time";
    ASSERT_TRUE(waitFor([&] { return copyGate->waiting() == 1; }));
    // A window that opens now finds the copy running with its progress.
    EXPECT_TRUE(run.isRunning());
    EXPECT_EQ(run.folder(), folder);
    EXPECT_EQ(run.progress(), (CopyProgress{.bytesDone = 5, .bytesTotal = 20}));
    // Stopping cancels the run. The gate is then opened, so the hook reaches its cancel check and
    // ends.
    run.stop();
    copyGate->open();
    finish(run.ended());
    EXPECT_FALSE(run.isRunning());
    // A cancelled copy ends stopped, with a message about continuing.
    EXPECT_EQ(run.outcome(), CopyAllRun::Outcome::stopped);
    EXPECT_EQ(run.message(), QStringLiteral("Stopped. Choose Start Copying to continue where it left off."));
    EXPECT_EQ(run.progress(), (CopyProgress{.bytesDone = 5, .bytesTotal = 20})) << "the last figure stays";

    // Without a gate the next run completes: it is finished, with no message.
    copyGate.reset();
    ASSERT_TRUE(run.start(folder));
    finish(run.ended());
    EXPECT_EQ(run.outcome(), CopyAllRun::Outcome::finished);
    EXPECT_EQ(run.message(), std::nullopt);

    struct Row {
        QString folder;
        bool copyFails;
        QString message;
    };
    // A target inside the mount fails with the model's own text. A copy that fails offline shows
    // the run's generic text.
    for (const Row &row : {Row{*model().mountPath(), false, AppModel::copyInsideDriveText},
                           Row{folder, true, CopyAllRun::genericFailureText}}) {
        copyFails = row.copyFails;
        ASSERT_TRUE(run.start(row.folder));
        finish(run.ended());
        EXPECT_EQ(run.outcome(), CopyAllRun::Outcome::failed);
        EXPECT_EQ(run.message(), row.message);
    }
    EXPECT_GT(*changes, 6);
}

TEST_F(ActionsTest, ShutdownStopsARunningCopyAndAwaitsItsEndForAtMostFiveSeconds)
{
    launched();
    Access::setOnline(model(), false); // no flush, whose limit would be a second 5 s wait
    CopyAllRun &run = model().copyAllRun();
    const QString folder = home.filePath(QStringLiteral("out"));
    // Two rounds: one copy ends when its gate opens, and the other never ends.
    for (const bool copyEnds : {true, false}) {
        copyGate = std::make_shared<Gate>();
        // Cleared, so the round sees only what shutdown does to the engine.
        supervisor->events.clear();
        ASSERT_TRUE(run.start(folder));
        ASSERT_TRUE(waitFor([&] { return copyGate->waiting() == 1; }));
        bool shutDown = false;
        // Wraps shutdown so the test can see whether it finished while the copy held it.
        QCoro::Task<> shutdown = [](AppModel &model, bool &done) -> QCoro::Task<> {
            co_await model.shutdown();
            done = true;
        }(model(), shutDown);
        // Shutdown waits at most 5 s for the copy, and that sleep being asked shows it is waiting.
        ASSERT_TRUE(waitFor([&] { return sleeps.waiting(5s) == 1; })) << copyEnds;
        settle();
        EXPECT_FALSE(shutDown) << copyEnds << ": the copy's end is awaited";
        EXPECT_TRUE(supervisor->events.isEmpty()) << copyEnds << ": the engine is stopped after the copy";
        // The copy ends through its gate, or else the 5 s bound passes.
        if (copyEnds)
            copyGate->open();
        else
            sleeps.release(5s);
        finish(std::move(shutdown));
        // When the bound passed, the copy is still running after shutdown returned.
        EXPECT_EQ(run.isRunning(), !copyEnds) << copyEnds << ": a copy that never ends holds the quit for 5 s only";
        // In both rounds the engine is stopped last.
        EXPECT_EQ(supervisor->events.last(), QStringLiteral("stop")) << copyEnds;
        // Opening the gate lets the unfinished copy reach its cancel check. Both rounds end
        // stopped.
        copyGate->open();
        finish(run.ended());
        EXPECT_EQ(run.outcome(), CopyAllRun::Outcome::stopped) << copyEnds;
    }
}

// The copy's end, the rescue's and the change-sync flush wait in turn: together no longer than
// the 5 s a power-off grants.
TEST_F(ActionsTest, ACopyThatNeverEndsARescueHeldUpAndAFlushThatHangsShareOneShutdownBound)
{
    // Before launch, the change-sync flush is set to hang and the rescue to wait at its gate.
    changeSyncFlushHangs = true;
    rescueGate = std::make_shared<Gate>();
    launched();
    ASSERT_TRUE(waitFor([&] { return rescueGate->waiting() == 1; }));
    CopyAllRun &run = model().copyAllRun();
    copyGate = std::make_shared<Gate>();
    ASSERT_TRUE(run.start(home.filePath(QStringLiteral("out"))));
    ASSERT_TRUE(waitFor([&] { return copyGate->waiting() == 1; }));
    supervisor->events.clear();
    bool shutDown = false;
    QCoro::Task<> shutdown = [](AppModel &model, bool &done) -> QCoro::Task<> {
        co_await model.shutdown();
        done = true;
    }(model(), shutDown);
    // One 5 s sleep covers the copy, the rescue and the flush together.
    ASSERT_TRUE(waitFor([&] { return sleeps.waiting(5s) == 1; }));
    sleeps.release(5s);
    EXPECT_TRUE(waitFor([&] { return shutDown; }))
        << "ACopyThatNeverEndsARescueHeldUpAndAFlushThatHangsShareOneShutdownBound: a second wait after the bound";
    // Exactly one 5 s wait was asked over the whole shutdown.
    EXPECT_EQ(std::ranges::count(sleeps.asked(), std::chrono::milliseconds(5s)), 1);
    EXPECT_EQ(changeSyncEvents->filter(QStringLiteral("flushed")).size(), 0) << "the flush was cut short";
    // After the bound, the engine is stopped and nothing else happens to it.
    EXPECT_THAT(supervisor->events, ElementsAre(QStringLiteral("stop")));
    // A second release stops a shutdown still waiting from holding up the test's end.
    if (!shutDown)
        sleeps.release(5s);
    finish(std::move(shutdown));
    // Open every held task, so nothing is left waiting when the test ends.
    copyGate->open();
    rescueGate->open();
    finish(run.ended());
}

TEST_F(ActionsTest, TheShareContextNeedsARunningDrive)
{
    setUpDrive();
    // The gate holds the launch in starting.
    supervisor->startGate = std::make_shared<Gate>();
    QCoro::Task<> launching = model().launch();
    ASSERT_TRUE(waitFor([&] { return supervisor->startGate->waiting() == 1; }));
    // A client exists while still starting. The share context refuses anyway, because only a
    // running drive counts.
    supervisor->client = RCClient(4001, QStringLiteral("u"), QStringLiteral("p"));
    EXPECT_EQ(thrown<ShareContext>([&] { return finish(model().shareContext()); }), AppModel::shareNotConnectedText)
        << "starting, even with a client";
    EXPECT_EQ(model().shareBlockedReason(), AppModel::shareNotConnectedText);
    supervisor->startGate->open();
    finish(std::move(launching));

    // A token that cannot be loaded.
    secrets->cloudflareKey = QStringLiteral("token");
    secrets->failCloudflareLoad = true;
    // After launch the context carries port 4001, the device name, the mount and the bucket, with
    // nothing blocking.
    const ShareContext context = finish(model().shareContext());
    EXPECT_EQ(context.rc.port(), 4001);
    EXPECT_EQ(context.deviceName, QStringLiteral("Laptop"));
    EXPECT_EQ(context.mountPath, *model().mountPath());
    EXPECT_EQ(context.bucket, QStringLiteral("bucket"));
    EXPECT_EQ(context.blockedReason, std::nullopt);
    EXPECT_EQ(context.cloudflareKey, std::nullopt) << "an unreadable token counts as none";
    ASSERT_NE(context.storage, nullptr);
}

// --- Settings ---

TEST_F(ActionsTest, RenameRefusesBadNamesSameNamesAndABusyDrive)
{
    launched();
    const QString longest = QString(85, QChar(0x20AC)); // 255 bytes of UTF-8
    struct Row {
        QString name;
        QString text;
    };
    // Names are trimmed first, so the first row equals the current name and does nothing. Matching
    // ignores case, accents and normalisation form. Blank names, "..", a slash, a colon, a control
    // or format character, and anything over 255 bytes are bad names.
    const std::vector<Row> table = {
        {QStringLiteral("  My Drive \n"), QString()}, // the same name, nothing happens
        {QStringLiteral("   "), AppModel::badNameText},
        {QStringLiteral(".."), AppModel::badNameText},
        {QStringLiteral("a/b"), AppModel::badNameText},
        {QStringLiteral("a:b"), AppModel::badNameText},
        {QStringLiteral("a\tb"), AppModel::badNameText},
        {QStringLiteral("a\u200Db"), AppModel::badNameText}, // zero-width joiner: Cf
        {longest + QStringLiteral("e"), AppModel::badNameText},
        {QStringLiteral("MY DRIVE"), AppModel::sameNameText},
        {QStringLiteral("My Dr\u00EFve"), AppModel::sameNameText},
        {QStringLiteral("My Dri\u0308ve").normalized(QString::NormalizationForm_D), AppModel::sameNameText},
    };
    for (const Row &row : table)
        EXPECT_EQ(thrown<void>([&] { finish(model().renameDrive(row.name)); }), row.text) << row.name.toStdString();
    // None of these names reached the mount checks.
    EXPECT_TRUE(calls.isEmpty()) << calls.join(u',').toStdString();
    EXPECT_FALSE(supervisor->events.contains(QStringLiteral("stop wait")));

    struct Busy {
        const char *why;
        std::function<void(bool)> set;
    };
    // Each condition is set, a rename tried, and the condition cleared, so only one holds at a
    // time.
    const std::vector<Busy> busy = {
        {"offline", [this](bool on) { Access::setOnline(this->model(), !on); }},
        {"changing", [this](bool on) { Access::setChangingDrive(this->model(), on); }},
        {"signing out",
         [this](bool on) {
             Access::setSignOutStep(this->model(), on ? std::optional(SignOutStep::waiting(1)) : std::nullopt);
         }},
        {"stopping", [this](bool on) { Access::setStopping(this->model(), on); }},
    };
    for (const Busy &row : busy) {
        row.set(true);
        EXPECT_EQ(thrown<void>([&] { finish(model().renameDrive(QStringLiteral("Other"))); }), AppModel::renameBusyText)
            << row.why;
        row.set(false);
    }
    // Pending uploads, counted by the engine or in the trash statistics, refuse a rename before
    // anything stops.
    for (const auto &[pending, stats] : {std::pair(qint64(1), qint64(0)), std::pair(qint64(0), qint64(1))}) {
        pendingCounts = {pending};
        trash = TrashStats{.pending = stats};
        EXPECT_EQ(thrown<void>([&] { finish(model().renameDrive(QStringLiteral("Other"))); }),
                  AppModel::renameUploadsText);
        // A refused rename leaves no drive change flagged.
        EXPECT_FALSE(model().isChangingDrive());
    }
    EXPECT_FALSE(supervisor->events.contains(QStringLiteral("stop wait"))) << "the drive was never stopped";
    pendingCounts = {0};
    trash = TrashStats{};
    // With nothing pending, a name of exactly 255 bytes passes.
    EXPECT_EQ(thrown<void>([&] { finish(model().renameDrive(longest)); }), QString()) << "255 bytes are allowed";
}

TEST_F(ActionsTest, ARenameSavesTheNewNameOnlyOnceTheDriveCameUpUnderIt)
{
    launched();
    // The name is trimmed to Work. The destination is checked and the mount awaited under the new
    // name before anything is saved.
    finish(model().renameDrive(QStringLiteral("  Work ")));
    EXPECT_EQ(calls, (QStringList{QStringLiteral("check Work"), QStringLiteral("wait Work")}));
    EXPECT_EQ(model().settings()->driveName, QStringLiteral("Work"));
    EXPECT_EQ(DriveSettings::load(*defaults)->driveName, QStringLiteral("Work"));
    // A rename restarts the engine: the launch's start, a stop with waiting, and a new start.
    EXPECT_THAT(supervisor->events, ElementsAre("start nfs", "stop wait", "start nfs"));
    EXPECT_TRUE(Access::loopsRunning(model()));
    EXPECT_FALSE(model().isChangingDrive());

    // A new mount that never comes up: back to the old name, which the text names.
    calls.clear();
    // Play never appears. The model awaits it, then brings the drive back as Work and awaits that.
    mountNeverComes = {QStringLiteral("Play")};
    EXPECT_EQ(thrown<void>([&] { finish(model().renameDrive(QStringLiteral("Play"))); }),
              QStringLiteral("The new name couldn't be used. Your drive is still connected as \u201CWork\u201D."));
    EXPECT_EQ(calls,
              (QStringList{QStringLiteral("check Play"), QStringLiteral("wait Play"), QStringLiteral("wait Work")}));
    // Both the model's settings and the stored ones keep Work.
    EXPECT_EQ(model().settings()->driveName, QStringLiteral("Work"));
    EXPECT_EQ(DriveSettings::load(*defaults)->driveName, QStringLiteral("Work"));
    EXPECT_FALSE(model().isChangingDrive());

    // When the old name cannot come back either, the text says so.
    mountNeverComes = {QStringLiteral("Play"), QStringLiteral("Work")};
    EXPECT_EQ(thrown<void>([&] { finish(model().renameDrive(QStringLiteral("Play"))); }),
              AppModel::renameFailedOldNameText);
}

TEST_F(ActionsTest, EngineAndCacheChangesPersistAndRestartOneAtATime)
{
    launched();
    // Setting the engine already in use still restarts it.
    finish(model().setDriveEngine(DriveEngine::nfs));
    EXPECT_THAT(supervisor->events, ElementsAre("start nfs", "stop", "start nfs")) << "the same engine restarts too";

    struct Row {
        qint64 free;
        qint64 gb;
        QString text;
    };
    // 100 GB free leaves 80 GB for the cache.
    const std::vector<Row> table = {
        {100'000'000'000, 4, QStringLiteral("The cache must be between 5 and 80 GB.")},
        {100'000'000'000, 81, QStringLiteral("The cache must be between 5 and 80 GB.")},
        {100'000'000'000, 5, QString()},
        {24'000'000'000, 5, AppModel::lowDiskText}, // 4 GB of room and a 3 GB cache: low
    };
    for (const Row &row : table) {
        freeBytes = row.free;
        // Only the low-disk row shrinks the current cache to 3 GB, so asking for 5 GB grows it
        // against 24 GB free.
        if (row.text == AppModel::lowDiskText) {
            DriveSettings small = *model().settings();
            small.cacheGB = 3;
            Access::setSettings(model(), small);
        }
        // A valid or refused change alike leaves no drive change flagged afterwards.
        EXPECT_EQ(thrown<void>([&] { finish(model().changeCache(row.gb)); }), row.text) << row.gb;
        EXPECT_FALSE(model().isChangingDrive());
    }
    // The low-disk refusal keeps the 5 GB stored by the third row.
    EXPECT_EQ(DriveSettings::load(*defaults)->cacheGB, 5) << "the accepted size is stored";

    // With a change already flagged, both the cache and the engine change are refused.
    Access::setChangingDrive(model(), true);
    EXPECT_EQ(thrown<void>([&] { finish(model().changeCache(10)); }), AppModel::driveChangeBusyText);
    EXPECT_EQ(thrown<void>([&] { finish(model().setDriveEngine(DriveEngine::fskit)); }), AppModel::driveChangeBusyText);
    EXPECT_TRUE(model().isChangingDrive()) << "a refused change leaves the running one's flag";
}

TEST_F(ActionsTest, StartAtLoginFollowsTheLoginItem)
{
    launched();
    // Turning it off goes through the hook and is stored.
    model().setStartAtLogin(false);
    EXPECT_FALSE(DriveSettings::load(*defaults)->startAtLogin);
    loginFails = true;
    // A failing login item throws and leaves the setting as it was, off. Both calls reached the
    // hook, off then on.
    EXPECT_FALSE(thrown<void>([&] { model().setStartAtLogin(true); }).isEmpty());
    EXPECT_FALSE(model().settings()->startAtLogin) << "settings untouched";
    EXPECT_EQ(calls, (QStringList{QStringLiteral("login off"), QStringLiteral("login on")}));
}

TEST_F(ActionsTest, StartAtLoginAfterSetupReportsAndStoresAFailure)
{
    launched();
    loginFails = true;
    // Unlike setStartAtLogin, this returns false instead of throwing. It logs the reason and
    // stores nothing.
    EXPECT_FALSE(model().enableStartAtLoginAfterSetup());
    EXPECT_FALSE(DriveSettings::load(*defaults)->startAtLogin);
    EXPECT_EQ(logs.messages(QStringLiteral("app")),
              QStringList{QStringLiteral("Start at login failed: autostart folder not writable")});
    loginFails = false;
    // Once the hook succeeds, the setting is stored on.
    EXPECT_TRUE(model().enableStartAtLoginAfterSetup());
    EXPECT_TRUE(model().settings()->startAtLogin);
}

// --- Storage keys, Recovery Kit, setup ---

TEST_F(ActionsTest, ReplacingKeysVerifiesFirstAndKeepsAnEarlierToken)
{
    launched();
    secrets->cloudflareKey = QStringLiteral("old token");
    const StorageSecrets fresh{
        .endpoint = "http://127.0.0.1:9", .bucket = "new", .accessKeyID = "AK2", .secretAccessKey = "S2"};
    // A failed verify stores nothing and restarts nothing: the only engine event is the launch's
    // start.
    verifies = false;
    EXPECT_EQ(thrown<void>([&] { finish(model().replaceStorageKeys(fresh, std::nullopt)); }),
              QStringLiteral("Your passphrase doesn't open the drive in that storage."));
    EXPECT_EQ(secrets->keys->first, keys) << "nothing stored";
    EXPECT_EQ(supervisor->events.size(), 1) << "no restart";
    EXPECT_FALSE(model().isChangingDrive());

    verifies = true;
    // Verified keys are stored with the existing passphrase, the earlier token is kept, and the
    // engine restarts.
    finish(model().replaceStorageKeys(fresh, std::nullopt));
    EXPECT_EQ(secrets->keys, std::pair(fresh, passphrase));
    EXPECT_EQ(secrets->cloudflareKey, QStringLiteral("old token"));
    EXPECT_THAT(supervisor->events, ElementsAre("start nfs", "stop", "start nfs"));

    // From a token: trimmed before it is checked and stored.
    QStringList asked;
    // The fake records the Authorization header and answers as an invalid token.
    const HTTPSend cloudflare = [&](HTTPRequest request, CancelToken) -> QCoro::Task<HTTPResponse> {
        asked.append(QString::fromUtf8(request.request.rawHeader("Authorization")));
        co_return HTTPResponse{.body = R"({"success":false,"errors":[{"code":1000,"message":"Invalid API Token"}]})",
                               .status = 401};
    };
    // The token is trimmed before use, so the header carries "Bearer tok". An invalid token gives
    // setup's unknown-key text.
    EXPECT_EQ(thrown<void>([&] {
                  finish(model().replaceStorageKeys(
                      QStringLiteral("  tok\n"),
                      QStringLiteral("https://0123456789abcdef0123456789abcdef.r2.cloudflarestorage.com"),
                      QStringLiteral("b"), cloudflare));
              }),
              SetupState::unknownCloudflareKeyText);
    ASSERT_FALSE(asked.isEmpty());
    EXPECT_EQ(asked.first(), QStringLiteral("Bearer tok"));
    // An endpoint that is not R2 is refused with setup's own text.
    EXPECT_EQ(thrown<void>([&] {
                  finish(model().replaceStorageKeys(QStringLiteral("tok"), QStringLiteral("https://s3.example.com"),
                                                    QStringLiteral("b"), cloudflare));
              }),
              SetupState::notCloudflareText);
}

TEST_F(ActionsTest, TheRecoveryKitOpensOnlyForTheExactPassphraseAndCarriesNoToken)
{
    launched();
    secrets->cloudflareKey = QStringLiteral("token");
    // A changed case or a trailing space each fail, so the passphrase must match exactly.
    for (const QString &typed : {passphrase.toUpper(), passphrase + u' '})
        EXPECT_EQ(thrown<QString>([&] { return finish(model().showRecoveryKit(typed)); }),
                  AppModel::recoveryKitMismatchText);
    const QString code = finish(model().showRecoveryKit(passphrase), 60s);
    // Decoding with the same passphrase gives the keys and the drive name, never the token set
    // above.
    const RecoveryKitPayload payload = RecoveryKit::decode(code, passphrase);
    EXPECT_EQ(payload, RecoveryKitPayload::make(keys, QStringLiteral("My Drive")));
    EXPECT_EQ(payload.cloudflareKey, std::nullopt);
}

TEST_F(ActionsTest, TheSetupStateIsWiredToTheModel)
{
    // Settings and engine are saved, but the model has not launched.
    settings.save(*defaults);
    DriveEngine(DriveEngine::nfs).save(*defaults);
    std::unique_ptr<SetupState> setup = model().makeSetupState();
    const SetupDeps &deps = setup->deps();
    EXPECT_EQ(deps.connection, connection);
    EXPECT_EQ(deps.existingSettings, settings);
    EXPECT_FALSE(deps.deviceName.isEmpty());
    EXPECT_FALSE(deps.fullUserName.isEmpty());
    EXPECT_EQ(deps.freeDiskBytes(), freeBytes);
    // With the nfs engine the switch counts as on without asking the layer.
    EXPECT_TRUE(finish(deps.driveSwitchOn())) << "nfs needs no layer";
    EXPECT_EQ(extensionQuestions, 0);
    DriveSettings saved = settings;
    saved.driveName = QStringLiteral("Saved");
    // Saving through setup writes the defaults, but the model's settings stay empty until a
    // launch.
    deps.saveSettings(saved);
    EXPECT_EQ(DriveSettings::load(*defaults)->driveName, QStringLiteral("Saved"));
    EXPECT_EQ(model().settings(), std::nullopt) << "the model's settings wait for the launch";
    deps.setOrganisePending(OrganiseKind::newDrive);
    EXPECT_EQ(OrganisePending::load(*defaults), OrganiseKind::newDrive);
    // Clearing the pending organise removes its key from the defaults.
    deps.setOrganisePending(std::nullopt);
    EXPECT_FALSE(defaults->contains(QStringLiteral("organisePending")));

    // With the layer engine, a layer that does not answer within 5 s counts as off.
    DriveEngine(DriveEngine::fskit).save(*defaults);
    extensionAnswer.reset();
    // A model built with no connection gives setup a DriveConnection whose rclone path points
    // nowhere.
    AppModel bare(supervisor, secrets, defaults, network, hooks, rcloneFound, nullptr);
    std::unique_ptr<SetupState> other = bare.makeSetupState();
    const auto connectionUsed = std::dynamic_pointer_cast<DriveConnection>(other->deps().connection);
    ASSERT_TRUE(connectionUsed) << "a model without a connection gives one that runs nothing";
    EXPECT_EQ(connectionUsed->rclone, QStringLiteral("/nonexistent/rclone"));
    // The layer gets no answer, so after the 5 s sleep is released the switch counts as off, after
    // one question.
    QCoro::Task<bool> asking = other->deps().driveSwitchOn();
    ASSERT_TRUE(waitFor([&] { return sleeps.waiting(5s) == 1; }));
    sleeps.releaseOldest(5s);
    EXPECT_FALSE(finish(std::move(asking)));
    EXPECT_EQ(extensionQuestions, 1);
}

// Keys without settings are a setup that never happened.
TEST_F(ActionsTest, AQuitWhileSetupSavesTheKeysRemovesThemAgain)
{
    DriveEngine(DriveEngine::nfs).save(*defaults);
    std::unique_ptr<SetupState> setup = model().makeSetupState();
    // Walks setup with existing-drive keys to the name-and-cache step. The assertion prints
    // setup's error if a step failed.
    setup->chooseExistingDrive();
    setup->setUseCloudflareKey(false);
    setup->setEndpoint(keys.endpoint);
    setup->setBucket(keys.bucket);
    setup->setAccessKeyID(keys.accessKeyID);
    setup->setSecretAccessKey(keys.secretAccessKey);
    finish(setup->next());
    setup->setPassphrase(passphrase);
    finish(setup->next());
    finish(setup->next());
    ASSERT_EQ(setup->step(), SetupStep{SetupStep::nameAndCache})
        << setup->error().value_or(SetupMessage{}).text.toStdString();

    // The gate holds the key save that the final step starts.
    secrets->saveGate = std::make_shared<Gate>();
    QCoro::Task<> finishing = setup->next();
    ASSERT_TRUE(waitFor([&] { return secrets->saveGate->waiting() == 1; }));
    // The quit starts while the keys are being saved, and waits for that save.
    QCoro::Task<> quitting = model().shutdown();
    EXPECT_FALSE(quitting.isReady()) << "the quit waits for the save under way";
    secrets->saveGate->open();
    finish(std::move(quitting));
    finish(std::move(finishing));
    // After the quit, the keys just saved are removed, no settings remain, and setup reports no
    // error.
    EXPECT_FALSE(secrets->keys.has_value());
    EXPECT_FALSE(DriveSettings::load(*defaults).has_value());
    EXPECT_EQ(setup->error(), std::nullopt);
}

// The setup says the drive is ready only once it is in the file manager: its finish waits for
// the layer, and a layer that cannot be used or mounted is its failure, in the layer's words.
TEST_F(ActionsTest, CompletingSetupWaitsUntilTheDriveIsShownAndFailsWithWhatKeepsItAway)
{
    // Without saved settings, completion fails at once.
    EXPECT_EQ(thrown<void>([&] { finish(model().completeSetup()); }), AppModel::settingsNotSavedText);
    setUpDrive(DriveEngine::fskit);
    extensionAnswer = false;
    extensionProblem = QString::fromUtf8(FSKitMount::programMissingText);
    // The layer is off with a problem. Completion fails with that text, the phase shows it, and
    // the model asks for the switch.
    EXPECT_EQ(thrown<void>([&] { finish(model().completeSetup()); }), extensionProblem);
    EXPECT_EQ(model().phase(), Phase::makeProblem(extensionProblem));
    EXPECT_TRUE(model().needsExtensionSwitch());

    extensionAnswer = true;
    supervisor->shown = false;
    QCoro::Task<> shown = model().completeSetup();
    ASSERT_TRUE(waitFor([&] { return supervisor->currentState.kind == SupervisorState::running; }));
    settle();
    // The engine is running but not shown, so completion still waits.
    EXPECT_FALSE(shown.isReady()) << "running, but the layer is not mounted yet";
    EXPECT_FALSE(model().driveShown());
    // Showing the drive and telling the model lets completion finish.
    supervisor->shown = true;
    supervisor->changed();
    finish(std::move(shown));
    EXPECT_TRUE(model().driveShown());

    finish(model().shutdown());
    // A second model over the same fakes after shutdown, for a layer that refuses the mount.
    AppModel again(supervisor, secrets, defaults, network, hooks, rcloneFound, connection);
    supervisor->shown = false;
    QCoro::Task<> refused = again.completeSetup();
    ASSERT_TRUE(waitFor([&] { return supervisor->currentState.kind == SupervisorState::running; }));
    const QString refusal =
        QString::fromUtf8(FSKitMount::mountRefusedText).arg("user has no write access to mountpoint");
    // A layer failure while completion waits ends it with the failure text.
    supervisor->currentState = SupervisorState::failure(refusal);
    supervisor->layerFailed = true;
    supervisor->changed();
    EXPECT_EQ(thrown<void>([&] { finish(std::move(refused)); }), refusal);
    EXPECT_EQ(again.phase(), Phase::makeProblem(refusal)) << "followed at once, not at the next refresh";
    EXPECT_FALSE(again.driveShown());
}

// Change sync's watch runs only on the drive: not on the plain folder before the layer is
// mounted, and not on, nor asking, an engine that has stopped.
TEST_F(ActionsTest, ChangeSyncRunsExactlyWhileTheDriveIsShown)
{
    setUpDrive(DriveEngine::fskit);
    supervisor->shown = false;
    QCoro::Task<> launch = model().launch();
    finish(std::move(launch));
    ASSERT_EQ(supervisor->currentState.kind, SupervisorState::running);
    // Running, but the layer is not shown, so change sync has not started.
    EXPECT_TRUE(changeSyncEvents->isEmpty()) << "nothing watched before the layer is mounted";

    supervisor->shown = true;
    supervisor->changed();
    // Once shown, change sync starts against port 4001.
    ASSERT_TRUE(waitFor([&] { return changeSyncEvents->contains(QStringLiteral("start 4001")); }));

    // The layer fails and the engine is stopped with it.
    supervisor->shown = false;
    // The layer fails and the client goes, as a stopped engine.
    supervisor->currentState = SupervisorState::failure(QString::fromUtf8(FSKitMount::mountFailedText));
    supervisor->client.reset();
    supervisor->changed();
    ASSERT_TRUE(waitFor([&] { return changeSyncEvents->contains(QStringLiteral("stop 4001")); }));
    EXPECT_EQ(model().phase(), Phase::makeProblem(QString::fromUtf8(FSKitMount::mountFailedText)));
    // Without an engine the pending count reads zero, and quitting is allowed.
    EXPECT_EQ(model().pendingUploads(), 0) << "no engine, nothing uploading";
    EXPECT_TRUE(finish(model().freshCanQuit()));
}

// --- Sign-out ---

TEST_F(ActionsTest, ASignOutWaitsForUploadsThenRemovesEverythingAndResetsTheModel)
{
    launched();
    const DriveLocalData local = hooks.localData(settings);
    // Every local folder is made, so the sign-out must remove each one.
    for (const QString &folder : {local.cache, local.logs, local.keep, local.mountFolder, local.backing})
        QDir().mkpath(folder);
    // A pending organise, a kept pin, a deleted item and a conflict all give the sign-out
    // something to clear.
    OrganisePending::save(OrganiseKind::existingDrive, *defaults);
    pinsReply.pins = {pin(QStringLiteral("a.txt"))};
    finish(model().refresh());
    ASSERT_EQ(model().keptItems().size(), 1);
    Access::setDeleted(model(), {item(QStringLiteral("2026-03-01/a.txt"))});
    Access::setConflicts(
        model(), {DriveConflict{QStringLiteral("a"), QStringLiteral("a (conflict from M)"), QStringLiteral("M")}});
    const int revision = Access::deletedRevision(model());

    // Steps are recorded only while one exists, so clearing the step adds nothing.
    std::vector<SignOutStep> steps;
    QObject::connect(&model(), &AppModel::signOutStepChanged, [&] {
        if (model().signOutStep())
            steps.push_back(*model().signOutStep());
    });
    // The counts give waiting(3), seen twice but reported once, then waiting(2), and then 0 moves
    // on. Three 2 s pauses separate the four counts.
    pendingCounts = {3, 3, 2, 0};
    QCoro::Task<std::optional<SignOutStep>> signingOut = model().signOut(false);
    // A second sign-out while one runs returns no step.
    EXPECT_EQ(finish(model().signOut(false)), std::nullopt) << "a second one is refused";
    for (int pause = 0; pause < 3; ++pause) {
        ASSERT_TRUE(waitFor([&] { return sleeps.waiting(2s) == 1; }));
        sleeps.releaseOldest(2s);
    }
    // Cleared, so only what the sign-out posts is counted.
    keepStates.clear();
    badges.clear();
    EXPECT_EQ(finish(std::move(signingOut)), SignOutStep{SignOutStep::done});
    EXPECT_THAT(steps,
                ElementsAre(SignOutStep::waiting(3), SignOutStep::waiting(2), SignOutStep{SignOutStep::stopping},
                            SignOutStep{SignOutStep::removingKeys}, SignOutStep{SignOutStep::removingLocalFiles},
                            SignOutStep{SignOutStep::done}));
    // Afterwards the step is cleared and the model needs setup again, with nothing of the old
    // drive.
    EXPECT_EQ(model().signOutStep(), std::nullopt);
    EXPECT_FALSE(model().signOutDiscardedFiles());
    EXPECT_EQ(model().phase(), Phase{Phase::needsSetup});
    EXPECT_EQ(model().statusLine(), QStringLiteral("Not set up yet"));
    EXPECT_EQ(model().settings(), std::nullopt);
    EXPECT_TRUE(model().deleted().isEmpty());
    EXPECT_TRUE(model().conflicts().isEmpty());
    // Clearing the deleted list counts as one revision.
    EXPECT_EQ(Access::deletedRevision(model()), revision + 1);
    EXPECT_EQ(secrets->keys, std::nullopt);
    EXPECT_FALSE(defaults->contains(QStringLiteral("driveSettings")));
    EXPECT_FALSE(defaults->contains(QStringLiteral("organisePending")));
    // Every local folder is gone.
    for (const QString &folder : {local.cache, local.logs, local.keep, local.mountFolder, local.backing})
        EXPECT_FALSE(QFileInfo::exists(folder)) << folder.toStdString();
    EXPECT_EQ(SignOutStep{SignOutStep::done}.text(), QStringLiteral("Signed out. Your files are safe in the cloud."));

    // Nothing of the old drive's keeping lingers: the plug-in is told, and a hello posts nothing.
    EXPECT_TRUE(model().keptItems().isEmpty());
    EXPECT_EQ(model().lastKeepState(), std::nullopt);
    ASSERT_EQ(keepStates.size(), 1u);
    // The plug-in gets one empty keep state, and the badges are renewed once with no pins. A later
    // hello posts nothing, because no state is kept.
    EXPECT_EQ(keepStates[0], KeepShared::KeepState{});
    ASSERT_EQ(badges.size(), 1u);
    EXPECT_TRUE(badges[0].pins().empty());
    model().keepAddOnSaidHello();
    EXPECT_EQ(keepStates.size(), 1u);
}

TEST_F(ActionsTest, CancellingOrForcingASignOutWhileItWaits)
{
    launched();
    pendingCounts = {4};
    const QString status = model().statusLine();
    QStringList statuses;
    // Collects every status the tray would be told.
    QObject::connect(&model(), &AppModel::statusLineChanged, &model(), [&] { statuses << model().statusLine(); });
    QCoro::Task<std::optional<SignOutStep>> cancelled = model().signOut(false);
    ASSERT_TRUE(waitFor([&] { return sleeps.waiting(2s) == 1; }));
    EXPECT_EQ(model().signOutStep(), SignOutStep::waiting(4));
    EXPECT_EQ(model().signOutWaitingCount(), 4);
    // The tray says what the sign-out waits for, and says so as it changes.
    EXPECT_EQ(model().statusLine(), QStringLiteral("Waiting for 4 files to finish uploading…"));
    EXPECT_TRUE(statuses.contains(model().statusLine()));
    // Cancelling is noticed once the 2 s pause ends.
    model().cancelSignOut();
    sleeps.releaseOldest(2s);
    EXPECT_EQ(finish(std::move(cancelled)), SignOutStep{SignOutStep::cancelled});
    // The drive's own status again (a refresh meanwhile may have changed it), and the tray told.
    EXPECT_NE(model().statusLine(), QStringLiteral("Waiting for 4 files to finish uploading…"));
    EXPECT_EQ(statuses.last(), model().statusLine());
    // The engine was never stopped and the keys are kept.
    EXPECT_EQ(model().supervisor().state().kind, SupervisorState::running) << "never stopped";
    EXPECT_TRUE(secrets->keys.has_value());

    // A second sign-out, forced while it waits, discards what had not uploaded and stops the
    // engine.
    QCoro::Task<std::optional<SignOutStep>> forced = model().signOut(false);
    ASSERT_TRUE(waitFor([&] { return sleeps.waiting(2s) == 1; }));
    model().requestForceSignOut();
    sleeps.releaseOldest(2s);
    EXPECT_EQ(finish(std::move(forced)), SignOutStep{SignOutStep::done});
    EXPECT_TRUE(model().signOutDiscardedFiles());
    EXPECT_EQ(SignOutStep{SignOutStep::done}.text(model().signOutDiscardedFiles()),
              QStringLiteral("Signed out. Files that hadn't uploaded were removed from this computer."));
    EXPECT_THAT(supervisor->events, ::testing::Contains(QStringLiteral("stop")));
    model().cancelSignOut(); // nothing runs: nothing happens
    model().requestForceSignOut();
}

// "Sign Out Anyway" after a refusal deletes what had not uploaded, which the person was asked
// about; a file opened for writing since was not in that question.
TEST_F(ActionsTest, SignOutAnywayAfterARefusalHoldsForAFileBeingSavedSince)
{
    launched();
    supervisor->setWriting(1);
    // signOut(true) still waits for a file opened for writing since the refusal.
    QCoro::Task<std::optional<SignOutStep>> forced = model().signOut(true);
    ASSERT_TRUE(waitFor([&] { return sleeps.waiting(2s) == 1; }));
    // The step shows one file saving, 0 uploads and that file's name, and nothing is stopped yet.
    EXPECT_EQ(model().signOutStep(), SignOutStep::saving(1, 0, QStringList{QStringLiteral("Saving 0.bin")}));
    EXPECT_FALSE(supervisor->events.contains(QStringLiteral("stop"))) << "nothing stopped";
    // A force with cut = 1 covers the one file being saved, so the sign-out ends, discarding, and
    // stops the engine.
    model().requestForceSignOut(SignOutForce{.cut = 1});
    sleeps.releaseOldest(2s);
    EXPECT_EQ(finish(std::move(forced)), SignOutStep{SignOutStep::done});
    EXPECT_TRUE(model().signOutDiscardedFiles());
    EXPECT_THAT(supervisor->events, ::testing::Contains(QStringLiteral("stop")));
}

// The engine counts no upload for a file its writer still holds open, and stopping it would cut
// the file: the sign-out waits on it, saying so, with nothing stopped, until it is closed.
TEST_F(ActionsTest, ASignOutWaitsWhileAFileIsBeingSavedAndStopsNothingMeanwhile)
{
    launched();
    supervisor->setWriting(1);
    QCoro::Task<std::optional<SignOutStep>> signingOut = model().signOut(false);
    ASSERT_TRUE(waitFor([&] { return sleeps.waiting(2s) == 1; }));
    EXPECT_EQ(model().signOutStep(), SignOutStep::saving(1, 0, QStringList{QStringLiteral("Saving 0.bin")}));
    // The waiting count includes the file being saved.
    EXPECT_EQ(model().signOutWaitingCount(), 1) << "the force question counts it";
    sleeps.releaseOldest(2s);
    // After another 2 s pause it still waits, with neither kind of stop and the loops still
    // running.
    ASSERT_TRUE(waitFor([&] { return sleeps.waiting(2s) == 1; }));
    EXPECT_FALSE(supervisor->events.contains(QStringLiteral("stop wait"))
                 || supervisor->events.contains(QStringLiteral("stop")))
        << "nothing stopped";
    EXPECT_TRUE(Access::loopsRunning(model()));

    // Once the file is closed, the sign-out ends without discarding and stops with "stop wait".
    supervisor->writing.clear();
    sleeps.releaseOldest(2s);
    EXPECT_EQ(finish(std::move(signingOut)), SignOutStep{SignOutStep::done});
    EXPECT_FALSE(model().signOutDiscardedFiles());
    EXPECT_TRUE(supervisor->events.contains(QStringLiteral("stop wait")));
}

// An engine that does not answer holds the upload count for seconds; an answer covering what
// waits (asked before the count, it took whatever waits) ends it at once, and the run signs out.
TEST_F(ActionsTest, AnAnswerEndsACountTheEngineHoldsUp)
{
    launched();
    supervisor->setWriting(1);
    const auto asked = std::make_shared<int>(0);
    // The hook is replaced after launch, so the sign-out's own count never answers.
    Access::hooks(model()).pendingUploads = [this, asked](RCClient, CancelToken token) -> QCoro::Task<qint64> {
        ++*asked;
        // Never answered: only a cancel ends it.
        co_await sleeps.sleep()(std::chrono::hours(1), token);
        co_return 0;
    };
    QCoro::Task<std::optional<SignOutStep>> signingOut = model().signOut(false);
    ASSERT_TRUE(waitFor([&] { return *asked == 1; }));
    // The upload count is unknown, so the step carries none.
    const SignOutStep shown = SignOutStep::saving(1, std::nullopt, QStringList{QStringLiteral("Saving 0.bin")});
    EXPECT_EQ(model().signOutStep(), shown);
    // A force covering any discard and the shown files ends the held count without asking again.
    model().requestForceSignOut({.cut = 1, .discard = SignOutForce::any, .files = shown.files});
    EXPECT_EQ(finish(std::move(signingOut)), SignOutStep{SignOutStep::done});
    EXPECT_EQ(*asked, 1);
    EXPECT_TRUE(model().signOutDiscardedFiles());
    EXPECT_THAT(supervisor->events, ::testing::Contains(QStringLiteral("stop")));
}

TEST_F(ActionsTest, AFailedKeyRemovalLeavesTheProblemAndTheSettings)
{
    launched();
    // Removing the keys will fail.
    secrets->failDeleteAll = true;
    EXPECT_FALSE(thrown<std::optional<SignOutStep>>([&] { return finish(model().signOut(true)); }).isEmpty());
    // The phase and status show the failure text, the step is cleared, the settings are kept, and
    // the model is no longer signing out.
    EXPECT_EQ(model().phase(), Phase::makeProblem(AppModel::signOutFailedText));
    EXPECT_EQ(model().statusLine(), AppModel::signOutFailedText);
    EXPECT_EQ(model().signOutStep(), std::nullopt);
    EXPECT_TRUE(model().settings().has_value());
    EXPECT_FALSE(Access::signingOut(model()));
}

TEST_F(ActionsTest, ASignOutCountsAsRunningBeforeItsFirstReport)
{
    // The first upload count can take the engine's full time-out; until it answers, the run
    // has reported nothing, and still no drive change, refresh or listing may start.
    launched();
    pendingGate = std::make_shared<Gate>();
    QCoro::Task<std::optional<SignOutStep>> signingOut = model().signOut(false);
    ASSERT_TRUE(waitFor([&] { return pendingGate->waiting() == 1; }));
    // No step has been reported yet.
    ASSERT_EQ(model().signOutStep(), std::nullopt);
    // Every drive change is refused as busy, even before any step.
    EXPECT_EQ(thrown<void>([&] { finish(model().changeCache(10)); }), AppModel::driveChangeBusyText);
    EXPECT_EQ(thrown<void>([&] { finish(model().setDriveEngine(DriveEngine::nfs)); }), AppModel::driveChangeBusyText);
    EXPECT_EQ(thrown<void>([&] { finish(model().replaceStorageKeys(keys, std::nullopt)); }),
              AppModel::driveChangeBusyText);
    EXPECT_EQ(thrown<void>([&] { finish(model().renameDrive(QStringLiteral("Other"))); }), AppModel::renameBusyText);
    const int before = snapshots;
    finish(model().refresh());
    // snapshots is unchanged: the refresh took no snapshot.
    EXPECT_EQ(snapshots, before) << "the refresh does nothing";
    finish(model().refreshDeleted(true));
    // No listing happened either.
    EXPECT_EQ(listings, 0);
    EXPECT_EQ(finish(model().signOut(false)), std::nullopt);

    // Cancelling while the first count waits ends the run as cancelled once the count answers.
    model().cancelSignOut();
    pendingGate->open();
    EXPECT_EQ(finish(std::move(signingOut)), SignOutStep{SignOutStep::cancelled});
}

TEST_F(ActionsTest, UploadsLeftInTheCacheStartTheDriveAgain)
{
    launched();
    const DriveLocalData local = hooks.localData(settings);
    // A dirty file in the engine's cache metadata.
    QDir().mkpath(local.cache + QStringLiteral("/vfsMeta/drivecrypt/Drive"));
    QFile meta(local.cache + QStringLiteral("/vfsMeta/drivecrypt/Drive/a.txt"));
    ASSERT_TRUE(meta.open(QIODevice::WriteOnly));
    // "Dirty":true is what makes this entry count as waiting to upload; the other fields fill out
    // a complete record.
    meta.write(
        R"({"ModTime":"2026-03-04T12:00:00Z","ATime":"2026-03-04T12:00:00Z","Size":3,"Rs":[],"Fingerprint":"","Dirty":true})");
    meta.close();
    // The engine's count is 0, but the sign-out still finds the dirty entry. It fails with a plain
    // exception and launches the drive again, keys kept.
    EXPECT_EQ(thrown<std::optional<SignOutStep>>([&] { return finish(model().signOut(false)); }),
              QStringLiteral("other: Some files haven't uploaded yet."));
    EXPECT_EQ(model().phase(), Phase{Phase::running}) << "launched again";
    EXPECT_TRUE(secrets->keys.has_value());
    EXPECT_EQ(model().signOutStep(), std::nullopt);
    EXPECT_FALSE(Access::signingOut(model()));
}

} // namespace AppModelTest
