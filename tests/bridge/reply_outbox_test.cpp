#include <gtest/gtest.h>


#include "bridge_fixture.h"
#include "bridge/reply_outbox.h"
#include "peripheral/bridge_service.h"
#include "peripheral/fake_peripheral_manager.h"
#include "wire/wire.h"

namespace velloro {
namespace {

// Bytes 0, 1, 2, ... so that every offset is recognisable.
Bytes numbered(qsizetype count, char first = 0)
{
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

    testkit::IgnoringDelegate delegate;
    FakePeripheralManager manager{delegate, ManagerState::poweredOn};
    CharacteristicRef characteristic = makeBridgeService().response;
    CentralRef phone = std::make_shared<FakeCentral>(QStringLiteral("phone"), 20);
    ReplyOutbox outbox;
};

struct ChunkCase {
    qsizetype frameSize;
    qsizetype maximumUpdateValueLength;
    QList<qsizetype> chunkSizes;
};

class ChunkSizes : public ReplyOutboxTest, public ::testing::WithParamInterface<ChunkCase> {};

TEST_P(ChunkSizes, CutFromTheFrameStartAtTheLargerOfTheMaximumAnd20)
{
    const ChunkCase &c = GetParam();
    const auto central = std::make_shared<FakeCentral>(QStringLiteral("c"), c.maximumUpdateValueLength);
    const Bytes frame = numbered(c.frameSize);

    outbox.deliver(manager, characteristic, frame, central);

    const auto calls = updates(manager);
    EXPECT_EQ(sizesOf(calls), c.chunkSizes);
    Bytes joined;
    for (const auto &call : calls) {
        joined += call.value;
        EXPECT_EQ(call.characteristic, characteristic);
        EXPECT_EQ(call.centrals, QList<CentralRef>{central});
    }
    EXPECT_EQ(joined, frame);
}

INSTANTIATE_TEST_SUITE_P(Frames, ChunkSizes,
                         ::testing::Values(ChunkCase{45, 20, {20, 20, 5}},
                                           ChunkCase{45, 0, {20, 20, 5}},
                                           ChunkCase{45, -1, {20, 20, 5}},
                                           ChunkCase{45, 7, {20, 20, 5}},
                                           ChunkCase{40, 20, {20, 20}},
                                           ChunkCase{45, 100, {45}},
                                           ChunkCase{45, 23, {23, 22}},
                                           ChunkCase{4, 20, {4}}),
                         [](const ::testing::TestParamInfo<ChunkCase> &info) {
                             const qsizetype maximum = info.param.maximumUpdateValueLength;
                             return "frame" + std::to_string(info.param.frameSize) + "Maximum"
                                    + (maximum < 0 ? "Minus" : "") + std::to_string(std::abs(maximum));
                         });

TEST_F(ReplyOutboxTest, RefusedChunkParksTheRestUntilReady)
{
    struct Case {
        std::deque<bool> answers;  // for the chunks of the first attempt
        qsizetype parkedFrom;
    };
    for (const Case &c : {Case{{false}, 0}, Case{{true, false}, 20}, Case{{true, true, false}, 40}}) {
        SCOPED_TRACE(c.parkedFrom);
        FakePeripheralManager fresh{delegate, ManagerState::poweredOn};
        ReplyOutbox box;
        const Bytes frame = numbered(45);
        fresh.updateResults = c.answers;

        box.deliver(fresh, characteristic, frame, phone);
        ASSERT_EQ(updates(fresh).size(), c.answers.size());  // nothing offered after the refusal
        fresh.calls.clear();

        box.resume(fresh, characteristic);
        const auto resumed = updates(fresh);
        ASSERT_FALSE(resumed.isEmpty());
        EXPECT_EQ(resumed.first().value, frame.mid(c.parkedFrom, 20));
        EXPECT_EQ(fresh.acceptedValues().join(), frame.mid(c.parkedFrom));
        EXPECT_EQ(resumed.first().centrals, QList<CentralRef>{phone});
    }
}

TEST_F(ReplyOutboxTest, ReadyRefusedAgainKeepsTheSameTail)
{
    const Bytes frame = numbered(45);
    manager.updateResults = {true, false, false};
    outbox.deliver(manager, characteristic, frame, phone);
    outbox.resume(manager, characteristic);  // refused again: same first chunk
    outbox.resume(manager, characteristic);

    EXPECT_EQ(sizesOf(updates(manager)), (QList<qsizetype>{20, 20, 20, 20, 5}));
    EXPECT_EQ(updates(manager)[1].value, updates(manager)[2].value);
    EXPECT_EQ(manager.acceptedValues().join(), frame);
}

TEST_F(ReplyOutboxTest, ReadyWithNothingWaitingMakesNoCall)
{
    outbox.resume(manager, characteristic);
    EXPECT_TRUE(manager.calls.isEmpty());

    manager.updateResults = {false};
    outbox.deliver(manager, characteristic, numbered(30), phone);
    outbox.resume(manager, characteristic);  // sends the whole rest
    manager.calls.clear();
    outbox.resume(manager, characteristic);
    EXPECT_TRUE(manager.calls.isEmpty());
}

TEST_F(ReplyOutboxTest, ReadyReadsTheCentralsMaximumAnew)
{
    const auto central = std::make_shared<FakeCentral>(QStringLiteral("c"), 20);
    manager.updateResults = {false};
    outbox.deliver(manager, characteristic, numbered(90), central);
    central->setMaximumUpdateValueLength(50);
    outbox.resume(manager, characteristic);

    EXPECT_EQ(sizesOf(updates(manager)), (QList<qsizetype>{20, 50, 40}));
}

TEST_F(ReplyOutboxTest, ReadySendsThroughTheManagerItIsGiven)
{
    FakePeripheralManager other{delegate, ManagerState::poweredOn};
    const CharacteristicRef republished = makeBridgeService().response;
    manager.updateResults = {false};
    outbox.deliver(manager, characteristic, numbered(25), phone);

    outbox.resume(other, republished);

    EXPECT_EQ(updates(manager).size(), 1);
    ASSERT_EQ(sizesOf(updates(other)), (QList<qsizetype>{20, 5}));
    EXPECT_EQ(updates(other).first().characteristic, republished);
}

TEST_F(ReplyOutboxTest, FramesHandedOverWhileParkedFollowInOrderNeverInterleaved)
{
    const Bytes first = numbered(50, 'a');
    const Bytes second = numbered(30, 'A');
    const Bytes third = numbered(5, '0');
    manager.updateResults = {true, false};

    outbox.deliver(manager, characteristic, first, phone);
    outbox.deliver(manager, characteristic, second, phone);
    EXPECT_EQ(updates(manager).size(), 2);  // the second frame waits

    manager.updateResults = {true, true, false};  // rest of first, then refuse second's start
    outbox.resume(manager, characteristic);
    outbox.deliver(manager, characteristic, third, phone);
    outbox.resume(manager, characteristic);

    EXPECT_EQ(manager.acceptedValues().join(), first + second + third);
}

// A tail refused again and again (its phone away for a while) keeps every
// byte, and the frames behind it keep their order and their own centrals.
TEST_F(ReplyOutboxTest, WhatWaitsBehindARefusedTailKeepsItsCentralsAndOrder)
{
    const auto other = std::make_shared<FakeCentral>(QStringLiteral("other"), 20);
    const Bytes forPhone = numbered(45, 'a');
    const Bytes alsoForPhone = numbered(10, 'A');
    const Bytes forOther = numbered(30, '0');
    manager.updateResults = {true, false};
    outbox.deliver(manager, characteristic, forPhone, phone);
    outbox.deliver(manager, characteristic, alsoForPhone, phone);
    outbox.deliver(manager, characteristic, forOther, other);
    manager.updateResults = {false, false, false};
    for (int i = 0; i < 3; ++i)
        outbox.resume(manager, characteristic);
    outbox.resume(manager, characteristic);

    const auto sentTo = [&](const CentralRef &central) {
        Bytes joined;
        for (const auto &call : updates(manager)) {
            if (call.accepted && call.centrals == QList<CentralRef>{central})
                joined += call.value;
        }
        return joined;
    };
    EXPECT_EQ(sentTo(phone), forPhone + alsoForPhone);
    EXPECT_EQ(sentTo(other), forOther);
    EXPECT_EQ(manager.acceptedValues().join(), forPhone + alsoForPhone + forOther);
}

}  // namespace
}  // namespace velloro
