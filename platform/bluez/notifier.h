#pragma once

#include <QDBusConnection>
#include <QElapsedTimer>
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
//   bluetoothd hands to every subscribed device, socket or not. Refused
//   here: what the bounded window of values bluetoothd has not provably
//   read cannot take, values for centrals none of which is subscribed, and
//   (after a refusal, while the caller is inside a message) values that
//   would reach a device that subscribed meanwhile. Where sockets are
//   trusted, a signal goes out only for the characteristic's sole
//   subscriber; any other value for a subscriber without a socket is
//   refused until the subscriptions change, so no phone receives
//   another's bytes.
// An empty value is accepted and dropped on either path: bluetoothd stops
// reading a socket for good after one.
//
// Who calls: the composition, on the main thread: updateValue from the
// delegate's calls, and the bookkeeping hooks after each change it has
// made to the subscriptions or connections (their reports posted first).
// `ready` is called from the event loop, never inside an operation or a
// hook, once for all the refusals made before it (the caller tries
// again from it; what is still full refuses anew); it goes straight to the
// delegate. It reads
// the watch, the publication, the subscriptions and the centrals, all
// owned by the composition on the same thread; its own fields are plain,
// main thread only.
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
    // their own device alone) and our connection passes file descriptors.
    bool socketsTrusted() const;
    // A new socket for `central` on `characteristic` (closing one the pair
    // held before); returns bluetoothd's end, for the caller to hand over
    // and close, or -1 on failure.
    int openSocket(const std::shared_ptr<BluezCentral> &central,
                   const CharacteristicRef &characteristic);
    // At a StartNotify where sockets are trusted: the central whose socket
    // on `characteristic` bluetoothd did not adopt, if one was just handed
    // out (under adoptionWindowMs ago) or just closed while its device
    // stays connected; else null. bluetoothd falls back to StartNotify when
    // it cannot use our answer, so this StartNotify is that subscription's
    // echo. Sockets are then not trusted for the rest of this bluetoothd's
    // lifetime, and a socket still open for it is closed.
    std::shared_ptr<BluezCentral> unadopted(const CharacteristicRef &characteristic);

    static constexpr int adoptionWindowMs = 200;

    // StartNotify calls were left waiting for a writer (`added` of them).
    void unboundStarted(int added);
    // A waiting StartNotify was bound to `central` by its write.
    void unboundBound(const Central *central);
    // `central`'s connection ended: its sockets are closed.
    void centralGone(const Central *central);
    // After every change of who is connected or subscribed: a value refused
    // for want of its central's subscription, or for a device that joined
    // mid-message, may go out now.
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
        QElapsedTimer age;  // since it was handed out
    };
    // The last socket bluetoothd closed right after we handed it out.
    struct Dropped {
        std::shared_ptr<BluezCentral> central;
        CharacteristicRef characteristic;
        QElapsedTimer since;
    };

    Held *socketOf(const Central *central, const MutableCharacteristic *characteristic);
    bool offerTo(Held &held, const Bytes &value);
    void onWritable(NotifySocket *socket);
    void onClosed(NotifySocket *socket, bool refusalPending);
    // Closes the sockets `which` selects, paying each pending refusal.
    void closeSockets(const std::function<bool(const Held &)> &which);
    bool offer(const Bytes &value, const CharacteristicRef &characteristic,
               const QList<CentralRef> &targets);
    void holdBack();
    void clampUnbound();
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
    std::optional<Dropped> m_dropped;
    bool m_distrusted = false;  // this bluetoothd did not adopt a socket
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
        int unboundWitnesses = 0;  // StartNotify calls then not yet bound
        int lateUnbound = 0;  // StartNotify calls since, not yet bound
    };
    std::optional<HeldBack> m_heldBack;
    std::uint64_t m_refusals = 0;  // every refusal, to tell whether a turn had one
    bool m_settlePosted = false;  // the end-of-turn check is on its way
    // A refusal of ours (not the window's) that a change of subscriptions
    // may lift: the ready callback follows the next such change.
    bool m_readyOwed = false;
};

}  // namespace velloro::bluez
