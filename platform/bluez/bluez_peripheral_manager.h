#pragma once

#include <QDBusConnection>
#include <QObject>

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

// The peripheral manager over bluetoothd (BlueZ 5.66) on D-Bus.
//
// Main thread only: it is created, called and destroyed on the main
// thread, every D-Bus reply and signal it uses is delivered there by the
// event loop, and every delegate callback is posted to the event loop, so
// none runs inside an operation or the factory.
//
// State: unknown until bluetoothd's objects have been read once;
// unsupported without a system bus, without bluetoothd, or without an
// adapter that offers GATT serving and advertising (also after our adapter
// is removed, unless another one serves); unauthorized when the bus policy
// refuses us; resetting when bluetoothd leaves the bus, until it is back;
// poweredOn and poweredOff follow the adapter's Powered property.
// bluetoothd or an adapter that appears later is picked up without a
// restart. Leaving poweredOn withdraws our application and advertisement
// (bluetoothd would keep them), so the logic publishes and advertises again
// on the next poweredOn.
//
// Answers: addService and startAdvertising below poweredOn fail with
// org.bluez.Error.NotReady. A service withdrawn by removeAllServices, or an
// advertisement replaced by a later startAdvertising, before bluetoothd
// answered, gets no answer of its own. When bluetoothd drops our
// advertisement by itself (Release) while the adapter is up, the layer
// registers it again and reports only a failure to do so.
//
// Writes: every WriteValue is one batch of one request. For a call that
// expects a reply, respondToRequest sends it; if the delegate has not
// answered within 4 s (bluetoothd gives up after 5 s) the layer answers
// success itself. A characteristic that offers write-without-response gets
// only no-reply calls (bluetoothd acknowledges those writes itself), and
// respondToRequest is then a no-op.
//
// Subscriptions: StartNotify names no device. It is bound to the one
// connected device not yet subscribed, if there is exactly one, else to the
// next device that writes (reported before that write). A subscribed
// device's disconnect, and StopNotify (bluetoothd sends it when its last
// subscriber leaves), report unsubscriptions. A bonded (paired) device
// keeps its subscriptions inside bluetoothd over a reconnect, and
// bluetoothd calls nothing when it comes back: the layer remembers what it
// was subscribed to and reports it subscribed again on its return.
//
// Notifications: bluetoothd 5.66 sends every notification to every
// subscribed device; the centrals argument of updateValue cannot narrow
// that. With two phones subscribed, both receive every chunk of every
// reply; each must tell its own replies apart or be the only one
// connected. What the argument does decide, for values meant for centrals
// none of which is subscribed (sent, they would reach only the others):
// - a central still connected that has subscribed during this connection
//   keeps an unfinished frame while it is away, so its values are refused
//   until it subscribes again; the ready callback follows its
//   resubscription, or its disconnect;
// - for one whose connection has ended, or that never subscribed (a phone
//   that writes without subscribing), the value is accepted and dropped:
//   nobody is left to receive it, and the next phone must not.
// bluetoothd would cut a value longer than a subscriber takes in one
// notification; such a value goes out as consecutive notifications of the
// smallest subscriber's maximumUpdateValueLength instead.
//
// No phone gets the rest of another's frame without its start: after a
// refusal the caller is taken to be inside a message (it goes on from the
// refused value when ready) until an event-loop turn in which values were
// accepted and none refused. A device that subscribes meanwhile would
// receive that rest, so values that would reach it, other than its own,
// are refused while it stays subscribed (in 5.66 bluetoothd reports its
// unsubscribing only when it was the last subscriber, so in practice:
// until it disconnects); the ready callback follows. A caller that keeps
// later messages behind the held one holds them too. Values on their way when
// a device's subscription reaches bluetoothd, before the layer hears of it
// from StartNotify, still reach it.
//
// Flow control: bluetoothd gives no transmit feedback, so the layer keeps
// at most a bounded window of notifications handed to bluetoothd ahead of
// what bluetoothd has provably read (a Ping round trip, answered in order,
// confirms every notification sent before it). updateValue refuses while
// the window is full; the ready callback follows when it drains. A value
// for a characteristic that is not (or no longer) published is accepted
// and dropped: nobody can receive it.
//
// Only the current owner of bluetoothd's bus name may call into our
// exported objects; anyone else gets org.freedesktop.DBus.Error.AccessDenied.
//
// The parts, each owning its state: BluetoothdWatch (bluetoothd, the
// adapter, its devices), Publication (applications and advertisement, over
// the typed adapter clients), Subscriptions (who is subscribed, pure
// bookkeeping), WriteReplies (the 4 s deadline) and Notifier (the way
// values go out). This class composes them: the state machine, the calls
// from bluetoothd into our objects, and every delegate callback, each
// posted to the event loop.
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
    void removeAllServices() override;
    void addService(const ServiceRef &service) override;
    void startAdvertising(const AdvertisementData &data) override;
    bool updateValue(const Bytes &value, const CharacteristicRef &characteristic,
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
    // The central of the device's current connection, made on first sight.
    std::shared_ptr<bluez::BluezCentral> connectCentral(const QString &devicePath);
    void deviceGone(const QString &devicePath);
    // Posts one delegate callback per change, in order; true if any.
    bool report(const bluez::SubscriptionChanges &changes);
    void post(std::function<void()> callback);

    // Every field is touched only on the main thread: by the operations, by
    // the parts' signals and answers (QtDBus delivers to this thread), and
    // by the posted callbacks.
    QDBusConnection m_bus;
    PeripheralManagerDelegate &m_delegate;
    ManagerState m_current = ManagerState::unknown;  // as last posted
    ManagerState m_reported = ManagerState::unknown;  // as last delivered
    bool m_anyReport = false;
    bluez::Centrals m_centrals;
    bluez::Subscriptions m_subscriptions;
    // Declared in the order they are made; the watch outlives the parts
    // that read it.
    std::unique_ptr<bluez::BluetoothdWatch> m_watch;
    std::unique_ptr<bluez::Publication> m_publication;
    std::unique_ptr<bluez::WriteReplies> m_replies;
    std::unique_ptr<bluez::Notifier> m_notifier;
};

}  // namespace velloro
