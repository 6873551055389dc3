#pragma once

#include <QString>

// The bus's own standard interfaces, which every platform layer that talks
// D-Bus speaks or exports.
namespace velloro::dbus {

inline const QString objectManagerInterface = QStringLiteral("org.freedesktop.DBus.ObjectManager");
inline const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
inline const QString introspectableInterface =
    QStringLiteral("org.freedesktop.DBus.Introspectable");
inline const QString peerInterface = QStringLiteral("org.freedesktop.DBus.Peer");

}  // namespace velloro::dbus
