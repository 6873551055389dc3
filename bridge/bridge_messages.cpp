// The message path: writes in, one task per completed message, replies out.

#include "bridge/bridge.h"

#include "anki/addon_client.h"
#include "bridge/log.h"

#include <QCoreApplication>

#include <optional>
#include <utility>

namespace velloro {

namespace {

// The add-on client's answer to a message the add-on did not answer,
// framed once and shared by every message past a central's bound.
const Bytes &busyFrame()
{
    static const Bytes frame = *Wire::frame(noAnswerReply());
    return frame;
}

}  // namespace

Bridge::Intake &Bridge::intakeOf(const CentralRef &central)
{
    const auto [intake, made] = m_intake.try_emplace(central.get());
    if (made)
        intake->second.central = central;
    return intake->second;
}

// Every non-empty batch is answered once, with success, whatever it held:
// the phone learns of failures from the reply alone.
void Bridge::peripheralManagerDidReceiveWriteRequests(PeripheralManager &manager,
                                                      const QList<AttRequest> &requests)
{
    if (requests.isEmpty())
        return;
    for (const AttRequest &request : requests) {
        if (!request.value || !request.central)
            continue;
        Intake &intake = intakeOf(request.central);
        for (Bytes &message : intake.incoming.feed(*request.value))
            accept(intake, std::move(message));
    }
    manager.respondToRequest(requests.first(), AttResult::success);
}

// Past the bound, the central is answered at once and nothing is sent, so
// what it makes the bridge hold stays proportional to what it sent.
void Bridge::accept(Intake &intake, Bytes message)
{
    const qsizetype outstanding = intake.forwarded + m_outbox.waiting(intake.central.get());
    if (outstanding >= maxOutstanding) {
        if (!std::exchange(intake.atBound, true))
            qCInfo(lcBridge).nospace()
                << "central " << intake.central->identifier() << " has " << outstanding
                << " requests outstanding; it is answered that Anki does not respond until it "
                   "takes its replies";
        send(busyFrame(), intake.central);
        return;
    }
    if (std::exchange(intake.atBound, false))
        qCInfo(lcBridge) << "central" << intake.central->identifier() << "is below its bound again";
    qCDebug(lcBridge) << "request of" << message.size() << "bytes from"
                      << intake.central->identifier();
    ++intake.forwarded;
    startTask(std::move(message), intake.central, intake.token);
}

// The task holds its central's token weakly: if the central or the Bridge
// is gone when the task runs, or when the client is about to send, no
// request is made; if it is gone when the reply comes back, nothing is
// sent. The reply is handed to the main thread through the application
// object, which outlives every Bridge, and the token is checked there,
// where centrals leave and the Bridge is destroyed.
void Bridge::startTask(Bytes message, CentralRef central, std::weak_ptr<const void> guard)
{
    auto task = [this, guard = std::move(guard), message = std::move(message),
                 central = std::move(central)] {
        if (guard.expired())
            return;
        m_addon.forward(message, m_ankiPort, guard)
            .then([this, guard, central](const Bytes &reply) {
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(),
                    [this, guard, central, reply] {
                        if (!guard.expired())
                            replied(central, reply);
                    },
                    Qt::QueuedConnection);
            });
    };
    if (m_environment.runTask)
        m_environment.runTask(std::move(task));
    else
        task();
}

void Bridge::replied(const CentralRef &central, const Bytes &reply)
{
    const auto intake = m_intake.find(central.get());
    if (intake == m_intake.end())
        return;
    --intake->second.forwarded;
    qCDebug(lcBridge) << "reply of" << reply.size() << "bytes for" << central->identifier();
    // A reply too long to frame is replaced, so the phone is not left
    // waiting for an answer that never comes.
    const std::optional<Bytes> frame = Wire::frame(reply);
    send(frame ? *frame : *Wire::frame(fallbackReply), central);
}

// Before the first publication, or before start(), the reply is dropped;
// while the service is withdrawn it waits for the next publication.
void Bridge::send(const Bytes &frame, const CentralRef &central)
{
    if (!m_responseCharacteristic || !m_peripheral)
        return;
    if (m_responseLive)
        m_outbox.deliver(*m_peripheral, m_responseCharacteristic, frame, central);
    else
        m_outbox.hold(frame, central);
}

void Bridge::resumeDelivery(PeripheralManager &manager)
{
    if (m_responseCharacteristic && m_responseLive)
        m_outbox.resume(manager, m_responseCharacteristic);
}

// Sends through the manager that reports readiness, on the characteristic
// of the latest publication, once the platform has taken it: what went out
// on a withdrawn characteristic would reach nobody.
void Bridge::peripheralManagerIsReadyToUpdateSubscribers(PeripheralManager &manager)
{
    resumeDelivery(manager);
}

}  // namespace velloro
