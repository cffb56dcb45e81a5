// The setup window on the offscreen platform, driven by mouse and keyboard, over an assistant
// whose storage, layer switch and sleeps the test controls. SetupWindowS3Test goes the whole
// way against real peers. Every face is saved under <build>/screenshots.
#include "CorvaneDrive/Setup/SetupWindow.h"

#include "CorvaneDrive/Setup/DoneView.h"
#include "CorvaneDrive/Setup/NameAndCacheView.h"
#include "CorvaneDrive/Setup/PassphraseView.h"
#include "CorvaneDrive/Setup/RecoveryKitPresenter.h"
#include "CorvaneDrive/Setup/RecoveryKitView.h"
#include "CorvaneDrive/Setup/SetupFooter.h"
#include "CorvaneDrive/Setup/SetupStatusArea.h"
#include "CorvaneDrive/Setup/StorageView.h"
#include "CorvaneDrive/Setup/TurnOnDriveView.h"
#include "CorvaneDrive/Setup/WelcomeView.h"
#include "CorvaneDrive/TopLevelWindow.h"
#include "DriveCore/engine/StorageSecrets.h"
#include "DriveCore/keys/RecoveryKit.h"
#include "DriveCore/platform/HTTPSend.h"

#include "SetupFixture.h"
#include "SetupWindowDriver.h"
#include "support/Modal.h"
#include "support/Screenshots.h"
#include "support/TabWalk.h"
#include "support/TestSupport.h"
#include "support/WindowChecks.h"

#include <QAccessible>
#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QFileDialog>
#include <QHideEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QShowEvent>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextLayout>
#include <QToolButton>
#include <QtTest/qtestspontaneevent.h>

#include <gtest/gtest.h>

using namespace CorvaneDrive;
using DriveCore::SetupState;
using DriveCore::SetupStep;
using TestSupport::saveScreenshot;
using TestSupport::spinUntil;
using Screen = SetupFlowPresenter::Screen;
using namespace SetupWindowDriver;

namespace {

// Making the Recovery Kit derives a key; sanitizer builds take their time over it.
constexpr std::chrono::seconds kitLimit(180);

// The storage screen's "Open Cloudflare" link shown in its explanation.
QPushButton *visibleLink(StorageView &storage)
{
    // Takes the first push button titled as the link that is visible in the window. A button with
    // that title in a body that is not shown is passed over.
    for (QPushButton *button : storage.findChildren<QPushButton *>())
        if (button->text() == StoragePresenter::openCloudflareTitle && button->isVisibleTo(storage.window()))
            return button;
    // No visible link gives nullptr, which every caller asserts against.
    return nullptr;
}

// Fills the token form with an account's endpoint, a bucket and a token, and submits it.
void submitCloudflareToken(StorageView &storage)
{
    // The token path's test goes through send, which throws in this fixture. This submit therefore
    // ends in the connection error carrying the exception's text as details.
    typeInto(storage.endpointField(),
             QStringLiteral("https://0123456789abcdef0123456789abcdef.r2.cloudflarestorage.com"));
    typeInto(storage.bucketField(), QStringLiteral("photos"));
    typeInto(storage.cloudflareKeyField(), QStringLiteral("token"));
    // The default button submits the form exactly as a mouse press would.
    click(storage.defaultButton());
}

QWidget *focused()
{
    return QApplication::focusWidget();
}

// A screen reader's name and description of `widget`.
QString accessibleText(QWidget *widget, QAccessible::Text kind)
{
    // When Qt has no accessible interface for the widget, an empty QString is returned instead of
    // crashing on null.
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(widget);
    return face ? face->text(kind) : QString();
}

// Every outside effect of the setup window comes from the fields below. A test sets them before,
// or during, a walk to steer the assistant and the window.
class SetupWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Called each time the window needs an assistant. freeBytes is read at that moment, so a
        // new value takes effect with the next assistant, and made counts how many were built.
        context.makeSetupState = [this] {
            auto deps = SetupFixture::deps(connection, freeBytes);
            // Counts every query of the layer switch. switchOn is read at each query, so the
            // turn-on screen keeps failing until a test sets it.
            deps.driveSwitchOn = [this]() -> QCoro::Task<bool> {
                ++switchAsks;
                co_return switchOn;
            };
            // loginItem is read when the finish enables start at login; false makes the kit and
            // done screens report the failure.
            deps.enableStartAtLogin = [this] { return loginItem; };
            deps.send = send;
            ++made;
            return std::make_unique<SetupState>(deps);
        };
        // Requested addresses are recorded in opened rather than opened, so tests compare the
        // list.
        context.openUrl = [this](const QUrl &url) { opened << url; };
        context.fileSystemHelp = QUrl(QStringLiteral("file:///usr/share/corvane-drive/help/file-system-layer.html"));
        // The sleeps come from ManualSleeps, so the turn-on screen's waiting lasts until a test
        // calls releaseAll. asked() shows the waits begun.
        context.sleep = sleep.sleep();
        // mountPath, settingsName and trayShown are read when the done screen asks, so a test sets
        // them before reaching it.
        context.mountPath = [this] { return mountPath; };
        context.settingsDriveName = [this] { return settingsName; };
        context.trayShown = [this] { return trayShown; };
    }

    std::unique_ptr<SetupWindow> open()
    {
        // The window is not shown on construction; shownScreen() stays nullopt until show().
        auto window = std::make_unique<SetupWindow>(context);
        window->show();
        // EXPECT rather than ASSERT: a window that never gets exposed fails the test but is still
        // returned.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        return window;
    }

    // Through the new drive's road to `target`, pressing what a user would press.
    void walk(SetupWindow &window, Screen target)
    {
        // Welcome's default button takes the new drive's road.
        click(screen<WelcomeView>(window)->defaultButton());
        if (target == Screen::storage)
            return;
        auto *storage = screen<StorageView>(window);
        // The token body is the new road's first body, so the keys segment is chosen to use the
        // four storage boxes.
        click(storage->storageKeysSegment());
        typeInto(storage->endpointField(), QStringLiteral("http://127.0.0.1:9000"));
        typeInto(storage->bucketField(), QStringLiteral("photos"));
        typeInto(storage->accessKeyIDField(), QStringLiteral("AKID"));
        typeInto(storage->secretAccessKeyField(), QStringLiteral("SECRET"));
        click(storage->defaultButton());
        // The storage test answers through the event loop, so the walk waits with spinUntil for
        // the screen to change.
        ASSERT_TRUE(spinUntil([&] { return window.shownScreen() == Screen::newPassphrase; }));
        if (target == Screen::newPassphrase)
            return;
        auto *passphrase = screen<PassphraseView>(window);
        // Generate fills both passphrase fields, so the tick is all that is left before Continue.
        click(passphrase->generateButton());
        click(passphrase->acknowledgedToggle());
        click(passphrase->defaultButton());
        ASSERT_TRUE(spinUntil([&] { return window.shownScreen() == Screen::turnOnDrive; }));
        if (target == Screen::turnOnDrive)
            return;
        // switchOn is set before the pending sleeps are released, so the next query finds the
        // layer on and the screen moves on by itself.
        switchOn = true;
        sleep.releaseAll();
        ASSERT_TRUE(spinUntil([&] { return window.shownScreen() == Screen::nameAndCache; }));
        if (target == Screen::nameAndCache)
            return;
        click(screen<NameAndCacheView>(window)->defaultButton());
        // The finish makes the kit, which derives a key, so this wait alone gets kitLimit.
        ASSERT_TRUE(spinUntil([&] { return window.shownScreen() == Screen::recoveryKit; }, kitLimit));
    }

    std::shared_ptr<SetupFixture::FakeConnection> connection = std::make_shared<SetupFixture::FakeConnection>();
    // 100,000,000,000 bytes free, enough for the name screen to offer a slider. NameAndCacheSlider
    // lowers this to 25,999,999,999 to take it away.
    qint64 freeBytes = 100'000'000'000;
    bool switchOn = false;
    int switchAsks = 0;
    bool loginItem = true;
    int made = 0;
    // Any request throws, so the token path's connection test always ends in an error whose
    // details are this message.
    DriveCore::HTTPSend send = [](DriveCore::HTTPRequest,
                                  DriveCore::CancelToken) -> QCoro::Task<DriveCore::HTTPResponse> {
        throw std::runtime_error("no network in this test");
        co_return {};
    };
    // Without a mount folder, the done screen's button only closes. Without a settings name, the
    // done text keeps the default drive name.
    std::optional<QString> mountPath;
    std::optional<QString> settingsName;
    bool trayShown = true;
    QList<QUrl> opened;
    SetupFixture::ManualSleeps sleep;
    SetupContext context;
};

TEST_F(SetupWindowTest, OpensOnWelcomeAndReturnTakesTheNewDriveRoad)
{
    // A window built on the stack but not yet shown has chosen no screen.
    SetupWindow window(context);
    EXPECT_EQ(window.shownScreen(), std::nullopt) << "nothing before it is shown";
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Set up Ovra"));
    // The width is fixed at 540 pixels.
    EXPECT_EQ(window.width(), 540);
    EXPECT_EQ(window.shownScreen(), Screen::welcome);
    saveScreenshot(window, QStringLiteral("setup-welcome"));

    // Return at welcome presses its default button, the new drive's road.
    pressReturn(window);
    EXPECT_EQ(window.setup()->step(), SetupStep::storageStep(false));

    // Back returns to welcome with nothing in the status area; the other road then shows its screen.
    click(screen<StorageView>(window)->defaultButton());
    // Pressing with empty fields raises an error. The next check proves that going Back clears it.
    EXPECT_TRUE(shownError(window));
    click(screen<StorageView>(window)->footer()->backButton());
    EXPECT_EQ(window.shownScreen(), Screen::welcome);
    EXPECT_EQ(shownError(window), std::nullopt);
    click(screen<WelcomeView>(window)->existingDriveButton());
    // The existing road gives a storage step with its flag true.
    EXPECT_EQ(window.setup()->step(), SetupStep::storageStep(true));
}

TEST_F(SetupWindowTest, StorageScreenShowsTheBodyOfEachChoice)
{
    auto window = open();
    ASSERT_NO_FATAL_FAILURE(walk(*window, Screen::storage));
    auto *storage = screen<StorageView>(*window);
    // On the new road the paste-kit choice is hidden, and the token body comes first.
    EXPECT_FALSE(storage->pasteKitSegment()->isVisibleTo(window.get()));
    EXPECT_TRUE(storage->cloudflareKeySegment()->isChecked());
    EXPECT_EQ(storage->shownExplanation(), StoragePresenter::Explanation::cloudflareKeyInstructions);
    EXPECT_EQ(storage->endpointField()->placeholderText(),
              QStringLiteral("https://<account id>.r2.cloudflarestorage.com"));
    saveScreenshot(*window, QStringLiteral("setup-storage-new-token"));

    // A typed token survives a switch to the keys and back.
    typeInto(storage->cloudflareKeyField(), QStringLiteral("token-123"));
    // The keys body hides the token field but does not clear it.
    click(storage->storageKeysSegment());
    EXPECT_FALSE(storage->cloudflareKeyField()->isVisibleTo(window.get()));
    EXPECT_EQ(storage->shownExplanation(), StoragePresenter::Explanation::r2Instructions);
    saveScreenshot(*window, QStringLiteral("setup-storage-new-keys"));
    click(storage->cloudflareKeySegment());
    // The field and the assistant both keep the token typed before the switch.
    EXPECT_EQ(storage->cloudflareKeyField()->text(), QStringLiteral("token-123"));
    EXPECT_EQ(window->setup()->cloudflareKey(), QStringLiteral("token-123"));

    // The link opens the browser and leaves the fields alone.
    QPushButton *link = visibleLink(*storage);
    ASSERT_TRUE(link);
    click(link);
    // The link's press reaches openUrl once, and the token is left as it was.
    EXPECT_EQ(opened, QList<QUrl>{QUrl(QStringLiteral("https://dash.cloudflare.com"))});
    EXPECT_EQ(window->setup()->cloudflareKey(), QStringLiteral("token-123"));

    // Empty fields: the check runs on the press and says what is missing, without the storage.
    storage->cloudflareKeyField()->clear();
    // Both the field and the assistant are emptied, so the check finds no token whichever it
    // reads.
    window->setup()->setCloudflareKey({});
    click(storage->defaultButton());
    EXPECT_EQ(shownError(*window), QStringLiteral("Fill in the endpoint, the bucket and your Cloudflare API token."));
    saveScreenshot(*window, QStringLiteral("setup-storage-error-token-missing"));
    click(storage->storageKeysSegment());
    // Return on the keys body gives that body's own missing-fields text, different from the
    // token's.
    pressReturn(*window);
    EXPECT_EQ(shownError(*window), QStringLiteral("Fill in all four storage boxes."));
    saveScreenshot(*window, QStringLiteral("setup-storage-error-keys-missing"));
}

TEST_F(SetupWindowTest, ExistingDriveOpensOnTheRecoveryKit)
{
    auto window = open();
    click(screen<WelcomeView>(*window)->existingDriveButton());
    auto *storage = screen<StorageView>(*window);
    EXPECT_TRUE(storage->pasteKitSegment()->isChecked());
    EXPECT_TRUE(storage->codeField()->isVisibleTo(window.get()));
    EXPECT_FALSE(storage->endpointField()->isVisibleTo(window.get()));
    // On the existing road the default button opens the kit, and it starts disabled while both kit
    // fields are empty.
    QPushButton *openKit = storage->defaultButton();
    EXPECT_EQ(openKit->text(), QStringLiteral("Open Recovery Kit"));
    EXPECT_FALSE(openKit->isEnabled());
    saveScreenshot(*window, QStringLiteral("setup-storage-existing-kit"));

    // Three spaces in the code alone leave the button off, because the passphrase is still empty.
    typeInto(storage->codeField(), QStringLiteral("   "));
    EXPECT_FALSE(openKit->isEnabled());
    typeInto(storage->kitPassphraseField(), QStringLiteral(" "));
    EXPECT_TRUE(openKit->isEnabled()) << "spaces count";
    click(openKit);
    // applyRecoveryKit runs asynchronously, so the error is read only after the assistant stops
    // being busy.
    ASSERT_TRUE(spinUntil([&] { return !window->setup()->isBusy(); }));
    EXPECT_EQ(shownError(*window), QStringLiteral("That doesn't look like a Recovery Kit code."));
    saveScreenshot(*window, QStringLiteral("setup-storage-error-not-a-kit"));

    click(storage->manualSegment());
    click(storage->storageKeysSegment());
    // Manual entry with storage keys on the existing road shows its own explanation, not the R2
    // instructions.
    EXPECT_EQ(storage->shownExplanation(), StoragePresenter::Explanation::existingDriveLine);
    saveScreenshot(*window, QStringLiteral("setup-storage-existing-keys"));
}

TEST_F(SetupWindowTest, AnErrorWithDetailsKeepsThemClosedAtFirst)
{
    auto window = open();
    ASSERT_NO_FATAL_FAILURE(walk(*window, Screen::storage));
    auto *storage = screen<StorageView>(*window);
    submitCloudflareToken(*storage);
    // The token submit goes through the throwing send, so the wait is for the error line to
    // appear.
    ASSERT_TRUE(spinUntil([&] { return shownError(*window).has_value(); }));
    EXPECT_EQ(shownError(*window), QStringLiteral("Something went wrong connecting to your storage. Try again."));
    SetupStatusArea *status = window->statusArea();
    // Details exist for this error, so the button shows, but the details themselves stay folded.
    EXPECT_TRUE(status->detailsButton()->isVisibleTo(window.get()));
    EXPECT_FALSE(status->detailsLabel()->isVisibleTo(window.get()));
    saveScreenshot(*window, QStringLiteral("setup-storage-error-details-closed"));

    click(status->detailsButton());
    EXPECT_TRUE(status->detailsLabel()->isVisibleTo(window.get()));
    // The details are the text of the exception thrown by send.
    EXPECT_EQ(status->detailsLabel()->text(), QStringLiteral("no network in this test"));
    saveScreenshot(*window, QStringLiteral("setup-storage-error-details-open"));

    // Without details the orange line stands alone.
    click(storage->storageKeysSegment());
    // The keys body with empty boxes fails its field check, which carries no details, so the
    // button hides again.
    click(storage->defaultButton());
    EXPECT_FALSE(status->detailsButton()->isVisibleTo(window.get()));
}

TEST_F(SetupWindowTest, WhileAStepRunsNothingTakesInput)
{
    auto window = open();
    ASSERT_NO_FATAL_FAILURE(walk(*window, Screen::storage));
    auto *storage = screen<StorageView>(*window);
    click(storage->storageKeysSegment());
    SetupFixture::fillKeys(*window->setup());
    // hold keeps the connection's answer back until release(), which leaves the assistant busy.
    connection->hold = true;
    click(storage->defaultButton());
    // The assistant is busy as soon as the press returns, before any event loop turn.
    ASSERT_TRUE(window->setup()->isBusy());
    EXPECT_EQ(window->statusArea()->busyLabel()->text(), QStringLiteral("Testing connection…"));
    // While busy, Back hides and the fields are disabled.
    EXPECT_FALSE(storage->footer()->backButton()->isVisibleTo(window.get()));
    EXPECT_FALSE(storage->endpointField()->isEnabled());
    saveScreenshot(*window, QStringLiteral("setup-storage-busy"));

    // Return and a click during the busy spell must leave the assistant as it was.
    pressReturn(*window);
    click(storage->storageKeysSegment());
    EXPECT_FALSE(window->setup()->useCloudflareKey()) << "a disabled control does not react";
    // The held answer arrives; the step ends and the next screen appears.
    connection->release();
    ASSERT_TRUE(spinUntil([&] { return window->shownScreen() == Screen::newPassphrase; }));
    EXPECT_TRUE(window->screen()->isEnabled());
    // The new screen takes input again, and the focus lands on its first field.
    EXPECT_EQ(QApplication::focusWidget(), screen<PassphraseView>(*window)->passphraseField());
}

TEST_F(SetupWindowTest, PassphraseScreens)
{
    auto window = open();
    ASSERT_NO_FATAL_FAILURE(walk(*window, Screen::newPassphrase));
    auto *passphrase = screen<PassphraseView>(*window);
    // The new passphrase starts hidden, and Copy stays away until a passphrase is generated.
    EXPECT_EQ(passphrase->passphraseField()->echoMode(), QLineEdit::Password);
    EXPECT_FALSE(passphrase->copyButton()->isVisibleTo(window.get()));
    // Return with the passphrase empty gives the 20-character rule's error.
    pressReturn(*window);
    EXPECT_EQ(shownError(*window), QStringLiteral("Your passphrase must be at least 20 characters."));
    saveScreenshot(*window, QStringLiteral("setup-passphrase-new-error-short"));

    click(passphrase->showToggle());
    typeInto(passphrase->confirmField(), QStringLiteral("only here"));
    // Copy follows the generated passphrase only; text typed into the confirmation does not bring
    // it.
    EXPECT_FALSE(passphrase->copyButton()->isVisibleTo(window.get())) << "the second field does not bring Copy";

    click(passphrase->generateButton());
    const QString generated = window->setup()->passphrase();
    // A generated passphrase is 24 characters and fills both fields.
    EXPECT_EQ(generated.size(), 24);
    EXPECT_EQ(passphrase->passphraseField()->text(), generated);
    EXPECT_EQ(passphrase->confirmField()->text(), generated);
    // The show toggle, clicked earlier, still applies to the confirmation, so it reads in the
    // clear.
    EXPECT_EQ(passphrase->confirmField()->echoMode(), QLineEdit::Normal);
    ASSERT_TRUE(passphrase->copyButton()->isVisibleTo(window.get()));
    // Copy sits to the right of the show toggle.
    EXPECT_GT(passphrase->copyButton()->x(), passphrase->showToggle()->x());
    click(passphrase->copyButton());
    EXPECT_EQ(QGuiApplication::clipboard()->text(), generated);
    // Return from the field: on the button just clicked it would copy again.
    passphrase->confirmField()->setFocus();
    pressReturn(*window);
    // Both passphrases match, so the check moves on to the missing tick.
    EXPECT_EQ(shownError(*window), QStringLiteral("Tick the box to show you understand."));
    saveScreenshot(*window, QStringLiteral("setup-passphrase-new-generated"));

    // Typing appends x to the generated confirmation, so the two no longer match.
    typeInto(passphrase->confirmField(), QStringLiteral("x"));
    pressReturn(*window);
    EXPECT_EQ(shownError(*window), QStringLiteral("The two passphrases don't match."));

    // The existing drive's screen wants something typed, a blank included.
    click(passphrase->footer()->backButton());
    click(screen<StorageView>(*window)->footer()->backButton());
    click(screen<WelcomeView>(*window)->existingDriveButton());
    auto *storage = screen<StorageView>(*window);
    click(storage->manualSegment());
    // Manual entry with storage keys on the existing road; pressing the default button goes on to
    // the existing passphrase screen.
    click(storage->storageKeysSegment());
    click(storage->defaultButton());
    ASSERT_TRUE(spinUntil([&] { return window->shownScreen() == Screen::existingPassphrase; }));
    auto *existing = screen<PassphraseView>(*window);
    EXPECT_EQ(existing->passphraseField()->echoMode(), QLineEdit::Password);
    // Emptying the passphrase through the assistant checks the disabled state from nothing.
    window->setup()->setPassphrase({});
    EXPECT_FALSE(existing->defaultButton()->isEnabled());
    saveScreenshot(*window, QStringLiteral("setup-passphrase-existing"));
    typeInto(existing->passphraseField(), QStringLiteral(" "));
    // One blank is enough, because the existing drive's passphrase is not trimmed.
    EXPECT_TRUE(existing->defaultButton()->isEnabled());
}

TEST_F(SetupWindowTest, TurnOnDriveWaitsForTheLayerAndMovesOnByItself)
{
    auto window = open();
    ASSERT_NO_FATAL_FAILURE(walk(*window, Screen::turnOnDrive));
    auto *turnOn = screen<TurnOnDriveView>(*window);
    // The screen asks the switch as soon as it shows, then begins one wait. One entry in asked()
    // means that wait is pending.
    ASSERT_TRUE(spinUntil([&] { return sleep.asked().size() == 1; }));
    // The first switch query came when the screen appeared, before any press.
    EXPECT_EQ(switchAsks, 1) << "asked as soon as the screen is shown";
    EXPECT_EQ(shownError(*window), std::nullopt);
    saveScreenshot(*window, QStringLiteral("setup-turn-on-drive"));

    // The help button opens the file-system help page through openUrl and leaves the polling
    // alone.
    click(turnOn->openSettingsButton());
    EXPECT_EQ(opened, QList<QUrl>{context.fileSystemHelp});
    EXPECT_EQ(switchAsks, 1) << "opening the help page asks nothing";
    EXPECT_EQ(window->shownScreen(), Screen::turnOnDrive);

    // The default button asks again; the switch is still off, so the off error shows.
    click(turnOn->defaultButton());
    ASSERT_TRUE(spinUntil([&] { return shownError(*window).has_value(); }));
    EXPECT_EQ(shownError(*window), SetupState::driveSwitchOffText);
    saveScreenshot(*window, QStringLiteral("setup-turn-on-drive-error-off"));

    // Back ends the polling at once; coming back asks again at once.
    click(turnOn->footer()->backButton());
    ASSERT_TRUE(spinUntil([&] { return window->shownScreen() == Screen::newPassphrase; }));
    // switchAsks is taken after leaving. Releasing the sleeps and waiting 50 ms then gives a poll
    // left from the screen time to ask, and none must.
    const int asked = switchAsks;
    sleep.releaseAll();
    QTest::qWait(50);
    EXPECT_EQ(switchAsks, asked);
    click(screen<PassphraseView>(*window)->defaultButton());
    // Coming back asks once more as soon as the screen shows.
    ASSERT_TRUE(spinUntil([&] { return window->shownScreen() == Screen::turnOnDrive && switchAsks == asked + 1; }));

    switchOn = true;
    sleep.releaseAll();
    // With the switch on, the screen moves to nameAndCache by itself and the error clears.
    ASSERT_TRUE(spinUntil([&] { return window->shownScreen() == Screen::nameAndCache; }));
    EXPECT_EQ(shownError(*window), std::nullopt);
}

TEST_F(SetupWindowTest, NameAndCacheSlider)
{
    auto window = open();
    ASSERT_NO_FATAL_FAILURE(walk(*window, Screen::nameAndCache));
    auto *name = screen<NameAndCacheView>(*window);
    ASSERT_TRUE(name->slider());
    // The slider runs from 5 to 80 GB and starts at 30, and the label follows its value.
    EXPECT_EQ(name->slider()->minimum(), 5);
    EXPECT_EQ(name->slider()->maximum(), 80);
    EXPECT_EQ(name->slider()->value(), 30);
    EXPECT_EQ(name->cacheLabel()->text(), QStringLiteral("Space on this computer for recently opened files: 30 GB"));
    saveScreenshot(*window, QStringLiteral("setup-name-and-cache"));

    name->slider()->setFocus();
    // End takes the slider to its maximum, and the assistant's cacheGB follows at once.
    QTest::keyClick(name->slider(), Qt::Key_End);
    EXPECT_EQ(window->setup()->cacheGB(), 80);
    EXPECT_EQ(name->cacheLabel()->text(), QStringLiteral("Space on this computer for recently opened files: 80 GB"));
    // Left steps down by one, from 80 to 79.
    QTest::keyClick(name->slider(), Qt::Key_Left);
    EXPECT_EQ(window->setup()->cacheGB(), 79);

    // No room to choose: no slider, and 5 GB.
    freeBytes = 25'999'999'999;
    window->close();
    auto small = open();
    ASSERT_NO_FATAL_FAILURE(walk(*small, Screen::nameAndCache));
    // With 25,999,999,999 bytes free there is no slider, and the cache is fixed at 5 GB.
    EXPECT_EQ(screen<NameAndCacheView>(*small)->slider(), nullptr);
    EXPECT_EQ(screen<NameAndCacheView>(*small)->cacheLabel()->text(),
              QStringLiteral("Space on this computer for recently opened files: 5 GB"));
    saveScreenshot(*small, QStringLiteral("setup-name-and-cache-no-room"));
}

TEST_F(SetupWindowTest, RecoveryKitThenDoneThenAFreshAssistant)
{
    // The login item fails, so the kit shows the login-failed note and the done text makes no
    // login promise.
    loginItem = false;
    mountPath = QStringLiteral("/home/ada/Mounts/Ovra");
    auto window = open();
    ASSERT_NO_FATAL_FAILURE(walk(*window, Screen::recoveryKit));
    auto *kit = screen<RecoveryKitView>(*window);
    // The kit step carries the code, which is shown as it is.
    const QString code = window->setup()->step().code;
    EXPECT_TRUE(code.startsWith(QStringLiteral("CDKIT1.")));
    EXPECT_EQ(kit->codeView()->toPlainText(), code);
    EXPECT_TRUE(kit->loginNote()->isVisibleTo(window.get()));
    EXPECT_EQ(kit->loginNote()->text(), SetupState::loginFailedText);
    QStringList details;
    for (const QLabel *value : kit->detailValues())
        details << (value->isVisibleTo(window.get()) ? value->text() : QString());
    // The detail values are in order endpoint, bucket, key ID and secret, as typed during the
    // walk. A value that does not show reads as empty.
    EXPECT_EQ(details, (QStringList{"http://127.0.0.1:9000", "photos", "AKID", "SECRET"}));
    saveScreenshot(*window, QStringLiteral("setup-recovery-kit-login-failed"));

    // The code is read before the buttons that act on it.
    kit->codeView()->setFocus();
    // Tab from the code reaches Copy, then Save, so the code comes first in reading order.
    QTest::keyClick(kit->codeView(), Qt::Key_Tab);
    EXPECT_EQ(focused(), kit->copyButton());
    QTest::keyClick(focused(), Qt::Key_Tab);
    EXPECT_EQ(focused(), kit->saveButton());
    EXPECT_EQ(accessibleText(kit->codeView(), QAccessible::Name), QStringLiteral("Recovery Kit code"));

    // The save dialog opens in the documents folder (else home), never the working folder.
    QString dialogFolder;
    // onNextModal handles the file dialog when it opens modally, records its folder and rejects
    // it, so the click below returns.
    TestSupport::onNextModal<QFileDialog>([&](QFileDialog &dialog) {
        dialogFolder = dialog.directory().absolutePath();
        dialog.reject();
    });
    click(kit->saveButton());
    // The dialog's folder is the one RecoveryKitPresenter::saveFolder chooses, compared as
    // absolute paths.
    EXPECT_EQ(dialogFolder, QDir(RecoveryKitPresenter::saveFolder()).absolutePath());
    EXPECT_NE(dialogFolder, QDir::currentPath());

    click(kit->copyButton());
    // Copy puts exactly the code on the clipboard.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), code);
    // Return on the kit screen leaves for done.
    pressReturn(*window);
    ASSERT_EQ(window->shownScreen(), Screen::done);
    // Leaving the kit clears the passphrase from the assistant.
    EXPECT_TRUE(window->setup()->passphrase().isEmpty());
    auto *done = screen<DoneView>(*window);
    EXPECT_EQ(done->textLabel()->text(),
              QStringLiteral("\u201COvra\u201D is now in your file manager. Ovra lives in the system tray."));
    saveScreenshot(*window, QStringLiteral("setup-done-login-failed"));

    // Return on done opens the mount folder as a local file URL, then hides the window.
    pressReturn(*window);
    EXPECT_EQ(opened, QList<QUrl>{QUrl::fromLocalFile(*mountPath)});
    EXPECT_FALSE(window->isVisible());

    // Shown again after the end: a new assistant at welcome with empty fields.
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    // A window shown again after done replaces its assistant, so two have been made, and the new
    // one starts empty at welcome.
    EXPECT_EQ(made, 2);
    EXPECT_EQ(window->shownScreen(), Screen::welcome);
    EXPECT_TRUE(window->setup()->endpoint().isEmpty());
}

TEST_F(SetupWindowTest, APartWayAssistantStaysWhenTheWindowIsShownAgain)
{
    auto window = open();
    ASSERT_NO_FATAL_FAILURE(walk(*window, Screen::storage));
    typeInto(screen<StorageView>(*window)->bucketField(), QStringLiteral("photos"));
    window->close();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    // A window closed part way keeps its assistant: still one made, with the typed bucket in
    // place.
    EXPECT_EQ(made, 1);
    EXPECT_EQ(window->shownScreen(), Screen::storage);
    EXPECT_EQ(screen<StorageView>(*window)->bucketField()->text(), QStringLiteral("photos"));
}

TEST_F(SetupWindowTest, DoneWithTheModelsNameAndTheLoginItemOn)
{
    // settingsName supplies the drive's name in the done text in place of the default.
    settingsName = QStringLiteral("Photos");
    auto window = open();
    ASSERT_NO_FATAL_FAILURE(walk(*window, Screen::recoveryKit));
    // The login item succeeds by default, so its note stays hidden.
    EXPECT_FALSE(screen<RecoveryKitView>(*window)->loginNote()->isVisibleTo(window.get()));
    saveScreenshot(*window, QStringLiteral("setup-recovery-kit"));
    click(screen<RecoveryKitView>(*window)->defaultButton());
    auto *done = screen<DoneView>(*window);
    EXPECT_EQ(
        done->textLabel()->text(),
        QStringLiteral(
            "\u201CPhotos\u201D is now in your file manager. Ovra lives in the system tray and opens by itself when "
            "you log in."));
    saveScreenshot(*window, QStringLiteral("setup-done"));
    // Without a mount folder, "Open in File Manager" only closes.
    click(done->defaultButton());
    // No URL was recorded, and the window hid.
    EXPECT_TRUE(opened.isEmpty());
    EXPECT_FALSE(window->isVisible());
}

TEST_F(SetupWindowTest, DoneWithoutATrayPromisesNoTray)
{
    // Without a tray, the done text speaks of the menu in the app's own window.
    trayShown = false;
    auto window = open();
    ASSERT_NO_FATAL_FAILURE(walk(*window, Screen::recoveryKit));
    click(screen<RecoveryKitView>(*window)->defaultButton());
    EXPECT_EQ(screen<DoneView>(*window)->textLabel()->text(),
              QStringLiteral("\u201COvra\u201D is now in your file manager. Ovra keeps its menu in its own window and "
                             "opens by itself when you log in."));
    saveScreenshot(*window, QStringLiteral("setup-done-no-tray"));
}

// Each face at the 11-pt font a desktop may use: every text fits, and every control a screen
// reader reaches has a name. Saved as setup-11pt-*.
TEST_F(SetupWindowTest, EveryFaceFitsAtElevenPointsAndNamesItsControls)
{
    // The font stays at 11 points until the end of the test. checkFace checks each face and saves
    // it with the setup-11pt- prefix.
    TestSupport::ScopedAppFont font(11);
    const auto check = [](QWidget &window, const char *face) {
        TestSupport::checkFace(window, QStringLiteral("setup-11pt-") + QLatin1String(face));
    };

    // The existing drive's road.
    auto existing = open();
    check(*existing, "welcome");
    click(screen<WelcomeView>(*existing)->existingDriveButton());
    auto *storage = screen<StorageView>(*existing);
    check(*existing, "storage-existing-kit");
    typeInto(storage->codeField(), QStringLiteral("not a kit"));
    typeInto(storage->kitPassphraseField(), QStringLiteral("x"));
    click(storage->defaultButton());
    // A code without the kit prefix gives the bad-format error; the face is checked with it
    // showing.
    ASSERT_TRUE(spinUntil([&] { return shownError(*existing).has_value(); }));
    check(*existing, "storage-existing-kit-error");
    click(storage->manualSegment());
    click(storage->storageKeysSegment());
    SetupFixture::fillKeys(*existing->setup());
    check(*existing, "storage-existing-keys");
    click(storage->defaultButton());
    ASSERT_TRUE(spinUntil([&] { return existing->shownScreen() == Screen::existingPassphrase; }));
    check(*existing, "passphrase-existing");
    // The existing road's window is destroyed before the new road opens its own.
    existing.reset();

    // The new drive's road, with its errors.
    auto window = open();
    ASSERT_NO_FATAL_FAILURE(walk(*window, Screen::storage));
    storage = screen<StorageView>(*window);
    check(*window, "storage-new-token");
    click(storage->storageKeysSegment());
    check(*window, "storage-new-keys");
    click(storage->cloudflareKeySegment());
    submitCloudflareToken(*storage);
    // The token submit goes through the throwing send, so the error comes with details, which are
    // opened before the check.
    ASSERT_TRUE(spinUntil([&] { return shownError(*window).has_value(); }));
    click(window->statusArea()->detailsButton());
    check(*window, "storage-error-details");
    window.reset();

    // A fresh window for the passphrase road, since the last one ended on storage with an error.
    window = open();
    ASSERT_NO_FATAL_FAILURE(walk(*window, Screen::newPassphrase));
    auto *passphrase = screen<PassphraseView>(*window);
    check(*window, "passphrase-new");
    click(passphrase->generateButton());
    // Return is given from the confirmation, not from Generate, which has just been pressed and
    // would generate again.
    passphrase->confirmField()->setFocus();
    pressReturn(*window);
    ASSERT_EQ(shownError(*window), SetupState::mustTickMissingText);
    check(*window, "passphrase-new-generated-error");
    click(passphrase->acknowledgedToggle());
    click(passphrase->defaultButton());
    ASSERT_TRUE(spinUntil([&] { return window->shownScreen() == Screen::turnOnDrive; }));
    check(*window, "turn-on-drive");
    click(screen<TurnOnDriveView>(*window)->defaultButton());
    ASSERT_TRUE(spinUntil([&] { return shownError(*window).has_value(); }));
    check(*window, "turn-on-drive-error-off");
    switchOn = true;
    sleep.releaseAll();
    ASSERT_TRUE(spinUntil([&] { return window->shownScreen() == Screen::nameAndCache; }));
    check(*window, "name-and-cache");
    // Set before the finish, so the kit face shows the login-failed note.
    loginItem = false;
    click(screen<NameAndCacheView>(*window)->defaultButton());
    ASSERT_TRUE(spinUntil([&] { return window->shownScreen() == Screen::recoveryKit; }, kitLimit));
    check(*window, "recovery-kit-login-failed");
    click(screen<RecoveryKitView>(*window)->defaultButton());
    check(*window, "done");
}

TEST_F(SetupWindowTest, ARestoredWindowKeepsItsScreen)
{
    auto window = open();
    ASSERT_NO_FATAL_FAILURE(walk(*window, Screen::recoveryKit));
    click(screen<RecoveryKitView>(*window)->defaultButton());
    ASSERT_EQ(window->shownScreen(), Screen::done);
    // Minimised and restored: the desktop hides and shows the window by itself.
    QHideEvent hidden;
    // A hide and show marked spontaneous stand for the desktop minimising and restoring, not for
    // the program's own show().
    QSpontaneKeyEvent::setSpontaneous(&hidden);
    // Sent as the platform sends them: sendEvent would clear the spontaneous mark.
    QApplication::instance()->notify(window.get(), &hidden);
    QShowEvent shown;
    QSpontaneKeyEvent::setSpontaneous(&shown);
    QApplication::instance()->notify(window.get(), &shown);
    // Unlike a show() after done, which builds a fresh assistant, a restore keeps the one that
    // reached done.
    EXPECT_EQ(made, 1);
    EXPECT_EQ(window->shownScreen(), Screen::done);
}

TEST_F(SetupWindowTest, TheAcknowledgementWrapsTicksFromItsTextAndLeavesReturnToContinue)
{
    auto window = open();
    ASSERT_NO_FATAL_FAILURE(walk(*window, Screen::newPassphrase));
    auto *passphrase = screen<PassphraseView>(*window);
    click(passphrase->generateButton());
    QCheckBox *box = passphrase->acknowledgedToggle();
    QLabel *text = passphrase->acknowledgedLabel();
    ASSERT_TRUE(text);
    // The acknowledgement's text is a separate label that wraps; the check box carries the same
    // text as its accessible name.
    EXPECT_TRUE(text->wordWrap());
    EXPECT_EQ(text->text(), SetupState::mustTickText);
    EXPECT_EQ(accessibleText(box, QAccessible::Name), SetupState::mustTickText);

    // A click on the label toggles the box. Three clicks give on, off, on, and the assistant
    // follows each.
    QTest::mouseClick(text, Qt::LeftButton);
    EXPECT_TRUE(box->isChecked());
    EXPECT_TRUE(window->setup()->acknowledged());
    QTest::mouseClick(text, Qt::LeftButton);
    EXPECT_FALSE(window->setup()->acknowledged());
    QTest::mouseClick(text, Qt::LeftButton);
    ASSERT_TRUE(window->setup()->acknowledged());

    // Return on the ticked box presses Continue; the box stays ticked.
    box->setFocus();
    // Return on the ticked box presses Continue rather than toggling it, so it stays ticked and
    // the screen moves to turnOnDrive.
    QTest::keyClick(box, Qt::Key_Return);
    EXPECT_TRUE(window->setup()->acknowledged());
    EXPECT_TRUE(spinUntil([&] { return window->shownScreen() == Screen::turnOnDrive; }));
}

TEST_F(SetupWindowTest, TheCloudflareLinkIsOneTabStopLeftBothWays)
{
    auto window = open();
    ASSERT_NO_FATAL_FAILURE(walk(*window, Screen::storage));
    QPushButton *link = visibleLink(*screen<StorageView>(*window));
    ASSERT_TRUE(link);
    link->setFocus();
    ASSERT_EQ(focused(), link);
    // Tab moves the focus off the link.
    QTest::keyClick(link, Qt::Key_Tab);
    QWidget *after = focused();
    EXPECT_NE(after, link) << "Tab leaves the link";
    // Shift+Tab from the next stop returns to the link, so it is a single stop in both directions.
    QTest::keyClick(after, Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(focused(), link);
    // A second Shift+Tab leaves the link backwards, and the focus stays inside the window.
    QTest::keyClick(link, Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_NE(focused(), link) << "Shift+Tab leaves the link";
    EXPECT_TRUE(window->isAncestorOf(focused()));
}

// Tab reads the storage screens as they are seen: the choice at the top first, on the checked
// button of each group, then down through the fields to the buttons.
TEST_F(SetupWindowTest, TabReadsTheStorageScreensFromTheChoiceAtTheTop)
{
    // Four storage faces: two bodies on each road. On the existing road, storage keys need manual
    // entry first.
    const struct {
        const char *face;
        bool existing;
        bool manual;
        bool storageKeys;
    } faces[] = {
        {.face = "new drive, token", .existing = false, .manual = false, .storageKeys = false},
        {.face = "new drive, storage keys", .existing = false, .manual = false, .storageKeys = true},
        {.face = "existing drive, Recovery Kit", .existing = true, .manual = false, .storageKeys = false},
        {.face = "existing drive, storage keys", .existing = true, .manual = true, .storageKeys = true},
    };
    for (const auto &face : faces) {
        SCOPED_TRACE(face.face);
        auto window = open();
        if (face.existing)
            click(screen<WelcomeView>(*window)->existingDriveButton());
        else
            ASSERT_NO_FATAL_FAILURE(walk(*window, Screen::storage));
        auto *storage = screen<StorageView>(*window);
        // Each road opens with the focus on its first choice: paste kit on the existing road,
        // token on the new.
        EXPECT_EQ(focused(), face.existing ? storage->pasteKitSegment() : storage->cloudflareKeySegment())
            << "the screen opens on the choice at the top";
        if (face.manual)
            click(storage->manualSegment());
        if (face.storageKeys)
            click(storage->storageKeysSegment());
        // The checked button of the top group. Tab starts from it so the cycle begins where
        // reading does.
        QRadioButton *top = face.existing
            ? (face.manual ? storage->manualSegment() : storage->pasteKitSegment())
            : (face.storageKeys ? storage->storageKeysSegment() : storage->cloudflareKeySegment());
        top->setFocus();
        // tabCycle gives the stops in order from the current focus, and expectReadingOrder checks
        // they run top to bottom.
        const QList<QWidget *> stops = TestSupport::tabCycle();
        TestSupport::expectReadingOrder(stops);
        // Each visible radio button is a stop exactly when it is checked, one per group.
        for (QRadioButton *radio : storage->findChildren<QRadioButton *>())
            if (radio->isVisibleTo(window.get()))
                EXPECT_EQ(stops.contains(radio), radio->isChecked()) << radio->text().toStdString();
    }
}

// Once the Recovery Kit is read, the focus rests on a control that shows, and Tab stops at the
// choices the kit set, not at the ones it left off.
TEST_F(SetupWindowTest, AReadKitLeavesTheFocusOnWhatShowsAndTabOnTheChoicesItSet)
{
    const QString kitPassphrase = QStringLiteral("the kit's passphrase");
    // A real kit holding the test storage keys and the name Photos, sealed with kitPassphrase, so
    // that opening it succeeds.
    const QString code = DriveCore::RecoveryKit::encode(
        DriveCore::RecoveryKitPayload::make(
            DriveCore::StorageSecrets{.endpoint = QStringLiteral("http://127.0.0.1:9000"),
                                      .bucket = QStringLiteral("photos"),
                                      .accessKeyID = QStringLiteral("AKID"),
                                      .secretAccessKey = QStringLiteral("SECRET")},
            QStringLiteral("Photos")),
        kitPassphrase);
    auto window = open();
    // The window must be active for the focus checks below to mean anything.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    click(screen<WelcomeView>(*window)->existingDriveButton());
    auto *storage = screen<StorageView>(*window);
    typeInto(storage->codeField(), code);
    typeInto(storage->kitPassphraseField(), kitPassphrase);
    // Return from the passphrase field opens the kit.
    QTest::keyClick(focused(), Qt::Key_Return);
    // A read kit hides the code field as the body changes. The wait ends only when both that has
    // happened and the assistant is idle; on failure the shown error is printed.
    ASSERT_TRUE(spinUntil(
        [&] { return !window->setup()->isBusy() && !storage->codeField()->isVisibleTo(window.get()); }, kitLimit))
        << shownError(*window).value_or(QStringLiteral("no error")).toStdString();
    // The kit's endpoint appears in the field, which proves the kit was read.
    ASSERT_EQ(storage->endpointField()->text(), QStringLiteral("http://127.0.0.1:9000")) << "the kit was not read";
    QWidget *focus = focused();
    ASSERT_TRUE(focus) << "nothing has the focus";
    // The focus must not stay on the code field, which is now hidden, or on any other control that
    // is hidden or disabled.
    EXPECT_TRUE(focus->isVisibleTo(window.get()) && focus->isEnabled())
        << focus->metaObject()->className() << " " << focus->accessibleName().toStdString() << " has the focus, unseen";
    const QList<QWidget *> stops = TestSupport::tabCycle();
    int checkedStops = 0;
    for (QRadioButton *radio : storage->findChildren<QRadioButton *>()) {
        if (!radio->isVisibleTo(window.get()))
            continue;
        EXPECT_EQ(stops.contains(radio), radio->isChecked()) << radio->text().toStdString();
        // Counts checked radios that are stops, so a cycle with no choice stops at all fails
        // below.
        checkedStops += radio->isChecked() && stops.contains(radio);
    }
    EXPECT_GT(checkedStops, 0) << "no choice is a stop";
    saveScreenshot(*window, QStringLiteral("setup-storage-kit-read"));
}

// The endpoint's placeholder shows the address to type: at every font size a desktop may use it
// shows whole, never cut short with "…".
TEST_F(SetupWindowTest, TheEndpointPlaceholderShowsWholeAtEveryFontSize)
{
    // The 9, 10 and 11 point fonts a desktop may set are each checked in a window of their own.
    for (const int points : {9, 10, 11}) {
        SCOPED_TRACE(points);
        TestSupport::ScopedAppFont font(points);
        auto window = open();
        ASSERT_NO_FATAL_FAILURE(walk(*window, Screen::storage));
        for (QRadioButton *kind : {screen<StorageView>(*window)->cloudflareKeySegment(),
                                   screen<StorageView>(*window)->storageKeysSegment()}) {
            click(kind);
            // The layout is run so the field's width reflects the body just chosen and the font.
            window->layout()->activate();
            QLineEdit *endpoint = screen<StorageView>(*window)->endpointField();
            // The style is asked for the contents rectangle, with the frame width set, as it is
            // for the field's own drawing, minus its text margins.
            QStyleOptionFrame option;
            option.initFrom(endpoint);
            option.rect = endpoint->rect();
            option.lineWidth = endpoint->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, endpoint);
            const QRect contents = endpoint->style()
                                       ->subElementRect(QStyle::SE_LineEditContents, &option, endpoint)
                                       .marginsRemoved(endpoint->textMargins());
            // The line edit keeps 2 pixels clear at each side of its text.
            EXPECT_GE(contents.width() - 4, endpoint->fontMetrics().horizontalAdvance(endpoint->placeholderText()))
                << kind->text().toStdString();
            // The screenshot name carries the font size and the body: keys or token.
            saveScreenshot(*window,
                           QStringLiteral("setup-%1pt-storage-endpoint-").arg(points)
                               + (kind == screen<StorageView>(*window)->storageKeysSegment()
                                      ? QStringLiteral("keys")
                                      : QStringLiteral("token")));
        }
    }
}

// A path in an error reads as one word: "/dev/fuse" never breaks across lines.
TEST_F(SetupWindowTest, APathInAnErrorStaysOnOneLine)
{
    const QString path = QStringLiteral("/dev/fuse");
    for (const int points : {9, 10, 11}) {
        SCOPED_TRACE(points);
        TestSupport::ScopedAppFont font(points);
        auto window = open();
        ASSERT_NO_FATAL_FAILURE(walk(*window, Screen::turnOnDrive));
        click(screen<TurnOnDriveView>(*window)->defaultButton());
        ASSERT_TRUE(spinUntil([&] { return shownError(*window).has_value(); }));
        // The off error names /dev/fuse, so the line-breaking check below has a path to find.
        ASSERT_TRUE(shownError(*window)->contains(path));
        window->layout()->activate();
        // The label's own layout at its width: a document over the same text and font.
        QLabel *label = window->statusArea()->errorLabel();
        // A document with no margin, the label's font and word wrap, set to the label's contents
        // width, is laid out as the label's text would be.
        QTextDocument document;
        document.setDocumentMargin(0);
        document.setDefaultFont(label->font());
        QTextOption option = document.defaultTextOption();
        option.setWrapMode(QTextOption::WordWrap);
        document.setDefaultTextOption(option);
        // The label may hold rich text, so the document takes the same format.
        if (label->textFormat() == Qt::PlainText)
            document.setPlainText(label->text());
        else
            document.setHtml(label->text());
        document.setTextWidth(label->contentsRect().width());
        document.size(); // lays it out
        // The path as drawn, invisible format characters (such as joiners) allowed between its letters.
        QString pattern;
        // Each character is escaped and followed by \p{Cf}*. With / and d first, the pattern
        // begins \/\p{Cf}*d\p{Cf}*, which matches the path even with joiners between its letters.
        for (const QChar letter : path)
            pattern += QRegularExpression::escape(QString(letter)) + QStringLiteral("\\p{Cf}*");
        const QRegularExpressionMatch drawn = QRegularExpression(pattern).match(document.toPlainText());
        ASSERT_TRUE(drawn.hasMatch());
        // Positions from the match are for the whole document. The block's position is subtracted
        // to get an offset inside its layout.
        const QTextBlock block = document.findBlock(int(drawn.capturedStart()));
        const QTextLayout *layout = block.layout();
        const int start = int(drawn.capturedStart()) - block.position();
        // The first and last drawn characters of the path fall on the same line number.
        EXPECT_EQ(layout->lineForTextPosition(start).lineNumber(),
                  layout->lineForTextPosition(start + int(drawn.capturedLength()) - 1).lineNumber());
        saveScreenshot(*window, QStringLiteral("setup-%1pt-turn-on-drive-error-off").arg(points));
        // Copied out of the line, the path is the path, with nothing that holds it together.
        label->setSelection(0, int(label->text().size()));
        QTest::keyClick(label, Qt::Key_C, Qt::ControlModifier);
        EXPECT_TRUE(spinUntil([&] { return QGuiApplication::clipboard()->text() == *shownError(*window); }))
            << QGuiApplication::clipboard()->text().toStdString();
    }
}

TEST_F(SetupWindowTest, ErrorsAreAlertsReadWithTheirField)
{
    auto window = open();
    click(screen<WelcomeView>(*window)->existingDriveButton());
    auto *storage = screen<StorageView>(*window);
    typeInto(storage->codeField(), QStringLiteral("not a kit"));
    typeInto(storage->kitPassphraseField(), QStringLiteral("x"));
    click(storage->defaultButton());
    ASSERT_TRUE(spinUntil([&] { return shownError(*window).has_value(); }));
    QAccessibleInterface *error = QAccessible::queryAccessibleInterface(window->statusArea()->errorLabel());
    ASSERT_TRUE(error);
    // The error label has the AlertMessage role, with the error as its name.
    EXPECT_EQ(error->role(), QAccessible::AlertMessage);
    EXPECT_EQ(error->text(QAccessible::Name), SetupState::kitBadFormatText);
    // The code field's accessible description carries the same error, so a screen reader reads it
    // with the field.
    EXPECT_EQ(accessibleText(storage->codeField(), QAccessible::Description), SetupState::kitBadFormatText);
    // The focus goes to the field the error names, where a screen reader reads it out.
    EXPECT_EQ(window->focusWidget(), storage->codeField());

    // The kit's error goes with the kit's fields.
    click(storage->manualSegment());
    // Manual entry hides the kit's error and takes it off the code field's description.
    EXPECT_EQ(shownError(*window), std::nullopt);
    EXPECT_NE(accessibleText(storage->codeField(), QAccessible::Description), SetupState::kitBadFormatText);
    click(storage->pasteKitSegment());
    // Going back to paste kit shows the same error again.
    EXPECT_EQ(shownError(*window), SetupState::kitBadFormatText);
    window.reset();

    // On the new passphrase screen each error goes with the field it is about.
    window = open();
    ASSERT_NO_FATAL_FAILURE(walk(*window, Screen::newPassphrase));
    auto *passphrase = screen<PassphraseView>(*window);
    pressReturn(*window);
    // Return with the new passphrase empty gives the short error, attached to the first field.
    ASSERT_EQ(shownError(*window), SetupState::shortPassphraseText);
    EXPECT_EQ(accessibleText(passphrase->passphraseField(), QAccessible::Description), SetupState::shortPassphraseText);
    typeInto(passphrase->passphraseField(), QStringLiteral("a passphrase long enough"));
    typeInto(passphrase->confirmField(), QStringLiteral("another one"));
    click(passphrase->defaultButton());
    ASSERT_EQ(shownError(*window), SetupState::mismatchText);
    EXPECT_EQ(accessibleText(passphrase->confirmField(), QAccessible::Description), SetupState::mismatchText);
    // The mismatch moves the description to the confirmation and takes it off the first field; the
    // focus follows.
    EXPECT_NE(accessibleText(passphrase->passphraseField(), QAccessible::Description), SetupState::shortPassphraseText);
    EXPECT_EQ(window->focusWidget(), passphrase->confirmField());
    // replaceText selects all first, so the confirmation becomes exactly the first passphrase.
    replaceText(passphrase->confirmField(), QStringLiteral("a passphrase long enough"));
    click(passphrase->defaultButton());
    // The tick is the only thing left missing, so the focus goes to the check box.
    ASSERT_EQ(shownError(*window), SetupState::mustTickMissingText);
    EXPECT_EQ(window->focusWidget(), passphrase->acknowledgedToggle());
    saveScreenshot(*window, QStringLiteral("setup-passphrase-must-tick-focused"));
    // Where the person takes the focus next, it stays while the error shows.
    replaceText(passphrase->passphraseField(), QStringLiteral("a passphrase long enough!"));
    // Typing in another field while the tick error shows keeps the focus there.
    EXPECT_EQ(window->focusWidget(), passphrase->passphraseField());
}

} // namespace

// Escape and Ctrl+W close the window on its first screen and on its last, as they close every
// other window.
TEST_F(SetupWindowTest, EscapeAndControlWCloseTheWindowOnItsFirstAndLastScreens)
{
    auto window = open();
    // Escape and Ctrl+W, each tried on welcome and on done; the key's name labels any failure.
    for (const QKeyCombination keys : {QKeyCombination(Qt::Key_Escape), QKeyCombination(Qt::CTRL | Qt::Key_W)}) {
        const std::string name = QKeySequence(keys).toString().toStdString();
        for (const Screen face : {Screen::welcome, Screen::done}) {
            // The same window is shown again on every pass. After a close on welcome its assistant
            // is kept, and after one on done a fresh one starts, so each pass begins on welcome.
            window->show();
            ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
            ASSERT_EQ(window->shownScreen(), Screen::welcome);
            if (face == Screen::done) {
                ASSERT_NO_FATAL_FAILURE(walk(*window, Screen::recoveryKit));
                pressReturn(*window);
                ASSERT_EQ(window->shownScreen(), Screen::done);
            }
            // The key goes where the focus is, as a person's press would.
            QTest::keyClick(QApplication::focusWidget(), keys.key(), keys.keyboardModifiers());
            EXPECT_FALSE(window->isVisible()) << name << " on " << (face == Screen::done ? "done" : "welcome");
        }
    }
}

// Once the drive is made, every way of closing the window before "I've Saved It" asks first: the
// question's default keeps the window on its screen with the keyboard back in it, and only
// "Close Anyway" closes it. After "I've Saved It" nothing is asked.
TEST_F(SetupWindowTest, ClosingBeforeTheKitIsSavedAsksFirst)
{
    auto window = open();
    ASSERT_NO_FATAL_FAILURE(walk(*window, Screen::recoveryKit));
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    const auto question = [&] { return closeQuestion(*window); };
    const auto keyboardInWindow = [&] { return keyboardIn(*window); };
    // Each way to close is tried in turn on the kit screen, where the drive is made but the kit
    // not yet saved.
    for (const auto &[way, close] : closeWays(*window)) {
        SCOPED_TRACE(way);
        ASSERT_TRUE(spinUntil(keyboardInWindow));
        // The focused widget is kept, to check that the keyboard returns to it after Cancel.
        QWidget *before = focused();
        close();
        // The question may show after the close call returns, so it is waited for.
        ASSERT_TRUE(spinUntil([&] { return question() != nullptr; })) << "closed without asking";
        QMessageBox *box = question();
        EXPECT_TRUE(window->isVisible());
        EXPECT_EQ(box->text(), QStringLiteral("Close setup without your Recovery Kit?"));
        // Cancel is the default, so a plain Return keeps the window.
        EXPECT_EQ(box->defaultButton()->text(), QStringLiteral("Cancel"));
        // Return presses the default, which stays.
        QTest::keyClick(box, Qt::Key_Return);
        ASSERT_TRUE(spinUntil([&] { return question() == nullptr; }));
        EXPECT_TRUE(window->isVisible());
        EXPECT_EQ(window->shownScreen(), Screen::recoveryKit);
        EXPECT_TRUE(spinUntil([&] { return focused() == before; })) << "the keyboard did not come back";
    }

    // At each font the question's face is checked, then Escape on the box dismisses it like
    // Cancel.
    for (const int points : {9, 10, 11}) {
        TestSupport::ScopedAppFont font(points);
        ASSERT_TRUE(spinUntil(keyboardInWindow));
        QTest::keyClick(focused(), Qt::Key_Escape);
        ASSERT_TRUE(spinUntil([&] { return question() != nullptr; }));
        TestSupport::checkFace(*question(), QStringLiteral("setup-close-question-%1pt").arg(points));
        QTest::keyClick(question(), Qt::Key_Escape);
        ASSERT_TRUE(spinUntil([&] { return question() == nullptr; }));
    }

    // "Close Anyway" closes; shown again, the kit is still there, and it asks again.
    ASSERT_TRUE(spinUntil(keyboardInWindow));
    QTest::keyClick(focused(), Qt::Key_Escape);
    ASSERT_TRUE(spinUntil([&] { return question() != nullptr; }));
    // button() records a failure when no button has the title, and the assert stops the test
    // there.
    QAbstractButton *anyway = button(*question(), QStringLiteral("Close Anyway"));
    ASSERT_TRUE(anyway);
    click(anyway);
    EXPECT_TRUE(spinUntil([&] { return !window->isVisible(); }));
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    // Closing anyway keeps the assistant: still one made, and shown again it is on the kit, which
    // asks once more.
    EXPECT_EQ(made, 1);
    ASSERT_EQ(window->shownScreen(), Screen::recoveryKit);
    ASSERT_TRUE(spinUntil(keyboardInWindow));
    QTest::keyClick(focused(), Qt::Key_Escape);
    ASSERT_TRUE(spinUntil([&] { return question() != nullptr; }));
    QTest::keyClick(question(), Qt::Key_Escape);
    ASSERT_TRUE(spinUntil([&] { return question() == nullptr; }));
    EXPECT_TRUE(window->isVisible());

    click(screen<RecoveryKitView>(*window)->defaultButton());
    ASSERT_EQ(window->shownScreen(), Screen::done);
    window->windowHandle()->close();
    EXPECT_TRUE(spinUntil([&] { return !window->isVisible(); }));
    // No question box was made for this close.
    EXPECT_EQ(window->closeQuestion(), nullptr);
}

// A window that grows with its screens (the storage screen is twice the welcome's height) stays
// inside the screen's available area, however low it stood.
TEST_F(SetupWindowTest, AGrowingWindowStaysOnTheScreen)
{
    // At 11 points the storage screen is taller than the welcome screen by more than 20 pixels,
    // which the assert below requires.
    TestSupport::ScopedAppFont font(11);
    auto window = open();
    const QRect room = window->QWidget::screen()->availableGeometry();
    const QRect welcome = window->frameGeometry();
    // The welcome frame is put 20 pixels above the bottom of the available area, so growing by
    // more than 20 pixels would go past it.
    window->move(welcome.left(), room.bottom() - welcome.height() - 20);
    ASSERT_NO_FATAL_FAILURE(walk(*window, Screen::storage));
    click(screen<StorageView>(*window)->storageKeysSegment());
    QApplication::processEvents();
    const QRect frame = window->frameGeometry();
    ASSERT_GT(frame.height(), welcome.height() + 20) << "the storage screen is the taller";
    EXPECT_GE(frame.top(), room.top());
    // A frame that fits must end inside the area. A taller one must start at the area's top.
    if (frame.height() <= room.height())
        EXPECT_LE(frame.bottom(), room.bottom()) << frame.height() << " px tall, from y=" << frame.top();
    else
        EXPECT_EQ(frame.top(), room.top());
}
