/*
 * Drives the peripheral side through a simulated bluetoothd and checks what its delegate is told.
 * A test makes m_sim act as the phone (connect, write, subscribe, disconnect), runs the event loop
 * through waitUntil() until m_delegate has recorded the result, then compares the records. The two
 * fixtures differ in what they publish: one uses the shared service and advertisement, the other
 * its own characteristic whose writes need an answer. Phones can connect only while advertising
 * runs, so both finish that in SetUp().
 */
#include "tests/platform_bluez/sim_fixture.h"
#include "wire/wire.h"

namespace velloro::testkit {
namespace {

class RequestsTest : public SimFixture {
protected:
    void SetUp() override
    {
        // The base fixture comes first, then the manager is started, and only then is there
        // something to publish on and a phone able to connect.
        SimFixture::SetUp();
        start();
        publishAndAdvertise();
    }
};

TEST_F(RequestsTest, EachWriteIsOneRequestFromTheWritingCentral)
{
    const QString device = m_sim->connectPhone(phoneA, 185);
    // The length is given because the value begins with zero bytes: without it QByteArray would
    // stop at the first one and be empty. Four prefix bytes and "hi" make 6.
    const QByteArray frameStart("\x00\x00\x00\x02hi", 6);
    // write() returns the ATT error as text, so an empty string means the write was accepted.
    ASSERT_EQ(m_sim->write(device, frameStart), QString());
    ASSERT_EQ(m_sim->write(device, "more"), QString());
    ASSERT_TRUE(waitUntil([&] { return m_delegate.writeBatches.size() == 2; }));
    const AttRequest first = m_delegate.writeBatches[0].value(0);
    EXPECT_EQ(m_delegate.writeBatches[0].size(), 1);
    EXPECT_EQ(first.central->identifier(), device);
    EXPECT_EQ(first.characteristic, m_requestCharacteristic);
    EXPECT_EQ(first.value, frameStart);
    EXPECT_EQ(first.offset, 0);
    EXPECT_EQ(m_delegate.writeBatches[1].value(0).value, QByteArray("more"));
    EXPECT_EQ(m_delegate.writeBatches[1].value(0).central,
              first.central);  // same connection, same object
}

TEST_F(RequestsTest, MaximumUpdateLengthFollowsTheLatestMtu)
{
    const QString device = m_sim->connectPhone(phoneA, 185);
    // Each expected length is the MTU less 5, for example 185 - 5 = 180 and 517 - 5 = 512. The
    // values fall, rise and fall again, so keeping the smallest or the largest MTU seen would
    // fail.
    const struct {
        int mtu;
        qsizetype expected;
    } cases[] = {{185, 180}, {23, 18}, {517, 512}, {247, 242}};
    CentralRef central;
    for (const auto &c : cases) {
        m_sim->setMtu(device, c.mtu);
        // Batches pile up over the loop, so the wait is for growth past this count; a plain
        // non-empty check would pass on an earlier round's write.
        const auto before = m_delegate.writeBatches.size();
        ASSERT_EQ(m_sim->write(device, "x"), QString());
        ASSERT_TRUE(waitUntil([&] { return m_delegate.writeBatches.size() > before; }));
        central = m_delegate.writeBatches.last().value(0).central;
        EXPECT_EQ(central->maximumUpdateValueLength(), c.expected) << "mtu " << c.mtu;
    }
}

// AcquireNotify carries the subscriber's MTU: its maximum is known from the
// subscription on, not only from its first write (before, it was the LE
// default's 20).
TEST_F(RequestsTest, ASubscribersMaximumIsKnownBeforeItsFirstWrite)
{
    const QString device = m_sim->connectPhone(phoneA, 185);
    m_sim->subscribe(device);
    ASSERT_TRUE(waitUntil([&] { return !m_delegate.subscriptions.isEmpty(); }));
    EXPECT_EQ(m_delegate.subscriptions[0].central->maximumUpdateValueLength(), 180);
}

TEST_F(RequestsTest, WritesToTheResponseCharacteristicAndReadsAreRefused)
{
    const QString device = m_sim->connectPhone(phoneA);
    EXPECT_EQ(m_sim->write(device, "x", Wire::responseUUID.toString(QUuid::WithoutBraces),
                           QStringLiteral("request")),
              QStringLiteral("0x03"));
    // Nothing of ours is readable.
    const QDBusMessage read = m_sim->read(device);
    EXPECT_EQ(read.type(), QDBusMessage::ErrorMessage);
    // waitUntil() cannot prove that something did not happen, so the barrier comes before the
    // check that no write reached the delegate.
    barrier();
    EXPECT_TRUE(m_delegate.writeBatches.isEmpty());
}

// A characteristic offering only "write": bluetoothd waits for our answer.
class AnsweredWritesTest : public SimFixture {
protected:
    void SetUp() override
    {
        SimFixture::SetUp();
        start();
        m_characteristic = std::make_shared<MutableCharacteristic>(MutableCharacteristic{
            m_uuid, CharacteristicProperty::write, std::nullopt, AttributePermission::writeable});
        m_manager->addService(std::make_shared<MutableService>(
            MutableService{QUuid::createUuid(), true, {m_characteristic}}));
        m_manager->startAdvertising({{}, QStringLiteral("Mac")});  // phones connect only then
        // Both answers arrive through the event loop, in either order as far as this wait cares.
        // The checks below index element 0 and need both lists filled.
        ASSERT_TRUE(waitUntil([&] {
            return !m_delegate.serviceAnswers.isEmpty() && !m_delegate.advertisingAnswers.isEmpty();
        }));
        ASSERT_FALSE(m_delegate.serviceAnswers[0].has_value());
        ASSERT_FALSE(m_delegate.advertisingAnswers[0].has_value());
    }

    const QUuid m_uuid = QUuid::createUuid();
    // Kept so that a test can check that a request names this very object.
    CharacteristicRef m_characteristic;
};

TEST_F(AnsweredWritesTest, TheDelegatesAnswerReachesTheCentral)
{
    // An empty attError stands for a write the central sees succeed.
    const struct {
        AttResult result;
        QString attError;
    } cases[] = {
        {AttResult::success, ""},           {AttResult::writeNotPermitted, "0x03"},
        {AttResult::invalidOffset, "0x07"}, {AttResult::invalidAttributeValueLength, "0x0d"},
        {AttResult::unlikelyError, "0x0e"},
    };
    const QString device = m_sim->connectPhone(phoneA);
    for (const auto &c : cases) {
        // Installed before the write, because write() returns what the central was told and the
        // answer must therefore be given while it runs. The second answer differs from the first
        // in the error cases: if it won, writeNotPermitted would come back as "" and not "0x03".
        m_delegate.onWrites = [&](PeripheralManager &m, const QList<AttRequest> &requests) {
            m.respondToRequest(requests[0], c.result);
            m.respondToRequest(requests[0], AttResult::success);  // a second answer is ignored
        };
        EXPECT_EQ(m_sim->write(device, "x", m_uuid.toString(QUuid::WithoutBraces)).toLower(),
                  c.attError)
            << int(c.result);
    }
}

TEST_F(AnsweredWritesTest, UnansweredWritesSucceedBeforeBluetoothdGivesUp)
{
    const QString device = m_sim->connectPhone(phoneA);
    EXPECT_EQ(m_sim->write(device, "x", m_uuid.toString(QUuid::WithoutBraces)), QString());
    // No wait is needed: write() has returned with a result, so the request has already been
    // through the delegate.
    ASSERT_EQ(m_delegate.writeBatches.size(), 1);
    EXPECT_EQ(m_delegate.writeBatches[0][0].characteristic, m_characteristic);
}

TEST_F(RequestsTest, OneConnectedPhoneIsBoundAtOnceAndUnsubscribedOnDisconnect)
{
    const QString device = m_sim->connectPhone(phoneA);
    m_sim->subscribe(device);
    ASSERT_TRUE(waitUntil([&] { return m_delegate.subscriptions.size() == 1; }));
    // A copy, since the list grows below and the first central is compared with later ones.
    const auto subscribed = m_delegate.subscriptions[0];
    EXPECT_TRUE(subscribed.subscribed);
    EXPECT_EQ(subscribed.central->identifier(), device);
    EXPECT_EQ(subscribed.characteristic, m_responseCharacteristic);

    ASSERT_EQ(m_sim->write(device, "x"), QString());
    ASSERT_TRUE(waitUntil([&] { return m_delegate.writeBatches.size() == 1; }));
    EXPECT_EQ(m_delegate.writeBatches[0][0].central, subscribed.central);

    m_sim->disconnect(device);
    ASSERT_TRUE(waitUntil([&] { return m_delegate.subscriptions.size() == 2; }));
    EXPECT_FALSE(m_delegate.subscriptions[1].subscribed);
    EXPECT_EQ(m_delegate.subscriptions[1].central, subscribed.central);
    barrier();  // the StopNotify that follows finds no one left to unsubscribe
    EXPECT_EQ(m_delegate.subscriptions.size(), 2);

    // A new connection is a new central.
    m_sim->connectPhone(phoneA);
    // The reconnected phone is reached under the same device string, so only the central object
    // tells the two connections apart.
    ASSERT_EQ(m_sim->write(device, "y"), QString());
    ASSERT_TRUE(waitUntil([&] { return m_delegate.writeBatches.size() == 2; }));
    EXPECT_NE(m_delegate.writeBatches[1][0].central, subscribed.central);
}

// bluetoothd keeps a bonded phone's subscription over a reconnect and calls
// nothing when it comes back; the phone is subscribed all the same.
TEST_F(RequestsTest, ABondedPhoneThatComesBackIsSubscribedAgain)
{
    const auto connect = [&] { return m_sim->connectPhone(phoneA, 185, true); };
    const QString device = connect();
    m_sim->subscribe(device);
    ASSERT_TRUE(waitUntil([&] { return m_delegate.subscriptions.size() == 1; }));

    m_sim->disconnect(device);
    ASSERT_TRUE(waitUntil([&] { return m_delegate.subscriptions.size() == 2; }));
    EXPECT_FALSE(m_delegate.subscriptions[1].subscribed);

    // No subscribe() goes with this connection, so the third entry can come only from the
    // reconnect itself.
    connect();
    ASSERT_TRUE(waitUntil([&] { return m_delegate.subscriptions.size() == 3; }));
    const auto again = m_delegate.subscriptions[2];
    EXPECT_TRUE(again.subscribed);
    EXPECT_NE(again.central, m_delegate.subscriptions[0].central)
        << "a new connection is a new central";
    EXPECT_EQ(again.characteristic, m_responseCharacteristic);
    // Were a repeated subscription reported again, this would add a fourth entry.
    m_sim->subscribe(device);  // the same CCC value
    barrier();
    EXPECT_EQ(m_delegate.subscriptions.size(), 3);
}

// AcquireNotify names the device: each subscription is bound to its own
// phone when it happens, whoever writes first.
TEST_F(RequestsTest, WithTwoPhonesEachSubscriptionIsBoundToItsOwnPhoneAtOnce)
{
    const QString a = m_sim->connectPhone(phoneA);
    const QString b = m_sim->connectPhone(phoneB);
    for (const QString &device : {a, b})
        m_sim->subscribe(device);
    ASSERT_TRUE(waitUntil([&] { return m_delegate.log.size() == 2; }));
    // One log for all kinds of event shows their order relative to each other, which the separate
    // lists cannot.
    EXPECT_EQ(m_delegate.log, (QStringList{"subscribe " + a, "subscribe " + b}));

    // The phone that subscribed second writes first, so binding subscriptions by order of writing
    // would swap the two.
    ASSERT_EQ(m_sim->write(b, "1"), QString());
    ASSERT_EQ(m_sim->write(b, "2"), QString());
    ASSERT_EQ(m_sim->write(a, "3"), QString());
    m_sim->disconnect(a);
    m_sim->unsubscribe(b);
    // A disconnect while subscribed gives two entries, the unsubscribe before the disconnect.
    const QStringList expected{"subscribe " + a,   "subscribe " + b, "write " + b,
                               "write " + b,       "write " + a,     "unsubscribe " + a,
                               "disconnect " + a,  "unsubscribe " + b};
    // Waiting for at least 8 entries, then passing the barrier, lets a surplus entry show up in
    // the exact comparison.
    EXPECT_TRUE(waitUntil([&] { return m_delegate.log.size() >= expected.size(); }));
    barrier();
    EXPECT_EQ(m_delegate.log, expected);
}

}  // namespace
}  // namespace velloro::testkit
