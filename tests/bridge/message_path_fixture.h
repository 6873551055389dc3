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

inline const Bytes sentinelMessage = QByteArrayLiteral("\"sentinel\"");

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

    // For "nothing more happens" checks: a message from a central of its
    // own travels to the add-on, its task not held, through a new Bridge
    // if the old one is gone, and every request the add-on got has its
    // reply back on the main thread. The client sends in arrival order and
    // the echo answers at once, so any reply still owed to what was
    // written before it is back by then, and delivered by the drain. The
    // sentinel never subscribes, so no phone hears its reply.
    void sentinelRoundTrip()
    {
        if (!m_bridge)
            startAdvertising();
        const bool held = std::exchange(m_holdTasks, false);
        const auto sentinel = makeCentral(200);
        m_fake->receiveWrites(writes(sentinel, {framed(sentinelMessage)}));
        const bool back = waitUntil([&] {
            const QList<QJsonObject> all = m_standin.requests();
            const bool asked = std::any_of(all.begin(), all.end(), [](const QJsonObject &r) {
                return r[u"body_hex"].toString().toLatin1() == sentinelMessage.toHex();
            });
            return asked && m_handovers.count() >= all.size();
        });
        m_holdTasks = held;
        ASSERT_TRUE(back) << "the sentinel's reply did not come";
        m_fake->disconnect(sentinel);
        drainEvents();
    }

    // What the add-on was sent, the sentinels' requests left out.
    QList<QJsonObject> addonRequests() const
    {
        QList<QJsonObject> requests = m_standin.requests();
        requests.removeIf([](const QJsonObject &request) {
            return request[u"body_hex"].toString().toLatin1() == sentinelMessage.toHex();
        });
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
};

}  // namespace velloro::testkit
