#include "platform/bluez/bluetoothd_watch.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QMetaObject>

#include "platform/bluez/dbus_names.h"
#include "platform/bluez/log.h"

namespace velloro::bluez {

namespace {

// An adapter with only some of the three interfaces counts as no adapter, because the layer needs
// all of them on one path.
bool hasManagers(const InterfaceMap &interfaces)
{
    return interfaces.contains(adapterInterface) && interfaces.contains(gattManagerInterface)
           && interfaces.contains(advertisingManagerInterface);
}

bool namesAdapterPart(const InterfaceMap &interfaces)
{
    return interfaces.contains(adapterInterface) || interfaces.contains(gattManagerInterface)
           || interfaces.contains(advertisingManagerInterface);
}

}  // namespace

BluetoothdWatch::BluetoothdWatch(QDBusConnection bus, QObject *parent)
    : QObject(parent), m_bus(bus),
      m_ownerWatcher(serviceName, bus, QDBusServiceWatcher::WatchForOwnerChange)
{
    registerDBusTypes();
    connect(&m_ownerWatcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            &BluetoothdWatch::onOwnerChanged);
    // Subscribed before the first look-up, so no change slips between the two.
    bus.connect(serviceName, QString(), objectManagerInterface, QStringLiteral("InterfacesAdded"),
                this, SLOT(onInterfacesAdded(QDBusMessage)));
    bus.connect(serviceName, QString(), objectManagerInterface, QStringLiteral("InterfacesRemoved"),
                this, SLOT(onInterfacesRemoved(QDBusMessage)));
    bus.connect(serviceName, QString(), propertiesInterface, QStringLiteral("PropertiesChanged"),
                this, SLOT(onPropertiesChanged(QDBusMessage)));
}

void BluetoothdWatch::start()
{
    lookUp();
}

bool BluetoothdWatch::isBluetoothd(const QDBusMessage &message) const
{
    // The empty check matters: a message without a sender would otherwise equal the empty owner
    // held while bluetoothd is away.
    return !m_owner.isEmpty() && message.service() == m_owner;
}

void BluetoothdWatch::whenRead(std::function<void()> then)
{
    if (!hasAdapter()) {
        QMetaObject::invokeMethod(this, std::move(then), Qt::QueuedConnection);
        return;
    }
    auto call = QDBusMessage::createMethodCall(m_owner, m_adapterPath, propertiesInterface,
                                               QStringLiteral("Get"));
    call << adapterInterface << QStringLiteral("Address");
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [then = std::move(then)](QDBusPendingCallWatcher *finished) {
                finished->deleteLater();
                then();
            });
}

void BluetoothdWatch::lookUp()
{
    // Both steps carry this number. If look-up 2 starts while look-up 1 still waits for
    // GetNameOwner, the answer arrives with 1, differs from the current 2 and is dropped.
    const std::uint64_t serial = ++m_lookUpSerial;
    if (!m_bus.isConnected()) {
        // No system bus at all: a call would never be answered.
        emit stateSeen(ManagerState::unsupported);
        return;
    }
    // bluetoothd's unique name comes from the bus: a reply's sender is not
    // to be relied on (Qt 6.8 leaves QDBusMessage::service() of a method
    // reply empty). The objects are then read from that very connection.
    onLookUpAnswer(m_bus.interface()->asyncCall(QStringLiteral("GetNameOwner"), serviceName),
                   serial, [this, serial](const QDBusMessage &reply) {
                       readObjects(reply.arguments().value(0).toString(), serial);
                   });
}

void BluetoothdWatch::readObjects(const QString &owner, std::uint64_t serial)
{
    if (owner.isEmpty()) {
        emit stateSeen(ManagerState::unsupported);
        return;
    }
    const auto call = QDBusMessage::createMethodCall(
        owner, QStringLiteral("/"), objectManagerInterface, QStringLiteral("GetManagedObjects"));
    onLookUpAnswer(m_bus.asyncCall(call), serial, [this, owner](const QDBusMessage &reply) {
        // Set only now, together with the objects, so on a first look-up hasAdapter() stays false
        // until the snapshot has been read.
        m_owner = owner;
        readAdapter(qdbus_cast<ManagedObjects>(reply.arguments().value(0)));
    });
}

void BluetoothdWatch::onLookUpAnswer(const QDBusPendingCall &call, std::uint64_t serial,
                                     Answer next)
{
    auto *watcher = new QDBusPendingCallWatcher(call, this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, serial, next = std::move(next)](QDBusPendingCallWatcher *finished) {
                finished->deleteLater();
                // Checked before the error, so that a stale failure cannot report `unsupported`
                // over a newer look-up.
                if (serial != m_lookUpSerial)
                    return;
                const QDBusMessage reply = finished->reply();
                if (reply.type() == QDBusMessage::ErrorMessage) {
                    // Having no bluetoothd also ends here: the bus answers GetNameOwner with an
                    // error when nobody owns the name, which becomes `unsupported`.
                    emit stateSeen(reply.errorName() == error::accessDenied
                                       ? ManagerState::unauthorized
                                       : ManagerState::unsupported);
                    return;
                }
                next(reply);
            });
}

void BluetoothdWatch::readAdapter(const ManagedObjects &objects)
{
    QString chosen;
    for (auto it = objects.cbegin(); it != objects.cend(); ++it) {
        if (hasManagers(it.value())) {
            chosen = it.key().path();
            break;
        }
    }
    // One in use that came on while this was read stays: the logic may
    // have published there already.
    if (m_powered && hasManagers(objects.value(QDBusObjectPath(m_adapterPath))))
        chosen = m_adapterPath;
    if (!m_adapterPath.isEmpty() && chosen != m_adapterPath) {
        // Another adapter serves from now on: what this one held for us is
        // gone, and the logic publishes again after the reset.
        qCInfo(lcBluez) << "adapter" << chosen << "takes the place of" << m_adapterPath;
        loseAdapter();
        emit stateSeen(ManagerState::resetting);
    }
    m_adapterPath = chosen;
    if (m_adapterPath.isEmpty()) {
        qCInfo(lcBluez) << "bluetoothd" << m_owner
                        << "offers no adapter with GATT serving and advertising";
        emit stateSeen(ManagerState::unsupported);
        return;
    }
    const QVariantMap adapter =
        objects.value(QDBusObjectPath(m_adapterPath)).value(adapterInterface);
    m_connectable = adapter.contains(QStringLiteral("Connectable"));
    m_powered = adapter.value(QStringLiteral("Powered")).toBool();
    qCInfo(lcBluez).nospace() << "bluetoothd " << m_owner << " found, adapter " << m_adapterPath
                              << (m_powered ? " powered on" : " powered off")
                              << (m_connectable ? ", with Adapter1.Connectable"
                                                : ", without Adapter1.Connectable");
    for (auto it = objects.cbegin(); it != objects.cend(); ++it) {
        const QVariantMap device = it.value().value(deviceInterface);
        if (!isOurDevice(it.key().path()) || device.isEmpty())
            continue;
        noteBond(it.key().path(), device);
        if (device.value(QStringLiteral("Connected")).toBool())
            noteConnected(it.key().path(), true);
    }
    emit stateSeen(m_powered ? ManagerState::poweredOn : ManagerState::poweredOff);
}

void BluetoothdWatch::onOwnerChanged(const QString &, const QString &oldOwner,
                                     const QString &newOwner)
{
    if (!oldOwner.isEmpty() || !m_owner.isEmpty()) {
        qCInfo(lcBluez) << "bluetoothd" << (oldOwner.isEmpty() ? m_owner : oldOwner)
                        << "left the bus";
        // Everything bluetoothd held for us died with it.
        m_owner.clear();
        ++m_lookUpSerial;
        loseAdapter();
        emit stateSeen(ManagerState::resetting);
    }
    if (!newOwner.isEmpty())
        lookUp();
}

void BluetoothdWatch::loseAdapter()
{
    // Cleared first: the adapter took our registrations with it, so
    // withdrawing sends bluetoothd nothing.
    m_adapterPath.clear();
    m_connectable = false;
    m_powered = false;
    m_bonded.clear();  // read again with the next adapter
    m_connected.clear();
    emit adapterLost();
}

bool BluetoothdWatch::isOurDevice(const QString &path) const
{
    // The slash keeps similar names apart: /org/bluez/hci1 is a prefix of /org/bluez/hci10/dev_X,
    // but /org/bluez/hci1/ is not. Without the empty check, "/" would match every object path.
    return !m_adapterPath.isEmpty() && path.startsWith(m_adapterPath + u'/');
}

void BluetoothdWatch::onInterfacesAdded(const QDBusMessage &signal)
{
    const QVariantList args = signal.arguments();
    const QString path = args.value(0).value<QDBusObjectPath>().path();
    const InterfaceMap interfaces = qdbus_cast<InterfaceMap>(args.value(1));
    // bluetoothd announces an adapter's LEAdvertisingManager1 in a signal of
    // its own once the controller has answered, which can be after our
    // look-up read the adapter without it: any of the three interfaces
    // arriving for a missing adapter is a reason to read it whole again.
    if (m_adapterPath.isEmpty() && !m_owner.isEmpty() && namesAdapterPart(interfaces)) {
        lookUp();
        return;
    }
    // bluetoothd registers its adapters one at a time as it starts (hci3
    // first and hci0 last, with four), so a look-up then may meet only the
    // first. While the adapter in use is off nothing is held on it: one that
    // sorts before it is taken, as a look-up now would take it; one in use
    // while on stays.
    if (!m_powered && !m_adapterPath.isEmpty() && namesAdapterPart(interfaces)
        && QDBusObjectPath(path) < QDBusObjectPath(m_adapterPath)) {
        lookUp();
        return;
    }
    if (!isOurDevice(path) || !interfaces.contains(deviceInterface))
        return;
    const QVariantMap device = interfaces.value(deviceInterface);
    noteBond(path, device);
    if (device.value(QStringLiteral("Connected")).toBool())
        noteConnected(path, true);
}

void BluetoothdWatch::onInterfacesRemoved(const QDBusMessage &signal)
{
    const QVariantList args = signal.arguments();
    const QString path = args.value(0).value<QDBusObjectPath>().path();
    const QStringList interfaces = args.value(1).toStringList();
    if (path.isEmpty() || path != m_adapterPath) {
        if (interfaces.contains(deviceInterface)) {
            noteConnected(path, false);
            if (m_bonded.remove(path))
                emit bondRemoved(path);
        }
        return;
    }
    if (interfaces.contains(adapterInterface) || interfaces.contains(gattManagerInterface)
        || interfaces.contains(advertisingManagerInterface)) {
        qCInfo(lcBluez) << "adapter" << path << "went away";
        loseAdapter();
        // Reported even if another adapter serves at once: our registrations
        // went with this one, and only a change of state has the logic
        // publish again.
        emit stateSeen(ManagerState::resetting);
        lookUp();  // another adapter may serve, or none: unsupported
    }
}

void BluetoothdWatch::onPropertiesChanged(const QDBusMessage &signal)
{
    const QVariantList args = signal.arguments();
    const QString interface = args.value(0).toString();
    const QVariantMap changed = qdbus_cast<QVariantMap>(args.value(1));
    const QString &path = signal.path();
    if (m_adapterPath.isEmpty()) {
        // An adapter that was not whole when read may be by now.
        if (!m_owner.isEmpty() && interface == adapterInterface
            && changed.contains(QStringLiteral("Powered")))
            lookUp();
        return;
    }
    if (interface == adapterInterface && path == m_adapterPath) {
        if (changed.contains(QStringLiteral("Powered"))) {
            const bool on = changed.value(QStringLiteral("Powered")).toBool();
            m_powered = on;
            qCInfo(lcBluez) << "adapter" << path << (on ? "powered on" : "powered off");
            // Powered off, the radio holds no link: the composition ends
            // every connection, whatever order bluetoothd tells the rest in.
            if (!on)
                m_connected.clear();
        }
        if (changed.contains(QStringLiteral("Powered")))
            emit stateSeen(changed.value(QStringLiteral("Powered")).toBool()
                               ? ManagerState::poweredOn
                               : ManagerState::poweredOff);
        return;
    }
    if (interface == deviceInterface && isOurDevice(path)) {
        noteBond(path, changed);
        if (changed.contains(QStringLiteral("Connected")))
            noteConnected(path, changed.value(QStringLiteral("Connected")).toBool());
    }
}

void BluetoothdWatch::noteConnected(const QString &devicePath, bool connected)
{
    // bluetoothd repeats Connected only on a change; a look-up finds each
    // connected device once more.
    if (connected == m_connected.contains(devicePath))
        return;
    if (connected) {
        m_connected.insert(devicePath);
        emit deviceConnected(devicePath);
    } else {
        m_connected.remove(devicePath);
        emit deviceDisconnected(devicePath);
    }
}

void BluetoothdWatch::noteBond(const QString &devicePath, const QVariantMap &deviceProperties)
{
    // bluetoothd keeps CCCs by its bond (device_is_bonded()), which Bonded
    // shows on every release from 5.66; Paired is also true for a pairing
    // that stored no keys.
    const QString bonded = QStringLiteral("Bonded");
    if (!deviceProperties.contains(bonded))
        return;
    if (deviceProperties.value(bonded).toBool()) {
        m_bonded.insert(devicePath);
    } else if (m_bonded.remove(devicePath)) {
        emit bondRemoved(devicePath);
    }
}

}  // namespace velloro::bluez
