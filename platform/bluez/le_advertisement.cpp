#include "platform/bluez/le_advertisement.h"

#include <QDBusVariant>

#include "platform/bluez/advertised_name.h"
#include "platform/bluez/dbus_names.h"

namespace velloro::bluez {

LeAdvertisement::LeAdvertisement(QDBusConnection bus, QString path, AdvertisementData data,
                                 CallerCheck mayCall, std::function<void()> onRelease)
    : ExportedObject(std::move(bus), std::move(path), std::move(mayCall)),
      advertised(std::move(data)),
      onRelease(std::move(onRelease))
{
}

QVariantMap LeAdvertisement::properties() const
{
    QStringList uuids;
    for (const QUuid &uuid : advertised.serviceUUIDs)
        uuids << uuid.toString(QUuid::WithoutBraces);
    QVariantMap properties{
        {QStringLiteral("Type"), QStringLiteral("peripheral")},
        {QStringLiteral("ServiceUUIDs"), uuids},
        // Without it bluetoothd sends no Flags field and scanners skip us.
        {QStringLiteral("Discoverable"), true},
    };
    // bluetoothd treats an empty name as none; leave it out altogether.
    if (const QString name = fitAdvertisedName(advertised.localName.value_or(QString()));
        !name.isEmpty())
        properties.insert(QStringLiteral("LocalName"), name);
    return properties;
}

QString LeAdvertisement::introspect(const QString &) const
{
    return QStringLiteral(
        "  <interface name=\"org.bluez.LEAdvertisement1\">\n"
        "    <method name=\"Release\"><annotation name=\"org.freedesktop.DBus.Method.NoReply\" "
        "value=\"true\"/></method>\n"
        "    <property name=\"Type\" type=\"s\" access=\"read\"/>\n"
        "    <property name=\"ServiceUUIDs\" type=\"as\" access=\"read\"/>\n"
        "    <property name=\"LocalName\" type=\"s\" access=\"read\"/>\n"
        "    <property name=\"Discoverable\" type=\"b\" access=\"read\"/>\n"
        "  </interface>\n"
        "  <interface name=\"org.freedesktop.DBus.Properties\">\n"
        "    <method name=\"Get\"><arg name=\"interface\" type=\"s\" direction=\"in\"/>"
        "<arg name=\"name\" type=\"s\" direction=\"in\"/><arg name=\"value\" type=\"v\" direction=\"out\"/></method>\n"
        "    <method name=\"GetAll\"><arg name=\"interface\" type=\"s\" direction=\"in\"/>"
        "<arg name=\"properties\" type=\"a{sv}\" direction=\"out\"/></method>\n"
        "  </interface>\n");
}

bool LeAdvertisement::handleCall(const QDBusMessage &message)
{
    if (message.path() != rootPath())
        return false;
    const QString &member = message.member();
    if (message.interface() == advertisementInterface && member == u"Release") {
        reply(message, message.createReply());
        onRelease();
        return true;
    }
    if (message.interface() != propertiesInterface)
        return false;
    const QVariantList args = message.arguments();
    if (args.value(0).toString() != advertisementInterface) {
        replyError(message, error::unknownInterface, QStringLiteral("No such interface"));
        return true;
    }
    if (member == u"GetAll") {
        reply(message, message.createReply(properties()));
        return true;
    }
    if (member == u"Get" && args.size() == 2) {
        const QVariantMap all = properties();
        const QString name = args[1].toString();
        if (!all.contains(name))
            replyError(message, error::unknownProperty, QStringLiteral("No property ") + name);
        else
            reply(message, message.createReply(QVariant::fromValue(QDBusVariant(all.value(name)))));
        return true;
    }
    if (member == u"Set") {
        replyError(message, error::propertyReadOnly, QStringLiteral("Properties are read-only"));
        return true;
    }
    return false;
}

}  // namespace velloro::bluez
