// One look at the session bus for a StatusNotifierWatcher with a host.

#include "platform/tray/probe.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>

#include "platform/dbus/standard_names.h"

namespace velloro {

// Each question needs the answer before it, so an early return leaves the later fields at their
// defaults.
TrayHostProbe probeTrayHost(QDBusConnection sessionBus, int timeoutMs)
{
    TrayHostProbe found;
    found.sessionBus = sessionBus.isConnected();
    if (!found.sessionBus)
        return found;
    const QString watcher = QStringLiteral("org.kde.StatusNotifierWatcher");
    // A name without an owner comes back as an error reply. timeoutMs does not apply to this call,
    // only to the property read below.
    const QDBusReply<QString> owner =
        sessionBus.interface()->call(QDBus::Block, QStringLiteral("GetNameOwner"), watcher);
    if (!owner.isValid())
        return found;
    found.watcherOwner = owner.value();
    // Addressed to the unique name, so the answer comes from the very owner found above.
    QDBusMessage get = QDBusMessage::createMethodCall(
        found.watcherOwner, QStringLiteral("/StatusNotifierWatcher"), dbus::propertiesInterface,
        QStringLiteral("Get"));
    get << watcher << QStringLiteral("IsStatusNotifierHostRegistered");
    const QDBusReply<QDBusVariant> hosted = sessionBus.call(get, QDBus::Block, timeoutMs);
    // An error or a timeout counts as no host.
    found.hostRegistered = hosted.isValid() && hosted.value().variant().toBool();
    return found;
}

}  // namespace velloro
