// The home window and the tray menu rendering the same rows, on the offscreen platform over a
// model built on fakes; a screenshot of each face.
#include "../../DriveCore/model/AppModelFixture.h"

#include "CorvaneDrive/Shell/HomeWindow.h"
#include "CorvaneDrive/Shell/TrayIcon.h"
#include "CorvaneDrive/TopLevelWindow.h"
#include "DriveCore/mount/FSKitMount.h"
#include "support/Screenshots.h"
#include "support/WindowChecks.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QLabel>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTest>

using namespace CorvaneDrive;
using namespace DriveCore;
using Access = DriveCore::AppModelTestAccess;
using Phase = DriveCore::AppModelPhase;
using MenuContent::Action;

namespace {

class HomeWindowTest : public AppModelTest::ModelTest {
protected:
    MenuFeed &feed()
    {
        if (!m_feed)
            m_feed = std::make_unique<MenuFeed>(&model(), [this](Action action) { performed.push_back(action); });
        return *m_feed;
    }

    void run(const QString &status)
    {
        Access::setSettings(model(), settings);
        Access::setPhase(model(), Phase{Phase::running, {}});
        Access::assign(model(), Access::statusLine(model()), status, &AppModel::statusLineChanged);
    }

    // The menu's entries top to bottom: "-" for a separator, " (off)" after a disabled entry.
    static QStringList entries(const QMenu *menu)
    {
        QStringList list;
        for (QAction *action : menu->actions())
            list << (action->isSeparator() ? QStringLiteral("-")
                                           : action->text() + (action->isEnabled() ? "" : " (off)"));
        return list;
    }

    std::vector<Action> performed;
    std::unique_ptr<MenuFeed> m_feed;
};

} // namespace

TEST_F(HomeWindowTest, ShowsTheMenuRowsAndTheHintInAFixedWidthThatGrowsDown)
{
    Access::setPhase(model(), Phase{Phase::needsSetup, {}});
    HomeWindow window(&feed());
    window.show();
    QApplication::processEvents();
    TestSupport::saveScreenshot(window, QStringLiteral("home-window-needs-setup"));
    const int width = window.width();
    const int shortHeight = window.height();
    EXPECT_EQ(width, HomeWindow::columnWidth + 2 * HomeWindow::padding);
    ASSERT_NE(window.entry(QStringLiteral("Set up Ovra…")), nullptr);
    EXPECT_EQ(window.entry(QStringLiteral("Search drive…")), nullptr);
    bool hint = false;
    for (QLabel *label : window.findChildren<QLabel *>())
        hint = hint || label->text() == HomeWindow::hintText;
    EXPECT_TRUE(hint);

    // Running, with a long status line and conflicts: the same width, taller.
    run(AppModel::uploadProblemText);
    QList<DriveConflict> conflicts{
        {QStringLiteral("a.txt"), QStringLiteral("a (conflict from Mac).txt"), QStringLiteral("Mac")}};
    Access::assign(model(), Access::conflicts(model()), conflicts, &AppModel::conflictsChanged);
    QApplication::processEvents();
    TestSupport::saveScreenshot(window, QStringLiteral("home-window-running-with-conflict"));
    EXPECT_EQ(window.width(), width);
    EXPECT_GT(window.height(), shortHeight);
    ASSERT_NE(window.entry(QStringLiteral("Resolve conflicts… (1)")), nullptr);
    EXPECT_EQ(window.entry(QStringLiteral("Set up Ovra…")), nullptr);

    // A click runs the entry's action once the click is over; disabled entries take none.
    auto *uploads = qobject_cast<QAbstractButton *>(window.entry(QStringLiteral("Uploads…")));
    ASSERT_NE(uploads, nullptr);
    QTest::mouseClick(uploads, Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return !performed.empty(); }));
    EXPECT_EQ(performed, std::vector<Action>{Action::uploads});
    Access::setPhase(model(), Phase{Phase::offline, {}});
    QApplication::processEvents();
    auto *share = qobject_cast<QAbstractButton *>(window.entry(QStringLiteral("Share Files…")));
    ASSERT_NE(share, nullptr);
    EXPECT_FALSE(share->isEnabled());
    TestSupport::saveScreenshot(window, QStringLiteral("home-window-offline"));
}

TEST_F(HomeWindowTest, TrayMenuHoldsTheSameRowsAndStaysCurrent)
{
    run(AppModel::allSafeText);
    TrayIcon tray(nullptr, &feed());
    QMenu *menu = tray.menu();
    EXPECT_EQ(entries(menu).mid(0, 6),
              (QStringList{"Ovra 1.0.0 (off)", "Your files. Your space. (off)", "-", "All files safe in cloud ✓ (off)",
                           "-", "Search drive…"}));
    Access::setPhase(model(), Phase{Phase::needsSetup, {}});
    EXPECT_EQ(
        entries(menu),
        (QStringList{"Ovra 1.0.0 (off)", "Your files. Your space. (off)", "-", "Set up Ovra…", "-", "Quit Ovra"}));
    menu->actions().at(3)->trigger();
    ASSERT_TRUE(waitFor([&] { return !performed.empty(); }));
    EXPECT_EQ(performed, std::vector<Action>{Action::setUp});
}

TEST_F(HomeWindowTest, FitsAtALargeDesktopFontAndNamesEveryEntry)
{
    TestSupport::ScopedAppFont font(11);
    run(AppModel::uploadProblemText);
    QList<DriveConflict> conflicts{
        {QStringLiteral("a.txt"), QStringLiteral("a (conflict from Mac).txt"), QStringLiteral("Mac")}};
    Access::assign(model(), Access::conflicts(model()), conflicts, &AppModel::conflictsChanged);
    TopLevelWindow::announceRoles();
    HomeWindow window(&feed());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    TestSupport::saveScreenshot(window, QStringLiteral("home-window-11pt"));
    TestSupport::expectTextsFit(window);
    TestSupport::expectAccessibleNames(window);
    // A screen reader announces it as a window, not as a filler.
    EXPECT_EQ(QAccessible::queryAccessibleInterface(&window)->role(), QAccessible::Window);
    // Escape closes it, and so does Ctrl+W.
    for (const QKeyCombination keys : {QKeyCombination(Qt::Key_Escape), QKeyCombination(Qt::CTRL | Qt::Key_W)}) {
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        QTest::keyClick(&window, keys.key(), keys.keyboardModifiers());
        EXPECT_FALSE(window.isVisible()) << QKeySequence(keys).toString().toStdString();
    }
}

// The home window opens with the keyboard on its first entry, and that entry shows it: a person
// who cannot see the pointer knows where Return and Space act.
TEST_F(HomeWindowTest, OpensWithItsFirstEntryFocusedAndMarked)
{
    run(AppModel::allSafeText);
    HomeWindow window(&feed());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    auto *entry = qobject_cast<QAbstractButton *>(window.entry(QStringLiteral("Search drive…")));
    ASSERT_NE(entry, nullptr);
    ASSERT_TRUE(waitFor([&] { return entry->hasFocus(); }))
        << "the focus is on "
        << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className() : "nothing");
    TestSupport::saveScreenshot(window, QStringLiteral("home-window-opened"));
    const QImage focused = entry->grab().toImage();
    entry->clearFocus();
    EXPECT_NE(entry->grab().toImage(), focused) << "the focused entry shows no focus mark";
}

TEST_F(HomeWindowTest, AClickOnTheTrayIconOpensTheMenu)
{
    run(AppModel::allSafeText);
    TrayIcon tray(nullptr, &feed());
    tray.show();
    ASSERT_NE(tray.icon(), nullptr);
    // What a panel turns a left click into.
    emit tray.icon()->activated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(waitFor([&] { return tray.menu()->isVisible(); }));
    TestSupport::saveScreenshot(*tray.menu(), QStringLiteral("tray-menu-from-click"));
    tray.menu()->hide();
}

TEST_F(HomeWindowTest, TheOpenTrayMenuChangesItsRowsInPlaceAndMovesNoneUntilItCloses)
{
    run(QStringLiteral("Uploading 3 files"));
    TrayIcon tray(nullptr, &feed());
    QMenu *menu = tray.menu();
    menu->popup(QPoint(10, 10));
    ASSERT_TRUE(waitFor([&] { return menu->isVisible(); }));
    const QList<QAction *> shown = menu->actions();
    ASSERT_EQ(shown.at(3)->text(), QStringLiteral("Uploading 3 files"));
    menu->setActiveAction(shown.last());

    // A new status line: the same entries, the new text, the highlighted row kept.
    Access::assign(model(), Access::statusLine(model()), QStringLiteral("Uploading 2 files"),
                   &AppModel::statusLineChanged);
    EXPECT_EQ(menu->actions(), shown);
    EXPECT_EQ(shown.at(3)->text(), QStringLiteral("Uploading 2 files"));
    EXPECT_EQ(menu->activeAction(), shown.last());

    // All safe: the same row says so.
    Access::assign(model(), Access::statusLine(model()), AppModel::allSafeText, &AppModel::statusLineChanged);
    EXPECT_EQ(menu->actions(), shown);
    EXPECT_EQ(shown.at(3)->text(), AppModel::allSafeText);
    EXPECT_EQ(menu->activeAction(), shown.last());
    menu->hide();

    // Signed out while it is open: the drive's rows stay where they are until it closes, and do
    // nothing meanwhile.
    menu->popup(QPoint(10, 10));
    ASSERT_TRUE(waitFor([&] { return menu->isVisible(); }));
    const QList<QAction *> running = menu->actions();
    Access::setPhase(model(), Phase{Phase::needsSetup, {}});
    EXPECT_EQ(menu->actions(), running);
    EXPECT_FALSE(running.at(3)->isEnabled()) << "Search drive… would open a search of no drive";
    EXPECT_TRUE(running.last()->isEnabled()) << "Quit Ovra stays";
    menu->hide();
    EXPECT_TRUE(waitFor([&] { return entries(menu).contains(QStringLiteral("Set up Ovra…")); }));
}

TEST_F(HomeWindowTest, TheTrayMenuFollowsTheDriveAfterAPanelOpenedItWithoutClosingIt)
{
    run(AppModel::allSafeText);
    TrayIcon tray(nullptr, &feed());
    QMenu *menu = tray.menu();
    // A panel shows the menu itself: it says when it opens and may never say it closed.
    emit menu->aboutToShow();
    const QList<QAction *> before = menu->actions();
    QAction *quit = before.last();
    ASSERT_EQ(quit->text(), QStringLiteral("Quit Ovra"));

    // An upload: the status row tells it, and tells when all is safe again; every entry stays.
    Access::assign(model(), Access::statusLine(model()), QStringLiteral("Uploading 21 files — 1 min left"),
                   &AppModel::statusLineChanged);
    EXPECT_EQ(entries(menu).mid(0, 6),
              (QStringList{"Ovra 1.0.0 (off)", "Your files. Your space. (off)", "-",
                           "Uploading 21 files — 1 min left (off)", "-", "Search drive…"}));
    EXPECT_EQ(menu->actions(), before);
    Access::assign(model(), Access::statusLine(model()), AppModel::allSafeText, &AppModel::statusLineChanged);
    EXPECT_EQ(menu->actions(), before);
    EXPECT_EQ(before.at(3)->text(), AppModel::allSafeText);

    // Sign-out: the drive's rows go, the kept entries stay, and the panel's "Quit Ovra" still quits.
    Access::setPhase(model(), Phase{Phase::needsSetup, {}});
    EXPECT_EQ(
        entries(menu),
        (QStringList{"Ovra 1.0.0 (off)", "Your files. Your space. (off)", "-", "Set up Ovra…", "-", "Quit Ovra"}));
    EXPECT_EQ(menu->actions().first(), before.first());
    EXPECT_EQ(menu->actions().last(), quit);
    quit->trigger();
    ASSERT_TRUE(waitFor([&] { return !performed.empty(); }));
    EXPECT_EQ(performed, std::vector<Action>{Action::quit});
}

// A problem's long text is one short row of the tray menu, whole in that row's tooltip and in the
// home window, at every desktop font.
TEST_F(HomeWindowTest, ALongStatusIsShortInTheTrayMenuAndWholeInTheHomeWindow)
{
    const QString refused = QString::fromUtf8(FSKitMount::mountRefusedText)
                                .arg(QStringLiteral("user has no write access to mountpoint /home/ada/Mounts/Ovra"));
    Access::setSettings(model(), settings);
    Access::setPhase(model(), Phase::makeProblem(refused));
    Access::assign(model(), Access::statusLine(model()), refused, &AppModel::statusLineChanged);

    TrayIcon tray(nullptr, &feed());
    QAction *row = tray.menu()->actions().at(3);
    EXPECT_EQ(row->text(),
              QStringLiteral("Ovra couldn't show the drive in your file manager: the system refused the mount…"));
    EXPECT_EQ(row->toolTip(), refused);
    // The same row, once the text fits again.
    Access::assign(model(), Access::statusLine(model()), QStringLiteral("Starting…"), &AppModel::statusLineChanged);
    EXPECT_EQ(tray.menu()->actions().at(3), row);
    EXPECT_EQ(row->text(), QStringLiteral("Starting…"));
    EXPECT_EQ(row->toolTip(), QStringLiteral("Starting…"));
    Access::assign(model(), Access::statusLine(model()), refused, &AppModel::statusLineChanged);

    for (const int points : {9, 10, 11}) {
        TestSupport::ScopedAppFont font(points);
        HomeWindow window(&feed());
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        EXPECT_NE(window.entry(refused), nullptr) << points << " pt: the home window shows the text whole";
        TestSupport::checkFace(window, QStringLiteral("home-window-mount-refused-%1pt").arg(points));
    }
}

// The hint that the menu is here for want of a tray shows only while no tray shows the icon.
TEST_F(HomeWindowTest, TheHintShowsOnlyWithoutATray)
{
    run(AppModel::allSafeText);
    HomeWindow window(&feed());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_TRUE(window.hint()->isVisible()) << "until told, there is no tray";
    const int withHint = window.height();
    window.setTrayShown(true);
    QApplication::processEvents();
    EXPECT_FALSE(window.hint()->isVisible());
    EXPECT_LT(window.height(), withHint);
    TestSupport::saveScreenshot(window, QStringLiteral("home-window-with-tray"));
    window.setTrayShown(false);
    QApplication::processEvents();
    EXPECT_TRUE(window.hint()->isVisible());
    EXPECT_EQ(window.height(), withHint);
}
