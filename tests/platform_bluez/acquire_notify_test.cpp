#include <QDBusObjectPath>

#include <gtest/gtest.h>

#include "peripheral/bridge_service.h"
#include "platform/bluez/bluez_peripheral_manager.h"
#include "tests/platform_bluez/stub_bluetoothd.h"
#include "tests/support/delegates.h"
#include "tests/support/events.h"
#include "tests/support/simulator.h"
#include "wire/wire.h"

namespace velloro::testkit {
namespace {

const QString phoneA = QStringLiteral("/org/bluez/hci0/dev_4C_57_CA_00_00_01");
const QString phoneB = QStringLiteral("/org/bluez/hci0/dev_4C_57_CA_00_00_02");

QVariantMap optionsFor(const QString &device, int mtu)
{
    QVariantMap options{{QStringLiteral("link"), QStringLiteral("LE")},
                        {QStringLiteral("mtu"), QVariant::fromValue(quint16(mtu))}};
    if (!device.isEmpty())
        options.insert(QStringLiteral("device"), QVariant::fromValue(QDBusObjectPath(device)));
    return options;
}

// The manager against a stub bluetoothd that the test plays: it calls
// AcquireNotify, StartNotify and WriteValue itself, with the options it
// chooses.
class AcquireNotifyTest : public ::testing::Test {
protected:
    void start(bool connectable)
    {
        m_stub = std::make_unique<StubBluetoothd>(m_bluetoothdBus, connectable);
        m_manager = std::make_unique<BluezPeripheralManager>(m_managerBus, m_delegate);
        ASSERT_TRUE(waitUntil([&] { return !m_delegate.states.isEmpty(); }));
        ASSERT_EQ(m_manager->state(), ManagerState::poweredOn);
        m_manager->addService(m_service.service);
        ASSERT_TRUE(waitUntil([&] { return !m_delegate.serviceAnswers.isEmpty(); }));
        m_response = m_stub->characteristicPath(Wire::responseUUID);
        m_request = m_stub->characteristicPath(Wire::requestUUID);
    }

    QDBusMessage acquire(const QString &device, int mtu = 185)
    {
        return m_stub->call(m_response, QStringLiteral("AcquireNotify"), {optionsFor(device, mtu)});
    }
    void write(const QString &device)
    {
        m_stub->send(m_request, QStringLiteral("WriteValue"),
                     {QByteArray("x"), optionsFor(device, 185)});
    }
    void barrier() { bluezBarrier(m_managerBus); }

    PrivateBus m_bus;
    QDBusConnection m_bluetoothdBus = m_bus.connect();
    QDBusConnection m_managerBus = m_bus.connect();
    std::unique_ptr<StubBluetoothd> m_stub;
    RecordingDelegate m_delegate;
    BridgeService m_service = makeBridgeService();
    std::unique_ptr<BluezPeripheralManager> m_manager;
    QString m_response;
    QString m_request;
};

TEST_F(AcquireNotifyTest, WithoutADeviceItIsRefusedAndNobodyIsSubscribed)
{
    start(false);
    const QDBusMessage answer = acquire(QString());
    EXPECT_EQ(answer.errorName(), QStringLiteral("org.bluez.Error.InvalidArguments"));
    barrier();
    EXPECT_TRUE(m_delegate.subscriptions.isEmpty());
}

// Refused, bluetoothd sends one StartNotify for each AcquireNotify: that
// echo binds nobody, so a stranger writing next stays a stranger.
TEST_F(AcquireNotifyTest, ARefusedAcquireBindsItsDeviceAtOnceAndItsEchoBindsNobody)
{
    start(false);
    const QDBusMessage answer = acquire(phoneA, 100);
    EXPECT_EQ(answer.errorName(), QStringLiteral("org.bluez.Error.NotSupported"));
    ASSERT_TRUE(waitUntil([&] { return m_delegate.subscriptions.size() == 1; }));
    EXPECT_EQ(m_delegate.subscriptions[0].central->identifier(), phoneA);
    EXPECT_EQ(m_delegate.subscriptions[0].central->maximumUpdateValueLength(), 95);
    EXPECT_EQ(m_delegate.subscriptions[0].characteristic, m_service.response);

    m_stub->send(m_response, QStringLiteral("StartNotify"));  // the echo
    write(phoneB);
    // The CCC rewritten: reported again, for the same connection.
    EXPECT_EQ(acquire(phoneA, 100).errorName(), QStringLiteral("org.bluez.Error.NotSupported"));
    m_stub->send(m_response, QStringLiteral("StartNotify"));
    barrier();
    EXPECT_EQ(m_delegate.log,
              (QStringList{"subscribe " + phoneA, "write " + phoneB, "subscribe " + phoneA}));
    EXPECT_EQ(m_delegate.subscriptions[1].central, m_delegate.subscriptions[0].central);

    // A StartNotify beyond the echoes owed (a bluetoothd that did not ask)
    // still goes to the one device that called us and is not subscribed.
    m_stub->send(m_response, QStringLiteral("StartNotify"));
    barrier();
    EXPECT_EQ(m_delegate.log.value(3), "subscribe " + phoneB);
}

}  // namespace
}  // namespace velloro::testkit
