/*
 * Checks how ReplyOutbox cuts frames into chunks, parks what a manager refuses and sends it later
 * in order, using a fake manager that records the update calls. Script plays short lists of steps
 * and compares what each central's bytes parse to, in one table for notifications addressed to a
 * central and one for those that reach every subscriber. The fixture tests after it look at single
 * calls: their sizes, values, manager and characteristic. The managers' delegate ignores
 * callbacks, so a parked frame moves on when a test calls the outbox, not when the fake has room.
 */
#include <gtest/gtest.h>

#include <QHash>
#include <QStringList>

#include "bridge/reply_outbox.h"
#include "peripheral/bridge_service.h"
#include "peripheral/fake_peripheral_manager.h"
#include "tests/support/delegates.h"
#include "wire/wire.h"

namespace velloro {
namespace {

// Bytes 0, 1, 2, ... so that every offset is recognisable.
Bytes numbered(qsizetype count, char first = 0)
{
    // The values wrap after 256, so they repeat within the 1500-byte frame, but neighbouring
    // chunks of 20 still differ. There is no length field in front: these bytes are compared raw,
    // not parsed.
    Bytes bytes(count, Qt::Uninitialized);
    for (qsizetype i = 0; i < count; ++i)
        bytes[i] = char(first + i);
    return bytes;
}

QList<qsizetype> sizesOf(const QList<FakePeripheralManager::Call> &calls)
{
    // Refused calls count too, so a chunk that is offered twice appears twice.
    QList<qsizetype> sizes;
    for (const auto &call : calls)
        sizes.append(call.value.size());
    return sizes;
}

// Plays a script of replies and link events against one ReplyOutbox over a
// fake manager, as the Bridge drives it: every subscription change is told
// to the platform and the outbox, then the outbox resumes. The result says
// what each central's notifications parse to: "a: A B~ +1" is central a
// having received frame A whole and the start of B, with one frame still
// waiting for it.
//
// Steps, separated by ';' (X is a, b or c; a frame is named by one capital
// letter and filled with it):
//   shared          the platform's reach is everySubscriber from here on
//   sub X / unsub X X subscribes / unsubscribes
//   leave X         X's connection ends
//   reply X F N     a frame F of N bytes for X
//   room [X] K      the platform's queue (or X's own) takes K more values
//   drain [X]       that queue takes everything again
//   ready           the ready callback
class Script {
public:
    Script()
    {
        // A maximum of 20 keeps the arithmetic of the tables plain: a frame of 45 goes out as 20,
        // 20 and 5.
        for (const char *name : {"a", "b", "c"})
            m_centrals.insert(QLatin1String(name),
                              std::make_shared<FakeCentral>(QLatin1String(name), 20));
    }

    Script &run(const QString &steps)
    {
        for (const QString &step : steps.split(u';', Qt::SkipEmptyParts))
            apply(step.trimmed().split(u' '));
        return *this;
    }

    // Parses a central's bytes as a phone would and names a frame by its first letter. After "sub
    // a; room a 1; reply a A 45", a has 20 bytes, 4 of length and 16 letters, which is no whole
    // frame, so its part reads "a: A~ +1".
    QString result() const
    {
        QStringList parts;
        for (const char *name : {"a", "b", "c"}) {
            const CentralRef central = m_centrals.value(QLatin1String(name));
            Wire::Reassembler phone;
            QStringList heard;
            for (const Bytes &frame : phone.feed(m_manager.receivedBy(central)))
                heard.append(frame.isEmpty() ? QStringLiteral("?") : QString(QChar(frame[0])));
            // What the parser still holds is the end of the bytes received. The letter comes after
            // the 4 length bytes, so a start of 4 bytes or fewer can only be shown as a question
            // mark.
            const Bytes rest = m_manager.receivedBy(central).right(phone.buffered());
            if (!rest.isEmpty())
                heard.append((rest.size() > 4 ? QString(QChar(rest[4])) : QStringLiteral("?"))
                             + u'~');
            QString part = QLatin1String(name) + QStringLiteral(": ")
                           + (heard.isEmpty() ? QStringLiteral("-") : heard.join(u' '));
            if (const qsizetype waiting = m_outbox.waiting(central.get()))
                part += QStringLiteral(" +") + QString::number(waiting);
            parts.append(part);
        }
        return parts.join(QStringLiteral(" | "));
    }

private:
    void apply(const QStringList &words)
    {
        const QString &verb = words[0];
        // An unknown name is recorded as a failure and a null central returned; ASSERT_TRUE would
        // not compile in a lambda that returns a value.
        const auto central = [&](int index) {
            const CentralRef found = m_centrals.value(words.value(index));
            EXPECT_TRUE(found) << "no such central: " << words.value(index).toStdString();
            return found;
        };
        // Tells a central's own queue from the platform's: "room a 1" has three words and "drain
        // a" names a central, while the second word of "room 1" is a number.
        const bool named = words.size() > 2 || (words.size() == 2 && m_centrals.contains(words[1]));
        if (verb == u"shared") {
            m_manager.reach = NotificationReach::everySubscriber;
        } else if (verb == u"sub") {
            // The platform learns of the subscription first, so that what resume() sends at once
            // already reaches the new subscriber.
            m_manager.subscribe(central(1), m_characteristic);
            m_outbox.subscribed(central(1));
            m_outbox.resume(m_manager, m_characteristic);
        } else if (verb == u"unsub") {
            m_manager.unsubscribe(central(1), m_characteristic);
            m_outbox.unsubscribed(central(1));
            // An unsubscription can free others: on a shared stream a late joiner holds up a begun
            // frame, and this resume sends the rest once it is gone.
            m_outbox.resume(m_manager, m_characteristic);
        } else if (verb == u"leave") {
            m_manager.disconnect(central(1));
            m_outbox.disconnected(central(1));
            m_outbox.resume(m_manager, m_characteristic);
        } else if (verb == u"reply") {
            // N includes the 4 length bytes, so "reply a A 45" frames 41 letters.
            const Bytes payload(words.value(3).toInt() - 4, words.value(2).at(0).toLatin1());
            m_outbox.deliver(m_manager, m_characteristic, *Wire::frame(payload), central(1));
        } else if (verb == u"room") {
            m_manager.fillQueue(words.last().toInt(), named ? central(1) : CentralRef());
        } else if (verb == u"drain") {
            // Draining makes room but does not call the outbox, so what is parked stays until a
            // later step resumes it.
            m_manager.drainQueue(named ? central(1) : CentralRef());
        } else if (verb == u"ready") {
            m_outbox.resume(m_manager, m_characteristic);
        } else {
            ADD_FAILURE() << "no such step: " << words.join(u' ').toStdString();
        }
    }

    // Readiness reported by the manager ends here, so the steps alone decide when the outbox
    // resumes. Declared before m_manager, which is constructed with it.
    testkit::IgnoringDelegate m_delegate;
    FakePeripheralManager m_manager{m_delegate, ManagerState::poweredOn};
    CharacteristicRef m_characteristic = makeBridgeService().response;
    QHash<QString, CentralRef> m_centrals;
    ReplyOutbox m_outbox;
};

struct Case {
    const char *name;
    const char *steps;
    const char *result;
};

void runTable(const std::vector<Case> &cases)
{
    for (const Case &c : cases) {
        // A new Script for each row, so no queue, reach or subscription carries over; rows whose
        // names begin with dots repeat the steps they build on.
        Script script;
        script.run(QLatin1String(c.steps));
        EXPECT_EQ(script.result(), QLatin1String(c.result)) << c.name << "\n  steps: " << c.steps;
    }
}

TEST(ReplyOutboxRules, AddressedEveryCentralIsAStreamOfItsOwn)
{
    // In the second row a's queue takes 20 bytes of A and refuses the next chunk; C waits behind
    // the 25 left, which makes +2, while b gets B whole. An unsubscribed central keeps what waits
    // for it, a disconnected one loses it, and for one that never subscribed nothing is kept. In
    // the row with E, E, F and E nothing gets out and the count is 4, so equal frames are still
    // counted one by one.
    runTable({
        {"each frame reaches its own central", "sub a; sub b; reply a A 45; reply b B 45",
         "a: A | b: B | c: -"},
        {"a refusal holds only that central's frames",
         "sub a; sub b; room a 1; reply a A 45;"
         "reply a C 10; reply b B 45",
         "a: A~ +2 | b: B | c: -"},
        {"...and the ready callback resumes them in order",
         "sub a; sub b; room a 1; reply a A 45; reply a C 10; reply b B 45; drain a; ready",
         "a: A C | b: B | c: -"},
        {"a tail parked for an unsubscribed central delays no other",
         "sub a; sub b; room a 1;"
         "reply a A 45; unsub a; drain a; ready; reply b B 45; reply b D 30",
         "a: A~ +1 | b: B D | c: -"},
        {"...and survives until it subscribes again",
         "sub a; sub b; room a 1; reply a A 45;"
         "unsub a; drain a; ready; reply a C 10; sub a",
         "a: A C | b: - | c: -"},
        {"a disconnect drops what waits for that central",
         "sub a; room a 1; reply a A 45;"
         "reply a C 10; leave a; sub b; reply b B 30",
         "a: A~ | b: B | c: -"},
        {"a central that never subscribed: taken and dropped by the platform",
         "sub a; reply c X 30; reply a A 30", "a: A | b: - | c: -"},
        {"identical frames queued back to back are copies of one",
         "sub a; room a 0; reply a E 30; reply a E 30; reply a F 30; reply a E 30",
         "a: - +4 | b: - | c: -"},
        {"...each sent whole", "sub a; room a 0; reply a E 30; reply a E 30; drain a; ready",
         "a: E E | b: - | c: -"},
    });
}

// All subscribers share one stream here, so a begun frame has to be finished or dropped before the
// next starts. Its audience is settled by the first accepted chunk.
TEST(ReplyOutboxRules, EverySubscriberOneFrameAtATimeForEveryListener)
{
    // Where b joins mid-frame, a has 20 of 45 bytes, and sending the other 25 would give b a tail
    // without a start, so A waits even with the queue drained. In the next row b leaves and the 25
    // go out, while the B meant for b waits for its return. With "room 0" no chunk was accepted,
    // so a subscriber who joins then still hears the frame from its start.
    runTable({
        {"every subscriber hears every frame", "shared; sub a; sub b; reply a A 45; reply b B 45",
         "a: A B | b: A B | c: -"},
        {"chunks of two frames never interleave",
         "shared; sub a; sub b; room 1; reply a A 45;"
         "reply b B 45; drain; ready",
         "a: A B | b: A B | c: -"},
        {"a begun frame is finished to its audience when its own central leaves",
         "shared; sub a; sub b; room 1; reply a A 45; leave a; drain; ready; reply b B 30",
         "a: A~ | b: A B | c: -"},
        {"a frame whose whole audience has left is dropped",
         "shared; sub a; room 1;"
         "reply a A 45; sub b; reply b B 30; leave a; drain; ready",
         "a: A~ | b: B | c: -"},
        {"a central that joins mid-frame holds it and hears none of it",
         "shared; sub a; room 1; reply a A 45; sub b; drain; ready", "a: A~ +1 | b: - | c: -"},
        {"...until it leaves again",
         "shared; sub a; room 1; reply a A 45; sub b; drain; ready;"
         "unsub b; reply b B 30",
         "a: A | b: - +1 | c: -"},
        {"frames for a central away for now wait and hold nobody up",
         "shared; sub a; unsub a; sub b; reply a A 30; reply b B 30", "a: - +1 | b: B | c: -"},
        {"...and start when it subscribes again, heard by every subscriber",
         "shared; sub a; unsub a; sub b; reply a A 30; reply b B 30; sub a",
         "a: A | b: B A | c: -"},
        {"a central that never subscribed: taken and dropped by the platform, "
         "also for those who subscribe after it",
         "shared; sub b; reply c X 30; reply b B 30; sub c; sub a; reply a A 30",
         "a: A | b: B A | c: A"},
        {"a refused first chunk begins nothing: the audience is taken anew",
         "shared; sub a; room 0; reply a A 30; sub b; drain; ready", "a: A | b: A | c: -"},
        {"frames start in the order they came, across centrals",
         "shared; sub a; sub b; room 0; reply b B 30; reply a A 30; reply b D 30; drain; ready",
         "a: B A D | b: B A D | c: -"},
        {"a parked tail survives its own unsubscription",
         "shared; sub a; room 1; reply a A 45; unsub a; drain; ready; sub a", "a: A | b: - | c: -"},
    });
}

class ReplyOutboxTest : public ::testing::Test {
protected:
    using Kind = FakePeripheralManager::Kind;

    void SetUp() override { subscribe(m_manager, m_phone); }

    void subscribe(FakePeripheralManager &manager, const CentralRef &central,
                   const CharacteristicRef &characteristic = {})
    {
        // The manager and the outbox are told separately, and unlike Script's steps this resumes
        // nothing.
        manager.subscribe(central, characteristic ? characteristic : m_characteristic);
        m_outbox.subscribed(central);
    }

    QList<FakePeripheralManager::Call> updates(const FakePeripheralManager &manager) const
    {
        return manager.callsOf(Kind::updateValue);
    }

    testkit::IgnoringDelegate m_delegate;
    FakePeripheralManager m_manager{m_delegate, ManagerState::poweredOn};
    CharacteristicRef m_characteristic = makeBridgeService().response;
    CentralRef m_phone = std::make_shared<FakeCentral>(QStringLiteral("phone"), 20);
    ReplyOutbox m_outbox;
};

struct ChunkCase {
    qsizetype frameSize;
    qsizetype maximumUpdateValueLength;
    QList<qsizetype> chunkSizes;
};

class ChunkSizes : public ReplyOutboxTest, public ::testing::WithParamInterface<ChunkCase> {};

// Maxima of 0, -1 and 7 are all raised to 20, so a central that reports such a size still gets its
// whole frame. The last chunk takes what is left.
TEST_P(ChunkSizes, CutFromTheFrameStartAtTheLargerOfTheMaximumAnd20)
{
    const ChunkCase &c = GetParam();
    const auto central =
        std::make_shared<FakeCentral>(QStringLiteral("c"), c.maximumUpdateValueLength);
    subscribe(m_manager, central);
    const Bytes frame = numbered(c.frameSize);

    m_outbox.deliver(m_manager, m_characteristic, frame, central);

    const auto calls = updates(m_manager);
    EXPECT_EQ(sizesOf(calls), c.chunkSizes);
    for (const auto &call : calls) {
        EXPECT_EQ(call.characteristic, m_characteristic);
        EXPECT_EQ(call.centrals, QList<CentralRef>{central});
    }
    EXPECT_EQ(m_manager.receivedBy(central), frame);
}

// Among the edges are a frame of 40, which makes two chunks with no empty one after them, and a
// frame of 4, shorter than a chunk. The parentheses in the last row make 75 entries of 20; braces
// would make a list of the two numbers.
INSTANTIATE_TEST_SUITE_P(Frames, ChunkSizes,
                         ::testing::Values(ChunkCase{45, 20, {20, 20, 5}},
                                           ChunkCase{45, 0, {20, 20, 5}},
                                           ChunkCase{45, -1, {20, 20, 5}},
                                           ChunkCase{45, 7, {20, 20, 5}},
                                           ChunkCase{40, 20, {20, 20}}, ChunkCase{45, 100, {45}},
                                           ChunkCase{45, 23, {23, 22}}, ChunkCase{4, 20, {4}},
                                           ChunkCase{1500, 20, QList<qsizetype>(75, 20)}),
                         [](const ::testing::TestParamInfo<ChunkCase> &info) {
                             // A test name cannot hold a minus sign, so the case of 45 and -1 is
                             // called "frame45MaximumMinus1".
                             const qsizetype maximum = info.param.maximumUpdateValueLength;
                             return "frame" + std::to_string(info.param.frameSize) + "Maximum"
                                    + (maximum < 0 ? "Minus" : "")
                                    + std::to_string(std::abs(maximum));
                         });

// On a broadcast stream the chunk fits every listener.
TEST_F(ReplyOutboxTest, ABroadcastFrameIsCutForTheSmallestListener)
{
    m_manager.reach = NotificationReach::everySubscriber;
    // The fixture's phone leaves first, as its maximum of 20 would otherwise set the chunk size.
    // That leaves 100 and 30, so the 70 bytes go as 30, 30 and 10 although the frame is meant for
    // the wide central.
    m_manager.unsubscribe(m_phone, m_characteristic);
    m_outbox.unsubscribed(m_phone);
    const auto wide = std::make_shared<FakeCentral>(QStringLiteral("wide"), 100);
    const auto narrow = std::make_shared<FakeCentral>(QStringLiteral("narrow"), 30);
    subscribe(m_manager, wide);
    subscribe(m_manager, narrow);
    const Bytes frame = numbered(70);

    m_outbox.deliver(m_manager, m_characteristic, frame, wide);

    EXPECT_EQ(sizesOf(updates(m_manager)), (QList<qsizetype>{30, 30, 10}));
    EXPECT_EQ(m_manager.receivedBy(wide), frame);
    EXPECT_EQ(m_manager.receivedBy(narrow), frame);
    EXPECT_TRUE(m_manager.receivedBy(m_phone).isEmpty());
}

TEST_F(ReplyOutboxTest, RefusedChunkParksTheRestUntilReady)
{
    struct Case {
        // The last answer is the refusal, so parkedFrom is 20 for each chunk taken before it: two
        // taken means 40.
        std::deque<bool> answers;  // for the chunks of the first attempt
        qsizetype parkedFrom;
    };
    for (const Case &c :
         {Case{{false}, 0}, Case{{true, false}, 20}, Case{{true, true, false}, 40}}) {
        SCOPED_TRACE(c.parkedFrom);
        FakePeripheralManager fresh{m_delegate, ManagerState::poweredOn};
        fresh.subscribe(m_phone, m_characteristic);
        ReplyOutbox box;
        box.subscribed(m_phone);
        const Bytes frame = numbered(45);
        fresh.updateResults = c.answers;

        box.deliver(fresh, m_characteristic, frame, m_phone);
        ASSERT_EQ(updates(fresh).size(), c.answers.size());  // nothing offered after the refusal
        EXPECT_EQ(box.waiting(m_phone.get()), 1);
        // Cleared so that receivedBy() below sees the resumed bytes alone.
        fresh.calls.clear();

        box.resume(fresh, m_characteristic);
        const auto resumed = updates(fresh);
        ASSERT_FALSE(resumed.isEmpty());
        // From offset 40 mid() finds 5 bytes rather than 20, so the same check fits the short last
        // chunk.
        EXPECT_EQ(resumed.first().value, frame.mid(c.parkedFrom, 20));
        EXPECT_EQ(fresh.receivedBy(m_phone), frame.mid(c.parkedFrom));
        EXPECT_EQ(resumed.first().centrals, QList<CentralRef>{m_phone});
        EXPECT_EQ(box.waiting(m_phone.get()), 0);
    }
}

TEST_F(ReplyOutboxTest, ReadyRefusedAgainKeepsTheSameTail)
{
    const Bytes frame = numbered(45);
    // The first chunk is taken, and the second is refused on delivery and again on the first
    // resume; then the answers are used up and the fake accepts. The offers are 20, 20, 20, 20 and
    // 5, the middle three being the same bytes.
    m_manager.updateResults = {true, false, false};
    m_outbox.deliver(m_manager, m_characteristic, frame, m_phone);
    m_outbox.resume(m_manager, m_characteristic);  // refused again: same first chunk
    m_outbox.resume(m_manager, m_characteristic);

    EXPECT_EQ(sizesOf(updates(m_manager)), (QList<qsizetype>{20, 20, 20, 20, 5}));
    EXPECT_EQ(updates(m_manager)[1].value, updates(m_manager)[2].value);
    EXPECT_EQ(m_manager.receivedBy(m_phone), frame);
}

TEST_F(ReplyOutboxTest, ReadyWithNothingWaitingMakesNoCall)
{
    // Not even an empty update may be sent, neither by an outbox that has had no frame yet nor,
    // below, by one that has sent everything.
    m_outbox.resume(m_manager, m_characteristic);
    EXPECT_TRUE(m_manager.calls.isEmpty());

    m_manager.updateResults = {false};
    m_outbox.deliver(m_manager, m_characteristic, numbered(30), m_phone);
    m_outbox.resume(m_manager, m_characteristic);  // sends the whole rest
    m_manager.calls.clear();
    m_outbox.resume(m_manager, m_characteristic);
    EXPECT_TRUE(m_manager.calls.isEmpty());
}

TEST_F(ReplyOutboxTest, ReadyReadsTheCentralsMaximumAnew)
{
    const auto central = std::make_shared<FakeCentral>(QStringLiteral("c"), 20);
    subscribe(m_manager, central);
    // Nothing is taken at the old size, so after the change all 90 bytes are cut into 50 and 40;
    // the leading 20 in the expected sizes is the refused offer.
    m_manager.updateResults = {false};
    m_outbox.deliver(m_manager, m_characteristic, numbered(90), central);
    central->setMaximumUpdateValueLength(50);
    m_outbox.resume(m_manager, m_characteristic);

    EXPECT_EQ(sizesOf(updates(m_manager)), (QList<qsizetype>{20, 50, 40}));
}

TEST_F(ReplyOutboxTest, ReadySendsThroughTheManagerItIsGiven)
{
    FakePeripheralManager other{m_delegate, ManagerState::poweredOn};
    const CharacteristicRef republished = makeBridgeService().response;
    other.subscribe(m_phone, republished);
    m_manager.updateResults = {false};
    m_outbox.deliver(m_manager, m_characteristic, numbered(25), m_phone);

    // The refused offer used the first manager and characteristic. All 25 bytes now have to go
    // through the pair passed here.
    m_outbox.resume(other, republished);

    EXPECT_EQ(updates(m_manager).size(), 1);
    ASSERT_EQ(sizesOf(updates(other)), (QList<qsizetype>{20, 5}));
    EXPECT_EQ(updates(other).first().characteristic, republished);
}

TEST_F(ReplyOutboxTest, FramesHandedOverWhileParkedFollowInOrderNeverInterleaved)
{
    const Bytes first = numbered(50, 'a');
    const Bytes second = numbered(30, 'A');
    const Bytes third = numbered(5, '0');
    // This puts 20 bytes of the first frame out and parks 30, so the second is queued without
    // being offered: two calls, two frames waiting.
    m_manager.updateResults = {true, false};

    m_outbox.deliver(m_manager, m_characteristic, first, m_phone);
    m_outbox.deliver(m_manager, m_characteristic, second, m_phone);
    EXPECT_EQ(updates(m_manager).size(), 2);  // the second frame waits
    EXPECT_EQ(m_outbox.waiting(m_phone.get()), 2);

    m_manager.updateResults = {true, true, false};  // rest of first, then refuse second's start
    m_outbox.resume(m_manager, m_characteristic);
    // The answers are used up, so the fake would take this frame at once, yet it may not overtake
    // the second, whose start was just refused.
    m_outbox.deliver(m_manager, m_characteristic, third, m_phone);
    m_outbox.resume(m_manager, m_characteristic);

    EXPECT_EQ(m_manager.receivedBy(m_phone), first + second + third);
}

// A tail refused again and again (its phone away for a while) keeps every
// byte; the frames behind it keep their order, and another central's frame
// goes out meanwhile.
TEST_F(ReplyOutboxTest, WhatWaitsBehindARefusedTailKeepsItsCentralsAndOrder)
{
    const auto other = std::make_shared<FakeCentral>(QStringLiteral("other"), 20);
    subscribe(m_manager, other);
    const Bytes forPhone = numbered(45, 'a');
    const Bytes alsoForPhone = numbered(10, 'A');
    const Bytes forOther = numbered(30, '0');
    // The limit is on the phone's queue alone: it takes 20 of the 45 bytes, and the other
    // central's 30 go out regardless.
    m_manager.fillQueue(1, m_phone);
    m_outbox.deliver(m_manager, m_characteristic, forPhone, m_phone);
    m_outbox.deliver(m_manager, m_characteristic, alsoForPhone, m_phone);
    m_outbox.deliver(m_manager, m_characteristic, forOther, other);
    EXPECT_EQ(m_manager.receivedBy(other), forOther);
    for (int i = 0; i < 3; ++i)
        m_outbox.resume(m_manager, m_characteristic);
    // Draining does not tell the outbox, so it is the resume after it that sends the 25 bytes left
    // and then the frame behind them.
    m_manager.drainQueue(m_phone);
    m_outbox.resume(m_manager, m_characteristic);

    EXPECT_EQ(m_manager.receivedBy(m_phone), forPhone + alsoForPhone);
    EXPECT_EQ(m_manager.receivedBy(other), forOther);
}

}  // namespace
}  // namespace velloro
