#pragma once

#include <QDBusObjectPath>
#include <QMap>
#include <QMetaType>
#include <QString>
#include <QVariantMap>

namespace velloro::bluez {

// interface name → (property name → value): a{sa{sv}}
using InterfaceMap = QMap<QString, QVariantMap>;
// object path → its interfaces: a{oa{sa{sv}}}, ObjectManager's shape
using ManagedObjects = QMap<QDBusObjectPath, InterfaceMap>;

// Registers the container types with QtDBus; idempotent, any thread.
void registerDBusTypes();

}  // namespace velloro::bluez

Q_DECLARE_METATYPE(velloro::bluez::InterfaceMap)
Q_DECLARE_METATYPE(velloro::bluez::ManagedObjects)
