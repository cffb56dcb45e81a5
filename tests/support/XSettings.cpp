/*
 * Runs xsettingsd on an X display with a one-line config that sets Gtk/FontName to the given font,
 * and the destructor stops the process. start waits until the daemon reports that it owns the
 * settings selection. The daemon's output is consumed while polling, so it is kept in `m_output`
 * for output() to return in full.
 */
#include "support/XSettings.h"

#include "support/StopProcess.h"
#include "support/TestSupport.h"

#include <QFile>

using namespace std::chrono_literals;

namespace TestSupport {

XSettings::~XSettings()
{
    stopProcess(m_daemon);
}

bool XSettings::start(const QString &display, const QString &font)
{
    const QString config = m_folder.filePath(QStringLiteral("xsettingsd.conf"));
    QFile file(config);
    // For example, the font "Cantarell 11" writes the line Gtk/FontName "Cantarell 11". If the
    // file cannot be written, start fails before any process is started.
    if (!file.open(QIODevice::WriteOnly) || file.write("Gtk/FontName \"" + font.toUtf8() + "\"\n") < 0)
        return false;
    file.close();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), display);
    m_daemon.setProcessEnvironment(environment);
    m_daemon.setProcessChannelMode(QProcess::MergedChannels);
    m_daemon.start(QStringLiteral("xsettingsd"), {QStringLiteral("-c"), config});
    if (!m_daemon.waitForStarted(10000))
        return false;
    // It says so once it owns the settings' selection, which is what GTK programs watch.
    return spinUntil(
               [&] {
                   m_output += m_daemon.readAll();
                   // An exited daemon ends the wait early, and the state check after spinUntil
                   // then yields false.
                   return m_output.contains("Took ownership of selection") || m_daemon.state() == QProcess::NotRunning;
               },
               30s)
        && m_daemon.state() == QProcess::Running;
}

QString XSettings::output()
{
    // Appends whatever came after start, so output() returns everything the daemon has printed.
    m_output += m_daemon.readAll();
    return QString::fromUtf8(m_output);
}

} // namespace TestSupport
