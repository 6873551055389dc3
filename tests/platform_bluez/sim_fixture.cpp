#include "tests/platform_bluez/sim_fixture.h"

#include "peripheral/bridge_service.h"

namespace velloro::testkit {

void SimFixture::SetUp()
{
    bus = std::make_unique<PrivateBus>();
}

void SimFixture::TearDown()
{
    manager.reset();
    sim.reset();
    bus.reset();
}

void SimFixture::start(const QStringList &simOptions)
{
    sim = std::make_unique<Simulator>(*bus, simOptions);
    createManager();
    ASSERT_TRUE(waitUntil([&] { return !delegate.states.isEmpty(); }));
}

void SimFixture::createManager()
{
    managerBus = bus->connect();
    manager = std::make_unique<BluezPeripheralManager>(managerBus, delegate);
}

void SimFixture::publishAndAdvertise(const QString &name)
{
    const BridgeService made = makeBridgeService();
    service = made.service;
    requestCharacteristic = made.request;
    responseCharacteristic = made.response;
    const auto services = delegate.serviceAnswers.size();
    const auto adverts = delegate.advertisingAnswers.size();
    manager->removeAllServices();
    manager->addService(service);
    ASSERT_TRUE(waitUntil([&] { return delegate.serviceAnswers.size() > services; }));
    ASSERT_FALSE(delegate.serviceAnswers.last().has_value())
        << delegate.serviceAnswers.last()->name.toStdString();
    manager->startAdvertising({{made.service->uuid}, name});
    ASSERT_TRUE(waitUntil([&] { return delegate.advertisingAnswers.size() > adverts; }));
    ASSERT_FALSE(delegate.advertisingAnswers.last().has_value())
        << delegate.advertisingAnswers.last()->name.toStdString();
}

void SimFixture::barrier()
{
    bluezBarrier(managerBus);
}

}  // namespace velloro::testkit
