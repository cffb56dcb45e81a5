#pragma once

#include "CorvaneDrive/Shell/MenuFeed.h"

#include <QPointer>
#include <QWidget>

class QLabel;
class QVBoxLayout;

namespace CorvaneDrive {

// The window that stands in for the tray menu where there is no tray, or where the user
// cannot find the icon ("Ovra"): the same rows as link-like buttons in a 320-wide column, and,
// only while no tray shows the icon, a divider and the hint that says so. Sized to its content;
// follows the menu as it changes. Centred the first time it shows; afterwards it opens where it
// was left.
class HomeWindow : public QWidget {
    Q_OBJECT
public:
    static inline const QString hintText =
        QStringLiteral("Your desktop shows no system tray, so Ovra's menu is here. On a desktop with a system tray, "
                       "Ovra's icon is there instead.");
    static constexpr int columnWidth = 320;
    static constexpr int padding = 20;
    static constexpr int spacing = 8;

    explicit HomeWindow(MenuFeed *feed, QWidget *parent = nullptr);

    // The rendered entries, for tests: the widget showing the row of `title`, if any.
    QWidget *entry(const QString &title) const;
    // Whether the tray shows the icon now: the hint shows only while it does not, and until told.
    void setTrayShown(bool shown);
    QLabel *hint() const { return m_hint; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    // One shown row: what it is (as MenuContent's row kind and action) and its widget.
    struct Entry {
        MenuContent::Row::Kind kind;
        MenuContent::Action action;
        QWidget *widget;
    };

    void render();
    QWidget *makeEntry(const MenuContent::Row &row);

    QPointer<MenuFeed> m_feed;
    QWidget *m_rows;
    QVBoxLayout *m_rowsColumn;
    QList<Entry> m_entries;
    QWidget *m_hintDivider;
    QLabel *m_hint;
    bool m_placed = false;
};

} // namespace CorvaneDrive
