#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <ostream>

#include "peripheral/peripheral_manager.h"

namespace velloro {

// Readable failures: the state by its name.
inline void PrintTo(ManagerState state, std::ostream *out)
{
    static const char *const names[] = {"unknown",      "resetting",  "unsupported",
                                        "unauthorized", "poweredOff", "poweredOn"};
    const int index = int(state);
    *out << (index >= 0 && index < 6 ? names[index] : "?");
}

}  // namespace velloro

namespace velloro::testkit {

// Takes every callback and does nothing, for a manager whose callbacks no
// one should see.
class IgnoringDelegate : public PeripheralManagerDelegate {
public:
    void peripheralManagerDidUpdateState(PeripheralManager &) override {}
    void peripheralManagerDidAddService(PeripheralManager &, const ServiceRef &,
                                        const std::optional<PeripheralError> &) override
    {
    }
    void peripheralManagerDidStartAdvertising(PeripheralManager &,
                                              const std::optional<PeripheralError> &) override
    {
    }
    void peripheralManagerCentralDidSubscribe(PeripheralManager &, const CentralRef &,
                                              const CharacteristicRef &) override
    {
    }
    void peripheralManagerCentralDidUnsubscribe(PeripheralManager &, const CentralRef &,
                                                const CharacteristicRef &) override
    {
    }
    void peripheralManagerCentralDidDisconnect(PeripheralManager &, const CentralRef &) override {}
    void peripheralManagerDidReceiveWriteRequests(PeripheralManager &,
                                                  const QList<AttRequest> &) override
    {
    }
    void peripheralManagerIsReadyToUpdateSubscribers(PeripheralManager &) override {}
};

// Remembers every callback in arrival order. Called on the main thread,
// like any delegate; the fields are read by the test on that thread.
class RecordingDelegate : public PeripheralManagerDelegate {
public:
    struct Subscription {
        bool subscribed;
        CentralRef central;
        CharacteristicRef characteristic;
    };

    QList<ManagerState> states;
    QList<std::optional<PeripheralError>> serviceAnswers;
    QList<std::optional<PeripheralError>> advertisingAnswers;
    QList<Subscription> subscriptions;
    QList<CentralRef> disconnects;
    QList<QList<AttRequest>> writeBatches;
    int readyCalls = 0;
    // Subscriptions, disconnects and writes as "subscribe ID",
    // "unsubscribe ID", "disconnect ID", "write ID", in the order they
    // arrived (ID: the central's identifier).
    QStringList log;

    // Optional reactions, for tests that answer like the bridge does.
    std::function<void(PeripheralManager &, const QList<AttRequest> &)> onWrites;
    std::function<void(PeripheralManager &)> onReady;

    void peripheralManagerDidUpdateState(PeripheralManager &manager) override;
    void peripheralManagerDidAddService(PeripheralManager &, const ServiceRef &,
                                        const std::optional<PeripheralError> &error) override;
    void peripheralManagerDidStartAdvertising(PeripheralManager &,
                                              const std::optional<PeripheralError> &error) override;
    void peripheralManagerCentralDidSubscribe(PeripheralManager &, const CentralRef &central,
                                              const CharacteristicRef &characteristic) override;
    void peripheralManagerCentralDidUnsubscribe(PeripheralManager &, const CentralRef &central,
                                                const CharacteristicRef &characteristic) override;
    void peripheralManagerCentralDidDisconnect(PeripheralManager &,
                                               const CentralRef &central) override;
    void peripheralManagerDidReceiveWriteRequests(PeripheralManager &manager,
                                                  const QList<AttRequest> &requests) override;
    void peripheralManagerIsReadyToUpdateSubscribers(PeripheralManager &manager) override;
};

}  // namespace velloro::testkit
