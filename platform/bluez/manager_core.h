#pragma once

#include <QDBusConnection>
#include <QDBusPendingCall>
#include <QDBusServiceWatcher>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "peripheral/peripheral_manager.h"
#include "platform/bluez/bluez_central.h"
#include "platform/bluez/dbus_types.h"
#include "platform/bluez/gatt_application.h"
#include "platform/bluez/le_advertisement.h"
#include "platform/bluez/notification_window.h"

namespace velloro::bluez {

// The working part of BluezPeripheralManager (whose header states the
// behaviour): follows bluetoothd and its adapter, owns our exported
// objects, turns bluetoothd's calls into delegate callbacks.
//
// Main thread only. Every field is touched only there: by the manager's
// operations, by D-Bus replies and signals, which QtDBus delivers to this
// object's thread, and by the posted callbacks. Each delegate callback is
// posted to the event loop.
class ManagerCore : public QObject, private GattApplicationHost {
    Q_OBJECT
public:
    ManagerCore(QDBusConnection bus, PeripheralManager &manager,
                PeripheralManagerDelegate &delegate);
    ~ManagerCore() override;

    ManagerState state() const { return m_reported; }
    void removeAllServices();
    void addService(const ServiceRef &service);
    void startAdvertising(const AdvertisementData &data);
    bool updateValue(const Bytes &value, const CharacteristicRef &characteristic,
                     const QList<CentralRef> &targets);
    void respondToRequest(std::uint64_t requestId, AttResult result);

    // How long a write that expects a reply waits for respondToRequest
    // before the layer answers success itself; bluetoothd gives up at 5 s.
    static constexpr int replyDeadlineMs = 4000;

private slots:
    void onOwnerChanged(const QString &name, const QString &oldOwner, const QString &newOwner);
    void onInterfacesAdded(const QDBusMessage &signal);
    void onInterfacesRemoved(const QDBusMessage &signal);
    void onPropertiesChanged(const QDBusMessage &signal);

private:
    // Receives the reply (or error) to a call to bluetoothd.
    using Answer = std::function<void(const QDBusMessage &reply)>;

    void lookUp();
    void readObjects(const QString &owner, std::uint64_t serial);
    // Calls `next` with the answer to one step of look-up `serial`, unless a
    // later look-up superseded it; an error ends the look-up in the state it
    // implies.
    void onLookUpAnswer(const QDBusPendingCall &call, std::uint64_t serial, Answer next);
    void absorbObjects(const ManagedObjects &objects);
    void setState(ManagerState next);
    void loseAdapter();
    void withdrawAll();
    void callAdapter(const QString &interface, const QString &method, const QVariantList &args,
                     Answer answer = {});
    void registerAdvertisement(const AdvertisementData &data, bool reportSuccess);
    void advertisementReleased(const QString &path);

    bool isBluetoothd(const QDBusMessage &message) const;
    bool anySubscribed(const CharacteristicRef &characteristic,
                       const QList<CentralRef> &targets) const;
    bool anyWaiting(const QList<CentralRef> &targets) const;
    bool reachesLateJoiner(const CharacteristicRef &characteristic,
                           const QList<CentralRef> &targets) const;
    bool offer(const Bytes &value, const CharacteristicRef &characteristic,
               const QList<CentralRef> &targets);
    void holdBack();
    void refuseUntilSubscriptionsChange();
    void subscriptionsChanged();
    void clampUnbound();
    qsizetype smallestMaximum(const CharacteristicRef &characteristic,
                              const QList<CentralRef> &targets) const;
    std::shared_ptr<BluezCentral> centralAt(const QString &devicePath);
    void deviceGone(const QString &devicePath);
    void noteBond(const QString &devicePath, const QVariantMap &deviceProperties);
    void subscribe(const std::shared_ptr<BluezCentral> &central,
                   const CharacteristicRef &characteristic);
    void answerWrite(std::uint64_t requestId, AttResult result);

    void characteristicWritten(const CharacteristicRef &characteristic,
                               const QDBusMessage &call) override;
    void notifyAcquired(const CharacteristicRef &characteristic,
                        const QDBusMessage &call) override;
    void notifyStarted(const CharacteristicRef &characteristic) override;
    void notifyStopped(const CharacteristicRef &characteristic) override;

    void post(std::function<void()> callback);

    QDBusConnection m_bus;
    PeripheralManager &m_manager;
    PeripheralManagerDelegate &m_delegate;
    QDBusServiceWatcher m_ownerWatcher;
    NotificationWindow m_window;

    QString m_owner;  // bluetoothd's unique name; empty while it is away
    QString m_adapterPath;  // the adapter we use; empty when there is none
    std::uint64_t m_lookUpSerial = 0;  // answers to earlier look-ups are stale
    ManagerState m_current = ManagerState::unknown;  // as last posted
    ManagerState m_reported = ManagerState::unknown;  // as last delivered
    bool m_anyReport = false;

    std::vector<std::unique_ptr<GattApplication>> m_applications;
    std::unique_ptr<LeAdvertisement> m_advertisement;

    // Connected devices under our adapter, one object per connection.
    QHash<QString, std::shared_ptr<BluezCentral>> m_centrals;
    // Those of them that called our GATT objects on this connection: only
    // they may be the device of an unbound StartNotify (a keyboard that
    // never touched us must not hide the phone's subscription).
    QSet<const Central *> m_touched;

    // Per notifying characteristic: the centrals bound to it, the
    // StartNotify calls owed as echoes of refused AcquireNotify calls (each
    // already bound), and StartNotify calls beyond those, not yet bound to a
    // central.
    struct Subscription {
        CharacteristicRef characteristic;
        QList<std::shared_ptr<BluezCentral>> subscribers;
        int owedEchoes = 0;
        int unbound = 0;
    };
    QHash<const MutableCharacteristic *, Subscription> m_subscriptions;

    // Bonded devices, and what each was subscribed to when its link
    // dropped: bluetoothd keeps a bonded device's subscriptions over a
    // reconnect and calls nothing when it comes back, so the layer reports
    // them again itself.
    QSet<QString> m_bonded;
    QHash<QString, QList<CharacteristicRef>> m_keptSubscriptions;

    // Values held back. From the first refusal until a turn of the event
    // loop in which values were taken and none refused, the caller is
    // taken to be inside a message whose start went out before the hold
    // (it continues a refused value from the ready callback). bluetoothd
    // hands every value to every subscriber, so a device that subscribed
    // meanwhile would receive that message's rest without its start: while
    // one is subscribed, values that would reach it are refused.
    struct HeldBack {
        QSet<const Central *> witnesses;  // subscribed when the hold began
        int unboundWitnesses = 0;  // StartNotify calls then not yet bound
        int lateUnbound = 0;  // StartNotify calls since, not yet bound
    };
    std::optional<HeldBack> m_heldBack;
    std::uint64_t m_refusals = 0;  // every refusal, to tell whether a turn had one
    bool m_settlePosted = false;  // the end-of-turn check is on its way
    // A refusal of ours (not the window's) that a change of subscriptions
    // may lift: the ready callback follows the next such change.
    bool m_readyOwed = false;
    // Connected centrals that have subscribed during their connection. A
    // value for one that is not subscribed now waits for it to come back:
    // it keeps an unfinished frame across its (un)subscription.
    QSet<const Central *> m_everSubscribed;

    // Writes whose call waits for a reply, by request id.
    QHash<std::uint64_t, QDBusMessage> m_pendingReplies;
    std::uint64_t m_requestSerial = 0;
};

}  // namespace velloro::bluez
