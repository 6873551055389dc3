#include "peripheral/fake_peripheral_manager.h"

#include <algorithm>

namespace velloro {

FakeCentral::FakeCentral(QString identifier, qsizetype maximumUpdateValueLength)
    : identifier_(std::move(identifier)), maximumUpdateValueLength_(maximumUpdateValueLength)
{
}

FakePeripheralManager::FakePeripheralManager(PeripheralManagerDelegate &delegate,
                                             ManagerState initialState)
    : delegate_(delegate)
{
    reportState(initialState);
}

PeripheralManagerFactory FakePeripheralManager::factory(
    ManagerState initialState, std::function<void(FakePeripheralManager &)> made)
{
    return [initialState, made = std::move(made)](PeripheralManagerDelegate &delegate) {
        auto manager = std::make_unique<FakePeripheralManager>(delegate, initialState);
        if (made)
            made(*manager);
        return std::unique_ptr<PeripheralManager>(std::move(manager));
    };
}

void FakePeripheralManager::post(std::function<void()> callback)
{
    QMetaObject::invokeMethod(&context_, std::move(callback), Qt::QueuedConnection);
}

void FakePeripheralManager::reportState(ManagerState state)
{
    post([this, state] {
        state_ = state;
        delegate_.peripheralManagerDidUpdateState(*this);
    });
}

void FakePeripheralManager::subscribe(const CentralRef &central, CharacteristicRef characteristic)
{
    if (!characteristic)
        characteristic = lastCharacteristicWith(CharacteristicProperty::notify);
    post([this, central, characteristic] {
        delegate_.peripheralManagerCentralDidSubscribe(*this, central, characteristic);
    });
}

void FakePeripheralManager::unsubscribe(const CentralRef &central, CharacteristicRef characteristic)
{
    if (!characteristic)
        characteristic = lastCharacteristicWith(CharacteristicProperty::notify);
    post([this, central, characteristic] {
        delegate_.peripheralManagerCentralDidUnsubscribe(*this, central, characteristic);
    });
}

void FakePeripheralManager::receiveWrites(QList<AttRequest> requests)
{
    post([this, requests = std::move(requests)] {
        delegate_.peripheralManagerDidReceiveWriteRequests(*this, requests);
    });
}

void FakePeripheralManager::becomeReady()
{
    post([this] { delegate_.peripheralManagerIsReadyToUpdateSubscribers(*this); });
}

AttRequest FakePeripheralManager::writeRequest(const CentralRef &central, std::optional<Bytes> value)
{
    return {.central = central,
            .characteristic = lastCharacteristicWith(CharacteristicProperty::write),
            .offset = 0,
            .value = std::move(value),
            .id = nextRequestId_++};
}

QList<FakePeripheralManager::Call> FakePeripheralManager::callsOf(Kind kind) const
{
    QList<Call> matching;
    std::copy_if(calls.begin(), calls.end(), std::back_inserter(matching),
                 [kind](const Call &call) { return call.kind == kind; });
    return matching;
}

QList<Bytes> FakePeripheralManager::acceptedValues() const
{
    QList<Bytes> values;
    for (const Call &call : calls) {
        if (call.kind == Kind::updateValue && call.accepted)
            values.append(call.value);
    }
    return values;
}

ServiceRef FakePeripheralManager::lastAddedService() const
{
    const QList<Call> added = callsOf(Kind::addService);
    return added.isEmpty() ? ServiceRef{} : added.last().service;
}

CharacteristicRef FakePeripheralManager::lastCharacteristicWith(std::uint8_t property) const
{
    if (const ServiceRef service = lastAddedService()) {
        for (const CharacteristicRef &characteristic : service->characteristics) {
            if (characteristic->properties & property)
                return characteristic;
        }
    }
    return {};
}

void FakePeripheralManager::removeAllServices()
{
    calls.append({.kind = Kind::removeAllServices});
}

void FakePeripheralManager::addService(const ServiceRef &service)
{
    calls.append({.kind = Kind::addService, .service = service});
    std::optional<PeripheralError> error;
    if (!addServiceResults.empty()) {
        error = addServiceResults.front();
        addServiceResults.pop_front();
    }
    post([this, service, error] { delegate_.peripheralManagerDidAddService(*this, service, error); });
}

void FakePeripheralManager::startAdvertising(const AdvertisementData &data)
{
    calls.append({.kind = Kind::startAdvertising, .advertisement = data});
    std::optional<PeripheralError> error;
    if (!advertisingResults.empty()) {
        error = advertisingResults.front();
        advertisingResults.pop_front();
    }
    post([this, error] { delegate_.peripheralManagerDidStartAdvertising(*this, error); });
}

bool FakePeripheralManager::nextUpdateResult(const Bytes &value)
{
    if (!updateResults.empty()) {
        const bool accepted = updateResults.front();
        updateResults.pop_front();
        return accepted;
    }
    return !updatePolicy || updatePolicy(value);
}

bool FakePeripheralManager::updateValue(const Bytes &value, const CharacteristicRef &characteristic,
                                        const QList<CentralRef> &centrals)
{
    const bool accepted = nextUpdateResult(value);
    calls.append({.kind = Kind::updateValue,
                  .value = value,
                  .characteristic = characteristic,
                  .centrals = centrals,
                  .accepted = accepted});
    if (!accepted && readyAfterRefusal)
        becomeReady();
    return accepted;
}

void FakePeripheralManager::respondToRequest(const AttRequest &request, AttResult result)
{
    calls.append({.kind = Kind::respondToRequest, .request = request, .result = result});
}

}  // namespace velloro
