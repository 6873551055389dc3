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
// notifications the platform refuses, how the two phones' writes
// interleave, and a phone unsubscribing for a while (the platform refuses
// everything meanwhile, as it does for a central it cannot reach yet),
// each phone's notifications joined must parse as whole frames: exactly
// the replies addressed to it where values are addressed; where every
// subscriber hears every value, its own replies among the others' (no
// phone is away there: one that leaves mid-frame misses its middle).
struct PropertyCase {
    unsigned seed;
    NotificationReach reach;
};

class FlowControlProperty : public BridgeFixture,
                            public ::testing::WithParamInterface<PropertyCase> {
protected:
    Standin m_standin;
};

TEST_P(FlowControlProperty, EveryPhoneGetsExactlyItsRepliesWholeAndInOrderOfReadiness)
{
    ASSERT_TRUE(m_standin.started());
    const unsigned seed = GetParam().seed;
    const bool addressed = GetParam().reach == NotificationReach::addressed;
    std::mt19937 random(seed);
    const auto pick = [&](int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(random);
    };

    configureAddonPort(m_standin.port());
    startAdvertising();
    m_fake->reach = GetParam().reach;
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

    // Messages whose replies differ in size and arrive in shuffled order,
    // each written by one phone; a phone's stream is cut anywhere.
    constexpr int messageCount = 14;
    struct Writer {
        Bytes stream;
        QList<qsizetype> messageEnds;
        qsizetype offset = 0;
        int nextMessage = 0;
        bool betweenMessages() const
        {
            return nextMessage > 0 && messageEnds[nextMessage - 1] == offset;
        }
    };
    QList<Writer> writers(2);
    QHash<const Central *, QList<Bytes>> expected;
    for (int i = 0; i < messageCount; ++i) {
        const Bytes body = QByteArray::number(i) + ':' + Bytes(pick(0, 700), char('a' + i));
        const QJsonObject control{{QStringLiteral("body"), QString::fromLatin1(body)},
                                  {QStringLiteral("delay_ms"), pick(0, 120)}};
        const int phone = pick(0, 1);
        Writer &writer = writers[phone];
        writer.stream +=
            *Wire::frame(QJsonDocument(QJsonObject{{QStringLiteral("standin"), control}})
                             .toJson(QJsonDocument::Compact));
        writer.messageEnds.append(writer.stream.size());
        expected[phones[phone].get()].append(body);
    }

    // Group the writes into batches, each write from a random phone whose
    // stream goes on where its last write ended.
    const auto done = [&] {
        return std::all_of(writers.cbegin(), writers.cend(),
                           [](const Writer &w) { return w.offset == w.stream.size(); });
    };
    while (!done()) {
        QList<AttRequest> batch;
        for (int n = pick(1, 4); n > 0 && !done(); --n) {
            int phone = pick(0, 1);
            if (writers[phone].offset == writers[phone].stream.size())
                phone = 1 - phone;
            Writer &writer = writers[phone];
            qsizetype length =
                std::min<qsizetype>(pick(1, 90), writer.stream.size() - writer.offset);
            if (pick(0, 3) == 0)  // now and then a write ends a message
                length = std::min(length, writer.messageEnds[writer.nextMessage] - writer.offset);
            batch.append(
                m_fake->writeRequest(phones[phone], writer.stream.mid(writer.offset, length)));
            writer.offset += length;
            while (writer.nextMessage < writer.messageEnds.size()
                   && writer.messageEnds[writer.nextMessage] <= writer.offset)
                ++writer.nextMessage;
        }
        m_fake->receiveWrites(batch);
        if (pick(0, 2) == 0)
            m_fake->becomeReady();  // spurious readiness must do no harm
        // (Un)subscribing empties the phone's own reassembler, so only
        // between two of its messages, as a phone would.
        const int chosen = pick(0, 1);
        if (!addressed) {
            // nobody goes away here
        } else if (!away && writers[chosen].betweenMessages() && pick(0, 2) == 0) {
            away = &phones[chosen];
            m_fake->unsubscribe(*away);
            m_fake->readyAfterRefusal = false;  // ready again once it is back
        } else if (away && writers[away == &phones[0] ? 0 : 1].betweenMessages()
                   && pick(0, 1) == 0) {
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
    away = addressed ? &phones[pick(0, 1)] : nullptr;
    m_fake->readyAfterRefusal = false;
    ASSERT_TRUE(waitUntil([&] { return m_standin.requests().size() == messageCount; }));
    ASSERT_TRUE(
        waitUntil([&] { return m_handovers.count() == messageCount; }));  // every reply is back
    if (away) {
        m_fake->unsubscribe(*away);
        settle();
        m_fake->subscribe(*away);
        away = nullptr;
    }
    m_fake->readyAfterRefusal = true;
    m_fake->becomeReady();

    const auto heard = [&](const CentralRef &phone) {
        Wire::Reassembler phoneSide;
        QList<Bytes> frames = phoneSide.feed(m_fake->receivedBy(phone));
        std::sort(frames.begin(), frames.end());
        return frames;
    };
    const auto hasItsOwn = [&](const CentralRef &phone) {
        QList<Bytes> want = expected.value(phone.get());
        std::sort(want.begin(), want.end());
        const QList<Bytes> got = heard(phone);
        return std::includes(got.begin(), got.end(), want.begin(), want.end());
    };
    ASSERT_TRUE(waitUntil([&] { return hasItsOwn(phones[0]) && hasItsOwn(phones[1]); }))
        << "seed " << seed;
    settle();

    QList<Bytes> all = expected.value(phones[0].get()) + expected.value(phones[1].get());
    std::sort(all.begin(), all.end());
    for (const auto &phone : phones) {
        Wire::Reassembler phoneSide;
        phoneSide.feed(m_fake->receivedBy(phone));
        EXPECT_EQ(phoneSide.buffered(), 0) << "a frame was cut short or interleaved";
        QList<Bytes> want = expected.value(phone.get());
        std::sort(want.begin(), want.end());
        if (addressed) {
            EXPECT_EQ(heard(phone), want) << "seed " << seed;
        } else {
            const QList<Bytes> got = heard(phone);
            EXPECT_TRUE(std::includes(all.begin(), all.end(), got.begin(), got.end()))
                << "seed " << seed << ": a frame heard twice or made up";
        }
    }
    EXPECT_EQ(m_standin.requests().size(), messageCount);
}

std::vector<PropertyCase> propertyCases()
{
    std::vector<PropertyCase> cases;
    for (const NotificationReach reach :
         {NotificationReach::addressed, NotificationReach::everySubscriber}) {
        for (const unsigned seed : {1u, 2u, 3u, 20261218u})
            cases.push_back({seed, reach});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Seeds, FlowControlProperty, ::testing::ValuesIn(propertyCases()),
                         [](const ::testing::TestParamInfo<PropertyCase> &info) {
                             return std::string(info.param.reach == NotificationReach::addressed
                                                    ? "Addressed"
                                                    : "EverySubscriber")
                                    + std::to_string(info.param.seed);
                         });

}  // namespace
}  // namespace velloro::testkit
