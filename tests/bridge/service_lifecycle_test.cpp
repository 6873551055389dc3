/*
 * Drives a bridge against a fake peripheral manager and checks, from the calls that the fake
 * records, what is published and advertised and in which order. Each test starts the bridge in a
 * given manager state, calls settle() so that pending work runs, and then reads the recorded calls
 * and the statuses collected in m_told. Results that should fail are queued on the fake before the
 * state report that triggers them.
 */
#include "bridge_fixture.h"
#include "wire/wire.h"

namespace velloro::testkit {
namespace {

using Status = Bridge::Status;

QList<FakePeripheralManager::Kind> kindsOf(const QList<FakePeripheralManager::Call> &calls)
{
    QList<FakePeripheralManager::Kind> kinds;
    for (const auto &call : calls)
        kinds.append(call.kind);
    return kinds;
}

class ServiceLifecycle : public BridgeFixture {};

TEST_F(ServiceLifecycle, PoweredOnPublishesTheOneServiceThenAdvertisesIt)
{
    startBridge(ManagerState::poweredOn);
    settle();

    // An ASSERT, because the checks below index calls[1] and calls[2] and need all three calls to
    // be there.
    ASSERT_EQ(kindsOf(m_fake->calls),
              (QList<Kind>{Kind::removeAllServices, Kind::addService, Kind::startAdvertising}));
    const ServiceRef service = m_fake->calls[1].service;
    EXPECT_EQ(service->uuid, QUuid::fromString(u"A5F0D100-6C7B-4B3E-9A1D-2E4F8C7B1A01"));
    EXPECT_TRUE(service->primary);
    ASSERT_EQ(service->characteristics.size(), 2);

    const MutableCharacteristic &request = *service->characteristics[0];
    EXPECT_EQ(request.uuid, QUuid::fromString(u"A5F0D101-6C7B-4B3E-9A1D-2E4F8C7B1A01"));
    EXPECT_EQ(request.properties, 12);
    EXPECT_EQ(request.permissions, 2);
    EXPECT_FALSE(request.value.has_value());

    const MutableCharacteristic &response = *service->characteristics[1];
    EXPECT_EQ(response.uuid, QUuid::fromString(u"A5F0D102-6C7B-4B3E-9A1D-2E4F8C7B1A01"));
    EXPECT_EQ(response.properties, 16);
    EXPECT_EQ(response.permissions, 1);
    EXPECT_FALSE(response.value.has_value());

    const AdvertisementData &advertised = m_fake->calls[2].advertisement;
    EXPECT_EQ(advertised.serviceUUIDs, QList<QUuid>{Wire::serviceUUID});
    EXPECT_EQ(advertised.localName, QStringLiteral("Werkbank"));
    EXPECT_EQ(m_told, QList<Status>{Status::advertising()});
}

TEST_F(ServiceLifecycle, TheStatusWaitsForAdvertisingToStart)
{
    startBridge(ManagerState::poweredOn);
    QList<Kind> callsWhenTold;
    // Set after startBridge() but before settle(), so the test also relies on no status being told
    // during the start itself. The call list is copied inside the callback: if the status came
    // before startAdvertising, the copy would lack its last entry.
    m_bridge->onStatusChange = [&](const Status &) { callsWhenTold = kindsOf(m_fake->calls); };
    settle();
    EXPECT_EQ(callsWhenTold,
              (QList<Kind>{Kind::removeAllServices, Kind::addService, Kind::startAdvertising}));
}

TEST_F(ServiceLifecycle, AdvertisedNameIsThePlatformsOrLinuxWhenItHasNone)
{
    struct Case {
        std::optional<QString> platformName;
        QString advertised;
    };
    // Only a missing name falls back to "Linux". An empty name is a name and is advertised as it
    // is, so nullopt and "" must stay distinct.
    for (const Case &c :
         {Case{std::nullopt, QStringLiteral("Linux")}, Case{QString(""), QString("")},
          Case{QStringLiteral("Küchen-PC"), QStringLiteral("Küchen-PC")}}) {
        SCOPED_TRACE(c.advertised.toStdString());
        m_localName = c.platformName;
        startBridge(ManagerState::poweredOn);
        settle();
        const auto advertising = m_fake->callsOf(Kind::startAdvertising);
        // One call per round holds only if each startBridge() begins with an empty call list;
        // otherwise the second round would count two.
        ASSERT_EQ(advertising.size(), 1);
        ASSERT_TRUE(advertising[0].advertisement.localName.has_value());
        EXPECT_EQ(*advertising[0].advertisement.localName, c.advertised);
    }
}

TEST_F(ServiceLifecycle, EveryPoweredOnRepublishesFromScratchWithTheCurrentName)
{
    startAdvertising();
    const ServiceRef first = m_fake->lastAddedService();

    m_localName = QStringLiteral("Umbenannt");
    // Both states are reported without a settle() between them. m_told must still show
    // bluetoothOff in the middle, so neither report may be swallowed by the next.
    m_fake->reportState(ManagerState::poweredOff);
    m_fake->reportState(ManagerState::poweredOn);
    settle();

    EXPECT_EQ(m_fake->callsOf(Kind::removeAllServices).size(), 2);
    const ServiceRef second = m_fake->lastAddedService();
    // The second publication needs a new service object with a new response characteristic;
    // handing the first one over again fails here.
    ASSERT_NE(second, first);
    EXPECT_NE(second->characteristics[1], first->characteristics[1]);
    EXPECT_EQ(m_fake->callsOf(Kind::startAdvertising).last().advertisement.localName,
              QStringLiteral("Umbenannt"));
    EXPECT_EQ(m_told, (QList<Status>{Status::advertising(), Status::bluetoothOff(),
                                     Status::advertising()}));
}

TEST_F(ServiceLifecycle, FailuresAndRefusalsPublishOrAdvertiseNothingMore)
{
    startBridge(ManagerState::unauthorized);
    settle();
    EXPECT_TRUE(m_fake->calls.isEmpty());
    EXPECT_EQ(m_bridge->status(), Status::unauthorized());

    // The error must be queued before poweredOn is reported, since that report leads to
    // addService. Being unauthorized left the call list empty, so the list below covers this
    // attempt alone: it stops after addService, without startAdvertising.
    m_fake->addServiceResults.push_back(
        PeripheralError{QStringLiteral("org.bluez.Error.Failed"), {}});
    m_fake->reportState(ManagerState::poweredOn);
    settle();
    EXPECT_EQ(kindsOf(m_fake->calls), (QList<Kind>{Kind::removeAllServices, Kind::addService}));
    EXPECT_EQ(m_bridge->status(), Status::bluetoothOff());
}

}  // namespace
}  // namespace velloro::testkit
