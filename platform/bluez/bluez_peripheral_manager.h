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
// registers it again and reports only a failure to do so. A device's
// connection stops the controller's advertising until that connection ends
// (the kernel resumes it only then), so the layer registers the same
// advertisement anew at each connection, withdrawing the one before once
// bluetoothd took it; a refusal keeps the one before and is not reported.
//
// Writes: every WriteValue is one batch of one request. For a call that
// expects a reply, respondToRequest sends it; if the delegate has not
// answered within 4 s (bluetoothd gives up after 5 s) the layer answers
// success itself. A characteristic that offers write-without-response gets
// only no-reply calls (bluetoothd acknowledges those writes itself), and
// respondToRequest is then a no-op.
//
// Subscriptions: a notifying characteristic carries NotifyAcquired, so on
// every release bluetoothd calls AcquireNotify when a device enables
// notifications, naming the device and its MTU: that device is reported
// subscribed at once (after an unsubscription, if it was subscribed: its
// CCC was written anew), and its maximumUpdateValueLength is known from
// then on. Where sockets are not trusted (below) the call is refused with
// NotSupported; bluetoothd then sends one StartNotify, its echo. Any other
// StartNotify binds nobody. Unsubscriptions: a subscribed device's
// disconnect; its socket closing (per-device sockets); StopNotify, which
// bluetoothd sends when the last subscriber it counted has gone. A bonded
// device keeps its CCCs inside bluetoothd over a reconnect, and bluetoothd
// calls nothing when it comes back: it is reported subscribed again on its
// return where bluetoothd held it on without a socket, and at its first
// write where its socket's end left that unknown. Subscriptions owns the
// rules (what bluetoothd holds for each device, and which event settles
// it); a central is made only when the watch sees its device connected, so
// a call bluetoothd hands on after a disconnect makes none.
//
// Notifications, by what the adapter shows:
// - Adapter1 has Connectable (bluetoothd 5.79 on, Debian 13) and our bus
//   connection passes file descriptors: AcquireNotify is answered with one
//   end of a non-blocking SEQPACKET socket per connection, and bluetoothd
//   sends what we write there to that device alone. updateValue for
//   exactly one central with a socket writes there, cut to that central's
//   maximumUpdateValueLength (never over 512 bytes); a full socket refuses
//   with nothing taken, and its writability brings the ready callback. A
//   closed socket is that central's unsubscription, reported at once; a
//   refusal it still owed gets its ready callback then. A subscriber
//   without a socket (a bonded phone back; a phone whose socket bluetoothd
//   closed for another's leaving, bluez#1452, which the layer reports
//   unsubscribed) could only be reached by PropertiesChanged, which
//   bluetoothd hands to every device whose CCC is on: it is used only while
//   every connected device it would reach is among the targets (a device
//   whose socket bluetoothd closed counts as one until something settles
//   its CCC); otherwise its values are refused until the subscriptions
//   change. No phone ever receives another's bytes, at the price of a
//   stalled reply in those rare cases. Should bluetoothd answer a socket we
//   handed out with a StartNotify (it could not use our answer), that
//   phone goes on without a socket, and sockets are not handed out again
//   until bluetoothd restarts; the reach reported stays until the next
//   state report.
// - Otherwise (bluetoothd 5.66 Debian 12, 5.72 Ubuntu 24.04, up to 5.78,
//   or a bus without descriptor passing): PropertiesChanged signals,
//   addressed to bluetoothd alone so that no other process on the bus can
//   read a reply. bluetoothd sends every notification to every subscribed
//   device; the centrals argument of updateValue cannot narrow that. With
//   two phones subscribed, both receive every chunk of every reply; each
//   must tell its own replies apart or be the only one connected. What the
//   argument does decide, for values meant for centrals none of which is
//   subscribed (sent, they would reach only the others):
//   - a central still connected that has subscribed during this connection
//     keeps an unfinished frame while it is away, so its values are
//     refused until it subscribes again; the ready callback follows its
//     resubscription, or its disconnect;
//   - for one whose connection has ended, or that never subscribed (a phone
//     that writes without subscribing), the value is accepted and dropped:
//     nobody is left to receive it, and the next phone must not.
//   bluetoothd would cut a value longer than a subscriber takes in one
//   notification; such a value goes out as consecutive notifications of
//   the smallest subscriber's maximumUpdateValueLength instead.
// The adapter is read again at each look-up: a restarted bluetoothd may be
// another release. An empty value is accepted and dropped on both paths
// (an empty socket message would stop bluetoothd reading it for good).
//
// Two phones, by release:
// - 5.82 (Debian 13): each receives only its own replies; one's
//   unsubscription is reported at once while the other stays; a slow
//   reader's refusals hold back only its own replies; a phone reconnecting
//   gets a new socket that carries nothing of the old connection's tail.
//   When an unbonded phone disconnects, bluetoothd closes the oldest
//   socket (bluez#1452): that phone is reported unsubscribed and its
//   replies wait until it subscribes again or leaves.
// - 5.66 and 5.72: each subscription is reported for its own phone when it
//   happens, but both phones receive both phones' replies; an
//   unsubscription shows only at the disconnect (or when the last one
//   goes).
//
// On the signal path, no phone gets the rest of another's frame without
// its start: after a refusal the caller is taken to be inside a message
// (it goes on from the refused value when ready) until an event-loop turn
// in which values were accepted and none refused. A device that subscribes
// meanwhile would receive that rest, so values that would reach it, other
// than its own, are refused while it stays subscribed (bluetoothd 5.66
// reports its unsubscribing only when it was the last subscriber, so in
// practice: until it disconnects); the ready callback follows. A caller
// that keeps later messages behind the held one holds them too. Values on
// their way when a device's subscription reaches bluetoothd, before the
// layer hears of it, still reach it.
//
// Flow control: bluetoothd gives no transmit feedback. On the socket path
// the socket's 16 KiB send buffer bounds what waits for each phone; on the
// signal path the layer keeps at most a bounded window of notifications
// handed to bluetoothd ahead of what bluetoothd has provably read (a Ping
// round trip, answered in order, confirms every notification sent before
// it), refuses while it is full, and calls ready when it drains. Either
// way a refusal means "bluetoothd has not read it yet": what bluetoothd
// has read it queues for the radio without limit. Every refusal is
// followed by a ready callback (refusals made before one is delivered
// share it, whichever socket or window drains), also when its socket
// closes, when the service is withdrawn and when bluetoothd goes. A value for a
// characteristic that is not (or no longer) published is accepted and
// dropped: nobody can receive it.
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
    NotificationReach notificationReach() const override;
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
