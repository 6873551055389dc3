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

}  // namespace
}  // namespace velloro::testkit
