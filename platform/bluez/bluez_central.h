#pragma once

#include <QHash>
#include <QString>

#include <algorithm>
#include <memory>

#include "peripheral/peripheral_manager.h"

namespace velloro::bluez {

// One connection of a remote device, named by its Device1 object path. A
// new connection of the same device gets a new object.
//
// Main thread only: the MTU is written from each write's options and read
// when a notification is cut, both on the main thread, so the field needs
// no lock.
class BluezCentral : public Central {
public:
    explicit BluezCentral(QString devicePath) : m_path(std::move(devicePath)) {}

    QString identifier() const override { return m_path; }

    qsizetype maximumUpdateValueLength() const override { return m_maxLength; }

    // From the latest ATT MTU bluetoothd passed (AcquireNotify, a write):
    // min(MTU - 5, 512), because bluetoothd may pack notifications into
    // multiple-handle PDUs, which cost 2 bytes more than plain ones.
    void setMtu(int mtu) { m_maxLength = std::clamp(mtu - 5, 0, 512); }

private:
    const QString m_path;
    qsizetype m_maxLength = 23 - 5;  // the LE default MTU until bluetoothd tells
};

// Connected centrals by Device1 path, one object per connection.
using Centrals = QHash<QString, std::shared_ptr<BluezCentral>>;

}  // namespace velloro::bluez
