#include <QHash>

#include "peripheral/fake_peripheral_manager.h"
#include "tests/peripheral_contract/harness.h"
#include "tests/support/events.h"
#include "wire/wire.h"

namespace velloro::testkit {
namespace {

// The fake plays the platform: each hook is the event a platform would
// report for it. Its queue takes a few values of a burst, then is full
// until the test lets it drain.
class FakeHarness : public Harness {
public:
    std::unique_ptr<PeripheralManager> create(PeripheralManagerDelegate &delegate) override
    {
        // The factory passes out the concrete fake as it is made. The test gets it only as a
        // PeripheralManager, so this is where the harness gains access to its reporting functions.
        const auto factory = FakePeripheralManager::factory(
            ManagerState::poweredOn, [this](FakePeripheralManager &made) { m_fake = &made; });
        return factory(delegate);
    }

    // Both end every connection, as over BlueZ: each phone's end is
    // reported before the state.
    void setPowered(bool powered) override
    {
        if (!powered)
            disconnectAll();
        m_fake->reportState(powered ? ManagerState::poweredOn : ManagerState::poweredOff);
    }

    void vanish() override
    {
        disconnectAll();
        m_fake->reportState(ManagerState::resetting);
    }

    void comeBack() override { m_fake->reportState(ManagerState::poweredOn); }

    QString connectPhone(const QString &address) override
    {
        // Connecting an address again replaces its FakeCentral, so a new connection gets a new
        // Central.
        m_phones.insert(address, std::make_shared<FakeCentral>(address));
        return address;
    }

    void disconnect(const QString &phone) override { m_fake->disconnect(m_phones.value(phone)); }

    void subscribe(const QString &phone) override { m_fake->subscribe(m_phones.value(phone)); }

    void unsubscribe(const QString &phone) override { m_fake->unsubscribe(m_phones.value(phone)); }

    QString identifierOf(const QString &phone) override
    {
        // The phone must be connected, as the lookup yields a null pointer for an unknown one.
        return m_phones.value(phone)->identifier();
    }

    QString write(const QString &phone, const CharacteristicRef &characteristic,
                  const Bytes &value) override
    {
        AttRequest request = m_fake->writeRequest(m_phones.value(phone), value);
        request.characteristic = characteristic;
        m_fake->receiveWrites({request});
        // Lets the delegate's handler run and answer before the answer is read.
        drainEvents();
        const std::optional<AttResult> answer = m_fake->answerTo(request.id);
        // Kept distinct from the empty string, so a forgotten answer cannot pass for success.
        if (!answer)
            return QStringLiteral("unanswered");
        if (*answer == AttResult::success)
            return {};
        // Pads to two hex digits, so writeNotPermitted reads "0x03".
        return QStringLiteral("0x%1").arg(int(*answer), 2, 16, QLatin1Char('0'));
    }

    qint64 bytesReceived(const QString &phone) override
    {
        drainEvents();
        return m_fake->receivedBy(m_phones.value(phone)).size();
    }

    void fillSoon() override { m_fake->fillQueue(5); }
    void letDrain() override { m_fake->drainQueue(); }

    QList<Bytes> frames(const QString &phone, int count) override
    {
        drainEvents();
        const CentralRef central = m_phones.value(phone);
        Wire::Reassembler reassembler;
        const QList<Bytes> frames = reassembler.feed(m_fake->receivedBy(central));
        return frames.mid(0, count);
    }

    void settle() override { drainEvents(); }

private:
    void disconnectAll()
    {
        for (const auto &central : std::as_const(m_phones))
            m_fake->disconnect(central);
    }

    FakePeripheralManager *m_fake = nullptr;  // owned by the test
    // Every phone's latest connection; one that has ended stays for what
    // it received.
    QHash<QString, std::shared_ptr<FakeCentral>> m_phones;
};

}  // namespace

std::unique_ptr<Harness> makeFakeHarness()
{
    return std::make_unique<FakeHarness>();
}

}  // namespace velloro::testkit
