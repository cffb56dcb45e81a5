#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace TestSupport {

// A real window manager on an X display, as a desktop has one: Debian's xfwm4, without its
// compositor and session management, its settings in a folder of its own. It decorates and
// places windows and keeps them off the panels' edges. Stopped when this goes away.
class WindowManager {
public:
    WindowManager() = default;
    WindowManager(const WindowManager &) = delete;
    WindowManager &operator=(const WindowManager &) = delete;
    ~WindowManager();

    // Starts it on `display`; false (see output()) when it does not manage the screen within 20 s.
    bool start(const QString &display);
    QString output();

private:
    QTemporaryDir m_folder;
    QProcess m_manager;
    QString m_display;
};

} // namespace TestSupport
