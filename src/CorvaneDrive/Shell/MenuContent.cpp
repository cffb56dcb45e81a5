#include "CorvaneDrive/Shell/MenuContent.h"

#include "DriveCore/engine/AppVersion.h"
#include "DriveCore/platform/AppInfo.h"
#include "DriveCore/shares/SharesModel.h"

#include <QTextBoundaryFinder>

namespace CorvaneDrive::MenuContent {

using DriveCore::AppModel;
using DriveCore::AppModelPhase;

namespace {

Row text(QString title)
{
    return {.kind = Row::text, .title = std::move(title), .enabled = false};
}

Row button(QString title, Action action, bool enabled = true, QKeySequence shortcut = {})
{
    return {.kind = Row::button, .title = std::move(title), .action = action, .enabled = enabled, .shortcut = shortcut};
}

Row separator()
{
    return {};
}

} // namespace

Input input(const AppModel &model, const DriveCore::SharesModel *shares)
{
    return {
        .versionLine = DriveCore::AppVersion::menuLine(DriveCore::AppInfo::dictionary()),
        .phase = model.phase(),
        .statusLine = model.statusLine(),
        .keepProgress = model.keepProgress(),
        .canRetryLaunch = model.canRetryLaunch(),
        .isEjected = model.isEjected(),
        .driveShown = model.driveShown(),
        .needsExtensionSwitch = model.needsExtensionSwitch(),
        .hasSettings = model.settings().has_value(),
        .conflicts = model.conflicts().size(),
        .creatingShare = shares && shares->isCreating(),
    };
}

QList<Row> rows(const Input &in)
{
    QList<Row> rows;
    rows << text(in.versionLine.value_or(QStringLiteral("Ovra"))) << text(tagline) << separator();

    const AppModelPhase::Kind phase = in.phase.kind;
    if (phase == AppModelPhase::needsSetup) {
        rows << button(QStringLiteral("Set up Ovra\u2026"), Action::setUp);
    } else {
        const bool allSafe = in.statusLine == AppModel::allSafeText;
        const bool offline = phase == AppModelPhase::offline;
        // The status line keeps its row, all safe too, and only its text changes: a panel whose
        // menu is open when a row comes draws the menu at its old height, and the last entries
        // (Settings, Quit) slip behind a scroll arrow.
        rows << text(allSafe && offline ? offlineText : in.statusLine);
        if (in.keepProgress)
            rows << text(*in.keepProgress);
        if (in.canRetryLaunch)
            rows << button(QStringLiteral("Try Again"), Action::tryAgain);
        if (in.isEjected && (!allSafe || offline || in.keepProgress || in.canRetryLaunch))
            rows << button(QStringLiteral("Reconnect"), Action::reconnect);
        rows << separator();
        if (in.needsExtensionSwitch)
            rows << button(QStringLiteral("Show How\u2026"), Action::openExtensionSettings) << separator();
        const bool mounted = (phase == AppModelPhase::running || offline) && !in.isEjected && in.driveShown;
        rows << button(QStringLiteral("Search drive\u2026"), Action::search, in.hasSettings,
                       QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_O))
             << button(QStringLiteral("Open in File Manager"), Action::openInFinder, mounted)
             << button(QStringLiteral("Uploads\u2026"), Action::uploads)
             << button(QStringLiteral("Recently Deleted\u2026"), Action::recentlyDeleted)
             << button(QStringLiteral("Copy all my files to this computer\u2026"), Action::copyAll) << separator()
             << button(QStringLiteral("Share Files\u2026"), Action::shareFiles,
                       phase == AppModelPhase::running && !in.creatingShare)
             << button(QStringLiteral("Shared Links\u2026"), Action::sharedLinks) << separator();
        if (in.conflicts > 0)
            rows << button(QStringLiteral("Resolve conflicts\u2026 (%1)").arg(in.conflicts), Action::resolveConflicts);
        rows << button(QStringLiteral("Check for Updates\u2026"), Action::checkForUpdates)
             << button(QStringLiteral("Settings\u2026"), Action::settings, true,
                       QKeySequence(Qt::CTRL | Qt::Key_Comma));
    }
    rows << separator() << button(QStringLiteral("Quit Ovra"), Action::quit, true, QKeySequence(Qt::CTRL | Qt::Key_Q));
    return rows;
}

QString trayTitle(const QString &title)
{
    if (title.size() <= trayTitleLength)
        return title;
    // Where a head could end, leaving room for the "…": before a clause's punctuation or an
    // opening parenthesis or dash, else before a space; a head under a third of the room (a word:
    // under half) says too little.
    const qsizetype room = trayTitleLength - 1;
    qsizetype clause = -1;
    qsizetype word = -1;
    for (qsizetype i = 1; i + 1 < title.size() && i <= room; ++i) {
        const QChar c = title.at(i);
        const QChar next = title.at(i + 1);
        if (c == u' ') {
            word = i;
            if (next == u'(' || next == u'\u2014')
                clause = i;
        } else if (next == u' ' && (c == u'.' || c == u',' || c == u':' || c == u';')) {
            clause = i;
        }
    }
    qsizetype end = clause >= room / 3 ? clause : word >= room / 2 ? word : -1;
    if (end < 0) {
        // One long word (a file's name): cut between two characters a reader sees as such.
        QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, title);
        graphemes.setPosition(room);
        end = graphemes.isAtBoundary() ? room : graphemes.toPreviousBoundary();
    }
    QString head = title.left(end);
    while (!head.isEmpty() && QStringView(u" .,:;\u2014").contains(head.back()))
        head.chop(1);
    return head + u'\u2026';
}

} // namespace CorvaneDrive::MenuContent
