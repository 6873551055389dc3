#pragma once

#include <QDBusConnection>

#include <gtest/gtest.h>

#include <memory>

#include "platform/bluez/bluez_peripheral_manager.h"
#include "tests/support/delegates.h"
#include "tests/support/events.h"
#include "tests/support/simulator.h"

namespace velloro::testkit {

// Phones' addresses, as the simulator connects them.
inline const QString phoneA = QStringLiteral("4C:57:CA:00:00:01");
inline const QString phoneB = QStringLiteral("4C:57:CA:00:00:02");
inline const QString phoneC = QStringLiteral("4C:57:CA:00:00:03");

// A private bus, the simulator on it, and the manager under test on its
// own connection, with a recording delegate.
class SimFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the simulator with `options` and the manager; waits for the
    // first state report.
    void start(const QStringList &simOptions = {});
    // Makes the manager on a connection of its own; reports nothing yet.
    void createManager();
    // Publishes the bridge's service and advertises; waits for both answers.
    void publishAndAdvertise(const QString &name = QStringLiteral("Velloro Mac"));

    // Proves that nothing more is on its way between the manager and the
    // bus or the simulated bluetoothd: a round trip to each on the
    // manager's own connection, the event loop drained around them.
    void barrier();

    std::unique_ptr<PrivateBus> m_bus;
    std::unique_ptr<Simulator> m_sim;
    RecordingDelegate m_delegate;
    QDBusConnection m_managerBus{QString()};  // the manager's connection
    std::unique_ptr<BluezPeripheralManager> m_manager;
    ServiceRef m_service;
    CharacteristicRef m_requestCharacteristic;
    CharacteristicRef m_responseCharacteristic;
};

}  // namespace velloro::testkit
