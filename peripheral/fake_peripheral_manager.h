#pragma once

// A scripted peripheral manager for tests. It keeps the platform's promises
// that the logic relies on: every callback comes from the event loop, one
// at a time, never from inside an operation; a refused update is followed
// by a ready callback when the script says so. Every operation is recorded
// in order. Main thread only, like the real one.

#include <QList>
#include <QObject>
#include <QString>

#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "peripheral/peripheral_manager.h"

namespace velloro {

class FakeCentral : public Central {
public:
    explicit FakeCentral(QString identifier, qsizetype maximumUpdateValueLength = 20);

    QString identifier() const override { return identifier_; }
    qsizetype maximumUpdateValueLength() const override { return maximumUpdateValueLength_; }

    // As after an MTU exchange; the logic must read it anew.
    void setMaximumUpdateValueLength(qsizetype length) { maximumUpdateValueLength_ = length; }

private:
    QString identifier_;
    qsizetype maximumUpdateValueLength_;
};

class FakePeripheralManager : public PeripheralManager {
public:
    // One recorded operation; only the members of its kind are filled in.
    struct Call {
        enum class Kind { removeAllServices, addService, startAdvertising, updateValue, respondToRequest };
        Kind kind;
        ServiceRef service = {};                // addService
        AdvertisementData advertisement = {};   // startAdvertising
        Bytes value = {};                       // updateValue
        CharacteristicRef characteristic = {};  // updateValue
        QList<CentralRef> centrals = {};        // updateValue
        bool accepted = false;                  // updateValue: what the fake answered
        AttRequest request = {};                // respondToRequest
        AttResult result = AttResult::success;
    };
    using Kind = Call::Kind;

    // Reports `initialState` from the event loop, as a real manager does
    // once after it is created.
    FakePeripheralManager(PeripheralManagerDelegate &delegate, ManagerState initialState);

    // A factory for Bridge::Environment that hands each fake it makes to
    // `made`, so a test can script and inspect it.
    static PeripheralManagerFactory factory(ManagerState initialState,
                                            std::function<void(FakePeripheralManager &)> made);

    // Script: how operations are answered. Queues are used front first.
    std::deque<std::optional<PeripheralError>> addServiceResults;   // empty: success
    std::deque<std::optional<PeripheralError>> advertisingResults;  // empty: success
    std::deque<bool> updateResults;                 // empty: ask updatePolicy
    std::function<bool(const Bytes &value)> updatePolicy;  // absent: accept
    bool readyAfterRefusal = false;  // post a ready callback after each refusal

    // Events from the platform's side, each delivered later from the event
    // loop. Subscriptions default to the notify characteristic of the
    // service added last.
    void reportState(ManagerState state);
    void subscribe(const CentralRef &central, CharacteristicRef characteristic = {});
    void unsubscribe(const CentralRef &central, CharacteristicRef characteristic = {});
    void receiveWrites(QList<AttRequest> requests);
    void becomeReady();

    // A write of `value` by `central` to the request characteristic (the
    // written one of the service added last), with a fresh id.
    AttRequest writeRequest(const CentralRef &central, std::optional<Bytes> value);

    // What the logic did, in order.
    QList<Call> calls;
    QList<Call> callsOf(Kind kind) const;
    QList<Bytes> acceptedValues() const;  // the notifications a phone would see
    ServiceRef lastAddedService() const;

    ManagerState state() const override { return state_; }
    void removeAllServices() override;
    void addService(const ServiceRef &service) override;
    void startAdvertising(const AdvertisementData &data) override;
    bool updateValue(const Bytes &value, const CharacteristicRef &characteristic,
                     const QList<CentralRef> &centrals) override;
    void respondToRequest(const AttRequest &request, AttResult result) override;

private:
    void post(std::function<void()> callback);
    CharacteristicRef lastCharacteristicWith(std::uint8_t property) const;
    bool nextUpdateResult(const Bytes &value);

    PeripheralManagerDelegate &delegate_;
    ManagerState state_ = ManagerState::unknown;
    std::uint64_t nextRequestId_ = 1;
    QObject context_;  // callbacks not yet delivered die with the fake
};

}  // namespace velloro
