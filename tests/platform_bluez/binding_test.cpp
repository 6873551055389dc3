// Who a subscription belongs to and where each reply goes, over each
// bluetoothd release the simulator plays: bluetoothd's AcquireNotify names
// the device at every subscription; 5.82 hands each connection a notify
// socket of its own, whose bytes reach that device alone, while 5.66 and
// 5.72 are refused and notify every subscribed device by signal.

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QObject>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/platform_bluez/sim_fixture.h"
#include "tests/support/qt_printers.h"
#include "wire/wire.h"

namespace velloro::testkit {
namespace {

using namespace Qt::StringLiterals;

const QString keyboardAddress = u"C8:3F:26:00:00:09"_s;

// Bytes that depend on their position: a lost, doubled or swapped piece
// shows.
Bytes numbered(qsizetype count)
{
    Bytes bytes(count, Qt::Uninitialized);
    for (qsizetype i = 0; i < count; ++i)
        bytes[i] = char(i % 251);
    return bytes;
}

// A bus peer that is neither bluetoothd nor the bridge, with a plain match
// rule (no eavesdropping) on every PropertiesChanged: what any local
// process may read. Main thread.
class Bystander : public QObject {
    Q_OBJECT
public:
    explicit Bystander(QDBusConnection bus) : m_bus(bus)
    {
        EXPECT_TRUE(m_bus.connect(QString(), QString(), u"org.freedesktop.DBus.Properties"_s,
                                  u"PropertiesChanged"_s, this, SLOT(heard(QDBusMessage))));
        testkit::barrier(m_bus, u"org.freedesktop.DBus"_s);  // the match rule is in place
    }
    ~Bystander() override { QDBusConnection::disconnectFromBus(m_bus.name()); }

    QList<Bytes> values;  // every "Value" it saw changed

public slots:
    void heard(const QDBusMessage &signal)
    {
        const QVariantMap changed = qdbus_cast<QVariantMap>(signal.arguments().value(1));
        if (changed.contains(u"Value"_s))
            values.append(changed.value(u"Value"_s).toByteArray());
    }

private:
    QDBusConnection m_bus;
};

// Frames as text, for readable failures.
using Frames = std::vector<std::string>;

bool has(const Frames &frames, const QByteArray &frame)
{
    return std::find(frames.cbegin(), frames.cend(), frame.toStdString()) != frames.cend();
}

struct Release {
    const char *version;
    bool perDevice;  // the layer answers AcquireNotify with a socket per connection
};

void PrintTo(const Release &release, std::ostream *out)
{
    *out << release.version;
}

const Release releases[] = {{"5.66", false}, {"5.72", false}, {"5.82", true}};

class BindingTest : public SimFixture, public ::testing::WithParamInterface<Release> {
protected:
    void SetUp() override
    {
        SimFixture::SetUp();
        start({u"--version"_s, QString::fromLatin1(GetParam().version)});
        ASSERT_EQ(m_delegate.states.last(), ManagerState::poweredOn);
        publishAndAdvertise();
    }

    bool perDevice() const { return GetParam().perDevice; }

    QString keyboard() { return m_sim->connectKeyboard(keyboardAddress); }

    // Subscribes `device` and returns its Central as reported, which must
    // be at the subscription, without any write of the device's.
    CentralRef subscribe(const QString &device)
    {
        const auto before = m_delegate.subscriptions.size();
        m_sim->subscribe(device);
        const auto reported = [&]() -> const RecordingDelegate::Subscription * {
            for (auto i = before; i < m_delegate.subscriptions.size(); ++i) {
                const auto &report = m_delegate.subscriptions[i];
                if (report.subscribed && report.central->identifier() == device)
                    return &report;
            }
            return nullptr;
        };
        if (!waitUntil([&] { return reported() != nullptr; })) {
            ADD_FAILURE() << "no subscription reported for " << device.toStdString();
            return {};
        }
        EXPECT_EQ(reported()->characteristic, m_responseCharacteristic);
        // bluetoothd counts the subscription once it has our answer: the
        // next CCC write must not overtake it.
        barrier();
        return reported()->central;
    }

    // The device writes a request; its Central as the layer delivered it.
    CentralRef writes(const QString &device)
    {
        const auto before = m_delegate.writeBatches.size();
        EXPECT_EQ(m_sim->write(device, "ping"), QString());
        const auto written = [&]() -> CentralRef {
            for (auto i = before; i < m_delegate.writeBatches.size(); ++i) {
                const auto &batch = m_delegate.writeBatches[i];
                if (!batch.isEmpty() && batch.first().central->identifier() == device)
                    return batch.first().central;
            }
            return {};
        };
        if (!waitUntil([&] { return written() != nullptr; })) {
            ADD_FAILURE() << "no write delivered for " << device.toStdString();
            return {};
        }
        return written();
    }

    // A reply of one frame small enough for one notification.
    void reply(const QByteArray &payload, const CentralRef &central)
    {
        ASSERT_TRUE(central);
        replyTo(payload, {central});
    }
    // The same for a list of centrals, all of which the value may reach.
    void replyTo(const QByteArray &payload, const QList<CentralRef> &centrals)
    {
        EXPECT_TRUE(m_manager->updateValue(*Wire::frame(payload), m_responseCharacteristic, centrals))
            << payload.constData();
    }
    // Who a reply for `central` is listed for: the central alone where
    // values are addressed, else everyone subscribed, all of whom hear it.
    QList<CentralRef> audienceOf(const CentralRef &central, const QList<CentralRef> &subscribed)
    {
        return m_manager->notificationReach() == NotificationReach::addressed
                   ? QList<CentralRef>{central}
                   : subscribed;
    }

    // Every frame the phone has rebuilt, once `marker` is among them and
    // everything on its way over the bus has been handled.
    Frames framesOnceThrough(const QString &device, const QByteArray &marker)
    {
        Frames frames;
        const auto take = [&] {
            for (const QByteArray &frame : m_sim->frames(device))
                frames.push_back(frame.toStdString());
        };
        const bool through = waitUntil([&] {
            take();
            return has(frames, marker);
        });
        EXPECT_TRUE(through) << "never got " << marker.constData() << "; got "
                             << ::testing::PrintToString(frames);
        barrier();
        take();
        return frames;
    }

    // A bonded phone subscribes, leaves and comes back, and writes its first
    // request. bluetoothd keeps its subscription and calls nothing at its
    // return (its CCC write repeats the stored value); the layer reports it
    // subscribed again before that write: at the return where bluetoothd
    // held it on without a socket (5.66, 5.72), at the write where it had a
    // socket, whose end does not prove it on (5.82). Its Central.
    CentralRef bondedPhoneBack(const QString &address)
    {
        const QString phone = m_sim->connectPhone(address, 185, true);
        if (!subscribe(phone))
            return {};
        m_sim->disconnect(phone);
        const QString gone = u"unsubscribe "_s + phone;
        EXPECT_TRUE(waitUntil([&] { return m_delegate.log.contains(gone); }));
        barrier();
        const auto reports = m_delegate.log.size();
        EXPECT_EQ(m_sim->connectPhone(address, 185, true), phone);
        m_sim->subscribe(phone);
        barrier();
        EXPECT_EQ(m_delegate.log.size() > reports, !perDevice())
            << "reported at the return: " << m_delegate.log.join(u", "_s).toStdString();
        const CentralRef written = writes(phone);
        const QStringList since = m_delegate.log.mid(reports);
        EXPECT_EQ(since.value(0), u"subscribe "_s + phone)
            << "the kept subscription is not reported before the write: "
            << since.join(u", "_s).toStdString();
        if (m_delegate.subscriptions.isEmpty() || !m_delegate.subscriptions.last().subscribed)
            return {};
        EXPECT_EQ(m_delegate.subscriptions.last().central, written) << "one connection, one Central";
        return written;
    }

    quint64 bytesAt(const QString &device)
    {
        return m_sim->received(device).value(u"bytes"_s).toULongLong();
    }

    bool logged(const QString &text) { return m_sim->logged(text); }

    // Whether a notify socket serves `device` in the simulator.
    bool holds(const QString &device) { return m_sim->pauseReading(device, false); }

    // Holds (or lets go) the notify socket serving `device` unread; fails
    // the test where no socket serves it.
    [[nodiscard]] bool pauseReading(const QString &device, bool paused)
    {
        const bool held = m_sim->pauseReading(device, paused);
        EXPECT_TRUE(held) << "no notify socket serves " << device.toStdString();
        return held;
    }

    // The devices reported subscribed now, in the order of their reports,
    // as one text for readable failures.
    std::string subscribers() const
    {
        QStringList now;
        for (const auto &report : m_delegate.subscriptions) {
            if (report.subscribed)
                now.append(report.central->identifier());
            else
                now.removeOne(report.central->identifier());
        }
        return now.join(u' ').toStdString();
    }

    // Offers 20-byte chunks of `frame` to `central` from `offset` until one
    // is refused or all are taken.
    bool pump(const Bytes &frame, qsizetype &offset, const CentralRef &central)
    {
        while (offset < frame.size()) {
            if (!m_manager->updateValue(frame.mid(offset, 20), m_responseCharacteristic, {central}))
                return false;
            offset += 20;
        }
        return true;
    }
};

TEST_P(BindingTest, EachReleaseGetsItsNotificationPath)
{
    const QString device = m_sim->connectPhone(phoneA);
    ASSERT_TRUE(subscribe(device));
    barrier();
    if (perDevice()) {
        EXPECT_TRUE(logged(u"for %1: socket, mtu"_s.arg(device))) << "no notify socket taken";
    } else {
        EXPECT_TRUE(logged(u"org.bluez.Error.NotSupported, StartNotify instead"_s))
            << "AcquireNotify not refused with NotSupported";
        EXPECT_FALSE(logged(u"socket, mtu"_s));
    }
}

// One phone subscribed, a second device connected that never subscribed
// writes first: bluetoothd named the subscriber, so the stranger's reply
// reaches nobody and the subscriber's own replies reach it.
TEST_P(BindingTest, AStrangersWriteNeverTakesTheSubscription)
{
    const QString subscriber = m_sim->connectPhone(phoneA);
    const QString stranger = m_sim->connectPhone(phoneB);
    const CentralRef reported = subscribe(subscriber);
    ASSERT_TRUE(reported);
    const CentralRef strangerCentral = writes(stranger);
    const CentralRef subscriberCentral = writes(subscriber);
    EXPECT_EQ(subscriberCentral, reported) << "one connection, one Central";

    reply("for the stranger", strangerCentral);
    reply("for the subscriber", subscriberCentral);
    EXPECT_EQ(framesOnceThrough(subscriber, "for the subscriber"), Frames{"for the subscriber"});
    EXPECT_EQ(bytesAt(stranger), 0u);
    EXPECT_EQ(subscribers(), subscriber.toStdString());
}

// Two phones subscribed; one unsubscribes and subscribes again, which
// bluetoothd 5.66 does not report as a change; then a third device that
// never subscribed writes. It takes no subscription, and its reply reaches
// neither phone.
TEST_P(BindingTest, AResubscriptionLeavesNoSlotForAStranger)
{
    const QString a = m_sim->connectPhone(phoneA);
    const QString b = m_sim->connectPhone(phoneB);
    const QString c = m_sim->connectPhone(phoneC);
    const CentralRef centralA = subscribe(a);
    const CentralRef centralB = subscribe(b);
    ASSERT_TRUE(centralA && centralB);
    m_sim->unsubscribe(a);
    barrier();
    ASSERT_TRUE(subscribe(a));
    const CentralRef centralC = writes(c);
    barrier();

    reply("for C", centralC);
    replyTo("for A", audienceOf(centralA, {centralA, centralB}));
    replyTo("for B", audienceOf(centralB, {centralA, centralB}));
    const Frames atA = framesOnceThrough(a, "for A");
    const Frames atB = framesOnceThrough(b, "for B");
    EXPECT_FALSE(has(atA, "for C")) << ::testing::PrintToString(atA);
    EXPECT_FALSE(has(atB, "for C")) << ::testing::PrintToString(atB);
    EXPECT_EQ(bytesAt(c), 0u);
    EXPECT_EQ(subscribers().find(c.toStdString()), std::string::npos);
}

// Any other connected device (here a keyboard the computer uses) leaves
// the only phone's subscription reportable at once.
TEST_P(BindingTest, TheOnlyPhoneIsReportedBesideAKeyboard)
{
    const QString keys = keyboard();
    ASSERT_FALSE(keys.isEmpty());
    const QString device = m_sim->connectPhone(phoneA);
    barrier();
    const CentralRef central = subscribe(device);  // fails unless reported before any write
    ASSERT_TRUE(central);
    EXPECT_EQ(subscribers(), device.toStdString());
    reply("hello", central);
    EXPECT_EQ(framesOnceThrough(device, "hello"), Frames{"hello"});
}

// What any local process sees of a reply: nothing.
TEST_P(BindingTest, ABystanderOnTheBusReadsNoReply)
{
    Bystander bystander(m_bus->connect());
    barrier();
    const QString device = m_sim->connectPhone(phoneA);
    const CentralRef central = subscribe(device);
    ASSERT_TRUE(central);
    reply("secret card text", central);
    ASSERT_EQ(framesOnceThrough(device, "secret card text"), Frames{"secret card text"});
    bluezBarrier(m_bus->connect());  // a round trip on a third connection
    drainEvents();
    EXPECT_EQ(bystander.values, QList<Bytes>{});
}

// Two phones subscribed, a reply for each. On 5.82 each phone gets only
// its own. Before, bluetoothd notifies every subscribed device of every
// value: a value listed for one phone alone is refused while the other is
// subscribed, and one listed for both reaches both, whole and in order.
TEST_P(BindingTest, TwoPhonesReceiveWhatTheReleaseDelivers)
{
    const QString a = m_sim->connectPhone(phoneA);
    const QString b = m_sim->connectPhone(phoneB);
    const CentralRef centralA = subscribe(a);
    const CentralRef centralB = subscribe(b);
    ASSERT_TRUE(centralA && centralB);
    if (perDevice()) {
        ASSERT_EQ(m_manager->notificationReach(), NotificationReach::addressed);
        reply("for A", centralA);
        reply("for B", centralB);
        reply("end A", centralA);
        reply("end B", centralB);
        EXPECT_EQ(framesOnceThrough(a, "end A"), (Frames{"for A", "end A"}));
        EXPECT_EQ(framesOnceThrough(b, "end B"), (Frames{"for B", "end B"}));
        return;
    }
    ASSERT_EQ(m_manager->notificationReach(), NotificationReach::everySubscriber);
    EXPECT_FALSE(m_manager->updateValue(*Wire::frame("for A"), m_responseCharacteristic,
                                        {centralA}))
        << "B would hear it";
    replyTo("for both", {centralA, centralB});
    replyTo("end", {centralB, centralA});
    const Frames all{"for both", "end"};
    EXPECT_EQ(framesOnceThrough(a, "end"), all);
    EXPECT_EQ(framesOnceThrough(b, "end"), all);
}

// 5.82 closes a phone's socket when it unsubscribes: reported at once,
// while the other phone stays. Before, bluetoothd says nothing until the
// last subscriber goes, and the layer learns it at the disconnect.
TEST_P(BindingTest, AnUnsubscriptionIsReportedWhenTheReleaseShowsIt)
{
    const QString a = m_sim->connectPhone(phoneA);
    const QString b = m_sim->connectPhone(phoneB);
    ASSERT_TRUE(subscribe(a));
    ASSERT_TRUE(subscribe(b));
    const QString gone = u"unsubscribe "_s + a;
    m_sim->unsubscribe(a);
    if (perDevice()) {
        EXPECT_TRUE(waitUntil([&] { return m_delegate.log.contains(gone); }));
    }
    barrier();
    EXPECT_EQ(m_delegate.log.count(gone), perDevice() ? 1 : 0);
    EXPECT_EQ(subscribers(), (perDevice() ? b : a + u' ' + b).toStdString());

    m_sim->disconnect(a);
    ASSERT_TRUE(waitUntil([&] { return m_delegate.log.contains(gone); }));
    barrier();
    EXPECT_EQ(m_delegate.log.count(gone), 1);
    EXPECT_EQ(subscribers(), b.toStdString());
}

// The layer never writes an empty value (bluetoothd would stop reading
// that socket for good) nor a piece over what the phone takes in one
// notification: the bridge's 20-byte floor at MTU 23, or 600 bytes where
// an attribute holds 512, arrive whole in pieces bluetoothd need not cut.
TEST_P(BindingTest, ValuesStayWithinWhatANotificationCarries)
{
    struct Case {
        int mtu;
        qsizetype limit;  // min(MTU - 5, 512)
        qsizetype size;
    };
    for (const Case c : {Case{23, 18, 20}, Case{517, 512, 600}}) {
        SCOPED_TRACE(c.mtu);
        const QString device = m_sim->connectPhone(c.mtu == 23 ? phoneA : phoneB, c.mtu);
        const CentralRef central = subscribe(device);
        ASSERT_TRUE(central);
        EXPECT_EQ(central->maximumUpdateValueLength(), c.limit) << "known from the subscription on";

        EXPECT_TRUE(m_manager->updateValue({}, m_responseCharacteristic, {central}));
        const Bytes value = numbered(c.size);
        ASSERT_TRUE(m_manager->updateValue(value, m_responseCharacteristic, {central}));
        ASSERT_TRUE(waitUntil([&] { return bytesAt(device) >= quint64(c.size); }))
            << "an empty value stopped the reading";
        barrier();
        const QVariantMap got = m_sim->received(device);
        EXPECT_EQ(got.value(u"bytes"_s).toLongLong(), c.size);
        EXPECT_EQ(got.value(u"truncated"_s).toUInt(), 0u) << "bluetoothd had to cut";
        EXPECT_LE(got.value(u"largest"_s).toLongLong(), c.limit);
        EXPECT_EQ(got.value(u"notifications"_s).toLongLong(), (c.size + c.limit - 1) / c.limit)
            << "an empty notification went out";
        EXPECT_FALSE(logged(u"empty value on the notify socket"_s));
        m_sim->disconnect(device);
    }
}

// bluetoothd counts a subscription only once the app has answered its
// AcquireNotify. A second phone subscribes and, before the layer can
// answer, the first phone unsubscribes: on the signal path the count falls
// to zero and StopNotify comes, then the refused second phone's StartNotify.
// The first phone is gone, the second stays subscribed.
TEST_P(BindingTest, AnUnsubscriptionOvertakingAnotherPhonesAnswerKeepsThatPhone)
{
    const QString a = m_sim->connectPhone(phoneA);
    const QString b = m_sim->connectPhone(phoneB);
    ASSERT_TRUE(subscribe(a));
    // Both CCC writes reach bluetoothd before this thread, which runs the
    // layer, can answer anything.
    m_sim->atOnce().subscribe(b).unsubscribe(a).run();
    ASSERT_TRUE(waitUntil([&] { return m_delegate.log.contains(u"unsubscribe "_s + a); }))
        << m_delegate.log.join(u", "_s).toStdString();
    barrier();
    EXPECT_EQ(subscribers(), b.toStdString());

    reply("still here", writes(b));
    EXPECT_EQ(framesOnceThrough(b, "still here"), Frames{"still here"});
    EXPECT_EQ(bytesAt(a), 0u);
}

// A stranger's write that arrives while the subscriber's AcquireNotify is
// still unanswered binds nothing either.
TEST_P(BindingTest, AStrangerWritingBeforeTheSubscriptionIsAnsweredTakesNothing)
{
    const QString subscriber = m_sim->connectPhone(phoneA);
    const QString stranger = m_sim->connectPhone(phoneB);
    m_sim->atOnce().subscribe(subscriber).write(stranger, "ping").run();
    ASSERT_TRUE(waitUntil(
        [&] { return !m_delegate.subscriptions.isEmpty() && !m_delegate.writeBatches.isEmpty(); }));
    barrier();
    EXPECT_EQ(subscribers(), subscriber.toStdString());
    const CentralRef strangerCentral = m_delegate.writeBatches.last().first().central;
    ASSERT_EQ(strangerCentral->identifier(), stranger);
    reply("for the stranger", strangerCentral);
    reply("for the subscriber", m_delegate.subscriptions.first().central);
    EXPECT_EQ(framesOnceThrough(subscriber, "for the subscriber"), Frames{"for the subscriber"});
    EXPECT_EQ(bytesAt(stranger), 0u);
}

TEST_P(BindingTest, ABondedPhoneBackIsReportedAndServed)
{
    const CentralRef back = bondedPhoneBack(phoneA);
    ASSERT_TRUE(back);
    reply("welcome back", back);
    EXPECT_EQ(framesOnceThrough(back->identifier(), "welcome back"), Frames{"welcome back"});
}

// A staged adapter (its advertising manager announced in a signal of its
// own), plugged in or after a restart of bluetoothd, on each release: the
// manager ends powered on and publishes.
TEST_P(BindingTest, AStagedAdapterIsPickedUp)
{
    struct Case {
        const char *name;
        QStringList options;
        ManagerState before;  // once the first run has settled
        std::function<void(Simulator &)> arrive;
    };
    const Case cases[] = {
        {"plugged in",
         {u"--no-adapter"_s},
         ManagerState::unsupported,
         [](Simulator &sim) { sim.addAdapter(); }},
        {"bluetoothd restarts",
         {},
         ManagerState::poweredOn,
         [](Simulator &sim) {
             sim.vanish();
             sim.comeBack();
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        m_manager.reset();
        m_sim.reset();
        m_delegate = RecordingDelegate{};
        start(c.options
              + QStringList{u"--version"_s, QString::fromLatin1(GetParam().version),
                            u"--staged-adapter"_s});
        ASSERT_TRUE(waitUntil([&] { return m_delegate.states.last() == c.before; }));
        barrier();
        const auto before = m_delegate.states.size();
        c.arrive(*m_sim);
        ASSERT_TRUE(waitUntil([&] {
            return m_delegate.states.size() > before
                   && m_delegate.states.last() == ManagerState::poweredOn;
        })) << ::testing::PrintToString(m_delegate.states);
        publishAndAdvertise();
        EXPECT_EQ(m_sim->applications().size(), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Releases, BindingTest, ::testing::ValuesIn(releases),
                         [](const ::testing::TestParamInfo<Release> &info) {
                             std::string name = std::string("Bluez") + info.param.version;
                             std::replace(name.begin(), name.end(), '.', '_');
                             return name;
                         });

// Per-device sockets only (5.82 here).
class SocketTest : public BindingTest {};

// A phone whose socket is full: its values are refused, nothing of them
// taken, while the other phone's go on; one ready callback once bluetoothd
// reads again, and the whole frame arrives in order.
TEST_P(SocketTest, AFullSocketRefusesThatPhoneAloneAndTakesNothing)
{
    const QString a = m_sim->connectPhone(phoneA);
    const QString b = m_sim->connectPhone(phoneB);
    const CentralRef centralA = subscribe(a);
    const CentralRef centralB = subscribe(b);
    ASSERT_TRUE(centralA && centralB);
    barrier();
    ASSERT_TRUE(pauseReading(a, true));

    const Bytes payload = numbered(4000);
    const Bytes frame = *Wire::frame(payload);
    qsizetype offset = 0;
    ASSERT_FALSE(pump(frame, offset, centralA)) << "the socket never filled";
    EXPECT_FALSE(
        m_manager->updateValue(frame.mid(offset, 20), m_responseCharacteristic, {centralA}))
        << "still full within the same turn";
    reply("for B meanwhile", centralB);
    EXPECT_EQ(framesOnceThrough(b, "for B meanwhile"), Frames{"for B meanwhile"});
    EXPECT_EQ(m_sim->received(a).value(u"notifications"_s).toUInt(), 0u);
    drainEvents();
    EXPECT_EQ(m_delegate.readyCalls, 0) << "ready while still full";

    int refusals = 1;
    m_delegate.onReady = [&](PeripheralManager &) {
        if (!pump(frame, offset, centralA))
            ++refusals;
    };
    ASSERT_TRUE(pauseReading(a, false));
    ASSERT_TRUE(waitUntil([&] { return offset >= frame.size(); }, std::chrono::seconds(30)));
    barrier();
    EXPECT_EQ(m_delegate.readyCalls, refusals) << "one ready callback per refusal";
    const QList<QByteArray> atA = m_sim->waitFrames(a, 1, 10'000);
    ASSERT_EQ(atA.size(), 1);
    EXPECT_TRUE(atA.first() == payload) << "A's frame differs from what was sent";
    reply("end B", centralB);
    EXPECT_EQ(framesOnceThrough(b, "end B"), Frames{"end B"}) << "A's frame reached B";
}

// Many pieces in one call, as the bridge sends a reply: they go to the
// phone's socket in as few system calls as the kernel allows, stop at the
// first the socket cannot take (counted in whole pieces), and that refusal
// gets one ready callback; the frame arrives whole and in order.
TEST_P(SocketTest, ManyPiecesInOneCallStopAtTheFirstRefused)
{
    const QString a = m_sim->connectPhone(phoneA, 23);
    const CentralRef central = subscribe(a);
    ASSERT_TRUE(central);
    ASSERT_EQ(central->maximumUpdateValueLength(), 18);
    ASSERT_TRUE(pauseReading(a, true));
    const Bytes payload = numbered(20'000);
    const Bytes frame = *Wire::frame(payload);
    qsizetype offset = 0;
    int refusals = 0;
    const auto pump = [&] {
        const qsizetype taken =
            m_manager->updateValues(frame.mid(offset), 20, m_responseCharacteristic, {central});
        EXPECT_TRUE(taken % 20 == 0 || offset + taken == frame.size()) << taken;
        offset += taken;
        if (offset < frame.size())
            ++refusals;
    };
    pump();
    ASSERT_LT(offset, frame.size()) << "the paused socket took it all";
    drainEvents();
    EXPECT_EQ(m_delegate.readyCalls, 0) << "ready while still full";
    m_delegate.onReady = [&](PeripheralManager &) { pump(); };
    ASSERT_TRUE(pauseReading(a, false));
    ASSERT_TRUE(waitUntil([&] { return offset >= frame.size(); }, std::chrono::seconds(30)));
    barrier();
    EXPECT_EQ(m_delegate.readyCalls, refusals) << "one ready callback per refusal";
    const QList<QByteArray> atA = m_sim->waitFrames(a, 1, 10'000);
    ASSERT_EQ(atA.size(), 1);
    EXPECT_TRUE(atA.first() == payload);
    EXPECT_EQ(m_sim->received(a).value(u"truncated"_s).toUInt(), 0u);
}

// Refusals made before a ready callback is delivered share it, whichever
// socket drains first: the one that drains later owes nothing more.
TEST_P(SocketTest, RefusalsOnTwoSocketsShareOneReadyCallback)
{
    const QString a = m_sim->connectPhone(phoneA);
    const QString b = m_sim->connectPhone(phoneB);
    const CentralRef centralA = subscribe(a);
    const CentralRef centralB = subscribe(b);
    ASSERT_TRUE(centralA && centralB);
    ASSERT_TRUE(pauseReading(a, true));
    ASSERT_TRUE(pauseReading(b, true));
    const Bytes frame = *Wire::frame(numbered(4000));
    qsizetype offsetA = 0;
    qsizetype offsetB = 0;
    ASSERT_FALSE(pump(frame, offsetA, centralA));
    ASSERT_FALSE(pump(frame, offsetB, centralB));

    ASSERT_TRUE(pauseReading(a, false));
    ASSERT_TRUE(waitUntil([&] { return m_delegate.readyCalls > 0; }));
    ASSERT_TRUE(pauseReading(b, false));
    // Once bluetoothd has read all B's socket held, its writability has
    // been seen by the next turn of the event loop.
    ASSERT_TRUE(waitUntil([&] { return bytesAt(b) >= quint64(offsetB); }));
    barrier();
    EXPECT_EQ(m_delegate.readyCalls, 1) << "a second ready callback for refusals already paid";
}

// The bonded phone back has no socket: only a signal reaches it, and a
// signal reaches every subscribed phone. Once another phone subscribes,
// the returning phone's values must not reach that one.
TEST_P(SocketTest, ABondedPhoneBackWithoutASocketNeverReachesAnother)
{
    const CentralRef back = bondedPhoneBack(phoneA);
    ASSERT_TRUE(back);
    EXPECT_FALSE(holds(back->identifier())) << "bluetoothd gave the returning phone a socket";
    const QString other = m_sim->connectPhone(phoneB);
    const CentralRef centralB = subscribe(other);
    ASSERT_TRUE(centralB);
    m_manager->updateValue(*Wire::frame("not for B"), m_responseCharacteristic, {back});
    reply("for B", centralB);
    EXPECT_EQ(framesOnceThrough(other, "for B"), Frames{"for B"});
}

// A phone back at once after its link dropped mid-reply: its new
// connection gets none of what was left for the old one.
TEST_P(SocketTest, AFastReconnectReceivesNothingOfTheOldTail)
{
    const QString device = m_sim->connectPhone(phoneA);
    const CentralRef old = subscribe(device);
    ASSERT_TRUE(old);
    barrier();
    ASSERT_TRUE(pauseReading(device, true));
    const Bytes frame = *Wire::frame(numbered(4000));
    qsizetype offset = 0;
    ASSERT_FALSE(pump(frame, offset, old));

    m_sim->disconnect(device);
    ASSERT_EQ(m_sim->connectPhone(phoneA), device);
    const CentralRef fresh = subscribe(device);
    ASSERT_TRUE(fresh);
    ASSERT_NE(fresh, old) << "a new connection is a new Central";
    pump(frame, offset, old);  // the old tail, offered late: it reaches nobody
    reply("fresh", fresh);
    EXPECT_EQ(framesOnceThrough(device, "fresh"), Frames{"fresh"});
    EXPECT_EQ(m_sim->received(device).value(u"partial"_s).toUInt(), 0u);
}

// bluez#1452: when an unbonded phone leaves, bluetoothd closes the oldest
// socket of the characteristic, another phone's. That phone may lose its
// replies until it subscribes again, but nobody gets another's bytes.
TEST_P(SocketTest, ASocketClosedForAnotherPhoneMisdeliversNothing)
{
    const QString a = m_sim->connectPhone(phoneA);
    const QString b = m_sim->connectPhone(phoneB);
    const QString c = m_sim->connectPhone(phoneC);
    const CentralRef centralA = subscribe(a);  // the oldest socket
    const CentralRef centralB = subscribe(b);
    ASSERT_TRUE(subscribe(c));
    ASSERT_TRUE(centralA && centralB);
    barrier();
    m_sim->disconnect(c);
    ASSERT_TRUE(waitUntil([&] { return m_delegate.log.contains(u"unsubscribe "_s + c); }));
    barrier();

    // A's values may be refused (it is away until it subscribes again) or
    // dropped; either way none may reach B.
    m_manager->updateValue(*Wire::frame("for A"), m_responseCharacteristic, {centralA});
    reply("for B", centralB);
    const Frames atB = framesOnceThrough(b, "for B");
    EXPECT_EQ(atB, Frames{"for B"});
    m_manager->updateValue(*Wire::frame("end A"), m_responseCharacteristic, {centralA});
    reply("end B", centralB);
    EXPECT_EQ(framesOnceThrough(b, "end B"), Frames{"end B"});
    const QList<QByteArray> atA = m_sim->frames(a);
    for (const QByteArray &frame : atA)
        EXPECT_TRUE(frame == "for A" || frame == "end A") << frame.constData();
    EXPECT_EQ(m_sim->received(a).value(u"partial"_s).toUInt(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Releases, SocketTest, ::testing::Values(Release{"5.82", true}),
                         [](const ::testing::TestParamInfo<Release> &info) {
                             std::string name = std::string("Bluez") + info.param.version;
                             std::replace(name.begin(), name.end(), '.', '_');
                             return name;
                         });

}  // namespace
}  // namespace velloro::testkit

#include "binding_test.moc"
