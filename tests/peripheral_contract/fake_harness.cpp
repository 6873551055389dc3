#include <QHash>
#include <QSet>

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
        const auto factory = FakePeripheralManager::factory(
            ManagerState::poweredOn, [this](FakePeripheralManager &made) { m_fake = &made; });
        return factory(delegate);
    }

    void setPowered(bool powered) override
    {
        m_fake->reportState(powered ? ManagerState::poweredOn : ManagerState::poweredOff);
    }

    void vanish() override
    {
        m_fake->reportState(ManagerState::resetting);
        m_subscribed.clear();
        m_phones.clear();
    }

    void comeBack() override { m_fake->reportState(ManagerState::poweredOn); }

    QString connectPhone(const QString &address) override
    {
        m_phones.insert(address, std::make_shared<FakeCentral>(address));
        return address;
    }

    void disconnect(const QString &phone) override
    {
        // A platform reports a subscribed phone's departure as its
        // unsubscription.
        const CentralRef central = m_phones.take(phone);
        if (m_subscribed.remove(phone))
            m_fake->unsubscribe(central);
        m_fake->disconnect(central);
    }

    void subscribe(const QString &phone) override
    {
        m_subscribed.insert(phone);
        m_fake->subscribe(m_phones.value(phone));
    }

    void unsubscribe(const QString &phone) override
    {
        m_subscribed.remove(phone);
        m_fake->unsubscribe(m_phones.value(phone));
    }

    QString identifierOf(const QString &phone) override
    {
        return m_phones.value(phone)->identifier();
    }

    QString write(const QString &phone, const CharacteristicRef &characteristic,
                  const Bytes &value) override
    {
        AttRequest request = m_fake->writeRequest(m_phones.value(phone), value);
        request.characteristic = characteristic;
        m_fake->receiveWrites({request});
        drainEvents();
        const std::optional<AttResult> answer = m_fake->answerTo(request.id);
        if (!answer)
            return QStringLiteral("unanswered");
        if (*answer == AttResult::success)
            return {};
        return QStringLiteral("0x%1").arg(int(*answer), 2, 16, QLatin1Char('0'));
    }

    void fillSoon() override { m_fake->fillQueue(5); }
    void letDrain() override { m_fake->drainQueue(); }

    QList<Bytes> frames(const QString &phone, int count) override
    {
        drainEvents();
        const CentralRef central = m_phones.value(phone);
        Wire::Reassembler reassembler;
        QList<Bytes> frames;
        for (const auto &call : m_fake->callsOf(FakePeripheralManager::Kind::updateValue)) {
            if (call.delivered && (call.centrals.isEmpty() || call.centrals.contains(central)))
                frames += reassembler.feed(call.value);
        }
        return frames.mid(0, count);
    }

    void settle() override { drainEvents(); }

private:
    FakePeripheralManager *m_fake = nullptr;  // owned by the test
    QHash<QString, std::shared_ptr<FakeCentral>> m_phones;
    QSet<QString> m_subscribed;
};

}  // namespace

std::unique_ptr<Harness> makeFakeHarness()
{
    return std::make_unique<FakeHarness>();
}

}  // namespace velloro::testkit
