// Two and three centrals on one Bridge, in both reaches: each central's
// bytes make its own messages, each reply reaches its own central whole,
// and what one central does or leaves behind never stalls or corrupts
// another's link.

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <functional>

#include "anki/addon_client.h"
#include "message_path_fixture.h"

namespace velloro::testkit {
namespace {

using Status = Bridge::Status;

std::string reachName(NotificationReach reach)
{
    return reach == NotificationReach::addressed ? "Addressed" : "EverySubscriber";
}

// Collects what the Bridge logs in its category while it lives.
class BridgeLog {
public:
    BridgeLog() : m_previous(qInstallMessageHandler(&BridgeLog::handle)) { s_current = this; }
    ~BridgeLog()
    {
        qInstallMessageHandler(m_previous);
        s_current = nullptr;
    }
    QStringList lines;

private:
    static void handle(QtMsgType, const QMessageLogContext &context, const QString &message)
    {
        if (s_current && context.category == QLatin1String("velloro.bridge"))
            s_current->lines.append(message);
    }
    static inline BridgeLog *s_current = nullptr;
    QtMessageHandler m_previous;
};

class ManyCentrals : public MessagePath, public ::testing::WithParamInterface<NotificationReach> {
protected:
    void SetUp() override
    {
        MessagePath::SetUp();
        m_fake->reach = GetParam();
    }

    bool addressed() const { return GetParam() == NotificationReach::addressed; }

    // What each phone must have received: with addressed values exactly
    // its own replies; where every subscriber hears every value, its own
    // among the others' replies, none twice. Either way every frame whole.
    void expectOwnReplies(const CentralRef &central, const QList<Bytes> &own,
                          const QList<Bytes> &all)
    {
        bool whole = false;
        QList<Bytes> heard = framesOf(central, &whole);
        EXPECT_TRUE(whole) << "a frame cut short or out of step";
        if (addressed()) {
            EXPECT_EQ(heard, own);
            return;
        }
        for (const Bytes &reply : own)
            EXPECT_EQ(heard.count(reply), 1) << reply.constData();
        for (const Bytes &reply : heard) {
            EXPECT_TRUE(all.contains(reply)) << "not a reply: " << reply.constData();
            EXPECT_LE(heard.count(reply), 1) << "heard twice: " << reply.constData();
        }
    }
};

// One step of an interleaving: a central writes bytes, or (un)subscribes.
struct Step {
    enum class Kind { write, subscribe, unsubscribe } kind;
    int central;
    Bytes bytes = {};
};

// Writes split at every boundary of two centrals' frames, with
// subscriptions and unsubscriptions of the others in between: the add-on
// gets exactly each central's message, and each central its own reply.
TEST_P(ManyCentrals, InterleavedWritesMakeEachCentralsOwnMessagesAndReplies)
{
    struct Interleaving {
        std::string name;
        QList<Step> steps;
        QList<int> subscribedAtStart;
    };
    using K = Step::Kind;
    QList<Interleaving> cases;
    const auto message = [&](int central) {
        return QByteArrayLiteral("{\"von\":") + QByteArray::number(central)
               + ",\"fall\":" + QByteArray::number(cases.size()) + "}";
    };
    // The frames of this case, made when the case is.
    const auto frameOf = [&](int central) { return framed(message(central)); };
    const qsizetype frameSize = frameOf(0).size();
    for (qsizetype i = 0; i <= frameSize; ++i) {
        for (qsizetype j = 0; j <= frameSize; ++j) {
            const Bytes a = frameOf(0);
            const Bytes b = frameOf(1);
            cases.append({"a cut at " + std::to_string(i) + ", b at " + std::to_string(j),
                          {{K::write, 0, a.first(i)},
                           {K::write, 1, b.first(j)},
                           {K::write, 0, a.mid(i)},
                           {K::write, 1, b.mid(j)}},
                          {0, 1}});
        }
    }
    for (qsizetype i = 0; i <= frameSize; ++i) {
        const std::string at = " between a's bytes " + std::to_string(i) + " and on";
        Bytes a = frameOf(0);
        Bytes b = frameOf(1);
        cases.append({"b subscribes and writes" + at,
                      {{K::write, 0, a.first(i)},
                       {K::subscribe, 1},
                       {K::write, 1, b},
                       {K::write, 0, a.mid(i)}},
                      {0}});
        a = frameOf(0);
        b = frameOf(1);
        cases.append({"b writes and unsubscribes" + at,
                      {{K::write, 0, a.first(i)},
                       {K::write, 1, b},
                       {K::unsubscribe, 1},
                       {K::write, 0, a.mid(i)},
                       {K::subscribe, 1}},
                      {0, 1}});
        a = frameOf(0);
        b = frameOf(1);
        const Bytes c = frameOf(2);
        cases.append({"b and c write, c in two pieces," + at,
                      {{K::write, 0, a.first(i)},
                       {K::write, 2, c.first(5)},
                       {K::write, 1, b},
                       {K::write, 2, c.mid(5)},
                       {K::write, 0, a.mid(i)}},
                      {0, 1, 2}});
    }

    for (const Interleaving &c : cases) {
        SCOPED_TRACE(c.name);
        const QList<std::shared_ptr<FakeCentral>> centrals{makeCentral(23), makeCentral(20),
                                                           makeCentral(40)};
        for (const int index : c.subscribedAtStart)
            m_fake->subscribe(centrals[index]);
        const qsizetype asked = addonBodies().size();
        QHash<int, Bytes> written;
        for (const Step &step : c.steps) {
            const auto &central = centrals[step.central];
            if (step.kind == K::write) {
                m_fake->receiveWrites({m_fake->writeRequest(central, step.bytes)});
                written[step.central] += step.bytes;
            } else if (step.kind == K::subscribe) {
                m_fake->subscribe(central);
            } else {
                m_fake->unsubscribe(central);
            }
        }
        QList<Bytes> all;
        for (auto it = written.cbegin(); it != written.cend(); ++it)
            all.append(it.value().mid(4));
        ASSERT_TRUE(waitUntil([&] {
            return std::all_of(written.keyBegin(), written.keyEnd(), [&](int index) {
                return framesOf(centrals[index]).contains(written[index].mid(4));
            });
        }));
        sentinelRoundTrip();

        QList<Bytes> sent = addonBodies().mid(asked);
        std::sort(sent.begin(), sent.end());
        std::sort(all.begin(), all.end());
        EXPECT_EQ(sent, all) << "each message once, whole";
        for (auto it = written.cbegin(); it != written.cend(); ++it)
            expectOwnReplies(centrals[it.key()], {it.value().mid(4)}, all);
        for (const auto &central : centrals)
            m_fake->disconnect(central);
        settle();
    }
}

// A device in range that never subscribes writes four bytes that claim a
// frame of 4 GiB; the phone's next request is answered all the same.
TEST_P(ManyCentrals, AStrangersClaimedFrameDoesNotStallThePhone)
{
    const auto phone = makeCentral();
    const auto stranger = makeCentral();
    m_fake->subscribe(phone);
    const Bytes first = framed("\"erste\"");
    m_fake->receiveWrites(writes(phone, {first}));
    ASSERT_TRUE(waitForReceived(phone, first.size()));

    m_fake->receiveWrites(writes(stranger, {QByteArray::fromHex("FFFFFFFF")}));
    const Bytes next = framed("\"naechste\"");
    m_fake->receiveWrites(writes(phone, {next}));

    ASSERT_TRUE(waitForReceived(phone, first.size() + next.size()));
    sentinelRoundTrip();
    EXPECT_EQ(receivedBy(phone), first + next);
    EXPECT_EQ(addonBodies(), (QList<Bytes>{"\"erste\"", "\"naechste\""}));
}

// A writes the first 10 bytes of its frame, B a whole frame, A the rest.
TEST_P(ManyCentrals, TwoPhonesInterleavedWritesReachTheAddonAsTheirOwnMessages)
{
    const auto a = makeCentral();
    const auto b = makeCentral();
    m_fake->subscribe(a);
    m_fake->subscribe(b);
    const Bytes fromA = R"({"action":"deckNames","von":"A"})";
    const Bytes fromB = R"({"action":"sync","von":"B"})";
    const Bytes frameA = framed(fromA);
    m_fake->receiveWrites(writes(a, {frameA.first(10)}));
    m_fake->receiveWrites(writes(b, {framed(fromB)}));
    m_fake->receiveWrites(writes(a, {frameA.mid(10)}));

    ASSERT_TRUE(
        waitUntil([&] { return framesOf(a).contains(fromA) && framesOf(b).contains(fromB); }));
    sentinelRoundTrip();
    QList<Bytes> sent = addonBodies();
    QList<Bytes> want{fromA, fromB};
    std::sort(sent.begin(), sent.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(sent, want);
    expectOwnReplies(a, {fromA}, {fromA, fromB});
    expectOwnReplies(b, {fromB}, {fromA, fromB});

    // Both still in step: their next requests are answered too.
    m_fake->receiveWrites(writes(a, {framed("\"A2\"")}));
    m_fake->receiveWrites(writes(b, {framed("\"B2\"")}));
    ASSERT_TRUE(waitUntil(
        [&] { return framesOf(a).contains("\"A2\"") && framesOf(b).contains("\"B2\""); }));
}

// A's subscription must not empty B's half-written request, and A's
// unsubscription must not tell "Bereit" while B is still subscribed.
TEST_P(ManyCentrals, OnePhonesSubscriptionsLeaveTheOthersRequestAndStatus)
{
    const auto a = makeCentral();
    const auto b = makeCentral();
    m_fake->subscribe(b);
    const Bytes frameB = framed("\"von B\"");
    m_fake->receiveWrites(writes(b, {frameB.first(6)}));
    m_fake->subscribe(a);
    m_fake->receiveWrites(writes(b, {frameB.mid(6)}));
    ASSERT_TRUE(waitUntil([&] { return framesOf(b).contains("\"von B\""); }));

    const qsizetype told = m_told.size();
    m_fake->receiveWrites(writes(b, {frameB.first(3)}));
    m_fake->unsubscribe(a);
    settle();
    EXPECT_EQ(m_bridge->status(), Status::connected(QStringLiteral("iPhone")));
    EXPECT_EQ(m_told.size(), told);
    m_fake->receiveWrites(writes(b, {frameB.mid(3)}));
    ASSERT_TRUE(waitUntil([&] { return framesOf(b).count("\"von B\"") == 2; }));
    sentinelRoundTrip();
    EXPECT_EQ(addonBodies(), (QList<Bytes>{"\"von B\"", "\"von B\""}));

    m_fake->unsubscribe(b);
    settle();
    EXPECT_EQ(m_bridge->status(), Status::advertising());
}

// A reply parked for a phone that is away holds no other phone's replies.
// With a stream of its own it waits for that phone; on one stream for all
// it goes on to the phone that heard its start, and the one away misses
// what goes out meanwhile.
TEST_P(ManyCentrals, AnAwayPhonesParkedReplyDoesNotHoldAnothersReplies)
{
    const auto a = makeCentral();
    const auto b = makeCentral();
    m_fake->subscribe(a);
    m_fake->subscribe(b);
    const Bytes forA = filler(200, 'a');
    m_fake->fillQueue(2, a);
    m_fake->receiveWrites(writes(a, {framed(forA)}));
    ASSERT_TRUE(waitUntil([&] { return receivedBy(a).size() == 40; }));  // two chunks, then held
    m_fake->unsubscribe(a);
    m_fake->drainQueue(a);
    settle();

    for (const Bytes &body : {Bytes("\"B1\""), Bytes("\"B2\"")}) {
        m_fake->receiveWrites(writes(b, {framed(body)}));
        ASSERT_TRUE(waitUntil([&] { return framesOf(b).contains(body); }));
    }
    EXPECT_EQ(receivedBy(a).size(), 40);
    if (!addressed()) {
        EXPECT_EQ(framesOf(b), (QList<Bytes>{forA, "\"B1\"", "\"B2\""}));
        return;
    }

    m_fake->subscribe(a);
    ASSERT_TRUE(waitUntil([&] { return framesOf(a).contains(forA); }));
    expectOwnReplies(a, {forA}, {});
}

// On one stream for all listeners, a phone that leaves in the middle of
// its long reply leaves the rest to the bystander that heard its start,
// whose next reply then arrives whole.
TEST_P(ManyCentrals, ABystanderKeepsFrameSyncWhenThePhoneLeavesMidReply)
{
    const auto a = makeCentral();
    const auto b = makeCentral();
    m_fake->subscribe(a);
    m_fake->subscribe(b);
    const Bytes forA = filler(3000, 'a');
    m_fake->fillQueue(10);
    m_fake->receiveWrites(writes(a, {framed(forA)}));
    ASSERT_TRUE(waitUntil([&] { return receivedBy(a).size() == 200; }));
    m_fake->disconnect(a);
    settle();
    m_fake->drainQueue();
    const Bytes forB = "\"danach\"";
    m_fake->receiveWrites(writes(b, {framed(forB)}));
    ASSERT_TRUE(waitUntil([&] { return framesOf(b).contains(forB); }));

    expectOwnReplies(b, {forB}, {forA, forB});
    if (!addressed()) {
        EXPECT_EQ(framesOf(b), (QList<Bytes>{forA, forB}));
    }
}

// What a central has not yet had sent to the add-on when it leaves is never
// sent, and replies coming back for it reach nobody; another phone's
// requests go on.
TEST_P(ManyCentrals, WhatAPhoneLeavesBehindGoesWithIt)
{
    const auto gone = makeCentral();
    const auto stays = makeCentral();
    m_fake->subscribe(gone);
    m_fake->subscribe(stays);
    const QJsonObject slow{
        {QStringLiteral("standin"), QJsonObject{{QStringLiteral("body"), QStringLiteral("spaet")},
                                                {QStringLiteral("delay_ms"), 300}}}};
    m_fake->receiveWrites(
        writes(gone, {framed(QJsonDocument(slow).toJson(QJsonDocument::Compact))}));
    ASSERT_TRUE(waitUntil([&] { return addonBodies().size() == 1; }));  // on the wire
    m_holdTasks = true;
    m_fake->receiveWrites(writes(gone, {framed("\"nie\"") + framed("\"gesendet\"")}));
    settle();
    ASSERT_EQ(m_heldTasks.size(), 2u);

    BridgeLog log;
    m_fake->disconnect(gone);
    settle();
    runHeldTasks();
    m_holdTasks = false;
    ASSERT_TRUE(waitUntil([&] { return m_handovers.count() == 1; }));  // the slow reply is back
    m_fake->receiveWrites(writes(stays, {framed("\"weiter\"")}));
    ASSERT_TRUE(waitUntil([&] { return framesOf(stays).contains("\"weiter\""); }));
    sentinelRoundTrip();

    EXPECT_EQ(addonBodies().size(), 2) << "the slow one and the one after the departure";
    EXPECT_TRUE(receivedBy(gone).isEmpty());
    if (addressed()) {
        EXPECT_EQ(framesOf(stays), QList<Bytes>{"\"weiter\""});
    }
    EXPECT_TRUE(std::any_of(log.lines.cbegin(), log.lines.cend(), [](const QString &line) {
        return line.contains(QStringLiteral("3 requests not answered by the add-on dropped"));
    })) << log.lines.join(u'\n').toStdString();
}

// A central can make the bridge hold no more than it sent: its unfinished
// frame is the bytes it wrote, and past maxOutstanding messages each new
// one is answered at once, not sent. All of it goes at its disconnect. A
// stranger that never subscribes: the platform takes its replies and drops
// them, in either reach, so none waits for a subscription of its own.
TEST_P(ManyCentrals, WhatAHostileCentralCanPinIsBoundedAndEndsWithIt)
{
    const auto hostile = makeCentral();
    const auto phone = makeCentral();
    m_fake->subscribe(phone);
    m_holdTasks = true;  // the add-on never gets to answer

    constexpr qsizetype extra = 3000;
    const Bytes empties = framed({}).repeated(Bridge::maxOutstanding + extra);
    BridgeLog log;
    for (qsizetype at = 0; at < empties.size(); at += 512)
        m_fake->receiveWrites(writes(hostile, {empties.mid(at, 512)}));
    const Bytes claim = QByteArray::fromHex("FFFFFFFF") + filler(1000, 'x');
    m_fake->receiveWrites(writes(hostile, {claim}));
    settle();
    EXPECT_EQ(m_heldTasks.size(), size_t(Bridge::maxOutstanding));
    EXPECT_EQ(std::count_if(log.lines.cbegin(), log.lines.cend(),
                            [](const QString &line) {
                                return line.contains(QStringLiteral("requests outstanding"));
                            }),
              1)
        << "logged once per episode";

    // The phone beside it is served as ever.
    m_holdTasks = false;
    m_fake->receiveWrites(writes(phone, {framed("\"hallo\"")}));
    ASSERT_TRUE(waitUntil([&] { return framesOf(phone).contains("\"hallo\""); }));

    m_fake->disconnect(hostile);
    settle();
    const QString left = log.lines.filter(QStringLiteral("left:")).value(0);
    EXPECT_TRUE(left.contains(QStringLiteral("1024 requests not answered by the add-on dropped")))
        << left.toStdString();
    EXPECT_TRUE(left.contains(QStringLiteral(" 0 replies not delivered"))) << left.toStdString();
    EXPECT_TRUE(left.contains(QStringLiteral("1004 bytes of an unfinished request")))
        << left.toStdString();
    runHeldTasks();
    sentinelRoundTrip();
    EXPECT_EQ(addonBodies(), QList<Bytes>{"\"hallo\""});
}

// Past the bound the phone gets a clear answer for each message, and once
// it takes its replies it is served again.
TEST_P(ManyCentrals, PastTheBoundEachMessageIsAnsweredThatAnkiDoesNotRespond)
{
    const auto phone = makeCentral(200);
    m_fake->subscribe(phone);
    m_holdTasks = true;
    const qsizetype over = 5;
    m_fake->receiveWrites(writes(phone, {framed("\"x\"").repeated(Bridge::maxOutstanding + over)}));
    settle();
    ASSERT_EQ(m_heldTasks.size(), size_t(Bridge::maxOutstanding));
    const QList<Bytes> answered = framesOf(phone);
    ASSERT_EQ(answered.size(), over);
    // Byte for byte what the add-on client answers when no add-on listens.
    for (const Bytes &reply : answered) {
        EXPECT_EQ(reply, noAnswerReply());
        const QJsonObject error = QJsonDocument::fromJson(reply).object();
        EXPECT_TRUE(error[u"result"].isNull());
        EXPECT_EQ(error[u"error"].toString(),
                  QStringLiteral("Anki antwortet nicht. Läuft es gerade?"));
    }

    m_holdTasks = false;
    runHeldTasks();
    // A thousand exchanges: a minute leaves room for the sanitizer builds,
    // which run them some fifty times slower.
    ASSERT_TRUE(waitUntil(
        [&] { return framesOf(phone).size() == over + Bridge::maxOutstanding; },
        std::chrono::minutes(1)));
    m_fake->receiveWrites(writes(phone, {framed("\"wieder\"")}));
    ASSERT_TRUE(waitUntil([&] { return framesOf(phone).contains("\"wieder\""); }));
}

INSTANTIATE_TEST_SUITE_P(Reach, ManyCentrals,
                         ::testing::Values(NotificationReach::addressed,
                                           NotificationReach::everySubscriber),
                         [](const ::testing::TestParamInfo<NotificationReach> &info) {
                             return reachName(info.param);
                         });

}  // namespace
}  // namespace velloro::testkit
