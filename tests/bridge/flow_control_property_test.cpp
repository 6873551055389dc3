#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <random>

#include "bridge_fixture.h"
#include "tests/support/standin.h"
#include "wire/wire.h"

namespace velloro::testkit {
namespace {

// Whatever the add-on's timing, the phones' maximum lengths, which
// notifications the platform refuses, and a phone unsubscribing for a
// while (the platform refuses everything meanwhile, as it does for a
// central it cannot reach yet), each phone's notifications joined must
// parse as exactly the replies addressed to it, each one whole.
class FlowControlProperty : public BridgeFixture, public ::testing::WithParamInterface<unsigned> {
protected:
    Standin m_standin;
};

TEST_P(FlowControlProperty, EveryPhoneGetsExactlyItsRepliesWholeAndInOrderOfReadiness)
{
    ASSERT_TRUE(m_standin.started());
    std::mt19937 random(GetParam());
    const auto pick = [&](int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(random);
    };

    configureAddonPort(m_standin.port());
    startAdvertising();
    const QList<std::shared_ptr<FakeCentral>> phones{makeCentral(pick(0, 30)),
                                                     makeCentral(pick(20, 200))};
    for (const auto &phone : phones)
        m_fake->subscribe(phone);
    settle();

    m_fake->readyAfterRefusal = true;
    const std::shared_ptr<FakeCentral> *away = nullptr;  // unsubscribed for now
    m_fake->updatePolicy = [&](const Bytes &) {
        return !away && pick(0, 9) >= 4;
    };  // refuse four in ten

    // Messages whose replies differ in size and arrive in shuffled order.
    constexpr int messageCount = 14;
    Bytes stream;
    QList<qsizetype> messageEnds;
    QList<Bytes> replies;
    for (int i = 0; i < messageCount; ++i) {
        const Bytes body = QByteArray::number(i) + ':' + Bytes(pick(0, 700), char('a' + i));
        replies.append(body);
        const QJsonObject control{{QStringLiteral("body"), QString::fromLatin1(body)},
                                  {QStringLiteral("delay_ms"), pick(0, 120)}};
        stream += *Wire::frame(QJsonDocument(QJsonObject{{QStringLiteral("standin"), control}})
                                   .toJson(QJsonDocument::Compact));
        messageEnds.append(stream.size());
    }

    // Cut the stream anywhere, group the writes into batches, each write
    // from a random phone; a reply belongs to whoever wrote its last byte.
    QHash<const Central *, QList<Bytes>> expected;
    qsizetype offset = 0;
    int nextMessage = 0;
    while (offset < stream.size()) {
        QList<AttRequest> batch;
        for (int n = pick(1, 4); n > 0 && offset < stream.size(); --n) {
            qsizetype length = std::min<qsizetype>(pick(1, 90), stream.size() - offset);
            if (pick(0, 3) == 0)  // now and then a write ends a message
                length = std::min(length, messageEnds[nextMessage] - offset);
            const auto &writer = phones[pick(0, 1)];
            batch.append(m_fake->writeRequest(writer, stream.mid(offset, length)));
            offset += length;
            while (nextMessage < messageCount && messageEnds[nextMessage] <= offset)
                expected[writer.get()].append(replies[nextMessage++]);
        }
        m_fake->receiveWrites(batch);
        if (pick(0, 2) == 0)
            m_fake->becomeReady();  // spurious readiness must do no harm
        // (Un)subscribing empties the Bridge's reassembler, so only between
        // two messages, as a phone would.
        const bool betweenMessages = nextMessage > 0 && messageEnds[nextMessage - 1] == offset;
        if (betweenMessages && !away && pick(0, 2) == 0) {
            away = &phones[pick(0, 1)];
            m_fake->unsubscribe(*away);
            m_fake->readyAfterRefusal = false;  // ready again once it is back
        } else if (betweenMessages && away && pick(0, 1) == 0) {
            m_fake->subscribe(*away);
            away = nullptr;
            m_fake->readyAfterRefusal = true;
            m_fake->becomeReady();
        }
        settle();
    }
    // One phone away while the last replies come back, so that they are
    // parked and queued when it unsubscribes, then back.
    if (away)
        m_fake->subscribe(*away);
    away = &phones[pick(0, 1)];
    m_fake->readyAfterRefusal = false;
    ASSERT_TRUE(waitUntil([&] { return m_standin.requests().size() == messageCount; }));
    ASSERT_TRUE(
        waitUntil([&] { return m_handovers.count() == messageCount; }));  // every reply is back
    m_fake->unsubscribe(*away);
    settle();
    m_fake->subscribe(*away);
    away = nullptr;
    m_fake->readyAfterRefusal = true;
    m_fake->becomeReady();

    const auto received = [&](const CentralRef &phone) {
        Bytes joined;
        for (const auto &call : m_fake->calls) {
            if (call.kind == Kind::updateValue && call.accepted
                && call.centrals == QList<CentralRef>{phone})
                joined += call.value;
        }
        return joined;
    };
    qsizetype expectedBytes = 0;
    for (const auto &list : expected) {
        for (const Bytes &reply : list)
            expectedBytes += 4 + reply.size();
    }
    ASSERT_TRUE(waitUntil([&] {
        return received(phones[0]).size() + received(phones[1]).size() >= expectedBytes;
    })) << "seed "
        << GetParam();

    for (const auto &phone : phones) {
        Wire::Reassembler phoneSide;
        QList<Bytes> got = phoneSide.feed(received(phone));
        EXPECT_EQ(phoneSide.buffered(), 0) << "a frame was cut short or interleaved";
        QList<Bytes> want = expected.value(phone.get());
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << "seed " << GetParam();
    }
    EXPECT_EQ(m_standin.requests().size(), messageCount);
}

INSTANTIATE_TEST_SUITE_P(Seeds, FlowControlProperty, ::testing::Values(1u, 2u, 3u, 20261218u));

}  // namespace
}  // namespace velloro::testkit
