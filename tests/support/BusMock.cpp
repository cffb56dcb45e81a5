/*
 * Runs a private dbus-daemon from a configuration written into a temporary folder, reads the bus
 * address from the daemon's standard output, and then starts python3-dbusmock services pointed at
 * that address. Each mock process is kept in m_templates, so stopTemplates and the destructor can
 * stop it and add what it printed to m_output. output() gathers that together with the daemon's
 * standard error. start() has to succeed first, because startTemplate, startObject and
 * connection() all use m_address.
 */
#include "support/BusMock.h"

#include "support/StopProcess.h"
#include "support/TestSupport.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QFile>
#include <QUuid>

using namespace std::chrono_literals;

namespace TestSupport {

BusMock::BusMock() = default;

BusMock::~BusMock()
{
    if (!m_connectionName.isEmpty())
        QDBusConnection::disconnectFromBus(m_connectionName);
    // Stopping the mocks first also collects what they printed into m_output before their
    // processes are destroyed.
    stopTemplates();
    stopProcess(m_bus);
}

bool BusMock::start()
{
    const QString config = m_folder.filePath(QStringLiteral("bus.conf"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // The bus listens on a socket the daemon creates inside the temporary folder (%1), accepts
    // EXTERNAL authentication, and lets any client own any name, send anywhere and eavesdrop.
    file.write(QStringLiteral(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=%1</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)")
                   .arg(m_folder.path())
                   .toUtf8());
    file.close();
    // Separate channels keep standard output (where --print-address=1 writes) holding only the
    // address, while standard error is left for output().
    m_bus.setProcessChannelMode(QProcess::SeparateChannels);
    m_bus.start(
        QStringLiteral("dbus-daemon"),
        {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    if (!m_bus.waitForStarted(10000))
        return false;
    // The wait ends either on a ready line or when the daemon exits. In the second case readLine
    // gives nothing, the address is empty and start returns false.
    spinUntil([&] { return m_bus.canReadLine() || m_bus.state() == QProcess::NotRunning; }, 60s);
    m_address = QString::fromUtf8(m_bus.readLine()).trimmed();
    return !m_address.isEmpty();
}

bool BusMock::startTemplate(const QString &name, const QString &busName, const QString &parameters)
{
    // For example "logind" with parameters becomes "--template logind --parameters <json>" after
    // dbusmock's own arguments.
    QStringList arguments{QStringLiteral("--template"), name};
    if (!parameters.isEmpty())
        arguments << QStringLiteral("--parameters") << parameters;
    return startMock(arguments, busName);
}

bool BusMock::startObject(const QString &busName, const QString &path, const QString &interface)
{
    // Positional arguments make dbusmock own busName and serve one bare object at path with
    // interface.
    return startMock({busName, path, interface}, busName);
}

bool BusMock::startMock(const QStringList &mockArguments, const QString &busName)
{
    auto process = std::make_unique<QProcess>();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Pointing the session bus address here makes dbusmock's --session use this private bus.
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_address);
    process->setProcessEnvironment(environment);
    process->setProcessChannelMode(QProcess::MergedChannels);
    const QStringList arguments =
        QStringList{QStringLiteral("-m"), QStringLiteral("dbusmock"), QStringLiteral("--session")} + mockArguments;
    // Debian's interpreter, where python3-dbusmock is installed.
    process->start(QStringLiteral("/usr/bin/python3"), arguments);
    QProcess *started = process.get();
    // The process is kept before the start check, so one that fails to start is still stopped and
    // its output read later.
    m_templates.push_back(std::move(process));
    if (!started->waitForStarted(10000))
        return false;
    QDBusConnection bus = connection();
    return spinUntil([&] { return bus.interface()->isServiceRegistered(busName).value(); }, 60s);
}

void BusMock::stopTemplates()
{
    for (const std::unique_ptr<QProcess> &process : m_templates) {
        m_output += process->readAll();
        stopProcess(*process);
    }
    m_templates.clear();
}

QDBusConnection BusMock::connection()
{
    // The first call opens a connection under a name unique to this instance. Later calls look
    // that connection up by the same name, and the destructor disconnects it.
    if (m_connectionName.isEmpty()) {
        m_connectionName = QStringLiteral("bus-mock-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
        return QDBusConnection::connectToBus(m_address, m_connectionName);
    }
    return QDBusConnection(m_connectionName);
}

QString BusMock::output()
{
    m_output += m_bus.readAllStandardError();
    for (const std::unique_ptr<QProcess> &process : m_templates)
        m_output += process->readAll();
    return QString::fromUtf8(m_output);
}

QVariant busProperty(const QDBusConnection &bus, const QString &service, const QString &path,
                     const QString &interface, const QString &name)
{
    QDBusMessage get = QDBusMessage::createMethodCall(service, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << interface << name;
    // Properties.Get answers with a variant wrapped in a QDBusVariant, unwrapped below. An error
    // reply or an empty answer gives an invalid QVariant. The call blocks for up to 60000 ms.
    const QDBusMessage reply = bus.call(get, QDBus::Block, 60000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    return reply.arguments().first().value<QDBusVariant>().variant();
}

} // namespace TestSupport
