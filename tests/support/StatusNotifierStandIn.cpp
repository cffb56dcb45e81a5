/*
 * Plays the desktop's tray watcher on D-Bus. publish exports the object's scriptable slots,
 * signals and properties and claims the watcher name. The destructor gives both back once publish
 * has run. Each item that registers is kept and announced.
 */
#include "support/StatusNotifierStandIn.h"

namespace TestSupport {

StatusNotifierStandIn::~StatusNotifierStandIn()
{
    // Nothing to give back when publish was never called.
    if (!m_bus)
        return;
    m_bus->unregisterService(QStringLiteral("org.kde.StatusNotifierWatcher"));
    m_bus->unregisterObject(QStringLiteral("/StatusNotifierWatcher"));
}

bool StatusNotifierStandIn::publish(QDBusConnection bus)
{
    m_bus = bus;
    // The name is claimed only after the object registered, because of the short-circuiting &&.
    return bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), this,
                              QDBusConnection::ExportScriptableContents | QDBusConnection::ExportAllProperties)
        && bus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher"));
}

void StatusNotifierStandIn::RegisterStatusNotifierItem(const QString &service, const QDBusMessage &message)
{
    // A path alone names an object of the caller.
    m_items << (service.startsWith(u'/') ? message.service() : service);
    // The announcement carries the stored name: for a bare path, that is the caller's bus name.
    emit StatusNotifierItemRegistered(m_items.last());
}

} // namespace TestSupport
