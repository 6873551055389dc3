#include "tests/platform_bluez/sim_fixture.h"

namespace velloro::testkit {
namespace {

using State = ManagerState;

class StateTest : public SimFixture {
protected:
    // Waits for the state reports to reach `count`, then checks them all.
    void expectStates(const QList<State> &expected)
    {
        waitUntil([&] { return delegate.states.size() >= expected.size(); });
        barrier();  // any extra (duplicate) report has arrived by now
        EXPECT_EQ(delegate.states, expected);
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
    sim->setPowered(true);
    ASSERT_TRUE(waitUntil([&] { return delegate.states.size() == 2; }));
    expectStates({State::poweredOff, State::poweredOn});
    sim->setPowered(true);  // no change: no report
    sim->setPowered(false);
    expectStates({State::poweredOff, State::poweredOn, State::poweredOff});
}

TEST_F(StateTest, AdapterAppearingLaterIsPickedUpAndItsRemovalIsUnsupported)
{
    start({QStringLiteral("--no-adapter")});
    sim->addAdapter();
    ASSERT_TRUE(waitUntil([&] { return delegate.states.size() == 2; }));
    publishAndAdvertise();
    // Removal releases our advertisement first; that is no advertising failure.
    sim->removeAdapter();
    expectStates({State::unsupported, State::poweredOn, State::unsupported});
    EXPECT_EQ(delegate.advertisingAnswers.size(), 1);
    EXPECT_EQ(delegate.serviceAnswers.size(), 1);
}

TEST_F(StateTest, DaemonLeavingIsResettingAndItsReturnIsPickedUp)
{
    start();
    publishAndAdvertise();
    sim->vanish();  // releases our advertisement on its way out
    ASSERT_TRUE(waitUntil([&] { return delegate.states.size() == 2; }));
    sim->comeBack();
    expectStates({State::poweredOn, State::resetting, State::poweredOn});
    EXPECT_EQ(delegate.advertisingAnswers.size(), 1) << "no failure reported for the release";
    publishAndAdvertise();  // the returned daemon takes everything afresh
    EXPECT_EQ(sim->applications().size(), 1);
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
    ASSERT_TRUE(waitUntil([&] { return !delegate.states.isEmpty(); }));
    sim = std::make_unique<Simulator>(*bus);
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
    BluezPeripheralManager another(bus->connect(), second);
    EXPECT_TRUE(second.states.isEmpty());
    EXPECT_EQ(another.state(), State::unknown);
    ASSERT_TRUE(waitUntil([&] { return !second.states.isEmpty(); }));
    EXPECT_EQ(another.state(), State::poweredOn);
}

TEST_F(StateTest, LeavingPoweredOnWithdrawsAndPoweringOnAgainPublishesAfresh)
{
    start();
    publishAndAdvertise();
    ASSERT_EQ(sim->applications().size(), 1);
    sim->setPowered(false);
    ASSERT_TRUE(waitUntil([&] { return delegate.states.last() == State::poweredOff; }));
    EXPECT_TRUE(waitUntil([&] { return sim->applications().isEmpty(); }));
    sim->setPowered(true);
    ASSERT_TRUE(waitUntil([&] { return delegate.states.last() == State::poweredOn; }));
    publishAndAdvertise();  // fails on AlreadyExists if anything lingered
    EXPECT_EQ(sim->applications().size(), 1);
    EXPECT_EQ(sim->advertising().value(QStringLiteral("local_name")).toString(), QStringLiteral("Velloro Mac"));
}

TEST_F(StateTest, OperationsBelowPoweredOnAnswerWithAnError)
{
    start({QStringLiteral("--unpowered")});
    auto service = std::make_shared<MutableService>();
    manager->addService(service);
    manager->startAdvertising({});
    ASSERT_TRUE(waitUntil([&] {
        return !delegate.serviceAnswers.isEmpty() && !delegate.advertisingAnswers.isEmpty();
    }));
    ASSERT_TRUE(delegate.serviceAnswers[0].has_value());
    ASSERT_TRUE(delegate.advertisingAnswers[0].has_value());
    EXPECT_EQ(delegate.serviceAnswers[0]->name, QStringLiteral("org.bluez.Error.NotReady"));
    EXPECT_TRUE(sim->applications().isEmpty());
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

void PrintTo(const StagedArrival &arrival, std::ostream *os) { *os << arrival.name; }

class StagedArrivalTest : public StateTest, public ::testing::WithParamInterface<StagedArrival> {};

TEST_P(StagedArrivalTest, AdvertisingManagerAnnouncedLaterIsPickedUp)
{
    const StagedArrival &arrival = GetParam();
    start(arrival.options + QStringList{QStringLiteral("--staged-adapter")});
    // The first run's look-up may or may not have met the whole adapter.
    ASSERT_TRUE(waitUntil([&] { return delegate.states.last() == arrival.before; }));
    const auto reported = delegate.states.size();
    arrival.arrive(*sim);
    EXPECT_TRUE(waitUntil([&] {
        return delegate.states.size() > reported && delegate.states.last() == State::poweredOn;
    })) << "reports " << ::testing::PrintToString(delegate.states.mid(reported));
    barrier();
    QList<State> after = delegate.states.mid(reported);
    if (after.size() > 1 && after[1] == State::unsupported && after[0] == State::resetting)
        after.removeAt(1);
    EXPECT_EQ(after, arrival.reports);
    publishAndAdvertise();
    EXPECT_EQ(sim->applications().size(), 1);
    EXPECT_EQ(sim->advertisements().size(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Arrivals, StagedArrivalTest,
    ::testing::Values(
        StagedArrival{"AdapterPluggedIn", {QStringLiteral("--no-adapter")},
                      [](Simulator &sim) { sim.addAdapter(); }, State::unsupported,
                      {State::poweredOn}},
        StagedArrival{"DaemonRestart", {},
                      [](Simulator &sim) {
                          sim.vanish();
                          sim.comeBack();
                      },
                      State::poweredOn, {State::resetting, State::poweredOn}}),
    [](const ::testing::TestParamInfo<StagedArrival> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velloro::testkit
