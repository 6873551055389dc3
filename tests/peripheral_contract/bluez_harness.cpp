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
    if (version == QLatin1String("5.72") || version == QLatin1String("5.82"))
        return {QStringLiteral("--version"), version};
    ADD_FAILURE() << "the simulator cannot play bluetoothd " << version.toStdString();
    return {};
}

// The BlueZ layer on a private bus against the simulated bluetoothd. Where
// the layer writes a phone's values to a notify socket, fillSoon() stops
// bluetoothd reading the sockets of the subscribed phones and letDrain()
// lets it read on. Elsewhere the layer's notification window fills within
// one turn of the event loop and drains by itself as bluetoothd confirms
// what it read, and the simulator finds no socket to hold.
class BluezHarness : public Harness {
public:
    explicit BluezHarness(const QString &version)
        : m_bus(std::make_unique<PrivateBus>()),
          m_sim(std::make_unique<Simulator>(*m_bus, simulatorOptionsFor(version))),
          m_socketPerPhone(version == QLatin1String("5.82"))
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

    // Both end every connection.
    void setPowered(bool powered) override
    {
        if (!powered)
            m_subscribed.clear();
        m_sim->setPowered(powered);
    }
    void vanish() override
    {
        m_subscribed.clear();
        m_sim->vanish();
    }
    void comeBack() override { m_sim->comeBack(); }

    QString connectPhone(const QString &address) override
    {
        return m_sim->connectPhone(address, 185);
    }
    void disconnect(const QString &phone) override
    {
        m_subscribed.removeAll(phone);
        m_sim->disconnect(phone);
    }
    void subscribe(const QString &phone) override
    {
        m_subscribed.append(phone);
        m_sim->subscribe(phone);
    }
    void unsubscribe(const QString &phone) override
    {
        m_subscribed.removeAll(phone);
        m_sim->unsubscribe(phone);
    }
    QString identifierOf(const QString &phone) override { return phone; }  // the device's path

    QString write(const QString &phone, const CharacteristicRef &characteristic,
                  const Bytes &value) override
    {
        return m_sim->write(phone, value, characteristic->uuid.toString(QUuid::WithoutBraces));
    }

    qint64 bytesReceived(const QString &phone) override
    {
        return m_sim->received(phone).value(QStringLiteral("bytes")).toLongLong();
    }

    void fillSoon() override
    {
        settle();  // the simulator holds every socket the layer handed out
        holdSockets(true);
    }
    void letDrain() override { holdSockets(false); }

    QList<Bytes> frames(const QString &phone, int count) override
    {
        return m_sim->waitFrames(phone, uint(count), 30'000);
    }

    void settle() override { bluezBarrier(m_managerBus); }

private:
    // NotFound where no socket serves the phone: values go by signal there.
    // On a bluetoothd that delivers a socket's bytes to its phone alone, the
    // layer hands every subscribed phone one, so the hold must take.
    void holdSockets(bool held)
    {
        for (const QString &phone : std::as_const(m_subscribed)) {
            const bool serves = m_sim->pauseReading(phone, held);
            if (m_socketPerPhone && held) {
                EXPECT_TRUE(serves) << "no notify socket serves " << phone.toStdString();
            }
        }
    }

    std::unique_ptr<PrivateBus> m_bus;
    std::unique_ptr<Simulator> m_sim;
    QDBusConnection m_managerBus{QString()};
    const bool m_socketPerPhone;  // the layer takes a notify socket per connection
    QStringList m_subscribed;  // phones whose last CCC write enabled notifications
};

}  // namespace

std::unique_ptr<Harness> makeBluezHarness(const QString &version)
{
    return std::make_unique<BluezHarness>(version);
}

}  // namespace velloro::testkit
