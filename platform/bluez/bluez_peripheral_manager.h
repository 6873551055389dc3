#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QSet>

#include <functional>
#include <memory>

#include "peripheral/peripheral_manager.h"
#include "platform/bluez/gatt_application.h"
#include "platform/bluez/notifier.h"
#include "platform/bluez/subscriptions.h"

namespace velloro {

namespace bluez {
class BluetoothdWatch;
class Publication;
class WriteReplies;
}  // namespace bluez

// The peripheral manager over bluetoothd (BlueZ 5.66 and later) on D-Bus.
// It keeps the PeripheralManager contract; what follows is what that
// contract leaves to the platform. docs/bluez.md has the account release by
// release: each bluetoothd event and what the layer does, and what two
// phones see.
//
// Threads: created, called and destroyed on the main thread; every D-Bus
// reply and signal it uses is delivered there, and every delegate callback
// is posted to the event loop from there.
//
// State: unknown until bluetoothd's objects have been read once;
// unsupported without a system bus, bluetoothd, or an adapter offering GATT
// serving and advertising; unauthorized when the bus policy refuses us;
// resetting when bluetoothd leaves the bus or the adapter in use goes (also
// if another adapter serves at once, so the logic publishes there);
// poweredOn and poweredOff follow the adapter's Powered. Leaving poweredOn
// withdraws our application and advertisement and ends every connection.
//
// Reach: addressed where the adapter shows Adapter1.Connectable (bluetoothd
// 5.79 on) and our bus connection passes file descriptors: each subscriber
// gets a socket of its own. everySubscriber otherwise: values go as
// PropertiesChanged signals, addressed to bluetoothd alone, and bluetoothd
// hands each to every device whose notifications are on. Decided at each
// state report; a bluetoothd that turns out unable to use our sockets gets
// no more of them, and the reach told stays until the next state report.
//
// Answers: addService and startAdvertising below poweredOn fail with
// org.bluez.Error.NotReady. Each WriteValue is one batch of one request; a
// write that expects a reply and is not answered within 4 s (bluetoothd
// gives up at 5 s) is answered success by the layer; a write-without-
// response characteristic gets only writes bluetoothd acknowledged itself.
// The advertisement is registered anew at each connection (the controller
// stops advertising while a connection is up) and again when bluetoothd
// releases it; only a failure of the latter is reported.
//
// Centrals: one per connection, made when bluetoothd shows the device
// connected; a call bluetoothd hands on after the disconnect makes none and
// is dropped. maximumUpdateValueLength is min(MTU - 5, 512), known from the
// subscription on (18 before any MTU is told).
//
// Refusals: a full socket, a full signal window (bluetoothd has not read
// enough of what we sent), or the delivery rules (delivery_policy.h): a
// value for a central away that keeps an unfinished frame, one a device the
// list leaves out would hear, one for a socket whose fate bluetoothd has not
// shown yet. A refusal means "bluetoothd has not read it yet": what it has
// read it queues for the radio without limit, and no release says more.
//
// Only the current owner of bluetoothd's bus name may call into our
// exported objects; anyone else gets org.freedesktop.DBus.Error.AccessDenied.
//
// The parts, each owning its state: BluetoothdWatch (bluetoothd, the
// adapter, its devices), Publication (applications and advertisement, over
// the typed adapter clients), Subscriptions (what bluetoothd holds for each
// device, pure), WriteReplies (the 4 s deadline) and Notifier (with its
// pure delivery policy and its socket path: the way values go out). This
// class composes them: the state machine, the calls from bluetoothd into
// our objects, and every delegate callback, each posted to the event loop.
class BluezPeripheralManager : public QObject,
                               public PeripheralManager,
                               private bluez::GattApplicationHost {
public:
    // The factory the shell hands to the Bridge. `bus` is the system bus in
    // production, a private bus in tests.
    static PeripheralManagerFactory factory(QDBusConnection bus);

    BluezPeripheralManager(QDBusConnection bus, PeripheralManagerDelegate &delegate);
    ~BluezPeripheralManager() override;

    ManagerState state() const override;
    NotificationReach notificationReach() const override;
    void removeAllServices() override;
    void addService(const ServiceRef &service) override;
    void startAdvertising(const AdvertisementData &data) override;
    bool updateValue(const Bytes &value, const CharacteristicRef &characteristic,
                     const QList<CentralRef> &centrals) override;
    qsizetype updateValues(const Bytes &bytes, qsizetype piece,
                           const CharacteristicRef &characteristic,
                           const QList<CentralRef> &centrals) override;
    void respondToRequest(const AttRequest &request, AttResult result) override;

private:
    void characteristicWritten(const CharacteristicRef &characteristic,
                               const QDBusMessage &call) override;
    void notifyAcquired(const CharacteristicRef &characteristic, const QDBusMessage &call) override;
    void notifyStarted(const CharacteristicRef &characteristic) override;
    void notifyStopped(const CharacteristicRef &characteristic) override;

    void setState(ManagerState next);
    void withdrawAll();
    void loseAdapter();
    // Every connection ended (the adapter went, or was switched off): each
    // central a callback has named is reported gone.
    void endConnections();
    void deviceConnected(const QString &devicePath);
    void deviceGone(const QString &devicePath);
    void socketClosed(const std::shared_ptr<bluez::BluezCentral> &central,
                      const CharacteristicRef &characteristic);
    // The one way a change of what bluetoothd holds reaches the logic:
    // posts one delegate callback per reported change, in order, then, if
    // anything changed at all, lets the notifier answer the refusals that
    // waited for such a change (their ready callback follows the reports).
    void apply(const bluez::SubscriptionChanges &changes);
    // The central's connection has been named to the delegate: its end
    // will be reported.
    void name(const CentralRef &central) { m_named.insert(central.get()); }
    void post(std::function<void()> callback);

    // Every field is touched only on the main thread: by the operations, by
    // the parts' signals and answers (QtDBus delivers to this thread), and
    // by the posted callbacks.
    QDBusConnection m_bus;
    PeripheralManagerDelegate &m_delegate;
    ManagerState m_current = ManagerState::unknown;  // as last posted
    ManagerState m_reported = ManagerState::unknown;  // as last delivered
    // How far values reach, as told with the last state report.
    NotificationReach m_reach = NotificationReach::everySubscriber;
    bool m_anyReport = false;
    // One central per connection, made when the watch sees the device
    // connected and dropped at its end; nothing else makes one.
    bluez::Centrals m_centrals;
    QSet<const Central *> m_named;  // centrals some callback has named
    bluez::Subscriptions m_subscriptions;
    std::uint64_t m_paidVersion = 0;  // m_subscriptions.version() at the last apply()
    // Declared in the order they are made; the watch outlives the parts
    // that read it.
    std::unique_ptr<bluez::BluetoothdWatch> m_watch;
    std::unique_ptr<bluez::Publication> m_publication;
    std::unique_ptr<bluez::WriteReplies> m_replies;
    std::unique_ptr<bluez::Notifier> m_notifier;
};

}  // namespace velloro
