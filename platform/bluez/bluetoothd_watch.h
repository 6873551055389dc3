#pragma once

#include <QDBusConnection>
#include <QDBusPendingCall>
#include <QDBusServiceWatcher>
#include <QObject>
#include <QSet>

#include <cstdint>
#include <functional>

#include "peripheral/peripheral_manager.h"
#include "platform/bluez/dbus_types.h"

namespace velloro::bluez {

// Follows bluetoothd on the bus and the adapter the layer uses: the owner
// of org.bluez, the first adapter in path order that offers Adapter1,
// GattManager1 and LEAdvertisingManager1 (read again, while the one in use
// is off, when one that sorts before it arrives), its Powered property and what it says about
// per-device notification sockets, and the devices under it (connected,
// bonded). It turns ObjectManager, Properties and NameOwnerChanged traffic
// into the signals below and calls nothing of the rest of the layer.
//
// Who calls: the manager's composition, which creates it, connects the
// signals and then calls start(). Thread: main thread only; QtDBus
// delivers every reply and signal to this object's thread, and the signals
// below are emitted synchronously from that delivery (the receiver posts
// whatever reaches the delegate). Its fields are plain, touched only there.
//
// Failure: no bus, no bluetoothd or no whole adapter is `unsupported`, a
// look-up refused by the bus policy `unauthorized`; bluetoothd leaving is
// adapterLost() then `resetting`. A later adapter or bluetoothd is picked
// up by itself; answers to superseded look-ups are ignored.
class BluetoothdWatch : public QObject {
    Q_OBJECT
public:
    explicit BluetoothdWatch(QDBusConnection bus, QObject *parent = nullptr);

    // The first look-up; the signals are connected by then.
    void start();

    // bluetoothd's unique name; empty while it is away.
    const QString &owner() const { return m_owner; }
    // The adapter in use; empty when there is none.
    const QString &adapterPath() const { return m_adapterPath; }
    bool hasAdapter() const { return !m_owner.isEmpty() && !m_adapterPath.isEmpty(); }
    // Whether `message` comes from the current bluetoothd.
    bool isBluetoothd(const QDBusMessage &message) const;
    // Whether the adapter, as last read, has Adapter1.Connectable: the
    // property came with the bluetoothd release (5.79) whose notification
    // sockets reach their own device alone (5.76 on). Read again at each
    // look-up, since a restarted bluetoothd may be another release.
    bool adapterConnectable() const { return m_connectable; }
    // Whether bluetoothd keeps the device's CCCs over a reconnect: its
    // Bonded property (a device paired without bonding keeps nothing).
    bool isBonded(const QString &devicePath) const { return m_bonded.contains(devicePath); }
    bool isConnected(const QString &devicePath) const { return m_connected.contains(devicePath); }

    // Calls `then` from the event loop once bluetoothd has read everything
    // sent to it on our connection before this call: it handles its bus
    // messages one after the other in the order they came, and answers the
    // small call made here only after those before it. Called whatever the
    // answer (an error too: bluetoothd read the rest, or is gone), and at
    // once, from the event loop, when there is no bluetoothd.
    void whenRead(std::function<void()> then);

signals:
    // The state the adapter implies now; repeated states are not filtered.
    void stateSeen(ManagerState state);
    // The adapter went, or bluetoothd did: every registration, connection
    // and socket it held for us is gone. Emitted before the state.
    void adapterLost();
    // A device under the adapter is connected (also each one found by a
    // look-up) / its connection ended.
    void deviceConnected(const QString &devicePath);
    void deviceDisconnected(const QString &devicePath);
    // A device is no longer bonded: bluetoothd dropped what it kept for it.
    void bondRemoved(const QString &devicePath);

private slots:
    void onOwnerChanged(const QString &name, const QString &oldOwner, const QString &newOwner);
    void onInterfacesAdded(const QDBusMessage &signal);
    void onInterfacesRemoved(const QDBusMessage &signal);
    void onPropertiesChanged(const QDBusMessage &signal);

private:
    using Answer = std::function<void(const QDBusMessage &reply)>;

    void lookUp();
    void readObjects(const QString &owner, std::uint64_t serial);
    // Calls `next` with the answer to one step of look-up `serial`, unless a
    // later look-up superseded it; an error ends the look-up in the state it
    // implies.
    void onLookUpAnswer(const QDBusPendingCall &call, std::uint64_t serial, Answer next);
    void readAdapter(const ManagedObjects &objects);
    void loseAdapter();
    bool isOurDevice(const QString &path) const;
    void noteBond(const QString &devicePath, const QVariantMap &deviceProperties);
    void noteConnected(const QString &devicePath, bool connected);

    QDBusConnection m_bus;
    QDBusServiceWatcher m_ownerWatcher;
    QString m_owner;
    QString m_adapterPath;
    bool m_connectable = false;
    bool m_powered = false;  // the adapter's Powered, as last read or told
    std::uint64_t m_lookUpSerial = 0;  // answers to earlier look-ups are stale
    QSet<QString> m_bonded;  // bonded devices under the adapter
    QSet<QString> m_connected;  // connected devices under the adapter
};

}  // namespace velloro::bluez
