/*
 * Starts xfwm4 on an X display, with its config and cache folders inside `m_folder`. start then
 * polls xprop until the root window names a window manager, and the destructor stops the process.
 * stdout and stderr are merged, so output() shows both. A manager that exits during the wait makes
 * start return false, not wait out the limit.
 */
#include "support/WindowManager.h"

#include "support/StopProcess.h"
#include "support/TestSupport.h"

using namespace std::chrono_literals;

namespace TestSupport {

WindowManager::~WindowManager()
{
    stopProcess(m_manager);
}

bool WindowManager::start(const QString &display)
{
    m_display = display;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), display);
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_folder.filePath(QStringLiteral("config")));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), m_folder.filePath(QStringLiteral("cache")));
    m_manager.setProcessEnvironment(environment);
    m_manager.setProcessChannelMode(QProcess::MergedChannels);
    m_manager.start(QStringLiteral("xfwm4"),
                    {QStringLiteral("--compositor=off"), QStringLiteral("--sm-client-disable")});
    // Allows 10 s for the process to launch at all.
    if (!m_manager.waitForStarted(10000))
        return false;
    // A window manager names itself on the root window once it manages the screen.
    return spinUntil(
               [&] {
                   // An exited manager ends the wait early; the state check after spinUntil then
                   // yields false.
                   if (m_manager.state() == QProcess::NotRunning)
                       return true;
                   // Each poll runs a new xprop with the manager's environment, so it queries the
                   // same DISPLAY.
                   QProcess property;
                   property.setProcessEnvironment(environment);
                   property.start(QStringLiteral("xprop"),
                                  {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")});
                   // xprop prints "window id" only once _NET_SUPPORTING_WM_CHECK holds a window.
                   return property.waitForFinished(60000) && property.readAllStandardOutput().contains("window id");
               },
               120s)
        && m_manager.state() == QProcess::Running;
}

QString WindowManager::output()
{
    return QString::fromUtf8(m_manager.readAll());
}

} // namespace TestSupport
