#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "peripheral/bridge_service.h"
#include "tests/peripheral_contract/harness.h"
#include "tests/support/events.h"
#include "tests/support/qt_printers.h"
#include "wire/wire.h"

namespace velloro::testkit {
namespace {

using namespace Qt::StringLiterals;

// The bluetoothd versions the simulator plays; each runs the whole suite.
const char *const simulatedBluetoothd[] = {"5.66"};

struct Implementation {
    std::string name;
    std::function<std::unique_ptr<Harness>()> make;
};

void PrintTo(const Implementation &implementation, std::ostream *out)
{
    *out << implementation.name;
}

std::vector<Implementation> implementations()
{
    std::vector<Implementation> all{{"Fake", &makeFakeHarness}};
    for (const char *version : simulatedBluetoothd) {
        std::string name = std::string("Bluez") + version;
        std::replace(name.begin(), name.end(), '.', '_');
        all.push_back({name, [version] { return makeBluezHarness(QString::fromLatin1(version)); }});
    }
    return all;
}

Bytes numbered(qsizetype count)
{
    Bytes bytes(count, Qt::Uninitialized);
    for (qsizetype i = 0; i < count; ++i)
        bytes[i] = char(i % 251);  // a lost, doubled or swapped chunk shows
    return bytes;
}

// Every case runs against each implementation through its harness. Every
// call into the manager, the factory included, goes through op() or an
// OperationScope, so each case also checks that no callback comes from
// inside one.
class PeripheralContract : public ::testing::TestWithParam<Implementation> {
protected:
    void SetUp() override
    {
        harness = GetParam().make();
        {
            OperationScope inside(delegate);
            manager = harness->create(delegate);
        }
        ASSERT_TRUE(waitUntil([&] { return !delegate.states.isEmpty(); }));
        ASSERT_EQ(delegate.states.first(), ManagerState::poweredOn);
    }

    void TearDown() override
    {
        delegate.onWrites = nullptr;
        delegate.onReady = nullptr;
        if (manager)
            harness->settle();
        EXPECT_EQ(delegate.callbacksInsideOperations, QStringList{});
        manager.reset();
        harness.reset();
    }

    template <typename Operation>
    decltype(auto) op(Operation &&operation)
    {
        OperationScope inside(delegate);
        return operation(*manager);
    }

    // Publishes a fresh bridge service and advertises it; both succeed.
    void publish()
    {
        published = makeBridgeService();
        const auto services = delegate.answeredServices.size();
        const auto adverts = delegate.advertisingAnswers.size();
        op([&](PeripheralManager &m) {
            m.removeAllServices();
            m.addService(published.service);
        });
        ASSERT_TRUE(waitUntil([&] { return delegate.answeredServices.size() > services; }));
        ASSERT_EQ(delegate.answeredServices.last(), published.service);
        ASSERT_FALSE(delegate.serviceAnswers.last().has_value());
        op([&](PeripheralManager &m) {
            m.startAdvertising(makeBridgeAdvertisement(u"Velloro"_s));
        });
        ASSERT_TRUE(waitUntil([&] { return delegate.advertisingAnswers.size() > adverts; }));
        ASSERT_FALSE(delegate.advertisingAnswers.last().has_value());
    }

    // Connects a phone and subscribes it; its Central as reported.
    CentralRef subscribedPhone(const QString &address, QString &phone)
    {
        phone = harness->connectPhone(address);
        const auto reports = delegate.subscriptions.size();
        harness->subscribe(phone);
        if (!waitUntil([&] { return delegate.subscriptions.size() > reports; })) {
            ADD_FAILURE() << "no subscription reported";
            return {};
        }
        const auto &report = delegate.subscriptions.last();
        EXPECT_TRUE(report.subscribed);
        EXPECT_EQ(report.central->identifier(), harness->identifierOf(phone));
        EXPECT_EQ(report.characteristic, published.response);
        return report.central;
    }

    std::unique_ptr<Harness> harness;
    ContractDelegate delegate;  // outlives the manager
    std::unique_ptr<PeripheralManager> manager;
    BridgeService published;
};

TEST_P(PeripheralContract, CallbacksComeOnlyFromTheEventLoop)
{
    // The factory's part is checked in SetUp; here every kind of operation
    // back to back, with answers owed to some of them.
    publish();
    QString phone;
    const CentralRef central = subscribedPhone(u"4C:57:CA:00:00:01"_s, phone);
    ASSERT_TRUE(central);
    const BridgeService next = makeBridgeService();
    const auto adverts = delegate.advertisingAnswers.size();
    {
        OperationScope inside(delegate);
        manager->startAdvertising(makeBridgeAdvertisement(u"Neu"_s));
        manager->updateValue(*Wire::frame("x"), published.response, {central});
        AttRequest unknown;  // opened no batch
        unknown.central = central;
        unknown.characteristic = published.request;
        unknown.id = 424242;
        manager->respondToRequest(unknown, AttResult::success);
        manager->removeAllServices();
        manager->addService(next.service);
        EXPECT_EQ(delegate.readyCalls, 0);
    }
    ASSERT_TRUE(waitUntil([&] {
        return !delegate.answeredServices.isEmpty()
               && delegate.answeredServices.last() == next.service
               && delegate.advertisingAnswers.size() > adverts;
    }));
}

// The bridge's request characteristic also takes write-without-response,
// which BlueZ acknowledges by itself; a second service offers a
// characteristic that takes only writes that wait for their answer.
TEST_P(PeripheralContract, EachWriteBatchIsAnsweredOnceThroughItsFirstRequest)
{
    struct Answer {
        bool throughFirstRequest;  // else through a request that opened no batch
        AttResult result;
    };
    struct Case {
        const char *name;
        bool acknowledgedByThePlatform;  // the bridge's request characteristic
        QList<Answer> answers;
        QString phoneGets;
    };
    const Case cases[] = {
        {"the first answer stands",
         false,
         {{true, AttResult::writeNotPermitted}, {true, AttResult::success}},
         u"0x03"_s},
        {"a second answer changes nothing",
         false,
         {{true, AttResult::success}, {true, AttResult::unlikelyError}},
         u""_s},
        {"an answer through a request that opened no batch is a no-op",
         false,
         {{false, AttResult::invalidAttributeValueLength}, {true, AttResult::success}},
         u""_s},
        {"a write the platform acknowledged takes no answer",
         true,
         {{true, AttResult::writeNotPermitted}},
         u""_s},
    };
    publish();
    const auto answered = std::make_shared<MutableCharacteristic>(
        MutableCharacteristic{.uuid = QUuid(u"5e4a0001-1c2b-4d3e-8f90-a1b2c3d4e5f6"_s),
                              .properties = CharacteristicProperty::write,
                              .value = std::nullopt,
                              .permissions = AttributePermission::writeable});
    const auto answers = std::make_shared<MutableService>(
        MutableService{.uuid = QUuid(u"5e4a0000-1c2b-4d3e-8f90-a1b2c3d4e5f6"_s),
                       .primary = true,
                       .characteristics = {answered}});
    op([&](PeripheralManager &m) { m.addService(answers); });
    ASSERT_TRUE(waitUntil([&] { return delegate.answeredServices.contains(answers); }));
    ASSERT_FALSE(delegate.serviceAnswers.last().has_value());

    const QString phone = harness->connectPhone(u"4C:57:CA:00:00:01"_s);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const CharacteristicRef written =
            c.acknowledgedByThePlatform ? published.request : answered;
        const auto batches = delegate.writeBatches.size();
        delegate.onWrites = [&](PeripheralManager &manager, const QList<AttRequest> &requests) {
            ASSERT_FALSE(requests.isEmpty());
            AttRequest stranger = requests.first();
            stranger.id += 1'000'000;
            OperationScope inside(delegate);
            for (const Answer &answer : c.answers)
                manager.respondToRequest(answer.throughFirstRequest ? requests.first() : stranger,
                                         answer.result);
        };
        const Bytes value = c.name;
        EXPECT_EQ(harness->write(phone, written, value), c.phoneGets);
        harness->settle();
        ASSERT_EQ(delegate.writeBatches.size(), batches + 1) << "one write, one batch";
        const QList<AttRequest> &batch = delegate.writeBatches.last();
        ASSERT_EQ(batch.size(), 1);
        EXPECT_EQ(batch.first().central->identifier(), harness->identifierOf(phone));
        EXPECT_EQ(batch.first().characteristic, written);
        EXPECT_EQ(batch.first().value, value);
    }
}

TEST_P(PeripheralContract, BelowPoweredOnPublishingFailsAndLeavingItWithdraws)
{
    publish();
    const BridgeService before = published;
    harness->setPowered(false);
    ASSERT_TRUE(waitUntil([&] { return delegate.states.last() == ManagerState::poweredOff; }));
    // Withdrawn with the power: nobody can receive a value for it.
    EXPECT_TRUE(op([&](PeripheralManager &m) {
        return m.updateValue(*Wire::frame("gone"), before.response, {});
    }));

    const auto services = delegate.serviceAnswers.size();
    const auto adverts = delegate.advertisingAnswers.size();
    const BridgeService refused = makeBridgeService();
    op([&](PeripheralManager &m) {
        m.addService(refused.service);
        m.startAdvertising(makeBridgeAdvertisement(u"Velloro"_s));
    });
    ASSERT_TRUE(waitUntil([&] {
        return delegate.serviceAnswers.size() > services
               && delegate.advertisingAnswers.size() > adverts;
    }));
    harness->settle();
    ASSERT_EQ(delegate.serviceAnswers.size(), services + 1);
    ASSERT_EQ(delegate.advertisingAnswers.size(), adverts + 1);
    EXPECT_EQ(delegate.answeredServices.last(), refused.service);
    EXPECT_TRUE(delegate.serviceAnswers.last().has_value()) << "published while off";
    EXPECT_TRUE(delegate.advertisingAnswers.last().has_value()) << "advertising while off";

    harness->setPowered(true);
    ASSERT_TRUE(waitUntil([&] { return delegate.states.last() == ManagerState::poweredOn; }));
    publish();  // from scratch, and it succeeds
}

TEST_P(PeripheralContract, AWithdrawnServiceOrAReplacedAdvertisementGetsNoAnswer)
{
    publish();
    const auto services = delegate.answeredServices.size();
    const auto adverts = delegate.advertisingAnswers.size();
    const BridgeService withdrawn = makeBridgeService();
    const BridgeService kept = makeBridgeService();
    {
        OperationScope inside(delegate);
        manager->removeAllServices();
        manager->addService(withdrawn.service);
        manager->removeAllServices();
        manager->addService(kept.service);
        manager->startAdvertising(makeBridgeAdvertisement(u"Erste"_s));
        manager->startAdvertising(makeBridgeAdvertisement(u"Zweite"_s));
    }
    ASSERT_TRUE(waitUntil([&] {
        return delegate.answeredServices.contains(kept.service)
               && delegate.advertisingAnswers.size() > adverts;
    }));
    harness->settle();
    EXPECT_EQ(delegate.answeredServices.mid(services), QList<ServiceRef>{kept.service});
    EXPECT_FALSE(delegate.serviceAnswers.last().has_value());
    ASSERT_EQ(delegate.advertisingAnswers.size(), adverts + 1) << "one answer for the latest data";
    EXPECT_FALSE(delegate.advertisingAnswers.last().has_value());
    EXPECT_TRUE(op([&](PeripheralManager &m) {
        return m.updateValue(*Wire::frame("gone"), withdrawn.response, {});
    })) << "a withdrawn characteristic takes values and drops them";
}

// A frame sent the way the bridge sends it: 20-byte chunks until one is
// refused, going on from the refused one after each ready callback. A
// refused chunk that was taken all the same would show as doubled bytes.
TEST_P(PeripheralContract, ARefusedValueIsNotTakenAndGetsExactlyOneReadyCallback)
{
    publish();
    QString phone;
    const CentralRef central = subscribedPhone(u"4C:57:CA:00:00:01"_s, phone);
    ASSERT_TRUE(central);
    const Bytes payload = numbered(4000);
    const Bytes frame = *Wire::frame(payload);
    qsizetype offset = 0;
    int refusalRuns = 0;  // refusals with no ready callback between them count once
    bool awaitingReady = false;
    const auto offerNext = [&] {
        return op([&](PeripheralManager &m) {
            return m.updateValue(frame.mid(offset, 20), published.response, {central});
        });
    };
    const auto pump = [&] {
        while (offset < frame.size()) {
            if (!offerNext()) {
                refusalRuns += awaitingReady ? 0 : 1;
                awaitingReady = true;
                return;
            }
            offset += 20;
        }
    };

    harness->fillSoon();
    pump();
    ASSERT_LT(offset, frame.size()) << "the queue never filled";
    EXPECT_FALSE(offerNext()) << "full within the same turn";
    harness->letDrain();
    ASSERT_TRUE(waitUntil([&] { return delegate.readyCalls > 0; }));
    harness->settle();
    EXPECT_EQ(delegate.readyCalls, 1) << "two refusals before the callback share it";

    delegate.onReady = [&](PeripheralManager &) {
        awaitingReady = false;
        pump();
    };
    awaitingReady = false;
    pump();
    ASSERT_TRUE(waitUntil([&] { return offset >= frame.size(); }, std::chrono::seconds(60)));
    harness->settle();
    EXPECT_EQ(delegate.readyCalls, refusalRuns) << "one ready callback for each run of refusals";
    EXPECT_EQ(harness->frames(phone, 1), QList<Bytes>{payload});
}

// The ready callback is owed even when what the refusal waited for goes:
// the caller must not be left waiting for room that never matters again.
TEST_P(PeripheralContract, ARefusalIsAnsweredAlsoWhenItsServiceGoes)
{
    struct Case {
        const char *name;
        std::function<void()> takeAway;
        std::function<void()> bringBack;  // absent: the phone stays connected
    };
    const Case cases[] = {
        {"withdrawn", [&] { op([](PeripheralManager &m) { m.removeAllServices(); }); }, {}},
        {"powered off", [&] { harness->setPowered(false); }, [&] { harness->setPowered(true); }},
        {"bluetoothd goes", [&] { harness->vanish(); }, [&] { harness->comeBack(); }},
    };
    int phones = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        publish();
        QString phone;
        const CentralRef central = subscribedPhone(u"4C:57:CA:00:00:1%1"_s.arg(++phones), phone);
        ASSERT_TRUE(central);
        const Bytes frame = *Wire::frame(numbered(4000));
        const auto readies = delegate.readyCalls;
        harness->fillSoon();
        qsizetype offset = 0;
        while (offset < frame.size() && op([&](PeripheralManager &m) {
                   return m.updateValue(frame.mid(offset, 20), published.response, {central});
               }))
            offset += 20;
        ASSERT_LT(offset, frame.size()) << "the queue never filled";
        c.takeAway();
        ASSERT_TRUE(waitUntil([&] { return delegate.readyCalls > readies; }));
        harness->settle();
        EXPECT_EQ(delegate.readyCalls, readies + 1);
        harness->letDrain();
        if (!c.bringBack) {
            harness->disconnect(phone);
            continue;
        }
        c.bringBack();
        ASSERT_TRUE(waitUntil([&] { return delegate.states.last() == ManagerState::poweredOn; }));
    }
}

TEST_P(PeripheralContract, EachSubscriptionChangeIsReportedOnce)
{
    publish();
    const QString phone = harness->connectPhone(u"4C:57:CA:00:00:01"_s);
    const QString id = harness->identifierOf(phone);
    struct Step {
        const char *name;
        void (Harness::*hook)(const QString &);
        QString reported;
    };
    const Step steps[] = {
        {"subscribes", &Harness::subscribe, u"subscribe "_s + id},
        {"unsubscribes", &Harness::unsubscribe, u"unsubscribe "_s + id},
        {"subscribes again", &Harness::subscribe, u"subscribe "_s + id},
        {"disconnects while subscribed", &Harness::disconnect, u"unsubscribe "_s + id},
    };
    QStringList expected;
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        expected.append(step.reported);
        (harness.get()->*step.hook)(phone);
        ASSERT_TRUE(waitUntil([&] { return delegate.log.size() >= expected.size(); }));
        harness->settle();
        ASSERT_EQ(delegate.log, expected);
    }
    for (const auto &report : delegate.subscriptions) {
        EXPECT_EQ(report.central, delegate.subscriptions.first().central)
            << "one connection, one Central";
        EXPECT_EQ(report.characteristic, published.response);
    }
}

INSTANTIATE_TEST_SUITE_P(Implementations, PeripheralContract,
                         ::testing::ValuesIn(implementations()),
                         [](const ::testing::TestParamInfo<Implementation> &info) {
                             return info.param.name;
                         });

}  // namespace
}  // namespace velloro::testkit
