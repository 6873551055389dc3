/*
 * Takes the calls that reach the bus name through one virtual object and answers them by path and
 * member name. A RegisterApplication call leaves its sender and object path in the stub, and
 * characteristicPath, call and send aim at that sender, so these need a registration first. A test
 * usually gets a path from characteristicPath and passes it to call or send. Signals and held
 * replies go out on the same connection, apart from this exchange.
 */
#include "tests/platform_bluez/stub_bluetoothd.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusObjectPath>
#include <QDBusVariant>

#include <gtest/gtest.h>

#include "platform/bluez/dbus_names.h"
#include "platform/bluez/dbus_types.h"
#include "tests/support/events.h"

namespace velloro::testkit {

StubBluetoothd::StubBluetoothd(QDBusConnection connection, bool connectable)
    : m_connection(std::move(connection)), m_connectable(connectable)
{
    // The nested map type must be known to QtDBus before a GetManagedObjects reply can carry it.
    bluez::registerDBusTypes();
    // SubPath routes calls for paths below the root here too, the adapter's among them.
    EXPECT_TRUE(
        m_connection.registerVirtualObject(QStringLiteral("/"), this, QDBusConnection::SubPath));
    // The name comes last: a client that calls as soon as it appears finds the object in place.
    EXPECT_TRUE(m_connection.registerService(bluez::serviceName));
}

StubBluetoothd::~StubBluetoothd()
{
    m_connection.unregisterService(bluez::serviceName);
    m_connection.unregisterObject(QStringLiteral("/"), QDBusConnection::UnregisterTree);
}

// Returning false makes QtDBus answer with an error. The interface is not looked at, only path and
// member.
bool StubBluetoothd::handleMessage(const QDBusMessage &message, const QDBusConnection &)
{
    const QString &member = message.member();
    if (message.path() == u"/" && member == u"GetManagedObjects") {
        QVariantMap adapter{{QStringLiteral("Powered"), true}};
        // Without the option the property is absent, not false.
        if (m_connectable)
            adapter.insert(QStringLiteral("Connectable"), true);
        bluez::ManagedObjects objects;
        objects[QDBusObjectPath(adapterPath)] = {
            {bluez::adapterInterface, adapter},
            {bluez::gattManagerInterface, {}},
            {bluez::advertisingManagerInterface, {}},
        };
        m_connection.send(message.createReply(QVariant::fromValue(objects)));
        return true;
    }
    if (message.path() != adapterPath)
        return false;
    // The property asked for is not examined: each Get yields the same string. A held message is
    // kept whole because its reply is built from it.
    if (member == u"Get") {
        if (m_holdReads)
            m_heldReads.append(message);
        else
            m_connection.send(message.createReply(
                QVariant::fromValue(QDBusVariant(QStringLiteral("00:AA:01:00:00:01")))));
        return true;
    }
    // No return here: the prefix test below sends the reply, after owner and path are stored. A
    // later registration replaces both.
    if (member == u"RegisterApplication") {
        m_appOwner = message.service();
        m_appPath = message.arguments().value(0).value<QDBusObjectPath>().path();
    }
    if (member.startsWith(u"Register") || member.startsWith(u"Unregister")) {
        m_connection.send(message.createReply());
        return true;
    }
    return false;
}

QString StubBluetoothd::characteristicPath(const QUuid &uuid)
{
    EXPECT_TRUE(waitUntil([&] { return !m_appPath.isEmpty(); })) << "no application registered";
    const QDBusMessage answer = callAndWait(
        m_connection,
        QDBusMessage::createMethodCall(m_appOwner, m_appPath, bluez::objectManagerInterface,
                                       QStringLiteral("GetManagedObjects")));
    const auto objects =
        qdbus_cast<bluez::ManagedObjects>(answer.arguments().value(0).value<QDBusArgument>());
    for (auto it = objects.cbegin(); it != objects.cend(); ++it) {
        // An object without this interface yields an empty map and so a null UUID, which matches
        // no real one.
        const QVariantMap characteristic = it.value().value(bluez::gattCharacteristicInterface);
        if (QUuid::fromString(characteristic.value(QStringLiteral("UUID")).toString()) == uuid)
            return it.key().path();
    }
    ADD_FAILURE() << "no characteristic " << uuid.toString().toStdString();
    return {};
}

QDBusMessage StubBluetoothd::call(const QString &path, const QString &member,
                                  const QVariantList &args)
{
    auto message = QDBusMessage::createMethodCall(m_appOwner, path,
                                                  bluez::gattCharacteristicInterface, member);
    message.setArguments(args);
    return callAndWait(m_connection, message);
}

void StubBluetoothd::send(const QString &path, const QString &member, const QVariantList &args)
{
    auto message = QDBusMessage::createMethodCall(m_appOwner, path,
                                                  bluez::gattCharacteristicInterface, member);
    message.setArguments(args);
    m_connection.send(message);  // QtDBus marks a method call sent so as no-reply
}

}  // namespace velloro::testkit

namespace velloro::testkit {

void StubBluetoothd::setConnected(const QString &device, bool connected)
{
    auto signal = QDBusMessage::createSignal(device, bluez::propertiesInterface,
                                             QStringLiteral("PropertiesChanged"));
    // The signal's signature has three arguments, so the empty list of invalidated properties must
    // be sent too.
    signal << bluez::deviceInterface << QVariantMap{{QStringLiteral("Connected"), connected}}
           << QStringList();
    m_connection.send(signal);
}

void StubBluetoothd::holdReads(bool held)
{
    m_holdReads = held;
    if (held)
        return;
    // Replies leave in the order the reads came; the flag is already down, so later reads are not
    // queued.
    for (const QDBusMessage &read : std::as_const(m_heldReads))
        m_connection.send(
            read.createReply(QVariant::fromValue(QDBusVariant(QStringLiteral("00:AA:01:00:00:01")))));
    m_heldReads.clear();
}

}  // namespace velloro::testkit
