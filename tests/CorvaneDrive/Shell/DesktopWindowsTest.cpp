// The windows on a desktop as a person has one (tests/support/desktop-session): a real window
// manager (xfwm4) and a panel along the top of the screen (xfce4-panel), the windows on the
// toolkit's X platform. Where each window stands is read from the X server, not from the toolkit,
// and keys come as the X server delivers them (xdotool).
#include "../../DriveCore/model/AppModelFixture.h"
#include "../Setup/SetupFixture.h"
#include "ShareWindowRig.h"

#include "CorvaneDrive/AlertLabel.h"
#include "CorvaneDrive/PlainCopyLabel.h"
#include "CorvaneDrive/Settings/ChangeKeysSheet.h"
#include "CorvaneDrive/Settings/KeptFilesPresenter.h"
#include "CorvaneDrive/Settings/KeptFilesSettings.h"
#include "CorvaneDrive/Settings/PassphraseSheet.h"
#include "CorvaneDrive/Settings/RecoveryKitSheet.h"
#include "CorvaneDrive/Settings/SettingsWindow.h"
#include "CorvaneDrive/Settings/SignOutSheet.h"
#include "CorvaneDrive/Setup/DoneView.h"
#include "CorvaneDrive/Setup/PassphraseView.h"
#include "CorvaneDrive/Setup/RecoveryKitView.h"
#include "CorvaneDrive/Setup/SetupFooter.h"
#include "CorvaneDrive/Setup/SetupStatusArea.h"
#include "CorvaneDrive/Setup/SetupWindow.h"
#include "CorvaneDrive/Setup/StorageView.h"
#include "CorvaneDrive/Setup/WelcomeView.h"
#include "CorvaneDrive/Shares/LinkRow.h"
#include "CorvaneDrive/Shares/SharedLinksWindow.h"
#include "CorvaneDrive/Shares/ShareDone.h"
#include "CorvaneDrive/Shares/ShareForm.h"
#include "CorvaneDrive/Shares/ShareFormPresenter.h"
#include "CorvaneDrive/Shares/ShareSetupView.h"
#include "CorvaneDrive/Shares/ShareWindow.h"
#include "CorvaneDrive/Shell/HomeWindow.h"
#include "CorvaneDrive/Shell/MenuBarLabel.h"
#include "CorvaneDrive/Shell/MenuFeed.h"
#include "CorvaneDrive/Shell/TrayIcon.h"
#include "CorvaneDrive/TopLevelWindow.h"
#include "CorvaneDrive/UiStyle.h"
#include "CorvaneDrive/Windows/ConflictWindow.h"
#include "CorvaneDrive/Windows/CopyAllWindow.h"
#include "CorvaneDrive/Windows/EmptyPanel.h"
#include "CorvaneDrive/Windows/UploadsWindow.h"
#include "DriveCore/engine/DriveLayout.h"
#include "DriveCore/model/CopyAllRun.h"
#include "DriveCore/mount/FSKitMount.h"
#include "DriveCore/services/CopyAllFiles.h"
#include "DriveCore/support/AppModelError.h"
#include "support/AccessibilityBus.h"
#include "support/BusMock.h"
#include "support/fake-engine/FakeEngine.h"
#include "support/Modal.h"
#include "support/QtPrinters.h"
#include "support/Screenshots.h"
#include "support/WindowChecks.h"
#include "support/XfcePanel.h"
#include "support/XSettings.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDBusConnection>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QScreen>
#include <QTest>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <gtest/gtest.h>

using namespace CorvaneDrive;
using namespace DriveCore;
using namespace std::chrono_literals;

namespace {

// What an X11 tool prints; none when it fails.
std::optional<QString> xTool(const QString &program, const QStringList &arguments)
{
    QProcess tool;
    tool.start(program, arguments);
    if (!tool.waitForFinished(10000) || tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0)
        return std::nullopt;
    return QString::fromUtf8(tool.readAllStandardOutput());
}

// The numbers of a CARDINAL property as xprop prints it ("NAME(CARDINAL) = 0, 30, 1024, 738").
QList<int> cardinals(const QString &xpropOutput)
{
    QList<int> numbers;
    const qsizetype equals = xpropOutput.indexOf(u'=');
    if (equals < 0)
        return numbers;
    for (const QString &piece : xpropOutput.mid(equals + 1).split(u',', Qt::SkipEmptyParts))
        numbers << piece.trimmed().toInt();
    return numbers;
}

// The area the window manager leaves to windows: the screen less the panel's edge.
QRect workArea()
{
    const QList<int> area = cardinals(
        xTool(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_WORKAREA")}).value_or(QString()));
    return area.size() >= 4 ? QRect(area[0], area[1], area[2], area[3]) : QRect();
}

// Whether the X server sends the keyboard to `window`: Qt may call it active a moment before.
bool hasXFocus(const QWidget &window)
{
    return xTool(QStringLiteral("xdotool"), {QStringLiteral("getwindowfocus")}).value_or(QString()).trimmed()
        == QString::number(window.winId());
}

// Where the X server shows `window` with the window manager's frame around it; empty while it
// is not shown or not yet framed.
QRect frameOnScreen(const QWidget &window)
{
    const QString id = QString::number(window.winId());
    const QString info = xTool(QStringLiteral("xwininfo"), {QStringLiteral("-id"), id}).value_or(QString());
    if (!info.contains(QStringLiteral("IsViewable")))
        return {};
    const auto field = [&](const QString &name) {
        const QRegularExpressionMatch match =
            QRegularExpression(QRegularExpression::escape(name) + QStringLiteral(":\\s*(-?\\d+)")).match(info);
        return match.hasMatch() ? std::optional(match.captured(1).toInt()) : std::nullopt;
    };
    const auto x = field(QStringLiteral("Absolute upper-left X")), y = field(QStringLiteral("Absolute upper-left Y")),
               width = field(QStringLiteral("Width")), height = field(QStringLiteral("Height"));
    const QList<int> extents =
        cardinals(xTool(QStringLiteral("xprop"), {QStringLiteral("-id"), id, QStringLiteral("_NET_FRAME_EXTENTS")})
                      .value_or(QString()));
    if (!x || !y || !width || !height || extents.size() != 4)
        return {};
    // Left, right, top, bottom.
    return QRect(*x, *y, *width, *height).adjusted(-extents[0], -extents[2], extents[1], extents[3]);
}

std::string describe(const QRect &rect)
{
    return QStringLiteral("%1,%2 %3x%4").arg(rect.x()).arg(rect.y()).arg(rect.width()).arg(rect.height()).toStdString();
}

// Close enough to count as centred: the toolkit places a window before the window manager has
// told it the frame's size.
constexpr int slack = 16;

bool centredOver(const QRect &frame, const QRect &over)
{
    return !frame.isEmpty() && std::abs(frame.center().x() - over.center().x()) <= slack
        && std::abs(frame.center().y() - over.center().y()) <= slack;
}

// A sheet over its window: inside it, about its middle (the toolkit puts a dialog a title bar's
// height above the middle of its parent's frame).
bool overItsWindow(const QRect &sheet, const QRect &window)
{
    constexpr int titleBar = 48;
    return !sheet.isEmpty() && window.contains(sheet) && std::abs(sheet.center().x() - window.center().x()) <= slack
        && std::abs(sheet.center().y() - window.center().y()) <= titleBar;
}

// Waits until the X server shows `window` framed where `holds` says; its frame then (or the last
// seen).
QRect awaitFrame(const QWidget &window, const std::function<bool(const QRect &)> &holds,
                 std::chrono::milliseconds limit = 20s)
{
    QRect frame;
    TestSupport::spinUntil(
        [&] {
            frame = frameOnScreen(window);
            return !frame.isEmpty() && holds(frame);
        },
        limit);
    return frame;
}

// Presses `keys` as a keyboard does, into the window that has the focus.
void press(const QString &keys)
{
    ASSERT_TRUE(xTool(QStringLiteral("xdotool"), {QStringLiteral("key"), keys}).has_value()) << keys.toStdString();
}

// The widgets the keyboard stops at, from the focused one, pressing `key` ("Tab" or "shift+Tab")
// as a keyboard does until the focus is back where it started.
QList<QWidget *> keyboardStops(const QString &key)
{
    QList<QWidget *> stops;
    QWidget *const start = QApplication::focusWidget();
    for (QWidget *at = start; at && stops.size() < 16;) {
        stops.append(at);
        press(key);
        if (!TestSupport::spinUntil([&] { return QApplication::focusWidget() != at; }, 10s)) {
            ADD_FAILURE() << key.toStdString() << " moved nothing";
            return stops;
        }
        at = QApplication::focusWidget();
        if (at == start)
            return stops;
    }
    ADD_FAILURE() << key.toStdString() << " never came back to where it started";
    return stops;
}

// The fonts every face is looked at: the desktop's own, 10 and 11 pt.
const int defaultFont = 0;
const QList<int> fonts{defaultFont, 10, 11};

// A picture's name for a face at a font.
QString atFont(const QString &face, int points)
{
    return face + u'-' + (points == defaultFont ? QStringLiteral("default") : QStringLiteral("%1pt").arg(points));
}

std::optional<TestSupport::ScopedAppFont> fontOf(int points)
{
    if (points == defaultFont)
        return std::nullopt;
    return std::optional<TestSupport::ScopedAppFont>(std::in_place, points);
}

// What a screen reader is told, while it lives: each event the accessibility bridge passes on,
// with the role and name of its object at that moment. The bridge is on: the desktop has its
// accessibility bus.
class Ear {
public:
    struct Heard {
        QAccessible::Event type;
        QAccessible::Role role;
        QString name;
    };

    Ear()
    {
        s_heard = &m_heard;
        s_previous = QAccessible::installUpdateHandler(&Ear::heard);
    }
    ~Ear()
    {
        QAccessible::installUpdateHandler(s_previous);
        s_heard = nullptr;
    }
    Ear(const Ear &) = delete;
    Ear &operator=(const Ear &) = delete;

    // The names of the events of `type`, in order.
    QStringList names(QAccessible::Event type) const
    {
        QStringList names;
        for (const Heard &each : m_heard)
            if (each.type == type)
                names << each.name;
        return names;
    }
    // The names alert lines had as they appeared.
    QStringList shownAlerts() const
    {
        QStringList names;
        for (const Heard &each : m_heard)
            if (each.type == QAccessible::ObjectShow && each.role == QAccessible::AlertMessage)
                names << each.name;
        return names;
    }
    // What was said to take the focus last.
    std::optional<Heard> lastFocus() const
    {
        for (auto each = m_heard.rbegin(); each != m_heard.rend(); ++each)
            if (each->type == QAccessible::Focus)
                return *each;
        return std::nullopt;
    }

private:
    static void heard(QAccessibleEvent *event)
    {
        if (!s_heard)
            return;
        if (QAccessibleInterface *object = event->accessibleInterface())
            *s_heard << Heard{event->type(), object->role(), object->text(QAccessible::Name)};
        // Passed on as without the ear, to the bus.
        QAccessible::installUpdateHandler(s_previous);
        QAccessible::updateAccessibility(event);
        QAccessible::installUpdateHandler(&Ear::heard);
    }

    static inline QList<Heard> *s_heard = nullptr;
    static inline QAccessible::UpdateHandler s_previous = nullptr;
    QList<Heard> m_heard;
};

// Brings `window` to the front with the keyboard's focus, as a click on it would.
bool activate(QWidget &window)
{
    window.raise();
    window.activateWindow();
    return TestSupport::spinUntil([&] { return window.isActiveWindow(); }, 20s);
}

// What a screen reader is told has the keyboard focus in `window`, read over the accessibility bus.
std::optional<TestSupport::Accessible> focusedThroughTheBus(TestSupport::AccessibilityBus &bus, const QWidget &window)
{
    const auto isFocused = [](const TestSupport::Accessible &object) {
        return object.has(TestSupport::Accessible::focused);
    };
    std::optional<TestSupport::Accessible> focused;
    TestSupport::spinUntil(
        [&] {
            const std::optional<TestSupport::Accessible> read =
                bus.window(QCoreApplication::applicationPid(), window.windowTitle());
            if (const TestSupport::Accessible *found = read ? read->find(isFocused) : nullptr)
                focused = *found;
            return focused.has_value();
        },
        20s);
    return focused;
}

// Whether a screen reader was told, from the bus's event `from` on, that a line reading `text`
// shows: how it reads an alert as it comes to show.
bool heardShowing(TestSupport::AccessibilityBus &bus, const QString &text, size_t from)
{
    return TestSupport::spinUntil(
        [&] {
            const std::vector<TestSupport::AccessibleEvent> &events = bus.events();
            for (size_t i = from; i < events.size(); ++i) {
                if (events[i].kind == QStringLiteral("object:state-changed:showing") && events[i].detail1 == 1
                    && bus.name(TestSupport::Accessible{.service = events[i].service, .path = events[i].path}) == text)
                    return true;
            }
            return false;
        },
        20s);
}

// An Uploads window's reads over the test's own rows and status line, with no queued line;
// `changed` draws the window again once it is open.
UploadsContext uploadsOver(const QList<UploadRow> &rows, const QString &status, std::function<void()> &changed)
{
    UploadsContext context;
    context.statusLine = [&] { return status; };
    context.uploads = [&] { return rows; };
    context.queuedSummary = [] { return std::optional<QString>(); };
    context.observe = [&](QObject *, std::function<void()> call) { changed = std::move(call); };
    return context;
}

class DesktopWindowsTest : public AppModelTest::ModelTest {
protected:
    void SetUp() override
    {
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "run under desktop-session";
        area = workArea();
        ASSERT_FALSE(area.isEmpty()) << "the window manager names no work area";
        ASSERT_GE(area.top(), TestSupport::XfcePanel::height) << "the panel's edge is not kept from windows";
        TopLevelWindow::announceRoles();
    }

    void launch() { launchOn(engine); }
    // The engine's count of files to upload, `count` until the test sets it; the model may ask
    // it after the test's end.
    std::shared_ptr<qint64> countedUploads(qint64 count)
    {
        const auto queued = std::make_shared<qint64>(count);
        hooks.pendingUploads = [queued](RCClient, CancelToken) -> QCoro::Task<qint64> { co_return *queued; };
        return queued;
    }

    QRect area;
    TestSupport::FakeEngine engine;
};

// Settings opens centred in the room below the panel, and every sheet over it: the first time,
// again after Settings was moved, and at a second opening.
TEST_F(DesktopWindowsTest, SettingsAndEverySheetOpenCentredBelowThePanel)
{
    launch();
    SettingsWindow window(model(), SettingsContext{});
    window.show();
    QRect frame = awaitFrame(window, [&](const QRect &shown) { return centredOver(shown, area); });
    EXPECT_TRUE(centredOver(frame, area)) << "Settings stands at " << describe(frame) << " in " << describe(area);

    const auto openSheets = [&](const char *when) {
        const QRect settings = frameOnScreen(window);
        for (const SettingsWindow::SheetKind kind :
             {SettingsWindow::SheetKind::recoveryKit, SettingsWindow::SheetKind::keys,
              SettingsWindow::SheetKind::addIPhone, SettingsWindow::SheetKind::signOut}) {
            SCOPED_TRACE(testing::Message() << when << ", sheet " << int(kind));
            window.setSheet(kind);
            QDialog *sheet = window.sheetDialog();
            ASSERT_TRUE(sheet);
            const QRect shown = awaitFrame(*sheet, [&](const QRect &at) { return overItsWindow(at, settings); });
            EXPECT_TRUE(overItsWindow(shown, settings))
                << "the sheet stands at " << describe(shown) << ", Settings at " << describe(settings);
            EXPECT_GE(shown.top(), area.top()) << "under the panel";
            TestSupport::saveScreenshot(*sheet, QStringLiteral("desktop-settings-sheet-%1").arg(int(kind)));
            window.setSheet(std::nullopt);
            ASSERT_TRUE(TestSupport::spinUntil([&] { return !window.sheetDialog(); }, 10s));
        }
    };
    ASSERT_NO_FATAL_FAILURE(openSheets("first opening"));

    // Moved by the window manager, as a person drags it.
    ASSERT_TRUE(xTool(QStringLiteral("xdotool"),
                      {QStringLiteral("windowmove"), QString::number(window.winId()), QStringLiteral("40"),
                       QStringLiteral("90")})
                    .has_value());
    frame = awaitFrame(window, [&](const QRect &shown) { return !centredOver(shown, area); });
    ASSERT_FALSE(centredOver(frame, area)) << "Settings did not move: " << describe(frame);
    ASSERT_TRUE(TestSupport::spinUntil([&] { return window.frameGeometry() == frame; }, 10s))
        << "the toolkit has not heard of the move: " << describe(window.frameGeometry());
    ASSERT_NO_FATAL_FAILURE(openSheets("moved"));

    // Opened again, it stands where it was left.
    window.close();
    ASSERT_TRUE(TestSupport::spinUntil([&] { return frameOnScreen(window).isEmpty(); }, 10s));
    window.show();
    const QRect again = awaitFrame(window, [&](const QRect &shown) { return shown.topLeft() == frame.topLeft(); });
    EXPECT_EQ(again.topLeft(), frame.topLeft()) << describe(again);
    ASSERT_NO_FATAL_FAILURE(openSheets("second opening"));
}

// A sheet that grows as its code shows stays over Settings: re-centred over it, not left hanging
// below it.
TEST_F(DesktopWindowsTest, ASheetThatGrowsStaysOverSettings)
{
    launch();
    SettingsWindow window(model(), SettingsContext{});
    window.show();
    const QRect settings = awaitFrame(window, [&](const QRect &shown) { return centredOver(shown, area); });
    ASSERT_TRUE(centredOver(settings, area)) << describe(settings);
    const auto over = [&](const QRect &sheet) {
        constexpr int titleBar = 48;
        return !sheet.isEmpty() && std::abs(sheet.center().x() - settings.center().x()) <= slack
            && std::abs(sheet.center().y() - settings.center().y()) <= titleBar && area.contains(sheet);
    };
    for (const SettingsWindow::SheetKind kind :
         {SettingsWindow::SheetKind::addIPhone, SettingsWindow::SheetKind::recoveryKit}) {
        SCOPED_TRACE(int(kind));
        window.setSheet(kind);
        auto *sheet = qobject_cast<PassphraseSheet *>(window.sheetDialog());
        ASSERT_TRUE(sheet);
        const QRect asking = awaitFrame(*sheet, over);
        ASSERT_TRUE(over(asking)) << "the sheet opened at " << describe(asking) << ", Settings at "
                                  << describe(settings);
        ASSERT_TRUE(QTest::qWaitForWindowActive(sheet));
        QTest::keyClicks(sheet->passphraseField(), passphrase);
        sheet->confirmButton()->click();
        const QRect grown = awaitFrame(
            *sheet, [&](const QRect &shown) { return shown.height() > asking.height() && over(shown); }, 60s);
        EXPECT_TRUE(grown.height() > asking.height() && over(grown))
            << "from " << describe(asking) << " the sheet went to " << describe(grown) << ", Settings at "
            << describe(settings);
        TestSupport::saveScreenshot(*sheet, QStringLiteral("desktop-settings-sheet-grown-%1").arg(int(kind)));
        window.setSheet(std::nullopt);
        ASSERT_TRUE(TestSupport::spinUntil([&] { return !window.sheetDialog(); }, 10s));
    }
}

// A screen reader walking the Uploads list hears each row's file and its line, not "list item"
// and nothing else.
TEST_F(DesktopWindowsTest, UploadsRowsAreReadOutWithTheirText)
{
    TestSupport::AccessibilityBus bus(qEnvironmentVariable("DISPLAY"));
    ASSERT_TRUE(bus.attach()) << bus.output().toStdString();
    const QList<UploadRow> rows{
        {.id = "Videos/holiday.mov",
         .name = "holiday.mov",
         .size = 734'000'000,
         .state = UploadRow::Uploading{.percent = 42, .etaSeconds = 61}},
        {.id = "slow-save.bin",
         .name = "slow-save.bin",
         .size = 1'000,
         .state = UploadRow::Problem{AppModel::cutByQuitText}},
    };
    UploadsContext context;
    context.statusLine = [] { return QStringLiteral("Uploading 5 files"); };
    context.uploads = [rows] { return rows; };
    context.queuedSummary = [] { return std::optional(QStringLiteral("3 more files waiting to upload")); };
    // It deletes itself on close.
    const QPointer<UploadsWindow> window = new UploadsWindow(std::move(context));
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.data()));

    const QStringList wanted{
        QStringLiteral("holiday.mov, 734 MB, 42% \u2014 2 min left"),
        QStringLiteral("slow-save.bin, 1 kB, Cut short when Ovra quit. Save it again."),
        QStringLiteral("3 more files waiting to upload"),
    };
    QStringList heard;
    QStringList everything;
    TestSupport::spinUntil(
        [&] {
            heard.clear();
            const std::optional<TestSupport::Accessible> read =
                bus.window(QCoreApplication::applicationPid(), UploadsPresenter::windowTitle);
            if (!read)
                return false;
            everything = read->names();
            const std::function<void(const TestSupport::Accessible &)> collect =
                [&](const TestSupport::Accessible &at) {
                    if (at.role == QStringLiteral("list item"))
                        heard << at.name;
                    for (const TestSupport::Accessible &child : at.children)
                        collect(child);
                };
            collect(*read);
            return heard == wanted;
        },
        30s);
    EXPECT_EQ(heard, wanted) << "heard " << heard.join(u'|').toStdString()
                             << "; everything: " << everything.join(u'|').toStdString();
    TestSupport::saveScreenshot(*window, QStringLiteral("desktop-uploads-rows"));
    window->close();
    EXPECT_TRUE(TestSupport::spinUntil([&] { return window.isNull(); }, 10s));
}

// A file the rescue could not place is named with where it is kept: the whole line shows at every
// font and at the window's narrowest, the path broken where it must be, and it copies as it
// reads. Under "Saving … to the drive…" the empty list has no "safe" tick.
TEST_F(DesktopWindowsTest, UploadsShowsWhereAFileIsKeptWholeAndCopiesIt)
{
    const QString keptAt =
        QStringLiteral("/home/person/.local/share/CorvaneDrive/Set Aside/"
                       "2026-12-13T09.38.52/Holiday Videos/2026/Beach day with the whole family.mov");
    const QString line = AppModel::notRescuedText.arg(AppModel::folderIsFileText, keptAt);
    QList<UploadRow> rows{{.id = "Holiday Videos/2026/Beach day with the whole family.mov",
                           .name = "Holiday Videos/2026/Beach day with the whole family.mov",
                           .size = 734'000'000,
                           .state = UploadRow::Problem{line}}};
    QString status = AppModel::uploadProblemText;
    std::function<void()> changed;
    const UploadsContext context = uploadsOver(rows, status, changed);

    for (const int points : {9, 10, 11}) {
        SCOPED_TRACE(points);
        TestSupport::ScopedAppFont font(points);
        const QPointer<UploadsWindow> window = new UploadsWindow(context);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.data()));
        for (const int width : {UploadsPresenter::defaultWidth, UploadsPresenter::minimumWidth}) {
            window->resize(width, UploadsPresenter::defaultHeight);
            ASSERT_TRUE(TestSupport::spinUntil([&] { return window->width() == width; }, 10s));
            auto *detail = qobject_cast<PlainCopyLabel *>(window->rowView(0)->detailLabel());
            ASSERT_TRUE(detail);
            EXPECT_EQ(detail->plainText(), line);
            // Every line of it inside the row, none past its edge.
            TestSupport::checkFace(*window, QStringLiteral("desktop-uploads-kept-at-%1pt-%2").arg(points).arg(width));
            EXPECT_LE(detail->mapTo(window->list()->viewport(), detail->rect().bottomLeft()).y(),
                      window->list()->visualItemRect(window->list()->item(0)).bottom() + 1)
                << "the line runs below its row";
        }
        window->close();
        ASSERT_TRUE(TestSupport::spinUntil([&] { return window.isNull(); }, 10s));
    }

    // Selected and copied with the keyboard, as a person takes the path to a terminal.
    const QPointer<UploadsWindow> window = new UploadsWindow(context);
    window->show();
    ASSERT_TRUE(activate(*window));
    QLabel *detail = window->rowView(0)->detailLabel();
    EXPECT_TRUE(detail->textInteractionFlags().testFlag(Qt::TextSelectableByKeyboard));
    for (int tabs = 0; tabs < 6 && !detail->hasFocus(); ++tabs) {
        const QWidget *before = QApplication::focusWidget();
        ASSERT_NO_FATAL_FAILURE(press(QStringLiteral("Tab")));
        ASSERT_TRUE(TestSupport::spinUntil([&] { return QApplication::focusWidget() != before; }, 10s))
            << "Tab moved nothing";
    }
    ASSERT_TRUE(detail->hasFocus()) << "Tab never reaches the line";
    QGuiApplication::clipboard()->clear();
    ASSERT_NO_FATAL_FAILURE(press(QStringLiteral("ctrl+a")));
    ASSERT_TRUE(TestSupport::spinUntil([&] { return detail->hasSelectedText(); }, 10s));
    // The list is drawn again at every refresh; the selection stays.
    changed();
    EXPECT_TRUE(detail->hasSelectedText()) << "a refresh dropped the selection";
    ASSERT_NO_FATAL_FAILURE(press(QStringLiteral("ctrl+c")));
    EXPECT_TRUE(TestSupport::spinUntil([&] { return QGuiApplication::clipboard()->text() == line; }, 10s))
        << QGuiApplication::clipboard()->text().toStdString();

    // Nothing uploading while a file is still being written: no tick under that.
    rows.clear();
    status = AppModel::savingOneText.arg(QStringLiteral("Film.mov"));
    changed();
    EXPECT_TRUE(window->emptyPanel()->isVisible());
    const auto tickShown = [&] {
        for (const QLabel *label : window->emptyPanel()->findChildren<QLabel *>())
            if (label->isVisible() && !label->pixmap().isNull())
                return true;
        return false;
    };
    EXPECT_FALSE(tickShown()) << "a tick under " << status.toStdString();
    TestSupport::saveScreenshot(*window, QStringLiteral("desktop-uploads-saving"));
    status = AppModel::allSafeText;
    changed();
    EXPECT_TRUE(tickShown()) << "no tick under " << status.toStdString();
    TestSupport::saveScreenshot(*window, QStringLiteral("desktop-uploads-all-safe"));
    window->close();
    EXPECT_TRUE(TestSupport::spinUntil([&] { return window.isNull(); }, 10s));
}

// A row that arrives while Uploads is open, as the rescue's finding does some seconds after a
// start, is as tall as its lines at once: no resize or reopening is needed to read it whole.
TEST_F(DesktopWindowsTest, AnUploadsRowThatArrivesWhileTheWindowIsOpenIsWhole)
{
    const QString line =
        AppModel::notRescuedText.arg(AppModel::folderIsFileText,
                                     QStringLiteral("/home/person/.local/share/CorvaneDrive/Set Aside/"
                                                    "2026-12-13T09.38.52/Holiday Videos/Beach day.mov"));
    QList<UploadRow> rows;
    QString status;
    std::function<void()> changed;
    const UploadsContext context = uploadsOver(rows, status, changed);

    for (const int points : {9, 11}) {
        SCOPED_TRACE(points);
        TestSupport::ScopedAppFont font(points);
        rows.clear();
        status = AppModel::checkingText;
        const QPointer<UploadsWindow> window = new UploadsWindow(context);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.data()));
        ASSERT_TRUE(TestSupport::spinUntil([&] { return window->emptyPanel()->isVisible(); }, 10s));

        rows = {{.id = "Holiday Videos/Beach day.mov",
                 .name = "Beach day.mov",
                 .size = 734'000'000,
                 .state = UploadRow::Problem{line}}};
        status = AppModel::uploadProblemText;
        changed();
        TestSupport::checkFace(*window, QStringLiteral("desktop-uploads-row-arrives-%1pt").arg(points));
        const QLabel *detail = window->rowView(0)->detailLabel();
        EXPECT_GE(detail->height() + 1, detail->heightForWidth(detail->width())) << "the line is cut";
        EXPECT_LE(detail->mapTo(window->list()->viewport(), detail->rect().bottomLeft()).y(),
                  window->list()->visualItemRect(window->list()->item(0)).bottom() + 1)
            << "the line runs below its row";
        window->close();
        ASSERT_TRUE(TestSupport::spinUntil([&] { return window.isNull(); }, 10s));
    }
}

// A folder typed into the dialog's field and taken with Return leaves the keyboard in "Copy all my
// files", on "Start Copying", its next step: keys reach it and a screen reader finds it focused.
TEST_F(DesktopWindowsTest, CopyAllKeepsTheKeyboardAfterAFolderIsTypedIntoTheDialog)
{
    launch();
    TopLevelWindow::pressButtonsWithReturn();
    TestSupport::AccessibilityBus bus(qEnvironmentVariable("DISPLAY"));
    ASSERT_TRUE(bus.attach()) << "no accessibility bus on the desktop";
    const QPointer<CopyAllWindow> window = new CopyAllWindow(model());
    window->show();
    ASSERT_TRUE(activate(*window)) << "the window did not take the focus";
    // It failed most times, not every time (when the field's completions were up): a few tries.
    for (int attempt = 1; attempt <= 4; ++attempt) {
        SCOPED_TRACE(attempt);
        const QString folder = home.path() + QStringLiteral("/Copies %1").arg(attempt);
        ASSERT_TRUE(QDir().mkpath(folder));
        window->chooseButton()->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(TestSupport::spinUntil([&] { return window->chooseButton()->hasFocus(); }, 10s));
        // The dialog blocks the key's press until it closes: it is answered from inside, as a
        // person types into it.
        QString typed;
        bool closed = false;
        TestSupport::onNextModal<QFileDialog>(
            [&](QFileDialog &dialog) {
                const auto field = [] { return qobject_cast<QLineEdit *>(QApplication::focusWidget()); };
                if (!TestSupport::spinUntil([&] { return dialog.isActiveWindow() && field(); }, 20s)
                    || !xTool(QStringLiteral("xdotool"), {QStringLiteral("type"), folder}))
                    return;
                TestSupport::spinUntil([&] { return field() && field()->text() == folder; }, 20s);
                typed = field() ? field()->text() : QString();
                if (typed != folder
                    || !xTool(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Return")}))
                    return;
                closed = TestSupport::spinUntil([&] { return !dialog.isVisible(); }, 20s);
            },
            30s);
        ASSERT_NO_FATAL_FAILURE(press(QStringLiteral("Return")));
        ASSERT_TRUE(TestSupport::spinUntil([&] { return closed || !typed.isEmpty(); }, 60s))
            << "the dialog did not open with its field focused";
        ASSERT_EQ(typed, folder) << "the folder was not typed into the dialog's field";
        ASSERT_TRUE(closed) << "Return did not close the dialog";
        ASSERT_TRUE(TestSupport::spinUntil([&] { return window->presenter().destination() == folder; }, 20s))
            << "the folder was not chosen";
        ASSERT_TRUE(TestSupport::spinUntil([&] { return !QApplication::activeModalWidget(); }, 20s));
        EXPECT_TRUE(
            TestSupport::spinUntil([&] { return window->isActiveWindow() && window->startButton()->hasFocus(); }, 20s))
            << "the focus is on "
            << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className() : "nothing");
        const std::optional<TestSupport::Accessible> said = focusedThroughTheBus(bus, *window);
        ASSERT_TRUE(said) << "a screen reader finds nothing focused";
        EXPECT_EQ(said->name, CopyAllPresenter::startTitle);
        // Keys reach the window: Shift+Tab goes back to "Choose Folder…".
        ASSERT_NO_FATAL_FAILURE(press(QStringLiteral("shift+Tab")));
        EXPECT_TRUE(TestSupport::spinUntil([&] { return !window->startButton()->hasFocus(); }, 10s))
            << "Shift+Tab did nothing";
        TestSupport::saveScreenshot(*window, QStringLiteral("desktop-copy-all-folder-typed"));
    }
    EXPECT_FALSE(model().copyAllRun().isRunning()) << "a copy started";
    window->close();
    EXPECT_TRUE(TestSupport::spinUntil([&] { return window.isNull(); }, 10s));
}

// The end of a copy is read out as it shows, "Done. …" or why it failed, without taking the focus
// from where the person left it; a failure naming a long path shows whole.
TEST_F(DesktopWindowsTest, CopyAllReadsItsResultOut)
{
    ASSERT_TRUE(TestSupport::spinUntil([] { return QAccessible::isActive(); }, 20s)) << "no accessibility bridge";
    const QString failure =
        CopyAllFiles::cannotWriteText(home.path() + QStringLiteral("/Ovra files/Holiday Videos/2026"), EACCES);
    bool fails = false;
    CopyAllRun run([&](QString, std::function<void(const CopyProgress &)>, CancelToken) -> QCoro::Task<> {
        if (fails)
            throw AppModelError(failure);
        co_return;
    });
    CopyAllContext context;
    context.run = &run;
    context.driveSize = []() -> QCoro::Task<qint64> { co_return 0; };
    const QPointer<CopyAllWindow> window = new CopyAllWindow(std::move(context));
    window->show();
    ASSERT_TRUE(activate(*window)) << "the window did not take the focus";
    window->presenter().choose(home.path());
    for (const int points : fonts) {
        const auto font = fontOf(points);
        for (const bool failing : {false, true}) {
            SCOPED_TRACE(testing::Message() << (failing ? "failed" : "done") << ", font " << points);
            fails = failing;
            Ear ear;
            window->startButton()->setFocus(Qt::TabFocusReason);
            ASSERT_TRUE(TestSupport::spinUntil([&] { return window->startButton()->hasFocus(); }, 10s));
            ASSERT_NO_FATAL_FAILURE(press(QStringLiteral("Return")));
            const QString result = failing ? failure : CopyAllPresenter::doneText;
            EXPECT_TRUE(TestSupport::spinUntil([&] { return ear.names(QAccessible::Alert).contains(result); }, 20s))
                << "heard: " << ear.names(QAccessible::Alert).join(u'|').toStdString();
            TestSupport::checkFace(
                *window, atFont(QStringLiteral("desktop-copy-all-%1").arg(failing ? "failed" : "done"), points));
        }
    }
    window->close();
    EXPECT_TRUE(TestSupport::spinUntil([&] { return window.isNull(); }, 10s));
}

// A screen reader reads the Kept list's columns by their names and every cell of a row, the
// status of an item kept whole too ("Available offline").
TEST_F(DesktopWindowsTest, KeptListColumnsAndCellsAreNamed)
{
    launch();
    TestSupport::AccessibilityBus bus(qEnvironmentVariable("DISPLAY"));
    ASSERT_TRUE(bus.attach()) << "no accessibility bus on the desktop";
    pinsReply.pins = {
        {.path = "Docs/report.pdf", .files = 1, .filesDone = 1, .bytes = 1200, .bytesDone = 1200, .state = "done"},
        {.path = "Photos", .isDir = true, .files = 3, .bytes = 3000, .bytesDone = 1000, .state = "downloading"},
    };
    finish(model().refresh());
    SettingsWindow window(model(), SettingsContext{});
    window.show();
    window.setTab(SettingsWindow::Tab::kept);
    ASSERT_TRUE(TestSupport::spinUntil([&] { return window.keptTab()->list()->topLevelItemCount() == 2; }, 20s));
    QStringList headers;
    QStringList cells;
    QStringList everything;
    const QStringList wantedHeaders{QStringLiteral("Name"), QStringLiteral("Status"), QStringLiteral("Size")};
    TestSupport::spinUntil(
        [&] {
            headers.clear();
            cells.clear();
            everything.clear();
            const std::optional<TestSupport::Accessible> read =
                bus.window(QCoreApplication::applicationPid(), window.windowTitle());
            const TestSupport::Accessible *list = read ? read->find([](const TestSupport::Accessible &at) {
                return at.name == KeptFilesPresenter::title
                    && (at.role.startsWith(QStringLiteral("tree")) || at.role == QStringLiteral("table"));
            })
                                                       : nullptr;
            if (!list)
                return false;
            for (const TestSupport::Accessible &each : bus.everythingBelow(*list)) {
                everything << each.role + QStringLiteral(": ") + each.name;
                if (each.role == QStringLiteral("column header"))
                    headers << each.name;
                else if (each.role == QStringLiteral("table cell") || each.role == QStringLiteral("tree item"))
                    cells << each.name;
            }
            return headers == wantedHeaders && cells.size() == 6;
        },
        30s);
    EXPECT_EQ(headers, wantedHeaders) << everything.join(u'|').toStdString();
    cells.sort();
    EXPECT_EQ(
        cells,
        (QStringList{QStringLiteral("1 kB"), QStringLiteral("1 kB downloaded"), QStringLiteral("3 kB"),
                     QStringLiteral("Available offline"), QStringLiteral("Photos"), QStringLiteral("report.pdf")}))
        << everything.join(u'|').toStdString();
    TestSupport::saveScreenshot(window, QStringLiteral("desktop-settings-kept"));
}

// A failed check's message is in place when its line appears, so a screen reader never reads an
// empty alert; and "Generate One for Me", which answers the length check, takes its message away.
TEST_F(DesktopWindowsTest, SetupChecksShowTheirMessageWholeAndGeneratingClearsIt)
{
    TopLevelWindow::pressButtonsWithReturn();
    TestSupport::AccessibilityBus bus(qEnvironmentVariable("DISPLAY"));
    ASSERT_TRUE(bus.attach()) << "no accessibility bus on the desktop";
    const auto connection = std::make_shared<SetupFixture::FakeConnection>();
    SetupContext context;
    context.makeSetupState = [connection] { return std::make_unique<SetupState>(SetupFixture::deps(connection)); };
    SetupWindow window(context);
    window.show();
    ASSERT_TRUE(activate(window));
    SetupState *state = window.setup();
    ASSERT_TRUE(state);
    state->chooseNewDrive();
    SetupFixture::fillKeys(*state);
    {
        // The storage check's failure replaces its "Checking…" line in a status area already shown.
        Ear ear;
        connection->storage = DriveCore::ConnectionError{DriveCore::ConnectionError::other, QStringLiteral("HTTP 500")};
        connection->hold = true;
        QCoro::Task<> checking = state->next();
        ASSERT_TRUE(TestSupport::spinUntil([&] { return window.statusArea()->busyLabel()->isVisible(); }, 20s));
        connection->release();
        finish(std::move(checking), 60s);
        ASSERT_TRUE(state->error());
        EXPECT_TRUE(ear.shownAlerts().contains(state->error()->text) && !ear.shownAlerts().contains(QString()))
            << "alerts appeared as: " << ear.shownAlerts().join(u'|').toStdString();
        connection->storage.reset();
    }
    finish(state->next(), 60s);
    ASSERT_EQ(window.shownScreen(), SetupFlowPresenter::Screen::newPassphrase);
    auto *view = qobject_cast<PassphraseView *>(window.screen());
    ASSERT_TRUE(view);
    const QString tooShort = SetupState::shortPassphraseText;
    // Whether the window shows the message to a screen reader.
    QStringList everything;
    const auto alertShown = [&](const QString &text) {
        const std::optional<TestSupport::Accessible> read =
            bus.window(QCoreApplication::applicationPid(), window.windowTitle());
        everything = read ? read->names() : QStringList();
        const TestSupport::Accessible *alert = read ? read->find([&](const TestSupport::Accessible &at) {
            return at.role.startsWith(QStringLiteral("alert")) && at.name == text;
        })
                                                    : nullptr;
        return alert && alert->has(TestSupport::Accessible::showing);
    };

    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        Ear ear;
        view->passphraseField()->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(TestSupport::spinUntil([&] { return view->passphraseField()->hasFocus(); }, 10s));
        ASSERT_NO_FATAL_FAILURE(press(QStringLiteral("Return")));
        ASSERT_TRUE(TestSupport::spinUntil(
            [&] { return state->error() && state->error()->text == tooShort && !state->isBusy(); }, 30s))
            << "Continue did not check the passphrase";
        ASSERT_TRUE(TestSupport::spinUntil([&] { return alertShown(tooShort); }, 20s))
            << "a screen reader finds no alert saying " << tooShort.toStdString() << " in "
            << everything.join(u'|').toStdString();
        EXPECT_FALSE(ear.shownAlerts().contains(QString()))
            << "an alert appeared empty: " << ear.shownAlerts().join(u'|').toStdString();
        EXPECT_TRUE(ear.names(QAccessible::Alert).contains(tooShort))
            << "read out: " << ear.names(QAccessible::Alert).join(u'|').toStdString();
        TestSupport::saveScreenshot(window, QStringLiteral("desktop-setup-passphrase-too-short"));

        view->generateButton()->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(TestSupport::spinUntil([&] { return view->generateButton()->hasFocus(); }, 10s));
        ASSERT_NO_FATAL_FAILURE(press(QStringLiteral("space")));
        ASSERT_TRUE(TestSupport::spinUntil([&] { return !state->passphrase().isEmpty(); }, 10s));
        EXPECT_TRUE(TestSupport::spinUntil([&] { return !window.statusArea()->errorLabel()->isVisible(); }, 10s))
            << "the message stayed on screen";
        EXPECT_TRUE(TestSupport::spinUntil([&] { return !alertShown(tooShort); }, 20s))
            << "a screen reader still finds the message";
        TestSupport::saveScreenshot(window, QStringLiteral("desktop-setup-passphrase-generated"));
        // Emptied again for the next round.
        state->setPassphrase({});
        state->setConfirmPassphrase({});
    }
}

// The setup window opens centred, at every opening where it was left, however much it grew as
// it first showed.
TEST_F(DesktopWindowsTest, SetupOpensCentredBelowThePanel)
{
    SetupContext context;
    context.makeSetupState = [this] { return model().makeSetupState(); };
    SetupWindow window(std::move(context));
    window.show();
    const QRect frame = awaitFrame(window, [&](const QRect &shown) { return centredOver(shown, area); });
    EXPECT_TRUE(centredOver(frame, area)) << "setup stands at " << describe(frame) << " in " << describe(area);
    TestSupport::saveScreenshot(window, QStringLiteral("desktop-setup"));

    window.close();
    ASSERT_TRUE(TestSupport::spinUntil([&] { return frameOnScreen(window).isEmpty(); }, 10s));
    window.show();
    const QRect again = awaitFrame(window, [&](const QRect &shown) { return shown.topLeft() == frame.topLeft(); });
    EXPECT_EQ(again.topLeft(), frame.topLeft()) << describe(again);
}

// A window taller than the room below the panel keeps its title bar in reach; one that grows
// past the bottom once shown moves up inside the room.
TEST_F(DesktopWindowsTest, AWindowTooTallOrGrowingStaysBelowThePanel)
{
    const auto tallWindow = [](int lines) {
        auto window = std::make_unique<QWidget>();
        auto *column = new QVBoxLayout(window.get());
        auto *text = new QLabel(QStringList(lines, QStringLiteral("A line of the window")).join(u'\n'));
        column->addWidget(text);
        TopLevelWindow::fitToContent(window.get(), 300);
        return std::pair(std::move(window), text);
    };
    const int lineHeight = QFontMetrics(QApplication::font()).lineSpacing();

    auto [tooTall, tooTallText] = tallWindow(area.height() / lineHeight + 10);
    tooTall->setWindowTitle(QStringLiteral("Too tall"));
    tooTall->show();
    TopLevelWindow::centre(tooTall.get());
    const QRect tall = awaitFrame(*tooTall, [&](const QRect &shown) { return shown.top() == area.top(); });
    EXPECT_EQ(tall.top(), area.top()) << "the title bar is out of reach: " << describe(tall);
    tooTall.reset();

    auto [growing, growingText] = tallWindow(3);
    growing->setWindowTitle(QStringLiteral("Growing"));
    growing->show();
    TopLevelWindow::centre(growing.get());
    const QRect small = awaitFrame(*growing, [&](const QRect &shown) { return centredOver(shown, area); });
    ASSERT_TRUE(centredOver(small, area)) << describe(small);
    growingText->setText(QStringList(area.height() / lineHeight / 2 + 5, QStringLiteral("More")).join(u'\n'));
    const QRect grown = awaitFrame(*growing, [&](const QRect &shown) {
        return shown.height() > small.height() && shown.bottom() <= area.bottom() && shown.top() >= area.top();
    });
    EXPECT_TRUE(grown.height() > small.height() && grown.bottom() <= area.bottom() && grown.top() >= area.top())
        << "grown to " << describe(grown) << " in " << describe(area);
}

// Escape with the "Sort by" list open closes the list, and only the list.
TEST_F(DesktopWindowsTest, EscapeClosesAnOpenDropDownOnly)
{
    launch();
    SettingsWindow window(model(), SettingsContext{});
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    window.setTab(SettingsWindow::Tab::kept);
    QComboBox *sort = window.keptTab()->sortPicker();
    sort->setFocus();
    ASSERT_TRUE(TestSupport::spinUntil([&] { return sort->hasFocus(); }, 10s));
    ASSERT_NO_FATAL_FAILURE(press(QStringLiteral("alt+Down")));
    ASSERT_TRUE(TestSupport::spinUntil([&] { return sort->view()->isVisible(); }, 10s)) << "the list did not open";
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sort->view()->window()));
    ASSERT_NO_FATAL_FAILURE(press(QStringLiteral("Escape")));
    ASSERT_TRUE(TestSupport::spinUntil([&] { return !sort->view()->isVisible(); }, 10s)) << "the list stayed open";
    // Everything the key set off has run once the window is active again.
    ASSERT_TRUE(TestSupport::spinUntil([&] { return !window.isVisible() || window.isActiveWindow(); }, 10s));
    TestSupport::settle();
    EXPECT_TRUE(window.isVisible()) << "Escape closed Settings with the list";

    ASSERT_NO_FATAL_FAILURE(press(QStringLiteral("Escape")));
    EXPECT_TRUE(TestSupport::spinUntil([&] { return !window.isVisible(); }, 10s)) << "the next Escape closes Settings";
}

// The Sign Out sheet's result is read out as it shows; the focus goes from the hidden "Sign Out"
// to Close, which Return presses.
TEST_F(DesktopWindowsTest, TheSignOutResultIsReadOutAndReturnPressesClose)
{
    launch();
    // The bridge connects to the desktop's accessibility bus as the application starts.
    ASSERT_TRUE(TestSupport::spinUntil([] { return QAccessible::isActive(); }, 20s)) << "no accessibility bridge";
    SettingsWindow window(model(), SettingsContext{});
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    const QRect settings = awaitFrame(window, [&](const QRect &shown) { return centredOver(shown, area); });
    window.setSheet(SettingsWindow::SheetKind::signOut);
    auto *sheet = qobject_cast<SignOutSheet *>(window.sheetDialog());
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(QTest::qWaitForWindowActive(sheet));
    Ear ear;
    QPushButton *signOut = sheet->button(SignOutPresenter::Button::signOut);
    signOut->setFocus();
    ASSERT_TRUE(TestSupport::spinUntil([&] { return signOut->hasFocus(); }, 10s));
    ASSERT_NO_FATAL_FAILURE(press(QStringLiteral("space")));
    const QRect asking = awaitFrame(*sheet, [&](const QRect &shown) { return overItsWindow(shown, settings); });
    ASSERT_TRUE(overItsWindow(asking, settings)) << describe(asking) << " over " << describe(settings);
    ASSERT_TRUE(waitFor(
        [&] {
            sleeps.release(AppModel::signOutPause);
            return sheet->state().lastStep().has_value() && !sheet->state().running();
        },
        60s));
    const QString result = QStringLiteral("Signed out. Your files are safe in the cloud.");
    ASSERT_EQ(sheet->stepLine()->alertText(), result);
    const QStringList alerts = ear.names(QAccessible::Alert);
    EXPECT_TRUE(alerts.contains(result)) << "heard: " << alerts.join(u'|').toStdString();
    QPushButton *close = sheet->button(SignOutPresenter::Button::close);
    EXPECT_EQ(QApplication::focusWidget(), close)
        << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className() : "nothing");
    TestSupport::saveScreenshot(*sheet, QStringLiteral("desktop-sign-out-result"));
    // Signed out, Settings shrinks to its smaller face behind the sheet, about its middle: the
    // sheet stays where it was, over it, rather than following a corner.
    const QRect shrunk = awaitFrame(
        window, [&](const QRect &shown) { return shown.height() < settings.height() && centredOver(shown, settings); });
    EXPECT_TRUE(shrunk.height() < settings.height() && centredOver(shrunk, settings))
        << "Settings went from " << describe(settings) << " to " << describe(shrunk);
    const QRect told = awaitFrame(*sheet, [&](const QRect &shown) {
        return shown.height() > asking.height() && overItsWindow(shown, shrunk) && centredOver(shown, asking);
    });
    EXPECT_TRUE(overItsWindow(told, shrunk) && centredOver(told, asking))
        << "the sheet went from " << describe(asking) << " to " << describe(told) << ", Settings at "
        << describe(shrunk);
    const QPointer<QDialog> shown(sheet);
    ASSERT_NO_FATAL_FAILURE(press(QStringLiteral("Return")));
    EXPECT_TRUE(TestSupport::spinUntil([&] { return !shown || !shown->isVisible(); }, 10s))
        << "Return left the sheet open";
}

// "Sign Out Anyway" asks its question over the sheet; however the question closes, the keyboard
// is the sheet's again (the window manager would hand it to Settings, which the sheet blocks), and
// Escape there cancels the sign-out while it waits. The question names what a forced stop loses:
// files not uploaded, or a file still being saved.
// Opens the window's sign-out sheet and presses Sign Out from the keyboard; returns once the run
// waits and offers Sign Out Anyway.
void startSignOut(SettingsWindow &window, QPointer<SignOutSheet> &sheet)
{
    window.setSheet(SettingsWindow::SheetKind::signOut);
    sheet = qobject_cast<SignOutSheet *>(window.sheetDialog());
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(QTest::qWaitForWindowActive(sheet));
    QPushButton *signOut = sheet->button(SignOutPresenter::Button::signOut);
    signOut->setFocus();
    ASSERT_TRUE(TestSupport::spinUntil([&] { return signOut->hasFocus(); }, 10s));
    ASSERT_NO_FATAL_FAILURE(press(QStringLiteral("space")));
    QPushButton *anyway = sheet->button(SignOutPresenter::Button::signOutAnyway);
    ASSERT_TRUE(TestSupport::spinUntil([&] { return sheet->state().running() && anyway->isVisible(); }, 30s));
}

// Presses the waiting sheet's Sign Out Anyway from the keyboard; its question, once active.
void signOutAnyway(SignOutSheet &sheet, QPointer<QMessageBox> &question)
{
    QPushButton *anyway = sheet.button(SignOutPresenter::Button::signOutAnyway);
    anyway->setFocus();
    ASSERT_TRUE(TestSupport::spinUntil([&] { return anyway->hasFocus(); }, 10s));
    ASSERT_NO_FATAL_FAILURE(press(QStringLiteral("space")));
    ASSERT_TRUE(TestSupport::spinUntil([&] { return sheet.forceQuestion() != nullptr; }, 10s));
    question = sheet.forceQuestion();
    ASSERT_TRUE(QTest::qWaitForWindowActive(question));
}

TEST_F(DesktopWindowsTest, TheSignOutSheetKeepsTheKeyboardAfterItsQuestionAndEscapeCancelsTheWait)
{
    const std::shared_ptr<qint64> queued = countedUploads(0);
    launch();
    SettingsWindow window(model(), SettingsContext{});
    window.show();
    ASSERT_TRUE(activate(window));
    const struct {
        const char *name;
        qint64 queued, writing;
        const char *closeKey; // the question's, as xdotool names it
        QString question, confirm;
    } cases[] = {
        {"uploads waiting, Escape", 1, 0, "Escape", "1 file hasn't uploaded yet.", "Delete Them and Sign Out"},
        {"uploads waiting, Cancel", 1, 0, "Return", "1 file hasn't uploaded yet.", "Delete Them and Sign Out"},
        {"a file being saved, Escape", 0, 1, "Escape", "1 file is still being saved to the drive.", "Sign Out Anyway"},
        {"a file being saved, Cancel", 0, 1, "Return", "1 file is still being saved to the drive.", "Sign Out Anyway"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        *queued = c.queued;
        supervisor->setWriting(c.writing);
        window.setSheet(std::nullopt);
        ASSERT_TRUE(TestSupport::spinUntil([&] { return !window.sheetDialog(); }, 10s));
        QPointer<SignOutSheet> sheet;
        ASSERT_NO_FATAL_FAILURE(startSignOut(window, sheet));
        QPointer<QMessageBox> question;
        ASSERT_NO_FATAL_FAILURE(signOutAnyway(*sheet, question));
        EXPECT_EQ(question->text(), c.question);
        QStringList answers;
        for (QAbstractButton *answer : question->buttons())
            answers << answer->text();
        EXPECT_TRUE(answers.contains(c.confirm)) << answers.join(u'|').toStdString();
        ASSERT_NO_FATAL_FAILURE(press(QString::fromLatin1(c.closeKey)));
        ASSERT_TRUE(TestSupport::spinUntil([&] { return !question; }, 10s)) << "the question stayed";

        // The keyboard is the sheet's: Tab moves in it, and Escape cancels the wait.
        ASSERT_TRUE(TestSupport::spinUntil(
            [&] {
                return sheet->isActiveWindow() && QApplication::focusWidget()
                    && QApplication::focusWidget()->window() == sheet && hasXFocus(*sheet);
            },
            20s))
            << "active: "
            << (QApplication::activeWindow() ? QApplication::activeWindow()->windowTitle().toStdString()
                                             : std::string("nothing"));
        QWidget *focused = QApplication::focusWidget();
        ASSERT_NO_FATAL_FAILURE(press(QStringLiteral("Tab")));
        EXPECT_TRUE(TestSupport::spinUntil(
            [&] {
                const QWidget *now = QApplication::focusWidget();
                return now && now != focused && now->window() == sheet;
            },
            10s))
            << "Tab did nothing";
        EXPECT_TRUE(sheet->state().running()) << "the question's answer forced the sign-out";
        ASSERT_NO_FATAL_FAILURE(press(QStringLiteral("Escape")));
        ASSERT_TRUE(waitFor(
            [&] {
                sleeps.release(AppModel::signOutPause);
                return !sheet->state().running();
            },
            30s))
            << "Escape did not cancel the wait";
        EXPECT_EQ(sheet->state().lastStep(), SignOutStep{SignOutStep::cancelled});
        EXPECT_TRUE(model().settings().has_value()) << "signed out";
        ASSERT_NO_FATAL_FAILURE(press(QStringLiteral("Escape")));
        ASSERT_TRUE(TestSupport::spinUntil([&] { return !sheet || !sheet->isVisible(); }, 10s))
            << "Escape left the finished sheet open";
        ASSERT_TRUE(TestSupport::spinUntil([&] { return window.isActiveWindow(); }, 20s));
    }
    supervisor->setWriting(0);
}

// The force question goes once what it asks about has moved on: the writer ends, or the upload
// goes, and the sign-out ends under it. The sheet then has the keyboard on Close, and a screen
// reader hears the result. Its wait line counts as the question does, the tray's status says what
// the sign-out waits for, and the question's title is short enough for the window manager's
// title bar (xfwm4 draws it in 9 pt bold).
TEST_F(DesktopWindowsTest, TheSignOutQuestionGivesWayToTheResultOnceItsFilesMoveOn)
{
    const std::shared_ptr<qint64> queued = countedUploads(0);
    launch();
    ASSERT_TRUE(TestSupport::spinUntil([] { return QAccessible::isActive(); }, 20s)) << "no accessibility bridge";
    TestSupport::AccessibilityBus bus(qEnvironmentVariable("DISPLAY"));
    ASSERT_TRUE(bus.attach()) << "no accessibility bus on the desktop";
    const QString showing = QStringLiteral("object:state-changed:showing");
    ASSERT_TRUE(bus.listen({QStringLiteral("focus:"), showing}));
    const struct {
        const char *name;
        qint64 queued, writing;
        QString waitLine, question;
    } cases[] = {
        {"two files being saved", 0, 2,
         "2 files are still being saved to the drive. Signing out now would cut them short.",
         "2 files are still being saved to the drive."},
        {"an upload waiting", 1, 0, "Waiting for 1 file to finish uploading…", "1 file hasn't uploaded yet."},
    };
    bool signedOut = false;
    for (const int points : {defaultFont, 11}) {
        const auto font = fontOf(points);
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << ", font " << points);
            if (signedOut) {
                setUpDrive();
                finish(model().launch());
                ASSERT_EQ(model().phase(), AppModelPhase{AppModelPhase::running});
                supervisor->client = engine.client();
            }
            *queued = c.queued;
            supervisor->setWriting(c.writing);
            SettingsWindow window(model(), SettingsContext{});
            window.show();
            ASSERT_TRUE(activate(window));
            QPointer<SignOutSheet> sheet;
            ASSERT_NO_FATAL_FAILURE(startSignOut(window, sheet));
            EXPECT_EQ(sheet->stepLine()->alertText(), c.waitLine);
            EXPECT_EQ(model().statusLine(), c.waitLine) << "the tray's status";
            QPointer<QMessageBox> question;
            ASSERT_NO_FATAL_FAILURE(signOutAnyway(*sheet, question));
            EXPECT_EQ(question->text(), c.question);
            // The window manager's title bar: its font, less the room its buttons take.
            const QRect frame = awaitFrame(*question, [](const QRect &) { return true; });
            QFont titleFont(QStringLiteral("Sans"), 9, QFont::Bold);
            constexpr int buttonsAndEdges = 4 * 21 + 2 * 8;
            EXPECT_LE(QFontMetrics(titleFont).horizontalAdvance(question->windowTitle()),
                      frame.width() - buttonsAndEdges)
                << "the title bar cuts \"" << question->windowTitle().toStdString() << "\" at " << frame.width();
            TestSupport::checkFace(
                *question,
                atFont(QStringLiteral("desktop-sign-out-question-%1").arg(c.writing ? "saving" : "uploads"), points));

            const size_t heard = bus.events().size();
            // What it asks about moves on, and the sign-out ends.
            *queued = 0;
            supervisor->setWriting(0);
            ASSERT_TRUE(waitFor(
                [&] {
                    sleeps.release(AppModel::signOutPause);
                    return !sheet->state().running();
                },
                60s));
            signedOut = true;
            const QString result = QStringLiteral("Signed out. Your files are safe in the cloud.");
            ASSERT_EQ(sheet->stepLine()->alertText(), result);
            EXPECT_TRUE(TestSupport::spinUntil([&] { return !question || !question->isVisible(); }, 10s))
                << "the question outlived the sign-out";
            EXPECT_TRUE(TestSupport::spinUntil([&] { return sheet->isActiveWindow(); }, 20s))
                << "the sheet is not active";
            const std::optional<TestSupport::Accessible> focused = focusedThroughTheBus(bus, *sheet);
            EXPECT_TRUE(focused && focused->name == SignOutPresenter::closeTitle)
                << "focused: " << (focused ? focused->name.toStdString() : "nothing");
            EXPECT_TRUE(heardShowing(bus, result, heard)) << "no screen reader heard the result";
            TestSupport::checkFace(
                *sheet,
                atFont(QStringLiteral("desktop-sign-out-question-gone-%1").arg(c.writing ? "saving" : "uploads"),
                       points));
            window.setSheet(std::nullopt);
            window.close();
        }
    }
}

// "Sign Out Anyway" asked while files trickle through: the question stays, with the keyboard,
// while its counts only fall, since its answer covers them. It goes when more files wait or a
// file is being saved now, and the sheet says why in a line a screen reader hears as it shows.
// Answered after its counts fell, it signs out.
TEST_F(DesktopWindowsTest, TheSignOutQuestionStaysWhileItsCountsFallAndSaysWhyItGoes)
{
    const std::shared_ptr<qint64> queued = countedUploads(3);
    launch();
    ASSERT_TRUE(TestSupport::spinUntil([] { return QAccessible::isActive(); }, 20s)) << "no accessibility bridge";
    TestSupport::AccessibilityBus bus(qEnvironmentVariable("DISPLAY"));
    ASSERT_TRUE(bus.attach()) << "no accessibility bus on the desktop";
    const QString showing = QStringLiteral("object:state-changed:showing");
    ASSERT_TRUE(bus.listen({showing}));
    SettingsWindow window(model(), SettingsContext{});
    window.show();
    ASSERT_TRUE(activate(window));
    QPointer<SignOutSheet> sheet;
    ASSERT_NO_FATAL_FAILURE(startSignOut(window, sheet));
    const auto waitingFor = [&](qint64 count) {
        return QStringLiteral("Waiting for %1 %2 to finish uploading…")
            .arg(count)
            .arg(count == 1 ? QStringLiteral("file") : QStringLiteral("files"));
    };
    // The run's next look, once it shows `line`.
    const auto runShows = [&](const QString &line) {
        return waitFor(
            [&] {
                sleeps.release(AppModel::signOutPause);
                return sheet->stepLine()->alertText() == line;
            },
            30s);
    };
    ASSERT_TRUE(runShows(waitingFor(3)));
    QPointer<QMessageBox> question;
    ASSERT_NO_FATAL_FAILURE(signOutAnyway(*sheet, question));
    EXPECT_EQ(question->text(), QStringLiteral("3 files haven't uploaded yet."));

    // Files upload while the person reads it: it stays as it was asked, and keeps the keyboard.
    for (const qint64 left : {2, 1}) {
        *queued = left;
        ASSERT_TRUE(runShows(waitingFor(left)));
        ASSERT_TRUE(question && question->isVisible()) << left << " left: the question went";
        EXPECT_EQ(question->text(), QStringLiteral("3 files haven't uploaded yet."));
        EXPECT_TRUE(hasXFocus(*question)) << left << " left: the question lost the keyboard";
        EXPECT_FALSE(sheet->failureLine()->isVisible());
    }

    // More wait than it was asked about: it goes, and the sheet says why.
    size_t from = bus.events().size();
    *queued = 2;
    ASSERT_TRUE(runShows(waitingFor(2)));
    EXPECT_TRUE(TestSupport::spinUntil([&] { return !question || !question->isVisible(); }, 10s))
        << "the question stayed while more files wait";
    EXPECT_EQ(sheet->failureLine()->alertText(), SignOutPresenter::moreWaitingText);
    EXPECT_TRUE(sheet->failureLine()->isVisible());
    EXPECT_TRUE(heardShowing(bus, SignOutPresenter::moreWaitingText, from)) << "no screen reader heard why";
    EXPECT_TRUE(TestSupport::spinUntil([&] { return hasXFocus(*sheet); }, 20s)) << "the sheet has no keyboard";
    EXPECT_TRUE(sheet->state().running()) << "the question's going forced the sign-out";
    TestSupport::checkFace(*sheet, QStringLiteral("desktop-sign-out-question-passed-by"));

    // Asked again, then a file is being saved: another kind of file, so it goes too.
    ASSERT_NO_FATAL_FAILURE(signOutAnyway(*sheet, question));
    EXPECT_EQ(question->text(), QStringLiteral("2 files haven't uploaded yet."));
    EXPECT_FALSE(sheet->failureLine()->isVisible()) << "the new question answers the reason";
    from = bus.events().size();
    supervisor->setWriting(1);
    ASSERT_TRUE(runShows(DriveCore::SignOut::savingText));
    EXPECT_TRUE(TestSupport::spinUntil([&] { return !question || !question->isVisible(); }, 10s));
    EXPECT_TRUE(heardShowing(bus, SignOutPresenter::moreSavingText, from)) << "no screen reader heard why";

    // Asked once more and answered after the uploads fell: the answer still covers them.
    ASSERT_NO_FATAL_FAILURE(signOutAnyway(*sheet, question));
    EXPECT_EQ(question->text(), QStringLiteral("1 file is still being saved to the drive."));
    *queued = 1;
    ASSERT_TRUE(waitFor(
        [&] {
            sleeps.release(AppModel::signOutPause);
            return sheet->state().lastStep() && sheet->state().lastStep()->uploads == 1;
        },
        30s));
    ASSERT_TRUE(question && question->isVisible());
    QAbstractButton *confirm = nullptr;
    for (QAbstractButton *answer : question->buttons())
        if (answer->text() == DriveCore::SignOut::forceConfirmButton)
            confirm = answer;
    ASSERT_TRUE(confirm);
    confirm->setFocus();
    ASSERT_TRUE(TestSupport::spinUntil([&] { return confirm->hasFocus(); }, 10s));
    ASSERT_NO_FATAL_FAILURE(press(QStringLiteral("space")));
    ASSERT_TRUE(waitFor(
        [&] {
            sleeps.release(AppModel::signOutPause);
            return !sheet->state().running();
        },
        60s));
    EXPECT_EQ(sheet->stepLine()->alertText(), DriveCore::SignOut::doneDiscardedText);
    supervisor->setWriting(0);
}

// The home window changes its entries in place as the status changes: the keyboard stays on the
// entry it was on, and a screen reader is told of no other.
TEST_F(DesktopWindowsTest, TheHomeWindowKeepsTheFocusedEntryAsTheStatusChanges)
{
    launch();
    ASSERT_TRUE(TestSupport::spinUntil([] { return QAccessible::isActive(); }, 20s)) << "no accessibility bridge";
    TestSupport::AccessibilityBus bus(qEnvironmentVariable("DISPLAY"));
    ASSERT_TRUE(bus.attach()) << "no accessibility bus on the desktop";
    MenuFeed feed(&model(), [](MenuContent::Action) {});
    HomeWindow window(&feed);
    window.show();
    ASSERT_TRUE(activate(window));
    const QString title = QStringLiteral("Uploads…");
    QWidget *entry = window.entry(title);
    ASSERT_TRUE(entry);
    entry->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(TestSupport::spinUntil([&] { return entry->hasFocus(); }, 10s));
    Ear ear;
    using Access = AppModelTestAccess;
    const QList<std::function<void()>> changes = {
        [&] {
            Access::assign(model(), Access::statusLine(model()), QStringLiteral("Uploading 3 files — 2 min left"),
                           &AppModel::statusLineChanged);
        },
        [&] { Access::setPhase(model(), AppModelPhase{AppModelPhase::offline, {}}); },
        [&] {
            QList<DriveConflict> conflicts{
                {QStringLiteral("a.txt"), QStringLiteral("a (conflict from Desk).txt"), QStringLiteral("Desk")}};
            Access::assign(model(), Access::conflicts(model()), conflicts, &AppModel::conflictsChanged);
        },
        [&] { Access::setPhase(model(), AppModelPhase{AppModelPhase::running, {}}); },
        [&] {
            Access::assign(model(), Access::statusLine(model()), AppModel::allSafeText, &AppModel::statusLineChanged);
        },
    };
    for (const auto &change : changes) {
        change();
        TestSupport::settle();
        EXPECT_EQ(window.entry(title), entry) << "the entry was made anew";
        EXPECT_EQ(QApplication::focusWidget(), entry);
    }
    EXPECT_TRUE(window.entry(QStringLiteral("Resolve conflicts… (1)"))) << "the rows did not follow";
    EXPECT_EQ(ear.names(QAccessible::Focus), QStringList()) << "a screen reader was told of another entry";
    const std::optional<TestSupport::Accessible> said = focusedThroughTheBus(bus, window);
    ASSERT_TRUE(said) << "a screen reader finds nothing focused";
    EXPECT_EQ(said->name, title);
    // Tab follows the rows as they are now.
    ASSERT_NO_FATAL_FAILURE(press(QStringLiteral("shift+Tab")));
    ASSERT_TRUE(TestSupport::spinUntil([&] { return QApplication::focusWidget() != entry; }, 10s));
    auto *before = qobject_cast<QPushButton *>(QApplication::focusWidget());
    ASSERT_TRUE(before);
    const QStringList titles = [&] {
        QStringList shown;
        for (const MenuContent::Row &row : feed.rows())
            if (row.kind == MenuContent::Row::button && row.enabled)
                shown << row.title;
        return shown;
    }();
    EXPECT_EQ(titles.indexOf(before->text()), titles.indexOf(title) - 1) << before->text().toStdString();
    TestSupport::saveScreenshot(window, QStringLiteral("desktop-home-window-after-changes"));
}

// A screen reader knows the Settings tab bar by the tab it shows, as the toolkit names a tab bar:
// it is told the new name as the tab changes, so when the keyboard comes back to the bar it is
// not called by the tab shown first. Read over the accessibility bus as a screen reader reads
// it: the name it read when the window came, then what events told it (a name change without
// the name sends it to ask for the name again).
TEST_F(DesktopWindowsTest, TheSettingsTabBarIsKnownByTheTabItShows)
{
    launch();
    ASSERT_TRUE(TestSupport::spinUntil([] { return QAccessible::isActive(); }, 20s)) << "no accessibility bridge";
    TestSupport::AccessibilityBus bus(qEnvironmentVariable("DISPLAY"));
    ASSERT_TRUE(bus.attach()) << "no accessibility bus on the desktop";
    const QString renamed = QStringLiteral("object:property-change:accessible-name");
    ASSERT_TRUE(bus.listen({QStringLiteral("focus:"), renamed}));
    for (const int points : fonts) {
        SCOPED_TRACE(testing::Message() << "font " << points);
        const auto font = fontOf(points);
        SettingsWindow window(model(), SettingsContext{});
        window.show();
        ASSERT_TRUE(activate(window));
        window.tabBar()->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(TestSupport::spinUntil([&] { return window.tabBar()->hasFocus(); }, 10s));
        std::optional<TestSupport::Accessible> bar;
        TestSupport::spinUntil(
            [&] {
                const std::optional<TestSupport::Accessible> read =
                    bus.window(QCoreApplication::applicationPid(), window.windowTitle());
                const TestSupport::Accessible *found = read ? read->find([](const TestSupport::Accessible &object) {
                    return object.role == QStringLiteral("page tab list");
                })
                                                            : nullptr;
                if (found)
                    bar = *found;
                return found != nullptr;
            },
            20s);
        ASSERT_TRUE(bar) << "a screen reader finds no tab bar";
        QString known = bar->name;
        EXPECT_EQ(known, SettingsPresenter::rawValue(SettingsPresenter::Tab::general));
        size_t heard = bus.events().size();
        const QList<SettingsPresenter::Tab> tabs = SettingsPresenter::tabs();
        for (qsizetype step = 1; step <= tabs.size(); ++step) {
            const SettingsPresenter::Tab shown = tabs.at(step % tabs.size());
            SCOPED_TRACE(SettingsPresenter::rawValue(shown).toStdString());
            ASSERT_NO_FATAL_FAILURE(press(QStringLiteral("ctrl+Tab")));
            ASSERT_TRUE(TestSupport::spinUntil([&] { return window.tab() == shown; }, 10s)) << "Ctrl+Tab did nothing";
            // The keyboard leaves the bar and comes back to it.
            ASSERT_NO_FATAL_FAILURE(press(QStringLiteral("Tab")));
            ASSERT_TRUE(TestSupport::spinUntil([&] { return !window.tabBar()->hasFocus(); }, 10s));
            ASSERT_NO_FATAL_FAILURE(press(QStringLiteral("shift+Tab")));
            ASSERT_TRUE(TestSupport::spinUntil([&] { return window.tabBar()->hasFocus(); }, 10s));
            std::optional<size_t> focused;
            TestSupport::spinUntil(
                [&] {
                    const std::vector<TestSupport::AccessibleEvent> &events = bus.events();
                    for (size_t i = heard; i < events.size() && !focused; ++i)
                        if (events[i].kind == QStringLiteral("focus:") && events[i].path == bar->path)
                            focused = i;
                    return focused.has_value();
                },
                20s);
            ASSERT_TRUE(focused) << "no screen reader was told the bar took the focus";
            for (size_t i = heard; i < *focused; ++i) {
                const TestSupport::AccessibleEvent &event = bus.events()[i];
                // Told of a new name without it, a screen reader asks for it.
                if (event.kind == renamed && event.path == bar->path)
                    known = event.value ? *event.value : bus.name(*bar);
            }
            heard = *focused + 1;
            EXPECT_EQ(known, SettingsPresenter::rawValue(shown)) << "the bar is called by another tab";
            TestSupport::saveScreenshot(window,
                                        atFont(QStringLiteral("desktop-settings-tab-%1").arg(int(shown)), points));
        }
    }
}

// The home window opens in the middle of the room below the panel, as every other window does,
// at any font: the window manager would put a window it finds large at the screen's edge.
TEST_F(DesktopWindowsTest, TheHomeWindowOpensCentredAtEveryFont)
{
    launch();
    for (const int points : fonts) {
        SCOPED_TRACE(testing::Message() << "font " << points);
        const auto font = fontOf(points);
        MenuFeed feed(&model(), [](MenuContent::Action) {});
        HomeWindow window(&feed);
        window.show();
        const QRect frame = awaitFrame(window, [&](const QRect &shown) { return centredOver(shown, area); });
        EXPECT_TRUE(centredOver(frame, area)) << "the home window (" << window.width() << "x" << window.height()
                                              << ") stands at " << describe(frame) << " in " << describe(area);
        TestSupport::saveScreenshot(
            window,
            atFont(QStringLiteral("desktop-home-window-%1x%2").arg(area.width()).arg(area.bottom() + 1), points));
    }
}

// A problem's long text in the tray's menu as the panel draws it, at the desktop's default font
// (Sans 10) and at 9 and 11 pt: its row is short, so the menu stays whole on the screen (also on a
// laptop's 1366x768, DesktopWideScreenTest). The whole text is in the tooltip and the home window.
TEST_F(DesktopWindowsTest, TheTrayMenuOfALongProblemStaysOnTheScreenAtEveryFont)
{
    using Access = AppModelTestAccess;
    const QString refused = QString::fromUtf8(FSKitMount::mountRefusedText)
                                .arg(QStringLiteral("user has no write access to mountpoint ")
                                     + DriveLayout::mountPath(settings.driveName));
    Access::setSettings(model(), settings);
    supervisor->currentState = SupervisorState::failure(refused);
    supervisor->layerFailed = true;
    Access::setEngineInUse(model(), DriveEngine::fskit);
    Access::setPhase(model(), AppModelPhase::makeProblem(refused));
    Access::assign(model(), Access::statusLine(model()), refused, &AppModel::statusLineChanged);
    MenuFeed feed(&model(), [](MenuContent::Action) {});
    MenuBarPresence presence;
    MenuBarLabel label(&model(), &presence, {});
    TrayIcon tray(&label, &feed);
    tray.show();
    ASSERT_TRUE(TestSupport::spinUntil(
        [] {
            return !TestSupport::busProperty(
                        QDBusConnection::sessionBus(), QStringLiteral("org.kde.StatusNotifierWatcher"),
                        QStringLiteral("/StatusNotifierWatcher"), QStringLiteral("org.kde.StatusNotifierWatcher"),
                        QStringLiteral("RegisteredStatusNotifierItems"))
                        .toStringList()
                        .isEmpty();
        },
        60s))
        << "the panel's tray took no item";

    QScreen *screen = QGuiApplication::primaryScreen();
    // Right of where a tooltip at the item could reach, inside the menu.
    constexpr int inside = 340;
    // The menu's height below the panel, once two pictures in a row show it the same: drawn
    // whole (the window manager's frame around it is no colour the panel's fixture knows).
    int lastHeight = -1;
    const auto menuHeight = [&](const QImage &shown) {
        int y = TestSupport::XfcePanel::height + 1;
        while (y < shown.height() && (shown.pixel(inside, y) & 0xffffff) != 0)
            ++y;
        const int height = y - TestSupport::XfcePanel::height - 1;
        const bool settled = height == lastHeight;
        lastHeight = height;
        return settled ? height : -1;
    };
    // Opens the panel's menu as a person does, until it is drawn whole at a height `holds` takes
    // (the panel has taken the font); the screen and the menu's height then.
    const auto openMenu = [&](const std::function<bool(int)> &holds) {
        QImage shown;
        int height = 0;
        const bool opened = TestSupport::spinUntil(
            [&] {
                const QPoint at = TestSupport::XfcePanel::firstItem();
                xTool(QStringLiteral("xdotool"),
                      {QStringLiteral("mousemove"), QStringLiteral("--sync"), QStringLiteral("600"),
                       QStringLiteral("600")});
                xTool(QStringLiteral("xdotool"),
                      {QStringLiteral("mousemove"), QStringLiteral("--sync"), QString::number(at.x()),
                       QString::number(at.y()), QStringLiteral("click"), QStringLiteral("3")});
                TestSupport::spinUntil(
                    [&] {
                        shown = screen->grabWindow(0).toImage();
                        height = menuHeight(shown);
                        return height > 100;
                    },
                    10s);
                if (height > 100 && holds(height))
                    return true;
                press(QStringLiteral("Escape"));
                TestSupport::spinUntil([&] { return menuHeight(screen->grabWindow(0).toImage()) == 0; }, 10s);
                return false;
            },
            120s);
        EXPECT_TRUE(opened) << "the panel drew no whole menu";
        return std::pair(shown, height);
    };
    const auto closeMenu = [&] {
        press(QStringLiteral("Escape"));
        EXPECT_TRUE(TestSupport::spinUntil([&] { return menuHeight(screen->grabWindow(0).toImage()) == 0; }, 20s));
    };
    const auto expectWhole = [&](const QImage &shown, const QString &font) {
        const int right = TestSupport::XfcePanel::menuRight(shown, inside);
        EXPECT_LT(right, shown.width()) << font.toStdString() << ": the menu runs off the screen's edge";
        TestSupport::saveScreenshot(shown,
                                    QStringLiteral("desktop-tray-menu-mount-refused-%1x%2-%3")
                                        .arg(shown.width())
                                        .arg(shown.height())
                                        .arg(font));
    };

    const auto [atDefault, defaultHeight] = openMenu([](int) { return true; });
    expectWhole(atDefault, QStringLiteral("default"));
    closeMenu();
    for (const int points : {9, 11}) {
        TestSupport::XSettings font;
        ASSERT_TRUE(font.start(qEnvironmentVariable("DISPLAY"), QStringLiteral("Sans %1").arg(points)))
            << font.output().toStdString();
        const QImage shown =
            openMenu([&](int height) { return points < 10 ? height < defaultHeight : height > defaultHeight; }).first;
        expectWhole(shown, QStringLiteral("%1pt").arg(points));
        closeMenu();
    }
}

// Return as this desktop's dialogs take it, pressed as a person presses it with the focus where a
// screen reader says it is: a focused push button presses itself, whatever the window's default
// button; from a field or a check box the default button takes it.
TEST_F(DesktopWindowsTest, ReturnPressesTheFocusedButtonAndFromAFieldTheDefault)
{
    launch();
    TopLevelWindow::pressButtonsWithReturn();
    TestSupport::AccessibilityBus bus(qEnvironmentVariable("DISPLAY"));
    ASSERT_TRUE(bus.attach()) << "no accessibility bus on the desktop";
    // The engine's stops and starts so far.
    const auto engineTurns = [this] {
        return supervisor->events.filter(QRegularExpression(QStringLiteral("^(start|stop)"))).size();
    };

    SettingsWindow settings(model(), SettingsContext{});
    const auto sheet = [&settings](SettingsWindow::SheetKind kind) -> QDialog * {
        settings.setSheet(std::nullopt);
        if (!TestSupport::spinUntil([&] { return !settings.sheetDialog(); }, 10s))
            return nullptr;
        settings.setSheet(kind);
        return settings.sheetDialog();
    };
    const QString typedKey = QStringLiteral("TYPEDKEY");
    const auto fillKeys = [&](ChangeKeysSheet &keys) {
        keys.keysSegment()->click();
        QTest::keyClicks(keys.endpointField(), QStringLiteral("http://127.0.0.1:9000"));
        QTest::keyClicks(keys.bucketField(), QStringLiteral("photos"));
        QTest::keyClicks(keys.accessKeyIDField(), typedKey);
        QTest::keyClicks(keys.secretAccessKeyField(), QStringLiteral("TYPEDSECRET"));
    };
    const auto keyInUse = [this] { return secrets->keys ? secrets->keys->first.accessKeyID : QString(); };
    QPointer<ChangeKeysSheet> keys;
    QPointer<RecoveryKitSheet> kit;
    QString keptKey;
    int savesBefore = 0;
    qsizetype turnsBefore = 0;

    std::optional<ConflictChoice> chosen;
    std::optional<DriveConflict> waiting =
        DriveConflict::fromCopyPath(QStringLiteral("Docs/plan (conflict from Desk).txt"));
    ConflictContext conflictContext;
    conflictContext.currentConflict = [&] { return waiting; };
    conflictContext.counter = [] { return std::optional<QString>(); };
    conflictContext.resolve = [&](ConflictChoice choice) -> QCoro::Task<std::optional<QString>> {
        chosen = choice;
        waiting.reset();
        co_return std::nullopt;
    };
    QPointer<ConflictWindow> conflict;
    QPointer<CopyAllWindow> copyAll;
    bool fileDialogOpened = false;
    const auto answerFileDialog = [&] {
        fileDialogOpened = false;
        TestSupport::onNextModal<QFileDialog>(
            [&](QFileDialog &dialog) {
                fileDialogOpened = true;
                dialog.reject();
            },
            30s);
    };

    QList<QUrl> opened;
    SetupContext setupContext;
    setupContext.makeSetupState = [] {
        return std::make_unique<SetupState>(SetupFixture::deps(std::make_shared<SetupFixture::FakeConnection>()));
    };
    setupContext.openUrl = [&](const QUrl &url) { opened << url; };
    setupContext.mountPath = [] { return std::optional(QStringLiteral("/nowhere/Ovra")); };
    SetupWindow setup(setupContext);
    const auto screenShown = [&](SetupFlowPresenter::Screen screen) {
        return setup.shownScreen() == screen && setup.setup() && !setup.setup()->isBusy();
    };
    // Along the new drive's road to `screen`, as far as it is from where setup stands.
    const auto setupOn = [&](SetupFlowPresenter::Screen screen) -> QWidget * {
        using Screen = SetupFlowPresenter::Screen;
        if (!setup.isVisible())
            setup.show();
        SetupState *state = setup.setup();
        if (!state)
            return nullptr;
        if (screen == Screen::storage)
            state->chooseNewDrive();
        while (!screenShown(screen)) {
            if (!TestSupport::spinUntil([&] { return !state->isBusy(); }, 180s))
                return nullptr;
            switch (*setup.shownScreen()) {
            case Screen::welcome:
            case Screen::storage:
                state->chooseNewDrive();
                SetupFixture::fillKeys(*state);
                finish(state->next(), 60s);
                continue;
            case Screen::newPassphrase:
                state->generate();
                state->setAcknowledged(true);
                finish(state->next(), 60s);
                continue;
            case Screen::turnOnDrive:
                finish(state->checkDriveSwitch(), 60s);
                continue;
            case Screen::nameAndCache:
                finish(state->next(), 180s);
                continue;
            case Screen::recoveryKit:
                state->closeRecoveryKit();
                continue;
            default:
                return nullptr;
            }
        }
        return setup.screen();
    };

    const struct {
        const char *face;
        // Brings the face up and names what has the focus when Return is pressed.
        std::function<QWidget *()> focus;
        // What Return did, once it is done.
        std::function<bool()> done;
        // What else must hold then.
        std::function<void()> check = [] {};
        // The key, as xdotool names it: the keypad's Enter does what Return does.
        const char *key = "Return";
        // Making a Recovery Kit derives a key; sanitizer builds take their time over it.
        std::chrono::seconds limit = 30s;
    } rows[] = {
        {.face = "Settings, Change storage keys, boxes filled: Cancel",
         .focus = [&]() -> QWidget * {
             keys = qobject_cast<ChangeKeysSheet *>(sheet(SettingsWindow::SheetKind::keys));
             if (!keys)
                 return nullptr;
             fillKeys(*keys);
             keptKey = keyInUse();
             savesBefore = secrets->saves;
             turnsBefore = engineTurns();
             return keys->saveButton()->isEnabled() ? keys->cancelButton() : nullptr;
         },
         .done = [&] { return !keys || !keys->isVisible(); },
         .check =
             [&] {
                 settle();
                 EXPECT_EQ(keyInUse(), keptKey);
                 EXPECT_EQ(secrets->saves, savesBefore) << "the typed keys were saved";
                 EXPECT_EQ(engineTurns(), turnsBefore) << supervisor->events.join(u',').toStdString();
             }},
        {.face = "Settings, Change storage keys, boxes filled: the secret key's field",
         .focus = [&]() -> QWidget * {
             keys = qobject_cast<ChangeKeysSheet *>(sheet(SettingsWindow::SheetKind::keys));
             if (!keys)
                 return nullptr;
             fillKeys(*keys);
             turnsBefore = engineTurns();
             return keys->secretAccessKeyField();
         },
         .done = [&] { return keyInUse() == typedKey; },
         .check =
             [&] { EXPECT_TRUE(waitFor([&] { return engineTurns() > turnsBefore; })) << "the drive did not restart"; }},
        {.face = "Settings, Show Recovery Kit, passphrase typed: the field",
         .focus = [&]() -> QWidget * {
             kit = qobject_cast<RecoveryKitSheet *>(sheet(SettingsWindow::SheetKind::recoveryKit));
             if (!kit)
                 return nullptr;
             QTest::keyClicks(kit->passphraseField(), passphrase);
             return kit->passphraseField();
         },
         .done = [&] { return kit && kit->code().has_value(); },
         .key = "KP_Enter",
         .limit = 180s},
        {.face = "Settings, Show Recovery Kit, the code: Copy",
         .focus = [&]() -> QWidget * {
             QGuiApplication::clipboard()->clear();
             const auto shown = [&] { return kit && kit->copyButton() && kit->copyButton()->isVisible(); };
             return TestSupport::spinUntil(shown, 10s) ? kit->copyButton() : nullptr;
         },
         .done = [&] { return kit && kit->code() && QGuiApplication::clipboard()->text() == *kit->code(); },
         .check = [&] { EXPECT_TRUE(kit && kit->isVisible()) << "the sheet closed"; }},
        {.face = "Settings, Sign Out: Cancel",
         .focus = [&]() -> QWidget * {
             auto *signOut = qobject_cast<SignOutSheet *>(sheet(SettingsWindow::SheetKind::signOut));
             return signOut ? signOut->button(SignOutPresenter::Button::cancel) : nullptr;
         },
         .done = [&] { return !settings.sheetDialog(); },
         .check = [&] { EXPECT_TRUE(model().settings().has_value()) << "signed out"; },
         .key = "KP_Enter"},
        {.face = "Conflict window: Keep This Computer's Version",
         .focus = [&]() -> QWidget * {
             conflict = new ConflictWindow(conflictContext);
             conflict->show();
             return conflict->keepThisMacButton();
         },
         .done = [&] { return chosen.has_value(); },
         .check = [&] { EXPECT_EQ(chosen, ConflictChoice::keepThisMac) << "chose " << int(chosen.value()); }},
        {.face = "Copy all my files, a folder chosen: Choose Folder",
         .focus = [&]() -> QWidget * {
             copyAll = new CopyAllWindow(model());
             copyAll->show();
             copyAll->presenter().choose(home.path());
             answerFileDialog();
             return copyAll->startButton()->isEnabled() ? copyAll->chooseButton() : nullptr;
         },
         .done = [&] { return fileDialogOpened; },
         .check = [&] { EXPECT_FALSE(model().copyAllRun().isRunning()) << "the copy started"; }},
        {.face = "Setup, Welcome: I already have a drive",
         .focus = [&]() -> QWidget * {
             auto *welcome = qobject_cast<WelcomeView *>(setupOn(SetupFlowPresenter::Screen::welcome));
             return welcome ? welcome->existingDriveButton() : nullptr;
         },
         .done = [&] { return setup.setup()->step() == SetupStep::storageStep(true); }},
        {.face = "Setup, storage: Back",
         .focus = [&]() -> QWidget * {
             auto *storage = qobject_cast<StorageView *>(setupOn(SetupFlowPresenter::Screen::storage));
             return storage ? storage->footer()->backButton() : nullptr;
         },
         .done = [&] { return setup.shownScreen() == SetupFlowPresenter::Screen::welcome; }},
        {.face = "Setup, passphrase: Generate One for Me",
         .focus = [&]() -> QWidget * {
             auto *view = qobject_cast<PassphraseView *>(setupOn(SetupFlowPresenter::Screen::newPassphrase));
             return view ? view->generateButton() : nullptr;
         },
         .done = [&] { return !setup.setup()->passphrase().isEmpty(); },
         .check =
             [&] {
                 EXPECT_EQ(setup.shownScreen(), SetupFlowPresenter::Screen::newPassphrase);
                 EXPECT_FALSE(setup.setup()->error().has_value());
             }},
        {.face = "Setup, passphrase, the box ticked: the box",
         .focus = [&]() -> QWidget * {
             auto *view = qobject_cast<PassphraseView *>(setupOn(SetupFlowPresenter::Screen::newPassphrase));
             if (!view)
                 return nullptr;
             setup.setup()->generate();
             view->acknowledgedToggle()->click();
             return view->acknowledgedToggle();
         },
         .done = [&] { return setup.shownScreen() != SetupFlowPresenter::Screen::newPassphrase; },
         .check = [&] { EXPECT_TRUE(setup.setup()->acknowledged()) << "Return unticked the box"; }},
        {.face = "Setup, Recovery Kit: Save as File",
         .focus = [&]() -> QWidget * {
             auto *shown = qobject_cast<RecoveryKitView *>(setupOn(SetupFlowPresenter::Screen::recoveryKit));
             answerFileDialog();
             return shown ? shown->saveButton() : nullptr;
         },
         .done = [&] { return fileDialogOpened; },
         .check = [&] { EXPECT_EQ(setup.shownScreen(), SetupFlowPresenter::Screen::recoveryKit); },
         .limit = 180s},
        {.face = "Setup, Done: Close",
         .focus = [&]() -> QWidget * {
             auto *done = qobject_cast<DoneView *>(setupOn(SetupFlowPresenter::Screen::done));
             return done ? done->closeButton() : nullptr;
         },
         .done = [&] { return !setup.isVisible(); },
         .check = [&] { EXPECT_TRUE(opened.isEmpty()) << opened.constFirst().toString().toStdString(); }},
    };

    settings.show();
    ASSERT_TRUE(activate(settings)) << "Settings did not take the focus";
    for (const auto &row : rows) {
        SCOPED_TRACE(row.face);
        QWidget *focus = row.focus();
        if (!focus) {
            ADD_FAILURE() << "the face did not come up";
            continue;
        }
        QWidget *window = focus->window();
        ASSERT_TRUE(activate(*window)) << "the window did not take the focus";
        focus->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(TestSupport::spinUntil([&] { return focus->hasFocus(); }, 10s));
        const std::optional<TestSupport::Accessible> said = focusedThroughTheBus(bus, *window);
        ASSERT_TRUE(said) << "a screen reader finds nothing focused in " << window->windowTitle().toStdString();
        if (auto *button = qobject_cast<QPushButton *>(focus)) {
            EXPECT_EQ(said->role, QStringLiteral("push button"));
            EXPECT_EQ(said->name, button->text());
        } else {
            EXPECT_NE(said->role, QStringLiteral("push button")) << said->name.toStdString();
        }
        ASSERT_NO_FATAL_FAILURE(press(QString::fromLatin1(row.key)));
        EXPECT_TRUE(TestSupport::spinUntil(row.done, row.limit)) << row.key << " did something else";
        row.check();
    }
    if (conflict)
        conflict->close();
    if (copyAll)
        copyAll->close();
}

// An error line never asks another program for what it holds: the main thread would wait for
// the answer, and one that answers late (here: never) would stall every window for as long as
// the toolkit waits. Only a copy the line made itself is read.
TEST_F(DesktopWindowsTest, AnErrorLineNeverAsksAnotherProgramForItsCopy)
{
    QWidget window;
    auto *column = new QVBoxLayout(&window);
    auto *line = new AlertLabel;
    line->setAlertText(QStringLiteral("Install bindfs and make sure /dev/fuse can be used."));
    UiStyle::selectable(line);
    column->addWidget(line);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // The line holds a selection of its own, as after a person selected its text.
    line->setSelection(0, int(line->text().size()));
    ASSERT_TRUE(line->hasSelectedText());

    QClipboard *clipboard = QGuiApplication::clipboard();
    QList<QClipboard::Mode> changes;
    QObject::connect(clipboard, &QClipboard::changed, &window, [&](QClipboard::Mode mode) { changes << mode; });
    QProcess owner;
    owner.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    owner.start(QStringLiteral(LATE_SELECTION_OWNER), {});
    ASSERT_TRUE(owner.waitForStarted(10000));
    QByteArray said;
    const auto awaitLine = [&](const QByteArray &wanted) {
        return TestSupport::spinUntil(
                   [&] {
                       said += owner.readAllStandardOutput();
                       return said.contains(wanted + '\n') || owner.state() == QProcess::NotRunning;
                   },
                   20s)
            && said.contains(wanted + '\n');
    };
    ASSERT_TRUE(awaitLine("owned")) << said.toStdString();
    ASSERT_TRUE(TestSupport::spinUntil(
        [&] { return changes.contains(QClipboard::Clipboard) && changes.contains(QClipboard::Selection); }, 20s))
        << "the toolkit did not hear of the other program's copy";
    owner.write("sync\n");
    ASSERT_TRUE(awaitLine("synced")) << said.toStdString();
    EXPECT_FALSE(said.contains("asked")) << said.toStdString();
    owner.closeWriteChannel();
    EXPECT_TRUE(owner.waitForFinished(10000));
}

// The Share window over the share model as the application makes it (Debian's rclone, the loopback
// S3 service, the Cloudflare stand-in).
class DesktopShareTest : public TestSupport::ShareEngineTest {
protected:
    void SetUp() override
    {
        ShareEngineTest::SetUp();
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "run under desktop-session";
        area = workArea();
        ASSERT_FALSE(area.isEmpty()) << "the window manager names no work area";
        TopLevelWindow::announceRoles();
    }

    QPointer<ShareWindow> open(DriveCore::SharesModel &shares)
    {
        auto *window = new ShareWindow(shares, ShareWindow::Hooks{[] {}, [] {}, [] {}});
        window->show();
        return window;
    }

    TestSupport::ShareWindowRig rig{*engine, metaFs};
    QRect area;
};

// At its first opening in a process Share shows "Opening…" while it looks the link page up, then
// grows into the set-up: it is centred again at that size, not left reaching the screen's bottom,
// and so at the next opening. The last focus a screen reader is told of is the token field's, not
// an unnamed panel's.
TEST_F(DesktopShareTest, ShareIsCentredAtItsRealSizeAndFocusesTheTokenField)
{
    TestSupport::AccessibilityBus bus(qEnvironmentVariable("DISPLAY"));
    ASSERT_TRUE(bus.attach()) << "no accessibility bus on the desktop";
    const auto shares = rig.makeModel();
    rig.holdContext = true;
    QPointer<ShareWindow> window = open(*shares);
    ASSERT_EQ(window->face(), ShareWindowPresenter::Face::opening);
    const QRect opening = awaitFrame(*window, [&](const QRect &shown) { return centredOver(shown, area); });
    ASSERT_TRUE(centredOver(opening, area)) << "opening at " << describe(opening) << " in " << describe(area);
    ASSERT_TRUE(activate(*window));
    Ear ear;
    rig.holdContext = false;
    ASSERT_TRUE(TestSupport::spinUntil([&] { return window->face() == ShareWindowPresenter::Face::setup; }, 60s));
    const QRect grown = awaitFrame(*window, [&](const QRect &shown) {
        return shown.height() > opening.height() + 100 && centredOver(shown, area);
    });
    EXPECT_TRUE(grown.height() > opening.height() + 100 && centredOver(grown, area))
        << "from " << describe(opening) << " Share went to " << describe(grown) << " in " << describe(area);
    TestSupport::saveScreenshot(*window, QStringLiteral("desktop-share-setup"));

    auto *setup = qobject_cast<ShareSetupView *>(window->faceView());
    ASSERT_TRUE(setup);
    ASSERT_TRUE(TestSupport::spinUntil([&] { return setup->tokenField()->hasFocus(); }, 10s));
    const std::optional<Ear::Heard> last = ear.lastFocus();
    ASSERT_TRUE(last) << "no focus was announced";
    EXPECT_EQ(last->name, ShareSetupPresenter::tokenName) << "role " << int(last->role);
    const std::optional<TestSupport::Accessible> said = focusedThroughTheBus(bus, *window);
    ASSERT_TRUE(said) << "a screen reader finds nothing focused";
    EXPECT_EQ(said->name, ShareSetupPresenter::tokenName) << said->role.toStdString();

    window->close();
    ASSERT_TRUE(TestSupport::spinUntil([&] { return window.isNull(); }, 10s));
    window = open(*shares);
    const QRect again = awaitFrame(*window, [&](const QRect &shown) { return centredOver(shown, area); });
    EXPECT_TRUE(centredOver(again, area) && again.height() > opening.height() + 100)
        << "opened again at " << describe(again) << " in " << describe(area);
    window->close();
    EXPECT_TRUE(TestSupport::spinUntil([&] { return window.isNull(); }, 10s));
    // The look-up the second opening started has put its scratch folder away.
    EXPECT_TRUE(TestSupport::spinUntil(
        [&] { return QDir(temporary->path()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot); }, 60s));
}

// A name with no spaces breaks anywhere in the Stop Sharing question; a screen reader reads the
// question without the marks that allow it, which a speech engine would spell out.
TEST_F(DesktopShareTest, TheStopSharingQuestionIsReadWithoutItsLineBreakMarks)
{
    TestSupport::AccessibilityBus bus(qEnvironmentVariable("DISPLAY"));
    ASSERT_TRUE(bus.attach()) << "no accessibility bus on the desktop";
    const QString name =
        QStringLiteral("Screenshot_2026-01-02_at_15.04.05_from_the_kitchen_camera_before_the_party_again.png");
    const auto shares = rig.makeModel();
    TestSupport::await(shares->setUpWorker(QStringLiteral("cf-token")));
    TestSupport::await(shares->pick({rig.file(name, "hello")}));
    shares->create(ShareFormPresenter().options());
    ASSERT_TRUE(
        TestSupport::spinUntil([&] { return shares->createState().kind == SharesModel::CreateState::done; }, 60s))
        << shares->createState().text.toStdString();
    QPointer<SharedLinksWindow> links = new SharedLinksWindow(*shares, SharedLinksWindow::Hooks{[] {}, [] {}});
    const auto closeLinks = qScopeGuard([&] { delete links.data(); });
    links->show();
    ASSERT_TRUE(TestSupport::spinUntil([&] { return !shares->loading() && links->rows().size() == 1; }, 60s));
    ASSERT_TRUE(activate(*links));
    QTest::mouseClick(links->rows().constFirst()->stopButton(), Qt::LeftButton);
    ASSERT_TRUE(links->confirmation());
    const QString question = QStringLiteral("Stop sharing “") + name + QStringLiteral("”?");
    ASSERT_TRUE(links->confirmation()->text().contains(QChar(0x200B))) << "drawn without break marks";
    ASSERT_TRUE(QTest::qWaitForWindowExposed(links->confirmation()));
    std::optional<TestSupport::Accessible> read;
    ASSERT_TRUE(TestSupport::spinUntil(
        [&] {
            read = bus.window(QCoreApplication::applicationPid(), links->confirmation()->windowTitle());
            return read && read->find(QStringLiteral("label"), question);
        },
        20s))
        << (read ? read->names().join(u'|').toStdString() : std::string("no question on the bus"));
    for (const QString &each : read->names())
        EXPECT_FALSE(each.contains(QChar(0x200B)) || each.contains(QChar(0x2060))) << each.toStdString();
    TestSupport::saveScreenshot(*links->confirmation(), QStringLiteral("desktop-stop-sharing-long-name"));
    links->confirmation()->reject();
}

// On "Your link is ready" Tab and Shift+Tab stop at the same controls, the link's field among
// them, in reading order one way and the other, each named to a screen reader as it takes the
// focus; at the desktop's font and at 11 pt.
TEST_F(DesktopShareTest, TheReadyLinkHasTheSameKeyboardStopsBothWays)
{
    TestSupport::AccessibilityBus bus(qEnvironmentVariable("DISPLAY"));
    ASSERT_TRUE(bus.attach()) << "no accessibility bus on the desktop";
    const auto shares = rig.makeModel();
    TestSupport::await(shares->setUpWorker(QStringLiteral("cf-token")));
    TestSupport::await(shares->pick({rig.file(QStringLiteral("a.txt"), "hello")}));
    shares->create(ShareFormPresenter().options());
    ASSERT_TRUE(
        TestSupport::spinUntil([&] { return shares->createState().kind == SharesModel::CreateState::done; }, 60s))
        << shares->createState().text.toStdString();
    for (const int points : fonts) {
        SCOPED_TRACE(testing::Message() << "font " << points);
        const auto font = fontOf(points);
        QPointer<ShareWindow> window = open(*shares);
        const auto close = qScopeGuard([&] { delete window.data(); });
        ASSERT_TRUE(TestSupport::spinUntil([&] { return window->face() == ShareWindowPresenter::Face::done; }, 60s));
        ASSERT_TRUE(activate(*window));
        auto *done = qobject_cast<ShareDone *>(window->faceView());
        ASSERT_TRUE(done);
        ASSERT_TRUE(TestSupport::spinUntil([&] { return done->copyButton()->hasFocus(); }, 10s))
            << "the face does not open on Copy Link";
        const QList<QWidget *> forward = keyboardStops(QStringLiteral("Tab"));
        const QList<QWidget *> backward = keyboardStops(QStringLiteral("shift+Tab"));
        const QList<QWidget *> wanted{done->copyButton(), done->sharedLinksButton(), done->doneButton(),
                                      done->linkField()};
        EXPECT_EQ(forward, wanted) << "Tab";
        EXPECT_EQ(backward, (QList<QWidget *>{wanted[0], wanted[3], wanted[2], wanted[1]})) << "Shift+Tab";
        // Each stop as a screen reader hears of it.
        for (QWidget *stop : wanted) {
            stop->setFocus(Qt::TabFocusReason);
            ASSERT_TRUE(TestSupport::spinUntil([&] { return stop->hasFocus(); }, 10s));
            const std::optional<TestSupport::Accessible> said = focusedThroughTheBus(bus, *window);
            ASSERT_TRUE(said) << "a screen reader finds nothing focused";
            const QString name =
                stop == done->linkField() ? done->linkField()->link() : stop->property("text").toString();
            EXPECT_EQ(said->name, name) << said->role.toStdString();
        }
        done->linkField()->setFocus(Qt::TabFocusReason);
        TestSupport::checkFace(*window, atFont(QStringLiteral("desktop-share-done-link-focused"), points));
    }
}

// Return on the form's closed drop-down lists makes the link, as from any other field, at the
// desktop's own font.
TEST_F(DesktopShareTest, ReturnOnAClosedDropDownMakesTheLink)
{
    const auto shares = rig.makeModel();
    TestSupport::await(shares->setUpWorker(QStringLiteral("cf-token")));
    for (const bool limit : {false, true}) {
        SCOPED_TRACE(limit ? "download limit" : "expiry");
        TestSupport::await(shares->pick({rig.file(QStringLiteral("a.txt"), "hello")}));
        QPointer<ShareWindow> window = open(*shares);
        const auto close = qScopeGuard([&] { delete window.data(); });
        ASSERT_TRUE(TestSupport::spinUntil([&] { return window->face() == ShareWindowPresenter::Face::form; }, 60s));
        ASSERT_TRUE(activate(*window));
        auto *form = qobject_cast<ShareForm *>(window->faceView());
        ASSERT_TRUE(form);
        // The form goes once the link is made.
        const QPointer<QComboBox> list = limit ? form->limitPicker() : form->expiryPicker();
        list->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(TestSupport::spinUntil([&] { return list->hasFocus(); }, 10s));
        bool opened = false;
        ASSERT_NO_FATAL_FAILURE(press(QStringLiteral("Return")));
        ASSERT_TRUE(TestSupport::spinUntil(
            [&] {
                opened = opened || (list && list->view()->isVisible());
                return window->face() == ShareWindowPresenter::Face::done || opened;
            },
            60s))
            << shares->createState().text.toStdString();
        EXPECT_FALSE(opened) << "Return opened the list";
        EXPECT_EQ(window->face(), ShareWindowPresenter::Face::done);
        if (list)
            list->hidePopup();
    }
}

} // namespace
