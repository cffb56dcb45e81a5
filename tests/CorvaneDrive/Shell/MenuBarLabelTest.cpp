// The tray label's face and reactions over a model built on fakes, without a display, and the
// delegate's readings of the information list.
#include "../../DriveCore/model/AppModelFixture.h"

#include "CorvaneDrive/Shell/AppDelegate.h"
#include "CorvaneDrive/Shell/MenuBarLabel.h"
#include "CorvaneDrive/Shell/MenuContent.h"
#include "DriveCore/keys/SetupState.h"

using namespace CorvaneDrive;
using namespace DriveCore;
using Access = DriveCore::AppModelTestAccess;
using Phase = DriveCore::AppModelPhase;

namespace {

// Drives a MenuBarLabel over the fixture's model and a presence object, recording each effect the
// label asks for as a short string in events, so tests can compare the exact order of activations,
// windows, alerts and dismissals without any window appearing.
class MenuBarLabelTest : public AppModelTest::ModelTest {
protected:
    // Builds the label only on first use, so a test can put the model or the presence into a state
    // before the label exists and then check that start() catches up with it.
    MenuBarLabel &label()
    {
        if (!m_label) {
            m_label = std::make_unique<MenuBarLabel>(
                &model(), &presence,
                MenuBarLabel::Effects{
                    .activate = [this] { events << QStringLiteral("activate"); },
                    .openWindow = [this](const QString &id) { events << QStringLiteral("open ") + id; },
                    .showAlert =
                        [this](const QString &text, std::function<void()> closed) {
                            events << QStringLiteral("alert ") + text;
                            // The close callback is kept, not run, so the test decides when OK is
                            // pressed; until then the model's keep alert stays set.
                            alertClosed = std::move(closed);
                        },
                    .dismissKeepAlert =
                        [this] {
                            events << QStringLiteral("dismiss");
                            // Dismissal clears the model's keep alert through the same assign path
                            // as other changes, emitting keepAlertChanged, so the test can see the
                            // alert gone after OK.
                            Access::assign(model(), Access::keepAlert(model()), std::optional<QString>(),
                                           &AppModel::keepAlertChanged);
                        },
                    .afterSheets =
                        [this](std::function<void()> then) {
                            // While a sheet is marked as showing, work the label defers waits in
                            // afterSheet until closeSheet; otherwise it runs at once, inside the
                            // same call.
                            if (sheetShows)
                                afterSheet << std::move(then);
                            else
                                then();
                        },
                });
        }
        return *m_label;
    }

    // Replaces the model's conflict list with count distinct entries and emits conflictsChanged;
    // for example, 2 gives f0.txt and f1.txt. Only the count matters to the label.
    void setConflicts(int count)
    {
        QList<DriveConflict> list;
        for (int i = 0; i < count; ++i)
            list << DriveConflict{QStringLiteral("f%1.txt").arg(i),
                                  QStringLiteral("f%1 (conflict from Mac).txt").arg(i), QStringLiteral("Mac")};
        Access::assign(model(), Access::conflicts(model()), list, &AppModel::conflictsChanged);
    }

    // The flag is cleared before the queue runs, so deferred work finds no sheet. Taking the list
    // out with std::exchange leaves afterSheet empty and keeps the loop stable whatever the
    // callbacks do.
    void closeSheet()
    {
        sheetShows = false;
        for (const std::function<void()> &then : std::exchange(afterSheet, {}))
            then();
    }

    // Handed to the label by address, so it must outlive m_label; tests set homeWanted and shown
    // on it directly.
    MenuBarPresence presence;
    QStringList events;
    // Read by afterSheets at the moment the label defers work, not when the label was built.
    bool sheetShows = false;
    QList<std::function<void()>> afterSheet;
    std::function<void()> alertClosed;
    // Declared last so it is destroyed first, before the presence and the lists its effects write
    // into.
    std::unique_ptr<MenuBarLabel> m_label;
};

} // namespace

TEST(MenuBarLabelFace, IconsAndToolTip)
{
    EXPECT_EQ(MenuBarLabel::iconName(QStringLiteral("cloud")), QStringLiteral("corvane-drive-symbolic"));
    EXPECT_EQ(MenuBarLabel::iconName(QStringLiteral("icloud.and.arrow.up")),
              QStringLiteral("corvane-drive-uploading-symbolic"));
    EXPECT_EQ(MenuBarLabel::iconName(QStringLiteral("icloud.slash")), QStringLiteral("corvane-drive-offline-symbolic"));
    EXPECT_EQ(MenuBarLabel::iconName(QStringLiteral("exclamationmark.icloud")),
              QStringLiteral("corvane-drive-problem-symbolic"));
    // The tooltip is the app name, a dash and the status text, with the text unchanged.
    EXPECT_EQ(MenuBarLabel::toolTip(AppModel::allSafeText), QStringLiteral("Ovra — All files safe in cloud ✓"));
}

TEST_F(MenuBarLabelTest, FaceFollowsTheModel)
{
    label().start();
    int changes = 0;
    // Connected after start, so only the changes below are counted: the running phase, the upload
    // count and the offline phase.
    QObject::connect(&label(), &MenuBarLabel::faceChanged, [&] { ++changes; });
    Access::setPhase(model(), Phase{Phase::running, {}});
    // Three pending uploads while running switch the icon to the uploading one.
    Access::assign(model(), Access::pendingUploads(model()), qint64(3), &AppModel::pendingUploadsChanged);
    EXPECT_EQ(label().iconName(), MenuBarLabel::uploadingIcon);
    // Going offline wins over the pending uploads still in the model.
    Access::setPhase(model(), Phase{Phase::offline, {}});
    EXPECT_EQ(label().iconName(), MenuBarLabel::offlineIcon);
    EXPECT_EQ(label().toolTip(), QStringLiteral("Ovra — Waiting for internet"));
    // At least one emission per change is required; extra emissions do not fail the test.
    EXPECT_GE(changes, 3);
}

TEST_F(MenuBarLabelTest, SetupOpensWhenThePhaseBecomesNeedsSetupAndWhenItAlreadyIsAtStart)
{
    // Set before the label exists, so the first "open setup" comes from start() itself rather than
    // from a change signal.
    Access::setPhase(model(), Phase{Phase::needsSetup, {}});
    label().start();
    EXPECT_EQ(events, (QStringList{"activate", "open setup"}));
    events.clear();
    Access::setPhase(model(), Phase{Phase::running, {}});
    // Passing through running and starting opens nothing; only a change into needsSetup opens
    // setup again.
    Access::setPhase(model(), Phase{Phase::starting, {}});
    EXPECT_TRUE(events.isEmpty());
    Access::setPhase(model(), Phase{Phase::needsSetup, {}});
    EXPECT_EQ(events, (QStringList{"activate", "open setup"}));
}

// The kit an earlier setup owes, once made, opens setup, which takes it: at start as later.
TEST_F(MenuBarLabelTest, SetupOpensForTheKitAnEarlierSetupOwes)
{
    Access::setPhase(model(), Phase{Phase::running, {}});
    // An owed kit while running is enough to open setup at start.
    Access::setOwedRecoveryKit(model(), OwedRecoveryKit{QStringLiteral("CDKIT1.a"), {}});
    label().start();
    EXPECT_EQ(events, (QStringList{"activate", "open setup"}));
    events.clear();
    (void)model().makeSetupState();
    EXPECT_TRUE(events.isEmpty()) << "taken, nothing more to open";
    // A newly owed kit after start opens setup through the change signal.
    Access::setOwedRecoveryKit(model(), OwedRecoveryKit{QStringLiteral("CDKIT1.b"), {}});
    EXPECT_EQ(events, (QStringList{"activate", "open setup"}));
}

// Sign-out's outcome is read before the setup window can cover it: setup waits for the sheet,
// opens once however often the phase came back meanwhile, and not at all once it has moved on.
TEST_F(MenuBarLabelTest, SetupWaitsForAShowingSheetAndOpensOnlyIfStillNeeded)
{
    label().start();
    sheetShows = true;
    // Two entries into needsSetup while the sheet shows wait behind it, and they open setup only
    // once when it closes.
    Access::setPhase(model(), Phase{Phase::needsSetup, {}});
    Access::setPhase(model(), Phase{Phase::starting, {}});
    Access::setPhase(model(), Phase{Phase::needsSetup, {}});
    EXPECT_TRUE(events.isEmpty());
    closeSheet();
    EXPECT_EQ(events, (QStringList{"activate", "open setup"}));

    events.clear();
    Access::setPhase(model(), Phase{Phase::starting, {}});
    sheetShows = true;
    Access::setPhase(model(), Phase{Phase::needsSetup, {}});
    // The phase leaves needsSetup before the sheet closes, so the deferred check finds nothing to
    // open.
    Access::setPhase(model(), Phase{Phase::running, {}});
    closeSheet();
    EXPECT_TRUE(events.isEmpty());
}

TEST_F(MenuBarLabelTest, HomeOpensOnceWantedAndTheWishIsClaimed)
{
    presence.setHomeWanted(true);
    label().start(); // catches up with a wish made before it started
    EXPECT_EQ(events, (QStringList{"activate", "open home"}));
    // Opening home clears the wish, so the same wish set again later counts as new.
    EXPECT_FALSE(presence.homeWanted());
    events.clear();
    // With the label started, a new wish opens home at once.
    presence.setHomeWanted(true);
    EXPECT_EQ(events, (QStringList{"activate", "open home"}));
    EXPECT_FALSE(presence.homeWanted());
}

TEST_F(MenuBarLabelTest, ConflictWindowOpensOnlyWhenTheCountGrows)
{
    label().start();
    const struct {
        int count;
        bool opens;
    } steps[] = {{1, true}, {2, true}, {1, false}, {1, false}, {0, false}, {3, true}};
    for (const auto &step : steps) {
        events.clear();
        setConflicts(step.count);
        // The count is streamed so a failing step can be told apart.
        EXPECT_EQ(events.contains("open conflict"), step.opens) << step.count;
    }
}

TEST_F(MenuBarLabelTest, KeepAlertShowsWithoutHoldingTheModelAndIsDismissedAfterOK)
{
    label().start();
    Access::assign(model(), Access::keepAlert(model()), std::optional(QStringLiteral("Couldn't keep these.")),
                   &AppModel::keepAlertChanged);
    // Shown, and the model's signal has returned while the alert is still up.
    EXPECT_EQ(events, (QStringList{"activate", "alert Couldn't keep these."}));
    EXPECT_TRUE(model().keepAlert().has_value());
    ASSERT_TRUE(alertClosed);
    // Pressing OK runs the dismiss effect, which clears the model's alert.
    alertClosed();
    EXPECT_EQ(events, (QStringList{"activate", "alert Couldn't keep these.", "dismiss"}));
    EXPECT_FALSE(model().keepAlert().has_value());
}

TEST_F(MenuBarLabelTest, SearchHotKeyOpensSearchOnlyOnceSetUp)
{
    label().start();
    // Before settings exist, the hotkey is ignored without even activating the app.
    label().searchRequested();
    EXPECT_TRUE(events.isEmpty());
    // The fixture's settings make the model count as set up.
    Access::setSettings(model(), settings);
    label().searchRequested();
    EXPECT_EQ(events, (QStringList{"activate", "open search"}));
}

TEST_F(MenuBarLabelTest, PresenceNotifiesOnlyOnChange)
{
    int shown = 0;
    QObject::connect(&presence, &MenuBarPresence::shownChanged, [&] { ++shown; });
    // The presence starts shown, so setting true again emits nothing; the false and true that
    // follow emit once each.
    presence.setShown(true);
    EXPECT_EQ(shown, 0);
    presence.setShown(false);
    presence.setShown(true);
    EXPECT_EQ(shown, 2);
}

TEST(AppDelegateInfo, UpdateKeyAndBuildNumber)
{
    // Builds an info dictionary that holds the update key only when a value is given, so an
    // invalid QVariant tests a missing key.
    const auto key = [](QVariant value) {
        QVariantMap info;
        if (value.isValid())
            info.insert(QStringLiteral("SUPublicEDKey"), value);
        return AppDelegate::updatesConfigured(info);
    };
    // The REPLACE_ME placeholder, an empty or absent key and a number all count as not configured;
    // another non-empty string does.
    EXPECT_FALSE(key(QStringLiteral("REPLACE_ME")));
    EXPECT_FALSE(key(QStringLiteral("")));
    EXPECT_FALSE(key(QVariant()));
    EXPECT_FALSE(key(42));
    EXPECT_TRUE(key(QStringLiteral("a3Rb")));

    const auto build = [](QVariant value) {
        QVariantMap info;
        if (value.isValid())
            info.insert(QStringLiteral("CFBundleVersion"), value);
        return AppDelegate::appBuild(info);
    };
    // The build must be the whole string read as a base-10 integer, with at most one leading sign,
    // that fits in qint64. A dotted version, trailing letters, a lone or doubled sign, 20 digits,
    // or a number stored as int rather than a string all give 0.
    const struct {
        QVariant value;
        qint64 build;
    } builds[] = {
        {QStringLiteral("120"), 120},
        {QStringLiteral("1.2.0"), 0},
        {QStringLiteral("+7"), 7},
        {QStringLiteral("-3"), -3},
        {QVariant(), 0},
        {QStringLiteral(""), 0},
        {QStringLiteral("+"), 0},
        {QStringLiteral("12a"), 0},
        {QStringLiteral("99999999999999999999"), 0},
        {QStringLiteral("+-1"), 0},
        {120, 0},
    };
    // Each row prints its value so a failing row can be found.
    for (const auto &row : builds)
        EXPECT_EQ(build(row.value), row.build) << row.value.toString().toStdString();
}
