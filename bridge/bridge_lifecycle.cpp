// The Bridge's side of the service's life cycle: publication on every
// powered-on report, advertising once the service is in, and the status
// that each event assigns.

#include "bridge/bridge.h"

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
    m_outbox.resume(manager, m_responseCharacteristic);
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

void Bridge::peripheralManagerCentralDidSubscribe(PeripheralManager &, const CentralRef &,
                                                  const CharacteristicRef &)
{
    m_incoming.reset();
    setStatus(Status::connected(QStringLiteral("iPhone")));
}

void Bridge::peripheralManagerCentralDidUnsubscribe(PeripheralManager &, const CentralRef &,
                                                    const CharacteristicRef &)
{
    // A reply on its way stays parked: the phone keeps its unfinished
    // frame, and the manager holds the rest until it can be delivered.
    m_incoming.reset();
    setStatus(Status::advertising());
}

void Bridge::peripheralManagerCentralDidDisconnect(PeripheralManager &, const CentralRef &)
{
}

}  // namespace velloro
