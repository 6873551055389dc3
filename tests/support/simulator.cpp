/*
 * Starts a private dbus-daemon and a simulator process on it, then steers the simulator over D-Bus
 * from the test. PrivateBus must be up first, because the simulator gets its address on the
 * command line and the control connection is opened to the same daemon. Most typed methods pack
 * their arguments into call(), which waits in the event loop and unpacks nothing itself; the
 * callers cast the first reply argument. Batch instead collects messages and sends them together,
 * and bluezBarrier() settles traffic between steps. Checks are non-fatal expectations, so a failed
 * one is reported and the code after it still runs.
 */
#include "tests/support/simulator.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "tests/support/events.h"

namespace velloro::testkit {

namespace {

// The control object has a bus name of its own, apart from org.bluez, so that comeBack() can still
// reach the simulator after vanish() has taken the simulated bluetoothd away.
const QString controlService = QStringLiteral("org.velloro.BluezSim");
const QString controlPath = QStringLiteral("/org/velloro/BluezSim");
const QString controlInterface = QStringLiteral("org.velloro.BluezSim1");
const QString bluezService = QStringLiteral("org.bluez");
const QString busService = QStringLiteral("org.freedesktop.DBus");

// Wraps a device path so that it is marshalled as a D-Bus object path (signature o); a plain
// QString would go out as a string (s), which is a different signature.
QVariant path(const QString &device)
{
    return QVariant::fromValue(QDBusObjectPath(device));
}

// The configuration the simulator's package writes for its private buses,
// so both sides run the same bus; its path, or empty on failure.
QString writeBusConfig(const QString &folder)
{
    QProcess writer;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PYTHONPATH"), QStringLiteral(VELLORO_BLUEZ_SIM_DIR));
    // Keeps Python from leaving __pycache__ folders next to the simulator's sources.
    environment.insert(QStringLiteral("PYTHONDONTWRITEBYTECODE"), QStringLiteral("1"));
    writer.setProcessEnvironment(environment);
    // Python's errors go straight to the test's output, while standard output stays separate
    // because it is read below as the path.
    writer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The folder travels as sys.argv[1] rather than inside the script text, so quotes or spaces in
    // it need no escaping.
    writer.start(QStringLiteral(VELLORO_PYTHON),
                 {QStringLiteral("-c"),
                  QStringLiteral("import sys; from bluezsim.bus import write_config; "
                                 "print(write_config(sys.argv[1]))"),
                  folder});
    if (!writer.waitForFinished(15'000) || writer.exitCode() != 0)
        return {};
    return QString::fromUtf8(writer.readAllStandardOutput()).trimmed();
}

}  // namespace

PrivateBus::PrivateBus(const QString &extraPolicy)
{
    const QString config = writeBusConfig(m_folder.path());
    EXPECT_FALSE(config.isEmpty()) << "cannot write the bus configuration";
    if (!extraPolicy.isEmpty()) {
        QFile file(config);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        QByteArray text = file.readAll();
        file.close();
        const qsizetype end = text.indexOf("</policy>");
        EXPECT_GE(end, 0) << "no default policy to extend";
        // Inserted just before the first closing tag, the extra rules become the last ones of that
        // policy block. The order matters because dbus-daemon lets a later matching rule override
        // an earlier one.
        text.insert(end, extraPolicy.toUtf8() + '\n');
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The file is flushed and closed when it goes out of scope at the end of this block,
        // before the daemon below reads it.
        file.write(text);
    }
    // Without forking, the daemon stays the direct child of m_daemon, so the destructor's
    // terminate() reaches it. The address is printed on descriptor 1, which is the standard output
    // read below.
    m_daemon.start(QStringLiteral("dbus-daemon"),
                   {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                    QStringLiteral("--print-address=1")});
    EXPECT_TRUE(m_daemon.waitForStarted(5000));
    // Waits for a whole line, since the address may arrive in pieces. The 5 seconds apply to each
    // wait, not to the total; a silent or ended daemon stops the loop.
    while (!m_daemon.canReadLine() && m_daemon.waitForReadyRead(5000)) {}
    m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
    EXPECT_FALSE(m_address.isEmpty()) << "dbus-daemon gave no address";
}

PrivateBus::~PrivateBus()
{
    // The daemon is given time to end here, before the members are destroyed and m_folder removes
    // the configuration folder.
    m_daemon.terminate();
    m_daemon.waitForFinished(5000);
}

QDBusConnection PrivateBus::connect() const
{
    // Shared by all PrivateBus objects, because QtDBus keeps connection names per process and
    // would hand back the existing connection for a name already in use. The first name is
    // velloro-test-1.
    static std::atomic<int> serial{0};
    return QDBusConnection::connectToBus(m_address,
                                         QStringLiteral("velloro-test-%1").arg(++serial));
}

Simulator::Simulator(const PrivateBus &bus, const QStringList &options) : m_control(bus.connect())
{
    qDBusRegisterMetaType<QList<QVariantMap>>();
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start(QStringLiteral(VELLORO_BLUEZ_SIM),
                    QStringList{QStringLiteral("--bus"), bus.address(), QStringLiteral("--quiet")}
                        + options);
    EXPECT_TRUE(m_process.waitForStarted(5000)) << "cannot start the simulator";
    QByteArray output;
    QDeadlineTimer deadline(15000);
    // Output is accumulated because the marker can be split between reads, such as "REA" and then
    // "DY". The short waits let the loop notice an expired deadline or a process that has exited
    // instead of sitting out the full 15 seconds.
    while (!output.contains("READY") && !deadline.hasExpired()
           && m_process.state() == QProcess::Running) {
        m_process.waitForReadyRead(100);
        output += m_process.readAllStandardOutput();
    }
    EXPECT_TRUE(output.contains("READY"))
        << "the simulator did not come up: " << output.constData();
}

Simulator::~Simulator()
{
    m_process.terminate();
    if (!m_process.waitForFinished(5000))
        m_process.kill();
}

// The reply is returned in either case; mayFail only decides whether an error answer also fails
// the test. A timeout in callAndWait() arrives as an error answer too.
QDBusMessage Simulator::call(const QString &method, const QVariantList &args, bool mayFail)
{
    auto message =
        QDBusMessage::createMethodCall(controlService, controlPath, controlInterface, method);
    message.setArguments(args);
    const QDBusMessage reply = callAndWait(m_control, message);
    if (!mayFail) {
        EXPECT_NE(reply.type(), QDBusMessage::ErrorMessage)
            << method.toStdString() << ": " << reply.errorName().toStdString() << " "
            << reply.errorMessage().toStdString();
    }
    return reply;
}

void Simulator::setPowered(bool powered)
{
    call(QStringLiteral("SetPowered"), {powered});
}

void Simulator::setPowered(const QString &adapter, bool powered)
{
    // As a desktop's Bluetooth switch does it: bluetoothd's own property.
    auto message = QDBusMessage::createMethodCall(
        QStringLiteral("org.bluez"), QStringLiteral("/org/bluez/") + adapter,
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Set"));
    // Properties.Set takes a variant as its third argument, so the bool is wrapped in
    // QDBusVariant; passed bare it would be marshalled as a plain boolean and the signature would
    // not match.
    message << QStringLiteral("org.bluez.Adapter1") << QStringLiteral("Powered")
            << QVariant::fromValue(QDBusVariant(powered));
    const QDBusMessage reply = callAndWait(m_control, message);
    EXPECT_NE(reply.type(), QDBusMessage::ErrorMessage)
        << "Set Powered on " << adapter.toStdString() << ": " << reply.errorName().toStdString();
}

void Simulator::addAdapter(const QString &name)
{
    call(QStringLiteral("AddAdapterNamed"), {name});
}

void Simulator::removeAdapter(const QString &name)
{
    call(QStringLiteral("RemoveAdapterNamed"), {name});
}

void Simulator::vanish()
{
    call(QStringLiteral("Vanish"));
}

void Simulator::comeBack()
{
    call(QStringLiteral("Return"));
}

void Simulator::setHostnames(const QString &pretty, const QString &staticName)
{
    call(QStringLiteral("SetHostnames"), {pretty, staticName});
}

QList<QVariantMap> Simulator::advertisements()
{
    return qdbus_cast<QList<QVariantMap>>(call(QStringLiteral("Advertising")).arguments().value(0));
}

QVariantMap Simulator::advertising()
{
    return advertisements().value(0);
}

QList<QVariantMap> Simulator::applications()
{
    return qdbus_cast<QList<QVariantMap>>(
        call(QStringLiteral("Applications")).arguments().value(0));
}

QString Simulator::connectPhone(const QString &address, int mtu, bool bonded)
{
    // The cast makes the value an unsigned 16-bit integer on the bus, so mtu must lie within 0 to
    // 65535: 185 goes through unchanged, while 65536 would wrap to 0.
    QVariantMap options{{QStringLiteral("mtu"), QVariant::fromValue(quint16(mtu))}};
    if (bonded)
        options.insert(QStringLiteral("bonded"), true);
    return call(QStringLiteral("Connect"), {address, options})
        .arguments()
        .value(0)
        .value<QDBusObjectPath>()
        .path();
}

QString Simulator::connectKeyboard(const QString &address)
{
    return call(QStringLiteral("Connect"),
                {address, QVariantMap{{QStringLiteral("kind"), QStringLiteral("keyboard")}}})
        .arguments()
        .value(0)
        .value<QDBusObjectPath>()
        .path();
}

void Simulator::disconnect(const QString &device)
{
    call(QStringLiteral("Disconnect"), {path(device)});
}

// One control call covers both steps, so the simulator orders them itself and no other call from
// here can fall in between.
void Simulator::disconnectThenWrite(const QString &device, const QByteArray &value)
{
    call(QStringLiteral("DisconnectThenWrite"), {path(device), value});
}

void Simulator::setMtu(const QString &device, int mtu)
{
    call(QStringLiteral("SetMtu"), {path(device), QVariant::fromValue(quint16(mtu))});
}

void Simulator::subscribe(const QString &device, const QString &uuid)
{
    call(QStringLiteral("Subscribe"), {path(device), uuid});
}

void Simulator::unsubscribe(const QString &device, const QString &uuid)
{
    call(QStringLiteral("Unsubscribe"), {path(device), uuid});
}

QString Simulator::write(const QString &device, const QByteArray &value, const QString &uuid,
                         const QString &type)
{
    QVariantMap options;
    if (!type.isEmpty())
        options.insert(QStringLiteral("type"), type);
    // An ATT error comes back as the string of an ordinary reply, so a refused write does not fail
    // the test by itself; the caller has to compare the result. Only a D-Bus error trips the check
    // in call().
    return call(QStringLiteral("Write"), {path(device), uuid, value, options})
        .arguments()
        .value(0)
        .toString();
}

QDBusMessage Simulator::read(const QString &device, const QString &uuid)
{
    return call(QStringLiteral("Read"), {path(device), uuid}, true);
}

QVariantMap Simulator::received(const QString &device)
{
    return qdbus_cast<QVariantMap>(
        call(QStringLiteral("Received"), {path(device)}).arguments().value(0));
}

QList<QByteArray> Simulator::waitFrames(const QString &device, uint count, uint timeoutMs)
{
    // The wait happens in the simulator while this side keeps running its event loop.
    // callAndWait() gives up after its default 30 seconds, so timeoutMs has to stay below 30000
    // for the simulator's own answer to arrive first.
    return qdbus_cast<QList<QByteArray>>(
        call(QStringLiteral("WaitFrames"), {path(device), count, timeoutMs}).arguments().value(0));
}

QList<QByteArray> Simulator::frames(const QString &device)
{
    return qdbus_cast<QList<QByteArray>>(
        call(QStringLiteral("Frames"), {path(device)}).arguments().value(0));
}

bool Simulator::pauseReading(const QString &device, bool paused)
{
    // Passes mayFail because an error is an expected outcome here: it is turned into false instead
    // of failing the test.
    return call(QStringLiteral("PauseReading"), {path(device), QString(), paused}, true).type()
           != QDBusMessage::ErrorMessage;
}

void Simulator::holdAcquireReplies(bool held)
{
    call(QStringLiteral("HoldAcquireReplies"), {held});
}

void Simulator::refuseNextSocket()
{
    call(QStringLiteral("RefuseNextSocket"));
}

QStringList Simulator::events()
{
    QStringList texts;
    // The reply is an array of (number, text) structures, unpacked by hand. The number must be
    // read although it is dropped, because fields come out of a QDBusArgument in order.
    const QDBusArgument log =
        call(QStringLiteral("Events"), {0u}).arguments().value(0).value<QDBusArgument>();
    log.beginArray();
    while (!log.atEnd()) {
        uint seq = 0;
        QString text;
        log.beginStructure();
        log >> seq >> text;
        log.endStructure();
        texts.append(text);
    }
    log.endArray();
    return texts;
}

bool Simulator::logged(const QString &text)
{
    // Kept in a local so that both iterators belong to the same list; each events() call fetches
    // the log anew. An empty text matches any event.
    const QStringList all = events();
    return std::any_of(all.cbegin(), all.cend(),
                       [&](const QString &event) { return event.contains(text); });
}

Simulator::Batch &Simulator::Batch::add(const QString &method, const QVariantList &args)
{
    auto call =
        QDBusMessage::createMethodCall(controlService, controlPath, controlInterface, method);
    call.setArguments(args);
    // Nothing is sent yet; the message waits in m_calls until run(), in the order of the chained
    // calls.
    m_calls.append(call);
    return *this;
}

Simulator::Batch &Simulator::Batch::subscribe(const QString &device)
{
    return add(QStringLiteral("Subscribe"), {path(device), QString()});
}

Simulator::Batch &Simulator::Batch::unsubscribe(const QString &device)
{
    return add(QStringLiteral("Unsubscribe"), {path(device), QString()});
}

Simulator::Batch &Simulator::Batch::disconnect(const QString &device)
{
    return add(QStringLiteral("Disconnect"), {path(device)});
}

Simulator::Batch &Simulator::Batch::write(const QString &device, const QByteArray &value)
{
    // Only the D-Bus outcome of this write is checked in run(); an ATT error returned as a string
    // goes unnoticed, so use Simulator::write() when the result matters.
    return add(QStringLiteral("Write"), {path(device), QString(), value, QVariantMap()});
}

void Simulator::Batch::run()
{
    // All calls go out before the event loop runs again, so with two queued calls the second is
    // already sent when this thread first handles something the first one caused. Waiting inside
    // this loop would lose that overlap. The list is not cleared, so another run() sends the same
    // calls again.
    QList<QDBusPendingCall> pending;
    for (const QDBusMessage &call : std::as_const(m_calls))
        pending.append(m_control.asyncCall(call));
    EXPECT_TRUE(waitUntil([&] {
        return std::all_of(pending.cbegin(), pending.cend(),
                           [](const QDBusPendingCall &call) { return call.isFinished(); });
    }));
    for (const QDBusPendingCall &call : std::as_const(pending))
        EXPECT_FALSE(call.isError()) << call.error().message().toStdString();
}

void bluezBarrier(QDBusConnection connection)
{
    // The bus itself first: its answers and signals (a name that went or
    // came) are ordered with its Ping answer, and it is always there.
    barrier(connection, busService);
    // With no owner for the name, as after vanish(), the Ping would be answered with an error and
    // barrier() would fail the test.
    if (connection.interface()->isServiceRegistered(bluezService))
        barrier(connection, bluezService);
}

}  // namespace velloro::testkit
