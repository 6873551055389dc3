#pragma once

#include <QString>

#include <algorithm>
#include <atomic>

#include "peripheral/peripheral_manager.h"

namespace velloro::bluez {

// One connection of a remote device, named by its Device1 object path. A
// new connection of the same device gets a new object.
//
// The MTU is written on the main thread from each write's options and may
// be read from any thread, hence atomic.
class BluezCentral : public Central {
public:
    explicit BluezCentral(QString devicePath) : path(std::move(devicePath)) {}

    QString identifier() const override { return path; }

    qsizetype maximumUpdateValueLength() const override
    {
        return maxLength.load(std::memory_order_relaxed);
    }

    // From the latest write's ATT MTU: min(MTU - 5, 512), because bluetoothd
    // may pack notifications into multiple-handle PDUs, which cost 2 bytes
    // more than plain ones.
    void setMtu(int mtu) { maxLength.store(std::clamp(mtu - 5, 0, 512), std::memory_order_relaxed); }

private:
    const QString path;
    std::atomic<qsizetype> maxLength{20};  // the LE default MTU of 23 until a write tells
};

}  // namespace velloro::bluez
