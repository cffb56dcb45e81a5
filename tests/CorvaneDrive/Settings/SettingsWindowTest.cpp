// The settings window on the offscreen platform over the real app model: a fake supervisor
// whose engine is the fake engine program (the kept items, the storage figures), manual sleeps,
// a phone store in memory, and a loopback stand-in for Cloudflare's API. Every face is saved
// under <build>/screenshots.
#include "CorvaneDrive/Settings/SettingsWindow.h"
#include "CorvaneDrive/CodeView.h"
#include "CorvaneDrive/Settings/ChangeKeysSheet.h"
#include "CorvaneDrive/Settings/GeneralTab.h"
#include "CorvaneDrive/Settings/KeptFilesSettings.h"
#include "CorvaneDrive/Settings/PhoneSheets.h"
#include "CorvaneDrive/Settings/RecoveryKitSheet.h"
#include "CorvaneDrive/Settings/SignOutSheet.h"
#include "CorvaneDrive/Settings/StorageTab.h"
#include "CorvaneDrive/Setup/SetupWindow.h"
#include "CorvaneDrive/Shell/MenuBarLabel.h"
#include "CorvaneDrive/Shell/MenuContent.h"
#include "CorvaneDrive/Shell/WindowRegistry.h"
#include "CorvaneDrive/TopLevelWindow.h"
#include "DriveCore/keys/PhonePairing.h"
#include "DriveCore/keys/SecretStore.h"
#include "DriveCore/keys/SignOut.h"
#include "DriveCore/model/AppModelIPhone.h"
#include "DriveCore/services/KeepOnMac.h"
#include "DriveCore/support/AppModelError.h"

#include "../../DriveCore/model/AppModelFixture.h"
#include "SettingsDriver.h"
#include "support/fake-engine/FakeEngine.h"
#include "support/InMemoryKeychain.h"
#include "support/LoopbackHTTPServer.h"
#include "support/Screenshots.h"
#include "support/TabWalk.h"
#include "support/WindowChecks.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSlider>
#include <QTabBar>
#include <QTest>
#include <QTreeWidget>

#include <gtest/gtest.h>

using namespace CorvaneDrive;
using namespace DriveCore;
using namespace std::chrono_literals;
using TestSupport::saveScreenshot;
using namespace SettingsDriver;

namespace {

// Keeps the phone sync item in memory so the tests can read `item` after the model writes or
// removes it. It always reports itself available, which is what turns the General tab's phone
// switch on in the tests that install it.
class MemoryPhoneSync final : public PhoneSyncStoring {
public:
    std::optional<PhoneSyncItem> item;
    std::shared_ptr<AppModelTest::Gate> writeGate; // when set, a write waits for it

    bool isAvailable() const override { return true; }
    QCoro::Task<> write(PhoneSyncItem written) override
    {
        // The gate is copied into a local before the wait, so the shared pointer keeps it alive
        // across the suspension even if `writeGate` is reassigned or reset meanwhile. The item is
        // stored only after the gate opens, so a test can hold a write half-done and look at the
        // sheet while it runs.
        if (const std::shared_ptr<AppModelTest::Gate> gate = writeGate)
            co_await gate->wait();
        item = written;
        co_return;
    }
    // Removing completes at once with no gate, so turning the switch off finishes on the next turn
    // of the event loop.
    QCoro::Task<> remove() override
    {
        item.reset();
        co_return;
    }
};

// Whether a sheet has grown to its new face: as tall as its layout needs, `last` placed inside.
bool laidOut(QDialog &sheet, QWidget *last)
{
    // A sheet counts as laid out only when all three hold: the layout fits in the sheet's current
    // height at its current width, `last` has been moved down from the top, and `last` lies wholly
    // inside the sheet. For example, a sheet 300 px tall whose layout needs 320 px at its width is
    // not laid out yet.
    QLayout *layout = sheet.layout();
    // A widget that has not been placed yet sits at top 0, so a top above zero shows the layout
    // has run since `last` appeared.
    return layout->totalHeightForWidth(sheet.width()) <= sheet.height() && last->geometry().top() > 0
        && sheet.rect().contains(last->geometry());
}

// Fixture over the real app model with the fake engine behind it. Its hooks and context record
// what the window asks the outside for (URLs opened, items revealed, the login item), so each test
// can check those calls instead of performing them.
class SettingsWindowTest : public AppModelTest::ModelTest {
protected:
    // Everything is set in the constructor, before any test body runs, so the hooks are in place
    // before `launch()` builds the model from them.
    SettingsWindowTest()
    {
        // The engine's own pins and queue, through the fake engine.
        hooks.pins = AppModelHooks::defaultPins;
        // Unpinning, the pin scan and the badge queue also go through the default hooks, so
        // changes made by the Kept tab reach the fake engine and can be read back with
        // `DriveCore::pins`.
        hooks.unpin = AppModelHooks::defaultUnpin;
        hooks.pinScan = AppModelHooks::defaultPinScan;
        hooks.badgeQueue = AppModelHooks::defaultBadgeQueue;
        // Throws while `loginItemFails` is set, standing in for a login item that cannot be
        // written. `loginItem` changes only when the call succeeds, so it stays unset or keeps its
        // earlier value after a failure.
        hooks.setLoginItem = [this](bool on) {
            if (loginItemFails)
                throw std::runtime_error("read-only folder");
            loginItem = on;
        };
        // Opened URLs and revealed item lists pile up in the fixture, one entry per call, so a
        // test can check both how many calls were made and what each call held.
        context.openUrl = [this](const QUrl &url) { opened << url; };
        context.reveal = [this](const QList<QUrl> &items) { revealed << items; };
        // The General tab's version line is built from this bundle value, and the test expects it
        // to end in "2.0".
        context.info = QVariantMap{{QStringLiteral("CFBundleShortVersionString"), QStringLiteral("2.0")}};
        // A fixed clock keeps month-based text steady, such as the month the Cloudflare section
        // names, whenever the test runs.
        context.now = [] { return QDateTime(QDate(2026, 3, 4), QTime(12, 0), Qt::UTC); };
    }

    // The drive set up and running on the fake engine.
    void launch() { launchOn(engine); }

    // Each call makes a new window over the same model and waits until it is exposed. The returned
    // pointer owns the window, and destroying it closes the window.
    std::unique_ptr<SettingsWindow> open()
    {
        auto window = std::make_unique<SettingsWindow>(model(), context);
        window->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        return window;
    }

    // Returns null when no sheet is open or when the open sheet is of another kind. It only
    // records a failure here, so callers must check the result before using it.
    template<typename Sheet>
    Sheet *sheet(SettingsWindow &window)
    {
        auto *shownSheet = qobject_cast<Sheet *>(window.sheetDialog());
        EXPECT_TRUE(shownSheet) << "no sheet of that kind";
        // A sheet that is shown may not be on screen yet. Waiting for exposure keeps the clicks
        // and screenshots that follow from landing on a sheet that has not been mapped.
        if (shownSheet)
            EXPECT_TRUE(QTest::qWaitForWindowExposed(shownSheet));
        return shownSheet;
    }

    // The sign-out sheet opened from the General tab with "Sign Out" pressed in it.
    SignOutSheet *signOutStarted(SettingsWindow &window)
    {
        // Pressing Sign Out starts a real run at once, so callers go on to check the steps it
        // reports.
        click(window.generalTab()->signOutButton());
        auto *signOut = sheet<SignOutSheet>(window);
        // When the sheet did not open, nothing is clicked and null is returned, which the caller's
        // ASSERT then catches.
        if (signOut)
            click(signOut->button(SignOutPresenter::Button::signOut));
        return signOut;
    }

    // The drive's local folders in the test's home, its cache holding a file not uploaded
    // ("a.txt"), which refuses a sign-out; before launch(). The file's metadata folder.
    QString cacheWithAFileNotUploaded()
    {
        // Points every local folder of the drive into the test's temporary home, so the dirty
        // metadata written below sits where the sign-out looks for unuploaded files, and so
        // deleting the cache cannot touch real user data.
        hooks.localData = [this](const DriveSettings &) {
            return DriveLocalData{.cache = home.filePath(QStringLiteral("data/Cache")),
                                  .logs = home.filePath(QStringLiteral("state/logs")),
                                  .keep = home.filePath(QStringLiteral("data/Keep")),
                                  .mountFolder = home.filePath(QStringLiteral("Mounts/My Drive")),
                                  .backing = home.filePath(QStringLiteral("data/Backing"))};
        };
        // The metadata folder lies under the cache, so the check at the end of the refused
        // sign-out test, that this file is gone, shows the whole cache was removed.
        const QString meta = home.filePath(QStringLiteral("data/Cache/vfsMeta/drivecrypt/Drive"));
        EXPECT_TRUE(QDir().mkpath(meta));
        QFile dirty(meta + QStringLiteral("/a.txt"));
        EXPECT_TRUE(dirty.open(QIODevice::WriteOnly));
        // `"Dirty":true` marks the file as changed locally and not yet uploaded. The refused
        // sign-out tests depend on this flag being set.
        dirty.write(R"({"ModTime":"2026-03-04T12:00:00Z","ATime":"2026-03-04T12:00:00Z","Size":3,"Rs":[],)"
                    R"("Fingerprint":"","Dirty":true})");
        return meta;
    }

    // Pins through the engine's own client on the mount's filesystem name, the same path the app
    // uses, so the model sees the pins the next time it refreshes.
    void pin(const QStringList &paths)
    {
        finish(DriveCore::pin(engine.client(), paths, QString::fromLatin1(RCClient::mountFs)));
    }

    TestSupport::FakeEngine engine;
    SettingsContext context;
    QList<QUrl> opened;
    QList<QList<QUrl>> revealed;
    // Set only by the test that makes the login-item hook fail, and cleared again inside that same
    // test.
    bool loginItemFails = false;
    std::optional<bool> loginItem;
};

// Without saved settings the window shows only the set-up prompt at a small fixed size. It still
// counts toward the model's open windows, and hiding it takes the count back to zero.
TEST_F(SettingsWindowTest, WithoutADriveItOnlyAsksForSetupAndCountsAsOpen)
{
    auto window = open();
    EXPECT_TRUE(window->notSetUpLabel()->isVisible());
    EXPECT_EQ(window->notSetUpLabel()->text(), QStringLiteral("Set up Ovra first."));
    EXPECT_FALSE(window->tabBar()->isVisible());
    EXPECT_EQ(window->size(), QSize(460, 160));
    EXPECT_EQ(model().openWindows(), 1);
    saveScreenshot(*window, QStringLiteral("settings-not-set-up"));
    window->hide();
    EXPECT_EQ(model().openWindows(), 0);
}

// Checks what the General tab shows, and that an error the model reports appears on every tab that
// has an error line, not only on the tab where it arose.
TEST_F(SettingsWindowTest, GeneralTabAndTheErrorLineBothFormsShare)
{
    launch();
    auto window = open();
    // With a drive set up the window takes its full size, 700 × 660, instead of the 460 × 160 of
    // the set-up prompt.
    EXPECT_EQ(window->size(), QSize(700, 660));
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Ovra Settings"));
    GeneralTab *general = window->generalTab();
    ASSERT_TRUE(general->isVisible());
    EXPECT_EQ(general->versionValue()->text(), QStringLiteral("Ovra 2.0"));
    EXPECT_EQ(general->driveValue()->text(), QStringLiteral("My Drive"));
    EXPECT_TRUE(general->startAtLoginSwitch()->isChecked()) << "copied from the settings";
    // No phone store here: the switch stays off and disabled; adding a phone still works.
    EXPECT_FALSE(general->phoneSwitch()->isEnabled());
    EXPECT_EQ(general->phoneFooter()->text(), SettingsPresenter::phoneFooter(false));
    EXPECT_TRUE(general->addPhoneButton()->isEnabled());
    EXPECT_FALSE(general->engineSection()->isVisible());
    saveScreenshot(*window, QStringLiteral("settings-general"));

    click(general->addOnButton());
    EXPECT_EQ(opened, QList<QUrl>{context.addOnHelp});

    // A login item that cannot be written: the switch springs back, the text shows on both forms.
    loginItemFails = true;
    // Clicking tries to switch the login item off. The hook throws, so the model puts the switch
    // back to checked and sets the shared error text.
    general->startAtLoginSwitch()->click();
    EXPECT_TRUE(general->startAtLoginSwitch()->isChecked()) << "the switch sprang back";
    const QString failure = AppModel::startAtLoginFailedText;
    EXPECT_EQ(shown(general->errorLine()), failure);
    saveScreenshot(*window, QStringLiteral("settings-general-error"));
    // Index 2 is the Storage tab, and it shows the same failure text, so both tabs read from one
    // error value held by the model.
    window->tabBar()->setCurrentIndex(2);
    EXPECT_EQ(window->tab(), SettingsWindow::Tab::storage);
    EXPECT_EQ(shown(window->storageTab()->errorLine()), failure);
    window->tabBar()->setCurrentIndex(0);
    loginItemFails = false;
    // With the hook working again, the same click switches it off. The error clears, the hook gets
    // `false`, and the saved settings record the change.
    general->startAtLoginSwitch()->click();
    EXPECT_FALSE(general->startAtLoginSwitch()->isChecked());
    EXPECT_EQ(loginItem, false);
    EXPECT_EQ(shown(general->errorLine()), std::nullopt);
    EXPECT_FALSE(DriveSettings::load(*defaults)->startAtLogin);

    // The engine choice, once switched on, shows the stored engine; the same one changes nothing.
    defaults->set(QString::fromLatin1(AppModel::engineChoiceKey), true);
    // The round trip through the Kept tab comes after the default is written, and before the
    // engine section is expected to show.
    window->tabBar()->setCurrentIndex(1);
    window->tabBar()->setCurrentIndex(0);
    ASSERT_TRUE(general->engineSection()->isVisible());
    EXPECT_EQ(general->enginePicker()->currentText(), QStringLiteral("Classic"));
    // The supervisor's event list is copied before the call. Choosing the engine the drive already
    // uses must add no event to it, meaning nothing was stopped or started.
    const QStringList before = supervisor->events;
    finish(window->changeEngine(DriveEngine::nfs));
    EXPECT_EQ(supervisor->events, before);

    // A drive change greys the forms, never the segments or the kept list.
    AppModelTestAccess::assign(model(), AppModelTestAccess::changingDrive(model()), true,
                               &AppModel::isChangingDriveChanged);
    // While the drive is changing, the General and Storage forms are disabled, but the Kept tab
    // and the tab bar stay usable, so the user can still move around and look at kept files.
    EXPECT_FALSE(general->isEnabled());
    EXPECT_FALSE(window->storageTab()->isEnabled());
    EXPECT_TRUE(window->keptTab()->isEnabled());
    EXPECT_TRUE(window->tabBar()->isEnabled());
    // Clearing the flag through the same change signal turns the forms back on.
    AppModelTestAccess::assign(model(), AppModelTestAccess::changingDrive(model()), false,
                               &AppModel::isChangingDriveChanged);
    EXPECT_TRUE(general->isEnabled());
}

TEST_F(SettingsWindowTest, PhoneSheetsAskForThePassphraseAndShowTheCodeOrTurnSyncOn)
{
    // A phone store in memory makes phone sync available, which enables the switch and switches
    // the footer to its "available" text.
    const auto phone = std::make_shared<MemoryPhoneSync>();
    hooks.phoneSync = phone;
    launch();
    auto window = open();
    GeneralTab *general = window->generalTab();
    EXPECT_TRUE(general->phoneSwitch()->isEnabled());
    EXPECT_EQ(general->phoneFooter()->text(), SettingsPresenter::phoneAvailableFooter);

    click(general->addPhoneButton());
    EXPECT_EQ(window->sheet(), SettingsWindow::SheetKind::addIPhone);
    auto *add = sheet<AddIPhoneSheet>(*window);
    ASSERT_TRUE(add);
    // The pairing sheet is 440 px wide, and Confirm stays disabled until something is typed into
    // the passphrase field.
    EXPECT_EQ(add->width(), 440);
    EXPECT_FALSE(add->confirmButton()->isEnabled());
    saveScreenshot(*add, QStringLiteral("settings-add-iphone-asking"));
    typeInto(add->passphraseField(), QStringLiteral("not it"));
    QTest::keyClick(add->passphraseField(), Qt::Key_Return);
    // A wrong passphrase is refused only after the check has run, so the test waits for the
    // failure line, with up to 60 s for the check.
    ASSERT_TRUE(waitFor([&] { return shown(add->failureLine()).has_value(); }, std::chrono::seconds(60)));
    const QString wrong = QStringLiteral("That passphrase doesn't match this drive.");
    EXPECT_EQ(add->failureLine()->text(), wrong);
    {
        // An alert, read with the field it is about, as setup's are.
        QAccessibleInterface *alert = QAccessible::queryAccessibleInterface(add->failureLine());
        ASSERT_TRUE(alert);
        EXPECT_EQ(alert->role(), QAccessible::AlertMessage);
        EXPECT_EQ(alert->text(QAccessible::Name), wrong);
        // The field's accessible description carries the failure text as well, so a screen reader
        // reads the reason while focus is still on the field.
        EXPECT_EQ(QAccessible::queryAccessibleInterface(add->passphraseField())->text(QAccessible::Description), wrong);
    }
    // A refusal keeps what was typed, so the user can correct it rather than typing it all again.
    EXPECT_EQ(add->passphraseField()->text(), QStringLiteral("not it"));
    saveScreenshot(*add, QStringLiteral("settings-add-iphone-wrong"));
    typeInto(add->passphraseField(), passphrase);
    EXPECT_EQ(add->state().passphrase, passphrase);
    click(add->confirmButton());
    ASSERT_TRUE(waitFor([&] { return add->code().has_value(); }, std::chrono::seconds(60)))
        << add->failureLine()->text().toStdString();
    // Once the code is made, the passphrase is cleared from the sheet's state, so it is not kept
    // in memory any longer than needed.
    EXPECT_TRUE(add->state().passphrase.isEmpty());
    EXPECT_FALSE(add->failureLine()->isVisible());
    ASSERT_TRUE(add->qrLabel());
    EXPECT_EQ(add->qrLabel()->size(), QSize(240, 240));
    // The pixmap is the same size as `qrImage` gives at the sheet's pixel ratio. This proves it is
    // drawn as generated, since any scaling would blur the whole-pixel modules.
    EXPECT_EQ(add->qrLabel()->pixmap().deviceIndependentSize(),
              AddIPhoneSheet::qrImage(*add->code(), add->devicePixelRatioF())->deviceIndependentSize())
        << "drawn as made, never scaled";
    // Read out for what it shows, not as the sheet's title again.
    EXPECT_EQ(QAccessible::queryAccessibleInterface(add->qrLabel())->text(QAccessible::Name),
              QStringLiteral("QR code for your iPhone"));
    // The sheet grows to its new face once its layout has run.
    ASSERT_TRUE(waitFor([&] { return laidOut(*add, add->doneButton()); }));
    // Once the code is shown, the sheet must be taller than the QR side alone, because the title,
    // buttons and margins are added around it.
    EXPECT_GT(add->height(), AddIPhoneSheet::qrSide);
    saveScreenshot(*add, QStringLiteral("settings-add-iphone-code"));
    // The clipboard is filled with other text first, so finding the code there afterwards proves
    // the Copy button wrote it.
    QGuiApplication::clipboard()->setText(QStringLiteral("something else"));
    click(add->copyButton());
    EXPECT_EQ(QGuiApplication::clipboard()->text(), *add->code());
    EXPECT_TRUE(add->code()->startsWith(QStringLiteral("CDKIT1.")));
    // Return closes the sheet while it shows its code.
    QTest::keyClick(add, Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return !window->sheet(); }));
    // Made afresh: it asks again.
    click(general->addPhoneButton());
    auto *again = sheet<AddIPhoneSheet>(*window);
    ASSERT_TRUE(again);
    // Opening again builds a new sheet with no code, so the pairing code from before is never
    // shown again without asking for the passphrase.
    EXPECT_FALSE(again->code());
    EXPECT_TRUE(again->passphraseField()->isVisible());
    QTest::keyClick(again, Qt::Key_Escape);
    ASSERT_TRUE(waitFor([&] { return !window->sheet(); }));

    // The switch opens the sheet and stays off until sync is on.
    general->phoneSwitch()->click();
    EXPECT_FALSE(general->phoneSwitch()->isChecked());
    auto *sync = sheet<IPhoneSyncSheet>(*window);
    ASSERT_TRUE(sync);
    saveScreenshot(*sync, QStringLiteral("settings-iphone-sync"));
    typeInto(sync->passphraseField(), passphrase);
    click(sync->confirmButton());
    ASSERT_TRUE(waitFor([&] { return !window->sheet(); }));
    EXPECT_TRUE(general->phoneSwitch()->isChecked());
    ASSERT_TRUE(phone->item);
    // Turning the switch off needs no sheet: it removes the stored item, and the switch follows
    // once the removal finishes.
    general->phoneSwitch()->click();
    ASSERT_TRUE(waitFor([&] { return !general->phoneSwitch()->isChecked(); }));
    EXPECT_FALSE(phone->item);
}

// Covers the Kept tab over real pins on the fake engine: the list, its empty states, search,
// checked rows and the actions menu.
TEST_F(SettingsWindowTest, KeptTabListsSearchesChecksAndStopsKeepingOnTheEngine)
{
    launch();
    // Three files of 3000, 1200 and 10 bytes. The summary's sizes below come from these numbers.
    ASSERT_TRUE(engine.writeFile(QStringLiteral("Drive/Photos/beach.jpg"), QByteArray(3000, 'p')));
    ASSERT_TRUE(engine.writeFile(QStringLiteral("Drive/Docs/report.pdf"), QByteArray(1200, 'r')));
    ASSERT_TRUE(engine.writeFile(QStringLiteral("Drive/Docs/notes.txt"), QByteArray(10, 'n')));
    auto window = open();
    window->tabBar()->setCurrentIndex(1);
    KeptFilesSettings *kept = window->keptTab();
    ASSERT_TRUE(kept->isVisible());
    // Before anything is pinned the list is empty. The empty view shows, and select-all is
    // disabled because there is nothing to select.
    EXPECT_EQ(kept->summaryLine()->text(), QStringLiteral("0 items · 0 bytes downloaded"));
    ASSERT_TRUE(kept->emptyView()->isVisible());
    EXPECT_EQ(kept->emptyTitle()->text(), QStringLiteral("Nothing kept yet"));
    EXPECT_FALSE(kept->selectAll()->isEnabled());
    saveScreenshot(*window, QStringLiteral("settings-kept-empty"));

    pin({QStringLiteral("Photos"), QStringLiteral("Docs/report.pdf"), QStringLiteral("Docs/notes.txt")});
    finish(model().refresh());
    ASSERT_EQ(kept->list()->topLevelItemCount(), 3);
    EXPECT_FALSE(kept->emptyView()->isVisible());
    // 3000 + 1200 + 10 = 4210 bytes, shown in decimal units as "4 kB". In the same way, 1200 bytes
    // on its own shows as "1 kB".
    EXPECT_EQ(kept->summaryLine()->text(), QStringLiteral("3 items · 4 kB downloaded"));
    QStringList names;
    for (int i = 0; i < 3; ++i)
        names << kept->list()->topLevelItem(i)->text(0);
    // Rows are sorted by their displayed name, not case-sensitively: "Photos" comes between
    // "notes.txt" and "report.pdf", though a plain code-point order would put the capital P first.
    EXPECT_EQ(names, (QStringList{"notes.txt", "Photos", "report.pdf"}));
    // The name column shows just the last part of the path, while the tooltip gives the full path
    // inside the drive.
    EXPECT_EQ(kept->row("Docs/report.pdf")->toolTip(0), QStringLiteral("Docs/report.pdf"));
    EXPECT_EQ(kept->row("Docs/report.pdf")->text(2), QStringLiteral("1 kB"));
    EXPECT_EQ(kept->footerLine()->text(), QStringLiteral("Right-click a file for actions"));
    // With nothing checked the footer gives a hint, and the actions button stays disabled until at
    // least one row is checked.
    EXPECT_FALSE(kept->actionsButton()->isEnabled());

    // Check two rows; a search hides one and unchecks it.
    kept->row("Docs/report.pdf")->setCheckState(0, Qt::Checked);
    kept->row("Photos")->setCheckState(0, Qt::Checked);
    EXPECT_EQ(kept->footerLine()->text(), QStringLiteral("2 selected"));
    EXPECT_TRUE(kept->actionsButton()->isEnabled());
    saveScreenshot(*window, QStringLiteral("settings-kept-checked"));
    // "Docs" matches the two Docs files and hides Photos. A hidden row also leaves the selection,
    // so only report.pdf stays checked.
    typeInto(kept->searchField(), QStringLiteral("Docs"));
    ASSERT_EQ(kept->list()->topLevelItemCount(), 2);
    EXPECT_EQ(kept->state().selection(), (QSet<QString>{"Docs/report.pdf"}));
    typeInto(kept->searchField(), QStringLiteral("nothing like it"));
    EXPECT_EQ(kept->emptyTitle()->text(), QStringLiteral("No matching items"));
    // With no rows left, select-all is unchecked and disabled, even though one row was checked
    // before the search.
    EXPECT_FALSE(kept->selectAll()->isChecked());
    EXPECT_FALSE(kept->selectAll()->isEnabled());
    saveScreenshot(*window, QStringLiteral("settings-kept-no-match"));
    kept->searchField()->clear();
    // After the search is cleared, select-all checks all three rows again.
    kept->selectAll()->click();
    EXPECT_EQ(kept->state().selectedPaths().size(), 3);

    // Show in the file manager: all at once, inside the mount.
    std::unique_ptr<QMenu> menu(kept->actionsMenu(kept->state().selectedPaths(), nullptr));
    ASSERT_EQ(menu->actions().size(), 2);
    EXPECT_EQ(menu->actions()[0]->text(), QStringLiteral("Show in File Manager"));
    // One call reveals all three items together. The first URL is notes.txt under the mount path,
    // which matches the first row in the list.
    menu->actions()[0]->trigger();
    ASSERT_EQ(revealed.size(), 1);
    EXPECT_EQ(revealed[0].size(), 3);
    EXPECT_EQ(revealed[0][0], QUrl::fromLocalFile(*model().mountPath() + QStringLiteral("/Docs/notes.txt")));

    // Stop keeping two of them: the engine forgets them and the list follows.
    kept->selectAll()->click();
    kept->row("Photos")->setCheckState(0, Qt::Checked);
    // A right-click on an unchecked row acts on that row alone, even while other rows are checked.
    const QStringList context = kept->state().contextPaths(QStringLiteral("Docs/notes.txt"));
    EXPECT_EQ(context, QStringList{"Docs/notes.txt"}) << "an unchecked row acts alone";
    menu.reset(kept->actionsMenu(QStringList{"Docs/notes.txt", "Photos"}, nullptr));
    EXPECT_EQ(menu->actions()[1]->text(), QStringLiteral("Stop Keeping on This Computer"));
    menu->actions()[1]->trigger();
    // The busy indicator shows while the unpin runs, and the test waits for the work to end before
    // reading the list.
    EXPECT_TRUE(kept->indicator()->isVisible());
    ASSERT_TRUE(waitFor([&] { return !kept->state().working(); }));
    ASSERT_EQ(kept->list()->topLevelItemCount(), 1);
    EXPECT_EQ(kept->list()->topLevelItem(0)->text(0), QStringLiteral("report.pdf"));
    EXPECT_TRUE(kept->state().selection().isEmpty()) << "the removed paths leave the checks";
    // The engine's pins are read back directly, so the one row left in the list matches what the
    // engine itself still keeps.
    const PinsReply pins = finish(DriveCore::pins(engine.client(), QString::fromLatin1(RCClient::mountFs)));
    ASSERT_EQ(pins.pins.size(), 1);
    EXPECT_EQ(pins.pins[0].path, QStringLiteral("Docs/report.pdf"));
}

TEST_F(SettingsWindowTest, StorageTabMeasuresTheDriveAndChangesTheCache)
{
    // The engine is started without `launch()`, so the window can first be opened over settings
    // whose drive is not running yet.
    ASSERT_TRUE(engine.start()) << engine.server().output().toStdString();
    setUpDrive();
    // Before the drive runs there is nothing to measure with.
    AppModelTestAccess::setSettings(model(), settings);
    auto early = open();
    ASSERT_TRUE(waitFor([&] { return !early->measuringUsage(); }));
    EXPECT_EQ(early->usageError(), AppModel::notConnectedText);
    early.reset();

    finish(model().launch());
    // Usage is measured through the supervisor's client, which is set to the fake engine's client
    // after launch.
    supervisor->client = engine.client();
    ASSERT_TRUE(engine.writeFile(QStringLiteral("Drive/a.bin"), QByteArray(2'000'000, 'a')));
    // 2,000,000 bytes in the drive and 500,000 in Recently Deleted show as "2 MB" and "500 kB" in
    // decimal units, each figure on its own part of the used line.
    ASSERT_TRUE(engine.writeFile(QStringLiteral("Recently Deleted/2026-03-01/b.bin"), QByteArray(500'000, 'b')));
    auto window = open();
    StorageTab *storage = window->storageTab();
    window->tabBar()->setCurrentIndex(2);
    ASSERT_TRUE(waitFor([&] { return !window->measuringUsage(); }));
    EXPECT_EQ(shown(storage->usedLine()), QStringLiteral("Used: 2 MB · Recently Deleted: 500 kB"));
    EXPECT_EQ(shown(storage->costLine()), QStringLiteral("About $0.00 this month (the first 10 GB are free)"));
    // No Cloudflare token is kept.
    EXPECT_EQ(shown(storage->cloudflareLine()), DriveCore::CloudflareBill::noKeyText);
    EXPECT_FALSE(storage->soFarValue()->isVisible());
    EXPECT_TRUE(storage->refreshButton()->isEnabled());
    EXPECT_FALSE(storage->usageIndicator()->isVisible());

    // 100 GB free leaves 80 for the cache; the stored 30 keeps Apply off.
    EXPECT_EQ(storage->sliderLower()->text(), QStringLiteral("5 GB"));
    EXPECT_EQ(storage->sliderUpper()->text(), QStringLiteral("80 GB"));
    EXPECT_EQ(storage->cacheSlider()->value(), 30);
    EXPECT_FALSE(storage->applyButton()->isEnabled());
    EXPECT_FALSE(storage->lowDiskLine()->isVisible());
    saveScreenshot(*window, QStringLiteral("settings-storage"));
    storage->cacheSlider()->setFocus();
    // One step to the right takes the slider from 30 to 31. Apply turns on because 31 differs from
    // the saved size.
    QTest::keyClick(storage->cacheSlider(), Qt::Key_Right);
    EXPECT_EQ(storage->cacheValue()->text(), QStringLiteral("31 GB"));
    ASSERT_TRUE(storage->applyButton()->isEnabled());
    // Applying a new cache size restarts the engine. The port is queued so the restarted engine is
    // reached on the fake engine's port.
    supervisor->nextPort = engine.client().port();
    click(storage->applyButton());
    ASSERT_TRUE(waitFor([&] { return !window->applyingCache(); }));
    // The new size is saved, and Apply then disables itself because the slider matches the saved
    // settings again.
    EXPECT_EQ(DriveSettings::load(*defaults)->cacheGB, 31);
    EXPECT_FALSE(storage->applyButton()->isEnabled()) << "the settings carry the new size";
    EXPECT_EQ(shown(storage->errorLine()), std::nullopt);
}

// Cloudflare's API as a loopback server: the model's requests go there instead.
class CloudflareStandIn {
public:
    // The handler decides each answer. The server records every request, which `requests()`
    // counts.
    explicit CloudflareStandIn(TestSupport::LoopbackHTTPServer::Handler handler) : m_server(std::move(handler)) {}

    HTTPSend send()
    {
        return [this](HTTPRequest request, CancelToken token) {
            QUrl address = m_server.url(request.request.url().path());
            address.setQuery(request.request.url().query());
            request.request.setUrl(address);
            return liveHTTPSend(std::move(request), token);
        };
    }
    // Counts the requests that reached the server so far, one for each refresh of the Cloudflare
    // figures.
    qsizetype requests() const { return qsizetype(m_server.requests().size()); }

private:
    TestSupport::LoopbackHTTPServer m_server;
};

TEST_F(SettingsWindowTest, CloudflareSectionShowsTheFiguresARefusalAndAnError)
{
    // Keys of an R2 bucket and a kept token, in a key store in memory.
    const auto store = std::make_shared<KeychainSecretStore>(QStringLiteral("com.corvane.drive.settings"),
                                                             std::make_shared<TestSupport::InMemoryKeychain>());
    // The saved keys name a bucket endpoint on Cloudflare's storage host, and a token is kept too,
    // so the window asks Cloudflare for figures.
    finish(
        store->save(StorageSecrets{QStringLiteral("https://0123456789abcdef0123456789abcdef.r2.cloudflarestorage.com"),
                                   QStringLiteral("photos"), QStringLiteral("AK"), QStringLiteral("SK")},
                    passphrase));
    finish(store->saveCloudflareKey(QStringLiteral("the-token")));
    settings.save(*defaults);
    // Built directly rather than through `launch()`, so the drive never runs: the Cloudflare
    // figures come back while the storage figures fail.
    AppModel r2(supervisor, store, defaults, network, hooks, true, connection);
    AppModelTestAccess::setSettings(r2, settings);

    // One answer per request, in order: figures first, then a refusal (403), then a reply that
    // holds only an error. Each refresh below takes the next one.
    QList<TestSupport::LoopbackHTTPServer::Answer> answers = {
        {200,
         R"({"data": {"viewer": {"accounts": [{"storage": [{"max": {"payloadSize": 2000000000000}, "dimensions": {"date": "2026-03-01"}}],
                  "operations": [{"sum": {"requests": 3000000}, "dimensions": {"actionType": "PutObject"}}]}]}}, "errors": null})"},
        {403, "{}"},
        {200, R"({"data": null, "errors": [{"message": "Query Too Complex", "extensions": {"code": "x"}}]})"},
    };
    // Once the list is used up, every further request gets a 500 with an empty body.
    CloudflareStandIn cloudflare([&](const TestSupport::LoopbackHTTPServer::Request &) {
        return std::optional(answers.isEmpty() ? TestSupport::LoopbackHTTPServer::Answer{500, ""}
                                               : answers.takeFirst());
    });
    context.send = cloudflare.send();
    SettingsWindow window(r2, context);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    window.tabBar()->setCurrentIndex(2);
    StorageTab *storage = window.storageTab();
    // While the request is out, the line reads "Asking Cloudflare…". It is replaced once the first
    // answer comes in.
    EXPECT_EQ(shown(storage->cloudflareLine()), QStringLiteral("Asking Cloudflare…"));
    ASSERT_TRUE(waitFor([&] { return !window.measuringUsage(); }));
    EXPECT_EQ(cloudflare.requests(), 1);
    // The labels name the month of the fixed clock.
    EXPECT_EQ(shown(storage->soFarLabel()), QStringLiteral("So far in March"));
    EXPECT_EQ(shown(storage->wholeLabel()), QStringLiteral("Likely for all of March"));
    EXPECT_TRUE(storage->wholeValue()->text().startsWith(QStringLiteral("about $")));
    EXPECT_TRUE(storage->cloudflareLine()->text().startsWith(QStringLiteral("Storage $")));
    // The drive is not running: the storage figures fail on their own.
    EXPECT_EQ(shown(storage->usedLine()), AppModel::notConnectedText);
    saveScreenshot(window, QStringLiteral("settings-storage-cloudflare"));

    // Refresh disables itself while measuring, so a second press cannot start a request that
    // overlaps the first.
    click(storage->refreshButton());
    EXPECT_FALSE(storage->refreshButton()->isEnabled());
    ASSERT_TRUE(waitFor([&] { return !window.measuringUsage(); }));
    // A 403 shows the not-allowed text and hides the figures of the earlier answer instead of
    // leaving them on screen.
    EXPECT_EQ(shown(storage->cloudflareLine()), DriveCore::CloudflareBill::notAllowedText);
    EXPECT_FALSE(storage->soFarValue()->isVisible());
    saveScreenshot(window, QStringLiteral("settings-storage-cloudflare-not-allowed"));

    click(storage->refreshButton());
    ASSERT_TRUE(waitFor([&] { return !window.measuringUsage(); }));
    // For a reply that holds errors, the text of its first error is put into the line.
    EXPECT_EQ(shown(storage->cloudflareLine()),
              QStringLiteral("Cloudflare didn't give the usage figures: Query Too Complex"));
}

// The sheet's own rules over a real sign-out run whose pending count the test sets.
TEST_F(SettingsWindowTest, SignOutSheetWaitsForcesAndDropsAStaleQuestion)
{
    launch();
    // With two files pending, the run stops at the waiting step, and the sheet reports the count.
    pendingCount = 2;
    auto window = open();
    click(window->generalTab()->signOutButton());
    auto *signOut = sheet<SignOutSheet>(*window);
    ASSERT_TRUE(signOut);
    // Before the run starts, only Cancel and Sign Out are offered, on a sheet 420 px wide.
    EXPECT_EQ(signOut->width(), 420);
    using B = SignOutPresenter::Button;
    EXPECT_EQ(signOut->shownButtons(), (QList<QPushButton *>{signOut->button(B::cancel), signOut->button(B::signOut)}));
    saveScreenshot(*signOut, QStringLiteral("settings-sign-out"));

    click(signOut->button(B::signOut));
    ASSERT_TRUE(waitFor(
        [&] { return shown(signOut->stepLine()) == QStringLiteral("Waiting for 2 files to finish uploading…"); }));
    // While it waits, the buttons become Cancel Sign Out and Sign Out Anyway.
    EXPECT_EQ(signOut->shownButtons(),
              (QList<QPushButton *>{signOut->button(B::cancelSignOut), signOut->button(B::signOutAnyway)}));
    // Escape is ignored while the run goes on, so the sheet cannot be dismissed with its outcome
    // still unknown.
    QTest::keyClick(signOut, Qt::Key_Escape);
    EXPECT_TRUE(signOut->isVisible()) << "no closing while the run goes on";
    saveScreenshot(*signOut, QStringLiteral("settings-sign-out-waiting"));

    // Asked while waiting, then the run was cancelled: the question goes with it, and nothing
    // is forced.
    click(signOut->button(B::signOutAnyway));
    ASSERT_TRUE(waitFor([&] { return signOut->forceQuestion() && signOut->forceQuestion()->isVisible(); }));
    // A QPointer becomes null if the box is deleted, so the check below can tell a deleted
    // question from a hidden one.
    const QPointer<QMessageBox> question = signOut->forceQuestion();
    EXPECT_EQ(question->text(), QStringLiteral("2 files haven't uploaded yet."));
    saveScreenshot(*question, QStringLiteral("settings-sign-out-force-question"));
    model().cancelSignOut();
    // Each poll releases the manual sleep of the sign-out pause, so the run moves past any pause
    // it is waiting on without real time passing.
    ASSERT_TRUE(waitFor([&] {
        sleeps.release(AppModel::signOutPause);
        return !signOut->state().running();
    }));
    EXPECT_EQ(shown(signOut->stepLine()), QStringLiteral("Sign out cancelled. Nothing was changed."));
    EXPECT_TRUE(waitFor([&] { return !question || !question->isVisible(); })) << "the question outlived the run";
    EXPECT_FALSE(signOut->state().running()) << "no forced run started";
    // Declared here and filled in later by looking up the confirm button by its text.
    QPushButton *confirm = nullptr;
    EXPECT_TRUE(model().settings().has_value());
    // A cancelled run leaves both the settings and the stored keys where they were.
    EXPECT_TRUE(secrets->keys.has_value());

    // Asked and answered while it waits: the run goes on as forced and discards the files.
    click(signOut->button(B::signOut));
    // A new run waits again on the same two pending files.
    ASSERT_TRUE(waitFor([&] { return signOut->state().lastStep() == SignOutStep::waiting(2); }));
    click(signOut->button(B::signOutAnyway));
    ASSERT_TRUE(waitFor([&] { return signOut->forceQuestion() && signOut->forceQuestion()->isVisible(); }));
    // The button is found by its text, because the box's own button roles are not used here.
    for (QAbstractButton *button : signOut->forceQuestion()->buttons())
        if (button->text() == QStringLiteral("Delete Them and Sign Out"))
            confirm = qobject_cast<QPushButton *>(button);
    click(confirm);
    ASSERT_TRUE(waitFor([&] {
        sleeps.release(AppModel::signOutPause);
        return !signOut->state().running();
    }));
    EXPECT_EQ(shown(signOut->stepLine()),
              QStringLiteral("Signed out. Files that hadn't uploaded were removed from this computer."));
    // After a finished sign-out, Close is the only button left.
    EXPECT_EQ(signOut->shownButtons(), QList<QPushButton *>{signOut->button(B::close)});
    EXPECT_FALSE(secrets->keys.has_value());
    saveScreenshot(*signOut, QStringLiteral("settings-sign-out-done"));
    // Return presses Close. The window then follows the model to its not-set-up face and keeps its
    // title.
    QTest::keyClick(signOut, Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return !window->sheet(); }));
    EXPECT_TRUE(window->notSetUpLabel()->isVisible()) << "the window follows the model to not set up";
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Ovra Settings"));
}

// A file still open for writing in the drive when "Sign Out" is pressed: the sheet says so
// before anything is stopped and lets the person wait, cancel or sign out anyway.
TEST_F(SettingsWindowTest, SignOutSheetSaysAFileIsBeingSavedAndStopsNothingUntilChosen)
{
    launch();
    // One file is held open for writing, so the run stops at the saving step, before the drive is
    // stopped.
    supervisor->setWriting(1);
    auto window = open();
    auto *signOut = signOutStarted(*window);
    ASSERT_TRUE(signOut);
    using B = SignOutPresenter::Button;
    ASSERT_TRUE(waitFor([&] { return shown(signOut->stepLine()) == DriveCore::SignOut::savingText; }));
    EXPECT_EQ(signOut->shownButtons(),
              (QList<QPushButton *>{signOut->button(B::cancelSignOut), signOut->button(B::signOutAnyway)}));
    // Waits for the sheet to grow enough to hold its new buttons before the screenshot, so the
    // picture is not taken half laid out.
    ASSERT_TRUE(waitFor([&] { return laidOut(*signOut, signOut->button(B::signOutAnyway)); }));
    saveScreenshot(*signOut, QStringLiteral("settings-sign-out-saving"));

    // Asked, then not confirmed: the run keeps waiting, the drive untouched.
    click(signOut->button(B::signOutAnyway));
    ASSERT_TRUE(waitFor([&] { return signOut->forceQuestion() && signOut->forceQuestion()->isVisible(); }));
    QMessageBox *question = signOut->forceQuestion();
    // The question names the one file that is being saved and warns that it would be cut short.
    EXPECT_EQ(question->text(), QStringLiteral("1 file is still being saved to the drive."));
    EXPECT_EQ(question->informativeText(),
              QStringLiteral("If you sign out now, it'll be cut short and won't be in your drive."));
    QStringList answers;
    for (QAbstractButton *button : question->buttons())
        answers << button->text();
    // Exactly two answers are offered: cancel and sign out anyway.
    EXPECT_EQ(answers.size(), 2);
    EXPECT_TRUE(answers.contains(SignOutPresenter::cancelTitle) && answers.contains(DriveCore::SignOut::forceButton))
        << answers.join(u'|').toStdString();
    saveScreenshot(*question, QStringLiteral("settings-sign-out-saving-force-question"));
    // Choosing cancel closes only the question. The run keeps waiting, and the sheet's question
    // pointer becomes null.
    for (QAbstractButton *button : question->buttons())
        if (button->text() == SignOutPresenter::cancelTitle)
            click(qobject_cast<QPushButton *>(button));
    ASSERT_TRUE(waitFor([&] { return !signOut->forceQuestion(); }));
    {
        // Asked again at a large desktop font: the same question, whole.
        TestSupport::ScopedAppFont font(11);
        click(signOut->button(B::signOutAnyway));
        ASSERT_TRUE(waitFor([&] { return signOut->forceQuestion() && signOut->forceQuestion()->isVisible(); }));
        settle();
        // Checks that each text in the question box fits inside its widget at the 11-point font.
        TestSupport::expectTextsFit(*signOut->forceQuestion());
        saveScreenshot(*signOut->forceQuestion(), QStringLiteral("settings-sign-out-saving-force-question-11pt"));
        // Rejecting is the same as choosing cancel, so the run keeps waiting.
        signOut->forceQuestion()->reject();
        ASSERT_TRUE(waitFor([&] { return !signOut->forceQuestion(); }));
    }
    // Releasing the pause makes the run check again. It finds the file still being written, so it
    // keeps waiting and records no stop.
    sleeps.release(AppModel::signOutPause);
    settle();
    EXPECT_TRUE(signOut->state().running());
    EXPECT_EQ(shown(signOut->stepLine()), DriveCore::SignOut::savingText);
    // Neither a stop nor a stop-and-wait reached the supervisor while the file was being written.
    EXPECT_FALSE(supervisor->events.contains(QStringLiteral("stop wait"))
                 || supervisor->events.contains(QStringLiteral("stop")))
        << "nothing stopped";

    // The writer closes its file: the sign-out goes on by itself.
    supervisor->writing.clear();
    ASSERT_TRUE(waitFor([&] {
        sleeps.release(AppModel::signOutPause);
        return !signOut->state().running();
    }));
    EXPECT_EQ(shown(signOut->stepLine()), QStringLiteral("Signed out. Your files are safe in the cloud."));
    // The supervisor recorded a "stop wait", which shows the drive was stopped by the normal path.
    EXPECT_TRUE(supervisor->events.contains(QStringLiteral("stop wait")));
}

// The drive needs setting up once sign-out ends, but the setup window must not hide the sheet
// that says how it ended: it opens when that sheet is closed.
TEST_F(SettingsWindowTest, TheSignedOutSheetStaysReadableAndSetupOpensAtClose)
{
    launch();
    // The registry builds the setup window on demand from this factory. `setupShows` reads it to
    // see whether it has been opened.
    WindowRegistry windows;
    windows.add(MenuContent::setupWindow, [this] {
        SetupContext setup;
        setup.makeSetupState = [this] { return model().makeSetupState(); };
        return new SetupWindow(std::move(setup));
    });
    // The menu bar label follows the model. When the model needs setup, it asks to open the setup
    // window through `afterSheets`, which delays that call until sheets are closed.
    MenuBarPresence presence;
    MenuBarLabel label(
        &model(), &presence,
        {
            .activate = [] {},
            .openWindow = [&windows](const QString &identifier) { windows.open(identifier); },
            .showAlert = [](const QString &, std::function<void()>) {},
            .dismissKeepAlert = [] {},
            .afterSheets =
                [&windows](std::function<void()> then) { WindowRegistry::afterSheets(&windows, std::move(then)); },
        });
    // Nothing is followed until `start()` is called, so it must run before the sign-out for the
    // label to react to the model's change.
    label.start();
    // True only when the registry has built the setup window and it is visible.
    const auto setupShows = [&windows] {
        QWidget *setup = windows.window(MenuContent::setupWindow);
        return setup && setup->isVisible();
    };

    auto window = open();
    click(window->generalTab()->signOutButton());
    auto *signOut = sheet<SignOutSheet>(*window);
    ASSERT_TRUE(signOut);
    ASSERT_TRUE(QTest::qWaitForWindowActive(signOut));
    // As the keyboard presses it: focused, then Space.
    signOut->button(SignOutPresenter::Button::signOut)->setFocus();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    ASSERT_TRUE(waitFor([&] {
        sleeps.release(AppModel::signOutPause);
        return !signOut->state().running();
    }));
    // After the sign-out the model needs setup. This is the moment the label would open the setup
    // window if nothing held it back.
    ASSERT_EQ(model().phase().kind, AppModelPhase::needsSetup);
    const QString result = QStringLiteral("Signed out. Your files are safe in the cloud.");
    EXPECT_EQ(shown(signOut->stepLine()), result);
    // The focus moves on to Close, which Return presses (the result is read out: DesktopWindowsTest).
    QPushButton *closeButton = signOut->button(SignOutPresenter::Button::close);
    EXPECT_EQ(QApplication::focusWidget(), closeButton)
        << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className() : "nothing");
    // No other visible top-level window may overlap the sheet while its result is shown, apart
    // from the settings window it belongs to.
    for (QWidget *other : QApplication::topLevelWidgets()) {
        if (other != signOut && other != window.get() && other->isVisible())
            EXPECT_FALSE(other->frameGeometry().intersects(signOut->frameGeometry()))
                << other->windowTitle().toStdString() << " covers the sheet";
    }
    // The setup window is held back while the sheet is still open.
    EXPECT_FALSE(setupShows());

    // Return presses the focused Close button. Closing the last sheet releases the delayed call,
    // and the setup window opens.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_TRUE(waitFor(setupShows)) << "the setup window opens once the sheet is closed";
}

// Return on a focused button presses it, as Space does: each button that opens a sheet.
TEST_F(SettingsWindowTest, ReturnPressesTheFocusedButton)
{
    launch();
    // Turns Return into a button press for every top-level window. This must happen before the
    // window is opened for the cases below to pass.
    TopLevelWindow::pressButtonsWithReturn();
    auto window = open();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    using Tab = SettingsWindow::Tab;
    using Kind = SettingsWindow::SheetKind;
    // Each case gives the tab that holds a button, the button, and the sheet kind it should open.
    const struct {
        Tab tab;
        QPushButton *button;
        Kind sheet;
    } cases[] = {
        {.tab = Tab::storage, .button = window->storageTab()->recoveryKitButton(), .sheet = Kind::recoveryKit},
        {.tab = Tab::storage, .button = window->storageTab()->changeKeysButton(), .sheet = Kind::keys},
        {.tab = Tab::general, .button = window->generalTab()->addPhoneButton(), .sheet = Kind::addIPhone},
        {.tab = Tab::general, .button = window->generalTab()->signOutButton(), .sheet = Kind::signOut},
    };
    for (const auto &each : cases) {
        SCOPED_TRACE(each.button->text().toStdString());
        // The tab is chosen first, because a button on a hidden tab can be neither visible nor
        // focused.
        window->setTab(each.tab);
        ASSERT_TRUE(each.button->isVisible() && each.button->isEnabled());
        each.button->setFocus();
        ASSERT_TRUE(waitFor([&] { return each.button->hasFocus(); }));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        EXPECT_EQ(window->sheet(), each.sheet);
        // Closing the sheet by hand and waiting for the window to be active again lets the next
        // case's focus land in the window, not on a closing sheet.
        window->setSheet(std::nullopt);
        ASSERT_TRUE(waitFor([&] { return !window->sheetDialog() && window->isActiveWindow(); }));
    }
}

// The modules of the pairing code are whole device pixels, all of one size, as large as fit
// the code's side at the screen's pixel ratio.
TEST(AddIPhoneSheet, QRModulesAreWholePixelsThatFitTheSide)
{
    // A long code gives a dense QR. Its module count comes from the image made at scale 1.
    const QString code = QStringLiteral("CDKIT1.") + QString(300, u'A');
    const int modules = DriveCore::PairingQR::image(code, 1)->width;
    for (const qreal ratio : {1.0, 1.25, 2.0, 3.0}) {
        const std::optional<QImage> image = AddIPhoneSheet::qrImage(code, ratio);
        ASSERT_TRUE(image) << ratio;
        // The scale is found by whole-number division. Together, the checks below require the
        // image to be exactly modules × scale wide.
        const int scale = image->width() / modules;
        EXPECT_EQ(image->width(), modules * scale) << ratio;
        EXPECT_EQ(image->height(), image->width()) << ratio;
        EXPECT_LE(image->width(), AddIPhoneSheet::qrSide * ratio) << ratio;
        // One more pixel per module must overflow the side. For example, with 57 modules at ratio
        // 1.25 the side is 300 device pixels: a scale of 5 gives 285, which fits, while 6 × 57 =
        // 342 does not.
        EXPECT_GT((scale + 1) * modules, AddIPhoneSheet::qrSide * ratio) << "the largest that fits, at " << ratio;
        EXPECT_EQ(image->devicePixelRatio(), ratio);
    }
}

// Every tab and sheet at the 11-pt font a desktop may use: every text fits, and every control
// a screen reader reaches has a name. Saved as settings-11pt-*.
TEST_F(SettingsWindowTest, EveryFaceFitsAtElevenPointsAndNamesItsControls)
{
    TestSupport::ScopedAppFont font(11);
    // `checkFace` checks that the texts fit and that the controls have names, and saves the face
    // under the 11-point prefix.
    const auto check = [](QWidget &window, const char *face) {
        TestSupport::checkFace(window, QStringLiteral("settings-11pt-") + QLatin1String(face));
    };
    {
        // Built in its own scope before `launch()`, so the model has no drive yet. It is destroyed
        // before the drive is launched.
        SettingsWindow notSetUp(model(), context);
        notSetUp.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&notSetUp));
        check(notSetUp, "not-set-up");
    }

    // Phone sync and a pinned file give the General and Kept tabs their filled faces, not their
    // disabled or empty ones.
    hooks.phoneSync = std::make_shared<MemoryPhoneSync>();
    launch();
    ASSERT_TRUE(engine.writeFile(QStringLiteral("Drive/Docs/report.pdf"), QByteArray(1200, 'r')));
    pin({QStringLiteral("Docs/report.pdf")});
    finish(model().refresh());
    auto window = open();
    // The Storage tab is checked only after measuring ends, so its figures are in place when it is
    // checked.
    ASSERT_TRUE(waitFor([&] { return !window->measuringUsage(); }));
    check(*window, "general");
    window->tabBar()->setCurrentIndex(1);
    check(*window, "kept");
    window->tabBar()->setCurrentIndex(2);
    check(*window, "storage");

    // Opens the given kind of sheet, checks it once exposed, and returns it so a caller can go on
    // into its second face.
    const auto sheetFace = [&](SettingsWindow::SheetKind kind, const char *face) -> QDialog * {
        window->setSheet(kind);
        QDialog *shown = window->sheetDialog();
        EXPECT_TRUE(shown && QTest::qWaitForWindowExposed(shown));
        if (shown)
            check(*shown, face);
        return shown;
    };
    sheetFace(SettingsWindow::SheetKind::keys, "change-keys");
    sheetFace(SettingsWindow::SheetKind::signOut, "sign-out");
    sheetFace(SettingsWindow::SheetKind::iPhoneSync, "iphone-sync");
    auto *kit = qobject_cast<RecoveryKitSheet *>(sheetFace(SettingsWindow::SheetKind::recoveryKit, "recovery-kit"));
    ASSERT_TRUE(kit);
    typeInto(kit->passphraseField(), passphrase);
    click(kit->confirmButton());
    // The code face is checked only after the code exists and the sheet has grown to hold it. Up
    // to 60 s is allowed for the passphrase check.
    ASSERT_TRUE(waitFor([&] { return kit->code() && laidOut(*kit, kit->doneButton()); }, std::chrono::seconds(60)));
    check(*kit, "recovery-kit-code");
    // The code comes before the buttons that act on it.
    kit->codeView()->setFocus();
    // Tab from the code view moves to Copy, so the code comes before the buttons that act on it.
    QTest::keyClick(kit->codeView(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), kit->copyButton());
    auto *add = qobject_cast<AddIPhoneSheet *>(sheetFace(SettingsWindow::SheetKind::addIPhone, "add-iphone"));
    ASSERT_TRUE(add);
    typeInto(add->passphraseField(), passphrase);
    click(add->confirmButton());
    ASSERT_TRUE(waitFor([&] { return add->code() && laidOut(*add, add->doneButton()); }, std::chrono::seconds(60)));
    check(*add, "add-iphone-code");
    window->setSheet(std::nullopt);
}

TEST_F(SettingsWindowTest, ThePhoneSheetStaysWhileTurnOnRuns)
{
    const auto phone = std::make_shared<MemoryPhoneSync>();
    hooks.phoneSync = phone;
    launch();
    auto window = open();
    window->generalTab()->phoneSwitch()->click();
    auto *sync = sheet<IPhoneSyncSheet>(*window);
    ASSERT_TRUE(sync);
    // The gate is set after the sheet opens and before Confirm, so the write that Confirm starts
    // stops at the gate.
    phone->writeGate = std::make_shared<AppModelTest::Gate>();
    typeInto(sync->passphraseField(), passphrase);
    click(sync->confirmButton());
    // A waiter at the gate proves the run is inside the write, which is the moment the sheet must
    // refuse to close.
    ASSERT_TRUE(waitFor([&] { return phone->writeGate->waiting() > 0; }, std::chrono::seconds(60)));
    ASSERT_TRUE(sync->state().working);
    // Cancel is disabled, and both Escape and a direct `close()` leave the sheet open, because the
    // run cannot be taken back halfway.
    EXPECT_FALSE(sync->cancelButton()->isEnabled());
    QTest::keyClick(sync, Qt::Key_Escape);
    sync->close();
    EXPECT_EQ(window->sheet(), SettingsWindow::SheetKind::iPhoneSync) << "the sheet waits for the run";
    EXPECT_TRUE(sync->isVisible());
    // Opening the gate lets the write finish. The sheet then closes by itself, and the switch
    // shows sync as on.
    phone->writeGate->open();
    ASSERT_TRUE(waitFor([&] { return !window->sheet(); }, std::chrono::seconds(60)));
    EXPECT_TRUE(phone->item.has_value());
    EXPECT_TRUE(window->generalTab()->phoneSwitch()->isChecked());
}

TEST_F(SettingsWindowTest, TheKeyboardClosesTheWindowAndGoesThroughTheTabs)
{
    launch();
    auto window = open();
    // Centred the first time it opens (its top on the screen when the screen is smaller).
    const QRect area = window->screen()->availableGeometry();
    const QRect frame = window->frameGeometry();
    // A tolerance of one pixel allows for rounding when the window is centred on an area whose
    // size is odd.
    EXPECT_LE(std::abs(frame.center().x() - area.center().x()), 1) << frame.x();
    // A window taller than the available area cannot be centred vertically, so its top is placed
    // at the top of the area instead.
    if (frame.height() < area.height())
        EXPECT_LE(std::abs(frame.center().y() - area.center().y()), 1) << frame.y();
    else
        EXPECT_EQ(frame.top(), area.top());

    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    EXPECT_EQ(window->tab(), SettingsWindow::Tab::general);
    // Ctrl+Tab steps through general, kept and storage and wraps back to general.
    // Ctrl+Shift+Backtab steps backward from general to storage.
    QTest::keyClick(window.get(), Qt::Key_Tab, Qt::ControlModifier);
    EXPECT_EQ(window->tab(), SettingsWindow::Tab::kept);
    EXPECT_EQ(window->tabBar()->currentIndex(), 1);
    QTest::keyClick(window.get(), Qt::Key_Tab, Qt::ControlModifier);
    QTest::keyClick(window.get(), Qt::Key_Tab, Qt::ControlModifier);
    EXPECT_EQ(window->tab(), SettingsWindow::Tab::general) << "round again";
    QTest::keyClick(window.get(), Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(window->tab(), SettingsWindow::Tab::storage);

    QTest::keyClick(window.get(), Qt::Key_Escape);
    EXPECT_FALSE(window->isVisible()) << "Escape closes it";
    // Shown again where the user left it, not centred again.
    window->move(window->pos() + QPoint(30, 20));
    const QPoint moved = window->pos();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    EXPECT_EQ(window->pos(), moved);
    // Ctrl+W hides the window just as Escape does.
    QTest::keyClick(window.get(), Qt::Key_W, Qt::ControlModifier);
    EXPECT_FALSE(window->isVisible()) << "Ctrl+W closes it";
}

// The keys sheet reads as it is seen: the key kind first, on its checked button, then the fields.
TEST_F(SettingsWindowTest, TheKeysSheetOpensOnTheKeyKindAndTabsDownward)
{
    launch();
    auto window = open();
    window->setSheet(SettingsWindow::SheetKind::keys);
    auto *keys = qobject_cast<ChangeKeysSheet *>(window->sheetDialog());
    ASSERT_TRUE(keys && QTest::qWaitForWindowExposed(keys));
    // The sheet opens with focus on the key-kind group, on its checked segment, the token segment.
    EXPECT_EQ(QApplication::focusWidget(), keys->tokenSegment());
    for (QRadioButton *kind : {keys->tokenSegment(), keys->keysSegment()}) {
        SCOPED_TRACE(kind->text().toStdString());
        // Checking a segment changes which fields are shown, so the tab cycle is gathered again
        // for each kind.
        click(kind);
        kind->setFocus();
        // The stops are gathered by tabbing round from the focused segment. `expectReadingOrder`
        // then checks that they run in the order they are seen on screen.
        const QList<QWidget *> stops = TestSupport::tabCycle();
        TestSupport::expectReadingOrder(stops);
        EXPECT_FALSE(stops.contains(kind == keys->tokenSegment() ? keys->keysSegment() : keys->tokenSegment()))
            << "Tab into the group lands on the checked button";
    }
    window->setSheet(std::nullopt);
}

TEST_F(SettingsWindowTest, WithoutRoomTheCacheSliderOffersNothing)
{
    settings.cacheGB = 5;
    // 25 GB free allows no cache above the 5 GB minimum, so the model's maximum equals the stored
    // size.
    hooks.freeDiskBytes = [] { return qint64(25'000'000'000); };
    launch();
    ASSERT_EQ(model().maxCacheGB(), 5);
    auto window = open();
    window->tabBar()->setCurrentIndex(2);
    StorageTab *storage = window->storageTab();
    EXPECT_EQ(storage->sliderLower()->text(), QStringLiteral("5 GB"));
    EXPECT_EQ(storage->sliderUpper()->text(), QStringLiteral("5 GB"));
    // With minimum and maximum both at 5 the slider is disabled, and End leaves the cache size at
    // 5.
    EXPECT_FALSE(storage->cacheSlider()->isEnabled());
    storage->cacheSlider()->setFocus();
    QTest::keyClick(storage->cacheSlider(), Qt::Key_End);
    EXPECT_EQ(window->cacheGB(), 5);
    // Even a value set from elsewhere is not offered to Apply.
    window->setCacheGB(6);
    EXPECT_FALSE(storage->applyButton()->isEnabled());
    saveScreenshot(*window, QStringLiteral("settings-storage-no-room"));
}

// A sign-out refused because files are left only in the cache: the sheet says so and offers
// "Sign Out Anyway", which asks first and then signs out, deleting them.
TEST_F(SettingsWindowTest, ARefusedSignOutOffersSignOutAnyway)
{
    // The dirty metadata file must exist before launch, so the sign-out finds it in the cache.
    const QString meta = cacheWithAFileNotUploaded();
    launch();
    // The refused run restarts the engine, and the queued port lets that restart reach the fake
    // engine.
    supervisor->nextPort = engine.client().port();

    auto window = open();
    auto *signOut = signOutStarted(*window);
    ASSERT_TRUE(signOut);
    using B = SignOutPresenter::Button;
    ASSERT_TRUE(waitFor([&] {
        sleeps.release(AppModel::signOutPause);
        return !signOut->state().running();
    }));
    // The run ends refused with the unuploaded-files message. It offers Cancel, Sign Out Anyway
    // and Sign Out, and the keys stay stored.
    EXPECT_EQ(shown(signOut->failureLine()), DriveCore::SignOut::UnuploadedFiles::messageText);
    EXPECT_EQ(signOut->shownButtons(),
              (QList<QPushButton *>{signOut->button(B::cancel), signOut->button(B::signOutAnyway),
                                    signOut->button(B::signOut)}));
    EXPECT_TRUE(secrets->keys.has_value()) << "nothing removed";
    ASSERT_TRUE(waitFor([&] { return laidOut(*signOut, signOut->button(B::signOut)); }));
    saveScreenshot(*signOut, QStringLiteral("settings-sign-out-refused"));


    // The restarted engine queues the files it found in its cache again.
    pendingCount = 1;
    click(signOut->button(B::signOutAnyway));
    ASSERT_TRUE(waitFor([&] { return signOut->forceQuestion() && signOut->forceQuestion()->isVisible(); }));
    saveScreenshot(*signOut->forceQuestion(), QStringLiteral("settings-sign-out-refused-force-question"));
    QPushButton *confirm = nullptr;
    for (QAbstractButton *button : signOut->forceQuestion()->buttons())
        if (button->text() == DriveCore::SignOut::forceConfirmButton)
            confirm = qobject_cast<QPushButton *>(button);
    // The sheet's run counter is read before confirming, so the test can show that confirming
    // starts exactly one new, forced run.
    const int runs = signOut->state().run();
    click(confirm);
    EXPECT_EQ(signOut->state().run(), runs + 1) << "a forced run started";
    ASSERT_TRUE(waitFor([&] {
        sleeps.release(AppModel::signOutPause);
        // The wait ends only on a finished run whose last step is done. The message after it
        // prints the running flag, the error, the step kind and the status line.
        return signOut->state().lastStep() && signOut->state().lastStep()->kind == SignOutStep::done
            && !signOut->state().running();
    })) << signOut->state().running()
        << " " << signOut->state().error().value_or("-").toStdString() << " "
        << (signOut->state().lastStep() ? int(signOut->state().lastStep()->kind) : -1) << " "
        << model().statusLine().toStdString();
    EXPECT_EQ(shown(signOut->stepLine()), DriveCore::SignOut::doneDiscardedText);
    EXPECT_FALSE(secrets->keys.has_value());
    // The forced run deleted the local cache, taking the dirty metadata file with it.
    EXPECT_FALSE(QFileInfo::exists(meta + QStringLiteral("/a.txt"))) << "the cache went with the sign-out";
}

// Settings closed over a refused sign-out takes the sheet along: opened again, "Sign Out of
// This Computer…" shows a fresh sheet, not the refusal. A sheet whose sign-out is under way
// stays with its run.
TEST_F(SettingsWindowTest, ClosingSettingsClosesASheetLeftOverItButNotARunningSignOut)
{
    cacheWithAFileNotUploaded();
    launch();
    supervisor->nextPort = engine.client().port();
    auto window = open();
    // A QPointer, because closing the window may delete the sheet, which turns this pointer null
    // instead of leaving it dangling.
    QPointer<SignOutSheet> refused = signOutStarted(*window);
    ASSERT_TRUE(refused);
    ASSERT_TRUE(waitFor([&] {
        sleeps.release(AppModel::signOutPause);
        return refused->state().foundUnuploaded();
    }));
    // The run has already ended, refused. Closing the window closes the sheet and clears the
    // window's sheet kind.
    window->close();
    EXPECT_TRUE(waitFor([&] { return !refused || !refused->isVisible(); })) << "the sheet outlived its window";
    EXPECT_EQ(window->sheet(), std::nullopt);

    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    click(window->generalTab()->signOutButton());
    auto *fresh = sheet<SignOutSheet>(*window);
    ASSERT_TRUE(fresh);
    // The sheet opened after showing the window again is new. It has neither the failure line nor
    // the step line of the refusal.
    EXPECT_NE(fresh, refused.data());
    using B = SignOutPresenter::Button;
    EXPECT_EQ(fresh->shownButtons(), (QList<QPushButton *>{fresh->button(B::cancel), fresh->button(B::signOut)}));
    EXPECT_FALSE(fresh->failureLine()->isVisible());
    EXPECT_FALSE(fresh->stepLine()->isVisible());

    // Under way, the sheet stays with its run, whose end it shows.
    pendingCount = 1;
    click(fresh->button(B::signOut));
    // Waits until the run has reported a step and is still running, so closing the window happens
    // mid-run.
    ASSERT_TRUE(waitFor([&] { return fresh->state().lastStep() && fresh->state().running(); }));
    const QPointer<SignOutSheet> running(fresh);
    // Closing the window leaves a running sign-out's sheet visible, so the run's outcome can still
    // be read.
    window->close();
    settle();
    ASSERT_TRUE(running && running->isVisible());
    // Cancelling the run, and releasing its pauses, brings it to an end. The sheet that stayed
    // open then shows the cancelled text.
    model().cancelSignOut();
    ASSERT_TRUE(waitFor([&] {
        sleeps.release(AppModel::signOutPause);
        return !running->state().running();
    }));
    EXPECT_EQ(shown(running->stepLine()), QStringLiteral("Sign out cancelled. Nothing was changed."));
}

} // namespace
