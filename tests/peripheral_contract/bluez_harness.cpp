#include <gtest/gtest.h>

#include "platform/bluez/bluez_peripheral_manager.h"
#include "tests/peripheral_contract/harness.h"
#include "tests/support/simulator.h"

namespace velloro::testkit {
namespace {

// The simulator's options that make it play bluetoothd `version`.
QStringList simulatorOptionsFor(const QString &version)
{
    if (version == QLatin1String("5.66"))
        return {};  // what it plays without options
    ADD_FAILURE() << "the simulator cannot play bluetoothd " << version.toStdString();
    return {};
}

// The BlueZ layer on a private bus against the simulated bluetoothd. Its
// notification window fills within one turn of the event loop and drains by
// itself as bluetoothd confirms what it read.
class BluezHarness : public Harness {
public:
    explicit BluezHarness(const QString &version)
        : m_bus(std::make_unique<PrivateBus>()),
          m_sim(std::make_unique<Simulator>(*m_bus, simulatorOptionsFor(version)))
    {
    }

    ~BluezHarness() override
    {
        m_sim.reset();
        m_bus.reset();
    }

    std::unique_ptr<PeripheralManager> create(PeripheralManagerDelegate &delegate) override
    {
        m_managerBus = m_bus->connect();
        return BluezPeripheralManager::factory(m_managerBus)(delegate);
    }

    void setPowered(bool powered) override { m_sim->setPowered(powered); }
    void vanish() override { m_sim->vanish(); }
    void comeBack() override { m_sim->comeBack(); }

    QString connectPhone(const QString &address) override
    {
        return m_sim->connectPhone(address, 185);
    }
    void disconnect(const QString &phone) override { m_sim->disconnect(phone); }
    void subscribe(const QString &phone) override { m_sim->subscribe(phone); }
    void unsubscribe(const QString &phone) override { m_sim->unsubscribe(phone); }
    QString identifierOf(const QString &phone) override { return phone; }  // the device's path

    QString write(const QString &phone, const CharacteristicRef &characteristic,
                  const Bytes &value) override
    {
        return m_sim->write(phone, value, characteristic->uuid.toString(QUuid::WithoutBraces));
    }

    void fillSoon() override {}
    void letDrain() override {}

    QList<Bytes> frames(const QString &phone, int count) override
    {
        return m_sim->waitFrames(phone, uint(count), 30'000);
    }

    void settle() override { bluezBarrier(m_managerBus); }

private:
    std::unique_ptr<PrivateBus> m_bus;
    std::unique_ptr<Simulator> m_sim;
    QDBusConnection m_managerBus{QString()};
};

}  // namespace

std::unique_ptr<Harness> makeBluezHarness(const QString &version)
{
    return std::make_unique<BluezHarness>(version);
}

}  // namespace velloro::testkit
