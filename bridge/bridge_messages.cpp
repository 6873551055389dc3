// The message path: writes in, one task per completed message, replies out.

#include "bridge/bridge.h"

#include "anki/addon_client.h"

#include <QCoreApplication>

namespace velloro {

// Every non-empty batch is answered once, with success, whatever it held:
// the phone learns of failures from the reply alone.
void Bridge::peripheralManagerDidReceiveWriteRequests(PeripheralManager &manager,
                                                      const QList<AttRequest> &requests)
{
    if (requests.isEmpty())
        return;
    for (const AttRequest &request : requests) {
        if (!request.value)
            continue;
        for (Bytes &message : m_incoming.feed(*request.value))
            startTask(std::move(message), request.central);
    }
    manager.respondToRequest(requests.first(), AttResult::success);
}

// The task holds the Bridge weakly: if the Bridge is gone when the task
// runs, or when the client is about to send, no request is made; if it is
// gone when the reply comes back, nothing is sent. The reply is handed to
// the main thread through the application object, which outlives every
// Bridge, and `m_alive` is checked there, where the Bridge is destroyed.
void Bridge::startTask(Bytes message, CentralRef central)
{
    auto task = [this, life = std::weak_ptr<const void>(m_alive), message = std::move(message),
                 central = std::move(central)] {
        if (life.expired())
            return;
        m_addon.forward(message, m_ankiPort, life).then([this, life, central](const Bytes &reply) {
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [this, life, central, reply] {
                    if (!life.expired())
                        send(reply, central);
                },
                Qt::QueuedConnection);
        });
    };
    if (m_environment.runTask)
        m_environment.runTask(std::move(task));
    else
        task();
}

// Before the first publication, or before start(), the reply is dropped.
void Bridge::send(const Bytes &reply, const CentralRef &central)
{
    if (!m_responseCharacteristic || !m_peripheral)
        return;
    // A reply too long to frame is replaced, so the phone is not left
    // waiting for an answer that never comes.
    const Bytes frame = Wire::frame(reply).value_or(*Wire::frame(fallbackReply));
    m_outbox.deliver(*m_peripheral, m_responseCharacteristic, frame, central);
}

// Sends through the manager that reports readiness, on the characteristic
// of the latest publication, once the platform has taken it: what went out
// on a withdrawn characteristic would reach nobody.
void Bridge::peripheralManagerIsReadyToUpdateSubscribers(PeripheralManager &manager)
{
    if (!m_responseCharacteristic || !m_responseLive)
        return;
    m_outbox.resume(manager, m_responseCharacteristic);
}

}  // namespace velloro
