#include <QDBusArgument>

#include <optional>

#include "platform/bluez/notification_window.h"
#include "tests/platform_bluez/sim_fixture.h"
#include "wire/wire.h"

namespace velloro::testkit {
namespace {

class NotificationsTest : public SimFixture {
protected:
    void SetUp() override
    {
        SimFixture::SetUp();
        start();
        publishAndAdvertise();
        m_device = m_sim->connectPhone(QStringLiteral("4C:57:CA:00:00:01"), 185);
        m_sim->subscribe(m_device);
        ASSERT_TRUE(waitUntil([&] { return m_delegate.subscriptions.size() == 1; }));
        m_central = m_delegate.subscriptions[0].central;
    }

    // Sends `frame` as the bridge does: chunks until one is refused, the
    // rest after each ready callback.
    void deliver(const Bytes &frame)
    {
        const qsizetype size = m_central->maximumUpdateValueLength();
        qsizetype offset = 0;
        const auto pump = [&] {
            while (offset < frame.size()) {
                if (!m_manager->updateValue(frame.mid(offset, size), m_responseCharacteristic,
                                            {m_central})) {
                    ++m_refusals;
                    return;
                }
                offset += size;
            }
        };
        m_delegate.onReady = [&](PeripheralManager &) { pump(); };
        pump();
        ASSERT_TRUE(waitUntil([&] { return offset >= frame.size(); }, std::chrono::seconds(60)));
        m_delegate.onReady = nullptr;
    }

    QVariantMap received() { return m_sim->received(m_device); }

    QString m_device;
    CentralRef m_central;
    int m_refusals = 0;
};

TEST_F(NotificationsTest, ALongReplyArrivesWholeAndInOrderThroughTheWindow)
{
    // A mid-size central so chunks are full notifications of the phone's MTU.
    ASSERT_EQ(m_sim->write(m_device, "x"), QString());
    ASSERT_TRUE(waitUntil([&] { return !m_delegate.writeBatches.isEmpty(); }));
    ASSERT_EQ(m_central->maximumUpdateValueLength(), 180);

    Bytes payload(400 * 1024, Qt::Uninitialized);
    for (qsizetype i = 0; i < payload.size(); ++i)
        payload[i] =
            char((i * 7 + i / 251) & 0xFF);  // position-dependent: a lost or swapped chunk shows
    const Bytes frame = *Wire::frame(payload);
    deliver(frame);

    const QList<QByteArray> got = m_sim->waitFrames(m_device, 1, 60000);
    ASSERT_EQ(got.size(), 1);
    EXPECT_TRUE(got[0] == payload) << "reply differs from what was sent";
    const QVariantMap stats = received();
    EXPECT_EQ(stats.value("notifications").toULongLong(), quint64((frame.size() + 179) / 180));
    EXPECT_EQ(stats.value("truncated").toUInt(), 0u);
    EXPECT_GT(m_refusals, 0) << "the window never filled: nothing bounds the queues";
}

TEST_F(NotificationsTest, WithdrawnCharacteristicsTakeValuesWithoutSending)
{
    const CharacteristicRef old = m_responseCharacteristic;
    m_manager->removeAllServices();
    for (int i = 0; i < 100; ++i)
        EXPECT_TRUE(m_manager->updateValue("dropped", old, {m_central}));
    barrier();
    EXPECT_EQ(received().value("notifications").toUInt(), 0u);
}

TEST_F(NotificationsTest, ValuesForAConnectionThatEndedReachNobody)
{
    // A reply still on its way when its phone left must not reach the phone
    // that connects next: that one would read it as the start of its own.
    const CentralRef gone = m_central;
    m_sim->disconnect(m_device);
    ASSERT_TRUE(waitUntil([&] { return m_delegate.subscriptions.size() == 2; }));
    ASSERT_FALSE(m_delegate.subscriptions[1].subscribed);
    m_device = m_sim->connectPhone(QStringLiteral("4C:57:CA:00:00:01"), 185);
    m_sim->subscribe(m_device);
    ASSERT_TRUE(waitUntil([&] { return m_delegate.subscriptions.size() == 3; }));
    const CentralRef fresh = m_delegate.subscriptions[2].central;
    ASSERT_NE(fresh, gone) << "a new connection is a new central";

    EXPECT_TRUE(m_manager->updateValue("stale tail", m_responseCharacteristic, {gone}));
    EXPECT_TRUE(m_manager->updateValue("fresh", m_responseCharacteristic, {fresh}));
    ASSERT_TRUE(waitUntil([&] { return received().value("notifications").toUInt() >= 1; }));
    barrier();
    EXPECT_EQ(received().value("notifications").toUInt(), 1u);
    EXPECT_EQ(received().value("bytes").toULongLong(), 5u);
}

TEST_F(NotificationsTest, AValueForAPhoneThatNeverSubscribedReachesNobody)
{
    // bluetoothd would hand it to the subscribed phone, which did not ask.
    const QString stranger = m_sim->connectPhone(QStringLiteral("4C:57:CA:00:00:02"), 185);
    ASSERT_EQ(m_sim->write(stranger, "x"), QString());
    ASSERT_TRUE(waitUntil([&] { return !m_delegate.writeBatches.isEmpty(); }));
    const CentralRef writer = m_delegate.writeBatches.last().first().central;
    ASSERT_NE(writer, m_central);

    EXPECT_TRUE(m_manager->updateValue("not yours", m_responseCharacteristic, {writer}));
    EXPECT_TRUE(m_manager->updateValue("yours", m_responseCharacteristic, {m_central}));
    ASSERT_TRUE(waitUntil([&] { return received().value("notifications").toUInt() >= 1; }));
    barrier();
    EXPECT_EQ(received().value("bytes").toULongLong(), 5u);
}

// Counts the characteristics' PropertiesChanged signals a plain match rule
// lets it see (bluetoothd's own, of its adapter and managers, are public).
class Bystander : public QObject {
    Q_OBJECT
public:
    int seen = 0;
public slots:
    void onSignal(const QDBusMessage &message)
    {
        if (message.arguments().value(0).toString()
            == QLatin1String("org.bluez.GattCharacteristic1"))
            ++seen;
    }
};

// Replies carry card contents: they go to bluetoothd alone, and a process
// that merely listens on the bus sees none of them.
TEST_F(NotificationsTest, RepliesReachBluetoothdAndNoOtherListener)
{
    QDBusConnection listener = m_bus->connect();
    Bystander bystander;
    ASSERT_TRUE(listener.connect(
        QString(), QString(), QStringLiteral("org.freedesktop.DBus.Properties"),
        QStringLiteral("PropertiesChanged"), &bystander, SLOT(onSignal(QDBusMessage))));
    bluezBarrier(listener);  // the match rule is in place

    EXPECT_TRUE(m_manager->updateValue("secret card", m_responseCharacteristic, {m_central}));
    ASSERT_TRUE(waitUntil([&] { return received().value("notifications").toUInt() == 1; }));
    barrier();
    bluezBarrier(listener);
    EXPECT_EQ(bystander.seen, 0);
}

TEST_F(NotificationsTest, AValueLongerThanASubscriberTakesGoesOutInPieces)
{
    // At the smallest ATT MTU bluetoothd carries 18 bytes in a multiple-handle
    // notification, less than the 20 a phone is always sent.
    m_sim->setMtu(m_device, 23);
    ASSERT_EQ(m_sim->write(m_device, "x"), QString());
    ASSERT_TRUE(waitUntil([&] { return !m_delegate.writeBatches.isEmpty(); }));
    ASSERT_EQ(m_central->maximumUpdateValueLength(), 18);

    const Bytes frame = *Wire::frame("twenty-one bytes long");
    for (qsizetype offset = 0; offset < frame.size(); offset += 20)
        ASSERT_TRUE(
            m_manager->updateValue(frame.mid(offset, 20), m_responseCharacteristic, {m_central}));

    const QList<QByteArray> got = m_sim->waitFrames(m_device, 1, 10000);
    ASSERT_EQ(got.size(), 1);
    EXPECT_EQ(got[0], QByteArray("twenty-one bytes long"));
    EXPECT_EQ(received().value("truncated").toUInt(), 0u);
}

// One frame sent the way the bridge sends it: 20-byte chunks until one is
// refused, going on from where it was refused at each pump().
struct FrameSender {
    PeripheralManager &manager;
    CharacteristicRef characteristic;
    QList<CentralRef> audience;  // every phone the frame is for
    Bytes frame;
    qsizetype offset = 0;
    int refusals = 0;

    void pump()
    {
        while (offset < frame.size()) {
            if (!manager.updateValue(frame.mid(offset, 20), characteristic, audience)) {
                ++refusals;
                return;
            }
            offset += 20;
        }
    }
    bool done() const { return offset >= frame.size(); }
};

Bytes numbered(qsizetype count)
{
    Bytes bytes(count, Qt::Uninitialized);
    for (qsizetype i = 0; i < count; ++i)
        bytes[i] = char(i % 251);
    return bytes;
}

// A phone that unsubscribes in the middle of a frame keeps the part it has.
// Sent while it is away, the rest would be lost (bluetoothd notifies only
// subscribers), so it is refused until the phone is back, or dropped once
// its connection has ended, and the ready callback follows either change.
class AwayMidFrame : public NotificationsTest {
protected:
    void SetUp() override
    {
        NotificationsTest::SetUp();
        m_sender.emplace(
            FrameSender{*m_manager, m_responseCharacteristic, {m_central}, *Wire::frame(m_payload)});
        ASSERT_TRUE(m_manager->updateValue(m_sender->frame.mid(0, 20), m_responseCharacteristic,
                                           {m_central}));
        ASSERT_TRUE(m_manager->updateValue(m_sender->frame.mid(20, 20), m_responseCharacteristic,
                                           {m_central}));
        m_sender->offset = 40;
        barrier();  // the head is there before the phone leaves
        m_sim->unsubscribe(m_device);  // the last subscriber: bluetoothd calls StopNotify
        ASSERT_TRUE(waitUntil([&] { return m_delegate.subscriptions.size() == 2; }));
        ASSERT_FALSE(m_delegate.subscriptions[1].subscribed);

        m_delegate.onReady = [this](PeripheralManager &) { m_sender->pump(); };
        m_sender->pump();
        EXPECT_EQ(m_sender->refusals, 1);
        barrier();
        EXPECT_EQ(received().value("partial").toInt(), 40)
            << "the phone keeps what it has of the frame";
        EXPECT_FALSE(m_sender->done());
    }

    const Bytes m_payload = numbered(100);
    std::optional<FrameSender> m_sender;
};

TEST_F(AwayMidFrame, TheRestGoesOutOnceThePhoneSubscribesAgain)
{
    m_sim->subscribe(m_device);
    ASSERT_TRUE(waitUntil([&] { return m_sender->done(); }))
        << "no ready callback after the resubscription";
    EXPECT_EQ(m_sim->waitFrames(m_device, 1, 10000), QList<QByteArray>{m_payload});
    EXPECT_EQ(received().value("partial").toInt(), 0);
}

TEST_F(AwayMidFrame, TheRestIsDroppedOnceThePhoneHasGone)
{
    m_sim->disconnect(m_device);
    ASSERT_TRUE(waitUntil([&] { return m_sender->done(); }))
        << "no ready callback after the disconnect";
    m_device = m_sim->connectPhone(QStringLiteral("4C:57:CA:00:00:01"), 185);
    m_sim->subscribe(m_device);
    ASSERT_TRUE(waitUntil([&] { return m_delegate.subscriptions.size() == 3; }));
    const CentralRef fresh = m_delegate.subscriptions.last().central;
    ASSERT_NE(fresh, m_central);
    const int before = received().value("bytes").toInt();  // the head, on the old connection
    ASSERT_TRUE(m_manager->updateValue(*Wire::frame("neu"), m_responseCharacteristic, {fresh}));
    EXPECT_EQ(m_sim->waitFrames(m_device, 1, 10000), QList<QByteArray>{"neu"});
    barrier();
    EXPECT_EQ(received().value("bytes").toInt() - before, 7)
        << "the new connection got some of the old tail";
}

// bluetoothd hands every notification to every subscriber, so a value
// that would reach a subscriber the list leaves out is refused. A second
// phone that subscribes while a frame is on its way would read that
// frame's rest as the start of its own: the rest, listed for the first
// phone alone, waits until the second has gone. One subscribed before the
// frame began is listed with the first and gets the whole frame like it.
TEST_F(NotificationsTest, APhoneSubscribingMidFrameGetsNoneOfTheRest)
{
    struct Case {
        const char *name;
        bool joinsMidFrame;
    };
    int phones = 1;
    for (const Case c : {Case{"before the frame", false}, Case{"mid-frame", true}}) {
        SCOPED_TRACE(c.name);
        const QString second =
            m_sim->connectPhone(QStringLiteral("4C:57:CA:00:00:1%1").arg(++phones), 185);
        CentralRef secondCentral;
        const auto secondSubscribes = [&] {
            const qsizetype reports = m_delegate.subscriptions.size();
            m_sim->subscribe(second);
            ASSERT_TRUE(waitUntil([&] { return m_delegate.subscriptions.size() == reports + 1; }));
            secondCentral = m_delegate.subscriptions.last().central;
        };
        if (!c.joinsMidFrame)
            secondSubscribes();

        // 51 chunks: the window takes 32 in one go and refuses the next.
        const Bytes payload = numbered(1000);
        QList<CentralRef> audience{m_central};
        if (secondCentral)
            audience.append(secondCentral);
        FrameSender sender{*m_manager, m_responseCharacteristic, audience, *Wire::frame(payload)};
        sender.pump();
        ASSERT_EQ(sender.refusals, 1);
        if (c.joinsMidFrame) {
            // The head has reached bluetoothd before the second phone
            // subscribes, and readiness waits until the layer knows of that
            // subscription: values already on their way when a phone
            // subscribes reach it, and no layer can guard against that.
            barrier();
            secondSubscribes();
            m_delegate.onReady = [&](PeripheralManager &) { sender.pump(); };
            sender.pump();
            barrier();
            EXPECT_FALSE(sender.done());
            EXPECT_EQ(m_sim->received(second).value("notifications").toInt(), 0);
            m_sim->disconnect(second);
        } else {
            m_delegate.onReady = [&](PeripheralManager &) { sender.pump(); };
        }
        ASSERT_TRUE(waitUntil([&] { return sender.done(); }));
        m_delegate.onReady = nullptr;
        EXPECT_EQ(m_sim->waitFrames(m_device, 1, 10000), QList<QByteArray>{payload});
        if (!c.joinsMidFrame) {
            EXPECT_EQ(m_sim->waitFrames(second, 1, 10000), QList<QByteArray>{payload});
            m_sim->disconnect(second);
        }
        ASSERT_TRUE(waitUntil([&] { return !m_delegate.subscriptions.last().subscribed; }));
        barrier();
    }
}

class NotificationWindowTest : public ::testing::Test {
protected:
    PrivateBus m_bus;
    QDBusConnection m_ours = m_bus.connect();
    QDBusConnection m_peer = m_bus.connect();  // answers Ping like any libdbus peer
};

TEST_F(NotificationWindowTest, RefusesAtCapacityAndDrainsOnceConfirmed)
{
    bluez::NotificationWindow window(m_ours, 4, 2);
    int drained = 0;
    QObject::connect(&window, &bluez::NotificationWindow::drained, [&] { ++drained; });
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(window.tryAcquire()) << i;
        window.sent(m_peer.baseService());
    }
    EXPECT_FALSE(window.tryAcquire());
    EXPECT_FALSE(window.tryAcquire());
    EXPECT_EQ(drained, 0) << "never from inside tryAcquire";
    ASSERT_TRUE(waitUntil([&] { return drained > 0; }));
    EXPECT_LT(window.unconfirmed(), 4);
    EXPECT_TRUE(window.tryAcquire());
    ASSERT_TRUE(waitUntil([&] { return window.unconfirmed() == 0; }));
    EXPECT_EQ(drained, 1) << "one refusal, one ready";
}

TEST_F(NotificationWindowTest, APartialBatchIsConfirmedWhenRefusing)
{
    bluez::NotificationWindow window(m_ours, 3, 2);  // capacity not a multiple of the batch
    int drained = 0;
    QObject::connect(&window, &bluez::NotificationWindow::drained, [&] { ++drained; });
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(window.tryAcquire());
        window.sent(m_peer.baseService());
    }
    EXPECT_FALSE(window.tryAcquire());
    ASSERT_TRUE(waitUntil([&] { return window.unconfirmed() == 0; }));
    EXPECT_EQ(drained, 1);
}

TEST_F(NotificationWindowTest, AGonePeerOrAResetStillDrains)
{
    bluez::NotificationWindow window(m_ours, 2, 2);
    int drained = 0;
    QObject::connect(&window, &bluez::NotificationWindow::drained, [&] { ++drained; });
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(window.tryAcquire());
        window.sent(QStringLiteral(":1.9999"));  // nobody: the Ping fails
    }
    EXPECT_FALSE(window.tryAcquire());
    ASSERT_TRUE(waitUntil([&] { return drained == 1; }));

    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(window.tryAcquire());
        window.sent(m_peer.baseService());
    }
    EXPECT_FALSE(window.tryAcquire());
    window.reset();
    EXPECT_EQ(drained, 1) << "never from inside reset";
    EXPECT_TRUE(window.tryAcquire());
    ASSERT_TRUE(waitUntil([&] { return drained == 2; }));
    barrier(m_ours, m_peer.baseService());  // the answer to any Ping sent before has come
    EXPECT_EQ(drained, 2) << "the Ping from before the reset must not drain again";
}

}  // namespace
}  // namespace velloro::testkit

#include "notifications_test.moc"
