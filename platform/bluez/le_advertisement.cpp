/*
 * Serves one advertisement to bluetoothd as a single D-Bus object without children. The data is
 * fixed at construction; properties() turns it into a property map on each request, and
 * propertiesOf() passes that to the base class. The one method answered here is Release, which
 * ends in the owner's callback.
 */
#include "platform/bluez/le_advertisement.h"

#include "platform/bluez/advertised_name.h"
#include "platform/bluez/dbus_names.h"

namespace velloro::bluez {

LeAdvertisement::LeAdvertisement(QDBusConnection bus, QString path, AdvertisementData data,
                                 CallerCheck mayCall, std::function<void()> onRelease)
    : ExportedObject(std::move(bus), std::move(path), std::move(mayCall)),
      m_advertised(std::move(data)), m_onRelease(std::move(onRelease))
{
}

// A missing name becomes an empty string before fitting, so no name and a name that fits to
// nothing both leave LocalName out.
QVariantMap LeAdvertisement::properties() const
{
    QStringList uuids;
    for (const QUuid &uuid : m_advertised.serviceUUIDs)
        uuids << uuid.toString(QUuid::WithoutBraces);
    QVariantMap properties{
        {QStringLiteral("Type"), QStringLiteral("peripheral")},
        {QStringLiteral("ServiceUUIDs"), uuids},
        // Without it bluetoothd sends no Flags field and scanners skip us.
        {QStringLiteral("Discoverable"), true},
    };
    // bluetoothd treats an empty name as none; leave it out altogether.
    if (const QString name = fitAdvertisedName(m_advertised.localName.value_or(QString()));
        !name.isEmpty())
        properties.insert(QStringLiteral("LocalName"), name);
    return properties;
}

// The path is ignored because the tree has one object. LocalName is listed even when properties()
// leaves it out.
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
        "  </interface>\n");
}

bool LeAdvertisement::handleCall(const QDBusMessage &message)
{
    if (message.path() != rootPath())
        return false;
    const QString &member = message.member();
    if (message.interface() == advertisementInterface && member == u"Release") {
        // The reply goes first, so it does not wait for the callback; as Release is declared
        // NoReply, usually nothing is sent. `onRelease` must hold a function, since calling an
        // empty std::function throws.
        reply(message, message.createReply());
        m_onRelease();
        return true;
    }
    return false;
}

InterfaceMap LeAdvertisement::propertiesOf(const QString &path) const
{
    if (path != rootPath())
        return {};
    return {{advertisementInterface, properties()}};
}

}  // namespace velloro::bluez
