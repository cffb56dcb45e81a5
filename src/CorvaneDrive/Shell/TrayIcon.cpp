#include "CorvaneDrive/Shell/TrayIcon.h"

#include <QCursor>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>

#include <algorithm>
#include <optional>
#include <vector>

namespace CorvaneDrive {

using MenuContent::Row;

namespace {

constexpr int separatorKey = -1;

// What an entry is, whatever its title says: a separator, a text line, or the button of one action.
int entryKey(const Row &row)
{
    switch (row.kind) {
    case Row::separator:
        return separatorKey;
    case Row::text:
        return 0;
    case Row::button:
        break;
    }
    return 1 + int(row.action);
}

int entryKey(const QAction *action)
{
    return action->isSeparator() ? separatorKey : action->data().toInt();
}

// Pairs each entry that stays with its row, in order: as many as can be kept, and among those
// the most whose titles are unchanged, so that a text line that goes is not read as another
// line retitled.
QList<std::pair<qsizetype, qsizetype>> keptEntries(const QList<QAction *> &actions, const QList<Row> &rows)
{
    // Entries kept, then titles unchanged among them.
    using Score = std::pair<int, int>;
    const qsizetype n = actions.size(), m = rows.size();
    // best[i][j]: the best pairing of actions[i..] with rows[j..].
    std::vector<std::vector<Score>> best(n + 1, std::vector<Score>(m + 1));
    const auto keeping = [&](qsizetype i, qsizetype j) -> std::optional<Score> {
        if (entryKey(actions[i]) != entryKey(rows[j]))
            return std::nullopt;
        const Score rest = best[i + 1][j + 1];
        return Score{rest.first + 1, rest.second + (actions[i]->text() == MenuContent::trayTitle(rows[j].title))};
    };
    for (qsizetype i = n - 1; i >= 0; --i)
        for (qsizetype j = m - 1; j >= 0; --j)
            best[i][j] = std::max({best[i + 1][j], best[i][j + 1], keeping(i, j).value_or(Score{})});
    QList<std::pair<qsizetype, qsizetype>> kept;
    for (qsizetype i = 0, j = 0; i < n && j < m;) {
        if (keeping(i, j) == best[i][j])
            kept.push_back({i++, j++});
        else if (best[i + 1][j] == best[i][j])
            ++i;
        else
            ++j;
    }
    return kept;
}

void apply(QAction *action, const Row &row)
{
    if (row.kind == Row::separator)
        return;
    // A long row shows its beginning; its whole text stays in the tooltip, as in the icon's.
    const QString title = MenuContent::trayTitle(row.title);
    if (action->text() != title)
        action->setText(title);
    if (action->toolTip() != row.title)
        action->setToolTip(row.title);
    action->setEnabled(row.kind == Row::button && row.enabled);
    if (action->shortcut() != row.shortcut)
        action->setShortcut(row.shortcut);
}

QAction *makeEntry(QMenu *menu, const Row &row, MenuFeed *feed)
{
    auto *action = new QAction(menu);
    if (row.kind == Row::separator) {
        action->setSeparator(true);
        return action;
    }
    action->setData(entryKey(row));
    apply(action, row);
    if (row.kind != Row::button)
        return action;
    const MenuContent::Action chosen = row.action;
    QPointer<MenuFeed> target(feed);
    QObject::connect(action, &QAction::triggered, menu, [target, chosen] {
        // Once the menu is gone: the action may open a modal dialog or change these rows.
        QMetaObject::invokeMethod(
            target,
            [target, chosen] {
                if (target)
                    target->perform(chosen);
            },
            Qt::QueuedConnection);
    });
    return action;
}

} // namespace

TrayIcon::TrayIcon(MenuBarLabel *label, MenuFeed *feed, QObject *parent)
    : QObject(parent), m_label(label), m_feed(feed), m_menu(new QMenu)
{
    if (label)
        connect(label, &MenuBarLabel::faceChanged, this, &TrayIcon::updateFace);
    m_menu->setToolTipsVisible(true);
    connect(feed, &MenuFeed::changed, this, &TrayIcon::updateMenu);
    connect(m_menu, &QMenu::aboutToHide, this, [this] {
        if (!m_heldBack)
            return;
        // After the hide is over: a chosen entry's action is still on its way.
        QMetaObject::invokeMethod(this, &TrayIcon::updateMenu, Qt::QueuedConnection);
    });
    updateMenu();
}

TrayIcon::~TrayIcon()
{
    delete m_icon;
    delete m_menu;
}

void TrayIcon::show()
{
    if (!m_icon) {
        m_icon = new QSystemTrayIcon(this);
        m_icon->setContextMenu(m_menu);
        connect(m_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason != QSystemTrayIcon::Trigger || m_menu->isVisible())
                return;
            const QRect place = m_icon->geometry();
            m_menu->popup(place.isValid() ? place.bottomLeft() : QCursor::pos());
        });
        updateFace();
    }
    m_icon->show();
}

void TrayIcon::hide()
{
    if (m_icon)
        m_icon->hide();
}

bool TrayIcon::isShown() const
{
    return m_icon && m_icon->isVisible();
}

QIcon TrayIcon::face(const QString &name)
{
    return QIcon::fromTheme(name, QIcon(QStringLiteral(":/tray/") + name + QStringLiteral(".svg")));
}

bool TrayIcon::follow(QMenu *menu, const QList<Row> &rows, MenuFeed *feed, bool mayMove)
{
    const QList<QAction *> actions = menu->actions();
    const QList<std::pair<qsizetype, qsizetype>> kept = keptEntries(actions, rows);
    for (const auto &[i, j] : kept)
        apply(actions[i], rows[j]);
    const bool same = kept.size() == actions.size() && kept.size() == rows.size();
    if (same)
        return true;
    qsizetype next = 0;
    if (!mayMove) {
        // Seen until the popup closes, but no longer the drive's: it does nothing meanwhile.
        for (qsizetype i = 0; i < actions.size(); ++i) {
            if (next < kept.size() && kept[next].first == i)
                ++next;
            else
                actions[i]->setEnabled(false);
        }
        return false;
    }
    for (qsizetype i = 0; i < actions.size(); ++i) {
        if (next < kept.size() && kept[next].first == i) {
            ++next;
            continue;
        }
        menu->removeAction(actions[i]);
        // It may be the entry whose click is still being delivered.
        actions[i]->deleteLater();
    }
    next = 0;
    for (qsizetype j = 0; j < rows.size(); ++j) {
        if (next < kept.size() && kept[next].second == j) {
            ++next;
            continue;
        }
        QAction *before = next < kept.size() ? actions[kept[next].first] : nullptr;
        menu->insertAction(before, makeEntry(menu, rows[j], feed));
    }
    return true;
}

void TrayIcon::updateFace()
{
    if (!m_icon || !m_label)
        return;
    m_icon->setIcon(face(m_label->iconName()));
    m_icon->setToolTip(m_label->toolTip());
}

void TrayIcon::updateMenu()
{
    if (!m_feed)
        return;
    m_heldBack = !follow(m_menu, m_feed->rows(), m_feed, !m_menu->isVisible());
}

} // namespace CorvaneDrive
