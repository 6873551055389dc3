/*
 * Shows one service to bluetoothd as a tree of D-Bus objects and turns calls on it into host
 * callbacks. The constructor gives each characteristic a path, and later lookups go through that
 * table, which stays as built. managedObjects() makes the property maps from it; GetManagedObjects
 * and the Properties calls both draw on them, so their answers agree. handleCall() sorts calls by
 * path and interface, then handleCharacteristic() refuses what it can itself and leaves writes and
 * subscriptions to the host.
 */
#include "platform/bluez/gatt_application.h"

#include <QDBusVariant>

#include "platform/bluez/dbus_names.h"

namespace velloro::bluez {

namespace {

QString uuidText(const QUuid &uuid)
{
    // QUuid::toString() adds braces by default, which BlueZ's UUID strings do not have.
    return uuid.toString(QUuid::WithoutBraces);
}

// Either bit is enough. The same test decides whether NotifyAcquired is exported, whether
// introspect() lists AcquireNotify and whether the notify calls are accepted, so the three stay in
// step.
bool notifies(const MutableCharacteristic &characteristic)
{
    return characteristic.properties
           & (CharacteristicProperty::notify | CharacteristicProperty::indicate);
}

}  // namespace

// Tests each bit on its own, so one value can give several strings, in table order: write | notify
// gives {"write", "notify"}, and 0 gives an empty list.
QStringList characteristicFlags(std::uint8_t properties)
{
    static const std::pair<std::uint8_t, const char *> names[] = {
        {CharacteristicProperty::read, "read"},
        {CharacteristicProperty::write, "write"},
        {CharacteristicProperty::writeWithoutResponse, "write-without-response"},
        {CharacteristicProperty::notify, "notify"},
        {CharacteristicProperty::indicate, "indicate"},
    };
    QStringList flags;
    for (const auto &[bit, name] : names) {
        if (properties & bit)
            flags << QString::fromLatin1(name);
    }
    return flags;
}

// `root` and `service` are moved from in the initializers, so the rest reads rootPath() and
// m_published instead. `service` must not be null. With root "/org/velloro/bridge/app3", the
// second characteristic gets "/org/velloro/bridge/app3/service0/char1".
GattApplication::GattApplication(QDBusConnection bus, QString root, ServiceRef service,
                                 CallerCheck mayCall, GattApplicationHost &host)
    : ExportedObject(std::move(bus), std::move(root), std::move(mayCall)),
      m_published(std::move(service)), m_host(host),
      m_servicePath(rootPath() + QStringLiteral("/service0"))
{
    for (qsizetype i = 0; i < m_published->characteristics.size(); ++i)
        m_characteristicsByPath.insert(m_servicePath + QStringLiteral("/char%1").arg(i),
                                       m_published->characteristics[i]);
}

// Searches the table backwards, from value to path. ManagerCore::offer() asks each application in
// turn and takes an empty result as "not this one".
QString GattApplication::pathOf(const CharacteristicRef &characteristic) const
{
    for (auto it = m_characteristicsByPath.cbegin(); it != m_characteristicsByPath.cend(); ++it) {
        if (it.value() == characteristic)
            return it.key();
    }
    return {};
}

ManagedObjects GattApplication::managedObjects() const
{
    ManagedObjects objects;
    objects[QDBusObjectPath(m_servicePath)][gattServiceInterface] = {
        {QStringLiteral("UUID"), uuidText(m_published->uuid)},
        {QStringLiteral("Primary"), m_published->primary},
    };
    for (auto it = m_characteristicsByPath.cbegin(); it != m_characteristicsByPath.cend(); ++it) {
        // Service is wrapped in QDBusObjectPath so that it travels as D-Bus type "o", as
        // introspect() declares it; a plain QString would go out as "s".
        objects[QDBusObjectPath(it.key())][gattCharacteristicInterface] = {
            {QStringLiteral("UUID"), uuidText(it.value()->uuid)},
            {QStringLiteral("Service"), QVariant::fromValue(QDBusObjectPath(m_servicePath))},
            {QStringLiteral("Flags"), characteristicFlags(it.value()->properties)},
        };
        if (notifies(*it.value()))
            objects[QDBusObjectPath(it.key())][gattCharacteristicInterface].insert(
                QStringLiteral("NotifyAcquired"), false);
    }
    return objects;
}

// The XML is fixed text, so a property added to or retyped in managedObjects() must be changed
// here too. An unknown path gives an empty string.
QString GattApplication::introspect(const QString &path) const
{
    if (path == rootPath()) {
        return QStringLiteral(
            "  <interface name=\"org.freedesktop.DBus.ObjectManager\">\n"
            "    <method name=\"GetManagedObjects\"><arg name=\"objects\" type=\"a{oa{sa{sv}}}\" "
            "direction=\"out\"/></method>\n"
            "  </interface>\n");
    }
    if (path == m_servicePath) {
        return QStringLiteral("  <interface name=\"org.bluez.GattService1\">\n"
                              "    <property name=\"UUID\" type=\"s\" access=\"read\"/>\n"
                              "    <property name=\"Primary\" type=\"b\" access=\"read\"/>\n"
                              "  </interface>\n");
    }
    // value() returns a null reference for a path that is not in the table, so such a path skips
    // this block.
    if (const auto characteristic = m_characteristicsByPath.value(path)) {
        const bool acquires = notifies(*characteristic);
        return QStringLiteral("  <interface name=\"org.bluez.GattCharacteristic1\">\n"
                              "    <method name=\"ReadValue\"><arg name=\"options\" type=\"a{sv}\" "
                              "direction=\"in\"/>"
                              "<arg name=\"value\" type=\"ay\" direction=\"out\"/></method>\n"
                              "    <method name=\"WriteValue\"><arg name=\"value\" type=\"ay\" "
                              "direction=\"in\"/>"
                              "<arg name=\"options\" type=\"a{sv}\" direction=\"in\"/></method>\n"
                              "    <method name=\"StartNotify\"/>\n"
                              "    <method name=\"StopNotify\"/>\n")
               + (acquires ? QStringLiteral(
                      "    <method name=\"AcquireNotify\"><arg name=\"options\" type=\"a{sv}\" "
                      "direction=\"in\"/><arg name=\"fd\" type=\"h\" direction=\"out\"/>"
                      "<arg name=\"mtu\" type=\"q\" direction=\"out\"/></method>\n")
                           : QString())
               + QStringLiteral("    <property name=\"UUID\" type=\"s\" access=\"read\"/>\n"
                                "    <property name=\"Service\" type=\"o\" access=\"read\"/>\n"
                                "    <property name=\"Flags\" type=\"as\" access=\"read\"/>\n")
               + (acquires ? QStringLiteral("    <property name=\"NotifyAcquired\" type=\"b\" "
                                            "access=\"read\"/>\n")
                           : QString())
               + QStringLiteral("  </interface>\n");
    }
    return {};
}

QStringList GattApplication::childNodes(const QString &path) const
{
    if (path == rootPath())
        return {QStringLiteral("service0")};
    if (path != m_servicePath)
        return {};
    QStringList children;
    // Counts instead of listing the hash keys, whose order is unspecified. This holds because the
    // constructor numbers the paths from 0 without gaps: three entries give char0, char1 and
    // char2.
    for (qsizetype i = 0; i < m_characteristicsByPath.size(); ++i)
        children << QStringLiteral("char%1").arg(i);
    return children;
}

bool GattApplication::handleCall(const QDBusMessage &message)
{
    const QString &path = message.path();
    if (path == rootPath()) {
        if (message.interface() != objectManagerInterface
            || message.member() != u"GetManagedObjects")
            return false;
        reply(message, message.createReply(QVariant::fromValue(managedObjects())));
        return true;
    }
    if (message.interface() == gattCharacteristicInterface) {
        // The null test comes first because handleCharacteristic() dereferences the reference. A
        // characteristic call on the service path, for example, finds nothing and returns false.
        const auto characteristic = m_characteristicsByPath.value(path);
        return characteristic && handleCharacteristic(message, characteristic);
    }
    return false;
}

InterfaceMap GattApplication::propertiesOf(const QString &path) const
{
    // The root is not a key of managedObjects(), so it gets an empty map, as an unknown path does:
    // no properties there.
    return managedObjects().value(QDBusObjectPath(path));
}

// True means the call was dealt with, even by an error reply; false is left for methods not known
// here.
bool GattApplication::handleCharacteristic(const QDBusMessage &message,
                                           const CharacteristicRef &characteristic)
{
    const QString &member = message.member();
    if (member == u"WriteValue") {
        // Checked before the hand-over because ManagerCore reads the arguments by position, the
        // value first and the options second. Whether the characteristic may be written at all is
        // checked by the host.
        if (message.signature() != u"aya{sv}") {
            replyError(message, error::invalidArgs, QStringLiteral("Expected (ay, a{sv})"));
            return true;
        }
        m_host.characteristicWritten(characteristic, message);
        return true;
    }
    if (member == u"ReadValue") {
        replyError(message, error::notPermitted, QStringLiteral("Read not permitted"));
        return true;
    }
    if (member == u"StartNotify" || member == u"StopNotify" || member == u"AcquireNotify") {
        // Placed ahead of the three cases, so the host hears only of characteristics that can
        // notify.
        if (!notifies(*characteristic)) {
            replyError(message, error::notSupported, QStringLiteral("Notifications not supported"));
            return true;
        }
        if (member == u"AcquireNotify") {
            if (message.signature() != u"a{sv}") {
                replyError(message, error::invalidArgs, QStringLiteral("Expected (a{sv})"));
                return true;
            }
            m_host.notifyAcquired(characteristic, message);
            return true;
        }
        // These host callbacks get no message to answer, so the empty reply is sent below, unlike
        // for AcquireNotify, which has returned by now.
        if (member == u"StartNotify")
            m_host.notifyStarted(characteristic);
        else
            m_host.notifyStopped(characteristic);
        reply(message, message.createReply());
        return true;
    }
    return false;
}

}  // namespace velloro::bluez
