#pragma once

#include <QDBusConnection>
#include <QString>

#include <optional>

// What bluetoothd and the radio offer a peripheral right now, read once for
// `velloro-bridge --check`: nothing is registered, changed or kept. The
// rules are the layer's own: the adapter used is the first that offers
// Adapter1, GattManager1 and LEAdvertisingManager1 (BluetoothdWatch), and
// replies go by a socket per phone where that adapter has Connectable and
// the bus passes file descriptors (Notifier), else by signals.
//
// Blocking calls with a time-out each, on the calling thread; meant for a
// process that runs nothing else. Never fails toward the caller: what
// could not be read is told in the result.
namespace velloro::bluez {

struct BluetoothdProbe {
    bool busConnected = false;
    QString busError;  // why the bus is not there, as Qt tells it
    QString owner;  // bluetoothd's unique name; empty: nobody owns org.bluez
    QString refusal;  // the D-Bus error name of a refused look-up (AccessDenied, ...)
    // The adapter in use, else the first one with Adapter1; empty: none.
    QString adapterPath;
    QString adapterAddress;
    bool gattManager = false;
    bool advertisingManager = false;
    bool powered = false;
    bool connectable = false;  // Adapter1.Connectable is there (bluetoothd 5.79 on)
    bool descriptorPassing = false;  // the bus connection passes file descriptors
    // LEAdvertisingManager1's counts: registered advertisements, and the
    // instances bluetoothd still has free.
    std::optional<int> activeInstances;
    std::optional<int> freeInstances;

    bool usable() const { return gattManager && advertisingManager; }
    bool socketPerPhone() const { return connectable && descriptorPassing; }
};

BluetoothdProbe probeBluetoothd(QDBusConnection systemBus, int timeoutMs = 3000);

// The kernel's kill switches for Bluetooth: soft (rfkill block, airplane
// mode) and hard (a switch or key on the machine). Read from the rfkill
// device's initial events, else from sysfs; the paths are parameters so
// tests can hand in a folder of their own.
struct RfkillProbe {
    QString source;  // the path read; empty: neither could be read
    int devices = 0;  // Bluetooth rfkill devices found
    bool softBlocked = false;  // any of them
    bool hardBlocked = false;
};

RfkillProbe probeRfkill(const QString &device = QStringLiteral("/dev/rfkill"),
                               const QString &sysfs = QStringLiteral("/sys/class/rfkill"));

}  // namespace velloro::bluez
