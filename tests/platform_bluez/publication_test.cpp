/*
 * Checks what is published to bluetoothd, from plain conversions up to whole exchanges with a
 * simulated daemon. The first three tests need no bus: they look at flag lists, an application's
 * object tree and the cutting of names. The PublicationTest cases publish through m_manager and
 * compare two views: what m_sim holds as registered and what m_delegate received as answers. Both
 * change through the event loop, so a case that calls m_manager directly waits with waitUntil
 * before it reads them.
 */
#include <QDBusArgument>
#include <QDBusObjectPath>

#include "platform/bluez/advertised_name.h"
#include "platform/bluez/gatt_application.h"
#include "tests/platform_bluez/sim_fixture.h"
#include "wire/wire.h"

namespace velloro::testkit {
namespace {

// The lists are compared in order. 0x0C is 0x04 and 0x08, and "write" must come first although
// 0x04, the lower bit, is write without response.
TEST(CharacteristicFlagsTest, PropertyBitsBecomeBluezFlags)
{
    const struct {
        std::uint8_t properties;
        QStringList flags;
    } cases[] = {
        {0x0C, {"write", "write-without-response"}},
        {0x10, {"notify"}},
        {0x02 | 0x20, {"read", "indicate"}},
        {0x01 | 0x40 | 0x80, {}},  // broadcast, signed writes, extended: not offered
    };
    // The cast makes a failure print a number; a uint8_t would be streamed as a character.
    for (const auto &c : cases)
        EXPECT_EQ(bluez::characteristicFlags(c.properties), c.flags) << int(c.properties);
}

TEST(GattApplicationTest, ObjectsCarryExactTypesAndNoHandle)
{
    auto request = std::make_shared<MutableCharacteristic>(
        MutableCharacteristic{Wire::requestUUID, 0x0C, std::nullopt, 0});
    auto response = std::make_shared<MutableCharacteristic>(
        MutableCharacteristic{Wire::responseUUID, 0x10, std::nullopt, 0});
    auto service = std::make_shared<MutableService>(
        MutableService{Wire::serviceUUID, true, {request, response}});
    // The constructor needs a host, but no D-Bus call arrives in this test, so the callbacks stay
    // empty.
    struct NoHost : bluez::GattApplicationHost {
        void characteristicWritten(const CharacteristicRef &, const QDBusMessage &) override {}
        void notifyAcquired(const CharacteristicRef &, const QDBusMessage &) override {}
        void notifyStarted(const CharacteristicRef &) override {}
        void notifyStopped(const CharacteristicRef &) override {}
    } host;
    // No connection was ever opened under this name, so the object is a disconnected one. The tree
    // is read by calling managedObjects() directly, which needs no bus.
    bluez::GattApplication app(
        QDBusConnection(QStringLiteral("unconnected")), QStringLiteral("/app"), service,
        [](const QDBusMessage &) { return true; }, host);

    const bluez::ManagedObjects objects = app.managedObjects();
    // One service and two characteristics make three; the root "/app" does not list itself.
    ASSERT_EQ(objects.size(), 3);
    const QVariantMap serviceProperties = objects.value(QDBusObjectPath("/app/service0"))
                                              .value(QStringLiteral("org.bluez.GattService1"));
    // QVariantMap returns its keys sorted, so the expected list is alphabetical. Comparing the
    // whole list also catches an additional property, such as a handle.
    EXPECT_EQ(serviceProperties.keys(), (QStringList{"Primary", "UUID"}));
    EXPECT_EQ(serviceProperties.value("UUID").toString(),
              QStringLiteral("a5f0d100-6c7b-4b3e-9a1d-2e4f8c7b1a01"));
    // toBool() would also accept a number or a string. The stored type decides the D-Bus signature
    // that goes out, so the type itself is compared.
    EXPECT_EQ(serviceProperties.value("Primary").metaType(), QMetaType::fromType<bool>());

    const QString requestPath = app.pathOf(request);
    const QVariantMap requestProperties =
        objects.value(QDBusObjectPath(requestPath))
            .value(QStringLiteral("org.bluez.GattCharacteristic1"));
    EXPECT_EQ(requestProperties.keys(), (QStringList{"Flags", "Service", "UUID"}));
    // Taking the value out as QDBusObjectPath checks the type too: a plain string here would give
    // an empty path.
    EXPECT_EQ(requestProperties.value("Service").value<QDBusObjectPath>().path(),
              QStringLiteral("/app/service0"));
    EXPECT_EQ(requestProperties.value("Flags").metaType(), QMetaType::fromType<QStringList>());
    EXPECT_NE(app.pathOf(response), requestPath);
    // A characteristic that is not part of the service has no path, and the answer is an empty
    // string rather than a made-up path.
    EXPECT_TRUE(app.pathOf(std::make_shared<MutableCharacteristic>()).isEmpty());
}

TEST(AdvertisedNameTest, CutsAtCharacterBoundariesWithin29Bytes)
{
    const struct {
        QString name;
        QString expected;
    } cases[] = {
        {QStringLiteral("Velloro Mac"), QStringLiteral("Velloro Mac")},
        {QString(29, u'a'), QString(29, u'a')},
        {QString(30, u'a'), QString(29, u'a')},
        // 28 ASCII + "ä" (2 bytes) would be 30: the "ä" goes whole.
        {QString(28, u'a') + QStringLiteral("ä"), QString(28, u'a')},
        // 27 + "€" (3 bytes) is exactly 30: cut before the "€".
        {QString(27, u'b') + QStringLiteral("€x"), QString(27, u'b')},
        // A 4-byte character straddling the limit.
        {QString(26, u'c') + QString::fromUtf8("\xF0\x9F\x98\x80"), QString(26, u'c')},
        {QString(), QString()},
    };
    for (const auto &c : cases) {
        const QString fitted = bluez::fitAdvertisedName(c.name);
        EXPECT_EQ(fitted, c.expected) << c.name.toStdString();
        // The limit counts UTF-8 bytes, not QString's UTF-16 units. The name with 26 letters and
        // the 4-byte character has size() 28 but takes 30 bytes, so a check on size() would let it
        // through.
        EXPECT_LE(fitted.toUtf8().size(), 29);
    }
}

// Calls start() after the base setup for each case, so the test bodies can publish at once.
class PublicationTest : public SimFixture {
protected:
    void SetUp() override
    {
        SimFixture::SetUp();
        start();
    }
};

TEST_F(PublicationTest, ServiceAndAdvertisementReachBluetoothd)
{
    // Each "ö" and "ü" takes two bytes: the text up to and including the space after "Büro" is 28
    // bytes, and the next "ü" would fill bytes 29 and 30. The space at the cut is kept, not
    // trimmed.
    publishAndAdvertise(QStringLiteral("Jörgs Küchen-Mac im Büro über Öl"));
    const QList<QVariantMap> apps = m_sim->applications();
    // Stops the test here on a wrong count, because the lines below index the list.
    ASSERT_EQ(apps.size(), 1);
    EXPECT_EQ(apps[0].value("services").toStringList(),
              QStringList{"a5f0d100-6c7b-4b3e-9a1d-2e4f8c7b1a01"});
    EXPECT_EQ(apps[0].value("characteristics").toStringList(),
              (QStringList{"a5f0d101-6c7b-4b3e-9a1d-2e4f8c7b1a01",
                           "a5f0d102-6c7b-4b3e-9a1d-2e4f8c7b1a01"}));

    const QVariantMap advert = m_sim->advertising();
    EXPECT_EQ(advert.value("type").toString(), QStringLiteral("peripheral"));
    EXPECT_EQ(advert.value("service_uuids").toStringList(),
              QStringList{"a5f0d100-6c7b-4b3e-9a1d-2e4f8c7b1a01"});
    EXPECT_TRUE(advert.value("discoverable").toBool());
    // 29 bytes of UTF-8 end inside the "ü" of "über": the name stops before
    // it, so bluetoothd never has to shorten it.
    EXPECT_EQ(advert.value("local_name").toString(), QStringLiteral("Jörgs Küchen-Mac im Büro "));
    EXPECT_FALSE(advert.value("name_shortened").toBool());
}

TEST_F(PublicationTest, AdvertisingAgainReplacesTheDataAndSucceeds)
{
    publishAndAdvertise(QStringLiteral("First"));
    m_manager->startAdvertising({{Wire::serviceUUID}, QStringLiteral("Second")});
    // The first answer belongs to publishAndAdvertise, so the second call's answer is the one at
    // index 1.
    ASSERT_TRUE(waitUntil([&] { return m_delegate.advertisingAnswers.size() == 2; }));
    // An empty optional means success. The streamed text is evaluated only when the check fails,
    // so the optional is dereferenced only when it holds an error.
    EXPECT_FALSE(m_delegate.advertisingAnswers[1].has_value())
        << m_delegate.advertisingAnswers[1]->name.toStdString();
    const QList<QVariantMap> onAir = m_sim->advertisements();
    ASSERT_EQ(onAir.size(), 1);
    EXPECT_EQ(onAir[0].value("local_name").toString(), QStringLiteral("Second"));
}

// A connection stops the controller's advertising until it ends; a second
// phone must still find us, so the advertisement is registered anew, and the
// one before goes once the new one is in. The logic hears nothing of it.
TEST_F(PublicationTest, AConnectionBringsAFreshRegistrationOfTheSameAdvertisement)
{
    publishAndAdvertise(QStringLiteral("Kitchen"));
    // Name and UUIDs stay the same across the new registration, so the object path is what tells
    // the two apart.
    const QString before = m_sim->advertising().value("path").toString();
    ASSERT_FALSE(before.isEmpty());
    m_sim->connectPhone(QStringLiteral("4C:57:CA:00:00:01"));
    // Old and new may be registered side by side for a moment. Waiting for a single entry with
    // another path skips that state.
    ASSERT_TRUE(waitUntil([&] {
        const QList<QVariantMap> onAir = m_sim->advertisements();
        return onAir.size() == 1 && onAir[0].value("path").toString() != before;
    })) << "no fresh registration after the connection";
    barrier();
    const QList<QVariantMap> onAir = m_sim->advertisements();
    ASSERT_EQ(onAir.size(), 1) << "the registration before was not withdrawn";
    EXPECT_EQ(onAir[0].value("local_name").toString(), QStringLiteral("Kitchen"));
    EXPECT_EQ(onAir[0].value("service_uuids").toStringList(),
              QStringList{"a5f0d100-6c7b-4b3e-9a1d-2e4f8c7b1a01"});
    // The one answer is from publishAndAdvertise.
    EXPECT_EQ(m_delegate.advertisingAnswers.size(), 1) << "the logic was told of it";
}

TEST_F(PublicationTest, RemovingAllServicesUnregistersThem)
{
    publishAndAdvertise();
    m_manager->removeAllServices();
    EXPECT_TRUE(waitUntil([&] { return m_sim->applications().isEmpty(); }));
    // Publishing again after removal works from a clean slate.
    publishAndAdvertise();
    // Exactly one entry: the removed application must not come back beside the new one.
    EXPECT_EQ(m_sim->applications().size(), 1);
}

TEST_F(PublicationTest, RefusalsArriveAsErrorsWithBluetoothdsNameAndText)
{
    // A reserved service UUID (0x1800, GAP) is refused by bluetoothd.
    auto reserved = std::make_shared<MutableService>(
        MutableService{QUuid(QStringLiteral("00001800-0000-1000-8000-00805f9b34fb")),
                       true,
                       {std::make_shared<MutableCharacteristic>(
                           MutableCharacteristic{QUuid::createUuid(), 0x02, std::nullopt, 0})}});
    m_manager->addService(reserved);
    // Two 128-bit UUIDs do not fit a legacy advertisement.
    m_manager->startAdvertising({{Wire::serviceUUID, Wire::requestUUID}, QStringLiteral("Mac")});
    // Both requests are under way at once, so the wait covers both lists and does not depend on
    // which answer comes first.
    ASSERT_TRUE(waitUntil([&] {
        return !m_delegate.serviceAnswers.isEmpty() && !m_delegate.advertisingAnswers.isEmpty();
    }));
    ASSERT_TRUE(m_delegate.serviceAnswers[0].has_value());
    EXPECT_EQ(m_delegate.serviceAnswers[0]->name, QStringLiteral("org.bluez.Error.Failed"));
    // Both refusals carry the same error name; only the text tells them apart, so it has to arrive
    // unchanged.
    EXPECT_EQ(m_delegate.serviceAnswers[0]->message,
              QStringLiteral("No valid service object found"));
    ASSERT_TRUE(m_delegate.advertisingAnswers[0].has_value());
    EXPECT_EQ(m_delegate.advertisingAnswers[0]->name, QStringLiteral("org.bluez.Error.Failed"));
    EXPECT_EQ(m_delegate.advertisingAnswers[0]->message,
              QStringLiteral("Failed to parse advertisement."));
    EXPECT_TRUE(m_sim->applications().isEmpty());
    EXPECT_TRUE(m_sim->advertising().isEmpty());
}

TEST_F(PublicationTest, OnlyBluetoothdMayCallOurObjects)
{
    publishAndAdvertise();
    // value(0) on an empty list gives an empty map, so a missing application ends at the assertion
    // below instead of an index out of range.
    const QString appPath = m_sim->applications().value(0).value("path").toString();
    const QString owner = m_sim->applications().value(0).value("owner").toString();
    const QString advertPath = m_sim->advertising().value("path").toString();
    ASSERT_FALSE(appPath.isEmpty());

    // A second connection has its own sender name on the bus, different from the one bluetoothd's
    // calls come from.
    QDBusConnection stranger = m_bus->connect();
    // The calls reach the application root, a characteristic and the advertisement. The write
    // carries a value and options, so that a refusal is about the sender and not about missing
    // arguments. Its length is given as 5 because the bytes start with zeros, where a plain C
    // string would end.
    const QDBusMessage calls[] = {
        QDBusMessage::createMethodCall(owner, appPath, "org.freedesktop.DBus.ObjectManager",
                                       "GetManagedObjects"),
        QDBusMessage::createMethodCall(owner, appPath, "org.freedesktop.DBus.Introspectable",
                                       "Introspect"),
        QDBusMessage::createMethodCall(owner, appPath + "/service0/char0",
                                       "org.bluez.GattCharacteristic1", "WriteValue")
            << QByteArray("\0\0\0\1x", 5)
            << QVariantMap{{"device", QVariant::fromValue(QDBusObjectPath("/x"))}},
        QDBusMessage::createMethodCall(owner, advertPath, "org.freedesktop.DBus.Properties",
                                       "GetAll")
            << QStringLiteral("org.bluez.LEAdvertisement1"),
        QDBusMessage::createMethodCall(owner, advertPath, "org.bluez.LEAdvertisement1", "Release"),
    };
    for (const QDBusMessage &call : calls) {
        const QDBusMessage reply = callAndWait(stranger, call);
        EXPECT_EQ(reply.errorName(), QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"))
            << call.path().toStdString() << " " << call.member().toStdString();
    }
    // That no write arrived can only be judged once pending work has been handled, hence the
    // barrier first.
    barrier();
    EXPECT_TRUE(m_delegate.writeBatches.isEmpty());
    // Comparing the path, not just its presence, also rules out that the advertisement was dropped
    // and registered anew under another path.
    EXPECT_EQ(m_sim->advertising().value("path").toString(),
              advertPath);  // the Release was refused
}

}  // namespace
}  // namespace velloro::testkit
