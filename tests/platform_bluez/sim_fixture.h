#pragma once

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QDBusMessage>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

#include "platform/bluez/bluez_peripheral_manager.h"
#include "tests/support/delegates.h"
#include "tests/support/events.h"

namespace velloro::testkit {

// A dbus-daemon of our own in a temporary folder, with a permissive policy
// plus `extraPolicy` (rules appended to the default context).
class PrivateBus {
public:
    explicit PrivateBus(const QString &extraPolicy = {});
    ~PrivateBus();

    QString address() const { return busAddress; }
    // A new connection to the bus, under a name unique in the process.
    QDBusConnection connect() const;

private:
    QTemporaryDir folder;
    QProcess daemon;
    QString busAddress;
};

// The simulated bluetoothd (with phones and hostnamed) on a bus, driven
// through its control interface.
class Simulator {
public:
    Simulator(const PrivateBus &bus, const QStringList &options = {});
    ~Simulator();

    // Calls a control method, running the event loop meanwhile (the
    // simulator may call into our objects before it answers). Fails the
    // test on an error answer unless `mayFail`.
    QDBusMessage call(const QString &method, const QVariantList &args = {}, bool mayFail = false);

    // The first entry of Advertising() / Applications(), empty if none.
    QVariantMap advertising();
    QList<QVariantMap> applications();

    // A phone connects; returns its Device1 path.
    QString connectPhone(const QString &address, int mtu = 185);
    // One ATT write; "" on success or the ATT error as "0xNN".
    QString write(const QString &device, const QByteArray &value, const QString &uuid = {},
                  const QString &type = {});

private:
    QDBusConnection control;
    QProcess process;
};

// A private bus, the simulator on it, and the manager under test on its
// own connection, with a recording delegate.
class SimFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the simulator with `options` and the manager; waits for the
    // first state report.
    void start(const QStringList &simOptions = {});
    // Publishes the bridge's service and advertises; waits for both answers.
    void publishAndAdvertise(const QString &name = QStringLiteral("Velloro Mac"));

    std::unique_ptr<PrivateBus> bus;
    std::unique_ptr<Simulator> sim;
    RecordingDelegate delegate;
    std::unique_ptr<BluezPeripheralManager> manager;
    ServiceRef service;
    CharacteristicRef requestCharacteristic;
    CharacteristicRef responseCharacteristic;
};

}  // namespace velloro::testkit
