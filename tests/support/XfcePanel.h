#pragma once

#include <QImage>
#include <QPoint>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace TestSupport {

// A real panel with a system tray, as a desktop has it: xfce4-panel, one panel along the top of
// the display with only its tray, which shows StatusNotifierItems and opens their menus over
// DBusMenu. It is the session bus's StatusNotifierWatcher. Its settings live in a folder of its
// own (its xfconfd is started with it, not by the bus); both are stopped when this goes away.
class XfcePanel {
public:
    // The panel's height in pixels; the tray's first item sits at its left end.
    static constexpr int height = 30;

    XfcePanel() = default;
    XfcePanel(const XfcePanel &) = delete;
    XfcePanel &operator=(const XfcePanel &) = delete;
    ~XfcePanel();

    // Starts the panel on the X display `display`; false (see output()) when its tray is not on
    // the session bus within 30 s.
    bool start(const QString &display);
    QString output();

    // Where the tray's first item is, for a click.
    static QPoint firstItem() { return {height / 2 - 3, height / 2}; }
    // The height of the menu that shows below the panel in `screen`, 0 when none does: the
    // rows below the panel's edge line, at `x`, that are not the root window's black. -1 while
    // the menu is still being drawn: it is whole once it ends in its frame's bottom edge, which
    // has the colour of the panel's edge line, not in its white body.
    static int menuHeight(const QImage &screen, int x);
    // The right end of that menu in `screen`: the first column of the root window's black right
    // of `x` (a column inside the menu) in its top frame; the screen's width when the menu runs
    // to the screen's edge, cut there.
    static int menuRight(const QImage &screen, int x);

private:
    QTemporaryDir m_folder;
    QProcess m_settings;
    QProcess m_panel;
    QByteArray m_output;
};

} // namespace TestSupport
