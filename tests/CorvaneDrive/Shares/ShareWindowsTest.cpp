// The share windows on the offscreen platform, driven with keyboard and mouse, against the real
// share model over Debian's rclone and the loopback S3 server, with the link page deployed into
// the Cloudflare stand-in. Each face is saved as a picture under the build folder.
#include "CorvaneDrive/AlertLabel.h"
#include "CorvaneDrive/Shares/LinkRow.h"
#include "CorvaneDrive/Shares/SharedLinksWindow.h"
#include "CorvaneDrive/Shares/ShareDone.h"
#include "CorvaneDrive/Shares/ShareFilesPanel.h"
#include "CorvaneDrive/Shares/ShareForm.h"
#include "CorvaneDrive/Shares/ShareSetupView.h"
#include "CorvaneDrive/Shares/ShareWindow.h"
#include "DriveCore/shares/RcloneShareStorage.h"
#include "DriveCore/shares/ShareRecords.h"
#include "DriveCore/shares/ShareWorkerConfig.h"
#include "ShareWindowRig.h"
#include "support/QtPrinters.h"
#include "support/Screenshots.h"
#include "support/TabWalk.h"
#include "support/TestSupport.h"
#include "support/WindowChecks.h"

#include <QAccessible>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDesktopServices>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

using namespace DriveCore;
using namespace std::chrono_literals;
using Face = ShareWindowPresenter::Face;
using TestSupport::await;
using TestSupport::button;
using TestSupport::checkFace;
using TestSupport::saveScreenshot;
using TestSupport::spinUntil;

// Takes the URLs the windows ask the desktop to open.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    // Registers this object's open slot as the handler for https URLs, so a window's request to
    // open one lands in opened instead of reaching the desktop.
    UrlCatcher() { QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "open"); }
    // Unregistered on destruction so that a later request never reaches a deleted object.
    ~UrlCatcher() override { QDesktopServices::unsetUrlHandler(QStringLiteral("https")); }
    QList<QUrl> opened;
public slots:
    void open(const QUrl &url) { opened.append(url); }
};

namespace {

// The visible labels' texts, to look for a line as a person would.
QStringList texts(const QWidget *in)
{
    // Keeps only labels that have text and would show once their window shows; labels on a hidden
    // face or in a hidden part are skipped.
    QStringList shown;
    for (const QLabel *label : in->findChildren<QLabel *>()) {
        if (label->isVisibleTo(in->window()) && !label->text().isEmpty())
            shown.append(label->text());
    }
    return shown;
}

// A name as screenshots get it: long and without a space.
const QString longName =
    QStringLiteral("Screenshot_2026-01-02_at_15.04.05_from_the_kitchen_camera_before_the_party.png");

// Builds on the engine test base, whose engine and metaFs feed the rig; the open windows, the
// Shared Links window and the counts from the hooks belong to each test.
class ShareWindowsTest : public TestSupport::ShareEngineTest {
protected:
    void SetUp() override
    {
        ShareEngineTest::SetUp();
        // Cleared so a test that checks the clipboard cannot see text left there by an earlier
        // test.
        QGuiApplication::clipboard()->clear();
    }

    void TearDown() override
    {
        // The windows delete themselves when they close; those still open go here.
        for (const QPointer<QWidget> &window : std::as_const(windows))
            delete window.data();
        ShareEngineTest::TearDown();
    }

    // The share window as the shell opens it, counting the app model's window calls.
    QPointer<ShareWindow> openShareWindow(SharesModel &shares)
    {
        // The first two hooks count openings and closings; the third opens Shared Links over the
        // same model, as the result face's button asks. Each window is recorded so that TearDown
        // can delete any that are still open.
        auto *window = new ShareWindow(
            shares,
            ShareWindow::Hooks{[this] { ++opened; }, [this] { ++closed; }, [this, &shares] { openList(shares); }});
        windows.append(window);
        window->show();
        return window;
    }

    void openList(SharesModel &shares)
    {
        // One Shared Links window at a time: the pointer goes null when the window deletes itself
        // on close, and the next call builds a fresh one; otherwise the existing window is shown
        // again.
        if (!linksWindow) {
            linksWindow =
                new SharedLinksWindow(shares, SharedLinksWindow::Hooks{[this] { ++opened; }, [this] { ++closed; }});
            windows.append(linksWindow.data());
        }
        linksWindow->show();
    }

    // Closes the window with the keys and waits until it is gone.
    static bool closeWithKeys(QWidget &window, const QKeySequence &keys)
    {
        // Guarded so the wait can tell when the window has been destroyed; if the window never
        // becomes active, no keys are sent and false is returned.
        const QPointer<QWidget> watched(&window);
        if (!activate(window))
            return false;
        QTest::keySequence(&window, keys);
        return spinUntil([&] { return !watched; }, 10s);
    }

    // Brings the window to the front as a click on it would. The offscreen platform keeps a
    // hidden and shown again window as its focus window, so the widgets are told directly.
    static bool activate(QWidget &window)
    {
        // Both calls are made, then the wait holds until Qt reports this window as active, for up
        // to 10 s.
        window.activateWindow();
        QApplication::setActiveWindow(&window);
        return spinUntil([&] { return QApplication::activeWindow() == &window; }, 10s);
    }

    static bool showsFace(const ShareWindow &window, Face face) { return window.face() == face; }

    // A link page set up by an older build, which Shared Links offers to update.
    static QUrl olderLinkPage() { return QUrl(QStringLiteral("https://ovra-share-photos.alice.workers.dev")); }
    // Saves a link page record with build 100, below the rig's appBuild of 200, stamped with the
    // rig's fixed clock.
    void saveAnOlderLinkPage()
    {
        await(ShareWorkerConfig{olderLinkPage(), QStringLiteral("old"), 100, rig.now}.save(engine->client(), metaFs));
    }

    // A link of one empty file that another computer made on the older link page, without an end.
    ShareRecord linkRecord(char16_t idLetter, const QString &title, const QDateTime &createdAt) const
    {
        // The id repeats idLetter 22 times and the secret repeats 's' 43 times, so each letter
        // gives a distinct id; expiresAt and maxDownloads keep their defaults.
        ShareRecord record;
        record.id = QString(22, idLetter);
        record.secret = QString(43, u's');
        record.title = title;
        record.fileCount = 1;
        record.totalBytes = 0;
        record.createdAt = createdAt;
        record.workerURL = olderLinkPage();
        record.createdBy = QStringLiteral("Study Mac");
        return record;
    }

    TestSupport::ShareWindowRig rig{*engine, metaFs};
    QList<QPointer<QWidget>> windows;
    QPointer<SharedLinksWindow> linksWindow;
    // Both kinds of window feed these counters, so a test that opens the share window and then
    // Shared Links sees the counts add up.
    int opened = 0;
    int closed = 0;
};

TEST_F(ShareWindowsTest, SetsUpTheLinkPageMakesALinkListsItAndStopsIt)
{
    const auto shares = rig.makeModel();
    // Two files of 400,000 and 1,200,000 bytes are picked below; the third, in the same folder, is
    // one the panel must leave out.
    rig.file(QStringLiteral("a.bin"), QByteArray(400'000, 'a'));
    rig.file(QStringLiteral("b.txt"), QByteArray(1'200'000, 'b'));
    rig.file(QStringLiteral("c.txt"), "not picked");

    // Opening: the look-up runs while the window shows "Opening…".
    rig.holdContext = true;
    // The hold set just before keeps the look-up in the rig's 10 ms loop, so the window stays on
    // its opening face while it is checked.
    QPointer<ShareWindow> window = openShareWindow(*shares);
    // The open hook fires as soon as the window is made, before any look-up ends.
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Share"));
    EXPECT_EQ(window->width(), 500);
    ASSERT_EQ(window->face(), Face::opening);
    EXPECT_TRUE(texts(window.get()).contains(QStringLiteral("Opening…")));
    saveScreenshot(*window, QStringLiteral("share-opening"));
    rig.holdContext = false;

    // No link page yet: the set-up face.
    ASSERT_TRUE(spinUntil([&] { return showsFace(*window, Face::setup); }, 30s));
    auto *setup = qobject_cast<ShareSetupView *>(window->faceView());
    ASSERT_TRUE(setup);
    EXPECT_TRUE(texts(setup).contains(QStringLiteral("Set up share links (one time)")));
    saveScreenshot(*window, QStringLiteral("share-setup"));

    // From here on, https URLs the window asks to open are collected instead of opened.
    UrlCatcher urls;
    QTest::mouseClick(setup->openTokensButton(), Qt::LeftButton);
    EXPECT_EQ(urls.opened, QList<QUrl>{QUrl(QStringLiteral("https://dash.cloudflare.com/profile/api-tokens"))});

    setup->tokenField()->setFocus();
    QTest::keyClicks(setup->tokenField(), QStringLiteral("   "));
    EXPECT_FALSE(setup->setUpButton()->isEnabled()) << "only spaces";
    QTest::keyClick(setup->tokenField(), Qt::Key_Return);
    EXPECT_EQ(rig.cloudflare.apiRequests(), 0);
    setup->tokenField()->clear();
    QTest::keyClicks(setup->tokenField(), QStringLiteral("cf-token"));
    EXPECT_TRUE(setup->setUpButton()->isEnabled());
    // A real token sets up the link page: the test expects four API requests and the token handed
    // to keepKey once.
    QTest::keyClick(setup->tokenField(), Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return showsFace(*window, Face::form); }, 30s)) << int(window->face());
    EXPECT_EQ(rig.cloudflare.apiRequests(), 4);
    EXPECT_EQ(rig.keptTokens, QStringList{QStringLiteral("cf-token")});

    // Nothing picked yet: the form cannot make a link.
    auto *form = qobject_cast<ShareForm *>(window->faceView());
    ASSERT_TRUE(form);
    // With nothing picked, the heading uses the fallback title “Shared files”.
    EXPECT_TRUE(texts(form).contains(QStringLiteral("Share “Shared files”")));
    EXPECT_FALSE(form->createButton()->isEnabled());

    // "Share Files…": two files picked in the open panel.
    bool shareOpened = false;
    // The returned object is kept for the rest of the test; the callback records that the panel
    // asked for the share window.
    auto picking = ShareFilesPanel::pickAndShare(shares.get(), rig.mount.path(), nullptr, [&] { shareOpened = true; });
    auto *panel = TestSupport::topLevel<ShareFilesPanel>();
    ASSERT_TRUE(panel);
    // Compared as canonical paths so a temporary folder reached through a symbolic link still
    // matches.
    EXPECT_EQ(QDir(panel->directory()).canonicalPath(), QDir(rig.mount.path()).canonicalPath());
    TestSupport::chooseInPanel(*panel, {QStringLiteral("a.bin"), QStringLiteral("b.txt")});
    ASSERT_TRUE(spinUntil([&] { return shareOpened; }, 30s));
    EXPECT_EQ(shares->picked().size(), 2);
    // The title is the first name plus a count of the rest: two files picked give “a.bin and 1
    // more”.
    EXPECT_EQ(shares->pickedTitle(), QStringLiteral("a.bin and 1 more"));

    // The same form, now with the picked files, in front again as the shell brings it.
    ASSERT_TRUE(activate(*window));
    // The window keeps the same form widget and only refreshes it.
    ASSERT_EQ(window->faceView(), form);
    EXPECT_TRUE(texts(form).contains(QStringLiteral("Share “a.bin and 1 more”")));
    EXPECT_TRUE(form->createButton()->isEnabled());
    saveScreenshot(*window, QStringLiteral("share-form"));

    // A custom limit of 4 and a password, all with the keyboard.
    form->limitPicker()->setFocus();
    // Four Down presses from the default reach “Other…”, whose box starts at 3; one Up then makes
    // the limit 4.
    for (int i = 0; i < 4; ++i)
        QTest::keyClick(form->limitPicker(), Qt::Key_Down);
    EXPECT_EQ(form->limitPicker()->currentText(), QStringLiteral("Other…"));
    ASSERT_TRUE(form->customLimitBox()->isVisible());
    EXPECT_EQ(form->customLimitBox()->value(), 3);
    form->customLimitBox()->setFocus();
    QTest::keyClick(form->customLimitBox(), Qt::Key_Up);
    EXPECT_EQ(form->customLimitBox()->value(), 4);
    form->passwordToggle()->setFocus();
    // Space ticks the password box, which reveals the field and disables Create until a password
    // is typed.
    QTest::keyClick(form->passwordToggle(), Qt::Key_Space);
    ASSERT_TRUE(form->passwordField()->isVisible());
    EXPECT_FALSE(form->createButton()->isEnabled()) << "a password is asked for, none typed";
    QTest::keyClicks(form->passwordField(), QStringLiteral("correct horse"));
    EXPECT_TRUE(form->createButton()->isEnabled());
    saveScreenshot(*window, QStringLiteral("share-form-options"));

    // Return makes the link; the second file waits, so the progress shows.
    rig.storage->holdName = QStringLiteral("f/1");
    rig.storage->held = true;
    QTest::keyClick(form->passwordField(), Qt::Key_Return);
    // The face changes at once on the key, before the held upload is reached.
    ASSERT_EQ(window->face(), Face::preparing);
    ASSERT_TRUE(spinUntil([&] { return rig.storage->waiting; }, 60s));
    auto *preparing = qobject_cast<SharePreparingFace *>(window->faceView());
    ASSERT_TRUE(preparing);
    const ShareProgress progress = shares->createState().progress;
    EXPECT_GT(progress.done, 0);
    EXPECT_EQ(preparing->progressLine()->text(), ShareWindowPresenter::progressLine(progress).value());
    // The bar shows the fraction scaled to its maximum and truncated: a fraction of 0.25 on a
    // maximum of 1000 would read 250.
    EXPECT_EQ(preparing->bar()->value(), int(progress.fraction() * preparing->bar()->maximum()));
    saveScreenshot(*window, QStringLiteral("share-preparing"));

    // Closing the window goes on with the link; opening it again shows its progress.
    window->close();
    // The window deletes itself on close and the close hook counts once, while the link goes on
    // being made in the model.
    ASSERT_TRUE(spinUntil([&] { return !window; }, 10s)) << "the window goes when it closes";
    EXPECT_EQ(closed, 1);
    // A new window reads the model's creation state and shows the preparing face again; releasing
    // the hold then lets creation finish.
    window = openShareWindow(*shares);
    ASSERT_TRUE(activate(*window));
    EXPECT_EQ(opened, 2);
    EXPECT_EQ(window->face(), Face::preparing);
    rig.storage->held = false;

    ASSERT_TRUE(spinUntil([&] { return showsFace(*window, Face::done); }, 60s))
        << shares->createState().text.toStdString();
    // The stored record carries the download limit and the password chosen in the form.
    const ShareRecord made = *shares->createState().record;
    EXPECT_EQ(made.maxDownloads, 4);
    EXPECT_EQ(made.password, QStringLiteral("correct horse"));
    auto *done = qobject_cast<ShareDone *>(window->faceView());
    ASSERT_TRUE(done);
    const QString link = made.link().toString(QUrl::FullyEncoded);
    EXPECT_TRUE(
        texts(done).contains(QStringLiteral("Password: correct horse — send it separately, not with the link.")));
    // While unfocused the field shows a shortened link; once focused it shows the whole link,
    // which must match the clipboard.
    EXPECT_NE(done->linkField()->text(), link) << "the long link is shortened while it is only looked at";
    saveScreenshot(*window, QStringLiteral("share-done"));

    QTest::mouseClick(done->copyButton(), Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), link);
    EXPECT_EQ(done->copyButton()->text(), QStringLiteral("Copied ✓"));
    // The clipboard is overwritten so the next check proves that Return copied again rather than
    // leaving the old text.
    QGuiApplication::clipboard()->setText(QStringLiteral("something else"));
    QTest::keyClick(window.get(), Qt::Key_Return);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), link) << "Return copies again";
    done->linkField()->setFocus();
    EXPECT_EQ(done->linkField()->text(), link) << "the whole link to select";
    saveScreenshot(*window, QStringLiteral("share-done-copied"));

    // The list of links, opened from the result.
    QTest::mouseClick(done->sharedLinksButton(), Qt::LeftButton);
    // The result's Shared Links button goes through the third hook, which builds linksWindow.
    ASSERT_TRUE(linksWindow);
    EXPECT_EQ(linksWindow->windowTitle(), QStringLiteral("Shared Links"));
    EXPECT_EQ(linksWindow->size(), QSize(620, 420));
    ASSERT_TRUE(spinUntil([&] { return !shares->loading() && linksWindow->rows().size() == 1; }, 60s));
    LinkRow *row = linksWindow->rows().value(0);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->statusLabel()->text(), QStringLiteral("● Active · 0 of 4 downloads"));
    EXPECT_TRUE(texts(row).contains(QStringLiteral("a.bin and 1 more")));
    saveScreenshot(*linksWindow, QStringLiteral("shared-links"));

    QTest::mouseClick(row->copyPasswordButton(), Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("correct horse"));
    QTest::mouseClick(row->copyLinkButton(), Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), link);
    EXPECT_EQ(row->copyLinkButton()->text(), QStringLiteral("Copied ✓"));

    // Stopping asks first.
    QTest::mouseClick(row->stopButton(), Qt::LeftButton);
    // Clicking Stop only opens a confirmation; nothing is removed until “Stop Sharing” is clicked.
    QMessageBox *confirm = linksWindow->confirmation();
    ASSERT_TRUE(confirm);
    EXPECT_EQ(confirm->text(), QStringLiteral("Stop sharing “a.bin and 1 more”?"));
    EXPECT_EQ(confirm->informativeText(), SharedLinksPresenter::stopMessage);
    QPushButton *stop = button(confirm, QStringLiteral("Stop Sharing"));
    ASSERT_TRUE(stop);
    saveScreenshot(*confirm, QStringLiteral("shared-links-stop"));
    QTest::mouseClick(stop, Qt::LeftButton);
    // After stopping, the row and its widget are gone, the confirm flag is cleared, no record
    // remains and no bucket object name contains the link's id.
    ASSERT_TRUE(spinUntil([&] { return linksWindow->rows().isEmpty(); }, 60s));
    EXPECT_TRUE(linksWindow->findChildren<LinkRow *>().isEmpty()) << "no widget of a stopped link stays";
    EXPECT_FALSE(linksWindow->presenter().confirmStop);
    EXPECT_EQ(linksWindow->emptyText()->text(), QStringLiteral("No shared links yet."));
    EXPECT_TRUE(await(ShareRecords(engine->client(), metaFs).all()).isEmpty());
    for (const QString &name : engine->bucket().server().objectNames())
        EXPECT_FALSE(name.contains(made.id)) << name.toStdString();
    saveScreenshot(*linksWindow, QStringLiteral("shared-links-empty"));

    // The link just made was stopped: the share window starts again with nothing picked.
    ASSERT_TRUE(spinUntil([&] { return showsFace(*window, Face::form); }, 10s));
    form = qobject_cast<ShareForm *>(window->faceView());
    EXPECT_TRUE(texts(form).contains(QStringLiteral("Share “Shared files”")));
    EXPECT_FALSE(form->createButton()->isEnabled());
}

TEST_F(ShareWindowsTest, ShowsWhyShareLinksCouldNotOpenUntilALookUpSucceeds)
{
    const auto shares = rig.makeModel();
    // The rig's context now throws, so the first look-up fails and the window shows the error face
    // with the rig's text.
    rig.notConnected = true;
    const auto window = openShareWindow(*shares);
    ASSERT_TRUE(spinUntil([&] { return showsFace(*window, Face::error); }, 30s));
    auto *error = qobject_cast<ShareErrorFace *>(window->faceView());
    ASSERT_TRUE(error);
    EXPECT_TRUE(texts(error).contains(QStringLiteral("Couldn't open share links")));
    EXPECT_TRUE(texts(error).contains(TestSupport::ShareWindowRig::notConnectedText));
    saveScreenshot(*window, QStringLiteral("share-error"));

    rig.notConnected = false;
    // Try Again repeats the look-up, which now succeeds and, with no link page saved, leads to
    // set-up.
    QTest::mouseClick(error->tryAgainButton(), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return showsFace(*window, Face::setup); }, 30s));

    // A failure after a look-up succeeded changes nothing.
    rig.notConnected = true;
    // Awaited, so the failed look-up has surely ended before the face is checked.
    await(shares->loadWorker());
    EXPECT_EQ(window->face(), Face::setup);
}

TEST_F(ShareWindowsTest, FormShowsTheBlockedReasonAndTheModelsRefusalOnAFreshForm)
{
    const auto shares = rig.makeModel();
    // The link page and the picked file are set up through the model before any window opens, so
    // the look-up lands on the form.
    await(shares->setUpWorker(QStringLiteral("cf-token")));
    await(shares->pick({rig.file(QStringLiteral("a.txt"), "hello")}));
    // Read through the rig's blocked callback, so the form shows this text and keeps Create
    // disabled.
    rig.blockedReason = TestSupport::ShareWindowRig::notConnectedText;
    const auto window = openShareWindow(*shares);
    ASSERT_TRUE(spinUntil([&] { return showsFace(*window, Face::form); }, 30s));
    ASSERT_TRUE(activate(*window));
    auto *form = qobject_cast<ShareForm *>(window->faceView());
    EXPECT_TRUE(texts(form).contains(TestSupport::ShareWindowRig::notConnectedText));
    EXPECT_FALSE(form->createButton()->isEnabled());
    saveScreenshot(*window, QStringLiteral("share-form-blocked"));

    // Typed numbers are not held to the stepper's range; the model refuses them.
    rig.blockedReason.reset();
    // render makes the form read the blocked callback again, now empty, which enables Create.
    window->render();
    EXPECT_TRUE(form->createButton()->isEnabled());
    form->expiryPicker()->setFocus();
    // End picks the last expiry entry, which shows the never-expires note.
    QTest::keyClick(form->expiryPicker(), Qt::Key_End);
    EXPECT_TRUE(texts(form).contains(ShareFormPresenter::neverNote));
    form->limitPicker()->setFocus();
    // End on the limit picker reveals the custom box; the typed 20000 replaces its selected text,
    // and Return submits.
    QTest::keyClick(form->limitPicker(), Qt::Key_End);
    form->customLimitBox()->setFocus();
    form->customLimitBox()->selectAll();
    QTest::keyClicks(form->customLimitBox(), QStringLiteral("20000"));
    QTest::keyClick(form->customLimitBox(), Qt::Key_Return);
    // The model refuses the limit, so creation fails. The window then rebuilds the form, back at
    // “7 days” with the custom box hidden and the model's limit message shown.
    ASSERT_TRUE(spinUntil([&] { return shares->createState().kind == SharesModel::CreateState::failed; }, 30s));
    ASSERT_EQ(window->face(), Face::form);
    form = qobject_cast<ShareForm *>(window->faceView());
    EXPECT_TRUE(texts(form).contains(SharesModel::downloadLimitText));
    EXPECT_EQ(form->expiryPicker()->currentText(), QStringLiteral("7 days")) << "a fresh form after the progress face";
    EXPECT_FALSE(form->customLimitBox()->isVisibleTo(window.get()));
    saveScreenshot(*window, QStringLiteral("share-form-failed"));

    // Cancelling a link being made brings the form back with the same picked files.
    rig.storage->holdName = QStringLiteral("f/0");
    // Only one file is picked, so holding f/0 pauses its upload; Return on the window then submits
    // the form.
    rig.storage->held = true;
    QTest::keyClick(window.get(), Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return rig.storage->waiting; }, 60s));
    auto *preparing = qobject_cast<SharePreparingFace *>(window->faceView());
    ASSERT_TRUE(preparing);
    // Cancel brings the form back, resets the creation state to its default and keeps the picked
    // file.
    QTest::mouseClick(preparing->cancelButton(), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return showsFace(*window, Face::form); }, 30s));
    EXPECT_EQ(shares->createState(), SharesModel::CreateState{});
    EXPECT_EQ(shares->picked().size(), 1);
    // Released so that nothing is left paused once the test ends.
    rig.storage->held = false;
}

TEST_F(ShareWindowsTest, SharedLinksOffersRemovalOfEndedLinksReportsAFailedStopAndUpdatesTheLinkPage)
{
    // A link page of an older build, and two links: one ended, one the storage will not delete.
    saveAnOlderLinkPage();
    // Measured from the rig's fixed clock, ended expired three days ago; live has no expiry.
    ShareRecord ended = linkRecord(u'E', QStringLiteral("Old photos"), rig.now.addDays(-10));
    ended.expiresAt = rig.now.addDays(-3);
    const ShareRecord live = linkRecord(u'L', QStringLiteral("Report"), rig.now.addDays(-1));
    for (const ShareRecord &record : {ended, live})
        await(ShareRecords(engine->client(), metaFs).save(record));
    // One download and no maximum, so the live row reads “1 download” in the singular.
    rig.cloudflare.statusBody = R"({"downloads":1,"expiresAt":null,"fileCount":1,"totalBytes":0})";

    const auto shares = rig.makeModel();
    openList(*shares);
    ASSERT_TRUE(spinUntil([&] { return !shares->loading() && linksWindow->rows().size() == 2; }, 60s));
    ASSERT_TRUE(activate(*linksWindow));
    EXPECT_TRUE(linksWindow->updateBanner()->isVisible());
    const QList<LinkRow *> rows = linksWindow->rows();
    EXPECT_EQ(rows[0]->statusLabel()->text(), QStringLiteral("● Active · 1 download"));
    // An ended row hides Copy Link, and its stop button reads “Remove”.
    EXPECT_EQ(rows[1]->statusLabel()->text(), QStringLiteral("Ended (expired, used up or stopped)"));
    EXPECT_FALSE(rows[1]->copyLinkButton()->isVisibleTo(rows[1]));
    EXPECT_EQ(rows[1]->stopButton()->text(), QStringLiteral("Remove"));
    saveScreenshot(*linksWindow, QStringLiteral("shared-links-update"));

    // Removing the ended link asks in its own words.
    QTest::mouseClick(rows[1]->stopButton(), Qt::LeftButton);
    ASSERT_TRUE(linksWindow->confirmation());
    EXPECT_EQ(linksWindow->confirmation()->text(), QStringLiteral("Remove “Old photos” from the list?"));
    EXPECT_EQ(linksWindow->confirmation()->informativeText(), SharedLinksPresenter::removeMessage);
    // Escape closes the confirmation; the presenter's confirm flag clears and both rows remain.
    QTest::keyClick(linksWindow->confirmation(), Qt::Key_Escape);
    ASSERT_TRUE(spinUntil([&] { return !linksWindow->confirmation(); }, 10s));
    EXPECT_FALSE(linksWindow->presenter().confirmStop) << "however the dialog closes";
    EXPECT_EQ(linksWindow->rows().size(), 2);

    // A stop the storage refuses leaves the row and says why.
    rig.storage = std::make_shared<TestSupport::HeldStorage>(
        engine->bucket().storage(engine->bucket().failingEngine(), QStringLiteral("deletefile *")));
    // rig.storage now wraps the bucket's failing engine, and the rig's context hands out
    // rig.storage at each look-up, so this stop gets the failing storage.
    QTest::mouseClick(rows[0]->stopButton(), Qt::LeftButton);
    ASSERT_TRUE(linksWindow->confirmation());
    EXPECT_EQ(linksWindow->confirmation()->text(), QStringLiteral("Stop sharing “Report”?"));
    QTest::mouseClick(button(linksWindow->confirmation(), QStringLiteral("Stop Sharing")), Qt::LeftButton);
    // The stop fails: an alert carrying the model's storage prefix appears, and OK closes it,
    // clears the presenter's error and leaves both rows.
    ASSERT_TRUE(spinUntil([&] { return linksWindow->failureAlert() != nullptr; }, 60s));
    QMessageBox *alert = linksWindow->failureAlert();
    EXPECT_EQ(alert->text(), QStringLiteral("Couldn't stop sharing"));
    EXPECT_TRUE(alert->informativeText().startsWith(SharesModel::storagePrefix))
        << alert->informativeText().toStdString();
    saveScreenshot(*alert, QStringLiteral("shared-links-stop-failed"));
    QTest::mouseClick(button(alert, QStringLiteral("OK")), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return !linksWindow->failureAlert(); }, 10s));
    EXPECT_FALSE(linksWindow->presenter().error);
    EXPECT_EQ(linksWindow->rows().size(), 2);

    // The update sheet deploys this build's link page; the banner goes, the sheet stays.
    QTest::mouseClick(linksWindow->updateButton(), Qt::LeftButton);
    // The update button opens a 500-pixel-wide sheet holding the set-up view under its update
    // heading.
    QDialog *sheet = linksWindow->updateSheet();
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->width(), 500);
    auto *setup = sheet->findChild<ShareSetupView *>();
    ASSERT_TRUE(setup);
    EXPECT_TRUE(texts(setup).contains(QStringLiteral("Update your link page")));
    saveScreenshot(*sheet, QStringLiteral("shared-links-update-sheet"));
    QTest::keyClicks(setup->tokenField(), QStringLiteral("cf-token"));
    QTest::mouseClick(setup->setUpButton(), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return !shares->settingUp() && !shares->workerOutdated(); }, 60s));
    EXPECT_EQ(rig.cloudflare.apiRequests(), 4);
    EXPECT_EQ(setup->tokenField()->text(), QString());
    EXPECT_FALSE(linksWindow->updateBanner()->isVisibleTo(linksWindow.get()));
    EXPECT_TRUE(sheet->isVisible());
    QTest::mouseClick(button(sheet, QStringLiteral("Close")), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return !linksWindow->updateSheet(); }, 10s));
    EXPECT_FALSE(linksWindow->presenter().showUpdate);
}

TEST_F(ShareWindowsTest, SharedLinksShowsASpinnerThenWhyTheListIsEmpty)
{
    const auto shares = rig.makeModel();
    // Held so the list stays loading: Refresh is disabled and the empty text is hidden.
    rig.holdContext = true;
    openList(*shares);
    EXPECT_EQ(opened, 1);
    EXPECT_FALSE(linksWindow->refreshButton()->isEnabled());
    EXPECT_FALSE(linksWindow->emptyText()->isVisibleTo(linksWindow.get()));
    saveScreenshot(*linksWindow, QStringLiteral("shared-links-loading"));
    // Set while held; the rig reads notConnected only after the hold ends, so the look-up fails on
    // release and the empty text shows the reason.
    rig.notConnected = true;
    rig.holdContext = false;
    ASSERT_TRUE(spinUntil([&] { return !shares->loading(); }, 30s));
    EXPECT_EQ(linksWindow->emptyText()->text(), TestSupport::ShareWindowRig::notConnectedText);
    EXPECT_TRUE(linksWindow->refreshButton()->isEnabled());
    // Closing counts once through the list's close hook.
    linksWindow->close();
    EXPECT_EQ(closed, 1);
}

TEST_F(ShareWindowsTest, OpenPanelRefusesFilesOutsideTheDrive)
{
    const auto shares = rig.makeModel();
    QTemporaryDir outside;
    // Opening for writing creates an empty file outside the mount folder.
    QFile(outside.filePath(QStringLiteral("away.txt"))).open(QIODevice::WriteOnly);
    bool shareOpened = false;
    // The panel opens on the outside folder and shows its message.
    auto picking = ShareFilesPanel::pickAndShare(shares.get(), outside.path(), nullptr, [&] { shareOpened = true; });
    auto *panel = TestSupport::topLevel<ShareFilesPanel>();
    ASSERT_TRUE(panel);
    EXPECT_TRUE(texts(panel).contains(ShareFilesPanel::message));
    saveScreenshot(*panel, QStringLiteral("share-files-panel"));
    // Choosing the file raises an alert with the model's outside-drive text; the share window is
    // never asked for and nothing is picked.
    TestSupport::chooseInPanel(*panel, {QStringLiteral("away.txt")});
    auto *alert = TestSupport::topLevel<QMessageBox>();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->text(), QStringLiteral("Couldn't share these"));
    EXPECT_EQ(alert->informativeText(), SharesModel::outsideDriveText);
    alert->close();
    EXPECT_FALSE(shareOpened);
    EXPECT_TRUE(shares->picked().isEmpty());
}

TEST_F(ShareWindowsTest, EveryShareFaceFitsAnElevenPointFontAndNamesItsControls)
{
    // The 11-point font holds for the whole test, and checkFace checks each face as it is reached.
    const TestSupport::ScopedAppFont font(11);
    const auto shares = rig.makeModel();
    rig.notConnected = true;
    const QPointer<ShareWindow> window = openShareWindow(*shares);
    ASSERT_TRUE(spinUntil([&] { return showsFace(*window, Face::error); }, 30s));
    checkFace(*window, QStringLiteral("share-error-11pt"));

    rig.notConnected = false;
    QTest::mouseClick(qobject_cast<ShareErrorFace *>(window->faceView())->tryAgainButton(), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return showsFace(*window, Face::setup); }, 30s));
    checkFace(*window, QStringLiteral("share-setup-11pt"));
    auto *setup = qobject_cast<ShareSetupView *>(window->faceView());
    QTest::keyClicks(setup->tokenField(), QStringLiteral("cf-token"));
    QTest::mouseClick(setup->setUpButton(), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return showsFace(*window, Face::form); }, 30s));

    // A long name without spaces: the heading takes two lines at most and ends with "…".
    await(shares->pick({rig.file(longName, "a photo")}));
    ASSERT_TRUE(activate(*window));
    auto *form = qobject_cast<ShareForm *>(window->faceView());
    ASSERT_TRUE(form);
    // Headings are found by their opening words; exactly one must match, with at most one line
    // break.
    const QStringList headings = texts(form).filter(QRegularExpression(QStringLiteral("^Share “")));
    EXPECT_EQ(headings.size(), 1) << texts(form).join(u'|').toStdString();
    const QString heading = headings.value(0);
    EXPECT_LE(heading.count(u'\n'), 1) << heading.toStdString();
    EXPECT_TRUE(heading.endsWith(u'…')) << heading.toStdString();
    checkFace(*window, QStringLiteral("share-form-11pt"));

    // Every row of the form showing.
    form->expiryPicker()->setFocus();
    // End on both pickers shows their last rows, and ticking the password box adds the password
    // field, so every row of the form is on screen.
    QTest::keyClick(form->expiryPicker(), Qt::Key_End);
    form->limitPicker()->setFocus();
    QTest::keyClick(form->limitPicker(), Qt::Key_End);
    form->passwordToggle()->setFocus();
    QTest::keyClick(form->passwordToggle(), Qt::Key_Space);
    QTest::keyClicks(form->passwordField(), QStringLiteral("correct horse"));
    checkFace(*window, QStringLiteral("share-form-options-11pt"));

    // The only file's object, f/0, is held so that the preparing face can be checked before
    // creation ends.
    rig.storage->holdName = QStringLiteral("f/0");
    rig.storage->held = true;
    QTest::keyClick(form->passwordField(), Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return rig.storage->waiting; }, 60s));
    ASSERT_EQ(window->face(), Face::preparing);
    checkFace(*window, QStringLiteral("share-preparing-11pt"));
    rig.storage->held = false;

    ASSERT_TRUE(spinUntil([&] { return showsFace(*window, Face::done); }, 60s))
        << shares->createState().text.toStdString();
    checkFace(*window, QStringLiteral("share-done-11pt"));
}

TEST_F(ShareWindowsTest, SharedLinksAndItsUpdateSheetFitAnElevenPointFontAndNameTheirControls)
{
    const TestSupport::ScopedAppFont font(11);
    saveAnOlderLinkPage();
    // The live link has a password, a future expiry, a download maximum and the long name as its
    // title; ended is a copy with another id and title, no password and an expiry in the past.
    ShareRecord live;
    live.id = QString(22, u'L');
    live.secret = QString(43, u's');
    live.password = QStringLiteral("pw");
    live.title = longName;
    live.fileCount = 1;
    live.totalBytes = 2'500'000;
    live.createdAt = rig.now.addDays(-1);
    live.expiresAt = rig.now.addDays(6);
    live.maxDownloads = 5;
    live.workerURL = olderLinkPage();
    live.createdBy = QStringLiteral("Kitchen Mac");
    ShareRecord ended = live;
    ended.id = QString(22, u'E');
    ended.title = QStringLiteral("Old photos");
    ended.password.reset();
    ended.createdAt = rig.now.addDays(-10);
    ended.expiresAt = rig.now.addDays(-3);
    for (const ShareRecord &record : {ended, live})
        await(ShareRecords(engine->client(), metaFs).save(record));

    const auto shares = rig.makeModel();
    openList(*shares);
    ASSERT_TRUE(spinUntil([&] { return !shares->loading() && linksWindow->rows().size() == 2; }, 60s));
    ASSERT_TRUE(activate(*linksWindow));
    EXPECT_TRUE(linksWindow->updateBanner()->isVisible());
    // The older link page saved above makes the update banner show.
    checkFace(*linksWindow, QStringLiteral("shared-links-11pt"));

    // The confirmation's texts must fit at this font; Escape then closes it without stopping
    // anything.
    QTest::mouseClick(linksWindow->rows()[0]->stopButton(), Qt::LeftButton);
    QMessageBox *confirm = linksWindow->confirmation();
    ASSERT_TRUE(confirm);
    TestSupport::expectTextsFit(*confirm);
    saveScreenshot(*confirm, QStringLiteral("shared-links-stop-11pt"));
    QTest::keyClick(confirm, Qt::Key_Escape);
    ASSERT_TRUE(spinUntil([&] { return !linksWindow->confirmation(); }, 10s));

    // In the update sheet "Set Up" takes Return from the token field, and not while the token is
    // empty; the button that opens Cloudflare takes it only while it has the focus, and leaves
    // "Set Up" the sheet's default.
    UrlCatcher urls;
    QTest::mouseClick(linksWindow->updateButton(), Qt::LeftButton);
    QDialog *sheet = linksWindow->updateSheet();
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(activate(*sheet));
    checkFace(*sheet, QStringLiteral("shared-links-update-sheet-11pt"));
    auto *setup = sheet->findChild<ShareSetupView *>();
    ASSERT_TRUE(setup);
    // Set Up stays disabled while the token field is empty.
    EXPECT_FALSE(setup->setUpButton()->isEnabled());
    // Focus passes through the Cloudflare button to the token field, so Return there must not open
    // the tokens page.
    setup->openTokensButton()->setFocus();
    setup->tokenField()->setFocus();
    QTest::keyClick(setup->tokenField(), Qt::Key_Return);
    EXPECT_TRUE(urls.opened.isEmpty());
    setup->openTokensButton()->setFocus();
    // With the focus on the Cloudflare button, Return opens the tokens page and sends nothing to
    // the API.
    QTest::keyClick(setup->openTokensButton(), Qt::Key_Return);
    EXPECT_EQ(urls.opened, QList<QUrl>{ShareSetupPresenter::tokensPage});
    EXPECT_EQ(rig.cloudflare.apiRequests(), 0);
    setup->tokenField()->setFocus();
    // Back in the token field, Set Up is again the sheet's default, and Escape from the field
    // closes the sheet.
    EXPECT_TRUE(setup->setUpButton()->isDefault());
    EXPECT_TRUE(sheet->isVisible());
    QTest::keyClick(setup->tokenField(), Qt::Key_Escape);
    ASSERT_TRUE(spinUntil([&] { return !linksWindow->updateSheet(); }, 10s)) << "Escape closes the sheet";
}

TEST_F(ShareWindowsTest, ClosedShareWindowsForgetWhatWasTypedAndOpenOnASensibleControl)
{
    const auto shares = rig.makeModel();
    QPointer<ShareWindow> window = openShareWindow(*shares);
    ASSERT_TRUE(spinUntil([&] { return showsFace(*window, Face::setup); }, 30s));
    ASSERT_TRUE(activate(*window));
    auto *setup = qobject_cast<ShareSetupView *>(window->faceView());
    // The set-up face opens with the focus in the token field.
    EXPECT_EQ(window->focusWidget(), setup->tokenField());
    QTest::keyClicks(setup->tokenField(), QStringLiteral("half a tok"));
    // Escape closes the window, and the half-typed token is not kept for the next one.
    ASSERT_TRUE(closeWithKeys(*window, QKeySequence(Qt::Key_Escape))) << "Escape closes the window";
    EXPECT_EQ(closed, 1);

    window = openShareWindow(*shares);
    ASSERT_TRUE(spinUntil([&] { return showsFace(*window, Face::setup); }, 30s));
    setup = qobject_cast<ShareSetupView *>(window->faceView());
    EXPECT_EQ(setup->tokenField()->text(), QString());

    // The form's choices and password go with the window.
    await(shares->setUpWorker(QStringLiteral("cf-token")));
    await(shares->pick({rig.file(QStringLiteral("a.txt"), "hello")}));
    // Once the model is set up and given a file, the open window has switched to the form without
    // any wait.
    ASSERT_TRUE(showsFace(*window, Face::form));
    ASSERT_TRUE(activate(*window));
    auto *form = qobject_cast<ShareForm *>(window->faceView());
    // The form opens on the expiry picker; End chooses its last entry.
    EXPECT_EQ(window->focusWidget(), form->expiryPicker());
    QTest::keyClick(form->expiryPicker(), Qt::Key_End);
    form->passwordToggle()->setFocus();
    QTest::keyClick(form->passwordToggle(), Qt::Key_Space);
    QTest::keyClicks(form->passwordField(), QStringLiteral("secret"));
    // Ctrl+W closes the window too, and the reopened form is back at “7 days” with no password.
    ASSERT_TRUE(closeWithKeys(*window, QKeySequence(Qt::CTRL | Qt::Key_W))) << "Ctrl+W closes the window";

    window = openShareWindow(*shares);
    ASSERT_TRUE(showsFace(*window, Face::form));
    ASSERT_TRUE(activate(*window));
    form = qobject_cast<ShareForm *>(window->faceView());
    EXPECT_EQ(form->expiryPicker()->currentText(), QStringLiteral("7 days"));
    EXPECT_FALSE(form->passwordToggle()->isChecked());
    EXPECT_EQ(form->passwordField()->text(), QString());

    // "Copied ✓" goes too; the link stays.
    QTest::keyClick(window.get(), Qt::Key_Return);
    // Return on the window submits the form and leads to the result, where the focus starts on the
    // copy button.
    ASSERT_TRUE(spinUntil([&] { return showsFace(*window, Face::done); }, 60s))
        << shares->createState().text.toStdString();
    auto *done = qobject_cast<ShareDone *>(window->faceView());
    EXPECT_EQ(window->focusWidget(), done->copyButton());
    QTest::mouseClick(done->copyButton(), Qt::LeftButton);
    EXPECT_EQ(done->copyButton()->text(), QStringLiteral("Copied ✓"));
    ASSERT_TRUE(closeWithKeys(*window, QKeySequence(Qt::Key_Escape)));
    window = openShareWindow(*shares);
    ASSERT_TRUE(showsFace(*window, Face::done));
    done = qobject_cast<ShareDone *>(window->faceView());
    // Reopened, the result still shows the link, but the copy button reads “Copy Link” again.
    EXPECT_EQ(done->copyButton()->text(), QStringLiteral("Copy Link"));

    // Shared Links: the same, and it opens on the first link.
    QTest::mouseClick(done->sharedLinksButton(), Qt::LeftButton);
    ASSERT_TRUE(linksWindow);
    ASSERT_TRUE(spinUntil([&] { return !shares->loading() && linksWindow->rows().size() == 1; }, 60s));
    QTest::mouseClick(linksWindow->rows()[0]->copyLinkButton(), Qt::LeftButton);
    EXPECT_EQ(linksWindow->rows()[0]->copyLinkButton()->text(), QStringLiteral("Copied ✓"));
    ASSERT_TRUE(closeWithKeys(*linksWindow, QKeySequence(Qt::Key_Escape))) << "Escape closes Shared Links";
    openList(*shares);
    // The model keeps the rows it loaded, so a new list window shows them before its own load
    // ends; the copy label resets and the focus starts on the first link's copy button.
    ASSERT_EQ(linksWindow->rows().size(), 1) << "the list shows at once";
    EXPECT_EQ(linksWindow->rows()[0]->copyLinkButton()->text(), QStringLiteral("Copy Link"));
    EXPECT_EQ(linksWindow->focusWidget(), linksWindow->rows()[0]->copyLinkButton());
    // The reload is waited out before the window is closed with Ctrl+W.
    ASSERT_TRUE(spinUntil([&] { return !shares->loading(); }, 60s));
    ASSERT_TRUE(closeWithKeys(*linksWindow, QKeySequence(Qt::CTRL | Qt::Key_W))) << "Ctrl+W closes Shared Links";
}

TEST_F(ShareWindowsTest, ALinkFinishedWhileTheListLoadsShowsOnce)
{
    const auto shares = rig.makeModel();
    await(shares->setUpWorker(QStringLiteral("cf-token")));
    await(shares->pick({rig.file(QStringLiteral("a.txt"), "hello")}));
    // The link's record is saved before its last object, so a load in between lists it.
    rig.storage->holdName = QStringLiteral("meta.json");
    // Creation will pause at meta.json, after the link's record is saved.
    rig.storage->held = true;
    const QPointer<ShareWindow> window = openShareWindow(*shares);
    ASSERT_TRUE(spinUntil([&] { return showsFace(*window, Face::form); }, 30s));
    ASSERT_TRUE(activate(*window));
    // Return submits, and the wait ends once the upload of meta.json reaches the pause.
    QTest::keyClick(window.get(), Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return rig.storage->waiting; }, 60s));
    // A load made while creation is paused finds the one record.
    openList(*shares);
    ASSERT_TRUE(spinUntil([&] { return !shares->loading() && linksWindow->rows().size() == 1; }, 60s));

    rig.storage->held = false;
    // Once creation finishes, the model, the window and the widgets each hold exactly one row: the
    // finished link was not added a second time.
    ASSERT_TRUE(spinUntil([&] { return showsFace(*window, Face::done); }, 60s))
        << shares->createState().text.toStdString();
    EXPECT_EQ(shares->rows().size(), 1);
    EXPECT_EQ(linksWindow->rows().size(), 1);
    EXPECT_EQ(linksWindow->findChildren<LinkRow *>().size(), 1) << "no stray row widget";
    saveScreenshot(*linksWindow, QStringLiteral("shared-links-finished-while-loading"));
}

TEST_F(ShareWindowsTest, OpenPanelSharesAFolderWithItsShareButton)
{
    const TestSupport::ScopedAppFont font(11);
    const auto shares = rig.makeModel();
    // file makes the Holiday folder as the parent of one.txt.
    rig.file(QStringLiteral("Holiday/one.txt"), "one");
    bool shareOpened = false;
    auto picking = ShareFilesPanel::pickAndShare(shares.get(), rig.mountPath, nullptr, [&] { shareOpened = true; });
    auto *panel = TestSupport::topLevel<ShareFilesPanel>();
    ASSERT_TRUE(panel);
    checkFace(*panel, QStringLiteral("share-files-panel-11pt"));
    // Choosing the folder and pressing the share button picks the folder itself rather than its
    // contents.
    TestSupport::chooseInPanel(*panel, {QStringLiteral("Holiday")});
    ASSERT_TRUE(spinUntil([&] { return shareOpened; }, 30s));
    ASSERT_EQ(shares->picked().size(), 1);
    EXPECT_EQ(QFileInfo(shares->picked()[0]).fileName(), QStringLiteral("Holiday"));
}

// The file chooser closes with the keys that close every other window.
TEST_F(ShareWindowsTest, TheFileChooserClosesWithEscapeAndCtrlW)
{
    const auto shares = rig.makeModel();
    // Each key sequence gets its own panel, and SCOPED_TRACE names the sequence in any failure.
    for (const QKeySequence &keys : {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)}) {
        SCOPED_TRACE(keys.toString().toStdString());
        bool shareOpened = false;
        auto picking = ShareFilesPanel::pickAndShare(shares.get(), rig.mountPath, nullptr, [&] { shareOpened = true; });
        const QPointer<ShareFilesPanel> panel = TestSupport::topLevel<ShareFilesPanel>();
        ASSERT_TRUE(panel);
        ASSERT_TRUE(activate(*panel));
        QTest::keySequence(panel.data(), keys);
        // The panel may hide or be deleted, and either passes; the share window must not be asked
        // for.
        EXPECT_TRUE(spinUntil([&] { return !panel || !panel->isVisible(); }, 10s)) << "the chooser stays open";
        EXPECT_FALSE(shareOpened);
    }
}

} // namespace

// A link whose record is stored twice shows once; its row keeps its own height however tall the
// list is, and Tab goes through every row's buttons and out of the list again, both ways.
TEST_F(ShareWindowsTest, SharedLinksShowsALinkStoredTwiceOnceAtItsOwnHeight)
{
    const ShareRecord record = linkRecord(u'T', QStringLiteral("Twice"), rig.now.addDays(-1));
    const ShareRecord other = linkRecord(u'O', QStringLiteral("Other"), rig.now.addDays(-1));
    for (const ShareRecord &saved : {record, other})
        await(ShareRecords(engine->client(), metaFs).save(saved));
    // Copies the first record's file under another name, so the store holds three records for two
    // ids.
    await(engine->client().copyFile(metaFs, QStringLiteral("shares/") + record.id + QStringLiteral(".json"), metaFs,
                                    QStringLiteral("shares/copy of twice.json")));

    const auto shares = rig.makeModel();
    openList(*shares);
    // Made taller than the two rows need, so a row that stretched to fill the space would show.
    linksWindow->resize(linksWindow->width(), 700);
    // The model lists all three records, while the window shows two rows, one for each id.
    ASSERT_TRUE(spinUntil([&] { return !shares->loading() && shares->rows().size() == 3; }, 60s));
    ASSERT_EQ(linksWindow->rows().size(), 2);
    EXPECT_EQ(linksWindow->findChildren<LinkRow *>().size(), 2) << "no stray row widget";
    checkFace(*linksWindow, QStringLiteral("shared-links-spare-height"));
    // Each row's height must equal the height it asks for at its own width.
    for (LinkRow *row : linksWindow->rows())
        EXPECT_EQ(row->height(), row->heightForWidth(row->width())) << "the row stretched";

    ASSERT_TRUE(activate(*linksWindow));
    // Tab from the first row's Copy Link must go round every row's buttons and out of the list
    // again.
    TestSupport::expectTabCycle(*linksWindow, *linksWindow->rows()[0]->copyLinkButton());
}

// With several links, a screen reader tells which link each button acts on; the buttons show
// their titles alone.
TEST_F(ShareWindowsTest, EachRowsButtonsAreNamedAfterTheirLink)
{
    ShareRecord report = linkRecord(u'R', QStringLiteral("Report"), rig.now.addDays(-1));
    // Only Report has a password, so only its row shows Copy Password.
    report.password = QStringLiteral("secret");
    const ShareRecord photos = linkRecord(u'P', QStringLiteral("Photos"), rig.now.addDays(-2));
    for (const ShareRecord &record : {report, photos})
        await(ShareRecords(engine->client(), metaFs).save(record));
    rig.cloudflare.statusBody = R"({"downloads":1,"expiresAt":null,"fileCount":1,"totalBytes":0})";

    const auto shares = rig.makeModel();
    openList(*shares);
    ASSERT_TRUE(spinUntil([&] { return !shares->loading() && linksWindow->rows().size() == 2; }, 60s));
    // Lists each visible button as its text and its accessible name, row by row, in the order Copy
    // Link, Copy Password, Stop.
    const auto heard = [&] {
        QStringList buttons;
        for (LinkRow *row : linksWindow->rows())
            for (QPushButton *each : {row->copyLinkButton(), row->copyPasswordButton(), row->stopButton()})
                if (each->isVisibleTo(row))
                    buttons << each->text() + QStringLiteral(" = ")
                            + QAccessible::queryAccessibleInterface(each)->text(QAccessible::Name);
        return buttons;
    };
    EXPECT_EQ(heard(),
              (QStringList{
                  QStringLiteral("Copy Link = Copy Link “Report”"),
                  QStringLiteral("Copy Password = Copy Password “Report”"),
                  QStringLiteral("Stop Sharing = Stop Sharing “Report”"),
                  QStringLiteral("Copy Link = Copy Link “Photos”"),
                  QStringLiteral("Stop Sharing = Stop Sharing “Photos”"),
              }));
    // Entry 3 is Photos' Copy Link; after the click, its text and its accessible name both change.
    QTest::mouseClick(linksWindow->rows()[1]->copyLinkButton(), Qt::LeftButton);
    EXPECT_EQ(heard().at(3), QStringLiteral("Copied ✓ = Copied ✓ “Photos”")) << "the name follows the title";
}

// A set-up that fails says why on the set-up face and can be tried again; "Done" on the result
// ends that share, and the window starts again with nothing picked.
TEST_F(ShareWindowsTest, TheSetUpFaceShowsAFailedSetUpAndDoneStartsAfresh)
{
    const auto shares = rig.makeModel();
    QPointer<ShareWindow> window = openShareWindow(*shares);
    ASSERT_TRUE(spinUntil([&] { return showsFace(*window, Face::setup); }, 30s));
    auto *setup = qobject_cast<ShareSetupView *>(window->faceView());
    ASSERT_TRUE(setup);
    ASSERT_TRUE(activate(*window));
    // Set only after the window reached set-up, so it is the set-up attempt that fails.
    rig.notConnected = true;
    QTest::keyClicks(setup->tokenField(), QStringLiteral("cf-token"));
    QTest::keyClick(setup->tokenField(), Qt::Key_Return);
    // The failure text shows on the set-up face itself, no API request is counted, and the button
    // stays enabled.
    ASSERT_TRUE(spinUntil([&] { return texts(setup).contains(TestSupport::ShareWindowRig::notConnectedText); }, 30s))
        << texts(setup).join(u'|').toStdString();
    EXPECT_EQ(window->faceView(), setup) << "the set-up face stays";
    EXPECT_TRUE(setup->setUpButton()->isEnabled()) << "it can be tried again";
    EXPECT_EQ(rig.cloudflare.apiRequests(), 0);
    checkFace(*window, QStringLiteral("share-setup-failed"));

    // Opened again, it starts clean: the last attempt's failure went with its token.
    ASSERT_TRUE(closeWithKeys(*window, QKeySequence(Qt::Key_Escape)));
    window = openShareWindow(*shares);
    ASSERT_TRUE(spinUntil([&] { return showsFace(*window, Face::setup); }, 30s));
    setup = qobject_cast<ShareSetupView *>(window->faceView());
    ASSERT_TRUE(setup);
    ASSERT_TRUE(activate(*window));
    // The reopened face has an empty token and no message.
    EXPECT_EQ(setup->tokenField()->text(), QString());
    EXPECT_FALSE(setup->messageLabel()->isVisibleTo(window)) << setup->messageLabel()->alertText().toStdString();
    EXPECT_FALSE(texts(setup).contains(TestSupport::ShareWindowRig::notConnectedText));
    checkFace(*window, QStringLiteral("share-setup-again"));
    // A new attempt's failure shows as the first did.
    QTest::keyClicks(setup->tokenField(), QStringLiteral("cf-token"));
    QTest::keyClick(setup->tokenField(), Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return texts(setup).contains(TestSupport::ShareWindowRig::notConnectedText); }, 30s))
        << texts(setup).join(u'|').toStdString();

    // With the context working again, Return retries and reaches the form.
    rig.notConnected = false;
    QTest::keyClick(setup->tokenField(), Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return showsFace(*window, Face::form); }, 30s)) << int(window->face());

    await(shares->pick({rig.file(QStringLiteral("a.txt"), "hello")}));
    ASSERT_TRUE(activate(*window));
    QTest::keyClick(window.get(), Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return showsFace(*window, Face::done); }, 60s))
        << shares->createState().text.toStdString();
    auto *done = qobject_cast<ShareDone *>(window->faceView());
    ASSERT_TRUE(done);
    // Done ends this share: the form comes back with nothing picked and Create disabled.
    QTest::mouseClick(done->doneButton(), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return showsFace(*window, Face::form); }, 10s)) << int(window->face());
    EXPECT_TRUE(shares->picked().isEmpty());
    auto *form = qobject_cast<ShareForm *>(window->faceView());
    ASSERT_TRUE(form);
    EXPECT_TRUE(texts(form).contains(QStringLiteral("Share “Shared files”")));
    EXPECT_FALSE(form->createButton()->isEnabled());
}

// The set-up face at every font a desktop may use, once a token is typed: Tab goes round every
// control, the button to Cloudflare's page too, and a failed set-up says in a person's words what
// went wrong, read out as an alert. Each opening stands in the middle of the screen.
TEST_F(ShareWindowsTest, TheSetUpFaceTabsToEveryControlAndSaysWhyASetUpFailed)
{
    // A storage endpoint other than the rig's default; with it, the test expects set-up to fail
    // with the model's noAccountText.
    rig.storageEndpoint = QStringLiteral("https://s3.example.com");
    const auto shares = rig.makeModel();
    // One model serves all three font sizes; each pass opens a new window and closes it with
    // Escape at the end.
    for (const int points : {9, 10, 11}) {
        SCOPED_TRACE(points);
        const TestSupport::ScopedAppFont font(points);
        const QPointer<ShareWindow> window = openShareWindow(*shares);
        ASSERT_TRUE(spinUntil([&] { return showsFace(*window, Face::setup); }, 30s));
        ASSERT_TRUE(activate(*window));
        // Centred as it opened; the set-up face, which came after, grew it downwards.
        const QRect room = window->screen()->availableGeometry();
        // The frame's centre may lie at most one pixel to either side of the available area's
        // centre, and the whole frame must lie inside that area.
        EXPECT_LE(std::abs(window->frameGeometry().center().x() - room.center().x()), 1)
            << "opened at " << window->x() << "," << window->y();
        EXPECT_TRUE(room.contains(window->frameGeometry())) << "opened at " << window->x() << "," << window->y();
        auto *setup = qobject_cast<ShareSetupView *>(window->faceView());
        ASSERT_TRUE(setup);
        setup->tokenField()->setFocus();
        QTest::keyClicks(setup->tokenField(), QStringLiteral("cf-token"));
        ASSERT_TRUE(setup->setUpButton()->isEnabled());
        // Tab from the token field must go all the way round, and the stops collected must include
        // the Cloudflare button.
        TestSupport::expectTabCycle(*window, *setup->tokenField());
        setup->tokenField()->setFocus();
        const QList<QWidget *> stops = TestSupport::tabCycle();
        EXPECT_TRUE(stops.contains(setup->openTokensButton())) << "Tab never reaches Cloudflare's page";

        setup->tokenField()->setFocus();
        QTest::keyClick(setup->tokenField(), Qt::Key_Return);
        ASSERT_TRUE(spinUntil([&] { return setup->messageLabel()->isVisibleTo(window); }, 30s));
        EXPECT_EQ(setup->messageLabel()->alertText(), SharesModel::noAccountText);
        // No label may show text containing “::”.
        for (const QString &text : texts(window))
            EXPECT_FALSE(text.contains(QStringLiteral("::"))) << text.toStdString();
        // The message label must reach accessibility as an alert whose name is the failure text.
        QAccessibleInterface *alert = QAccessible::queryAccessibleInterface(setup->messageLabel());
        ASSERT_TRUE(alert);
        EXPECT_EQ(alert->role(), QAccessible::AlertMessage);
        EXPECT_EQ(alert->text(QAccessible::Name), SharesModel::noAccountText);
        checkFace(*window, QStringLiteral("share-setup-no-account-%1pt").arg(points));
        ASSERT_TRUE(closeWithKeys(*window, QKeySequence(Qt::Key_Escape)));
    }
}

#include "ShareWindowsTest.moc"
