/*
 * Keeps the wire strings in one place, so the code that sends a name and the code that compares
 * one can't drift apart. A mistyped letter here still compiles, but the other side of the bus no
 * longer recognises the name. As inline constants they are one object each across the program.
 */
#pragma once

#include <QString>

#include "platform/dbus/standard_names.h"

// Names on bluetoothd's side of the bus, and the standard interfaces the
// layer speaks and exports.
namespace velloro::bluez {

using dbus::introspectableInterface;
using dbus::objectManagerInterface;
using dbus::peerInterface;
using dbus::propertiesInterface;

inline const QString serviceName = QStringLiteral("org.bluez");
inline const QString adapterInterface = QStringLiteral("org.bluez.Adapter1");
inline const QString deviceInterface = QStringLiteral("org.bluez.Device1");
inline const QString gattManagerInterface = QStringLiteral("org.bluez.GattManager1");
inline const QString advertisingManagerInterface =
    QStringLiteral("org.bluez.LEAdvertisingManager1");
inline const QString gattServiceInterface = QStringLiteral("org.bluez.GattService1");
inline const QString gattCharacteristicInterface = QStringLiteral("org.bluez.GattCharacteristic1");
inline const QString advertisementInterface = QStringLiteral("org.bluez.LEAdvertisement1");

namespace error {
// Two families with similar identifiers: standard D-Bus errors first, BlueZ's own after them.
// invalidArgs and genericFailed belong to the first, invalidArguments and failed to the second.
inline const QString accessDenied = QStringLiteral("org.freedesktop.DBus.Error.AccessDenied");
inline const QString unknownMethod = QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod");
inline const QString unknownInterface =
    QStringLiteral("org.freedesktop.DBus.Error.UnknownInterface");
inline const QString unknownProperty = QStringLiteral("org.freedesktop.DBus.Error.UnknownProperty");
inline const QString propertyReadOnly =
    QStringLiteral("org.freedesktop.DBus.Error.PropertyReadOnly");
inline const QString invalidArgs = QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs");
inline const QString genericFailed = QStringLiteral("org.freedesktop.DBus.Error.Failed");
inline const QString failed = QStringLiteral("org.bluez.Error.Failed");
// The manager also puts this in errors it makes itself, when asked to add a service or advertise
// while not powered on.
inline const QString notReady = QStringLiteral("org.bluez.Error.NotReady");
inline const QString notPermitted = QStringLiteral("org.bluez.Error.NotPermitted");
// As the answer to AcquireNotify, this sends bluetoothd back to StartNotify.
inline const QString notSupported = QStringLiteral("org.bluez.Error.NotSupported");
inline const QString invalidOffset = QStringLiteral("org.bluez.Error.InvalidOffset");
inline const QString invalidValueLength = QStringLiteral("org.bluez.Error.InvalidValueLength");
inline const QString invalidArguments = QStringLiteral("org.bluez.Error.InvalidArguments");
}  // namespace error

}  // namespace velloro::bluez
