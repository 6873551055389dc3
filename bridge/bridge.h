#pragma once

// PUBLIC API FIXED; the private part is the bridge core's to shape.

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

#include "peripheral/peripheral_manager.h"
#include "wire/wire.h"

namespace velloro {

// The one central object: the peripheral manager's delegate, the state of
// the link in both directions, and the connection status. Lives on the main
// thread; all of its fields are touched only there.
class Bridge : public QObject, public PeripheralManagerDelegate {
    Q_OBJECT
public:
    // The connection status, with its German display text.
    class Status {
    public:
        enum class Kind { connected, bluetoothOff, unauthorized, advertising };

        static Status connected(QString name) { return Status(Kind::connected, std::move(name)); }
        static Status bluetoothOff() { return Status(Kind::bluetoothOff); }
        static Status unauthorized() { return Status(Kind::unauthorized); }
        static Status advertising() { return Status(Kind::advertising); }

        Kind kind() const { return kind_; }
        const QString &name() const { return name_; }  // empty unless connected
        QString text() const;

        friend bool operator==(const Status &a, const Status &b)
        {
            return a.kind_ == b.kind_ && (a.kind_ != Kind::connected || a.name_ == b.name_);
        }

    private:
        explicit Status(Kind kind, QString name = {}) : kind_(kind), name_(std::move(name)) {}
        Kind kind_;
        QString name_;
    };

    // What the platform and the tests plug in.
    struct Environment {
        PeripheralManagerFactory makePeripheralManager;
        LocalNameProvider localName;
        QString dataHome;  // the XDG data folder: add-on config and status file live under it
        std::chrono::milliseconds addonTimeout{12000};
    };

    explicit Bridge(Environment environment, QObject *parent = nullptr);
    ~Bridge() override;

    // Told of each real status change, synchronously, on the main thread.
    std::function<void(const Status &)> onStatusChange;

    // Reads the add-on's port, then creates the peripheral manager.
    void start();

    const Status &status() const { return status_; }

private:
    Status status_ = Status::bluetoothOff();
};

}  // namespace velloro
