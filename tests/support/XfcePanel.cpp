#include "support/XfcePanel.h"

#include "support/BusMock.h"
#include "support/StopProcess.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QDir>
#include <QFile>
#include <QPoint>

using namespace std::chrono_literals;

namespace TestSupport {

namespace {

// One panel at the top, its tray the only plug-in.
const char *const panelSettings = R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="30"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
)";

// The settings daemon, wherever the distribution put it.
QString settingsDaemon()
{
    for (const QString &candidate :
         {QStringLiteral("/usr/lib/x86_64-linux-gnu/xfce4/xfconf/xfconfd"),
          QStringLiteral("/usr/lib/aarch64-linux-gnu/xfce4/xfconf/xfconfd"), QStringLiteral("/usr/libexec/xfconfd")})
        if (QFile::exists(candidate))
            return candidate;
    return {};
}

} // namespace

XfcePanel::~XfcePanel()
{
    stopProcess(m_panel);
    stopProcess(m_settings);
}

bool XfcePanel::start(const QString &display)
{
    const QString config = m_folder.filePath(QStringLiteral("config"));
    const QString channels = config + QStringLiteral("/xfce4/xfconf/xfce-perchannel-xml");
    QFile file(channels + QStringLiteral("/xfce4-panel.xml"));
    if (!QDir().mkpath(channels) || !file.open(QIODevice::WriteOnly) || file.write(panelSettings) < 0)
        return false;
    file.close();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), display);
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), m_folder.filePath(QStringLiteral("cache")));
    // The settings daemon reads them from the environment it starts with, which one the bus
    // would start lacks.
    const QString daemon = settingsDaemon();
    if (daemon.isEmpty()) {
        m_output = "no xfconfd";
        return false;
    }
    for (QProcess *process : {&m_settings, &m_panel}) {
        process->setProcessEnvironment(environment);
        process->setProcessChannelMode(QProcess::MergedChannels);
    }
    m_settings.start(daemon, {});
    if (!m_settings.waitForStarted(10000))
        return false;
    const auto owned = [](const char *name) {
        return QDBusConnection::sessionBus().interface()->isServiceRegistered(QString::fromLatin1(name)).value();
    };
    if (!spinUntil([&] { return owned("org.xfce.Xfconf"); }, 60s))
        return false;
    // Xvfb runs no window manager.
    m_panel.start(QStringLiteral("xfce4-panel"), {QStringLiteral("--disable-wm-check")});
    if (!m_panel.waitForStarted(10000))
        return false;
    // Its tray takes the watcher's name first and says that it hosts items a moment later; an
    // application that looks in between finds no tray.
    return spinUntil(
        [&] {
            // The panel's (its tray runs in a helper process of its own), not a stand-in's of
            // this test program.
            const QDBusReply<uint> owner =
                QDBusConnection::sessionBus().interface()->servicePid(QStringLiteral("org.kde.StatusNotifierWatcher"));
            if (!owner.isValid() || qint64(owner.value()) == QCoreApplication::applicationPid())
                return false;
            return busProperty(QDBusConnection::sessionBus(), QStringLiteral("org.kde.StatusNotifierWatcher"),
                               QStringLiteral("/StatusNotifierWatcher"), QStringLiteral("org.kde.StatusNotifierWatcher"),
                               QStringLiteral("IsStatusNotifierHostRegistered"))
                .toBool();
        },
        120s);
}

QString XfcePanel::output()
{
    m_output += m_settings.readAll();
    m_output += m_panel.readAll();
    return QString::fromUtf8(m_output);
}

int XfcePanel::menuHeight(const QImage &screen, int x)
{
    // The menu opens right below the panel's edge line.
    int y = height + 1;
    while (y < screen.height() && (screen.pixel(x, y) & 0xffffff) != 0)
        ++y;
    if (y == height + 1)
        return 0;
    if (screen.pixel(x, y - 1) != screen.pixel(x, height))
        return -1;
    return y - height - 1;
}

int XfcePanel::menuRight(const QImage &screen, int x)
{
    const int y = height + 2;
    while (x < screen.width() && (screen.pixel(x, y) & 0xffffff) != 0)
        ++x;
    return x;
}

} // namespace TestSupport
