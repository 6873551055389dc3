/*
 * Turns the peripheral manager's callbacks into data a test can check afterwards. Arguments go
 * into typed lists, and events tied to a central also add to one shared log, which shows the order
 * between different kinds. The write and ready callbacks record first and then call an optional
 * hook, so a hook that reads the fields already finds the event it reacts to.
 */
#include "tests/support/delegates.h"

namespace velloro::testkit {

void RecordingDelegate::peripheralManagerDidUpdateState(PeripheralManager &manager)
{
    states.append(manager.state());
}

void RecordingDelegate::peripheralManagerDidAddService(PeripheralManager &, const ServiceRef &,
                                                       const std::optional<PeripheralError> &error)
{
    // An answer without an error is stored too, as an empty optional, so the list counts answers,
    // not failures.
    serviceAnswers.append(error);
}

void RecordingDelegate::peripheralManagerDidStartAdvertising(
    PeripheralManager &, const std::optional<PeripheralError> &error)
{
    advertisingAnswers.append(error);
}

void RecordingDelegate::peripheralManagerCentralDidSubscribe(
    PeripheralManager &, const CentralRef &central, const CharacteristicRef &characteristic)
{
    subscriptions.append({true, central, characteristic});
    log.append(QStringLiteral("subscribe ") + central->identifier());
}

void RecordingDelegate::peripheralManagerCentralDidUnsubscribe(
    PeripheralManager &, const CentralRef &central, const CharacteristicRef &characteristic)
{
    subscriptions.append({false, central, characteristic});
    log.append(QStringLiteral("unsubscribe ") + central->identifier());
}

void RecordingDelegate::peripheralManagerCentralDidDisconnect(PeripheralManager &,
                                                              const CentralRef &central)
{
    disconnects.append(central);
    log.append(QStringLiteral("disconnect ") + central->identifier());
}

void RecordingDelegate::peripheralManagerDidReceiveWriteRequests(PeripheralManager &manager,
                                                                 const QList<AttRequest> &requests)
{
    writeBatches.append(requests);
    // One line per request, not per batch: a batch of three adds one entry to writeBatches and
    // three lines here.
    for (const AttRequest &request : requests)
        log.append(QStringLiteral("write ") + request.central->identifier());
    if (onWrites)
        onWrites(manager, requests);
}

void RecordingDelegate::peripheralManagerIsReadyToUpdateSubscribers(PeripheralManager &manager)
{
    ++readyCalls;
    if (onReady)
        onReady(manager);
}

}  // namespace velloro::testkit
