// From an empty machine to a working drive, as the application does it: the delegate with the
// production model (AppModel::live), its launch opening the setup window by itself, the engine
// being Debian's rclone mounting over FUSE under the bindfs file-system layer, an S3 server on
// loopback and the keys in a private keyring (keyring-session). A second machine (another home and configuration) then
// opens the same drive with the first one's Recovery Kit file. Every screen passed is saved under <build>/screenshots.
#include "CorvaneDrive/Setup/SetupWindow.h"

#include "CorvaneDrive/Setup/DoneView.h"
#include "CorvaneDrive/Setup/NameAndCacheView.h"
#include "CorvaneDrive/Setup/PassphraseView.h"
#include "CorvaneDrive/Setup/RecoveryKitPresenter.h"
#include "CorvaneDrive/Setup/RecoveryKitView.h"
#include "CorvaneDrive/Setup/StorageView.h"
#include "CorvaneDrive/Setup/WelcomeView.h"
#include "CorvaneDrive/Shell/AppDelegate.h"
#include "DriveCore/engine/DriveLayout.h"
#include "DriveCore/engine/DriveProfile.h"
#include "DriveCore/engine/RcloneCommand.h"
#include "DriveCore/keys/RecoveryKit.h"
#include "DriveCore/keys/SecretStore.h"
#include "DriveCore/mount/FSKitMount.h"
#include "DriveCore/mount/LeftoverDrive.h"
#include "DriveCore/platform/MountTable.h"
#include "DriveCore/platform/ProcessRunner.h"

#include "../../DriveCore/model/AppModelFixture.h"
#include "SetupWindowDriver.h"
#include "support/FuseMount.h"
#include "support/Modal.h"
#include "support/S3Server.h"
#include "support/Screenshots.h"
#include "support/UpstreamEngine.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTemporaryDir>

#include <csignal>

#include <unistd.h>

using namespace CorvaneDrive;
using namespace DriveCore;
using namespace std::chrono_literals;
using namespace SetupWindowDriver;
using AppModelTest::finishWithin;
using TestSupport::saveScreenshot;
using Screen = SetupFlowPresenter::Screen;

namespace {

// The engine's one-shot commands, the organise step and the mount take a while.
constexpr std::chrono::seconds stepLimit(180);
// Setup offers a cache slider only with room to spare, and its end is what the disk allows:
// the same on every machine.
constexpr qint64 freeDiskBytes = 64'000'000'000;

// One machine: its own home and configuration folders, and the application's delegate over the
// production model, started as the program starts it.
struct Machine {
    Machine(TestSupport::ScopedEnvironment &env, const QString &program)
    {
        AppModelTest::useHome(env, home);
        std::unique_ptr<AppModel> model = AppModel::live(program);
        AppModelTestAccess::hooks(*model).freeDiskBytes = [] { return freeDiskBytes; };
        // No logind here: the power-off watch stays idle.
        delegate = std::make_unique<AppDelegate>(std::move(model), QDBusConnection::sessionBus(),
                                                 QDBusConnection(QStringLiteral("no system bus")));
        // The file-system layer's help page is not what this test is about.
        delegate->desktop().openUrl = [](const QUrl &) {};
        delegate->applicationDidFinishLaunching();
    }

    ~Machine()
    {
        if (delegate)
            finishWithin(delegate->model().shutdown(), 60s);
        delegate.reset();
        for (const QString &cache : caches)
            for (const ProcessHandle &engine : LeftoverDrive::find(cache))
                engine.signal(SIGKILL);
        for (const QString &mount : mounts)
            TestSupport::FuseMount(mount).unmount();
    }

    // The setup window that the launch opened by itself.
    SetupWindow *setupWindow()
    {
        SetupWindow *window = nullptr;
        TestSupport::spinUntil(
            [&] {
                window = qobject_cast<SetupWindow *>(delegate->windows().window(MenuContent::setupWindow));
                return window && window->isVisible() && window->shownScreen() == Screen::welcome;
            },
            stepLimit);
        return window;
    }

    // Remembers what the drive leaves behind, for the clean-up.
    void follow()
    {
        const std::optional<DriveSettings> &settings = delegate->model().settings();
        if (!settings)
            return;
        caches << DriveLayout::cacheDir(settings->deviceID);
        mounts << DriveLayout::mountPath(settings->driveName) << DriveLayout::backingPath(settings->deviceID);
    }

    bool running() const { return delegate->model().phase() == AppModelPhase{AppModelPhase::running}; }
    // The drive shows at its mount folder (through the file-system layer over the engine's mount).
    bool mounted() const
    {
        const std::optional<QString> mount = delegate->model().mountPath();
        return mount && !MountTable::typesMountedAt(*mount).isEmpty();
    }

    QTemporaryDir home;
    std::unique_ptr<AppDelegate> delegate;
    QStringList caches;
    QStringList mounts;
};

class SetupEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) << "run under keyring-session";
        ASSERT_TRUE(server.start()) << server.output().toStdString();
        program = TestSupport::UpstreamEngine::program();
        clearKeyring();
    }

    void TearDown() override
    {
        allowMount();
        clearKeyring();
    }

    // From the welcome screen to the name-and-cache screen, setting up a new drive on the S3
    // server with a generated passphrase, which it returns.
    QString newDriveUpToNameAndCache(SetupWindow &window)
    {
        click(screen<WelcomeView>(window)->defaultButton());
        auto *storage = screen<StorageView>(window);
        click(storage->storageKeysSegment());
        typeInto(storage->endpointField(), server.endpoint());
        typeInto(storage->bucketField(), server.bucket());
        typeInto(storage->accessKeyIDField(), TestSupport::S3Server::accessKeyID);
        typeInto(storage->secretAccessKeyField(), TestSupport::S3Server::secretAccessKey);
        saveScreenshot(window, QStringLiteral("setup-e2e-storage-keys"));
        click(storage->defaultButton());
        EXPECT_TRUE(settled(window));
        EXPECT_EQ(window.shownScreen(), Screen::newPassphrase) << shownError(window).value_or(QString()).toStdString();

        auto *chosen = screen<PassphraseView>(window);
        click(chosen->generateButton());
        const QString passphrase = chosen->passphraseField()->text();
        EXPECT_FALSE(passphrase.isEmpty());
        click(chosen->acknowledgedToggle());
        saveScreenshot(window, QStringLiteral("setup-e2e-passphrase-generated"));
        QTest::keyClick(chosen->confirmField(), Qt::Key_Return);
        EXPECT_TRUE(settled(window));

        // The drive engine's layer needs no switch: the turn-on step passes by itself.
        EXPECT_TRUE(shows(window, Screen::nameAndCache)) << shownError(window).value_or(QString()).toStdString();
        return passphrase;
    }

    // On `first`, through setup to Finish Setup with the mount folder of the drive name setup
    // proposes one the person cannot write, where FUSE's helper refuses to mount; the passphrase.
    QString finishWithTheMountRefused(Machine &first, SetupWindow &window)
    {
        refusedMount = DriveLayout::mountPath(QStringLiteral("Ovra"));
        EXPECT_TRUE(QDir().mkpath(refusedMount));
        EXPECT_TRUE(QFile::setPermissions(refusedMount, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        const QString passphrase = newDriveUpToNameAndCache(window);
        if (window.shownScreen() != Screen::nameAndCache) {
            ADD_FAILURE() << "setup did not come to its name and cache";
            return passphrase;
        }
        click(screen<NameAndCacheView>(window)->defaultButton());
        EXPECT_TRUE(settled(window));
        first.follow();
        return passphrase;
    }
    // Lets the person write the mount folder again.
    bool allowMount()
    {
        return refusedMount.isEmpty()
            || QFile::setPermissions(refusedMount,
                                     QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    static void clearKeyring()
    {
        finishWithin(KeychainSecretStore(DriveProfile::keychainService(std::nullopt)).deleteAll(), 30s);
    }

    // Waits for the window to leave a running step; false when it stays busy past the limit.
    static bool settled(SetupWindow &window)
    {
        return TestSupport::spinUntil([&] { return !window.setup()->isBusy(); }, stepLimit);
    }

    static bool shows(SetupWindow &window, Screen wanted)
    {
        return TestSupport::spinUntil([&] { return window.shownScreen() == wanted; }, stepLimit);
    }

    // Runs rclone by hand on the drive's remotes, as a third party with the keys would.
    RcloneResult rclone(const QStringList &arguments, const QString &passphrase)
    {
        Environment environment = RcloneCommand::environment(server.secrets(), RcloneCommand::obscure(passphrase));
        environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
        environment.insert(QStringLiteral("HOME"), tools.path());
        return finishWithin(ProcessRunner::run(QStringLiteral("/usr/bin/rclone"), arguments, environment), 60s);
    }

    TestSupport::ScopedEnvironment env;
    TestSupport::S3Server server;
    QTemporaryDir tools;
    QString program;
    QString refusedMount;
};

TEST_F(SetupEndToEndTest, ANewDriveSetUpRunsAndASecondMachineOpensItWithTheRecoveryKit)
{
    const QString kitPath = tools.filePath(QStringLiteral("Ovra Recovery Kit.txt"));
    const QByteArray text = "Minutes of the meeting, in confidence.\n";
    QString passphrase;
    QString code;
    {
        // The first machine: nothing set up, so the launch opens the setup window.
        Machine first(env, program);
        SetupWindow *window = first.setupWindow();
        ASSERT_TRUE(window) << "the launch opened no setup window";
        EXPECT_EQ(first.delegate->model().phase(), AppModelPhase{AppModelPhase::needsSetup});
        saveScreenshot(*window, QStringLiteral("setup-e2e-welcome"));
        passphrase = newDriveUpToNameAndCache(*window);
        ASSERT_EQ(window->shownScreen(), Screen::nameAndCache);
        auto *name = screen<NameAndCacheView>(*window);
        ASSERT_TRUE(name->slider()) << "no room for a cache on a disk of 64 GB";
        // As much as the disk allows.
        name->slider()->setFocus();
        QTest::keyClick(name->slider(), Qt::Key_End);
        const qint64 cacheGB = window->setup()->cacheGB();
        saveScreenshot(*window, QStringLiteral("setup-e2e-name-and-cache"));
        click(name->defaultButton());
        ASSERT_TRUE(settled(*window));
        ASSERT_EQ(window->shownScreen(), Screen::recoveryKit) << shownError(*window).value_or(QString()).toStdString();
        first.follow();

        // Setup ends with the drive running and mounted, as chosen.
        ASSERT_TRUE(TestSupport::spinUntil([&] { return first.running(); }, stepLimit))
            << first.delegate->model().statusLine().toStdString();
        const std::optional<QString> mount = first.delegate->model().mountPath();
        ASSERT_TRUE(mount);
        ASSERT_TRUE(TestSupport::spinUntil([&] { return first.mounted(); }, 60s));
        EXPECT_EQ(first.delegate->model().settings()->cacheGB, cacheGB);

        // The Recovery Kit, saved where the user picks.
        code = window->setup()->step().code;
        saveScreenshot(*window, QStringLiteral("setup-e2e-recovery-kit"));
        TestSupport::onNextModal<QFileDialog>([&](QFileDialog &dialog) {
            dialog.selectFile(kitPath);
            static_cast<QDialog &>(dialog).accept(); // the dialog's own accept checks the name
        });
        click(screen<RecoveryKitView>(*window)->saveButton());
        QFile kit(kitPath);
        ASSERT_TRUE(kit.open(QIODevice::ReadOnly));
        EXPECT_EQ(kit.readAll(), RecoveryKitPresenter::fileBytes(code));
        click(screen<RecoveryKitView>(*window)->defaultButton());
        ASSERT_EQ(window->shownScreen(), Screen::done);
        saveScreenshot(*window, QStringLiteral("setup-e2e-done"));
        click(screen<DoneView>(*window)->closeButton());

        // A file saved in the drive arrives in the bucket, its name and contents encrypted.
        {
            QFile notes(*mount + QStringLiteral("/notes.txt"));
            ASSERT_TRUE(notes.open(QIODevice::WriteOnly));
            ASSERT_EQ(notes.write(text), text.size());
        }
        ASSERT_TRUE(TestSupport::spinUntil(
            [&] {
                return rclone({QStringLiteral("lsf"), QStringLiteral("drivecrypt:Drive")}, passphrase).stdoutBytes
                    == "notes.txt\n";
            },
            60s))
            << server.objectNames().join(u',').toStdString();
        const QStringList objects = server.objectNames();
        EXPECT_GE(objects.size(), 2) << "the drive's check object and the file";
        for (const QString &object : objects) {
            EXPECT_FALSE(object.contains(QStringLiteral("notes"))) << "names are encrypted";
            const RcloneResult raw =
                rclone({QStringLiteral("cat"), QStringLiteral("drive:bucket/") + object}, passphrase);
            ASSERT_EQ(raw.status, 0) << raw.stderrText().toStdString();
            EXPECT_FALSE(raw.stdoutBytes.contains(text)) << "contents are encrypted";
        }
        ASSERT_TRUE(TestSupport::spinUntil([&] { return first.delegate->model().pendingUploads() == 0; }, 60s));
    }
    EXPECT_FALSE(server.objectNames().isEmpty());

    // The second machine: its own home and configuration, and a keyring without the keys.
    clearKeyring();
    QFile kit(kitPath);
    ASSERT_TRUE(kit.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = kit.readAll().split('\n');
    ASSERT_EQ(lines.size(), 7);
    Machine second(env, program);
    SetupWindow *window = second.setupWindow();
    ASSERT_TRUE(window) << "the launch opened no setup window";
    click(screen<WelcomeView>(*window)->existingDriveButton());
    auto *storage = screen<StorageView>(*window);
    typeInto(storage->codeField(), QString::fromUtf8(lines[4]));
    typeInto(storage->kitPassphraseField(), passphrase);
    click(storage->defaultButton());
    ASSERT_TRUE(settled(*window));
    EXPECT_EQ(storage->endpointField()->text(), server.endpoint()) << "the kit fills in the storage";
    saveScreenshot(*window, QStringLiteral("setup-e2e-existing-storage-from-kit"));
    click(storage->defaultButton());
    ASSERT_TRUE(settled(*window));
    ASSERT_EQ(window->shownScreen(), Screen::existingPassphrase)
        << shownError(*window).value_or(QString()).toStdString();
    QTest::keyClick(screen<PassphraseView>(*window)->passphraseField(), Qt::Key_Return);
    ASSERT_TRUE(settled(*window));
    ASSERT_TRUE(shows(*window, Screen::nameAndCache)) << shownError(*window).value_or(QString()).toStdString();
    click(screen<NameAndCacheView>(*window)->defaultButton());
    ASSERT_TRUE(settled(*window));
    ASSERT_EQ(window->shownScreen(), Screen::recoveryKit) << shownError(*window).value_or(QString()).toStdString();
    second.follow();
    EXPECT_FALSE(window->setup()->step().code.isEmpty());
    click(screen<RecoveryKitView>(*window)->defaultButton());
    ASSERT_EQ(window->shownScreen(), Screen::done);
    saveScreenshot(*window, QStringLiteral("setup-e2e-existing-done"));

    // The same drive, with the first machine's file in it.
    ASSERT_TRUE(TestSupport::spinUntil([&] { return second.running(); }, stepLimit))
        << second.delegate->model().statusLine().toStdString();
    const std::optional<QString> mount = second.delegate->model().mountPath();
    ASSERT_TRUE(mount);
    EXPECT_TRUE(mount->startsWith(second.home.path())) << mount->toStdString();
    ASSERT_TRUE(TestSupport::spinUntil([&] { return second.mounted(); }, 60s));
    EXPECT_EQ(QDir(*mount).entryList(QDir::Files), QStringList{QStringLiteral("notes.txt")});
    QFile notes(*mount + QStringLiteral("/notes.txt"));
    ASSERT_TRUE(notes.open(QIODevice::ReadOnly));
    EXPECT_EQ(notes.readAll(), text);
    notes.close();
}

// The setup says the drive is ready only once it is in the file manager. A mount the system
// refuses (FUSE's helper: the mount folder is not the person's to write) stops the finish with
// what failed and what to do; once the folder is fixed, Finish Setup runs again to the end.
TEST_F(SetupEndToEndTest, ASetupWhoseDriveCannotBeShownSaysWhyAndFinishesOnceItCan)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root mounts without FUSE's helper, which is what refuses here; scripts/test runs the suite "
                        "as an ordinary account";
    Machine first(env, program);
    SetupWindow *window = first.setupWindow();
    ASSERT_TRUE(window) << "the launch opened no setup window";
    ASSERT_NO_FATAL_FAILURE(finishWithTheMountRefused(first, *window));
    EXPECT_EQ(window->shownScreen(), Screen::nameAndCache) << "no Recovery Kit, no \"Your drive is ready\"";
    EXPECT_EQ(shownError(*window),
              QString::fromUtf8(FSKitMount::mountRefusedText)
                  .arg(QStringLiteral("user has no write access to mountpoint ") + refusedMount));
    EXPECT_FALSE(first.mounted());
    EXPECT_TRUE(first.delegate->model().phase().isProblem());
    saveScreenshot(*window, QStringLiteral("setup-e2e-mount-refused"));

    ASSERT_TRUE(allowMount());
    click(screen<NameAndCacheView>(*window)->defaultButton());
    ASSERT_TRUE(settled(*window));
    ASSERT_EQ(window->shownScreen(), Screen::recoveryKit) << shownError(*window).value_or(QString()).toStdString();
    EXPECT_TRUE(first.mounted()) << "the Recovery Kit comes once the drive is there";
    click(screen<RecoveryKitView>(*window)->defaultButton());
    ASSERT_EQ(window->shownScreen(), Screen::done);
    EXPECT_TRUE(first.mounted());
}

// A finish that cannot show the drive has made it all the same. Until its Recovery Kit is saved,
// closing the window (Escape, Ctrl+W, the window manager) or quitting asks first; once the folder
// is fixed and the menu's Try Again starts the drive, setup goes on to the kit by itself.
TEST_F(SetupEndToEndTest, ASetupWhoseMountFailsShowsTheKitOnceTryAgainStartsTheDrive)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root mounts without FUSE's helper, which is what refuses here; scripts/test runs the suite "
                        "as an ordinary account";
    Machine first(env, program);
    SetupWindow *window = first.setupWindow();
    ASSERT_TRUE(window) << "the launch opened no setup window";
    QString passphrase;
    ASSERT_NO_FATAL_FAILURE(passphrase = finishWithTheMountRefused(first, *window));
    ASSERT_EQ(window->shownScreen(), Screen::nameAndCache);
    ASSERT_TRUE(shownError(*window));
    ASSERT_FALSE(first.mounted());

    const auto question = [&] { return closeQuestion(*window); };
    const auto keyboardInWindow = [&] { return keyboardIn(*window); };
    // The person comes back to the window (the home window, standing in for a tray, may have
    // opened over it).
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    for (const auto &[way, close] : closeWays(*window)) {
        SCOPED_TRACE(way);
        ASSERT_TRUE(TestSupport::spinUntil(keyboardInWindow));
        close();
        ASSERT_TRUE(TestSupport::spinUntil([&] { return question() != nullptr; })) << "closed without asking";
        EXPECT_EQ(question()->text(), QStringLiteral("Close setup without your Recovery Kit?"));
        saveScreenshot(*question(), QStringLiteral("setup-e2e-mount-refused-close-question"));
        click(button(*question(), QStringLiteral("Cancel")));
        ASSERT_TRUE(TestSupport::spinUntil([&] { return question() == nullptr; }));
        EXPECT_TRUE(window->isVisible());
    }

    // A quit from the menu asks over the window; Cancel keeps the application and the window.
    QString asked;
    TestSupport::onNextModal<QMessageBox>([&](QMessageBox &box) {
        asked = box.text();
        click(button(box, QStringLiteral("Cancel")));
    });
    first.delegate->perform(MenuContent::Action::quit);
    ASSERT_TRUE(TestSupport::spinUntil([&] { return !asked.isEmpty() && !first.delegate->quitInProgress(); }));
    EXPECT_EQ(asked, QStringLiteral("Quit without your Recovery Kit?"));
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(TestSupport::spinUntil(keyboardInWindow)) << "the keyboard did not come back to the window";

    // The folder fixed, the menu's Try Again: the drive shows, and so does its kit.
    ASSERT_TRUE(allowMount());
    QStringList rows;
    for (const MenuContent::Row &row : first.delegate->menu().rows())
        rows << row.title;
    ASSERT_TRUE(rows.contains(QStringLiteral("Try Again"))) << rows.join(u'|').toStdString();
    first.delegate->perform(MenuContent::Action::tryAgain);
    ASSERT_TRUE(shows(*window, Screen::recoveryKit)) << shownError(*window).value_or(QString()).toStdString();
    EXPECT_TRUE(first.mounted());
    EXPECT_EQ(shownError(*window), std::nullopt);
    saveScreenshot(*window, QStringLiteral("setup-e2e-kit-after-try-again"));
    EXPECT_EQ(RecoveryKit::decode(window->setup()->step().code, passphrase).bucket, server.bucket());

    // Shown is not yet saved: it still asks; after "I've Saved It" Escape just closes.
    ASSERT_TRUE(TestSupport::spinUntil(keyboardInWindow));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    ASSERT_TRUE(TestSupport::spinUntil([&] { return question() != nullptr; }));
    click(button(*question(), QStringLiteral("Cancel")));
    ASSERT_TRUE(TestSupport::spinUntil([&] { return question() == nullptr; }));
    click(screen<RecoveryKitView>(*window)->defaultButton());
    ASSERT_EQ(window->shownScreen(), Screen::done);
    ASSERT_TRUE(TestSupport::spinUntil(keyboardInWindow));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_TRUE(TestSupport::spinUntil([&] { return !window->isVisible(); }));
    EXPECT_EQ(question(), nullptr);
    EXPECT_TRUE(first.mounted());
}

} // namespace
