#include <QJsonDocument>
#include <QTcpServer>

#include "message_path_fixture.h"

namespace velloro::testkit {
namespace {

using Status = Bridge::Status;

TEST_F(MessagePath, OneRequestTravelsThereAndBackInChunksOfTheCentralsSize)
{
    // The frame is 154 bytes, 4 of length and 150 of message, so at 23 bytes a notification it
    // takes six full chunks and a last one of 16. A frame size divisible by 23 would make the
    // remainder check below expect an empty last chunk.
    const auto phone = makeCentral(23);
    m_fake->subscribe(phone);
    const Bytes message = filler(150, 'a');
    const Bytes frame = framed(message);

    // The first write ends after 3 bytes, inside the 4-byte length field, and the second batch
    // carries the last 91, so the message is put together within a batch and across two.
    const QList<AttRequest> firstBatch = writes(phone, {frame.first(3), frame.mid(3, 60)});
    const QList<AttRequest> secondBatch = writes(phone, {frame.mid(63)});
    m_fake->receiveWrites(firstBatch);
    m_fake->receiveWrites(secondBatch);
    ASSERT_TRUE(waitForReceived(phone, frame.size()));

    const auto responses = m_fake->callsOf(Kind::respondToRequest);
    ASSERT_EQ(responses.size(), 2);
    EXPECT_EQ(responses[0].request.id, firstBatch[0].id);
    EXPECT_EQ(responses[1].request.id, secondBatch[0].id);
    EXPECT_EQ(responses[0].result, AttResult::success);
    EXPECT_EQ(responses[1].result, AttResult::success);

    EXPECT_EQ(receivedBy(phone), frame);
    const auto updates = m_fake->callsOf(Kind::updateValue);
    for (qsizetype i = 0; i < updates.size(); ++i) {
        EXPECT_EQ(updates[i].value.size(), i + 1 < updates.size() ? 23 : frame.size() % 23);
        EXPECT_EQ(updates[i].characteristic, m_fake->lastAddedService()->characteristics[1]);
        EXPECT_EQ(updates[i].centrals, QList<CentralRef>{phone});
    }

    const QList<QJsonObject> log = m_standin.requests();
    ASSERT_EQ(log.size(), 1);
    EXPECT_EQ(log[0][u"method"].toString(), QStringLiteral("POST"));
    EXPECT_EQ(log[0][u"path"].toString(), QStringLiteral("/"));
    EXPECT_EQ(log[0][u"content_type"].toString(), QStringLiteral("application/json"));
    EXPECT_EQ(log[0][u"body_hex"].toString().toLatin1(), message.toHex());
}

TEST_F(MessagePath, EveryNonEmptyBatchIsAnsweredOnceAndOnlyCompletedMessagesGetATask)
{
    // Held tasks are queued instead of run, so the length of the queue tells how many messages
    // were completed.
    m_holdTasks = true;
    const auto phone = makeCentral();
    const Bytes first = framed("eins");
    const Bytes second = framed("zwei");

    m_fake->receiveWrites({});
    settle();
    EXPECT_TRUE(m_fake->callsOf(Kind::respondToRequest).isEmpty());

    const QList<AttRequest> valueless{m_fake->writeRequest(phone, std::nullopt),
                                      m_fake->writeRequest(phone, std::nullopt)};
    m_fake->receiveWrites(valueless);
    settle();
    ASSERT_EQ(m_fake->callsOf(Kind::respondToRequest).size(), 1);
    EXPECT_EQ(m_fake->callsOf(Kind::respondToRequest)[0].request.id, valueless[0].id);
    EXPECT_TRUE(m_heldTasks.empty());

    struct Case {
        const char *what;
        QList<Bytes> values;
        size_t tasks;
    };
    // The cases share one phone and so one stream, which makes their order matter. Both frames are
    // 8 bytes: the third case brings the last 3 of the first and half the length field of the
    // second, and the fourth brings the 6 bytes still owed.
    const QList<Case> cases{
        {"two frames in one write", {first + second}, 2},
        {"half a frame", {first.first(5)}, 0},
        {"its rest and the start of the next", {first.mid(5) + second.first(2)}, 1},
        {"the rest of that", {second.mid(2)}, 1},
        {"an empty write", {Bytes()}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const qsizetype answered = m_fake->callsOf(Kind::respondToRequest).size();
        m_heldTasks.clear();
        m_fake->receiveWrites(writes(phone, c.values));
        settle();
        EXPECT_EQ(m_fake->callsOf(Kind::respondToRequest).size(), answered + 1);
        EXPECT_EQ(m_heldTasks.size(), c.tasks);
    }
}

// Each central's bytes are a stream of their own: pieces of one frame
// written by three centrals complete nothing, and each central's own
// frame, written after its piece, is read from its piece's length field.
TEST_F(MessagePath, PiecesOfOneFrameFromThreeCentralsMakeNoMessage)
{
    const auto a = makeCentral();
    const auto b = makeCentral();
    const auto c = makeCentral();
    for (const auto &central : {a, b, c})
        m_fake->subscribe(central);
    // The frame is 34 bytes, cut into 10, 10 and 14. Joined in order of arrival the pieces would
    // be whole, so a stream shared by the three centrals would send a message here.
    const Bytes frame = framed(filler(30, 'k'));
    m_fake->receiveWrites({m_fake->writeRequest(a, frame.first(10)),
                           m_fake->writeRequest(b, frame.mid(10, 10)),
                           m_fake->writeRequest(c, frame.mid(20))});
    sentinelRoundTrip();
    EXPECT_TRUE(addonBodies().isEmpty());

    // These 24 bytes complete the frame in a's own stream. b and c are subscribed too, so their
    // silence shows that the echo was addressed to a.
    m_fake->receiveWrites({m_fake->writeRequest(a, frame.mid(10))});
    ASSERT_TRUE(waitForReceived(a, frame.size()));
    sentinelRoundTrip();
    EXPECT_EQ(addonBodies(), QList<Bytes>{frame.mid(4)});
    EXPECT_EQ(receivedBy(a), frame);
    EXPECT_TRUE(receivedBy(b).isEmpty());
    EXPECT_TRUE(receivedBy(c).isEmpty());
}

TEST_F(MessagePath, ASubscriptionDiscardsAHalfWrittenRequest)
{
    const auto phone = makeCentral();
    // Seven bytes are the length field and three of eight letters. If they were kept, the first
    // five bytes of the next frame would be taken for the missing letters.
    m_fake->receiveWrites(writes(phone, {framed("verloren").first(7)}));
    m_fake->subscribe(phone);
    const Bytes frame = framed("neu");
    m_fake->receiveWrites(writes(phone, {frame}));

    ASSERT_TRUE(waitForReceived(phone, frame.size()));
    sentinelRoundTrip();
    EXPECT_EQ(receivedBy(phone), frame);
    EXPECT_EQ(addonRequests().size(), 1);
}

TEST_F(MessagePath, AnUnreachableAddonIsAnsweredWithTheErrorObject)
{
    // Listening on a port the system picks and then closing it gives a port number on which nobody
    // is listening.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const quint16 port = closed.serverPort();
    closed.close();
    configureAddonPort(port);
    startAdvertising();

    const auto phone = makeCentral(200);
    m_fake->subscribe(phone);
    m_fake->receiveWrites(writes(phone, {framed("{}")}));
    settle();
    EXPECT_EQ(m_fake->callsOf(Kind::respondToRequest).size(), 1);  // before any reply

    // With a maximum of 200 the short error reply fits into one notification, so more than the 4
    // length bytes means the whole frame.
    ASSERT_TRUE(waitUntil([&] { return receivedBy(phone).size() > 4; }));
    Wire::Reassembler phoneSide;
    const QList<Bytes> replies = phoneSide.feed(receivedBy(phone));
    ASSERT_EQ(replies.size(), 1);
    const QJsonObject error = QJsonDocument::fromJson(replies[0]).object();
    // A missing key would read as undefined, for which isNull() is false, so this asks for an
    // explicit null.
    EXPECT_TRUE(error[u"result"].isNull());
    EXPECT_EQ(error[u"error"].toString(), QStringLiteral("Anki antwortet nicht. Läuft es gerade?"));
}

TEST_F(MessagePath, ABridgeReleasedBeforeItsTaskRunsMakesNoRequest)
{
    const auto phone = makeCentral();
    m_fake->subscribe(phone);
    const Bytes before = framed("vorher");
    m_fake->receiveWrites(writes(phone, {before}));
    ASSERT_TRUE(waitForReceived(phone, before.size()));  // the log works
    ASSERT_EQ(m_standin.requests().size(), 1);

    m_holdTasks = true;
    m_fake->receiveWrites(writes(phone, {framed("nie gesendet")}));
    settle();
    ASSERT_EQ(m_heldTasks.size(), 1u);

    // The release has to come before the held task runs, so that the task finds its Bridge gone.
    // The sentinel round then starts a new Bridge, and the count of 1 is still the first
    // message's.
    m_bridge.reset();
    runHeldTasks();
    sentinelRoundTrip();
    EXPECT_EQ(addonRequests().size(), 1);
}

// The reply is on its way to the main thread when the Bridge goes: it must
// find no one (a sanitizer build sees any touch of the released Bridge).
TEST_F(MessagePath, ABridgeReleasedWithItsReplyOnTheWayGetsNothing)
{
    const auto phone = makeCentral();
    m_handovers.beforeNext = [this] { m_bridge.reset(); };  // as the echo reaches the main thread
    m_fake->receiveWrites(writes(phone, {framed("spaet")}));
    ASSERT_TRUE(waitUntil([&] { return m_standin.requests().size() == 1; }));

    // The hook resets m_bridge, so this wait ends once the reply's handover has begun; the drain
    // then lets the rest of the delivery run with no Bridge there.
    ASSERT_TRUE(waitUntil([&] { return !m_bridge; }));
    drainEvents();
    SUCCEED();
}

TEST_F(MessagePath, RepliesBeforeAnyPublicationAreDropped)
{
    startBridge(ManagerState::poweredOff);
    settle();
    const auto phone = makeCentral();
    m_fake->receiveWrites(writes(phone, {framed("frueh")}));
    ASSERT_TRUE(waitUntil([&] { return m_standin.requests().size() == 1; }));
    ASSERT_TRUE(waitUntil([&] { return m_handovers.count() == 1; }));  // the reply is back
    drainEvents();
    EXPECT_TRUE(m_fake->callsOf(Kind::updateValue).isEmpty());

    // Powering on and the ready callback give a reply that had been kept its chance to go out, so
    // no update call here means it was dropped, not parked.
    m_fake->reportState(ManagerState::poweredOn);
    settle();
    m_fake->becomeReady();
    settle();
    EXPECT_TRUE(m_fake->callsOf(Kind::updateValue).isEmpty());
}

// The phone keeps its unfinished frame across unsubscribing, so what was
// parked or queued for it stays, whether it subscribes again before the
// ready callback or only after one that found it away (a manager refuses a
// central it cannot reach yet). Its stream then parses to exactly its
// replies, each whole.
TEST_F(MessagePath, AParkedTailAndTheRepliesBehindItSurviveAnUnsubscription)
{
    for (const bool backBeforeReady : {true, false}) {
        SCOPED_TRACE(backBeforeReady ? "back before the ready callback"
                                     : "back after a refused one");
        const auto phone = makeCentral();
        m_fake->subscribe(phone);
        bool away = false;
        m_fake->updateResults = {true, false};  // park the first reply after one chunk
        m_fake->updatePolicy = [&](const Bytes &) { return !away; };
        const Bytes first = filler(60, 'a');
        const Bytes second = filler(30, 'A');
        // Both rounds run on one fixture, so these counts are starting points and the waits look
        // for what the round adds.
        const qsizetype mark = m_fake->calls.size();
        const qsizetype asked = m_standin.requests().size();
        const int handedOver = m_handovers.count();
        const qsizetype offered = m_fake->callsOf(Kind::updateValue).size();
        m_fake->receiveWrites(writes(phone, {framed(first)}));
        // The two calls are the accepted first chunk and the refused second. Waiting for both
        // makes sure the tail is parked before the next message is written.
        ASSERT_TRUE(
            waitUntil([&] { return m_fake->callsOf(Kind::updateValue).size() == offered + 2; }));
        m_fake->receiveWrites(writes(phone, {framed(second)}));  // queued behind the tail
        ASSERT_TRUE(waitUntil([&] { return m_standin.requests().size() == asked + 2; }));
        ASSERT_TRUE(waitUntil([&] { return m_handovers.count() == handedOver + 2; }));  // and waits

        m_fake->unsubscribe(phone);
        away = true;
        settle();
        if (!backBeforeReady) {
            const qsizetype before = m_fake->callsOf(Kind::updateValue).size();
            m_fake->becomeReady();
            settle();
            // One offer and not two: the refused tail keeps the reply behind it from being
            // offered.
            ASSERT_EQ(m_fake->callsOf(Kind::updateValue).size(), before + 1)
                << "offered once, refused";
            EXPECT_FALSE(m_fake->callsOf(Kind::updateValue).last().accepted);
        }
        m_fake->subscribe(phone);
        away = false;
        m_fake->becomeReady();
        settle();

        const Bytes third = filler(8, '0');
        m_fake->receiveWrites(writes(phone, {framed(third)}));
        ASSERT_TRUE(waitForReceived(phone, 3 * 4 + 60 + 30 + 8, mark));
        sentinelRoundTrip();
        Wire::Reassembler phoneSide;
        EXPECT_EQ(phoneSide.feed(receivedBy(phone, mark)), (QList<Bytes>{first, second, third}));
        EXPECT_EQ(phoneSide.buffered(), 0);
        // The policy refers to `away`, which ends with this round.
        m_fake->updatePolicy = nullptr;
    }
}

TEST_F(MessagePath, AParkedTailSurvivesAPowerCycleAndGoesOutOnTheNewCharacteristic)
{
    const auto phone = makeCentral();
    m_fake->subscribe(phone);
    const Bytes frame = framed(filler(50, 'p'));
    m_fake->updateResults = {true, false};
    m_fake->receiveWrites(writes(phone, {frame}));
    ASSERT_TRUE(waitUntil([&] { return m_fake->callsOf(Kind::updateValue).size() == 2; }));

    m_fake->reportState(ManagerState::poweredOff);
    m_fake->reportState(ManagerState::poweredOn);
    settle();
    const CharacteristicRef republished = m_fake->lastAddedService()->characteristics[1];
    m_fake->subscribe(phone);  // its subscription ended with the old service
    m_fake->becomeReady();
    settle();

    // The first chunk went out on the old characteristic and the tail on the new one; joined they
    // make the frame, with nothing lost or sent twice.
    EXPECT_EQ(receivedBy(phone), frame);
    EXPECT_EQ(m_fake->callsOf(Kind::updateValue).last().characteristic, republished);
}

// As over BlueZ: leaving poweredOn withdraws the service and pays the
// readiness owed to a refusal right then, before anything is published
// again. The tail must wait for the new characteristic, not go out on the
// withdrawn one, where it would reach nobody.
TEST_F(MessagePath, ReadinessPaidAtAWithdrawalLeavesTheTailForTheNextPublication)
{
    const auto phone = makeCentral();
    m_fake->subscribe(phone);
    const Bytes frame = framed(filler(50, 'w'));
    // There is room for one value: the first chunk is taken and the second refused, which leaves
    // the fake owing a ready callback.
    m_fake->fillQueue(1);
    m_fake->receiveWrites(writes(phone, {frame}));
    ASSERT_TRUE(waitUntil([&] { return m_fake->callsOf(Kind::updateValue).size() == 2; }));

    m_fake->reportState(ManagerState::poweredOff);
    settle();  // the owed ready callback has been delivered by now
    // Taken before power returns: a count still at 2 means the owed callback offered nothing on
    // the withdrawn characteristic.
    const auto whileOff = m_fake->callsOf(Kind::updateValue).size();
    m_fake->reportState(ManagerState::poweredOn);
    settle();
    m_fake->subscribe(phone);
    ASSERT_TRUE(waitForReceived(phone, frame.size()));

    EXPECT_EQ(whileOff, 2);
    EXPECT_EQ(receivedBy(phone), frame);
    const CharacteristicRef republished = m_fake->lastAddedService()->characteristics[1];
    EXPECT_EQ(m_fake->callsOf(Kind::updateValue).last().characteristic, republished);
}

TEST_F(MessagePath, ReadinessIsAnsweredThroughTheManagerThatReportsIt)
{
    const auto phone = makeCentral();
    m_fake->subscribe(phone);
    const Bytes frame = framed(filler(30, 'r'));
    // The very first chunk is refused, so all 34 bytes stay parked.
    m_fake->updateResults = {false};
    m_fake->receiveWrites(writes(phone, {frame}));
    ASSERT_TRUE(waitUntil([&] { return m_fake->callsOf(Kind::updateValue).size() == 1; }));

    IgnoringDelegate nobody;
    FakePeripheralManager reporting(nobody, ManagerState::poweredOn);
    reporting.subscribe(phone, m_fake->lastAddedService()->characteristics[1]);
    // Called by hand so that a manager other than the Bridge's own reports readiness. The frame
    // has to leave through the one passed in, while m_fake keeps its single refused call.
    static_cast<PeripheralManagerDelegate &>(*m_bridge).peripheralManagerIsReadyToUpdateSubscribers(
        reporting);

    EXPECT_EQ(m_fake->callsOf(Kind::updateValue).size(), 1);
    EXPECT_EQ(reporting.acceptedValues().join(), frame);
}

}  // namespace
}  // namespace velloro::testkit
