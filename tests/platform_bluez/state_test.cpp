#include <algorithm>
#include <functional>
#include <string>

#include "peripheral/bridge_service.h"
#include "tests/platform_bluez/sim_fixture.h"

namespace velloro::testkit {
namespace {

using State = ManagerState;

class StateTest : public SimFixture {
protected:
    // Waits for the state reports to reach `count`, then checks them all.
    void expectStates(const QList<State> &expected)
    {
        waitUntil([&] { return m_delegate.states.size() >= expected.size(); });
        barrier();  // any extra (duplicate) report has arrived by now
        EXPECT_EQ(m_delegate.states, expected);
    }
};

TEST_F(StateTest, FirstReportFollowsTheAdapterPower)
{
    start();
    expectStates({State::poweredOn});
}

TEST_F(StateTest, PowerChangesAreReportedOnceEach)
{
    start({QStringLiteral("--unpowered")});
    m_sim->setPowered(true);
    ASSERT_TRUE(waitUntil([&] { return m_delegate.states.size() == 2; }));
    expectStates({State::poweredOff, State::poweredOn});
    m_sim->setPowered(true);  // no change: no report
    m_sim->setPowered(false);
    expectStates({State::poweredOff, State::poweredOn, State::poweredOff});
}

TEST_F(StateTest, AdapterAppearingLaterIsPickedUpAndItsRemovalEndsUnsupported)
{
    start({QStringLiteral("--no-adapter")});
    m_sim->addAdapter();
    ASSERT_TRUE(waitUntil([&] { return m_delegate.states.size() == 2; }));
    publishAndAdvertise();
    // Removal releases our advertisement first; that is no advertising failure.
    m_sim->removeAdapter();
    expectStates({State::unsupported, State::poweredOn, State::resetting, State::unsupported});
    EXPECT_EQ(m_delegate.advertisingAnswers.size(), 1);
    EXPECT_EQ(m_delegate.serviceAnswers.size(), 1);
}

// The adapter in use goes while another one stays (a USB dongle pulled
// beside the built-in controller): bluetoothd takes our registrations with
// it, so the state passes through resetting for the logic to publish again,
// and the layer serves on the adapter that remains.
TEST_F(StateTest, LosingTheAdapterInUseWhileAnotherStaysPublishesOnTheOther)
{
    start();
    m_sim->addAdapter(QStringLiteral("hci1"));
    publishAndAdvertise();
    ASSERT_EQ(m_sim->applications().value(0).value(QStringLiteral("adapter")),
              QStringLiteral("hci0"));
    m_sim->removeAdapter(QStringLiteral("hci0"));
    expectStates({State::poweredOn, State::resetting, State::poweredOn});
    publishAndAdvertise();
    ASSERT_EQ(m_sim->applications().size(), 1);
    EXPECT_EQ(m_sim->applications().first().value(QStringLiteral("adapter")),
              QStringLiteral("hci1"));
    const QString phone = m_sim->connectPhone(QStringLiteral("4C:57:CA:00:00:01"));
    ASSERT_TRUE(phone.startsWith(QStringLiteral("/org/bluez/hci1/")));
    m_sim->subscribe(phone);
    ASSERT_TRUE(waitUntil([&] { return !m_delegate.subscriptions.isEmpty(); }));
    EXPECT_EQ(m_delegate.subscriptions.last().central->identifier(), phone);
}

// bluetoothd registers its adapters one at a time as it starts, hci0 last,
// so a look-up may meet only another one; here the adapter that sorts first
// is unplugged and comes back. While the adapter in use is off
// it gives way to one that sorts before it, as a look-up then would choose;
// while it is on it stays.
class SecondAdapterTest : public StateTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SecondAdapterTest, AnAdapterSortingFirstTakesThePlaceOfTheOneInUseOnlyWhileThatIsOff)
{
    const bool secondOn = GetParam();
    start();
    m_sim->addAdapter(QStringLiteral("hci1"));
    m_sim->setPowered(QStringLiteral("hci1"), secondOn);
    m_sim->removeAdapter(QStringLiteral("hci0"));
    const State second = secondOn ? State::poweredOn : State::poweredOff;
    expectStates({State::poweredOn, State::resetting, second});
    m_sim->addAdapter(QStringLiteral("hci0"));
    if (secondOn)
        expectStates({State::poweredOn, State::resetting, second});
    else
        expectStates({State::poweredOn, State::resetting, second, State::resetting,
                      State::poweredOn});
    publishAndAdvertise();
    ASSERT_EQ(m_sim->applications().size(), 1);
    EXPECT_EQ(m_sim->applications().first().value(QStringLiteral("adapter")),
              secondOn ? QStringLiteral("hci1") : QStringLiteral("hci0"));
}

INSTANTIATE_TEST_SUITE_P(InUse, SecondAdapterTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "On" : "Off";
                         });

TEST_F(StateTest, DaemonLeavingIsResettingAndItsReturnIsPickedUp)
{
    start();
    publishAndAdvertise();
    m_sim->vanish();  // releases our advertisement on its way out
    ASSERT_TRUE(waitUntil([&] { return m_delegate.states.size() == 2; }));
    m_sim->comeBack();
    expectStates({State::poweredOn, State::resetting, State::poweredOn});
    EXPECT_EQ(m_delegate.advertisingAnswers.size(), 1) << "no failure reported for the release";
    publishAndAdvertise();  // the returned daemon takes everything afresh
    EXPECT_EQ(m_sim->applications().size(), 1);
}

// Records state reports in the same log as the other callbacks.
class OrderingDelegate : public RecordingDelegate {
public:
    void peripheralManagerDidUpdateState(PeripheralManager &manager) override
    {
        RecordingDelegate::peripheralManagerDidUpdateState(manager);
        log.append(QStringLiteral("state %1").arg(int(manager.state())));
    }
};

// Every connection ends with the radio, the adapter or bluetoothd: each
// central a callback named is reported gone once, after its
// unsubscription if any, and before the state that follows; a device no
// callback named (a keyboard) is not.
TEST(ConnectionsEndTest, BeforeTheStateThatFollowsAndOnlyForNamedCentrals)
{
    struct Case {
        const char *name;
        std::function<void(Simulator &)> takeAway;
    };
    const Case cases[] = {
        {"powered off", [](Simulator &sim) { sim.setPowered(false); }},
        {"bluetoothd gone", [](Simulator &sim) { sim.vanish(); }},
        {"adapter removed", [](Simulator &sim) { sim.removeAdapter(); }},
    };
    for (const char *version : {"5.66", "5.82"}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(version) + ", " + c.name);
            PrivateBus bus;
            Simulator sim(bus, {QStringLiteral("--version"), QString::fromLatin1(version)});
            OrderingDelegate delegate;
            QDBusConnection managerBus = bus.connect();
            BluezPeripheralManager manager(managerBus, delegate);
            ASSERT_TRUE(waitUntil([&] { return delegate.states.size() == 1; }));
            const BridgeService service = makeBridgeService();
            manager.addService(service.service);
            manager.startAdvertising({{service.service->uuid}, QStringLiteral("x")});
            ASSERT_TRUE(waitUntil([&] { return !delegate.advertisingAnswers.isEmpty(); }));
            const QString keyboard = sim.connectKeyboard(QStringLiteral("C8:3F:26:00:00:09"));
            const QString phone = sim.connectPhone(QStringLiteral("4C:57:CA:00:00:01"));
            const QString writer = sim.connectPhone(QStringLiteral("4C:57:CA:00:00:02"));
            sim.subscribe(phone);
            EXPECT_EQ(sim.write(writer, "hello"), QString());
            ASSERT_TRUE(waitUntil([&] { return delegate.log.size() == 3; }));
            bluezBarrier(managerBus);
            delegate.log.clear();

            c.takeAway(sim);
            ASSERT_TRUE(waitUntil([&] { return delegate.states.size() > 1; }));
            bluezBarrier(managerBus);
            QStringList log = delegate.log;
            log.removeAll(QStringLiteral("unsubscribe ") + phone);  // may come first
            const auto state = std::find_if(log.cbegin(), log.cend(), [](const QString &line) {
                return line.startsWith(QStringLiteral("state "));
            });
            const QStringList before(log.cbegin(), state);
            const QStringList after(state, log.cend());
            const QString seen = delegate.log.join(u", ");
            EXPECT_EQ(before.size(), 2) << seen.toStdString();
            EXPECT_TRUE(before.contains(QStringLiteral("disconnect ") + phone)) << seen.toStdString();
            EXPECT_TRUE(before.contains(QStringLiteral("disconnect ") + writer)) << seen.toStdString();
            EXPECT_TRUE(std::all_of(after.cbegin(), after.cend(), [](const QString &line) {
                return line.startsWith(QStringLiteral("state "));
            })) << seen.toStdString();
            EXPECT_FALSE(seen.contains(keyboard));
        }
    }
}

TEST_F(StateTest, NoDaemonOnTheBusIsUnsupported)
{
    createManager();
    expectStates({State::unsupported});
}

TEST(StateWithoutBusTest, NoSystemBusIsUnsupported)
{
    RecordingDelegate delegate;
    BluezPeripheralManager manager(QDBusConnection(QStringLiteral("never connected")), delegate);
    ASSERT_TRUE(waitUntil([&] { return !delegate.states.isEmpty(); }));
    EXPECT_EQ(delegate.states, QList<State>{State::unsupported});
}

TEST_F(StateTest, DaemonStartingLaterIsPickedUp)
{
    createManager();
    ASSERT_TRUE(waitUntil([&] { return !m_delegate.states.isEmpty(); }));
    m_sim = std::make_unique<Simulator>(*m_bus);
    expectStates({State::unsupported, State::poweredOn});
}

TEST(StateWithPolicyTest, RefusedByTheBusPolicyIsUnauthorized)
{
    PrivateBus bus(QStringLiteral("<deny send_destination=\"org.bluez\"/>"));
    Simulator sim(bus);
    RecordingDelegate delegate;
    BluezPeripheralManager manager(bus.connect(), delegate);
    ASSERT_TRUE(waitUntil([&] { return !delegate.states.isEmpty(); }));
    EXPECT_EQ(delegate.states, QList<State>{State::unauthorized});
}

TEST_F(StateTest, NoCallbackArrivesInsideTheConstructor)
{
    start();
    // The recording delegate saw the first report only from the event loop:
    // a fresh manager has reported nothing when its constructor returns.
    RecordingDelegate second;
    BluezPeripheralManager another(m_bus->connect(), second);
    EXPECT_TRUE(second.states.isEmpty());
    EXPECT_EQ(another.state(), State::unknown);
    ASSERT_TRUE(waitUntil([&] { return !second.states.isEmpty(); }));
    EXPECT_EQ(another.state(), State::poweredOn);
}

TEST_F(StateTest, LeavingPoweredOnWithdrawsAndPoweringOnAgainPublishesAfresh)
{
    start();
    publishAndAdvertise();
    ASSERT_EQ(m_sim->applications().size(), 1);
    m_sim->setPowered(false);
    ASSERT_TRUE(waitUntil([&] { return m_delegate.states.last() == State::poweredOff; }));
    EXPECT_TRUE(waitUntil([&] { return m_sim->applications().isEmpty(); }));
    m_sim->setPowered(true);
    ASSERT_TRUE(waitUntil([&] { return m_delegate.states.last() == State::poweredOn; }));
    publishAndAdvertise();  // fails on AlreadyExists if anything lingered
    EXPECT_EQ(m_sim->applications().size(), 1);
    EXPECT_EQ(m_sim->advertising().value(QStringLiteral("local_name")).toString(),
              QStringLiteral("Velloro Mac"));
}

TEST_F(StateTest, OperationsBelowPoweredOnAnswerWithAnError)
{
    start({QStringLiteral("--unpowered")});
    auto service = std::make_shared<MutableService>();
    m_manager->addService(service);
    m_manager->startAdvertising({});
    ASSERT_TRUE(waitUntil([&] {
        return !m_delegate.serviceAnswers.isEmpty() && !m_delegate.advertisingAnswers.isEmpty();
    }));
    ASSERT_TRUE(m_delegate.serviceAnswers[0].has_value());
    ASSERT_TRUE(m_delegate.advertisingAnswers[0].has_value());
    EXPECT_EQ(m_delegate.serviceAnswers[0]->name, QStringLiteral("org.bluez.Error.NotReady"));
    EXPECT_TRUE(m_sim->applications().isEmpty());
}

// bluetoothd registers an adapter's LEAdvertisingManager1 only once the
// controller has told it its advertising features, in an InterfacesAdded of
// its own. The staged simulator answers a look-up made in between without
// it, as bluetoothd does when the look-up wins that race. However the
// adapter arrives, the manager ends powered on and publishes.
struct StagedArrival {
    const char *name;
    QStringList options;
    void (*arrive)(Simulator &sim);
    ManagerState before;  // the state before the adapter arrives
    // The reports from its arrival on; a look-up that read the adapter
    // without its manager may add `unsupported` after `resetting`.
    QList<ManagerState> reports;
};

void PrintTo(const StagedArrival &arrival, std::ostream *os)
{
    *os << arrival.name;
}

class StagedArrivalTest : public StateTest, public ::testing::WithParamInterface<StagedArrival> {};

TEST_P(StagedArrivalTest, AdvertisingManagerAnnouncedLaterIsPickedUp)
{
    const StagedArrival &arrival = GetParam();
    start(arrival.options + QStringList{QStringLiteral("--staged-adapter")});
    // The first run's look-up may or may not have met the whole adapter.
    ASSERT_TRUE(waitUntil([&] { return m_delegate.states.last() == arrival.before; }));
    const auto reported = m_delegate.states.size();
    arrival.arrive(*m_sim);
    EXPECT_TRUE(waitUntil([&] {
        return m_delegate.states.size() > reported && m_delegate.states.last() == State::poweredOn;
    })) << "reports "
        << ::testing::PrintToString(m_delegate.states.mid(reported));
    barrier();
    QList<State> after = m_delegate.states.mid(reported);
    if (after.size() > 1 && after[1] == State::unsupported && after[0] == State::resetting)
        after.removeAt(1);
    EXPECT_EQ(after, arrival.reports);
    publishAndAdvertise();
    EXPECT_EQ(m_sim->applications().size(), 1);
    EXPECT_EQ(m_sim->advertisements().size(), 1);
}

INSTANTIATE_TEST_SUITE_P(Arrivals, StagedArrivalTest,
                         ::testing::Values(StagedArrival{"AdapterPluggedIn",
                                                         {QStringLiteral("--no-adapter")},
                                                         [](Simulator &sim) { sim.addAdapter(); },
                                                         State::unsupported,
                                                         {State::poweredOn}},
                                           StagedArrival{"DaemonRestart",
                                                         {},
                                                         [](Simulator &sim) {
                                                             sim.vanish();
                                                             sim.comeBack();
                                                         },
                                                         State::poweredOn,
                                                         {State::resetting, State::poweredOn}}),
                         [](const ::testing::TestParamInfo<StagedArrival> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace velloro::testkit
