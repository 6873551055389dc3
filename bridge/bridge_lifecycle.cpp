// The Bridge's side of the service's life cycle: publication on every
// powered-on report, advertising once the service is in, and the status
// that each event assigns.

#include "bridge/bridge.h"

#include "bridge/log.h"
#include "peripheral/bridge_service.h"

namespace velloro {

void Bridge::peripheralManagerDidUpdateState(PeripheralManager &manager)
{
    if (manager.state() != ManagerState::poweredOn)
        m_responseLive = false;  // leaving poweredOn withdrew the service
    switch (manager.state()) {
    case ManagerState::unauthorized:
        setStatus(Status::unauthorized());
        break;
    case ManagerState::poweredOn:
        publishService(manager);  // the status follows once advertising has started
        break;
    case ManagerState::unknown:
    case ManagerState::resetting:
    case ManagerState::unsupported:
    case ManagerState::poweredOff:
        setStatus(Status::bluetoothOff());
        break;
    }
}

// From scratch each time: new objects, so replies go out on the
// characteristic of the latest publication.
void Bridge::publishService(PeripheralManager &manager)
{
    BridgeService published = makeBridgeService();
    m_responseCharacteristic = std::move(published.response);
    m_responseLive = false;
    m_outbox.republished();  // the old service's subscriptions end with it
    manager.removeAllServices();
    manager.addService(published.service);
}

void Bridge::peripheralManagerDidAddService(PeripheralManager &manager, const ServiceRef &,
                                            const std::optional<PeripheralError> &error)
{
    if (error) {
        setStatus(Status::bluetoothOff());
        return;
    }
    // A remainder parked before a withdrawal goes out on the new
    // characteristic now: the readiness the platform owed it may have been
    // reported while nothing was published.
    m_responseLive = true;
    resumeDelivery(manager);
    // Read anew each time, so a renamed computer is advertised by its new name.
    const std::optional<QString> name =
        m_environment.localName ? m_environment.localName() : std::nullopt;
    manager.startAdvertising(makeBridgeAdvertisement(name));
}

void Bridge::peripheralManagerDidStartAdvertising(PeripheralManager &,
                                                  const std::optional<PeripheralError> &error)
{
    setStatus(error ? Status::bluetoothOff() : Status::advertising());
}

// A central's (un)subscription empties its own partial request only.
void Bridge::peripheralManagerCentralDidSubscribe(PeripheralManager &manager,
                                                  const CentralRef &central,
                                                  const CharacteristicRef &)
{
    if (const auto intake = m_intake.find(central.get()); intake != m_intake.end())
        intake->second.incoming.reset();
    m_outbox.subscribed(central);
    setStatus(Status::connected(QStringLiteral("iPhone")));
    resumeDelivery(manager);  // its replies may go now, or a broadcast frame may start
}

void Bridge::peripheralManagerCentralDidUnsubscribe(PeripheralManager &manager,
                                                    const CentralRef &central,
                                                    const CharacteristicRef &)
{
    // A reply on its way stays: the phone keeps its unfinished frame, and
    // the manager holds the rest until it can be delivered.
    if (const auto intake = m_intake.find(central.get()); intake != m_intake.end())
        intake->second.incoming.reset();
    m_outbox.unsubscribed(central);
    if (!m_outbox.anySubscribed())
        setStatus(Status::advertising());
    resumeDelivery(manager);
}

// Whatever the central left goes with it; a supporter learns what was lost.
void Bridge::peripheralManagerCentralDidDisconnect(PeripheralManager &manager,
                                                   const CentralRef &central)
{
    qsizetype partial = 0;
    qsizetype unanswered = 0;
    if (const auto intake = m_intake.find(central.get()); intake != m_intake.end()) {
        partial = intake->second.incoming.buffered();
        unanswered = intake->second.forwarded;
        m_intake.erase(intake);  // its token with it
    }
    const qsizetype undelivered = m_outbox.waiting(central.get());
    const bool wasSubscribed = m_outbox.anySubscribed();
    m_outbox.disconnected(central);
    if (partial > 0 || unanswered > 0 || undelivered > 0)
        qCInfo(lcBridge).nospace() << "central " << central->identifier() << " left: " << unanswered
                                   << " requests not answered by the add-on dropped, "
                                   << undelivered << " replies not delivered dropped, " << partial
                                   << " bytes of an unfinished request discarded";
    if (wasSubscribed && !m_outbox.anySubscribed())
        setStatus(Status::advertising());
    resumeDelivery(manager);  // a frame it held up may go on to the others
}

}  // namespace velloro
