/*
 * Each manager callback passes through two steps: arrived() notes its name if an operation is
 * under way, then the RecordingDelegate version of the same callback does the ordinary recording.
 * The two share only depth, which OperationScope raises and lowers around the test's calls. A new
 * override must keep both steps: without the first an early callback goes unnoticed, without the
 * second the inherited record misses it.
 */
#include "tests/peripheral_contract/harness.h"

namespace velloro::testkit {

void ContractDelegate::arrived(const char *callback)
{
    // A count rather than a flag, so scopes can nest: with two open depth is 2, and after the
    // inner one ends it is 1, so a callback is still noted. At 0 nothing is added.
    if (depth > 0)
        callbacksInsideOperations.append(QString::fromLatin1(callback));
}

void ContractDelegate::peripheralManagerDidUpdateState(PeripheralManager &manager)
{
    arrived("didUpdateState");
    RecordingDelegate::peripheralManagerDidUpdateState(manager);
}

void ContractDelegate::peripheralManagerDidAddService(PeripheralManager &manager,
                                                      const ServiceRef &service,
                                                      const std::optional<PeripheralError> &error)
{
    arrived("didAddService");
    // Appended whatever error holds, so a failed add is listed too, and a service answered twice
    // appears twice.
    answeredServices.append(service);
    RecordingDelegate::peripheralManagerDidAddService(manager, service, error);
}

void ContractDelegate::peripheralManagerDidStartAdvertising(
    PeripheralManager &manager, const std::optional<PeripheralError> &error)
{
    arrived("didStartAdvertising");
    RecordingDelegate::peripheralManagerDidStartAdvertising(manager, error);
}

void ContractDelegate::peripheralManagerCentralDidSubscribe(PeripheralManager &manager,
                                                            const CentralRef &central,
                                                            const CharacteristicRef &characteristic)
{
    arrived("centralDidSubscribe");
    RecordingDelegate::peripheralManagerCentralDidSubscribe(manager, central, characteristic);
}

void ContractDelegate::peripheralManagerCentralDidUnsubscribe(
    PeripheralManager &manager, const CentralRef &central, const CharacteristicRef &characteristic)
{
    arrived("centralDidUnsubscribe");
    RecordingDelegate::peripheralManagerCentralDidUnsubscribe(manager, central, characteristic);
}

void ContractDelegate::peripheralManagerCentralDidDisconnect(PeripheralManager &manager,
                                                             const CentralRef &central)
{
    arrived("centralDidDisconnect");
    RecordingDelegate::peripheralManagerCentralDidDisconnect(manager, central);
}

void ContractDelegate::peripheralManagerDidReceiveWriteRequests(PeripheralManager &manager,
                                                                const QList<AttRequest> &requests)
{
    // One entry per call, not per request: three requests delivered together inside an operation
    // add a single name.
    arrived("didReceiveWriteRequests");
    RecordingDelegate::peripheralManagerDidReceiveWriteRequests(manager, requests);
}

void ContractDelegate::peripheralManagerIsReadyToUpdateSubscribers(PeripheralManager &manager)
{
    arrived("isReadyToUpdateSubscribers");
    RecordingDelegate::peripheralManagerIsReadyToUpdateSubscribers(manager);
}

}  // namespace velloro::testkit
