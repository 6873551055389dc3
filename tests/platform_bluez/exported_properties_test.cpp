/*
 * Calls the standard Properties and Introspectable interfaces of an exported GATT application and
 * advertisement over a bus and checks the replies. The fixture exports both on one connection and
 * sends requests from another, so a test sees what a separate bus client would. Requests go
 * through call(), and replies are unpacked to suit the method: asMap() for GetAll, a QDBusVariant
 * for Get. The tests cover successful reads, the D-Bus errors of refused calls, and introspection
 * XML that has to agree with which paths have properties.
 */
#include <QDBusArgument>
#include <QDBusVariant>

#include "peripheral/bridge_service.h"
#include "platform/bluez/dbus_types.h"
#include "platform/bluez/gatt_application.h"
#include "platform/bluez/le_advertisement.h"
#include "tests/platform_bluez/sim_fixture.h"
#include "tests/support/qt_printers.h"

namespace velloro::testkit {
namespace {

using bluez::GattApplication;
using bluez::LeAdvertisement;

// The application takes a host by reference, but these tests only use properties and
// introspection, so the callbacks have no work to do.
class NoHost : public bluez::GattApplicationHost {
    void characteristicWritten(const CharacteristicRef &, const QDBusMessage &) override {}
    void notifyAcquired(const CharacteristicRef &, const QDBusMessage &) override {}
    void notifyStarted(const CharacteristicRef &) override {}
    void notifyStopped(const CharacteristicRef &) override {}
};

const QString app = QStringLiteral("/app");
const QString service = QStringLiteral("/app/service0");
const QString request = QStringLiteral("/app/service0/char0");
const QString advert = QStringLiteral("/advert");
const QString gattService = QStringLiteral("org.bluez.GattService1");
const QString gattCharacteristic = QStringLiteral("org.bluez.GattCharacteristic1");
const QString advertisement = QStringLiteral("org.bluez.LEAdvertisement1");
const QString properties = QStringLiteral("org.freedesktop.DBus.Properties");

// The GATT application and an advertisement exported on one connection of a
// private bus, open to every caller, and called from a second connection.
class ExportedPropertiesTest : public ::testing::Test {
protected:
    ExportedPropertiesTest()
    {
        // Types are registered before the trees are exported and the first call is made. The
        // checks use EXPECT because gtest's ASSERT macros cannot be used in a constructor.
        bluez::registerDBusTypes();
        EXPECT_TRUE(m_application.exportTree());
        EXPECT_TRUE(m_advertising.exportTree());
    }

    QDBusMessage call(const QString &path, const QString &interface, const QString &member,
                      const QVariantList &args = {})
    {
        auto message =
            QDBusMessage::createMethodCall(m_exporter.baseService(), path, interface, member);
        message.setArguments(args);
        return callAndWait(m_caller, message);
    }

    // Declaration order matters: the bus comes before its connections, and the host and the
    // service before the application built from them. Destruction runs in reverse, so the exported
    // objects go before the connections and the bus.
    PrivateBus m_bus;
    QDBusConnection m_exporter = m_bus.connect();
    QDBusConnection m_caller = m_bus.connect();
    NoHost m_host;
    BridgeService m_published = makeBridgeService();
    GattApplication m_application{m_exporter, app, m_published.service,
                                  [](const QDBusMessage &) { return true; }, m_host};
    LeAdvertisement m_advertising{m_exporter, advert,
                                  makeBridgeAdvertisement(QStringLiteral("Küche")),
                                  [](const QDBusMessage &) { return true; }, [] {}};
};

// A map in a reply arrives still marshalled, as a QDBusArgument inside the QVariant, and toMap()
// would not decode it.
QVariantMap asMap(const QVariant &argument)
{
    return qdbus_cast<QVariantMap>(argument.value<QDBusArgument>());
}

TEST_F(ExportedPropertiesTest, GetAndGetAllAnswerFromEachPathsOwnProperties)
{
    const QVariantMap all =
        asMap(call(service, properties, "GetAll", {gattService}).arguments().value(0));
    EXPECT_EQ(all.value("UUID").toString(),
              m_published.service->uuid.toString(QUuid::WithoutBraces));
    EXPECT_EQ(all.value("Primary"), QVariant(true));

    // Get wraps its result in a variant, so the value is first taken out of a QDBusVariant.
    // Comparing lists also fixes the order of the flags.
    const QDBusMessage flags =
        call(request, properties, "Get", {gattCharacteristic, QStringLiteral("Flags")});
    EXPECT_EQ(flags.arguments().value(0).value<QDBusVariant>().variant().toStringList(),
              (QStringList{"write", "write-without-response"}));

    const QVariantMap advertised =
        asMap(call(advert, properties, "GetAll", {advertisement}).arguments().value(0));
    EXPECT_EQ(advertised.value("Type"), QVariant(QStringLiteral("peripheral")));
    EXPECT_EQ(advertised.value("LocalName"), QVariant(QStringLiteral("Küche")));
    const QDBusMessage type =
        call(advert, properties, "Get", {advertisement, QStringLiteral("Type")});
    EXPECT_EQ(type.arguments().value(0).value<QDBusVariant>().variant(),
              QVariant(QStringLiteral("peripheral")));
}

// One call to the Properties interface and the D-Bus error name it must produce; name labels the
// case in failure output.
struct Refusal {
    const char *name;
    QString path;
    QString member;
    QVariantList args;
    QString error;
};

TEST_F(ExportedPropertiesTest, RefusesWhatIsNotThereAndEveryWrite)
{
    const QString unknownInterface = QStringLiteral("org.freedesktop.DBus.Error.UnknownInterface");
    const QString unknownProperty = QStringLiteral("org.freedesktop.DBus.Error.UnknownProperty");
    const QString readOnly = QStringLiteral("org.freedesktop.DBus.Error.PropertyReadOnly");
    const QString unknownMethod = QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod");
    // Set takes its value as a variant. The same string is also sent for the boolean Primary,
    // where the expected error is still read-only and not one about the type.
    const QVariant value = QVariant::fromValue(QDBusVariant(QStringLiteral("broadcast")));
    // UnknownInterface is expected where the path has properties, but not under that interface;
    // UnknownMethod where the path has none or the arguments fit no signature of the method.
    const Refusal cases[] = {
        {"another object's interface", service, "GetAll", {gattCharacteristic}, unknownInterface},
        {"another object's interface, one property",
         advert,
         "Get",
         {gattService, QStringLiteral("UUID")},
         unknownInterface},
        {"a property not there",
         request,
         "Get",
         {gattCharacteristic, QStringLiteral("Value")},
         unknownProperty},
        {"a write", advert, "Set", {advertisement, QStringLiteral("Type"), value}, readOnly},
        {"a write to the service",
         service,
         "Set",
         {gattService, QStringLiteral("Primary"), value},
         readOnly},
        {"the root, which has no properties", app, "GetAll", {gattService}, unknownMethod},
        {"a path below the advertisement", advert + "/x", "GetAll", {advertisement}, unknownMethod},
        {"GetAll without its interface", advert, "GetAll", {}, unknownMethod},
        {"Get without the property's name", request, "Get", {gattCharacteristic}, unknownMethod},
    };
    for (const Refusal &c : cases) {
        const QDBusMessage answer = call(c.path, properties, c.member, c.args);
        EXPECT_EQ(answer.type(), QDBusMessage::ErrorMessage) << c.name;
        EXPECT_EQ(answer.errorName(), c.error)
            << c.name << ": " << answer.errorMessage().toStdString();
    }
}

TEST_F(ExportedPropertiesTest, IntrospectionListsPropertiesWhereThereAreProperties)
{
    const QString introspectable = QStringLiteral("org.freedesktop.DBus.Introspectable");
    const QString propertiesElement =
        QStringLiteral("<interface name=\"org.freedesktop.DBus.Properties\">");
    const struct {
        QString path;
        bool hasProperties;
    } cases[] = {{app, false}, {service, true}, {request, true}, {advert, true}};
    for (const auto &c : cases) {
        const QString xml =
            call(c.path, introspectable, "Introspect").arguments().value(0).toString();
        // The searched text includes the tag's closing bracket, and the exact count catches an
        // interface listed twice as well as one left out.
        EXPECT_EQ(xml.count(propertiesElement), c.hasProperties ? 1 : 0)
            << c.path.toStdString() << "\n"
            << xml.toStdString();
    }
}

}  // namespace
}  // namespace velloro::testkit
