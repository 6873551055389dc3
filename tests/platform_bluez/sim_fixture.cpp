#include "tests/platform_bluez/sim_fixture.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDeadlineTimer>
#include <QFile>

#include <atomic>

#include "wire/wire.h"

namespace velloro::testkit {

namespace {

const QString controlService = QStringLiteral("org.velloro.BluezSim");
const QString controlPath = QStringLiteral("/org/velloro/BluezSim");
const QString controlInterface = QStringLiteral("org.velloro.BluezSim1");

QList<QVariantMap> dictionaries(const QVariant &value)
{
    return qdbus_cast<QList<QVariantMap>>(value);
}

}  // namespace

PrivateBus::PrivateBus(const QString &extraPolicy)
{
    const QString config = folder.filePath(QStringLiteral("bus.conf"));
    QFile file(config);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QStringLiteral(
                   "<busconfig>\n"
                   "  <type>system</type>\n"
                   "  <listen>unix:path=%1</listen>\n"
                   "  <auth>EXTERNAL</auth>\n"
                   "  <policy context=\"default\">\n"
                   "    <allow user=\"*\"/> <allow own=\"*\"/>\n"
                   "    <allow send_destination=\"*\" eavesdrop=\"true\"/> <allow receive_sender=\"*\"/>\n"
                   "    %2\n"
                   "  </policy>\n"
                   "</busconfig>\n")
                   .arg(folder.filePath(QStringLiteral("bus")), extraPolicy)
                   .toUtf8());
    file.close();
    daemon.start(QStringLiteral("dbus-daemon"),
                 {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                  QStringLiteral("--print-address=1")});
    EXPECT_TRUE(daemon.waitForStarted(5000));
    while (!daemon.canReadLine() && daemon.waitForReadyRead(5000)) {
    }
    busAddress = QString::fromUtf8(daemon.readLine()).trimmed();
    EXPECT_FALSE(busAddress.isEmpty()) << "dbus-daemon gave no address";
}

PrivateBus::~PrivateBus()
{
    daemon.terminate();
    daemon.waitForFinished(5000);
}

QDBusConnection PrivateBus::connect() const
{
    static std::atomic<int> serial{0};
    return QDBusConnection::connectToBus(busAddress,
                                         QStringLiteral("velloro-test-%1").arg(++serial));
}

Simulator::Simulator(const PrivateBus &bus, const QStringList &options) : control(bus.connect())
{
    qDBusRegisterMetaType<QList<QVariantMap>>();
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QStringLiteral(VELLORO_BLUEZ_SIM),
                  QStringList{QStringLiteral("--bus"), bus.address(), QStringLiteral("--quiet")} + options);
    EXPECT_TRUE(process.waitForStarted(5000)) << "cannot start the simulator";
    QByteArray output;
    QDeadlineTimer deadline(15000);
    while (!output.contains("READY") && !deadline.hasExpired() && process.state() == QProcess::Running) {
        process.waitForReadyRead(100);
        output += process.readAllStandardOutput();
    }
    EXPECT_TRUE(output.contains("READY")) << "the simulator did not come up: " << output.constData();
}

Simulator::~Simulator()
{
    process.terminate();
    if (!process.waitForFinished(5000))
        process.kill();
}

QDBusMessage Simulator::call(const QString &method, const QVariantList &args, bool mayFail)
{
    auto message = QDBusMessage::createMethodCall(controlService, controlPath, controlInterface, method);
    message.setArguments(args);
    const QDBusMessage reply = callAndWait(control, message);
    if (!mayFail) {
        EXPECT_NE(reply.type(), QDBusMessage::ErrorMessage)
            << method.toStdString() << ": " << reply.errorName().toStdString() << " "
            << reply.errorMessage().toStdString();
    }
    return reply;
}

QVariantMap Simulator::advertising()
{
    return dictionaries(call(QStringLiteral("Advertising")).arguments().value(0)).value(0);
}

QList<QVariantMap> Simulator::applications()
{
    return dictionaries(call(QStringLiteral("Applications")).arguments().value(0));
}

QString Simulator::connectPhone(const QString &address, int mtu)
{
    const QVariantMap options{{QStringLiteral("mtu"), QVariant::fromValue(quint16(mtu))}};
    return call(QStringLiteral("Connect"), {address, options}).arguments().value(0).value<QDBusObjectPath>().path();
}

QString Simulator::write(const QString &device, const QByteArray &value, const QString &uuid,
                         const QString &type)
{
    QVariantMap options;
    if (!type.isEmpty())
        options.insert(QStringLiteral("type"), type);
    return call(QStringLiteral("Write"),
                {QVariant::fromValue(QDBusObjectPath(device)), uuid, value, options})
        .arguments()
        .value(0)
        .toString();
}

void SimFixture::SetUp()
{
    bus = std::make_unique<PrivateBus>();
}

void SimFixture::TearDown()
{
    manager.reset();
    sim.reset();
    bus.reset();
}

void SimFixture::start(const QStringList &simOptions)
{
    sim = std::make_unique<Simulator>(*bus, simOptions);
    manager = std::make_unique<BluezPeripheralManager>(bus->connect(), delegate);
    ASSERT_TRUE(waitUntil([&] { return !delegate.states.isEmpty(); }));
}

void SimFixture::publishAndAdvertise(const QString &name)
{
    requestCharacteristic = std::make_shared<MutableCharacteristic>(MutableCharacteristic{
        Wire::requestUUID,
        CharacteristicProperty::write | CharacteristicProperty::writeWithoutResponse,
        std::nullopt, AttributePermission::writeable});
    responseCharacteristic = std::make_shared<MutableCharacteristic>(MutableCharacteristic{
        Wire::responseUUID, CharacteristicProperty::notify, std::nullopt, AttributePermission::readable});
    service = std::make_shared<MutableService>(
        MutableService{Wire::serviceUUID, true, {requestCharacteristic, responseCharacteristic}});
    const auto services = delegate.serviceAnswers.size();
    const auto adverts = delegate.advertisingAnswers.size();
    manager->removeAllServices();
    manager->addService(service);
    ASSERT_TRUE(waitUntil([&] { return delegate.serviceAnswers.size() > services; }));
    ASSERT_FALSE(delegate.serviceAnswers.last().has_value()) << delegate.serviceAnswers.last()->name.toStdString();
    manager->startAdvertising({{Wire::serviceUUID}, name});
    ASSERT_TRUE(waitUntil([&] { return delegate.advertisingAnswers.size() > adverts; }));
    ASSERT_FALSE(delegate.advertisingAnswers.last().has_value())
        << delegate.advertisingAnswers.last()->name.toStdString();
}

}  // namespace velloro::testkit
