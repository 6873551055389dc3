/*
 * Runs one suite of behaviour checks against each PeripheralManager implementation, the fake and
 * the BlueZ layer on several simulated bluetoothd versions, so that they stay interchangeable. The
 * fixture has a harness build the manager; a test then acts as the application through the manager
 * and as phones or platform through the harness, and reads the outcome from the lists the delegate
 * fills. The recurring pattern is to note a list's size, act, wait until it grows, settle so that
 * a surplus callback can still arrive, and then compare exact counts. Nothing may be published or
 * subscribed before SetUp has seen the manager powered on.
 */
#include <QHash>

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
const char *const simulatedBluetoothd[] = {"5.66", "5.72", "5.82"};

// One value of the test parameter. It carries a factory, not a harness, so each test case builds
// its own and no state passes from one case to the next.
struct Implementation {
    std::string name;
    std::function<std::unique_ptr<Harness>()> make;
};

// GoogleTest finds this by argument-dependent lookup when it prints the parameter; without it, the
// output would show the raw bytes of the struct.
void PrintTo(const Implementation &implementation, std::ostream *out)
{
    *out << implementation.name;
}

std::vector<Implementation> implementations()
{
    // The fake comes first and needs no version; the loop adds one entry for each simulated
    // bluetoothd.
    std::vector<Implementation> all{{"Fake", &makeFakeHarness}};
    for (const char *version : simulatedBluetoothd) {
        std::string name = std::string("Bluez") + version;
        // GoogleTest accepts only letters, digits and underscores in parameter names, so
        // "Bluez5.66" becomes "Bluez5_66".
        std::replace(name.begin(), name.end(), '.', '_');
        // The pointer is captured by value. It points to a string literal, so it is still valid
        // when SetUp calls the factory long after this loop has ended.
        all.push_back({name, [version] { return makeBluezHarness(QString::fromLatin1(version)); }});
    }
    return all;
}

// Builds test data in which a byte's value tells its position modulo 251. As 251 shares no factor
// with the 20-byte chunk size, chunks cut at multiples of 20 begin with the same value only 20 *
// 251 = 5020 bytes apart, so no two full chunks of a 4000-byte payload look alike.
Bytes numbered(qsizetype count)
{
    // The bytes start out uninitialized, so the loop has to write each of them before the array is
    // returned.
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
    // Leaves the manager created and powered on, as each test expects. A failed assertion here
    // skips the test body but not TearDown, which therefore has to cope with a missing manager.
    void SetUp() override
    {
        m_harness = GetParam().make();
        {
            // The inner block ends the scope before the wait below. The first state report must
            // come from the event loop while waiting; one made from inside the factory would count
            // as a callback inside an operation.
            OperationScope inside(m_delegate);
            m_manager = m_harness->create(m_delegate);
        }
        ASSERT_TRUE(waitUntil([&] { return !m_delegate.states.isEmpty(); }));
        ASSERT_EQ(m_delegate.states.first(), ManagerState::poweredOn);
    }

    // The order matters: hooks off, remaining callbacks delivered, the record checked, then the
    // manager destroyed before the harness, which owns what the manager runs on, such as the
    // private bus.
    void TearDown() override
    {
        // Tests install lambdas that capture their locals by reference. Those locals are gone by
        // now, and settling may still deliver callbacks, so the hooks must be cleared first.
        m_delegate.onWrites = nullptr;
        m_delegate.onReady = nullptr;
        if (m_manager)
            m_harness->settle();
        // This is where the rule about callbacks is enforced for every case: whatever the scopes
        // of the test recorded is compared here, after the last callbacks have had their chance.
        EXPECT_EQ(m_delegate.callbacksInsideOperations, QStringList{});
        m_manager.reset();
        m_harness.reset();
    }

    // Runs one or more manager calls within a scope and passes their result on. decltype(auto)
    // lets the same helper serve calls that return nothing and updateValue(), whose bool says
    // whether the value was taken.
    template <typename Operation>
    decltype(auto) op(Operation &&operation)
    {
        OperationScope inside(m_delegate);
        return operation(*m_manager);
    }

    // Publishes a fresh bridge service and advertises it; both succeed.
    void publish()
    {
        m_published = makeBridgeService();
        // The lists keep growing through a test, and some tests publish several times, so the
        // waits below compare with these sizes and cannot be satisfied by an earlier answer.
        const auto services = m_delegate.answeredServices.size();
        const auto adverts = m_delegate.advertisingAnswers.size();
        op([&](PeripheralManager &m) {
            // Removing first makes this repeatable: whatever an earlier call or test step left
            // published is withdrawn before the new service goes in.
            m.removeAllServices();
            m.addService(m_published.service);
        });
        ASSERT_TRUE(waitUntil([&] { return m_delegate.answeredServices.size() > services; }));
        ASSERT_EQ(m_delegate.answeredServices.last(), m_published.service);
        // An answer holds a value only when the operation failed, so an empty one means success.
        ASSERT_FALSE(m_delegate.serviceAnswers.last().has_value());
        op([&](PeripheralManager &m) {
            m.startAdvertising(makeBridgeAdvertisement(u"Velloro"_s));
        });
        ASSERT_TRUE(waitUntil([&] { return m_delegate.advertisingAnswers.size() > adverts; }));
        ASSERT_FALSE(m_delegate.advertisingAnswers.last().has_value());
    }

    // Connects a phone and subscribes it; its Central as reported.
    CentralRef subscribedPhone(const QString &address, QString &phone)
    {
        phone = m_harness->connectPhone(address);
        // Noted before subscribing, so that the wait sees this phone's report even when other
        // phones have reported already.
        const auto reports = m_delegate.subscriptions.size();
        m_harness->subscribe(phone);
        if (!waitUntil([&] { return m_delegate.subscriptions.size() > reports; })) {
            // The ASSERT macros need a function returning void, so this records the failure by
            // hand and returns an empty reference, which callers must check before they use it.
            ADD_FAILURE() << "no subscription reported";
            return {};
        }
        const auto &report = m_delegate.subscriptions.last();
        EXPECT_TRUE(report.subscribed);
        EXPECT_EQ(report.central->identifier(), m_harness->identifierOf(phone));
        EXPECT_EQ(report.characteristic, m_published.response);
        return report.central;
    }

    // Members are destroyed in reverse order, so even without TearDown the manager would go before
    // the delegate it calls and the harness it runs on.
    std::unique_ptr<Harness> m_harness;
    ContractDelegate m_delegate;  // outlives the manager
    std::unique_ptr<PeripheralManager> m_manager;
    BridgeService m_published;
};

// The checks in the body only make sure that the work was done; a callback from inside one of the
// calls shows up in TearDown.
TEST_P(PeripheralContract, CallbacksComeOnlyFromTheEventLoop)
{
    // The factory's part is checked in SetUp; here every kind of operation
    // back to back, with answers owed to some of them.
    publish();
    QString phone;
    const CentralRef central = subscribedPhone(u"4C:57:CA:00:00:01"_s, phone);
    ASSERT_TRUE(central);
    const BridgeService next = makeBridgeService();
    const auto adverts = m_delegate.advertisingAnswers.size();
    {
        // One scope spans all the calls, so the event loop does not turn between them and the
        // answers they owe pile up until the wait below.
        OperationScope inside(m_delegate);
        m_manager->startAdvertising(makeBridgeAdvertisement(u"Neu"_s));
        m_manager->updateValue(*Wire::frame("x"), m_published.response, {central});
        AttRequest unknown;  // opened no batch
        unknown.central = central;
        unknown.characteristic = m_published.request;
        unknown.id = 424242;
        m_manager->respondToRequest(unknown, AttResult::success);
        m_manager->removeAllServices();
        m_manager->addService(next.service);
        EXPECT_EQ(m_delegate.readyCalls, 0);
    }
    // Both owed answers have to arrive, which proves that the calls above were really carried out
    // and that their callbacks came later rather than not at all.
    ASSERT_TRUE(waitUntil([&] {
        return !m_delegate.answeredServices.isEmpty()
               && m_delegate.answeredServices.last() == next.service
               && m_delegate.advertisingAnswers.size() > adverts;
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
    // One write by the phone, the answers given to it in order, and what the phone then reads: an
    // empty string for success or the ATT error code, such as 0x03 for a write that is not
    // permitted.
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
    // Added beside the bridge service, without removing it, because the cases below write to
    // characteristics of both.
    op([&](PeripheralManager &m) { m.addService(answers); });
    ASSERT_TRUE(waitUntil([&] { return m_delegate.answeredServices.contains(answers); }));
    ASSERT_FALSE(m_delegate.serviceAnswers.last().has_value());

    const QString phone = m_harness->connectPhone(u"4C:57:CA:00:00:01"_s);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const CharacteristicRef written =
            c.acknowledgedByThePlatform ? m_published.request : answered;
        const auto batches = m_delegate.writeBatches.size();
        // Answers from inside the write callback, as an application would. The scope around the
        // calls also catches a manager that calls back while it is being answered. The hook is
        // replaced for each case because it refers to that case's answers.
        m_delegate.onWrites = [&](PeripheralManager &manager, const QList<AttRequest> &requests) {
            ASSERT_FALSE(requests.isEmpty());
            AttRequest stranger = requests.first();
            // Keeps everything of the real request but its id, which is moved far out of the range
            // in use, so only the id can tell the manager that this request opened no batch.
            stranger.id += 1'000'000;
            OperationScope inside(m_delegate);
            for (const Answer &answer : c.answers)
                manager.respondToRequest(answer.throughFirstRequest ? requests.first() : stranger,
                                         answer.result);
        };
        // The case's name serves as the value, so each case writes different bytes and a batch
        // left from an earlier case cannot pass for this one.
        const Bytes value = c.name;
        EXPECT_EQ(m_harness->write(phone, written, value), c.phoneGets);
        // A second batch for the same write would arrive by now and break the count below.
        m_harness->settle();
        ASSERT_EQ(m_delegate.writeBatches.size(), batches + 1) << "one write, one batch";
        const QList<AttRequest> &batch = m_delegate.writeBatches.last();
        ASSERT_EQ(batch.size(), 1);
        EXPECT_EQ(batch.first().central->identifier(), m_harness->identifierOf(phone));
        EXPECT_EQ(batch.first().characteristic, written);
        EXPECT_EQ(batch.first().value, value);
    }
}

TEST_P(PeripheralContract, BelowPoweredOnPublishingFailsAndLeavingItWithdraws)
{
    publish();
    const BridgeService before = m_published;
    // Only the power goes; the test does not withdraw anything itself, so the check that follows
    // shows that the manager did so.
    m_harness->setPowered(false);
    ASSERT_TRUE(waitUntil([&] { return m_delegate.states.last() == ManagerState::poweredOff; }));
    // Withdrawn with the power: nobody can receive a value for it.
    EXPECT_TRUE(op([&](PeripheralManager &m) {
        // True means taken, not delivered. A refusal would promise a ready callback, and no room
        // will come free for a service that no longer exists. The empty list of centrals names no
        // particular phone.
        return m.updateValue(*Wire::frame("gone"), before.response, {});
    }));

    const auto services = m_delegate.serviceAnswers.size();
    const auto adverts = m_delegate.advertisingAnswers.size();
    const BridgeService refused = makeBridgeService();
    op([&](PeripheralManager &m) {
        m.addService(refused.service);
        m.startAdvertising(makeBridgeAdvertisement(u"Velloro"_s));
    });
    // Failure has to be reported through the delegate just as success is: a caller that waits for
    // its answer must get one even while the power is off.
    ASSERT_TRUE(waitUntil([&] {
        return m_delegate.serviceAnswers.size() > services
               && m_delegate.advertisingAnswers.size() > adverts;
    }));
    m_harness->settle();
    ASSERT_EQ(m_delegate.serviceAnswers.size(), services + 1);
    ASSERT_EQ(m_delegate.advertisingAnswers.size(), adverts + 1);
    EXPECT_EQ(m_delegate.answeredServices.last(), refused.service);
    EXPECT_TRUE(m_delegate.serviceAnswers.last().has_value()) << "published while off";
    EXPECT_TRUE(m_delegate.advertisingAnswers.last().has_value()) << "advertising while off";

    m_harness->setPowered(true);
    ASSERT_TRUE(waitUntil([&] { return m_delegate.states.last() == ManagerState::poweredOn; }));
    // Publishing while off must leave nothing behind that gets in the way once the power is back.
    publish();  // from scratch, and it succeeds
}

TEST_P(PeripheralContract, AWithdrawnServiceOrAReplacedAdvertisementGetsNoAnswer)
{
    publish();
    const auto services = m_delegate.answeredServices.size();
    const auto adverts = m_delegate.advertisingAnswers.size();
    const BridgeService withdrawn = makeBridgeService();
    const BridgeService kept = makeBridgeService();
    {
        // All six calls happen without a turn of the event loop, so the first service is withdrawn
        // and the first advertisement replaced before either can be answered.
        OperationScope inside(m_delegate);
        m_manager->removeAllServices();
        m_manager->addService(withdrawn.service);
        m_manager->removeAllServices();
        m_manager->addService(kept.service);
        m_manager->startAdvertising(makeBridgeAdvertisement(u"Erste"_s));
        m_manager->startAdvertising(makeBridgeAdvertisement(u"Zweite"_s));
    }
    ASSERT_TRUE(waitUntil([&] {
        return m_delegate.answeredServices.contains(kept.service)
               && m_delegate.advertisingAnswers.size() > adverts;
    }));
    m_harness->settle();
    // Looks only at what came after the initial publish. An answer for the withdrawn service would
    // make this list longer or put the wrong service in it.
    EXPECT_EQ(m_delegate.answeredServices.mid(services), QList<ServiceRef>{kept.service});
    EXPECT_FALSE(m_delegate.serviceAnswers.last().has_value());
    ASSERT_EQ(m_delegate.advertisingAnswers.size(), adverts + 1)
        << "one answer for the latest data";
    EXPECT_FALSE(m_delegate.advertisingAnswers.last().has_value());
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
    // Framed, this makes 4 + 4000 = 4004 bytes: 200 full chunks and a last one of 4 bytes.
    const Bytes payload = numbered(4000);
    const Bytes frame = *Wire::frame(payload);
    qsizetype offset = 0;
    // Each run of refusals earns one ready callback, so this count is what readyCalls must equal
    // at the end.
    int refusalRuns = 0;  // refusals with no ready callback between them count once
    bool awaitingReady = false;
    const auto offerNext = [&] {
        return op([&](PeripheralManager &m) {
            return m.updateValue(frame.mid(offset, 20), m_published.response, {central});
        });
    };
    // Sends until a chunk is refused and leaves offset on that chunk, so the next call offers the
    // same bytes again. After the last chunk offset stands at 4020, past the 4004 bytes of the
    // frame, which is why the checks for completion compare with >=.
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

    m_harness->fillSoon();
    pump();
    ASSERT_LT(offset, frame.size()) << "the queue never filled";
    // Offered outside pump(), so it does not count as another run: the two refusals together must
    // bring a single callback.
    EXPECT_FALSE(offerNext()) << "full within the same turn";
    m_harness->letDrain();
    ASSERT_TRUE(waitUntil([&] { return m_delegate.readyCalls > 0; }));
    m_harness->settle();
    EXPECT_EQ(m_delegate.readyCalls, 1) << "two refusals before the callback share it";

    // Installed only now, so that the first callback could be counted without sending anything.
    // From here on each callback resumes the transfer by itself, from inside the delegate.
    m_delegate.onReady = [&](PeripheralManager &) {
        awaitingReady = false;
        pump();
    };
    // The first callback came before the hook was there to clear this flag. Left set, it would
    // keep the next refusal from being counted as a new run.
    awaitingReady = false;
    pump();
    ASSERT_TRUE(waitUntil([&] { return offset >= frame.size(); }, std::chrono::seconds(60)));
    m_harness->settle();
    EXPECT_EQ(m_delegate.readyCalls, refusalRuns) << "one ready callback for each run of refusals";
    // Compares what the phone put together with the payload, so a chunk lost, doubled or out of
    // order fails here even when the callbacks add up.
    EXPECT_EQ(m_harness->frames(phone, 1), QList<Bytes>{payload});
}

// The ready callback is owed even when what the refusal waited for goes:
// the caller must not be left waiting for room that never matters again.
// Over BlueZ a refused phone's queue may be its own notify socket, which
// closes when the phone unsubscribes or leaves.
TEST_P(PeripheralContract, ARefusalIsAnsweredAlsoWhenItsServiceGoes)
{
    // One way in which the thing a refused value waits for can disappear, and what it takes to
    // make the manager usable again for the next case.
    struct Case {
        const char *name;
        std::function<void(const QString &phone)> takeAway;
        std::function<void()> bringBack;  // absent: nothing to restore
        bool phoneStays;  // connected after takeAway
    };
    const Case cases[] = {
        {"withdrawn",
         [&](const QString &) { op([](PeripheralManager &m) { m.removeAllServices(); }); },
         {},
         true},
        {"powered off", [&](const QString &) { m_harness->setPowered(false); },
         [&] { m_harness->setPowered(true); }, false},
        {"bluetoothd goes", [&](const QString &) { m_harness->vanish(); },
         [&] { m_harness->comeBack(); }, false},
        {"the phone unsubscribes",
         [&](const QString &phone) { m_harness->unsubscribe(phone); },
         {},
         true},
        {"the phone leaves",
         [&](const QString &phone) { m_harness->disconnect(phone); },
         {},
         false},
    };
    int phones = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        publish();
        QString phone;
        // Gives each case a new address, ending in 11 to 15. The pattern leaves room for one
        // digit, so it holds for up to nine cases.
        const CentralRef central = subscribedPhone(u"4C:57:CA:00:00:1%1"_s.arg(++phones), phone);
        ASSERT_TRUE(central);
        const Bytes frame = *Wire::frame(numbered(4000));
        const auto readies = m_delegate.readyCalls;
        m_harness->fillSoon();
        qsizetype offset = 0;
        // Offers chunks without returning to the event loop in between, so the queue can fill; the
        // loop ends on the first refusal or, if none comes, at the end of the frame, which the
        // assertion below rejects.
        while (offset < frame.size() && op([&](PeripheralManager &m) {
                   return m.updateValue(frame.mid(offset, 20), m_published.response, {central});
               }))
            offset += 20;
        ASSERT_LT(offset, frame.size()) << "the queue never filled";
        c.takeAway(phone);
        ASSERT_TRUE(waitUntil([&] { return m_delegate.readyCalls > readies; }));
        m_harness->settle();
        EXPECT_EQ(m_delegate.readyCalls, readies + 1);
        // Released only after the callback was counted: where the harness holds the queue, the
        // callback must come from the loss itself and not from new room.
        m_harness->letDrain();
        // The next case starts with no phone connected. Losing the power or bluetoothd has already
        // ended the connection, so only the other cases need this.
        if (c.phoneStays)
            m_harness->disconnect(phone);
        if (c.bringBack) {
            c.bringBack();
            // The next round publishes at once, which succeeds only when powered on.
            ASSERT_TRUE(
                waitUntil([&] { return m_delegate.states.last() == ManagerState::poweredOn; }));
        }
    }
}

TEST_P(PeripheralContract, EachSubscriptionChangeIsReportedOnce)
{
    publish();
    const QString phone = m_harness->connectPhone(u"4C:57:CA:00:00:01"_s);
    const QString id = m_harness->identifierOf(phone);
    struct Step {
        const char *name;
        // A pointer to a virtual member, so calling it through the harness still reaches the
        // implementation under test.
        void (Harness::*hook)(const QString &);
        QStringList reported;
    };
    const Step steps[] = {
        {"subscribes", &Harness::subscribe, {u"subscribe "_s + id}},
        {"unsubscribes", &Harness::unsubscribe, {u"unsubscribe "_s + id}},
        {"subscribes again", &Harness::subscribe, {u"subscribe "_s + id}},
        {"disconnects while subscribed",
         &Harness::disconnect,
         {u"unsubscribe "_s + id, u"disconnect "_s + id}},
    };
    // Grows with each step and is compared with the whole log, so a stray entry is caught at the
    // step that caused it. Publishing and connecting must log nothing; after the fourth step the
    // log holds 1 + 1 + 1 + 2 = 5 entries.
    QStringList expected;
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        expected.append(step.reported);
        (m_harness.get()->*step.hook)(phone);
        ASSERT_TRUE(waitUntil([&] { return m_delegate.log.size() >= expected.size(); }));
        // The wait ends as soon as enough entries are there; settling gives a duplicate the time
        // to show up before the exact comparison.
        m_harness->settle();
        ASSERT_EQ(m_delegate.log, expected);
    }
    for (const auto &report : m_delegate.subscriptions) {
        EXPECT_EQ(report.central, m_delegate.subscriptions.first().central)
            << "one connection, one Central";
        EXPECT_EQ(report.characteristic, m_published.response);
    }
}

// Two phones at once: each one's reports name it alone, with one Central
// per connection, and each connection's end is reported once, after its
// unsubscription, also for a phone that only wrote. Unsubscribing while
// another phone stays subscribed is left out: bluetoothd before 5.79 tells
// nobody of it until the last subscriber goes. The phone that subscribed
// first leaves first: when an unbonded phone leaves, bluetoothd 5.69 and
// later close the oldest notify socket, whoever owns it (bluez#1452).
TEST_P(PeripheralContract, EachOfTwoPhonesIsReportedAsItsOwnCentral)
{
    publish();
    const QString a = m_harness->connectPhone(u"4C:57:CA:00:00:0A"_s);
    const QString b = m_harness->connectPhone(u"4C:57:CA:00:00:0B"_s);
    const QString c = m_harness->connectPhone(u"4C:57:CA:00:00:0C"_s);
    const QString idA = m_harness->identifierOf(a);
    const QString idB = m_harness->identifierOf(b);
    const QString idC = m_harness->identifierOf(c);
    struct Step {
        const char *name;
        std::function<void()> act;
        QStringList reported;
    };
    const Step steps[] = {
        {"B subscribes", [&] { m_harness->subscribe(b); }, {u"subscribe "_s + idB}},
        {"A subscribes", [&] { m_harness->subscribe(a); }, {u"subscribe "_s + idA}},
        {"C writes without subscribing",
         [&] { EXPECT_EQ(m_harness->write(c, m_published.request, "c"), u""_s); },
         {u"write "_s + idC}},
        {"B leaves while subscribed",
         [&] { m_harness->disconnect(b); },
         {u"unsubscribe "_s + idB, u"disconnect "_s + idB}},
        {"A, alone now, unsubscribes",
         [&] { m_harness->unsubscribe(a); },
         {u"unsubscribe "_s + idA}},
        {"C leaves", [&] { m_harness->disconnect(c); }, {u"disconnect "_s + idC}},
        {"A subscribes again", [&] { m_harness->subscribe(a); }, {u"subscribe "_s + idA}},
        {"A leaves",
         [&] { m_harness->disconnect(a); },
         {u"unsubscribe "_s + idA, u"disconnect "_s + idA}},
    };
    QStringList expected;
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        expected.append(step.reported);
        step.act();
        ASSERT_TRUE(waitUntil([&] { return m_delegate.log.size() >= expected.size(); }));
        m_harness->settle();
        ASSERT_EQ(m_delegate.log, expected);
    }

    QHash<QString, CentralRef> centralOf;
    // Remembers the first Central seen for an identifier and compares later ones with it. The
    // first sighting finds no entry, falls back to the argument itself and so passes.
    const auto sameCentral = [&](const CentralRef &central) {
        const CentralRef first = centralOf.value(central->identifier(), central);
        centralOf.insert(central->identifier(), first);
        return first == central;
    };
    for (const auto &report : m_delegate.subscriptions)
        EXPECT_TRUE(sameCentral(report.central)) << "one connection, one Central";
    for (const auto &batch : m_delegate.writeBatches)
        EXPECT_TRUE(sameCentral(batch.first().central));
    for (const CentralRef &gone : m_delegate.disconnects)
        EXPECT_TRUE(sameCentral(gone));
    EXPECT_EQ(m_delegate.disconnects.size(), 3);
    // Three phones, three identifiers: A keeps its Central through unsubscribing and subscribing
    // again, because its connection lasted.
    EXPECT_EQ(centralOf.size(), 3);
}

// What two subscribed phones may see of values for one of them, and with
// everySubscriber for both, by the platform's reach; and the rules for values none of whose
// centrals is subscribed: refused for a phone away that keeps an unfinished frame, dropped for one
// that never subscribed. A value is one frame, so each phone's frames say exactly which values
// reached it.
TEST_P(PeripheralContract, TwoPhonesSeeOnlyWhatTheReachAllows)
{
    publish();
    QString a;
    QString b;
    const CentralRef centralA = subscribedPhone(u"4C:57:CA:00:00:0A"_s, a);
    const CentralRef centralB = subscribedPhone(u"4C:57:CA:00:00:0B"_s, b);
    ASSERT_TRUE(centralA && centralB);
    const QString stranger = m_harness->connectPhone(u"4C:57:CA:00:00:0C"_s);
    ASSERT_EQ(m_harness->write(stranger, m_published.request, "hallo"), u""_s);
    m_harness->settle();
    ASSERT_FALSE(m_delegate.writeBatches.isEmpty());
    // This phone never subscribes, so its Central can only be learned from a write.
    const CentralRef centralC = m_delegate.writeBatches.last().first().central;
    const bool addressed = m_manager->notificationReach() == NotificationReach::addressed;
    SCOPED_TRACE(addressed ? "addressed" : "everySubscriber");

    const auto offer = [&](const Bytes &payload, const QList<CentralRef> &centrals) {
        return op([&](PeripheralManager &m) {
            return m.updateValue(*Wire::frame(payload), m_published.response, centrals);
        });
    };
    // Takes running totals, not the bytes of the last value. A frame is 4 bytes of length plus its
    // payload, so "A" counts 5 and "both" counts 8.
    const auto expectReceived = [&](qint64 bytesA, qint64 bytesB) {
        m_harness->settle();
        EXPECT_EQ(m_harness->bytesReceived(a), bytesA);
        EXPECT_EQ(m_harness->bytesReceived(b), bytesB);
    };

    EXPECT_TRUE(offer("stranger", {centralC})) << "never subscribed: taken and dropped";
    expectReceived(0, 0);

    const int readies = m_delegate.readyCalls;
    if (addressed) {
        EXPECT_TRUE(offer("A", {centralA}));
        EXPECT_TRUE(offer("B", {centralB}));
        expectReceived(5, 5);
        EXPECT_EQ(m_harness->frames(a, 1), (QList<Bytes>{"A"}));
        EXPECT_EQ(m_harness->frames(b, 1), (QList<Bytes>{"B"}));
        EXPECT_EQ(m_delegate.readyCalls, readies);
    } else {
        EXPECT_TRUE(offer("both", {centralA, centralB}));
        expectReceived(8, 8);
        // Where a notification reaches each subscriber, a value for A alone must be refused while
        // B listens. The totals after it stay at 8, which shows that the refused value went to
        // nobody.
        EXPECT_FALSE(offer("A", {centralA})) << "B would hear it";
        expectReceived(8, 8);
        m_harness->disconnect(b);  // the subscription change that answers the refusal
        ASSERT_TRUE(waitUntil([&] { return m_delegate.readyCalls > readies; }));
        EXPECT_TRUE(offer("A", {centralA}));
        m_harness->settle();
        EXPECT_EQ(m_harness->frames(a, 2), (QList<Bytes>{"both", "A"}));
        // B's departure answers the one refusal once, and the second offer of "A" is taken without
        // a further callback.
        EXPECT_EQ(m_delegate.readyCalls, readies + 1);
    }

    // A alone from here on: away, it keeps its unfinished frame, so its
    // values wait for its return.
    if (addressed)
        m_harness->disconnect(b);
    m_harness->unsubscribe(a);
    ASSERT_TRUE(waitUntil([&] {
        return !m_delegate.subscriptions.isEmpty() && !m_delegate.subscriptions.last().subscribed;
    }));
    m_harness->settle();
    const int beforeAway = m_delegate.readyCalls;
    // The total so far depends on the branch taken: 5 bytes when addressed, 8 + 5 = 13 otherwise.
    // The last check therefore adds to this figure.
    const qint64 heard = m_harness->bytesReceived(a);
    EXPECT_FALSE(offer("back", {centralA})) << "refused while A is away";
    m_harness->subscribe(a);
    ASSERT_TRUE(waitUntil([&] { return m_delegate.readyCalls > beforeAway; }));
    EXPECT_TRUE(offer("back", {centralA}));
    m_harness->settle();
    // Only the second offer of "back" may arrive. Had the refused one been kept and sent as well,
    // the total would have grown by 16 instead of 8.
    EXPECT_EQ(m_harness->bytesReceived(a), heard + 8);
    EXPECT_EQ(m_delegate.readyCalls, beforeAway + 1);
}

INSTANTIATE_TEST_SUITE_P(Implementations, PeripheralContract,
                         ::testing::ValuesIn(implementations()),
                         [](const ::testing::TestParamInfo<Implementation> &info) {
                             // The name becomes the last part of each test's full name, so one
                             // implementation can be picked with a filter; names must be unique
                             // within the suite.
                             return info.param.name;
                         });

}  // namespace
}  // namespace velloro::testkit
