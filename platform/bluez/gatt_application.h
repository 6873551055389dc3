#pragma once

#include <QHash>

#include "peripheral/peripheral_manager.h"
#include "platform/bluez/dbus_types.h"
#include "platform/bluez/exported_object.h"

namespace velloro::bluez {

// What a GATT application asks of its owner when bluetoothd calls one of
// its characteristics. Main thread; called from inside QtDBus's delivery of
// the call, so implementations must not block on bluetoothd.
class GattApplicationHost {
public:
    virtual ~GattApplicationHost() = default;

    // WriteValue(ay value, a{sv} options) on `characteristic`. The host
    // owns the answer: it replies to `call` (if the call expects a reply)
    // now or later.
    virtual void characteristicWritten(const CharacteristicRef &characteristic,
                                       const QDBusMessage &call) = 0;

    // AcquireNotify(a{sv} options) on a notifying `characteristic`: a device
    // enabled notifications (the options name it and its MTU). The host owns
    // the answer: a socket and the MTU, or an error.
    virtual void notifyAcquired(const CharacteristicRef &characteristic,
                                const QDBusMessage &call) = 0;

    // StartNotify / StopNotify: a device enabled notifications (or the echo
    // of a refused AcquireNotify) / the last subscribed device disabled
    // them. No reply is sent for either.
    virtual void notifyStarted(const CharacteristicRef &characteristic) = 0;
    virtual void notifyStopped(const CharacteristicRef &characteristic) = 0;
};

// One published service as a GATT application: the ObjectManager at the
// root, the service below it, its characteristics below that. Flags come
// from the property bits; no Handle, no Value and no descriptors are
// exported (bluetoothd makes the CCC itself), so bluetoothd never calls
// Properties.Set. ReadValue is refused with NotPermitted: the layer
// publishes no readable value. A notifying characteristic carries
// NotifyAcquired (false): its mere presence makes bluetoothd call
// AcquireNotify, which names the subscribing device, at each subscription.
// No WriteAcquired: AcquireWrite would lose the device and the MTU of each
// write.
class GattApplication : public ExportedObject {
public:
    GattApplication(QDBusConnection bus, QString root, ServiceRef service, CallerCheck mayCall,
                    GattApplicationHost &host);

    // The object path of `characteristic`, or empty if it is not ours.
    QString pathOf(const CharacteristicRef &characteristic) const;

    // The answer to GetManagedObjects.
    ManagedObjects managedObjects() const;

protected:
    bool handleCall(const QDBusMessage &message) override;
    QStringList childNodes(const QString &path) const override;
    QString introspect(const QString &path) const override;
    InterfaceMap propertiesOf(const QString &path) const override;

private:
    bool handleCharacteristic(const QDBusMessage &message, const CharacteristicRef &characteristic);

    const ServiceRef m_published;
    GattApplicationHost &m_host;
    const QString m_servicePath;
    QHash<QString, CharacteristicRef> m_characteristicsByPath;
};

// The BlueZ Flags strings for characteristic property bits; unknown bits
// are left out.
QStringList characteristicFlags(std::uint8_t properties);

}  // namespace velloro::bluez
