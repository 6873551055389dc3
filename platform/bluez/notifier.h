#pragma once

// Carries updateValue's values to bluetoothd: asks the delivery policy
// where a value may go, sends it there (a subscriber's own socket on the
// socket path, or PropertiesChanged signals addressed to bluetoothd alone
// within a bounded window of values it has not provably read), and pays
// every refusal its one ready callback.

#include <QDBusConnection>
#include <QObject>

#include <functional>
#include <memory>

#include "peripheral/peripheral_manager.h"
#include "platform/bluez/bluez_central.h"
#include "platform/bluez/delivery_policy.h"
#include "platform/bluez/notification_window.h"
#include "platform/bluez/socket_path.h"

namespace velloro::bluez {

class BluetoothdWatch;
class Publication;
class Subscriptions;

// Refusals and their ready callback, by what refused:
// - the policy (a target away, a device that would hear what is not for
//   it, a socket whose fate bluetoothd has not shown yet): answered after
//   the next change of what bluetoothd holds (subscriptionsChanged);
// - a full socket: answered when it can take again or closes;
// - the signal window: answered when bluetoothd has read enough of it.
// One ready callback answers every refusal made before it is delivered,
// whatever refused: the caller tries again from it, and what still cannot
// take refuses anew and owes a callback of its own. An empty value, or one
// for a characteristic that is not (or no longer) published, is accepted
// and dropped.
//
// Who calls: the composition, on the main thread: updateValue(s) from the
// delegate's calls, the socket hooks from its AcquireNotify and StartNotify
// handling, and subscriptionsChanged after every change of what bluetoothd
// holds (its reports posted first). `ready` is called from the event loop,
// never inside a call here; it goes straight to the delegate.
// `socketClosed` is told, from the event loop, that bluetoothd closed a
// subscriber's socket. It reads the watch, the publication and the
// subscriptions, all the composition's on the same thread; its own fields
// are plain, main thread only.
class Notifier : public QObject {
    Q_OBJECT
public:
    using SocketClosed = std::function<void(const std::shared_ptr<BluezCentral> &central,
                                            const CharacteristicRef &characteristic)>;

    Notifier(QDBusConnection bus, const BluetoothdWatch &watch, const Publication &publication,
             const Subscriptions &subscriptions, std::function<void()> ready,
             SocketClosed socketClosed);

    bool updateValue(const Bytes &value, const CharacteristicRef &characteristic,
                     const QList<CentralRef> &targets);
    // As PeripheralManager::updateValues: to one socket in as few system
    // calls as the kernel allows, else one updateValue per piece.
    qsizetype updateValues(const Bytes &bytes, qsizetype piece,
                           const CharacteristicRef &characteristic,
                           const QList<CentralRef> &targets);

    // Whether AcquireNotify is answered with a socket: the adapter has
    // Adapter1.Connectable (the mark of a bluetoothd whose sockets reach
    // their own device alone), our connection passes file descriptors, and
    // this bluetoothd has not shown it cannot use our sockets (distrust).
    bool socketsTrusted() const;
    // This bluetoothd could not use a socket we answered with: from now on
    // until it goes, subscriptions are refused and go by signal.
    void distrust() { m_distrusted = true; }
    // A new socket for `central` on `characteristic`; bluetoothd's end, or
    // -1 (see SocketPath::open).
    int openSocket(const std::shared_ptr<BluezCentral> &central,
                   const CharacteristicRef &characteristic);
    // Whether the pair has a socket whose other end is still open.
    bool socketOpen(const Central *central, const MutableCharacteristic *characteristic);
    // Closes the pair's socket, without reporting it closed.
    void dropSocket(const Central *central, const MutableCharacteristic *characteristic);

    // `central`'s connection ended: its sockets are closed.
    void centralGone(const Central *central);
    // After every change of what bluetoothd holds: refusals that waited for
    // one are answered.
    void subscriptionsChanged();
    // Our services were withdrawn: nothing in flight counts any more, every
    // socket is closed, every refusal answered.
    void withdrawn();
    // bluetoothd or the adapter went: the next one may be another release.
    void adapterLost();

private:
    // The published characteristic's object path, or empty: not (or no
    // longer) published, or no bluetoothd.
    QString pathOf(const CharacteristicRef &characteristic) const;
    bool signal(const QString &path, const Bytes &value, qsizetype piece);
    // The ready callback from the event loop, once for every refusal so
    // far: postReady() from inside a call, deliverReady() where the event
    // loop called us.
    void postReady();
    void deliverReady();

    QDBusConnection m_bus;
    const BluetoothdWatch &m_watch;
    const Publication &m_publication;
    const Subscriptions &m_subscriptions;
    const std::function<void()> m_ready;
    SocketPath m_sockets;
    NotificationWindow m_window;
    bool m_distrusted = false;  // this bluetoothd did not adopt a socket
    bool m_readyOwed = false;  // a refusal of the policy's waits for a change
    bool m_readyPosted = false;  // a ready callback is on its way, none delivered since
};

}  // namespace velloro::bluez
