#pragma once

// The Bridge between the fake manager and the echoing stand-in add-on on
// loopback, advertising, with what each phone received and what the
// add-on was sent.

#include <QJsonObject>

#include <algorithm>
#include <utility>

#include "bridge_fixture.h"
#include "tests/support/standin.h"
#include "wire/wire.h"

namespace velloro::testkit {

inline Bytes framed(const Bytes &message)
{
    return *Wire::frame(message);
}

inline Bytes filler(qsizetype count, char first)
{
    Bytes bytes(count, Qt::Uninitialized);
    for (qsizetype i = 0; i < count; ++i)
        bytes[i] = char(first + i % 26);
    return bytes;
}

// The fixture's own messages, numbered, for its round trips through the
// add-on: a JSON string the stand-in echoes.
inline const Bytes sentinelPrefix = QByteArrayLiteral("\"sentinel ");

inline bool isSentinel(const QJsonObject &request)
{
    return Bytes::fromHex(request[u"body_hex"].toString().toLatin1()).startsWith(sentinelPrefix);
}

// The Bridge between the fake and the echoing stand-in, advertising.
class MessagePath : public BridgeFixture {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_standin.started());
        configureAddonPort(m_standin.port());
        startAdvertising();
    }

    // The notifications `central` received, joined: what that phone reads.
    Bytes receivedBy(const CentralRef &central, qsizetype fromCall = 0) const
    {
        Bytes joined;
        for (const auto &call : m_fake->calls.mid(fromCall)) {
            if (call.kind == Kind::updateValue && call.reached.contains(central))
                joined += call.value;
        }
        return joined;
    }

    // The whole frames `central` received, and whether anything is left
    // over (a frame cut short, or out of step).
    QList<Bytes> framesOf(const CentralRef &central, bool *whole = nullptr) const
    {
        Wire::Reassembler phone;
        const QList<Bytes> frames = phone.feed(receivedBy(central));
        if (whole)
            *whole = phone.buffered() == 0;
        return frames;
    }

    // The messages the add-on was sent, the sentinels' left out.
    QList<Bytes> addonBodies() const
    {
        QList<Bytes> bodies;
        for (const QJsonObject &request : addonRequests())
            bodies.append(Bytes::fromHex(request[u"body_hex"].toString().toLatin1()));
        return bodies;
    }

    bool waitForReceived(const CentralRef &central, qsizetype bytes, qsizetype fromCall = 0)
    {
        return waitUntil([&] { return receivedBy(central, fromCall).size() >= bytes; });
    }

    // For "nothing more happens" checks: a sentinel message, each its own,
    // from a central of its own travels to the add-on, its task not held,
    // through a new Bridge if the old one is gone; once the add-on has it and
    // every request the add-on got has its reply back on the main thread
    // (delivered by the drain), the round is over. Rounds go on until one in
    // which the add-on got nothing but the sentinel: the client gives every
    // central with exchanges waiting a turn before a newcomer's, so then
    // nothing was left waiting. The sentinels never subscribe, so no phone
    // hears their replies.
    void sentinelRoundTrip()
    {
        if (!m_bridge)
            startAdvertising();
        const bool held = std::exchange(m_holdTasks, false);
        for (bool quiet = false; !quiet;) {
            const qsizetype before = m_standin.requests().size();
            const Bytes sentinel = sentinelPrefix + Bytes::number(++m_sentinels) + '"';
            const auto central = makeCentral(200);
            m_fake->receiveWrites(writes(central, {framed(sentinel)}));
            const bool back = waitUntil([&] {
                const QList<QJsonObject> all = m_standin.requests();
                const bool asked = std::any_of(all.begin(), all.end(), [&](const QJsonObject &r) {
                    return r[u"body_hex"].toString().toLatin1() == sentinel.toHex();
                });
                return asked && m_handovers.count() >= all.size();
            });
            m_fake->disconnect(central);
            drainEvents();
            if (!back) {
                m_holdTasks = held;
                FAIL() << "the sentinel's reply did not come";
            }
            quiet = m_standin.requests().size() == before + 1;
        }
        m_holdTasks = held;
    }

    // What the add-on was sent, the sentinels' requests left out.
    QList<QJsonObject> addonRequests() const
    {
        QList<QJsonObject> requests = m_standin.requests();
        requests.removeIf(isSentinel);
        return requests;
    }

    QList<AttRequest> writes(const CentralRef &central, const QList<Bytes> &values)
    {
        QList<AttRequest> requests;
        for (const Bytes &value : values)
            requests.append(m_fake->writeRequest(central, value));
        return requests;
    }

    void runHeldTasks()
    {
        while (!m_heldTasks.empty()) {
            auto task = std::move(m_heldTasks.front());
            m_heldTasks.pop_front();
            task();
        }
    }

    Standin m_standin;
    int m_sentinels = 0;  // sent so far
};

}  // namespace velloro::testkit
