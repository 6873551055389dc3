// What bluetoothd holds for each phone, as the layer follows it through the
// simulated releases and a stub bluetoothd: a socket closed for another
// phone's departure (bluez#1452), bonded phones coming back, repeated
// subscriptions, answers bluetoothd reads late, and calls that come after
// their connection ended.

#include <QThread>

#include <algorithm>
#include <string>

#include "peripheral/bridge_service.h"
#include "tests/platform_bluez/sim_fixture.h"
#include "tests/platform_bluez/stub_bluetoothd.h"
#include "tests/support/qt_printers.h"
#include "wire/wire.h"

namespace velloro::testkit {
namespace {

using namespace Qt::StringLiterals;

class CccTest : public SimFixture, public ::testing::WithParamInterface<const char *> {
protected:
    void SetUp() override
    {
        SimFixture::SetUp();
        start({u"--version"_s, QString::fromLatin1(GetParam())});
        ASSERT_EQ(m_delegate.states.last(), ManagerState::poweredOn);
        publishAndAdvertise();
    }

    // Subscribes `device` and returns its Central as reported.
    CentralRef subscribe(const QString &device)
    {
        const auto before = m_delegate.subscriptions.size();
        m_sim->subscribe(device);
        if (!waitUntil([&] { return reported(device, before) != nullptr; })) {
            ADD_FAILURE() << "no subscription reported for " << device.toStdString();
            return {};
        }
        barrier();  // bluetoothd has read our answer: the next CCC write cannot overtake it
        return reported(device, before);
    }

    CentralRef reported(const QString &device, qsizetype since) const
    {
        for (auto i = since; i < m_delegate.subscriptions.size(); ++i) {
            const auto &report = m_delegate.subscriptions[i];
            if (report.subscribed && report.central->identifier() == device)
                return report.central;
        }
        return {};
    }

    // The device writes a request; its Central as the layer delivered it.
    CentralRef writes(const QString &device)
    {
        const auto before = m_delegate.writeBatches.size();
        EXPECT_EQ(m_sim->write(device, "ping"), QString());
        if (!waitUntil([&] { return m_delegate.writeBatches.size() > before; })) {
            ADD_FAILURE() << "no write delivered for " << device.toStdString();
            return {};
        }
        return m_delegate.writeBatches.last().first().central;
    }

    void leaves(const QString &device)
    {
        m_sim->disconnect(device);
        EXPECT_TRUE(waitUntil([&] { return m_delegate.log.contains(u"disconnect "_s + device); }));
        barrier();
    }

    bool offer(const QByteArray &payload, const CentralRef &central)
    {
        return m_manager->updateValue(*Wire::frame(payload), m_responseCharacteristic, {central});
    }

    // The longest run of subscription reports for `device` with no
    // unsubscription between.
    int subscribedRun(const QString &device) const
    {
        int run = 0;
        int worst = 0;
        for (const QString &line : m_delegate.log) {
            if (line == u"subscribe "_s + device)
                worst = std::max(worst, ++run);
            else if (line == u"unsubscribe "_s + device)
                run = 0;
        }
        return worst;
    }
};

std::string releaseName(const ::testing::TestParamInfo<const char *> &info)
{
    std::string name = std::string("Bluez") + info.param;
    std::replace(name.begin(), name.end(), '.', '_');
    return name;
}

class SocketCccTest : public CccTest {};

// bluez#1452: phone A's socket is closed when unbonded B leaves, but A's
// CCC stays on, so a signal still reaches it. A bonded phone C back without
// a socket can be served only by signal: not while A may listen. Once A has
// gone, C's value goes out, to C alone.
TEST_P(SocketCccTest, AVictimOfBluez1452NeverReceivesABondedPhonesReply)
{
    const QString c = m_sim->connectPhone(phoneC, 185, true);
    ASSERT_TRUE(subscribe(c));
    leaves(c);
    const QString a = m_sim->connectPhone(phoneA);
    const QString b = m_sim->connectPhone(phoneB);
    ASSERT_TRUE(subscribe(a));  // the oldest socket now
    ASSERT_TRUE(subscribe(b));
    m_sim->disconnect(b);  // unbonded: bluetoothd closes the oldest socket, A's
    ASSERT_TRUE(waitUntil([&] { return m_delegate.log.contains(u"unsubscribe "_s + a); }));
    barrier();

    ASSERT_EQ(m_sim->connectPhone(phoneC, 185, true), c);
    const CentralRef back = writes(c);
    ASSERT_TRUE(m_manager->state() == ManagerState::poweredOn && back);
    ASSERT_TRUE(m_delegate.subscriptions.last().subscribed);
    ASSERT_EQ(m_delegate.subscriptions.last().central, back);
    const int readies = m_delegate.readyCalls;
    EXPECT_FALSE(offer("card text for C", back)) << "A would hear it";
    barrier();
    EXPECT_EQ(m_sim->frames(a), QList<QByteArray>{});
    leaves(a);
    ASSERT_TRUE(waitUntil([&] { return m_delegate.readyCalls > readies; }));
    EXPECT_TRUE(offer("card text for C", back));
    EXPECT_EQ(m_sim->waitFrames(c, 1, 10'000), QList<QByteArray>{"card text for C"});
}

// A bonded phone hit by bluez#1452 leaves later and comes back: bluetoothd
// kept its CCC on and calls nothing; its first write shows it is on, and
// its replies reach it.
TEST_P(SocketCccTest, ABondedVictimOfBluez1452IsServedAgainWhenItComesBack)
{
    const QString v = m_sim->connectPhone(phoneA, 185, true);
    ASSERT_TRUE(subscribe(v));
    const QString u = m_sim->connectPhone(phoneB);
    ASSERT_TRUE(subscribe(u));
    m_sim->disconnect(u);
    ASSERT_TRUE(waitUntil([&] { return m_delegate.log.contains(u"unsubscribe "_s + v); }));
    barrier();
    // V stays a while before it goes (on real 5.82: 3 s): longer than any
    // time a layer might guess a socket's end and a departure belong
    // together in.
    QThread::msleep(2500);
    leaves(v);
    ASSERT_EQ(m_sim->connectPhone(phoneA, 185, true), v);
    m_sim->subscribe(v);  // the app turns notifications on again: the same value, no call
    const CentralRef now = writes(v);
    ASSERT_TRUE(now);
    EXPECT_TRUE(offer("reply for V", now));
    EXPECT_EQ(m_sim->waitFrames(v, 1, 10'000), QList<QByteArray>{"reply for V"});
}

// A bonded phone that turns notifications off and leaves at once (an app
// closing): bluetoothd holds its CCC at 0. Back, it is not reported
// subscribed until it really subscribes, and then once.
TEST_P(SocketCccTest, ABondedPhoneThatUnsubscribedThenLeftIsNotSubscribedOnReturn)
{
    const QString d = m_sim->connectPhone(phoneA, 185, true);
    ASSERT_TRUE(subscribe(d));
    m_sim->atOnce().unsubscribe(d).disconnect(d).run();
    ASSERT_TRUE(waitUntil([&] { return m_delegate.log.contains(u"disconnect "_s + d); }));
    barrier();
    const auto before = m_delegate.log.size();
    ASSERT_EQ(m_sim->connectPhone(phoneA, 185, true), d);
    barrier();
    EXPECT_EQ(m_delegate.log.mid(before), QStringList{})
        << "reported subscribed at its return, though its CCC is off";
    const CentralRef central = subscribe(d);
    ASSERT_TRUE(central);
    EXPECT_TRUE(offer("after", central));
    EXPECT_EQ(m_sim->waitFrames(d, 1, 10'000), QList<QByteArray>{"after"});
    EXPECT_EQ(subscribedRun(d), 1) << m_delegate.log.join(u", "_s).toStdString();
}

// CCC off and on at once, many times: whatever bluetoothd's answer and our
// socket's end race to, each toggle is reported as a pair.
TEST_P(SocketCccTest, AQuickOffAndOnIsReportedAsAPair)
{
    const QString a = m_sim->connectPhone(phoneA);
    ASSERT_TRUE(subscribe(a));
    for (int i = 0; i < 20; ++i) {
        m_sim->atOnce().unsubscribe(a).subscribe(a).run();
        barrier();
    }
    ASSERT_TRUE(waitUntil([&] { return m_delegate.log.last() == u"subscribe "_s + a; }));
    EXPECT_EQ(subscribedRun(a), 1) << m_delegate.log.join(u", "_s).toStdString();
    const CentralRef central = m_delegate.subscriptions.last().central;
    EXPECT_TRUE(offer("still served", central));
    EXPECT_EQ(m_sim->waitFrames(a, 1, 10'000), QList<QByteArray>{"still served"});
}

// CCC on, off and on before bluetoothd has read our first answer: it takes
// the first socket and would never read a second. That socket carries on.
TEST_P(SocketCccTest, OnOffOnBeforeOurAnswerIsReadKeepsTheFirstSocketServing)
{
    const QString a = m_sim->connectPhone(phoneA);
    barrier();
    m_sim->holdAcquireReplies(true);
    m_sim->subscribe(a);
    m_sim->unsubscribe(a);
    m_sim->subscribe(a);
    ASSERT_TRUE(waitUntil([&] { return m_sim->logged(u"AcquireNotify"_s) && !m_delegate.log.isEmpty(); }));
    barrier();
    m_sim->holdAcquireReplies(false);
    barrier();
    EXPECT_EQ(m_delegate.log, QStringList{u"subscribe "_s + a});
    EXPECT_TRUE(offer("first socket", m_delegate.subscriptions.last().central));
    EXPECT_EQ(m_sim->waitFrames(a, 1, 10'000), QList<QByteArray>{"first socket"});
}

INSTANTIATE_TEST_SUITE_P(Releases, SocketCccTest, ::testing::Values("5.82"), releaseName);

// 5.66 and 5.72: bluetoothd tells one phone's unsubscription only when the
// last goes, and asks again at its next subscription.
TEST_P(CccTest, AResubscriptionBluetoothdDidNotShowTheEndOfIsReportedAsAPair)
{
    const QString a = m_sim->connectPhone(phoneA);
    const QString b = m_sim->connectPhone(phoneB);
    ASSERT_TRUE(subscribe(a));
    ASSERT_TRUE(subscribe(b));
    m_sim->unsubscribe(a);
    barrier();
    ASSERT_TRUE(subscribe(a));
    EXPECT_EQ(subscribedRun(a), 1) << m_delegate.log.join(u", "_s).toStdString();
    EXPECT_EQ(m_delegate.log.count(u"unsubscribe "_s + a), 1);
}

// A phone leaves before bluetoothd reads our refusal: no StartNotify ever
// comes for it. The next phone's echo is its own, so that phone's
// unsubscription, as the last, ends its subscription.
TEST_P(CccTest, AnEchoThatNeverComesSkewsNothing)
{
    const QString a = m_sim->connectPhone(phoneA);
    const QString b = m_sim->connectPhone(phoneB);
    barrier();
    m_sim->holdAcquireReplies(true);
    m_sim->subscribe(a);
    ASSERT_TRUE(waitUntil([&] { return m_delegate.log.contains(u"subscribe "_s + a); }));
    m_sim->disconnect(a);
    m_sim->holdAcquireReplies(false);
    ASSERT_TRUE(waitUntil([&] { return m_delegate.log.contains(u"disconnect "_s + a); }));
    barrier();
    ASSERT_TRUE(m_sim->logged(u"reply ignored"_s));
    ASSERT_TRUE(subscribe(b));
    m_sim->unsubscribe(b);
    ASSERT_TRUE(waitUntil([&] { return m_delegate.log.contains(u"unsubscribe "_s + b); }))
        << m_delegate.log.join(u", "_s).toStdString();
}

// A write bluetoothd hands on after it announced the disconnect: it makes
// no Central, and the device's next connection is a new one that the old
// write's reply cannot reach.
TEST_P(CccTest, AWriteAfterItsDisconnectIsDroppedAndTheNextConnectionIsNew)
{
    const QString a = m_sim->connectPhone(phoneA);
    const CentralRef first = subscribe(a);
    ASSERT_TRUE(first);
    const auto batches = m_delegate.writeBatches.size();
    m_sim->disconnectThenWrite(a, "late");
    ASSERT_TRUE(waitUntil([&] { return m_delegate.log.contains(u"disconnect "_s + a); }));
    barrier();
    EXPECT_EQ(m_delegate.writeBatches.size(), batches) << "the late write was delivered";
    ASSERT_EQ(m_sim->connectPhone(phoneA), a);
    const CentralRef fresh = subscribe(a);
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh, first);
    EXPECT_TRUE(offer("for the old connection", first)) << "its connection ended: dropped";
    EXPECT_TRUE(offer("fresh", fresh));
    EXPECT_EQ(m_sim->waitFrames(a, 1, 10'000), QList<QByteArray>{"fresh"});
}

// Before any write tells the MTU, a bonded phone back on 5.66 gets what an
// ATT MTU of 23 carries in a multiple-handle notification: 18 bytes, not 20.
TEST_P(CccTest, BeforeAnyMtuIsKnownAValueIsCutToEighteenBytes)
{
    if (std::string(GetParam()) == "5.82")
        GTEST_SKIP() << "a bonded phone back is reported at its first write there, with its MTU";
    const QString d = m_sim->connectPhone(phoneA, 23, true);
    ASSERT_TRUE(subscribe(d));
    leaves(d);
    const auto reports = m_delegate.subscriptions.size();
    ASSERT_EQ(m_sim->connectPhone(phoneA, 23, true), d);
    ASSERT_TRUE(waitUntil([&] { return reported(d, reports) != nullptr; }));
    const CentralRef back = reported(d, reports);
    EXPECT_EQ(back->maximumUpdateValueLength(), 18);
    EXPECT_TRUE(m_manager->updateValue(QByteArray(20, 'x'), m_responseCharacteristic, {back}));
    ASSERT_TRUE(waitUntil([&] { return m_sim->received(d).value(u"bytes"_s).toInt() >= 20; }));
    EXPECT_EQ(m_sim->received(d).value(u"truncated"_s).toInt(), 0);
}

INSTANTIATE_TEST_SUITE_P(Releases, CccTest, ::testing::Values("5.66", "5.72", "5.82"),
                         releaseName);

// A device that is paired but keeps no bond (Bonded false) loses its CCC at
// the disconnect, as bluetoothd keeps CCCs by the bond alone.
TEST(CccStubTest, OnlyABondedDeviceIsSubscribedAgainOnItsReturn)
{
    struct Case {
        const char *name;
        QVariantMap properties;
        bool keeps;
    };
    const Case cases[] = {
        {"paired, not bonded", {{u"Paired"_s, true}}, false},
        {"bonded", {{u"Paired"_s, true}, {u"Bonded"_s, true}}, true},
    };
    const QString device = u"/org/bluez/hci0/dev_4C_57_CA_00_00_01"_s;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PrivateBus bus;
        QDBusConnection bluetoothdBus = bus.connect();
        QDBusConnection managerBus = bus.connect();
        StubBluetoothd stub(bluetoothdBus, false);
        RecordingDelegate delegate;
        const BridgeService service = makeBridgeService();
        BluezPeripheralManager manager(managerBus, delegate);
        ASSERT_TRUE(waitUntil([&] { return !delegate.states.isEmpty(); }));
        manager.addService(service.service);
        ASSERT_TRUE(waitUntil([&] { return !delegate.serviceAnswers.isEmpty(); }));
        const QString response = stub.characteristicPath(Wire::responseUUID);
        stub.setConnected(device, true);
        auto bond = QDBusMessage::createSignal(device, u"org.freedesktop.DBus.Properties"_s,
                                               u"PropertiesChanged"_s);
        bond << u"org.bluez.Device1"_s << c.properties << QStringList();
        bluetoothdBus.send(bond);
        bluezBarrier(managerBus);
        const QVariantMap options{{u"device"_s, QVariant::fromValue(QDBusObjectPath(device))},
                                  {u"mtu"_s, QVariant::fromValue(quint16(185))}};
        EXPECT_EQ(stub.call(response, u"AcquireNotify"_s, {options}).errorName(),
                  u"org.bluez.Error.NotSupported"_s);
        stub.send(response, u"StartNotify"_s);  // the echo
        stub.setConnected(device, false);
        stub.setConnected(device, true);
        bluezBarrier(managerBus);
        EXPECT_EQ(delegate.log.count(u"subscribe "_s + device), c.keeps ? 2 : 1)
            << delegate.log.join(u", "_s).toStdString();
    }
}

}  // namespace
}  // namespace velloro::testkit
