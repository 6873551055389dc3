/*
 * Calls ReplyOutbox directly, without a Bridge, and reads the fake manager's call log right after
 * each call. deliver() cuts a frame into notifications and offers them until one is refused; the
 * rest, and frames delivered after it, wait until resume() continues. Tests script refusals
 * through updateResults, whose entries are used up one per offer, after which the fake accepts
 * again. Offers are counted with updates(), which includes refused ones, while acceptedValues()
 * shows what got through.
 */
#include <gtest/gtest.h>

#include "bridge/reply_outbox.h"
#include "bridge_fixture.h"
#include "peripheral/bridge_service.h"
#include "peripheral/fake_peripheral_manager.h"
#include "wire/wire.h"

namespace velloro {
namespace {

// Bytes 0, 1, 2, ... so that every offset is recognisable.
Bytes numbered(qsizetype count, char first = 0)
{
    // Values above 127 wrap within char, yet stay distinct up to 256 bytes, more than a frame here
    // uses.
    Bytes bytes(count, Qt::Uninitialized);
    for (qsizetype i = 0; i < count; ++i)
        bytes[i] = char(first + i);
    return bytes;
}

QList<qsizetype> sizesOf(const QList<FakePeripheralManager::Call> &calls)
{
    QList<qsizetype> sizes;
    for (const auto &call : calls)
        sizes.append(call.value.size());
    return sizes;
}

class ReplyOutboxTest : public ::testing::Test {
protected:
    using Kind = FakePeripheralManager::Kind;

    QList<FakePeripheralManager::Call> updates(const FakePeripheralManager &manager) const
    {
        return manager.callsOf(Kind::updateValue);
    }

    testkit::IgnoringDelegate m_delegate;
    // The manager is given m_delegate, so the delegate has to be declared first.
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

// The maximum counts only from 20 up: 7, 0 and -1 all cut 45 bytes into 20, 20 and 5, while 23
// gives 23 and 22. The case of 40 bytes shows that no empty notification follows an exact fit.
TEST_P(ChunkSizes, CutFromTheFrameStartAtTheLargerOfTheMaximumAnd20)
{
    const ChunkCase &c = GetParam();
    const auto central =
        std::make_shared<FakeCentral>(QStringLiteral("c"), c.maximumUpdateValueLength);
    const Bytes frame = numbered(c.frameSize);

    m_outbox.deliver(m_manager, m_characteristic, frame, central);

    const auto calls = updates(m_manager);
    EXPECT_EQ(sizesOf(calls), c.chunkSizes);
    Bytes joined;
    for (const auto &call : calls) {
        joined += call.value;
        EXPECT_EQ(call.characteristic, m_characteristic);
        EXPECT_EQ(call.centrals, QList<CentralRef>{central});
    }
    EXPECT_EQ(joined, frame);
}

INSTANTIATE_TEST_SUITE_P(Frames, ChunkSizes,
                         ::testing::Values(ChunkCase{45, 20, {20, 20, 5}},
                                           ChunkCase{45, 0, {20, 20, 5}},
                                           ChunkCase{45, -1, {20, 20, 5}},
                                           ChunkCase{45, 7, {20, 20, 5}},
                                           ChunkCase{40, 20, {20, 20}}, ChunkCase{45, 100, {45}},
                                           ChunkCase{45, 23, {23, 22}}, ChunkCase{4, 20, {4}}),
                         [](const ::testing::TestParamInfo<ChunkCase> &info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // sign is spelled out: 45 bytes at -1 becomes frame45MaximumMinus1.
                             const qsizetype maximum = info.param.maximumUpdateValueLength;
                             return "frame" + std::to_string(info.param.frameSize) + "Maximum"
                                    + (maximum < 0 ? "Minus" : "")
                                    + std::to_string(std::abs(maximum));
                         });

// parkedFrom is 20 times the accepted chunks: after two, 40 of 45 bytes are gone and mid(40, 20)
// yields just the last 5.
TEST_F(ReplyOutboxTest, RefusedChunkParksTheRestUntilReady)
{
    struct Case {
        std::deque<bool> answers;  // for the chunks of the first attempt
        qsizetype parkedFrom;
    };
    for (const Case &c :
         {Case{{false}, 0}, Case{{true, false}, 20}, Case{{true, true, false}, 40}}) {
        SCOPED_TRACE(c.parkedFrom);
        FakePeripheralManager fresh{m_delegate, ManagerState::poweredOn};
        ReplyOutbox box;
        const Bytes frame = numbered(45);
        fresh.updateResults = c.answers;

        box.deliver(fresh, m_characteristic, frame, m_phone);
        ASSERT_EQ(updates(fresh).size(), c.answers.size());  // nothing offered after the refusal
        fresh.calls.clear();

        box.resume(fresh, m_characteristic);
        const auto resumed = updates(fresh);
        ASSERT_FALSE(resumed.isEmpty());
        EXPECT_EQ(resumed.first().value, frame.mid(c.parkedFrom, 20));
        EXPECT_EQ(fresh.acceptedValues().join(), frame.mid(c.parkedFrom));
        EXPECT_EQ(resumed.first().centrals, QList<CentralRef>{m_phone});
    }
}

// The five offers are bytes 0 to 19 accepted, 20 to 39 refused in deliver(), refused again in the
// first resume() and accepted in the second, then the last 5.
TEST_F(ReplyOutboxTest, ReadyRefusedAgainKeepsTheSameTail)
{
    const Bytes frame = numbered(45);
    m_manager.updateResults = {true, false, false};
    m_outbox.deliver(m_manager, m_characteristic, frame, m_phone);
    m_outbox.resume(m_manager, m_characteristic);  // refused again: same first chunk
    m_outbox.resume(m_manager, m_characteristic);

    EXPECT_EQ(sizesOf(updates(m_manager)), (QList<qsizetype>{20, 20, 20, 20, 5}));
    EXPECT_EQ(updates(m_manager)[1].value, updates(m_manager)[2].value);
    EXPECT_EQ(m_manager.acceptedValues().join(), frame);
}

TEST_F(ReplyOutboxTest, ReadyWithNothingWaitingMakesNoCall)
{
    m_outbox.resume(m_manager, m_characteristic);
    EXPECT_TRUE(m_manager.calls.isEmpty());

    // The refusal parks all 30 bytes, and one resume() sends them as 20 and 10. A further one must
    // find nothing, or the phone would receive bytes twice.
    m_manager.updateResults = {false};
    m_outbox.deliver(m_manager, m_characteristic, numbered(30), m_phone);
    m_outbox.resume(m_manager, m_characteristic);  // sends the whole rest
    m_manager.calls.clear();
    m_outbox.resume(m_manager, m_characteristic);
    EXPECT_TRUE(m_manager.calls.isEmpty());
}

// The refused first offer was 20 bytes long. After the change the same 90 bytes go out as 50 and
// 40, so the length is worked out at sending time.
TEST_F(ReplyOutboxTest, ReadyReadsTheCentralsMaximumAnew)
{
    const auto central = std::make_shared<FakeCentral>(QStringLiteral("c"), 20);
    m_manager.updateResults = {false};
    m_outbox.deliver(m_manager, m_characteristic, numbered(90), central);
    central->setMaximumUpdateValueLength(50);
    m_outbox.resume(m_manager, m_characteristic);

    EXPECT_EQ(sizesOf(updates(m_manager)), (QList<qsizetype>{20, 50, 40}));
}

// Neither the manager nor the characteristic passed to deliver() may be tied to the parked frame,
// as both can be replaced before readiness comes.
TEST_F(ReplyOutboxTest, ReadySendsThroughTheManagerItIsGiven)
{
    FakePeripheralManager other{m_delegate, ManagerState::poweredOn};
    const CharacteristicRef republished = makeBridgeService().response;
    m_manager.updateResults = {false};
    m_outbox.deliver(m_manager, m_characteristic, numbered(25), m_phone);

    m_outbox.resume(other, republished);

    EXPECT_EQ(updates(m_manager).size(), 1);
    ASSERT_EQ(sizesOf(updates(other)), (QList<qsizetype>{20, 5}));
    EXPECT_EQ(updates(other).first().characteristic, republished);
}

// The three byte ranges, 97 to 146, 65 to 94 and 48 to 52, do not overlap, so a misplaced byte
// shows in the joined stream.
TEST_F(ReplyOutboxTest, FramesHandedOverWhileParkedFollowInOrderNeverInterleaved)
{
    const Bytes first = numbered(50, 'a');
    const Bytes second = numbered(30, 'A');
    const Bytes third = numbered(5, '0');
    m_manager.updateResults = {true, false};

    m_outbox.deliver(m_manager, m_characteristic, first, m_phone);
    m_outbox.deliver(m_manager, m_characteristic, second, m_phone);
    EXPECT_EQ(updates(m_manager).size(), 2);  // the second frame waits

    // The 30 bytes left of the first frame take two offers, 20 and 10; the third offer starts the
    // second frame and is refused.
    m_manager.updateResults = {true, true, false};  // rest of first, then refuse second's start
    m_outbox.resume(m_manager, m_characteristic);
    m_outbox.deliver(m_manager, m_characteristic, third, m_phone);
    m_outbox.resume(m_manager, m_characteristic);

    EXPECT_EQ(m_manager.acceptedValues().join(), first + second + third);
}

// A tail refused again and again (its phone away for a while) keeps every
// byte, and the frames behind it keep their order and their own centrals.
TEST_F(ReplyOutboxTest, WhatWaitsBehindARefusedTailKeepsItsCentralsAndOrder)
{
    const auto other = std::make_shared<FakeCentral>(QStringLiteral("other"), 20);
    const Bytes forPhone = numbered(45, 'a');
    const Bytes alsoForPhone = numbered(10, 'A');
    const Bytes forOther = numbered(30, '0');
    m_manager.updateResults = {true, false};
    m_outbox.deliver(m_manager, m_characteristic, forPhone, m_phone);
    m_outbox.deliver(m_manager, m_characteristic, alsoForPhone, m_phone);
    m_outbox.deliver(m_manager, m_characteristic, forOther, other);
    // One refusal for each of the three resumes in the loop, since a refusal ends the attempt. The
    // fourth resume finds the script used up and sends everything.
    m_manager.updateResults = {false, false, false};
    for (int i = 0; i < 3; ++i)
        m_outbox.resume(m_manager, m_characteristic);
    m_outbox.resume(m_manager, m_characteristic);

    // Matches only calls addressed to this one central, so a notification sent to both would be
    // missing from the joined bytes.
    const auto sentTo = [&](const CentralRef &central) {
        Bytes joined;
        for (const auto &call : updates(m_manager)) {
            if (call.accepted && call.centrals == QList<CentralRef>{central})
                joined += call.value;
        }
        return joined;
    };
    EXPECT_EQ(sentTo(m_phone), forPhone + alsoForPhone);
    EXPECT_EQ(sentTo(other), forOther);
    // Both centrals share one queue: the frame for the other one waits too, although that central
    // refused nothing itself.
    EXPECT_EQ(m_manager.acceptedValues().join(), forPhone + alsoForPhone + forOther);
}

}  // namespace
}  // namespace velloro
