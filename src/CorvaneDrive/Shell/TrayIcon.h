#pragma once

#include "CorvaneDrive/Shell/MenuBarLabel.h"
#include "CorvaneDrive/Shell/MenuFeed.h"

#include <QObject>
#include <QPointer>

class QIcon;
class QMenu;
class QSystemTrayIcon;

namespace CorvaneDrive {

// The icon in the desktop's tray, with the menu under it. Made only once a tray is there
// (show()), since the toolkit decides once per process which kind of tray icon to make; from
// then on the icon, the tooltip and the menu follow the label and the feed at all times, as a
// tray shows the menu without asking first. Main thread.
class TrayIcon : public QObject {
    Q_OBJECT
public:
    TrayIcon(MenuBarLabel *label, MenuFeed *feed, QObject *parent = nullptr);
    ~TrayIcon() override;

    // Makes the icon when it is not there yet, and shows it. Clicking the icon opens the menu too
    // (a panel turns a left click into the item's activation).
    void show();
    void hide();
    bool isShown() const;
    QMenu *menu() const { return m_menu; }
    // The icon once made.
    QSystemTrayIcon *icon() const { return m_icon; }

    // The icon named `name` in the desktop's icon theme, else the copy built into the program,
    // so that the tray is never empty where the theme lacks it.
    static QIcon face(const QString &name);

    // Makes `menu` hold `rows`: entries that stay keep their actions (a panel knows an entry by
    // its action) and take the new titles (a long one shortened, whole in its tooltip), shortcuts
    // and enabled states; only entries that come or go are inserted or removed, unless `mayMove`
    // is false, which leaves them for later, disabled. A chosen entry's action runs once the menu
    // has closed. True when the menu holds the rows.
    static bool follow(QMenu *menu, const QList<MenuContent::Row> &rows, MenuFeed *feed, bool mayMove = true);

private:
    void updateFace();
    // The rows can change at any time, as a panel may show the menu without saying when it
    // closes; only entries that would move under our own open popup wait until it closes.
    void updateMenu();

    QPointer<MenuBarLabel> m_label;
    QPointer<MenuFeed> m_feed;
    QMenu *m_menu;
    QSystemTrayIcon *m_icon = nullptr;
    bool m_heldBack = false;
};

} // namespace CorvaneDrive
