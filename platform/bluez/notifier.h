#pragma once

#include <QDBusConnection>
#include <QHash>
#include <QObject>
#include <QSet>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "peripheral/peripheral_manager.h"
#include "platform/bluez/bluez_central.h"
#include "platform/bluez/notification_window.h"
#include "platform/bluez/notify_socket.h"

namespace velloro::bluez {

class BluetoothdWatch;
class Publication;
class Subscriptions;

// Connected centrals by Device1 path, one object per connection.
using Centrals = QHash<QString, std::shared_ptr<BluezCentral>>;

// Carries updateValue's values to bluetoothd, by one of two paths:
// - a subscriber's own notification socket (from AcquireNotify, where
//   sockets are trusted, see socketsTrusted): a value for exactly that
//   central goes there alone, cut to its maximumUpdateValueLength; a full
//   socket is a refusal with nothing taken, its writability the ready
//   callback, its closing that central's unsubscription;
// - PropertiesChanged signals addressed to bluetoothd alone, which
//   bluetoothd hands to every device whose CCC is on, socket or not.
//   Refused here: what the bounded window of values bluetoothd has not
//   provably read cannot take, and values for centrals none of which is
//   subscribed while one of them waits (subscribed before on this
//   connection). Where the reach reported is addressed, a signal goes out
//   only while every device it would reach is among the targets; any
//   other is refused until the subscriptions change, so no phone receives
//   another's bytes. Where it is everySubscriber, after a refusal, while
//   the caller is inside a message, values that would reach a device that
//   subscribed meanwhile are refused.
// An empty value is accepted and dropped on either path: bluetoothd stops
// reading a socket for good after one.
//
// Who calls: the composition, on the main thread: updateValue from the
// delegate's calls, and the bookkeeping hooks after each change it has
// made to the subscriptions or connections (their reports posted first).
// `ready` is called from the event loop, never inside an operation or a
// hook, once for all the refusals made before it (the caller tries
// again from it; what is still full refuses anew); it goes straight to the
// delegate. It reads the watch, the publication, the subscriptions and the
// centrals, all owned by the composition on the same thread; its own
// fields are plain, main thread only.
class Notifier : public QObject {
    Q_OBJECT
public:
    // `socketClosed` is told, from the event loop, that bluetoothd closed
    // the socket of a subscriber (it reports the unsubscription and then
    // calls subscriptionsChanged).
    using SocketClosed = std::function<void(const std::shared_ptr<BluezCentral> &central,
                                            const CharacteristicRef &characteristic)>;

    Notifier(QDBusConnection bus, const BluetoothdWatch &watch, const Publication &publication,
             const Subscriptions &subscriptions, const Centrals &centrals,
             std::function<void()> ready, SocketClosed socketClosed);

    bool updateValue(const Bytes &value, const CharacteristicRef &characteristic,
                     const QList<CentralRef> &targets);

    // Whether AcquireNotify is answered with a socket: the adapter has
    // Adapter1.Connectable (the mark of a bluetoothd whose sockets reach
    // their own device alone), our connection passes file descriptors, and
    // this bluetoothd has not shown it cannot use our sockets (distrust).
    bool socketsTrusted() const;
    // This bluetoothd could not use a socket we answered with: from now on
    // until it goes, subscriptions are refused and go by signal.
    void distrust();
    // How far a value reaches, as last reported to the delegate.
    void reachReported(NotificationReach reach) { m_reach = reach; }
    // A new socket for `central` on `characteristic` (closing one the pair
    // held before); returns bluetoothd's end, for the caller to hand over
    // and close, or -1 on failure.
    int openSocket(const std::shared_ptr<BluezCentral> &central,
                   const CharacteristicRef &characteristic);
    // Whether the pair has a socket whose other end bluetoothd still holds
    // open (or still has to read from our answer).
    bool socketOpen(const Central *central, const MutableCharacteristic *characteristic);
    // Closes the pair's socket, without reporting it closed.
    void dropSocket(const Central *central, const MutableCharacteristic *characteristic);

    // `central`'s connection ended: its sockets are closed.
    void centralGone(const Central *central);
    // After every change of who is connected or subscribed: a value refused
    // for want of its central's subscription, or for a device it would
    // reach, may go out now.
    void subscriptionsChanged();
    // Our services were withdrawn: nothing in flight counts any more, and
    // every socket is closed.
    void withdrawn();
    // bluetoothd or the adapter went: every connection ended with it.
    void adapterLost();

private:
    // One socket handed out, and whether its last offer was refused (that
    // refusal's ready callback is still owed).
    struct Held {
        std::unique_ptr<NotifySocket> socket;
        std::shared_ptr<BluezCentral> central;
        CharacteristicRef characteristic;
        bool refused = false;
    };

    Held *socketOf(const Central *central, const MutableCharacteristic *characteristic);
    bool offerTo(Held &held, const Bytes &value);
    void onWritable(NotifySocket *socket);
    void onClosed(NotifySocket *socket, bool refusalPending);
    // Closes the sockets `which` selects, paying each pending refusal.
    void closeSockets(const std::function<bool(const Held &)> &which);
    bool offer(const Bytes &value, const CharacteristicRef &characteristic,
               const QList<CentralRef> &targets);
    void holdBack(const CharacteristicRef &characteristic);
    bool reachesOnlyTargets(const CharacteristicRef &characteristic,
                            const QList<CentralRef> &targets) const;
    bool isConnected(const CentralRef &central) const;
    bool anySubscribed(const CharacteristicRef &characteristic,
                       const QList<CentralRef> &targets) const;
    bool anyWaiting(const QList<CentralRef> &targets) const;
    bool reachesLateJoiner(const CharacteristicRef &characteristic,
                           const QList<CentralRef> &targets) const;
    qsizetype smallestMaximum(const CharacteristicRef &characteristic,
                              const QList<CentralRef> &targets) const;
    void postReady();
    void post(std::function<void()> callback);

    QDBusConnection m_bus;
    const BluetoothdWatch &m_watch;
    const Publication &m_publication;
    const Subscriptions &m_subscriptions;
    const Centrals &m_centrals;
    const std::function<void()> m_ready;
    const SocketClosed m_socketClosed;
    NotificationWindow m_window;
    std::vector<Held> m_sockets;  // a handful: one per subscribed connection
    bool m_distrusted = false;  // this bluetoothd did not adopt a socket
    NotificationReach m_reach = NotificationReach::everySubscriber;
    bool m_readyPosted = false;  // a ready callback is on its way

    // Values held back. From the first refusal until a turn of the event
    // loop in which values were taken and none refused, the caller is
    // taken to be inside a message whose start went out before the hold
    // (it continues a refused value from the ready callback). bluetoothd
    // hands every value to every subscriber, so a device that subscribed
    // meanwhile would receive that message's rest without its start: while
    // one is subscribed, values that would reach it are refused.
    struct HeldBack {
        QSet<const Central *> witnesses;  // subscribed when the hold began
    };
    std::optional<HeldBack> m_heldBack;
    std::uint64_t m_refusals = 0;  // every refusal, to tell whether a turn had one
    bool m_settlePosted = false;  // the end-of-turn check is on its way
    // A refusal of ours (not the window's) that a change of subscriptions
    // may lift: the ready callback follows the next such change.
    bool m_readyOwed = false;
};

}  // namespace velloro::bluez
