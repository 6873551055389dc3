#pragma once

#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <unordered_map>

#include "anki/addon_client.h"
#include "bridge/reply_outbox.h"
#include "peripheral/peripheral_manager.h"
#include "wire/wire.h"

namespace velloro {

// The one central object: the peripheral manager's delegate, the state of
// the link in both directions, and the connection status. Lives on the main
// thread; all of its fields are touched only there.
//
// Many centrals: any device in range may connect and write. Each central
// has its own reassembler, made at its first write and emptied at its own
// subscription, unsubscription and disconnect; a message goes to the
// add-on only when one central's bytes complete it, and its reply goes to
// that central (the outbox keeps every listener's stream whole). The
// status is "Verbunden mit iPhone" while any central is subscribed.
//
// What one central can make the bridge hold, and how it ends:
// - its unfinished request: at most the bytes it wrote since its last
//   complete frame, until its subscription, unsubscription or disconnect;
// - at most maxOutstanding messages at a time, counted from the write
//   that completes each until the platform has taken its reply whole:
//   waiting in the add-on client, on the wire, or their replies queued.
//   A message past the bound is answered at once with the add-on client's
//   "Anki antwortet nicht" object and not sent; identical answers queued
//   back to back are kept once with a count, so a flood of them holds one.
//   So the requests held are bounded by what it sent, and the replies by
//   maxOutstanding times the add-on's reply size;
// - at its disconnect all of it goes: the partial frame, the requests not
//   yet sent (never sent), the replies of those on the wire (dropped when
//   they come) and the queued ones. Only a begun frame that other phones
//   heard on a broadcast stream is finished to them.
class Bridge : public PeripheralManagerDelegate {
public:
    // Messages one central may have outstanding (see above).
    static constexpr qsizetype maxOutstanding = 1024;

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

    // One central's requests, from its first write to its disconnect.
    struct Intake {
        CentralRef central;
        Wire::Reassembler incoming;
        // The guard of its exchanges: dropped at its disconnect, so what
        // it still has waiting is never sent and its replies find no one.
        std::shared_ptr<const void> token = std::make_shared<char>();
        qsizetype forwarded = 0;  // handed to a task, reply not back yet
        bool atBound = false;  // the bound was reached and logged
    };
    Intake &intakeOf(const CentralRef &central);
    void accept(Intake &intake, Bytes message);
    void startTask(Bytes message, CentralRef central, std::weak_ptr<const void> guard);
    void replied(const CentralRef &central, const Bytes &reply);

    // Reply delivery (main thread).
    void send(const Bytes &frame, const CentralRef &central);
    void resumeDelivery(PeripheralManager &manager);
    void peripheralManagerIsReadyToUpdateSubscribers(PeripheralManager &manager) override;

    void setStatus(Status status);
    void readAddonConfig();

    // Every field is touched on the main thread only, so none needs a lock:
    // callbacks arrive there, replies are handed back there, and m_ankiPort
    // is copied into each exchange when its task starts. Tasks and replies
    // hold their central's token weakly: expired means that central or the
    // Bridge is gone.
    Environment m_environment;
    std::unique_ptr<PeripheralManager> m_peripheral;  // set once by start()
    CharacteristicRef m_responseCharacteristic;  // replaced at each publication
    // The platform has taken the latest publication and not withdrawn it
    // since: only then can what waits go out on it.
    bool m_responseLive = false;
    qint64 m_ankiPort = 8766;
    Status m_status = Status::bluetoothOff();
    ReplyOutbox m_outbox;  // each central's replies and who listens
    AddonClient m_addon;  // thread-safe; its exchanges run on its own worker
    // Declared after the client so that the tokens expire before it stops.
    std::unordered_map<const Central *, Intake> m_intake;
};

}  // namespace velloro
