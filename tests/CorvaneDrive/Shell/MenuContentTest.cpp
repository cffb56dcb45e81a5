// The menu's rows as a pure function of the model's values, as tables.
#include "CorvaneDrive/Shell/MenuContent.h"
#include "DriveCore/mount/FSKitMount.h"
#include "support/QtPrinters.h"

#include <gtest/gtest.h>

using namespace CorvaneDrive;
using namespace CorvaneDrive::MenuContent;
using DriveCore::AppModel;
using Phase = DriveCore::AppModelPhase;

namespace {

// A row written compactly: "-" a separator, "[x]" a disabled button, "(x)" a text line, "x"
// an enabled button.
QString show(const Row &row)
{
    // Keeps only the kind, title and enabled state, so these tables ignore actions and shortcuts,
    // which a later test checks.
    switch (row.kind) {
    case Row::separator:
        return QStringLiteral("-");
    case Row::text:
        return QStringLiteral("(") + row.title + u')';
    case Row::button:
        return row.enabled ? row.title : QStringLiteral("[") + row.title + u']';
    }
    // Reached only for a kind value outside the three handled.
    return {};
}

// Renders rows(input) in order, one string per row.
QStringList shown(const Input &input)
{
    QStringList lines;
    for (const Row &row : rows(input))
        lines << show(row);
    return lines;
}

// The baseline menu: running, with a version line and settings present. Every other Input field
// keeps its default, and the status text can be overridden.
Input running(QString status = AppModel::allSafeText)
{
    return {.versionLine = QStringLiteral("Ovra 1.0.0"),
            .phase = Phase{Phase::running, {}},
            .statusLine = std::move(status),
            .hasSettings = true};
}

// The block that follows "Open in File Manager" in a running menu, ending in its separator.
const QStringList tail = {QStringLiteral("Uploads…"), QStringLiteral("Recently Deleted…"),
                          QStringLiteral("Copy all my files to this computer…"), QStringLiteral("-")};

} // namespace

// Without a version line, the header's first row falls back to the app's name, and no status row
// or entry other than setup appears.
TEST(MenuContent, NeedsSetupShowsOnlyTheSetupEntryBetweenHeaderAndQuit)
{
    Input input = running();
    input.phase = Phase{Phase::needsSetup, {}};
    input.versionLine.reset();
    EXPECT_EQ(shown(input),
              (QStringList{"(Ovra)", "(Your files. Your space.)", "-", "Set up Ovra…", "-", "Quit Ovra"}));
}

TEST(MenuContent, RunningAndAllSafeSaysSoInTheStatusRow)
{
    // Index 3 is the status row: it follows the two header text rows and their separator.
    QStringList expected = {"(Ovra 1.0.0)",  "(Your files. Your space.)", "-", "(All files safe in cloud ✓)", "-",
                            "Search drive…", "Open in File Manager"};
    expected << tail
             << QStringList{"Share Files…", "Shared Links…", "-", "Check for Updates…", "Settings…", "-", "Quit Ovra"};
    EXPECT_EQ(shown(running()), expected);
}

// Uploads coming and going change the status row's text only, so a menu open meanwhile keeps
// every entry where it was.
TEST(MenuContent, UploadsChangeTheStatusRowsTextOnly)
{
    // Rows compare field by field, so putting the all-safe text back into row 3 must give the same
    // list. This proves no other row moved or changed.
    const QList<Row> safe = rows(running());
    for (const QString &status : {AppModel::checkingText, QStringLiteral("Uploading 3 files — 1 min left")}) {
        SCOPED_TRACE(status.toStdString());
        QList<Row> uploading = rows(running(status));
        ASSERT_EQ(uploading.size(), safe.size());
        EXPECT_EQ(uploading[3].title, status);
        uploading[3].title = AppModel::allSafeText;
        EXPECT_EQ(uploading, safe);
    }
}

// The section between the header's separator and "Search drive…", and the enabled state of
// the entries that depend on the phase.
TEST(MenuContent, StatusGroupAndEnabledEntriesFollowThePhase)
{
    // Each case changes the baseline and names the rows between the header and search, and which
    // of the three entries stay enabled; all three default to enabled.
    struct Case {
        const char *name;
        std::function<void(Input &)> change;
        QStringList group; // rows before "Search drive…"
        bool search = true;
        bool finder = true;
        bool share = true;
    };
    // Copied so the capturing case can use it in both the phase and the status line.
    const QString extensionOff = AppModel::extensionOffText;
    // Traced: offline shows "Offline" unless the status says waiting. Reconnect appears when
    // ejected only if the status line says so. Starting, a problem, ejection and a drive not yet
    // at its folder disable Open in File Manager. Unreadable settings alone disable search, and a
    // link being made disables only Share among the three.
    const std::vector<Case> cases = {
        {.name = "offline, all safe",
         .change = [](Input &i) { i.phase = Phase{Phase::offline, {}}; },
         .group = {"(Offline)", "-"},
         .share = false},
        {.name = "offline, waiting",
         .change =
             [](Input &i) {
                 i.phase = Phase{Phase::offline, {}};
                 i.statusLine = AppModel::waitingText;
             },
         .group = {"(Waiting for internet)", "-"},
         .share = false},
        {.name = "extension off",
         .change =
             [&](Input &i) {
                 i.phase = Phase::makeProblem(extensionOff);
                 i.statusLine = extensionOff;
                 // These two flags add the Try Again row and the Show How… row with its own
                 // separator.
                 i.canRetryLaunch = true;
                 i.needsExtensionSwitch = true;
             },
         .group = {"(" + extensionOff + ")", "Try Again", "-", "Show How…", "-"},
         .finder = false,
         .share = false},
        {.name = "ejected with a status line",
         .change =
             [](Input &i) {
                 // Ejected with the ejected status, the status row is followed by Reconnect.
                 i.isEjected = true;
                 i.statusLine = AppModel::ejectedText;
             },
         .group = {"(Ejected — your uploads keep going)", "Reconnect", "-"},
         .finder = false},
        {.name = "ejected while all safe: no Reconnect",
         .change = [](Input &i) { i.isEjected = true; },
         .group = {"(All files safe in cloud ✓)", "-"},
         .finder = false},
        {.name = "running, the drive not at its folder yet: the folder there is a plain one",
         .change = [](Input &i) { i.driveShown = false; },
         .group = {"(All files safe in cloud ✓)", "-"},
         .finder = false},
        {.name = "keep progress",
         .change = [](Input &i) { i.keepProgress = QStringLiteral("Keeping 2 of 5 files…"); },
         .group = {"(All files safe in cloud ✓)", "(Keeping 2 of 5 files…)", "-"}},
        {.name = "settings unreadable",
         .change =
             [](Input &i) {
                 // A problem phase with the settings missing.
                 i.phase = Phase::makeProblem(AppModel::settingsUnreadableText);
                 i.statusLine = AppModel::settingsUnreadableText;
                 i.hasSettings = false;
             },
         .group = {"(Settings couldn't be read)", "-"},
         .search = false,
         .finder = false,
         .share = false},
        {.name = "starting",
         .change =
             [](Input &i) {
                 i.phase = Phase{Phase::starting, {}};
                 i.statusLine = AppModel::connectingText;
             },
         .group = {"(Connecting…)", "-"},
         .finder = false,
         .share = false},
        {.name = "a link being made",
         .change = [](Input &i) { i.creatingShare = true; },
         .group = {"(All files safe in cloud ✓)", "-"},
         .share = false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Input input = running();
        c.change(input);
        const QStringList lines = shown(input);
        // indexOf gives -1 for the absent form, so the larger index is wherever search appears,
        // enabled or not.
        const qsizetype search = std::max(lines.indexOf("Search drive…"), lines.indexOf("[Search drive…]"));
        // Rows 0 to 2 are the header and its separator, so search can be no earlier than row 3.
        ASSERT_GE(search, 3);
        // The group is everything from row 3 up to search; for example, {"(Offline)", "-"} when
        // offline.
        EXPECT_EQ(lines.mid(3, search - 3), c.group);
        EXPECT_EQ(lines[search], c.search ? "Search drive…" : "[Search drive…]");
        // Open in File Manager sits right after search in every case.
        EXPECT_EQ(lines[search + 1], c.finder ? "Open in File Manager" : "[Open in File Manager]");
        EXPECT_TRUE(lines.contains(c.share ? "Share Files…" : "[Share Files…]"));
    }
}

TEST(MenuContent, ConflictsAddTheirEntryWithTheCount)
{
    Input input = running();
    input.conflicts = 2;
    const QStringList lines = shown(input);
    const qsizetype conflicts = lines.indexOf("Resolve conflicts… (2)");
    ASSERT_NE(conflicts, -1);
    // The conflicts entry sits directly before Check for Updates….
    EXPECT_EQ(lines[conflicts + 1], "Check for Updates…");
    input.conflicts = 0;
    // Joined with a separator so one substring check covers every row; with no conflicts, no title
    // carries that text.
    EXPECT_FALSE(shown(input).join(u'|').contains("Resolve conflicts"));
}

TEST(MenuContent, EntriesCarryTheirActionsAndShortcuts)
{
    Input input = running();
    input.conflicts = 1;
    // Keyed by title, so the entries checked below are found whatever their position.
    QHash<QString, Row> byTitle;
    for (const Row &row : rows(input))
        byTitle.insert(row.title, row);
    EXPECT_EQ(byTitle["Search drive…"].action, Action::search);
    // In Qt's terms: Ctrl+Alt+O for search, Ctrl+Comma for settings and Ctrl+Q for quit.
    EXPECT_EQ(byTitle["Search drive…"].shortcut, QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_O));
    EXPECT_EQ(byTitle["Settings…"].shortcut, QKeySequence(Qt::CTRL | Qt::Key_Comma));
    EXPECT_EQ(byTitle["Quit Ovra"].action, Action::quit);
    EXPECT_EQ(byTitle["Quit Ovra"].shortcut, QKeySequence(Qt::CTRL | Qt::Key_Q));
    EXPECT_EQ(byTitle["Resolve conflicts… (1)"].action, Action::resolveConflicts);
    EXPECT_EQ(byTitle["Open in File Manager"].action, Action::openInFinder);
    EXPECT_EQ(byTitle["Check for Updates…"].action, Action::checkForUpdates);
    // Separators and text rows carry Action::none, so only buttons can trigger anything.
    for (const Row &row : rows(input))
        if (row.kind != Row::button)
            EXPECT_EQ(row.action, Action::none) << row.title.toStdString();
}

// A tray menu row is short whatever the status line says; the home window and the tooltip show it
// whole. A long text keeps its beginning up to a clause that ends in time.
TEST(MenuContent, ALongTitleIsShortInTheTray)
{
    // A file name of over a hundred characters with an early space, for the case where the cut
    // falls inside a long word.
    const QString name = QStringLiteral("Quarterly figures ") + QString(100, u'x') + QStringLiteral(".ods");
    // Traced lengths: "Saving " (7) plus 72 x and the ellipsis is 80. "Saving Quarterly figures "
    // (25) plus 54 x and the ellipsis is also 80. With e and a combining accent after 71 x, the
    // cut steps back before the pair, giving 79.
    const struct {
        const char *what;
        QString title;
        QString tray;
    } cases[] = {
        {"the refused mount",
         QString::fromUtf8(DriveCore::FSKitMount::mountRefusedText)
             .arg(QStringLiteral("user has no write access to mountpoint /home/ada/Mounts/Ovra")),
         QStringLiteral("Ovra couldn't show the drive in your file manager: the system refused the mount…")},
        {"the layer switched off", AppModel::extensionOffText,
         QStringLiteral("Turn on Ovra File System to see your drive…")},
        {"two sentences", AppModel::organiseProblemText, QStringLiteral("Your drive couldn't be organised yet…")},
        {"a text that fits", AppModel::cacheFullText, AppModel::cacheFullText},
        {"a name without a space to cut at", AppModel::savingOneText.arg(QString(100, u'x')),
         QStringLiteral("Saving ") + QString(72, u'x') + QStringLiteral("…")},
        {"a long word after an early space", QStringLiteral("Saving ") + name,
         QStringLiteral("Saving Quarterly figures ") + QString(54, u'x') + QStringLiteral("…")},
        {"a letter with its accent is not split",
         QStringLiteral("Saving ") + QString(71, u'x') + QStringLiteral("e\u0301e\u0301e\u0301"),
         QStringLiteral("Saving ") + QString(71, u'x') + QStringLiteral("…")},
    };
    for (const auto &c : cases) {
        // A text that fits comes back unchanged; a cut one ends in an ellipsis.
        EXPECT_EQ(trayTitle(c.title), c.tray) << c.what;
        // trayTitleLength bounds every result, ellipsis included.
        EXPECT_LE(trayTitle(c.title).size(), trayTitleLength) << c.what;
    }
}
