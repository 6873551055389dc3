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
#include "tests/support/delegates.h"
#include "tests/support/events.h"

namespace velloro::testkit {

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

}  // namespace velloro::testkit
