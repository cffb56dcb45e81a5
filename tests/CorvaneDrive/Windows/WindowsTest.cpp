// Every window on the offscreen platform, opened through the real app model with its production
// hooks against the fake engine, clicked through its main road by mouse and keyboard, with a
// picture of each face under <build>/screenshots. Runs on a private session bus
// (keyring-session), where a stand-in file manager answers "Show in File Manager".
#include "CorvaneDrive/TopLevelWindow.h"
#include "CorvaneDrive/UiStyle.h"
#include "CorvaneDrive/Windows/ConflictWindow.h"
#include "CorvaneDrive/Windows/CopyAllWindow.h"
#include "CorvaneDrive/Windows/ElidedLabel.h"
#include "CorvaneDrive/Windows/EmptyPanel.h"
#include "CorvaneDrive/Windows/RecentlyDeletedWindow.h"
#include "CorvaneDrive/Windows/SearchWindow.h"
#include "CorvaneDrive/Windows/UploadsWindow.h"
#include "DriveCore/engine/DriveLayout.h"
#include "DriveCore/model/AppModel.h"
#include "DriveCore/platform/ByteCountFormat.h"
#include "DriveCore/platform/UserDefaults.h"

#include "support/fake-engine/FakeEngine.h"
#include "support/fake-engine/FakeEngineModel.h"
#include "support/FileManagerStandIn.h"
#include "support/Modal.h"
#include "support/QtPrinters.h"
#include "support/ScopedEnvironment.h"
#include "support/Screenshots.h"
#include "support/TestSupport.h"
#include "support/WindowChecks.h"

#include <QAccessible>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTableView>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextLayout>

#include <gtest/gtest.h>

using namespace CorvaneDrive;
using namespace DriveCore;
using namespace std::chrono_literals;
using TestSupport::checkFace;
using TestSupport::saveScreenshot;
using TestSupport::spinUntil;

namespace {

// Sends a left press and release at the button's centre, so the button takes the same event path a
// person's click takes rather than having its click() slot called directly.
void click(QAbstractButton *button)
{
    QTest::mouseClick(button, Qt::LeftButton);
}

// Finds the confirmation's destructive button by its title among all the box's buttons; a box
// without one records a non-fatal failure and clicks nothing, so the test goes on to report what
// happened next.
void pressDelete(QMessageBox &box)
{
    for (QAbstractButton *button : box.buttons())
        if (button->text() == QStringLiteral("Delete"))
            return click(button);
    ADD_FAILURE() << "no Delete button";
}

bool shown(QWidget *widget)
{
    // True when the widget would be visible as far as its own top-level window goes: a label
    // hidden inside a shown window reads false, while a window that is not yet exposed does not
    // hide its children from the check.
    return widget->isVisibleTo(widget->window());
}

QJsonObject fault(const QString &method)
{
    // One scenario method override that makes the engine answer the named call with status 500 and
    // an error text; the windows are expected to show their generic try-again line for it, never
    // this text.
    return {{method, QJsonObject{{"status", 500}, {"error", "the bucket said no"}}}};
}

// Every name and value a screen reader finds under `face`, its own included.
QStringList accessibleTexts(QAccessibleInterface *face)
{
    QStringList texts;
    // A null interface, or one flagged invisible, ends the walk for its whole subtree, so the
    // texts of hidden panels never count as read.
    if (!face || face->state().invisible)
        return texts;
    for (const QAccessible::Text kind : {QAccessible::Name, QAccessible::Value, QAccessible::Description})
        if (const QString text = face->text(kind); !text.isEmpty())
            texts << text;
    // Depth first: a face's own name, value and description come before its children's, and the
    // children follow in accessible order.
    for (int i = 0; i < face->childCount(); ++i)
        texts << accessibleTexts(face->child(i));
    return texts;
}

// What a screen reader says for each row of `list`: the names of its list items, in order.
QStringList rowNames(QWidget *list)
{
    QStringList names;
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(list);
    // Only direct children with the list-item role add a name, so the list's other accessible
    // children add nothing; a widget without an interface gives an empty list.
    for (int i = 0; face && i < face->childCount(); ++i)
        if (QAccessibleInterface *row = face->child(i); row && row->role() == QAccessible::ListItem)
            names << row->text(QAccessible::Name);
    return names;
}

// A button drawn no wider than its title needs.
bool asWideAsItsTitle(const QAbstractButton *button)
{
    // One pixel of slack allows for rounding between the size hint and the laid-out width; a
    // button its layout has stretched fails.
    return button->width() <= button->sizeHint().width() + 1;
}

// Notes the URLs the desktop was asked to open.
class UrlEar : public QObject {
    Q_OBJECT
public:
    // Every URL handed to open, in the order the desktop asked.
    QList<QUrl> urls;

public slots:
    // Registered by name with QDesktopServices::setUrlHandler and called through Qt's meta-object
    // system, which is why this is a slot on a Q_OBJECT class and the file includes its moc output
    // at the end.
    void open(const QUrl &url) { urls << url; }
};

// Each test gets its own temporary home, a started engine holding a fixed set of drive and
// Recently Deleted files, stored drive settings, and a launched production model; the windows
// under test are then built on that model.
class WindowsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Home and the XDG folders point into the temporary folder before anything reads them, so
        // stored defaults, state and mount paths belong to this test alone.
        env.set("HOME", home.path().toUtf8());
        env.set("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toUtf8());
        env.set("XDG_DATA_HOME", home.filePath(QStringLiteral("data")).toUtf8());
        env.set("XDG_STATE_HOME", home.filePath(QStringLiteral("state")).toUtf8());
        // The scenario is set before the engine starts, so its very first answers already carry
        // the bucket path and the zero upload, queue and trash counts.
        setScenario();
        ASSERT_TRUE(engine.start()) << engine.server().output().toStdString();
        // Deleted files go under a folder named for today's date; the Recently Deleted test
        // expects each of them to show 30 days left, which depends on that folder being today's.
        const QString today = QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"));
        for (const auto &[path, text] : std::initializer_list<std::pair<QString, QByteArray>>{
                 {"Drive/Photos/beach.jpg", "sand"},
                 {"Drive/Photos/Beach party.mov", "music"},
                 {"Drive/notes.txt", "notes"},
                 {"Drive/Docs/plan.txt", "theirs"},
                 {"Drive/Docs/plan (conflict from Desk).txt", "mine"},
                 {"Drive/Docs/budget.xlsx", "numbers"},
                 {"Drive/Docs/budget (conflict from Desk).xlsx", "my numbers"},
                 {"Recently Deleted/" + today + "/Photos/old.jpg", "old"},
                 {"Recently Deleted/" + today + "/draft.txt", "draft"},
                 {"Recently Deleted/" + today + "/Docs/Letters/letter to the bank.docx", "letter"},
             })
            ASSERT_TRUE(engine.writeFile(path, text));

        // Settings are saved before launch because launchModel reads them back: the drive name My
        // Drive names the mount folder, which the search test expects under Mounts/My Drive in the
        // temporary home.
        auto defaults = UserDefaults::standard();
        DriveSettings{.driveName = "My Drive", .deviceID = QUuid::createUuid(), .deviceName = "Laptop"}.save(*defaults);
        DriveEngine(DriveEngine::nfs).save(*defaults);
        launchModel();
    }

    // The production model over the fake engine, launched; the settings as stored.
    void launchModel()
    {
        // Live hooks, with an engine binary path that does not exist; the hooks that would start
        // change syncing or reach real storage are replaced below.
        AppModelHooks hooks = AppModelHooks::live(QStringLiteral("/nonexistent/rclone"));
        // Gives the model a change sync that does nothing but hand over its full-disk handler, so
        // a test can report a file cut short by calling the fixture's cacheFull with its path.
        hooks.makeChangeSync = [this](RCClient, DriveSettings,
                                     std::shared_ptr<WritesInProgress>) -> std::shared_ptr<ChangeSyncing> {
            // Keeps only the engine's full-disk report, for the test to raise.
            struct CacheFullOnly : TestSupport::NoChangeSync {
                std::function<void(const QString &)> *handler = nullptr;
                // Writes through the pointer into the fixture's member; tests wait until cacheFull
                // is set before calling it, because the model registers the handler on its own
                // schedule.
                void onCacheFull(std::function<void(const QString &)> h) override { *handler = std::move(h); }
            };
            auto changeSync = std::make_shared<CacheFullOnly>();
            // Points at the fixture's member, which outlives the model, since TearDown resets the
            // model before the fixture's members go.
            changeSync->handler = &cacheFull;
            return changeSync;
        };
        // No cache folders to report.
        hooks.cacheFolders = [](DriveSettings) -> QCoro::Task<std::set<std::string>> { co_return {}; };
        // The copy itself is a one-shot engine command against real storage (tested with the
        // model); here it reports what the test tells it to, until stopped or let finish.
        hooks.copyAll = [this](StorageSecrets, QString, QString destination,
                               std::function<void(const CopyProgress &)> progress, CancelToken token) -> QCoro::Task<> {
            copiedTo << destination;
            progress({1'200'000'000, 4'800'000'000});
            while (!copyMayFinish)
                co_await DriveCore::sleep(10ms, token);
        };
        // The size reported is far beyond any disk's free space, so choosing any folder raises the
        // not-enough-space warning the copy-all tests wait for.
        hooks.driveSize = [](StorageSecrets, QString, CancelToken) -> QCoro::Task<qint64> {
            co_return 900'000'000'000'000'000; // more than any disk here has free
        };
        // The supervisor over the engine's client; its writing list is set by the quit test to
        // mark a file as still being written.
        supervisor = std::make_shared<TestSupport::RunningSupervisor>(engine.client());
        model = std::make_unique<AppModel>(supervisor,
                                           std::make_shared<TestSupport::FixedKeys>(), UserDefaults::standard(),
                                           std::make_shared<TestSupport::QuietNetwork>(), hooks, true, nullptr);
        // Set by the coroutine once launch completes; the wait below reads it.
        bool launched = false;
        // A capture-free lambda called at once, taking the model and flag as parameters: a
        // capturing lambda temporary would die at the end of this statement while the suspended
        // coroutine still needed its captures, whereas parameters live in the coroutine frame.
        [](AppModel &model, bool &done) -> QCoro::Task<> {
            co_await model.launch();
            done = true;
        }(*model, launched);
        // Launch makes progress only while the event loop spins; up to 30 s is allowed, and a
        // model that ends launch in any phase but running fails with its status line.
        ASSERT_TRUE(spinUntil([&] { return launched; }, 30s));
        ASSERT_EQ(model->phase().kind, AppModelPhase::running) << model->statusLine().toStdString();
    }

    void TearDown() override
    {
        // The model's own shutdown runs before it is destroyed; skipped when a test has already
        // reset the model.
        if (model)
            shutdown();
        model.reset();
    }

    void shutdown()
    {
        // Same pattern as the launch: a capture-free coroutine sets the flag when shutdown
        // completes; the quit test also calls this directly to end a model mid-test.
        bool ended = false;
        [](AppModel &model, bool &done) -> QCoro::Task<> {
            co_await model.shutdown();
            done = true;
        }(*model, ended);
        EXPECT_TRUE(spinUntil([&] { return ended; }, 30s)) << "the model's shutdown ends";
    }

    void setScenario(QJsonObject methods = {}, QJsonObject extra = {})
    {
        // The base answers every test starts from: the bucket path, nothing uploading, queued or
        // errored, and nothing pending in the trash; methods maps engine call names to overrides
        // such as a delay, a fault or a fixed reply.
        QJsonObject scenario{
            {"bucket", engine.bucket()},
            {"diskCache", QJsonObject{{"uploadsInProgress", 0}, {"uploadsQueued", 0}, {"erroredFiles", 0}}},
            {"trash", QJsonObject{{"pending", 0}}},
            {"methods", methods}};
        // Keys in extra replace the base ones whole: passing a diskCache object drops all the
        // default counts rather than merging into them.
        for (auto it = extra.begin(); it != extra.end(); ++it)
            scenario.insert(it.key(), it.value());
        // Tests switch scenarios mid-test to make one step fail and the next succeed, or to clear
        // a delay once the loading face has been checked.
        engine.setScenario(scenario);
    }

    template<typename W>
    QPointer<W> open()
    {
        // Built straight on the model; the QPointer turns null once the window is deleted, which
        // the tests check after each close.
        QPointer<W> window = new W(*model);
        window->show();
        // A window never exposed fails the test without stopping it, so the caller's later checks
        // still report.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.data()));
        return window;
    }

    TestSupport::ScopedEnvironment env;
    QTemporaryDir home;
    TestSupport::FakeEngine engine;
    std::shared_ptr<TestSupport::RunningSupervisor> supervisor;
    std::unique_ptr<AppModel> model;
    // Every destination the copyAll hook was started with, one entry per start.
    QStringList copiedTo;
    // Holds each copy run open until a test sets it.
    bool copyMayFinish = false;
    std::function<void(const QString &)> cacheFull; // the running change sync's full-disk handler
};

TEST_F(WindowsTest, RecentlyDeletedListsRestoresDeletesAndEmpties)
{
    // The first listing takes a while: the spinner shows meanwhile.
    setScenario({{"operations/list", QJsonObject{{"delay", 1}}}});
    // The delayed listing keeps the empty panel's spinner up long enough to be checked and
    // pictured.
    QPointer<RecentlyDeletedWindow> window = open<RecentlyDeletedWindow>();
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Recently Deleted"));
    EXPECT_GE(window->width(), 560);
    // Opening counts the window on the model; closing at the end must bring the count back to
    // zero.
    EXPECT_EQ(model->openWindows(), 1);
    ASSERT_TRUE(spinUntil([&] { return shown(window->emptyPanel()) && shown(window->emptyPanel()->spinner()); }));
    saveScreenshot(*window, QStringLiteral("recently-deleted-loading"));
    // With the delay gone the listing finishes; three rows are expected, one for each deleted file
    // written in SetUp.
    setScenario();
    QTableWidget *table = window->table();
    ASSERT_TRUE(spinUntil([&] { return table->rowCount() == 3 && !window->presenter().loading(); }, 20s))
        << model->deleted().size() << " " << window->errorLabel()->text().toStdString();
    EXPECT_FALSE(shown(window->emptyPanel()));
    EXPECT_EQ(table->horizontalHeaderItem(1)->text(), QStringLiteral("Original folder"));
    QStringList names;
    // Each row as name|original folder|days left, sorted because row order is not what is checked;
    // a file deleted from the drive's top shows the drive name as its folder, so draft.txt reads
    // My Drive.
    for (int r = 0; r < 3; ++r)
        names << table->item(r, 0)->text() + u'|' + table->item(r, 1)->text() + u'|' + table->item(r, 3)->text();
    names.sort();
    EXPECT_EQ(names,
              (QStringList{"draft.txt|My Drive|30", "letter to the bank.docx|Docs/Letters|30", "old.jpg|Photos|30"}));
    // Nothing selected yet: Restore is off, while Empty acts on every row and is on.
    EXPECT_FALSE(window->restoreButton()->isEnabled());
    EXPECT_TRUE(window->emptyButton()->isEnabled());
    saveScreenshot(*window, QStringLiteral("recently-deleted-full"));

    // Two chosen with the keyboard; the bucket refuses both moves: one line says so.
    setScenario(fault(QStringLiteral("operations/movefile")));
    // Home then Shift+Down selects the first two rows from the keyboard, and the presenter must
    // see both.
    table->setFocus();
    QTest::keyClick(table, Qt::Key_Home);
    QTest::keyClick(table, Qt::Key_Down, Qt::ShiftModifier);
    EXPECT_EQ(window->presenter().selection().size(), 2);
    ASSERT_TRUE(window->restoreButton()->isEnabled());
    click(window->restoreButton());
    ASSERT_TRUE(spinUntil([&] { return !window->presenter().working(); }));
    // Both moves fail, so one line counts 2 of 2 before the generic text, and the selection is
    // cleared afterwards.
    EXPECT_EQ(window->errorLabel()->text(),
              QStringLiteral("2 of 2 couldn't be restored: Something went wrong. Try again in a moment."));
    EXPECT_TRUE(shown(window->errorLabel()));
    EXPECT_TRUE(window->presenter().selection().isEmpty());
    saveScreenshot(*window, QStringLiteral("recently-deleted-error"));

    // Restored for real: it leaves the list and is back in the drive.
    setScenario();
    // Found by name since row order is not fixed; restoring moves the file back under Drive/Photos
    // in the bucket and leaves two rows.
    const int restoreRow = int(table->findItems(QStringLiteral("old.jpg"), Qt::MatchExactly).front()->row());
    table->selectRow(restoreRow);
    click(window->restoreButton());
    ASSERT_TRUE(spinUntil([&] { return table->rowCount() == 2 && !window->presenter().working(); }, 20s));
    EXPECT_TRUE(QFile::exists(engine.bucket() + QStringLiteral("/Drive/Photos/old.jpg")));
    EXPECT_FALSE(shown(window->errorLabel()));

    // Delete Now asks; Escape keeps everything, "Delete" deletes.
    table->selectRow(0);
    // Delete Now opens a confirmation; Escape must dismiss it and keep both rows, and only its
    // Delete button deletes, leaving one.
    click(window->deleteNowButton());
    ASSERT_TRUE(spinUntil([&] { return window->confirmation() != nullptr; }));
    EXPECT_EQ(window->confirmation()->text(), QStringLiteral("Delete permanently? This can't be undone."));
    saveScreenshot(*window->confirmation(), QStringLiteral("recently-deleted-confirm"));
    QTest::keyClick(window->confirmation(), Qt::Key_Escape);
    ASSERT_TRUE(spinUntil([&] { return !window->presenter().confirming(); }));
    EXPECT_EQ(table->rowCount(), 2);
    click(window->deleteNowButton());
    ASSERT_TRUE(spinUntil([&] { return window->confirmation() != nullptr; }));
    pressDelete(*window->confirmation());
    ASSERT_TRUE(spinUntil([&] { return table->rowCount() == 1 && !window->presenter().working(); }, 20s));

    // Empty deletes all that is left, here the last row, and the empty panel takes the table's
    // place with its own title while Empty turns off.
    click(window->emptyButton());
    ASSERT_TRUE(spinUntil([&] { return window->confirmation() != nullptr; }));
    pressDelete(*window->confirmation());
    ASSERT_TRUE(spinUntil([&] { return table->rowCount() == 0 && shown(window->emptyPanel()); }, 20s));
    EXPECT_EQ(window->emptyPanel()->titleLabel()->text(), QStringLiteral("Nothing in Recently Deleted"));
    EXPECT_FALSE(window->emptyButton()->isEnabled());
    saveScreenshot(*window, QStringLiteral("recently-deleted-empty"));

    // Closing deletes the window, and the model's count of open windows drops back to zero.
    window->close();
    ASSERT_TRUE(spinUntil([&] { return window.isNull(); }));
    EXPECT_EQ(model->openWindows(), 0);
}

TEST_F(WindowsTest, ConflictWindowTakesEachChoiceAndClosesAfterTheLast)
{
    // Both conflict copies written in SetUp are reported as lines; the model must list both before
    // the window opens, so it starts on the first with a counter reading 1 of 2.
    model->conflictLines()->send(QStringLiteral("Docs/plan (conflict from Desk).txt"));
    model->conflictLines()->send(QStringLiteral("Docs/budget (conflict from Desk).xlsx"));
    ASSERT_TRUE(spinUntil([&] { return model->conflicts().size() == 2; }));
    QPointer<ConflictWindow> window = open<ConflictWindow>();
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Ovra"));
    EXPECT_EQ(window->width(), 520);
    // The focus starts on what Return does, so a screen reader announces that button first.
    QApplication::setActiveWindow(window);
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.data()));
    EXPECT_EQ(QApplication::focusWidget(), window->keepBothButton());
    EXPECT_EQ(window->titleLabel()->text(), QStringLiteral("\u201cplan.txt\u201d was changed on two computers"));
    EXPECT_EQ(window->counterLabel()->text(), QStringLiteral("1 of 2"));
    saveScreenshot(*window, QStringLiteral("conflict-full"));
    // The height without an error line, kept to check that the window grows for the error and
    // shrinks back once it goes.
    const int plainHeight = window->height();

    // The bucket refuses the move into Recently Deleted: the orange line, the conflict stays.
    setScenario(fault(QStringLiteral("operations/movefile")));
    // Keeping this machine's copy moves the other version into Recently Deleted; with that move
    // refused, the error line shows, the conflict stays and the window grows.
    click(window->keepThisMacButton());
    ASSERT_TRUE(spinUntil([&] { return !window->presenter().working(); }, 20s));
    EXPECT_EQ(window->errorLabel()->text(), QStringLiteral("Something went wrong. Try again in a moment."));
    EXPECT_TRUE(shown(window->errorLabel()));
    saveScreenshot(*window, QStringLiteral("conflict-error"));
    ASSERT_TRUE(spinUntil([&] { return window->height() > plainHeight; })) << "the error line takes room";

    // Return keeps both; the next one shows without a counter.
    setScenario();
    // Return takes Keep Both, which leaves one conflict; with one left the counter hides, and the
    // earlier error is cleared.
    QTest::keyClick(window, Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return model->conflicts().size() == 1 && !window->presenter().working(); }, 20s));
    EXPECT_EQ(window->titleLabel()->text(), QStringLiteral("\u201cbudget.xlsx\u201d was changed on two computers"));
    EXPECT_FALSE(shown(window->counterLabel()));
    EXPECT_FALSE(shown(window->errorLabel()));
    saveScreenshot(*window, QStringLiteral("conflict-last"));
    // The error's room goes with it: no blank band under the title.
    EXPECT_TRUE(spinUntil([&] { return window->height() == plainHeight; }))
        << window->height() << " px tall, " << plainHeight << " without the error before";

    // This machine's version wins: the copy takes the original's place, and the window goes.
    click(window->keepThisMacButton());
    // The last choice closes the window; budget.xlsx now holds my numbers, the text SetUp wrote
    // into its conflict copy.
    ASSERT_TRUE(spinUntil([&] { return window.isNull(); }, 20s));
    EXPECT_TRUE(model->conflicts().isEmpty());
    QFile budget(engine.bucket() + QStringLiteral("/Drive/Docs/budget.xlsx"));
    ASSERT_TRUE(budget.open(QIODevice::ReadOnly));
    EXPECT_EQ(budget.readAll(), QByteArray("my numbers"));

    // Opened with nothing to decide, it closes at once.
    QPointer<ConflictWindow> empty = new ConflictWindow(*model);
    empty->show();
    ASSERT_TRUE(spinUntil([&] { return empty.isNull(); }));
}

// The last choice leaves a notice: the window under it holds nothing, and shows nothing.
TEST_F(WindowsTest, ConflictWindowUnderTheLastNoticeShowsNoBlankFrame)
{
    // Runs the window on a hand-made context rather than the model: one conflict, no counter, and
    // a resolve that clears the conflict and returns a notice text.
    std::optional<DriveConflict> waiting =
        DriveConflict::fromCopyPath(QStringLiteral("Docs/plan (conflict from Desk).txt"));
    ASSERT_TRUE(waiting);
    ConflictContext context;
    context.currentConflict = [&] { return waiting; };
    context.counter = [] { return std::optional<QString>(); };
    // Clearing waiting before returning means the window finds nothing left after this choice, the
    // case in which it shows the notice.
    context.resolve = [&](ConflictChoice) -> QCoro::Task<std::optional<QString>> {
        waiting.reset();
        co_return QStringLiteral("The other version is in Recently Deleted.");
    };
    QPointer<ConflictWindow> window = new ConflictWindow(std::move(context));
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.data()));
    click(window->keepThisMacButton());
    QMessageBox *notice = nullptr;
    ASSERT_TRUE(spinUntil([&] {
        // The window may already be gone, so it is checked before its children are searched.
        notice = window ? window->findChild<QMessageBox *>() : nullptr;
        return notice && notice->isVisible();
    }));
    // While the notice is up the window must have no area: width times height of at most 1 allows
    // a 1x1 frame and nothing bigger.
    EXPECT_LE(window->width() * window->height(), 1) << window->width() << "x" << window->height();
    // Dismissing the notice is what lets the window close.
    notice->buttons().first()->click();
    ASSERT_TRUE(spinUntil([&] { return window.isNull(); }));
}

TEST_F(WindowsTest, CopyAllChoosesAFolderWarnsCopiesStopsAndFinishes)
{
    QPointer<CopyAllWindow> window = open<CopyAllWindow>();
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Copy All My Files"));
    EXPECT_EQ(window->width(), 520);
    // No folder yet: Start is off and the path label is hidden.
    EXPECT_FALSE(window->startButton()->isEnabled());
    EXPECT_FALSE(shown(window->pathLabel()));
    saveScreenshot(*window, QStringLiteral("copy-all-empty"));

    const QString target = home.filePath(QStringLiteral("Backup"));
    ASSERT_TRUE(QDir().mkpath(target));
    // The folder panel is modal; its handler is set before the click that opens it and runs while
    // the panel is open.
    TestSupport::onNextModal<QFileDialog>([&](QFileDialog &panel) {
        EXPECT_EQ(panel.labelText(QFileDialog::Accept), QStringLiteral("Choose"));
        EXPECT_EQ(panel.fileMode(), QFileDialog::Directory);
        // Says what the folder is for, not the toolkit's "Find Directory".
        EXPECT_EQ(panel.windowTitle(), QStringLiteral("Copy all my files to this computer"));
        // Starts in the home folder, so typing Backup names the target made above.
        panel.setDirectory(home.path());
        saveScreenshot(panel, QStringLiteral("copy-all-folder-panel"));
        // Once the panel has the focus in its name field, selectFile leaves the field alone (it
        // does not overwrite what a person types), and an empty field chooses the folder shown:
        // type the name, as a person does.
        auto *name = panel.findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        if (name)
            name->setText(QStringLiteral("Backup"));
        // If the panel would choose anything else, the failure is recorded and the panel rejected,
        // so the test does not hang on an open modal.
        if (panel.selectedFiles() != QStringList{target}) {
            ADD_FAILURE() << "the panel chose " << panel.selectedFiles().join(u',').toStdString();
            return panel.reject();
        }
        // Accepted through the meta-object, as a press of Choose would.
        QMetaObject::invokeMethod(&panel, "accept");
    });
    click(window->chooseButton());
    // The chosen folder's disk has less free space than the size the hook reports, so the warning
    // shows; on failure the destination and size the presenter saw are printed.
    ASSERT_TRUE(spinUntil([&] { return shown(window->warningLabel()); }, 20s))
        << window->presenter().destination().value_or("none").toStdString() << " "
        << window->presenter().driveBytes().value_or(-1);
    // Only the start of the warning is checked, since the free space it goes on to name depends on
    // the machine's disk.
    EXPECT_TRUE(window->warningLabel()->text().startsWith(QStringLiteral("Your drive holds ")
                                                          + ByteCountFormat::fileSize(900'000'000'000'000'000)
                                                          + QStringLiteral(" but this folder's disk has only ")))
        << window->warningLabel()->text().toStdString();
    EXPECT_EQ(window->pathLabel()->toolTip(), target);
    EXPECT_TRUE(window->startButton()->isEnabled());
    saveScreenshot(*window, QStringLiteral("copy-all-chosen"));

    // Return starts; progress shows; the window closes and the copy goes on.
    QTest::keyClick(window, Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return shown(window->progressBar()); }));
    EXPECT_EQ(window->progressLabel()->text(), QStringLiteral("1.2 GB of 4.8 GB"));
    EXPECT_TRUE(shown(window->stopButton()));
    EXPECT_FALSE(window->chooseButton()->isEnabled());
    saveScreenshot(*window, QStringLiteral("copy-all-copying"));
    // The run belongs to the model, not the window: closing leaves it running, and a reopened
    // window shows its Stop button and destination.
    window->close();
    ASSERT_TRUE(spinUntil([&] { return window.isNull(); }));
    EXPECT_TRUE(model->copyAllRun().isRunning());

    QPointer<CopyAllWindow> reopened = open<CopyAllWindow>();
    EXPECT_TRUE(shown(reopened->stopButton()));
    EXPECT_EQ(reopened->pathLabel()->toolTip(), target);
    // Stopping shows the continue message and brings Start back.
    click(reopened->stopButton());
    ASSERT_TRUE(spinUntil([&] { return shown(reopened->messageLabel()); }));
    EXPECT_EQ(reopened->messageLabel()->text(),
              QStringLiteral("Stopped. Choose Start Copying to continue where it left off."));
    EXPECT_TRUE(shown(reopened->startButton()));
    saveScreenshot(*reopened, QStringLiteral("copy-all-stopped"));

    // Set before the restart, so the hook returns at once and the run finishes.
    copyMayFinish = true;
    click(reopened->startButton());
    ASSERT_TRUE(spinUntil([&] { return shown(reopened->doneLabel()); }));
    // Two entries, the first start and the restart, both the copy folder the model derives from
    // the chosen target.
    EXPECT_EQ(copiedTo, (QStringList{AppModel::copyFolder(target), AppModel::copyFolder(target)}));
    saveScreenshot(*reopened, QStringLiteral("copy-all-done"));
    reopened->close();
}

TEST_F(WindowsTest, SearchLoadsTheListingFindsByNameAndShowsInTheFileManager)
{
    // Answers the file manager's call on the session bus; start fails without a private session
    // bus.
    TestSupport::FileManagerStandIn fileManager(qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"));
    ASSERT_TRUE(fileManager.start()) << "runs under keyring-session";

    // A delayed listing, so the loading face can be checked: Cancel shown and the reading text in
    // the empty panel.
    setScenario({{"operations/list", QJsonObject{{"delay", 1}}}});
    QPointer<SearchWindow> window = open<SearchWindow>();
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Search Ovra"));
    EXPECT_EQ(window->size(), QSize(760, 520));
    EXPECT_EQ(QApplication::focusWidget(), window->searchField());
    EXPECT_TRUE(shown(window->cancelButton())) << "no listing yet: it loads";
    EXPECT_EQ(window->emptyPanel()->descriptionLabel()->text(), QStringLiteral("Reading file names and folders\u2026"));
    saveScreenshot(*window, QStringLiteral("search-loading"));
    // The index time appears once the listing has been read; the scenario is then reset so later
    // listings succeed at once.
    ASSERT_TRUE(spinUntil([&] { return model->searchIndexedAt().has_value(); }, 20s));
    setScenario();
    EXPECT_EQ(window->emptyPanel()->titleLabel()->text(), QStringLiteral("Search your Ovra drive"));
    EXPECT_TRUE(window->updatedLabel()->text().startsWith(QStringLiteral("Updated ")));
    saveScreenshot(*window, QStringLiteral("search-empty"));

    // Typing beach matches both beach.jpg and Beach party.mov, so the match ignores case; adding
    // .jpg narrows it to one.
    QTest::keyClicks(window->searchField(), QStringLiteral("beach"));
    QTableView *table = window->table();
    ASSERT_TRUE(spinUntil([&] { return table->model()->rowCount() == 2; }));
    EXPECT_EQ(window->countLabel()->text(), QStringLiteral("2 matches"));
    QTest::keyClicks(window->searchField(), QStringLiteral(".jpg"));
    ASSERT_TRUE(spinUntil([&] { return table->model()->rowCount() == 1; }));
    EXPECT_EQ(table->model()->index(0, 0).data().toString(), QStringLiteral("beach.jpg"));
    EXPECT_EQ(table->model()->index(0, 1).data().toString(), QStringLiteral("Photos"));
    // Four bytes is the length of sand, the text SetUp wrote into beach.jpg.
    EXPECT_EQ(table->model()->index(0, 3).data().toString(), QStringLiteral("4 bytes"));
    EXPECT_FALSE(window->showButton()->isEnabled());
    // Down from the field picks the first row; "Show in File Manager" asks the file manager for it.
    QTest::keyClick(window->searchField(), Qt::Key_Down);
    EXPECT_EQ(window->presenter().selection(), QStringLiteral("Photos/beach.jpg"));
    ASSERT_TRUE(window->showButton()->isEnabled());
    saveScreenshot(*window, QStringLiteral("search-full"));
    // The file manager is given the file's URL under the mount folder in the temporary home, named
    // after the drive and fully percent-encoded.
    click(window->showButton());
    ASSERT_TRUE(spinUntil([&] { return !fileManager.calls().isEmpty(); }));
    EXPECT_EQ(fileManager.calls().front().uris,
              QStringList{QUrl::fromLocalFile(home.filePath(QStringLiteral("Mounts/My Drive/Photos/beach.jpg")))
                              .toString(QUrl::FullyEncoded)});

    // A space and zebra leave nothing: the no-matches panel shows, the count reads 0 and Show
    // turns off.
    QTest::keyClicks(window->searchField(), QStringLiteral(" zebra"));
    ASSERT_TRUE(spinUntil([&] { return table->model()->rowCount() == 0 && shown(window->emptyPanel()); }));
    EXPECT_EQ(window->emptyPanel()->titleLabel()->text(), QStringLiteral("No matches"));
    EXPECT_EQ(window->countLabel()->text(), QStringLiteral("0 matches"));
    EXPECT_FALSE(window->showButton()->isEnabled());

    // A listing that fails shows its line; the rows already found stay searchable.
    setScenario(fault(QStringLiteral("operations/list")));
    // A failed refresh shows the error line but keeps the listing already read, so a new term
    // still finds notes.txt.
    click(window->refreshButton());
    ASSERT_TRUE(spinUntil([&] { return shown(window->errorLabel()); }, 20s));
    EXPECT_EQ(window->errorLabel()->text(), QStringLiteral("Something went wrong. Try again in a moment."));
    // Ctrl+A then Backspace clears the field before the new term.
    QTest::keyClick(window->searchField(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(window->searchField(), Qt::Key_Backspace);
    QTest::keyClicks(window->searchField(), QStringLiteral("notes"));
    ASSERT_TRUE(spinUntil([&] {
        return table->model()->rowCount() == 1
            && table->model()->index(0, 0).data().toString() == QStringLiteral("notes.txt");
    }));
    saveScreenshot(*window, QStringLiteral("search-error"));
    window->close();
    ASSERT_TRUE(spinUntil([&] { return window.isNull(); }));
}

TEST_F(WindowsTest, UploadsShowsTheStatusLineRowsAndTheQueuedLine)
{
    QPointer<UploadsWindow> window = open<UploadsWindow>();
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Uploads"));
    EXPECT_EQ(window->size(), QSize(480, 360));
    // The status line reads the all-safe text once the first stats arrive with nothing in
    // progress, and the empty panel shows.
    ASSERT_TRUE(spinUntil([&] { return window->statusLabel()->text() == AppModel::allSafeText; }, 20s));
    EXPECT_EQ(window->emptyPanel()->titleLabel()->text(), QStringLiteral("Nothing uploading"));
    EXPECT_TRUE(shown(window->emptyPanel()));
    saveScreenshot(*window, QStringLiteral("uploads-empty"));

    // Two files in flight and, below, two finished, one with an error, in the engine's stats
    // format; the long name exercises eliding.
    const QJsonArray transferring{
        QJsonObject{{"name", "Videos/Holiday in the mountains with the whole family, day one.mov"},
                    {"size", 734'000'000},
                    {"bytes", 308'280'000},
                    {"percentage", 42},
                    {"eta", 61},
                    {"group", "global_stats"},
                    {"dstFs", "drivecrypt:Drive"}},
        QJsonObject{{"name", "Docs/plan.txt"},
                    {"size", 12'000},
                    {"bytes", 0},
                    {"percentage", 0},
                    {"group", "global_stats"},
                    {"dstFs", "drivecrypt:Drive"}},
    };
    const QJsonArray transferred{
        QJsonObject{{"name", "Photos/beach.jpg"},
                    {"size", 2'400'000},
                    {"error", ""},
                    {"completed_at", "2026-03-04T12:00:00Z"},
                    {"group", "global_stats"},
                    {"dstFs", "drivecrypt:Drive"}},
        QJsonObject{{"name", "Photos/broken.jpg"},
                    {"size", 1'000},
                    {"error", "connection reset"},
                    {"completed_at", "2026-03-04T12:00:01Z"},
                    {"group", "global_stats"},
                    {"dstFs", "drivecrypt:Drive"}},
    };
    // The stats and transferred replies are fixed per method, and diskCache is replaced whole with
    // two in progress, 40 queued and one errored.
    setScenario({{"core/stats", QJsonObject{{"reply", QJsonObject{{"transferring", transferring}}}}},
                 {"core/transferred", QJsonObject{{"reply", QJsonObject{{"transferred", transferred}}}}}},
                {{"diskCache", QJsonObject{{"uploadsInProgress", 2}, {"uploadsQueued", 40}, {"erroredFiles", 1}}}});
    // Rows come with the model's next refresh; the count is a lower bound, so the wait does not
    // depend on exactly how many lines the window adds.
    ASSERT_TRUE(spinUntil([&] { return window->list()->count() >= 4; }, 20s));
    EXPECT_FALSE(shown(window->emptyPanel()));
    // 42 files is what the status line is expected to count from the two in progress and forty
    // queued.
    EXPECT_TRUE(window->statusLabel()->text().startsWith(QStringLiteral("Uploading 42 files")))
        << window->statusLabel()->text().toStdString();
    QStringList details;
    for (int i = 0; i < window->list()->count(); ++i)
        details << window->rowView(i)->detailLabel()->text();
    // 308,280,000 of 734,000,000 bytes is 42 percent, and an eta of 61 seconds is expected to read
    // 2 min left; the finished file without error reads safe in cloud.
    EXPECT_TRUE(details.contains(QStringLiteral("42% \u2014 2 min left"))) << details.join(u'|').toStdString();
    EXPECT_TRUE(details.contains(QStringLiteral("Safe in cloud \u2713"))) << details.join(u'|').toStdString();
    saveScreenshot(*window, QStringLiteral("uploads-full"));
    // The last row carries the model's queued summary as its name.
    EXPECT_EQ(window->rowView(window->list()->count() - 1)->nameLabel()->text(),
              model->queuedSummary().value_or(QString()));
    // A screen reader reads each row as it shows: its name, then its progress or failure line.
    const QStringList names = rowNames(window->list());
    ASSERT_EQ(names.size(), window->list()->count()) << names.join(u'|').toStdString();
    for (int i = 0; i < names.size(); ++i) {
        const UploadRowView *row = window->rowView(i);
        // The label may draw an elided name, so the whole name is taken from ElidedLabel's full
        // text.
        const QString name = dynamic_cast<ElidedLabel *>(row->nameLabel())->fullText();
        EXPECT_TRUE(names[i].startsWith(name)) << names[i].toStdString() << " for " << name.toStdString();
        // A hidden detail line, as on the queued row, need not be in the spoken name.
        if (row->detailLabel()->isVisibleTo(row))
            EXPECT_TRUE(names[i].contains(row->detailLabel()->text())) << names[i].toStdString();
    }
    // The spoken name joins the file name without its folder, the size (734,000,000 bytes as 734
    // MB) and the detail, with commas.
    EXPECT_TRUE(names.contains(QStringLiteral("Holiday in the mountains with the whole family, day one.mov, "
                                              "734 MB, 42% \u2014 2 min left")))
        << names.join(u'|').toStdString();
    EXPECT_EQ(names.last(), model->queuedSummary().value_or(QString()));
    window->close();
    ASSERT_TRUE(spinUntil([&] { return window.isNull(); }));
}

TEST_F(WindowsTest, SearchOpensCentredFitsALargeFontAndOpensARowOnce)
{
    // A larger app font for this test; the window is then expected to report the Window role to
    // assistive tools.
    TestSupport::ScopedAppFont font(11);
    TopLevelWindow::announceRoles();
    QList<QUrl> opened;
    // The live context with open replaced, so opened files are recorded instead of reaching the
    // desktop.
    SearchContext context = SearchContext::live(*model);
    context.open = [&](const QUrl &url) { opened << url; };
    QPointer<SearchWindow> window = new SearchWindow(std::move(context));
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.data()));
    // The frame's centre must lie within two pixels, by Manhattan distance, of the centre of the
    // screen's available area.
    const QPoint middle = window->screen()->availableGeometry().center();
    EXPECT_LE((window->frameGeometry().center() - middle).manhattanLength(), 2)
        << "opened at " << window->pos().x() << "," << window->pos().y();
    EXPECT_EQ(QAccessible::queryAccessibleInterface(window.data())->role(), QAccessible::Window);
    ASSERT_TRUE(spinUntil([&] { return model->searchIndexedAt().has_value() && !window->presenter().loading(); }, 20s));
    checkFace(*window, QStringLiteral("search-empty-11pt"));

    QTest::keyClicks(window->searchField(), QStringLiteral("beach"));
    QTableView *table = window->table();
    ASSERT_TRUE(spinUntil([&] { return table->model()->rowCount() == 2; }));
    QTest::keyClick(window->searchField(), Qt::Key_Down);
    checkFace(*window, QStringLiteral("search-full-11pt"));

    // One double click opens the file once; Return on the row opens it again, once.
    const QRect row = table->visualRect(table->model()->index(0, 0));
    // As a mouse gives it: a click, then the second press as a double click.
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, row.center());
    QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, row.center());
    QTest::mouseRelease(table->viewport(), Qt::LeftButton, {}, row.center());
    // Pending events are handled before the opens are counted.
    QApplication::processEvents();
    ASSERT_EQ(opened.size(), 1);
    // Return on the focused row opens it once more, making two.
    QTest::keyClick(table, Qt::Key_Return);
    EXPECT_EQ(opened.size(), 2);

    // No file manager answers on the bus: the file's folder opens instead.
    UrlEar desktop;
    // With no file manager answering, Show falls back to opening the file's folder through
    // QDesktopServices; the file-scheme handler catches that URL and is removed before the count
    // is asserted.
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &desktop, "open");
    click(window->showButton());
    EXPECT_TRUE(spinUntil([&] { return !desktop.urls.isEmpty(); }, 20s)) << "nothing was shown";
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    ASSERT_EQ(desktop.urls.size(), 1);
    // The folder opened is the parent of the file the double click opened.
    EXPECT_EQ(desktop.urls.front(), QUrl::fromLocalFile(QFileInfo(opened.front().toLocalFile()).path()));

    setScenario(fault(QStringLiteral("operations/list")));
    click(window->refreshButton());
    ASSERT_TRUE(spinUntil([&] { return shown(window->errorLabel()); }, 20s));
    checkFace(*window, QStringLiteral("search-error-11pt"));
    window->close();
}

// The date and the size show whole at every font a desktop may use: their columns fit them.
TEST_F(WindowsTest, SearchShowsEveryDateAndSizeWholeAtEveryFont)
{
    // 160 bytes gives a longer size text than the four- and five-byte files, and beach in the name
    // makes three matches.
    ASSERT_TRUE(engine.writeFile(QStringLiteral("Drive/Photos/beach list.txt"), QByteArray(160, 'x')));
    for (const int points : {9, 10, 11}) {
        SCOPED_TRACE(points);
        TestSupport::ScopedAppFont font(points);
        QPointer<SearchWindow> window = open<SearchWindow>();
        ASSERT_TRUE(
            spinUntil([&] { return model->searchIndexedAt().has_value() && !window->presenter().loading(); }, 20s));
        QTest::keyClicks(window->searchField(), QStringLiteral("beach"));
        QTableView *table = window->table();
        ASSERT_TRUE(spinUntil([&] { return table->model()->rowCount() == 3; }));
        QApplication::processEvents();
        // The delegate's own margin on each side of a cell's text.
        const int margins = 2 * (table->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, table) + 1);
        QStringList sizes;
        for (const int column : {2, 3}) {
            const QString title = table->model()->headerData(column, Qt::Horizontal).toString();
            // The header must fit its title, and each cell its text.
            EXPECT_LE(table->horizontalHeader()->sectionSizeHint(column), table->columnWidth(column))
                << title.toStdString();
            for (int row = 0; row < table->model()->rowCount(); ++row) {
                const QString text = table->model()->index(row, column).data().toString();
                if (column == 3)
                    sizes << text;
                // A cell fits when its text's advance plus the delegate's margins is no wider than
                // the column; with a focus-frame margin of 2, six pixels are added.
                EXPECT_LE(table->fontMetrics().horizontalAdvance(text) + margins, table->columnWidth(column))
                    << title.toStdString() << " \"" << text.toStdString() << "\" is cut";
            }
        }
        EXPECT_TRUE(sizes.contains(QStringLiteral("160 bytes"))) << sizes.join(u'|').toStdString();
        saveScreenshot(*window, QStringLiteral("search-sizes-%1pt").arg(points));
        window->close();
        ASSERT_TRUE(spinUntil([&] { return window.isNull(); }));
    }
}

TEST_F(WindowsTest, RecentlyDeletedKeepsItsFooterButtonsAndErrorWholeAtALargeFont)
{
    TestSupport::ScopedAppFont font(11);
    TopLevelWindow::announceRoles();
    QPointer<RecentlyDeletedWindow> window = open<RecentlyDeletedWindow>();
    EXPECT_EQ(QAccessible::queryAccessibleInterface(window.data())->role(), QAccessible::Window);
    QTableWidget *table = window->table();
    ASSERT_TRUE(spinUntil([&] { return table->rowCount() == 3 && !window->presenter().loading(); }, 20s));
    checkFace(*window, QStringLiteral("recently-deleted-full-11pt"));
    // The bar has room to spare: the buttons keep their own widths.
    for (QPushButton *button : {window->restoreButton(), window->deleteNowButton(), window->emptyButton()})
        EXPECT_TRUE(asWideAsItsTitle(button)) << button->text().toStdString() << " stretched to " << button->width();

    setScenario(fault(QStringLiteral("operations/movefile")));
    table->setFocus();
    QTest::keyClick(table, Qt::Key_Home);
    QTest::keyClick(table, Qt::Key_Down, Qt::ShiftModifier);
    click(window->restoreButton());
    ASSERT_TRUE(spinUntil([&] { return !window->presenter().working() && shown(window->errorLabel()); }, 20s));
    checkFace(*window, QStringLiteral("recently-deleted-error-11pt"));
    // The error covers nothing: it lies wholly above the buttons.
    const QRect error(window->errorLabel()->mapTo(window, QPoint()), window->errorLabel()->size());
    const QRect restore(window->restoreButton()->mapTo(window, QPoint()), window->restoreButton()->size());
    EXPECT_FALSE(error.intersects(restore));
    window->close();
}

TEST_F(WindowsTest, ConflictFitsALargeFontWithAndWithoutItsError)
{
    TestSupport::ScopedAppFont font(11);
    TopLevelWindow::announceRoles();
    model->conflictLines()->send(QStringLiteral("Docs/plan (conflict from Desk).txt"));
    model->conflictLines()->send(QStringLiteral("Docs/budget (conflict from Desk).xlsx"));
    ASSERT_TRUE(spinUntil([&] { return model->conflicts().size() == 2; }));
    QPointer<ConflictWindow> window = open<ConflictWindow>();
    EXPECT_EQ(QAccessible::queryAccessibleInterface(window.data())->role(), QAccessible::Window);
    checkFace(*window, QStringLiteral("conflict-full-11pt"));
    setScenario(fault(QStringLiteral("operations/movefile")));
    click(window->keepThisMacButton());
    ASSERT_TRUE(spinUntil([&] { return !window->presenter().working() && shown(window->errorLabel()); }, 20s));
    checkFace(*window, QStringLiteral("conflict-error-11pt"));
    window->close();
}

TEST_F(WindowsTest, CopyAllFitsALargeFontAndKeepsTheLastProgressUntilTheNextStart)
{
    TestSupport::ScopedAppFont font(11);
    TopLevelWindow::announceRoles();
    QPointer<CopyAllWindow> window = open<CopyAllWindow>();
    EXPECT_EQ(QAccessible::queryAccessibleInterface(window.data())->role(), QAccessible::Window);
    EXPECT_TRUE(asWideAsItsTitle(window->chooseButton())) << "stretched to " << window->chooseButton()->width();
    checkFace(*window, QStringLiteral("copy-all-empty-11pt"));

    // Opens the panel already inside the folder and accepts it, then waits until the presenter
    // holds exactly that path; an ASSERT here returns only from the lambda, hence
    // ASSERT_NO_FATAL_FAILURE around each call.
    const auto choose = [&](const QString &folder) {
        ASSERT_TRUE(QDir().mkpath(folder));
        // "Choose" inside the folder itself, with nothing selected in it.
        TestSupport::onNextModal<QFileDialog>([&](QFileDialog &panel) {
            panel.setDirectory(folder);
            QMetaObject::invokeMethod(&panel, "accept");
        });
        click(window->chooseButton());
        ASSERT_TRUE(spinUntil([&] { return window->presenter().destination() == folder; }))
            << window->presenter().destination().value_or("none").toStdString();
    };
    ASSERT_NO_FATAL_FAILURE(choose(home.filePath(QStringLiteral("Backup"))));
    ASSERT_TRUE(spinUntil([&] { return shown(window->warningLabel()); }, 20s));
    checkFace(*window, QStringLiteral("copy-all-chosen-11pt"));
    click(window->startButton());
    ASSERT_TRUE(spinUntil([&] { return shown(window->progressBar()); }));
    checkFace(*window, QStringLiteral("copy-all-copying-11pt"));
    click(window->stopButton());
    ASSERT_TRUE(spinUntil([&] { return shown(window->messageLabel()); }));
    checkFace(*window, QStringLiteral("copy-all-stopped-11pt"));

    // Another folder: the message goes, the last run's progress stays until Start.
    ASSERT_NO_FATAL_FAILURE(choose(home.filePath(QStringLiteral("Backup/Other"))));
    EXPECT_FALSE(shown(window->messageLabel()));
    EXPECT_TRUE(shown(window->progressBar()));
    EXPECT_EQ(window->progressLabel()->text(), QStringLiteral("1.2 GB of 4.8 GB"));
    checkFace(*window, QStringLiteral("copy-all-chosen-again-11pt"));
    window->close();
}

TEST_F(WindowsTest, UploadsFitsALargeFontAndNamesItsList)
{
    TestSupport::ScopedAppFont font(11);
    TopLevelWindow::announceRoles();
    QPointer<UploadsWindow> window = open<UploadsWindow>();
    EXPECT_EQ(QAccessible::queryAccessibleInterface(window.data())->role(), QAccessible::Window);
    ASSERT_TRUE(spinUntil([&] { return window->statusLabel()->text() == AppModel::allSafeText; }, 20s));
    checkFace(*window, QStringLiteral("uploads-empty-11pt"));
    const QJsonArray transferring{
        QJsonObject{{"name", "Videos/Holiday in the mountains with the whole family, day one.mov"},
                    {"size", 734'000'000},
                    {"bytes", 308'280'000},
                    {"percentage", 42},
                    {"eta", 61},
                    {"group", "global_stats"},
                    {"dstFs", "drivecrypt:Drive"}},
    };
    const QJsonArray transferred{
        QJsonObject{{"name", "Photos/broken.jpg"},
                    {"size", 1'000},
                    {"error", "connection reset"},
                    {"completed_at", "2026-03-04T12:00:01Z"},
                    {"group", "global_stats"},
                    {"dstFs", "drivecrypt:Drive"}},
    };
    // One in progress, forty queued and one errored; the wait below needs at least three rows.
    setScenario({{"core/stats", QJsonObject{{"reply", QJsonObject{{"transferring", transferring}}}}},
                 {"core/transferred", QJsonObject{{"reply", QJsonObject{{"transferred", transferred}}}}}},
                {{"diskCache", QJsonObject{{"uploadsInProgress", 1}, {"uploadsQueued", 40}, {"erroredFiles", 1}}}});
    ASSERT_TRUE(spinUntil([&] { return window->list()->count() >= 3; }, 20s));
    checkFace(*window, QStringLiteral("uploads-full-11pt"));
    window->close();
}

// The lines a wrapping label `width` wide draws of `text` marked for that width, without the
// marks: the label's own way of wrapping, where a word wider than the line runs past its edge.
QStringList wrapped(const QString &text, const QFont &font, int width)
{
    // The text with break marks for this width, as the label would show it; its lines are then
    // laid out with plain word wrap at the same width.
    const QString shown = UiStyle::breakable(text, QFontMetrics(font), width);
    QTextLayout layout(shown, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    QStringList lines;
    // Each line is cut from the marked text, its zero-width spaces and word joiners removed and
    // the ends trimmed, so lines compare with plain text.
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        lines << shown.mid(line.textStart(), line.textLength()).remove(QChar(0x200B)).remove(QChar(0x2060)).trimmed();
    }
    layout.endLayout();
    return lines;
}

// A path breaks between its folders, and a name inside it only when that name alone is wider
// than the line; widths are given as the text that just fits, at the desktop's font.
TEST(Breakable, APathBreaksAfterItsSlashesAndANameOnlyWhenWiderThanTheLine)
{
    // The first two cases wrap the same path at two widths: wide enough for several folders, then
    // only as wide as the hyphenated file name, which must stay whole.
    const QString kept = QStringLiteral("Kept at /home/person/.cache/CorvaneDrive/Cache/pending-3F2EA3-report.pdf");
    const QString longName = QString(60, u'x');
    const struct {
        const char *name;
        QString text;
        QString fits; // as wide as the line
        QStringList lines; // empty: only that every line fits and nothing is lost
    } cases[] = {
        {.name = "folders",
         .text = kept,
         .fits = QStringLiteral("Kept at /home/person/.cache/CorvaneD"),
         .lines = {QStringLiteral("Kept at /home/person/.cache/"), QStringLiteral("CorvaneDrive/Cache/"),
                   QStringLiteral("pending-3F2EA3-report.pdf")}},
        {.name = "a hyphenated name stays whole",
         .text = kept,
         .fits = QStringLiteral("pending-3F2EA3-report.pdf"),
         .lines = {QStringLiteral("Kept at /home/person/"), QStringLiteral(".cache/CorvaneDrive/"),
                   QStringLiteral("Cache/"), QStringLiteral("pending-3F2EA3-report.pdf")}},
        {.name = "a short path",
         .text = QStringLiteral("Use /dev/fuse."),
         .fits = QStringLiteral("Use /dev/fuse."),
         .lines = {QStringLiteral("Use /dev/fuse.")}},
        {.name = "a name wider than the line",
         .text = QStringLiteral("In /data/") + longName + QStringLiteral("/y.txt"),
         .fits = QString(20, u'x'),
         .lines = {}},
        {.name = "a word without a slash wider than the line",
         .text = QStringLiteral("Token ") + longName,
         .fits = QString(20, u'x'),
         .lines = {}},
    };
    // Every case runs at both sizes, each width being the advance of its fits text plus one pixel.
    for (const int points : {9, 11}) {
        TestSupport::ScopedAppFont font(points);
        const QFont shown = QApplication::font();
        const QFontMetrics metrics(shown);
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << " at " << points << " pt");
            // A pixel for the rounding of the advance.
            const int width = metrics.horizontalAdvance(c.fits) + 1;
            const QStringList lines = wrapped(c.text, shown, width);
            // Cases without expected lines check only that nothing is lost and no line is too
            // wide, since a name wider than the line may break anywhere.
            if (!c.lines.isEmpty())
                EXPECT_EQ(lines, c.lines);
            // Lines joined with their spaces removed must give back the text with its spaces
            // removed, because trimming drops the spaces at breaks.
            EXPECT_EQ(lines.join(QString()).remove(u' '), QString(c.text).remove(u' ')) << "something was lost";
            for (const QString &line : lines)
                EXPECT_LE(metrics.horizontalAdvance(line), width) << "cut: " << line.toStdString();
        }
    }
}

// A file cut short is its own row, with its path, until the window that showed it is closed.
TEST_F(WindowsTest, UploadsNamesAFileCutShortWithItsPathUntilClosed)
{
    // The cut-short line names only the file; the row's spoken name starts with the whole path.
    const QString path = QStringLiteral("Holiday Videos/2026/Beach day with the whole family.mov");
    const QString line = AppModel::cutShortOneText.arg(QStringLiteral("Beach day with the whole family.mov"));
    for (const int points : {9, 10, 11}) {
        SCOPED_TRACE(points);
        TestSupport::ScopedAppFont font(points);
        QPointer<UploadsWindow> window = open<UploadsWindow>();
        // Waits for the model to register its full-disk handler before raising it.
        ASSERT_TRUE(
            spinUntil([&] { return cacheFull && window->statusLabel()->text() == AppModel::allSafeText; }, 20s));
        // Reporting the path makes the status line the cut-short text and adds one row for it.
        cacheFull(path);
        ASSERT_TRUE(
            spinUntil([&] { return window->statusLabel()->text() == line && window->list()->count() == 1; }, 20s))
            << window->statusLabel()->text().toStdString();
        checkFace(*window, QStringLiteral("uploads-cut-short-%1pt").arg(points));
        const QStringList names = rowNames(window->list());
        ASSERT_EQ(names.size(), 1);
        EXPECT_TRUE(names[0].startsWith(path + QStringLiteral(", "))) << names[0].toStdString();
        EXPECT_TRUE(names[0].contains(window->rowView(0)->detailLabel()->text())) << names[0].toStdString();
        window->close();
        ASSERT_TRUE(spinUntil([&] { return window.isNull(); }));
    }
    // Once the window that showed it is closed, a new window shows all safe and no rows: the close
    // counted as seen.
    QPointer<UploadsWindow> window = open<UploadsWindow>();
    EXPECT_TRUE(spinUntil([&] { return window->statusLabel()->text() == AppModel::allSafeText; }, 20s))
        << window->statusLabel()->text().toStdString();
    EXPECT_EQ(window->list()->count(), 0);
    window->close();
}

// A quit cuts a file still being written into the drive. The exit deletes the Uploads window
// without the person closing it: the next start names the file all the same.
TEST_F(WindowsTest, AFileCutByAQuitIsNamedAtTheNextStartWithOrWithoutUploadsOpen)
{
    const QString line = AppModel::cutShortOneText.arg(QStringLiteral("Report.odt"));
    for (const bool uploadsOpen : {false, true}) {
        SCOPED_TRACE(uploadsOpen ? "Uploads open during the quit" : "Uploads not open");
        // The supervisor reports this file as still being written, so shutting down counts it as
        // cut.
        supervisor->writing = {QStringLiteral("Docs/Report.odt")};
        QPointer<UploadsWindow> window;
        if (uploadsOpen)
            window = open<UploadsWindow>();
        shutdown();
        if (uploadsOpen)
            EXPECT_TRUE(spinUntil([&] { return window->statusLabel()->text() == line; }, 20s))
                << "the quit's cut is on screen: " << window->statusLabel()->text().toStdString();
        // As the application's exit does: the windows go while the model lives.
        delete window;
        // Deleting a null QPointer does nothing, so the run without a window needs no guard; the
        // model goes only after the window.
        model.reset();

        // A new model over the same home reads the stored cut and names it at once, with one
        // upload entry.
        launchModel();
        window = open<UploadsWindow>();
        EXPECT_TRUE(spinUntil([&] { return window->statusLabel()->text() == line; }, 20s))
            << window->statusLabel()->text().toStdString();
        EXPECT_EQ(model->uploads().size(), 1);
        // The person's close is what counts as seen.
        window->close();
        // The person's close clears the line back to all safe.
        EXPECT_TRUE(spinUntil([&] { return window.isNull() && model->statusLine() == AppModel::allSafeText; }, 20s))
            << model->statusLine().toStdString();
    }
}

// Only what was on screen is seen: a file cut just before the close, not drawn yet, stays named.
TEST_F(WindowsTest, ClosingUploadsLeavesAFileCutShortThatItHadNotShownYet)
{
    QPointer<UploadsWindow> window = open<UploadsWindow>();
    ASSERT_TRUE(spinUntil([&] { return cacheFull && window->statusLabel()->text() == AppModel::allSafeText; }, 20s));
    cacheFull(QStringLiteral("Shown.bin"));
    ASSERT_TRUE(spinUntil([&] { return window->list()->count() == 1; }, 20s));
    // The model keeps the new cut at once and shows it with its next refresh, held here.
    setScenario({{"vfs/stats", QJsonObject{{"delay", 2}}}});
    cacheFull(QStringLiteral("Not yet shown.bin"));
    // The stored cut writes already hold both paths, while the list still shows one row.
    ASSERT_TRUE(spinUntil([&] { return CutWrites::load(*UserDefaults::standard()).size() == 2; }, 20s));
    ASSERT_EQ(window->list()->count(), 1);
    window->close();
    setScenario();
    ASSERT_TRUE(spinUntil([&] { return window.isNull(); }));
    // Only the row that was drawn counts as seen; the status line keeps naming the second file.
    EXPECT_TRUE(spinUntil(
        [&] { return model->statusLine() == AppModel::cutShortOneText.arg(QStringLiteral("Not yet shown.bin")); }, 20s))
        << model->statusLine().toStdString();
}

TEST_F(WindowsTest, UploadsNamesAFullCacheDiskInEveryFontSize)
{
    // diskCache replaced whole with outOfSpace set, so every size shows the cache-full text.
    setScenario({}, {{"diskCache", QJsonObject{{"uploadsInProgress", 0}, {"uploadsQueued", 0}, {"outOfSpace", true}}}});
    for (const int points : {9, 10, 11}) {
        SCOPED_TRACE(points);
        TestSupport::ScopedAppFont font(points);
        QPointer<UploadsWindow> window = open<UploadsWindow>();
        ASSERT_TRUE(spinUntil([&] { return window->statusLabel()->text() == AppModel::cacheFullText; }, 20s))
            << window->statusLabel()->text().toStdString();
        checkFace(*window, QStringLiteral("uploads-cache-full-%1pt").arg(points));
        window->close();
        ASSERT_TRUE(spinUntil([&] { return window.isNull(); }));
    }
}

} // namespace

// Tab and Shift+Tab leave the lists: every button of a window with rows is reached from the
// keyboard, and the arrows still move inside the list.
TEST_F(WindowsTest, TabLeavesTheListsAndReachesEveryButton)
{
    QPointer<SearchWindow> search = open<SearchWindow>();
    QApplication::setActiveWindow(search);
    ASSERT_TRUE(QTest::qWaitForWindowActive(search.data()));
    ASSERT_TRUE(spinUntil([&] { return model->searchIndexedAt().has_value() && !search->presenter().loading(); }, 20s));
    QTest::keyClicks(search->searchField(), QStringLiteral("beach"));
    ASSERT_TRUE(spinUntil([&] { return search->table()->model()->rowCount() == 2; }));
    // Down in the field selects the first row and Down in the table moves to the second, so Show
    // is on and focus is in the table when the tab cycle starts.
    QTest::keyClick(search->searchField(), Qt::Key_Down);
    QTest::keyClick(search->table(), Qt::Key_Down);
    EXPECT_EQ(search->table()->currentIndex().row(), 1);
    ASSERT_TRUE(search->showButton()->isEnabled());
    {
        SCOPED_TRACE("Search");
        TestSupport::expectTabCycle(*search, *search->table());
    }
    search->close();

    QPointer<RecentlyDeletedWindow> deleted = open<RecentlyDeletedWindow>();
    QApplication::setActiveWindow(deleted);
    ASSERT_TRUE(QTest::qWaitForWindowActive(deleted.data()));
    QTableWidget *table = deleted->table();
    ASSERT_TRUE(spinUntil([&] { return table->rowCount() == 3 && !deleted->presenter().loading(); }, 20s));
    table->setFocus();
    QTest::keyClick(table, Qt::Key_Home);
    // Two rows selected turns Restore on, so every footer button is enabled when the cycle is
    // checked.
    QTest::keyClick(table, Qt::Key_Down, Qt::ShiftModifier);
    EXPECT_EQ(deleted->presenter().selection().size(), 2);
    ASSERT_TRUE(deleted->restoreButton()->isEnabled());
    {
        SCOPED_TRACE("Recently Deleted");
        TestSupport::expectTabCycle(*deleted, *table);
    }
    deleted->close();
}

// The texts over an empty list are read by a screen reader, not only drawn.
TEST_F(WindowsTest, EmptyListsTellScreenReadersWhyTheyAreEmpty)
{
    QPointer<SearchWindow> search = open<SearchWindow>();
    ASSERT_TRUE(spinUntil([&] { return model->searchIndexedAt().has_value() && !search->presenter().loading(); }, 20s));
    // Walks the whole window's accessible tree for the empty panel's title.
    const QStringList searchTexts = accessibleTexts(QAccessible::queryAccessibleInterface(search.data()));
    EXPECT_TRUE(searchTexts.contains(QStringLiteral("Search your Ovra drive"))) << searchTexts.join(u'|').toStdString();
    search->close();

    QPointer<UploadsWindow> uploads = open<UploadsWindow>();
    ASSERT_TRUE(spinUntil([&] { return uploads->statusLabel()->text() == AppModel::allSafeText; }, 20s));
    ASSERT_TRUE(shown(uploads->emptyPanel()));
    const QStringList uploadTexts = accessibleTexts(QAccessible::queryAccessibleInterface(uploads.data()));
    EXPECT_TRUE(uploadTexts.contains(QStringLiteral("Nothing uploading"))) << uploadTexts.join(u'|').toStdString();
    uploads->close();
}

// At each desktop font, Recently Deleted's buttons stand apart and the days left keep off the
// window's edge.
TEST_F(WindowsTest, RecentlyDeletedSpacesItsButtonsAndKeepsDaysLeftOffTheEdge)
{
    for (const int points : {9, 10, 11}) {
        SCOPED_TRACE(points);
        TestSupport::ScopedAppFont font(points);
        QPointer<RecentlyDeletedWindow> window = open<RecentlyDeletedWindow>();
        QTableWidget *table = window->table();
        ASSERT_TRUE(spinUntil([&] { return table->rowCount() == 3 && !window->presenter().loading(); }, 20s));
        checkFace(*window, QStringLiteral("recently-deleted-%1pt").arg(points));
        const QList<QPushButton *> buttons{window->restoreButton(), window->deleteNowButton(), window->emptyButton()};
        // Each neighbouring pair, left to right as listed.
        for (qsizetype i = 1; i < buttons.size(); ++i) {
            // right() is left plus width minus one, so the extra minus one counts the free pixels
            // between them: right at 99 and next left at 108 gives 8.
            const int gap = buttons[i]->geometry().left() - buttons[i - 1]->geometry().right() - 1;
            EXPECT_GE(gap, RecentlyDeletedPresenter::barSpacing)
                << buttons[i - 1]->text().toStdString() << " and " << buttons[i]->text().toStdString();
        }
        // The strip along the right edge of the days-left cells holds nothing but their background.
        const QImage picture = table->viewport()->grab().toImage();
        for (int row = 0; row < table->rowCount(); ++row) {
            const QRect cell = table->visualRect(table->model()->index(row, 3));
            // The pixel at the cell's right edge, at mid height, is taken as background; every
            // pixel in the six columns up to that edge must match it.
            const QRgb background = picture.pixel(cell.right(), cell.center().y());
            int drawn = 0;
            for (int x = cell.right() - 5; x <= cell.right(); ++x)
                for (int y = cell.top(); y <= cell.bottom(); ++y)
                    drawn += picture.pixel(x, y) != background;
            EXPECT_EQ(drawn, 0) << "row " << row << ": " << table->item(row, 3)->text().toStdString()
                                << " reaches the edge";
        }
        // So does the column's heading: along each line of pixels the strip is one colour,
        // leaving out the section's own border at the very edge.
        QHeaderView *header = table->horizontalHeader();
        const QImage heading = header->grab().toImage();
        // Two pixels in from the section's end, leaving out the border pixel; in each pixel row,
        // the five pixels before this one must match it.
        const int right = header->sectionViewportPosition(3) + header->sectionSize(3) - 2;
        int drawn = 0;
        for (int y = 0; y < heading.height(); ++y)
            for (int x = right - 5; x < right; ++x)
                drawn += heading.pixel(x, y) != heading.pixel(right, y);
        EXPECT_EQ(drawn, 0) << "the heading " << RecentlyDeletedPresenter::daysLeftColumn.toStdString()
                            << " reaches the edge";
        window->close();
        ASSERT_TRUE(spinUntil([&] { return window.isNull(); }));
    }
}

#include "WindowsTest.moc"
