#pragma once

#include <QCoreApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "bridge/bridge.h"
#include "peripheral/fake_peripheral_manager.h"

namespace velloro::test {

// Takes every callback and does nothing, for a manager whose callbacks no
// one should see.
class IgnoringDelegate : public PeripheralManagerDelegate {
public:
    void peripheralManagerDidUpdateState(PeripheralManager &) override {}
    void peripheralManagerDidAddService(PeripheralManager &, const ServiceRef &,
                                        const std::optional<PeripheralError> &) override {}
    void peripheralManagerDidStartAdvertising(PeripheralManager &,
                                              const std::optional<PeripheralError> &) override {}
    void peripheralManagerCentralDidSubscribe(PeripheralManager &, const CentralRef &,
                                              const CharacteristicRef &) override {}
    void peripheralManagerCentralDidUnsubscribe(PeripheralManager &, const CentralRef &,
                                                const CharacteristicRef &) override {}
    void peripheralManagerDidReceiveWriteRequests(PeripheralManager &,
                                                  const QList<AttRequest> &) override {}
    void peripheralManagerIsReadyToUpdateSubscribers(PeripheralManager &) override {}
};

// A Bridge on a fake manager in a temporary data folder, recording every
// status it reports.
class BridgeFixture : public ::testing::Test {
protected:
    using Kind = FakePeripheralManager::Kind;

    // Writes the add-on's configuration so that the Bridge reads `port`.
    void configureAddonPort(qint64 port);

    // Creates the Bridge, installs the status recorder, calls start().
    // Events are not yet processed.
    void startBridge(ManagerState initialState = ManagerState::poweredOn);

    // Delivers everything the fake has posted, and whatever that posts.
    void settle();

    // Starts powered on and settles: the service is published, advertising.
    void startAdvertising();

    // Runs the event loop until `done` holds or `timeout` has passed.
    bool waitUntil(const std::function<bool()> &done,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20));

    std::shared_ptr<FakeCentral> makeCentral(qsizetype maximumUpdateValueLength = 20);

    QString statusFilePath() const;

    QTemporaryDir home;
    std::optional<QString> localName = QStringLiteral("Werkbank");
    bool holdTasks = false;                     // keep per-message tasks in heldTasks
    std::deque<std::function<void()>> heldTasks;
    std::unique_ptr<Bridge> bridge;
    FakePeripheralManager *fake = nullptr;      // owned by the Bridge
    QList<Bridge::Status> told;                 // every onStatusChange call
    int centralsMade = 0;
};

}  // namespace velloro::test
