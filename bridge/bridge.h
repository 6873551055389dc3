#pragma once

#include <QString>

#include <chrono>
#include <functional>
#include <memory>

#include "anki/addon_client.h"
#include "bridge/reply_outbox.h"
#include "peripheral/peripheral_manager.h"
#include "wire/wire.h"

namespace velloro {

// The one central object: the peripheral manager's delegate, the state of
// the link in both directions, and the connection status. Lives on the main
// thread; all of its fields are touched only there.
class Bridge : public PeripheralManagerDelegate {
public:
    // The connection status, with its German display text.
    class Status {
    public:
        enum class Kind { connected, bluetoothOff, unauthorized, advertising };

        static Status connected(QString name) { return Status(Kind::connected, std::move(name)); }
        static Status bluetoothOff() { return Status(Kind::bluetoothOff); }
        static Status unauthorized() { return Status(Kind::unauthorized); }
        static Status advertising() { return Status(Kind::advertising); }

        Kind kind() const { return m_kind; }
        const QString &name() const { return m_name; }  // empty unless connected
        QString text() const;

        friend bool operator==(const Status &a, const Status &b)
        {
            return a.m_kind == b.m_kind && (a.m_kind != Kind::connected || a.m_name == b.m_name);
        }

    private:
        explicit Status(Kind kind, QString name = {}) : m_kind(kind), m_name(std::move(name)) {}
        Kind m_kind;
        QString m_name;
    };

    // What the platform and the tests plug in.
    struct Environment {
        PeripheralManagerFactory makePeripheralManager;
        LocalNameProvider localName;
        QString dataHome;  // the XDG data folder: add-on config and status file live under it
        std::chrono::milliseconds addonTimeout{12000};
        // Runs each per-message task on the main thread, now or later;
        // absent: at once. A task only hands its message to the add-on
        // client, whose worker thread does the exchange; tests use this to
        // hold tasks back.
        std::function<void(std::function<void()>)> runTask = {};
    };

    explicit Bridge(Environment environment);
    ~Bridge() override;

    // Told of each real status change, synchronously, on the main thread.
    std::function<void(const Status &)> onStatusChange;

    // Reads the add-on's port, then creates the peripheral manager.
    void start();

    const Status &status() const { return m_status; }

private:
    // Life cycle of the one service and the status (main thread).
    void peripheralManagerDidUpdateState(PeripheralManager &manager) override;
    void peripheralManagerDidAddService(PeripheralManager &manager, const ServiceRef &service,
                                        const std::optional<PeripheralError> &error) override;
    void peripheralManagerDidStartAdvertising(PeripheralManager &manager,
                                              const std::optional<PeripheralError> &error) override;
    void peripheralManagerCentralDidSubscribe(PeripheralManager &manager, const CentralRef &central,
                                              const CharacteristicRef &characteristic) override;
    void peripheralManagerCentralDidUnsubscribe(PeripheralManager &manager,
                                                const CentralRef &central,
                                                const CharacteristicRef &characteristic) override;
    void peripheralManagerCentralDidDisconnect(PeripheralManager &manager,
                                               const CentralRef &central) override;
    void publishService(PeripheralManager &manager);

    // Request intake (main thread); each completed message gets one task.
    void peripheralManagerDidReceiveWriteRequests(PeripheralManager &manager,
                                                  const QList<AttRequest> &requests) override;
    void startTask(Bytes message, CentralRef central);

    // Reply delivery (main thread).
    void send(const Bytes &reply, const CentralRef &central);
    void peripheralManagerIsReadyToUpdateSubscribers(PeripheralManager &manager) override;

    void setStatus(Status status);
    void readAddonConfig();

    // Every field is touched on the main thread only, so none needs a lock:
    // callbacks arrive there, replies are handed back there, and m_ankiPort
    // is copied into each exchange when its task starts.
    Environment m_environment;
    std::unique_ptr<PeripheralManager> m_peripheral;  // set once by start()
    CharacteristicRef m_responseCharacteristic;  // replaced at each publication
    // The platform has taken the latest publication and not withdrawn it
    // since: only then can the parked remainder go out on it.
    bool m_responseLive = false;
    Wire::Reassembler m_incoming;
    qint64 m_ankiPort = 8766;
    Status m_status = Status::bluetoothOff();
    ReplyOutbox m_outbox;  // the parked remainder and the replies behind it
    AddonClient m_addon;  // thread-safe; its exchanges run on its own worker
    // Tasks and replies hold it weakly: expired means the Bridge is gone.
    // Declared last so that it expires before the client stops.
    std::shared_ptr<const void> m_alive = std::make_shared<char>();
};

}  // namespace velloro
