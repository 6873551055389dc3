#pragma once

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariantMap>

// The simulated bluetoothd (tools/bluez-sim) on a private bus, for the
// tests of the BlueZ layer. Main thread only.
namespace velloro::testkit {

// A dbus-daemon of our own in a temporary folder, configured like the
// simulator's own private bus, plus `extraPolicy`: rules appended to the
// default context.
class PrivateBus {
public:
    explicit PrivateBus(const QString &extraPolicy = {});
    ~PrivateBus();

    QString address() const { return m_address; }
    // A new connection to the bus, under a name unique in the process.
    QDBusConnection connect() const;

private:
    QTemporaryDir m_folder;
    QProcess m_daemon;
    QString m_address;
};

// The simulated bluetoothd (with phones and hostnamed) on a bus, driven
// through its control interface. Every call runs the event loop until the
// answer (the simulator may call into our objects before it answers) and
// fails the test on an error answer, unless it says otherwise.
class Simulator {
public:
    Simulator(const PrivateBus &bus, const QStringList &options = {});
    ~Simulator();

    // The adapter and the daemon. An adapter is named hciN; hci0 is the one
    // the simulator starts with, and the one a phone finds first.
    void setPowered(bool powered);
    void setPowered(const QString &adapter, bool powered);  // any adapter, by name
    void addAdapter(const QString &name = QStringLiteral("hci0"));
    void removeAdapter(const QString &name = QStringLiteral("hci0"));
    void vanish();  // bluetoothd exits, releasing what was registered
    void comeBack();  // and starts afresh
    void setHostnames(const QString &pretty, const QString &staticName);

    // The registered advertisements and applications as the simulator
    // describes them; advertising(): the first advertisement, empty if none.
    QList<QVariantMap> advertisements();
    QVariantMap advertising();
    QList<QVariantMap> applications();

    // A phone connects; returns its Device1 path. A bonded phone keeps its
    // subscription over a reconnect.
    QString connectPhone(const QString &address, int mtu = 185, bool bonded = false);
    // A keyboard the computer connects to: a device that never talks to us.
    QString connectKeyboard(const QString &address);
    void disconnect(const QString &device);
    // The link drops, and a write the phone sent just before reaches us
    // after its Connected went false.
    void disconnectThenWrite(const QString &device, const QByteArray &value);
    void setMtu(const QString &device, int mtu);
    // The phone writes the client configuration of a characteristic (empty
    // uuid: the response characteristic).
    void subscribe(const QString &device, const QString &uuid = {});
    void unsubscribe(const QString &device, const QString &uuid = {});

    // One ATT write; "" on success or the ATT error as "0xNN".
    QString write(const QString &device, const QByteArray &value, const QString &uuid = {},
                  const QString &type = {});
    // One ATT read; the answer as it came, error answers included.
    QDBusMessage read(const QString &device, const QString &uuid = {});
    // What the phone has taken in so far: "notifications", "bytes",
    // "truncated", ...
    QVariantMap received(const QString &device);
    // The next `count` whole frames' payloads the phone has parsed, waiting
    // for them up to `timeoutMs`.
    QList<QByteArray> waitFrames(const QString &device, uint count, uint timeoutMs);
    // Takes every whole frame the phone has parsed so far.
    QList<QByteArray> frames(const QString &device);

    // Holds (true) or lets read (false) the notify socket that serves the
    // phone; false where no socket serves it.
    bool pauseReading(const QString &device, bool paused);
    // Our AcquireNotify answers wait unread until released, then are read in
    // order, each with the state of that moment (a busy bluetoothd).
    void holdAcquireReplies(bool held);
    // The next socket we answer AcquireNotify with is taken as unusable:
    // closed unread, StartNotify instead.
    void refuseNextSocket();
    // The simulator's event log, oldest first.
    QStringList events();
    bool logged(const QString &text);  // whether an event contains `text`

    // Control calls sent back to back, all before the caller's thread
    // (which runs the layer) can answer anything bluetoothd asks meanwhile:
    // sim.atOnce().subscribe(b).unsubscribe(a).run() returns once each is
    // answered, and fails the test on an error answer.
    class Batch {
    public:
        Batch &subscribe(const QString &device);
        Batch &unsubscribe(const QString &device);
        Batch &disconnect(const QString &device);
        Batch &write(const QString &device, const QByteArray &value);
        void run();

    private:
        friend class Simulator;
        explicit Batch(QDBusConnection control) : m_control(control) {}
        Batch &add(const QString &method, const QVariantList &args);
        QDBusConnection m_control;
        QList<QDBusMessage> m_calls;
    };
    Batch atOnce() { return Batch(m_control); }

    // Any control method by name, for what has no typed call.
    QDBusMessage call(const QString &method, const QVariantList &args = {}, bool mayFail = false);

private:
    QDBusConnection m_control;
    QProcess m_process;
};

// Proves that nothing more is on its way between `connection` and the bus
// or the simulated bluetoothd (when it is on the bus): a barrier() to each.
void bluezBarrier(QDBusConnection connection);

}  // namespace velloro::testkit
