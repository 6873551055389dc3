#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include <sys/socket.h>
#include <unistd.h>

#include "peripheral/bridge_service.h"
#include "platform/bluez/bluez_peripheral_manager.h"
#include "tests/platform_bluez/stub_bluetoothd.h"
#include "tests/support/delegates.h"
#include "tests/support/events.h"
#include "tests/support/qt_printers.h"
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

// A dbus-daemon on loopback TCP: its connections cannot pass file
// descriptors, as on a bus reached over a network transport.
class TcpBus {
public:
    TcpBus()
    {
        QFile config(m_folder.filePath(QStringLiteral("bus.conf")));
        EXPECT_TRUE(config.open(QIODevice::WriteOnly));
        config.write(
            R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>tcp:host=127.0.0.1,bind=127.0.0.1,port=0</listen>
  <auth>ANONYMOUS</auth>
  <allow_anonymous/>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)");
        config.close();
        m_daemon.start(QStringLiteral("dbus-daemon"),
                       {QStringLiteral("--config-file=") + config.fileName(),
                        QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        EXPECT_TRUE(m_daemon.waitForStarted());
        EXPECT_TRUE(waitUntil([&] { return m_daemon.canReadLine(); }));
        m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
    }
    ~TcpBus()
    {
        m_daemon.kill();
        m_daemon.waitForFinished();
    }
    QDBusConnection connect() const
    {
        static int serial = 0;
        return QDBusConnection::connectToBus(m_address,
                                             QStringLiteral("velloro-tcp-%1").arg(++serial));
    }

private:
    QTemporaryDir m_folder;
    QProcess m_daemon;
    QString m_address;
};

// The manager against a stub bluetoothd that the test plays: it calls
// AcquireNotify, StartNotify and WriteValue itself, with the options it
// chooses.
class AcquireNotifyTest : public ::testing::Test {
public:  // a fixture the cases below drive
    ~AcquireNotifyTest() override
    {
        m_manager.reset();
        m_stub.reset();
        if (m_socket >= 0)
            ::close(m_socket);
    }

    // On a bus of its own, for a test that needs another transport.
    void useBus(QDBusConnection bluetoothd, QDBusConnection manager)
    {
        m_bluetoothdBus = bluetoothd;
        m_managerBus = manager;
    }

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
        // Both phones connect; only a connected device's calls count.
        m_stub->setConnected(phoneA, true);
        m_stub->setConnected(phoneB, true);
        barrier();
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

    // Subscribes `device` and keeps bluetoothd's end of the socket the
    // answer carries; fails the test if it carries none.
    CentralRef subscribeWithSocket(const QString &device, int mtu)
    {
        const auto before = m_delegate.subscriptions.size();
        const QDBusMessage answer = acquire(device, mtu);
        EXPECT_EQ(answer.signature(), QStringLiteral("hq")) << answer.errorName().toStdString();
        const auto fd = answer.arguments().value(0).value<QDBusUnixFileDescriptor>();
        EXPECT_TRUE(fd.isValid());
        m_socket = ::dup(fd.fileDescriptor());
        EXPECT_TRUE(waitUntil([&] { return m_delegate.subscriptions.size() > before; }));
        return m_delegate.subscriptions.value(before).central;
    }
    // The messages waiting on bluetoothd's end, each as one value.
    QList<QByteArray> readSocket()
    {
        barrier();
        QList<QByteArray> values;
        char buffer[1024];
        for (ssize_t got; (got = ::recv(m_socket, buffer, sizeof buffer, MSG_DONTWAIT)) >= 0;)
            values.append(QByteArray(buffer, got));
        return values;
    }

    PrivateBus m_bus;
    QDBusConnection m_bluetoothdBus = m_bus.connect();
    QDBusConnection m_managerBus = m_bus.connect();
    int m_socket = -1;  // bluetoothd's end of the socket handed out
    std::unique_ptr<StubBluetoothd> m_stub;
    RecordingDelegate m_delegate;
    BridgeService m_service = makeBridgeService();
    std::unique_ptr<BluezPeripheralManager> m_manager;
    QString m_response;
    QString m_request;
};

// A call naming no device, or one whose connection has ended (bluetoothd
// read its link's end first), is answered Failed, after which bluetoothd
// does nothing more: nobody is subscribed, no StartNotify is owed.
TEST_F(AcquireNotifyTest, WithoutAConnectedDeviceItFailsAndNobodyIsSubscribed)
{
    start(true);
    const QString gone = QStringLiteral("/org/bluez/hci0/dev_4C_57_CA_00_00_09");
    EXPECT_EQ(acquire(QString()).errorName(), QStringLiteral("org.bluez.Error.Failed"));
    EXPECT_EQ(acquire(gone).errorName(), QStringLiteral("org.bluez.Error.Failed"));
    m_stub->setConnected(phoneA, false);
    barrier();
    EXPECT_EQ(acquire(phoneA).errorName(), QStringLiteral("org.bluez.Error.Failed"));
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
    // The CCC rewritten ends the old subscription first: reported once each.
    EXPECT_EQ(m_delegate.log, (QStringList{"subscribe " + phoneA, "write " + phoneB,
                                           "unsubscribe " + phoneA, "subscribe " + phoneA}));
    EXPECT_EQ(m_delegate.subscriptions[2].central, m_delegate.subscriptions[0].central);

    // A StartNotify beyond the echoes owed names nobody and binds nobody,
    // not even the one device that called us and is not subscribed.
    m_stub->send(m_response, QStringLiteral("StartNotify"));
    write(phoneB);
    barrier();
    EXPECT_EQ(m_delegate.log.size(), 5) << m_delegate.log.join(u", ").toStdString();
}

// Sockets are handed out only where bluetoothd's mark of per-device
// delivery is on the adapter and our connection can pass a descriptor;
// anywhere else AcquireNotify is refused, and notifications go by signal.
struct Detection {
    const char *name;
    bool connectable;
    bool tcp;  // a bus without descriptor passing
    bool socket;
};

class AcquireNotifyDetectionTest : public AcquireNotifyTest,
                                   public ::testing::WithParamInterface<Detection> {
protected:
    std::optional<TcpBus> m_tcp;
};

TEST_P(AcquireNotifyDetectionTest, ASocketOnlyWithTheMarkAndDescriptorPassing)
{
    if (GetParam().tcp) {
        m_tcp.emplace();
        useBus(m_tcp->connect(), m_tcp->connect());
    }
    start(GetParam().connectable);
    const QDBusMessage answer = acquire(phoneA, 185);
    if (GetParam().socket) {
        // Exactly (h, q): bluetoothd takes anything else for a refusal.
        ASSERT_EQ(answer.signature(), QStringLiteral("hq")) << answer.errorName().toStdString();
        EXPECT_EQ(answer.arguments().value(1).metaType(), QMetaType::fromType<quint16>());
        EXPECT_EQ(answer.arguments().value(1).toUInt(), 185u);
        const auto fd = answer.arguments().value(0).value<QDBusUnixFileDescriptor>();
        int type = 0;
        socklen_t size = sizeof type;
        ASSERT_EQ(::getsockopt(fd.fileDescriptor(), SOL_SOCKET, SO_TYPE, &type, &size), 0);
        EXPECT_EQ(type, SOCK_SEQPACKET);
    } else {
        EXPECT_EQ(answer.errorName(), QStringLiteral("org.bluez.Error.NotSupported"));
    }
    ASSERT_TRUE(waitUntil([&] { return m_delegate.subscriptions.size() == 1; }));
    EXPECT_EQ(m_delegate.subscriptions[0].central->identifier(), phoneA);
}

INSTANTIATE_TEST_SUITE_P(Buses, AcquireNotifyDetectionTest,
                         ::testing::Values(Detection{"NoConnectable", false, false, false},
                                           Detection{"ConnectableWithFds", true, false, true},
                                           Detection{"ConnectableWithoutFds", true, true, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// What goes down a socket: each value as messages of at most the central's
// maximum (MTU - 5, and never over the 512 bytes bluetoothd reads), and
// nothing for an empty value, which would stop bluetoothd reading.
TEST_F(AcquireNotifyTest, ValuesGoDownTheSocketInPiecesThatFitAndEmptyOnesNever)
{
    start(true);
    const struct {
        int mtu;
        qsizetype size;
        QList<qsizetype> pieces;
    } cases[] = {
        {23, 20, {18, 2}},
        {517, 600, {512, 88}},
        {185, 0, {}},
        {185, 180, {180}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mtu);
        SCOPED_TRACE(c.size);
        const CentralRef central = subscribeWithSocket(phoneA, c.mtu);
        ASSERT_TRUE(central);
        QByteArray value(c.size, Qt::Uninitialized);
        for (qsizetype i = 0; i < value.size(); ++i)
            value[i] = char(i % 251);
        EXPECT_TRUE(m_manager->updateValue(value, m_service.response, {central}));
        const QList<QByteArray> got = readSocket();
        QList<qsizetype> sizes;
        for (const QByteArray &piece : got)
            sizes.append(piece.size());
        EXPECT_EQ(sizes, c.pieces);
        EXPECT_EQ(got.join(), value);
        ::close(m_socket);
        m_socket = -1;
    }
}

// bluetoothd closing a socket is that phone's unsubscription, reported at
// once; a refusal the full socket gave is answered then, exactly once.
TEST_F(AcquireNotifyTest, AClosedSocketUnsubscribesItsPhoneAndPaysItsRefusal)
{
    start(true);
    const CentralRef central = subscribeWithSocket(phoneA, 185);
    ASSERT_TRUE(central);
    int taken = 0;
    while (m_manager->updateValue(QByteArray(180, 'v'), m_service.response, {central}))
        ASSERT_LT(++taken, 10'000) << "the socket never filled";
    EXPECT_GT(taken, 0);
    barrier();
    EXPECT_EQ(m_delegate.readyCalls, 0) << "ready while the socket is still full";

    ::close(m_socket);
    m_socket = -1;
    ASSERT_TRUE(waitUntil([&] { return m_delegate.readyCalls == 1; }));
    barrier();
    EXPECT_EQ(m_delegate.readyCalls, 1);
    EXPECT_EQ(m_delegate.log, (QStringList{"subscribe " + phoneA, "unsubscribe " + phoneA}));
}

// A refusal from a full socket is answered exactly once, however that
// socket ends: the phone subscribing anew, leaving, the service withdrawn,
// or bluetoothd going.
TEST_F(AcquireNotifyTest, EveryWayASocketEndsPaysItsRefusalOnce)
{
    const struct {
        const char *name;
        std::function<void(AcquireNotifyTest &)> end;
    } cases[] = {
        {"subscribed anew", [](AcquireNotifyTest &t) { t.acquire(phoneA, 185); }},
        {"disconnected", [](AcquireNotifyTest &t) { t.m_stub->setConnected(phoneA, false); }},
        {"withdrawn", [](AcquireNotifyTest &t) { t.m_manager->removeAllServices(); }},
        {"bluetoothd gone", [](AcquireNotifyTest &t) { t.m_stub.reset(); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        struct Run : AcquireNotifyTest {
            void TestBody() override {}
        } run;
        run.start(true);
        const CentralRef central = run.subscribeWithSocket(phoneA, 185);
        ASSERT_TRUE(central);
        int taken = 0;
        while (run.m_manager->updateValue(QByteArray(180, 'v'), run.m_service.response, {central}))
            ASSERT_LT(++taken, 10'000) << "the socket never filled";
        run.barrier();
        ASSERT_EQ(run.m_delegate.readyCalls, 0);
        c.end(run);
        ASSERT_TRUE(waitUntil([&] { return run.m_delegate.readyCalls >= 1; }));
        run.barrier();
        EXPECT_EQ(run.m_delegate.readyCalls, 1);
    }
}

// bluetoothd that cannot use our answer (a malformed reply) closes the
// socket unread and falls back to StartNotify while it reads our answer,
// in either order as seen from here: the phone stays subscribed, without a
// socket, with nothing reported in between; a value refused meanwhile gets
// its ready callback; and later subscriptions of that bluetoothd are
// refused so they go by signal, while the reach stays as reported.
TEST_F(AcquireNotifyTest, ASocketBluetoothdDidNotAdoptTurnsItsSubscriptionsToSignals)
{
    for (const bool closedFirst : {true, false}) {
        SCOPED_TRACE(closedFirst ? "closed, then StartNotify" : "StartNotify, then closed");
        struct Run : AcquireNotifyTest {
            void TestBody() override {}
        } run;
        run.start(true);
        ASSERT_EQ(run.m_manager->notificationReach(), NotificationReach::addressed);
        run.m_stub->holdReads(true);  // bluetoothd is reading our answer
        const CentralRef central = run.subscribeWithSocket(phoneA, 185);
        ASSERT_TRUE(central);
        const auto startNotify = [&] {
            run.m_stub->send(run.m_response, QStringLiteral("StartNotify"));
        };
        if (!closedFirst)
            startNotify();
        ::close(run.m_socket);
        run.m_socket = -1;
        run.barrier();
        const bool taken = run.m_manager->updateValue("meanwhile", run.m_service.response, {central});
        if (closedFirst)
            startNotify();
        run.m_stub->holdReads(false);
        run.barrier();
        EXPECT_EQ(run.m_delegate.log, QStringList{"subscribe " + phoneA}) << "left unsubscribed";
        // Closed first, nobody knows yet where a value may go: refused, and
        // answered once it is known. Else it goes by signal.
        EXPECT_EQ(taken, !closedFirst);
        if (!taken) {
            ASSERT_TRUE(waitUntil([&] { return run.m_delegate.readyCalls == 1; }))
                << "a refusal with no ready callback";
        }
        EXPECT_TRUE(run.m_manager->updateValue("by signal", run.m_service.response, {central}));

        EXPECT_EQ(run.acquire(phoneB, 185).errorName(),
                  QStringLiteral("org.bluez.Error.NotSupported"));
        EXPECT_EQ(run.m_manager->notificationReach(), NotificationReach::addressed)
            << "the reach changes only with a state report";
    }
}

// bluetoothd takes the first socket of a pair when the phone turns
// notifications on, off and on before it has read our first answer; a
// second socket would never be read. The second AcquireNotify is answered
// Failed, and the first socket carries the values.
TEST_F(AcquireNotifyTest, AnAcquireBeforeOurLastAnswerWasReadKeepsThatSocket)
{
    start(true);
    m_stub->holdReads(true);
    const CentralRef central = subscribeWithSocket(phoneA, 185);
    ASSERT_TRUE(central);
    EXPECT_EQ(acquire(phoneA, 185).errorName(), QStringLiteral("org.bluez.Error.Failed"));
    m_stub->holdReads(false);
    barrier();
    EXPECT_EQ(m_delegate.log, QStringList{"subscribe " + phoneA});
    EXPECT_TRUE(m_manager->updateValue("first socket", m_service.response, {central}));
    EXPECT_EQ(readSocket(), QList<QByteArray>{"first socket"});

    // Once bluetoothd has closed that socket (the phone turned them off),
    // a new AcquireNotify gets a new socket.
    ::close(m_socket);
    m_socket = -1;
    ASSERT_TRUE(waitUntil([&] { return m_delegate.log.size() == 2; }));
    const CentralRef again = subscribeWithSocket(phoneA, 185);
    EXPECT_EQ(again, central);
    EXPECT_EQ(m_delegate.log.last(), "subscribe " + phoneA);
}

}  // namespace
}  // namespace velloro::testkit
