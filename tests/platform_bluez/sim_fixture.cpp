/*
 * Builds the test bench in layers, each resting on the one before: bus, simulator, manager, then
 * published service. The manager's answers collect in m_delegate, and the waits here watch that
 * record. Tests may stop at an earlier layer or publish again.
 */
#include "tests/platform_bluez/sim_fixture.h"

#include "peripheral/bridge_service.h"

namespace velloro::testkit {

void SimFixture::SetUp()
{
    m_bus = std::make_unique<PrivateBus>();
}

void SimFixture::TearDown()
{
    // Taken down in reverse order of creation, so the manager goes while the simulator and bus
    // still exist.
    m_manager.reset();
    m_sim.reset();
    m_bus.reset();
}

void SimFixture::start(const QStringList &simOptions)
{
    m_sim = std::make_unique<Simulator>(*m_bus, simOptions);
    createManager();
    ASSERT_TRUE(waitUntil([&] { return !m_delegate.states.isEmpty(); }));
}

void SimFixture::createManager()
{
    m_managerBus = m_bus->connect();
    m_manager = std::make_unique<BluezPeripheralManager>(m_managerBus, m_delegate);
}

void SimFixture::publishAndAdvertise(const QString &name)
{
    const BridgeService made = makeBridgeService();
    m_service = made.service;
    m_requestCharacteristic = made.request;
    m_responseCharacteristic = made.response;
    // Answers from earlier calls stay in the lists, so a second call waits for growth past these
    // counts; otherwise an old answer would end the wait.
    const auto services = m_delegate.serviceAnswers.size();
    const auto adverts = m_delegate.advertisingAnswers.size();
    m_manager->removeAllServices();
    m_manager->addService(m_service);
    ASSERT_TRUE(waitUntil([&] { return m_delegate.serviceAnswers.size() > services; }));
    ASSERT_FALSE(m_delegate.serviceAnswers.last().has_value())
        << m_delegate.serviceAnswers.last()->name.toStdString();
    m_manager->startAdvertising({{made.service->uuid}, name});
    ASSERT_TRUE(waitUntil([&] { return m_delegate.advertisingAnswers.size() > adverts; }));
    ASSERT_FALSE(m_delegate.advertisingAnswers.last().has_value())
        << m_delegate.advertisingAnswers.last()->name.toStdString();
}

void SimFixture::barrier()
{
    bluezBarrier(m_managerBus);
}

}  // namespace velloro::testkit
