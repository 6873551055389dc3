#include "platform/bluez/notifier.h"

#include <QDBusMessage>
#include <QMetaObject>

#include <algorithm>

#include "platform/bluez/bluetoothd_watch.h"
#include "platform/bluez/dbus_names.h"
#include "platform/bluez/publication.h"
#include "platform/bluez/subscriptions.h"

namespace velloro::bluez {

Notifier::Notifier(QDBusConnection bus, const BluetoothdWatch &watch,
                   const Publication &publication, const Subscriptions &subscriptions,
                   const Centrals &centrals, std::function<void()> ready, SocketClosed socketClosed)
    : m_bus(bus), m_watch(watch), m_publication(publication), m_subscriptions(subscriptions),
      m_centrals(centrals), m_ready(std::move(ready)), m_socketClosed(std::move(socketClosed)),
      m_window(bus)
{
    connect(&m_window, &NotificationWindow::drained, this, [this] { postReady(); });
}

bool Notifier::updateValue(const Bytes &value, const CharacteristicRef &characteristic,
                           const QList<CentralRef> &targets)
{
    const bool accepted = offer(value, characteristic, targets);
    if (!accepted) {
        ++m_refusals;
        holdBack(characteristic);
    } else if (m_heldBack && !m_settlePosted) {
        // Checked once this turn is over: taken with no refusal after it,
        // the caller has finished what it was sending.
        m_settlePosted = true;
        post([this, mark = m_refusals] {
            m_settlePosted = false;
            if (m_refusals == mark)
                m_heldBack.reset();
        });
    }
    return accepted;
}

bool Notifier::socketsTrusted() const
{
    return !m_distrusted && m_watch.adapterConnectable()
           && (m_bus.connectionCapabilities() & QDBusConnection::UnixFileDescriptorPassing);
}

void Notifier::distrust()
{
    m_distrusted = true;
}

int Notifier::openSocket(const std::shared_ptr<BluezCentral> &central,
                         const CharacteristicRef &characteristic)
{
    // A new subscription of the pair: the old socket carries nothing more.
    dropSocket(central.get(), characteristic.get());
    NotifySocket::Pair pair = NotifySocket::create();
    if (!pair.ours)
        return -1;
    NotifySocket *socket = pair.ours.get();
    connect(socket, &NotifySocket::writable, this, [this, socket] { onWritable(socket); });
    connect(socket, &NotifySocket::closed, this,
            [this, socket](bool refusalPending) { onClosed(socket, refusalPending); });
    Held held;
    held.socket = std::move(pair.ours);
    held.central = central;
    held.characteristic = characteristic;
    m_sockets.push_back(std::move(held));
    return pair.theirs;
}

bool Notifier::socketOpen(const Central *central, const MutableCharacteristic *characteristic)
{
    Held *held = socketOf(central, characteristic);
    return held && held->socket->peerOpen();
}

void Notifier::dropSocket(const Central *central, const MutableCharacteristic *characteristic)
{
    closeSockets([&](const Held &held) {
        return held.central.get() == central && held.characteristic.get() == characteristic;
    });
}

Notifier::Held *Notifier::socketOf(const Central *central,
                                   const MutableCharacteristic *characteristic)
{
    const auto found = std::find_if(m_sockets.begin(), m_sockets.end(), [&](const Held &held) {
        return held.central.get() == central && held.characteristic.get() == characteristic;
    });
    return found == m_sockets.end() ? nullptr : &*found;
}

bool Notifier::offerTo(Held &held, const Bytes &value)
{
    // bluetoothd reads at most 512 bytes a message and cuts each value to
    // the device's MTU silently: longer values go as consecutive pieces.
    const qsizetype limit = std::clamp<qsizetype>(held.central->maximumUpdateValueLength(), 1,
                                                  NotifySocket::maximumPiece);
    QList<QByteArray> pieces;
    for (qsizetype offset = 0; offset < value.size(); offset += limit)
        pieces.append(value.mid(offset, limit));
    switch (held.socket->offer(pieces)) {
    case NotifySocket::Offer::taken:
        return true;
    case NotifySocket::Offer::full:
        held.refused = true;  // writable() or closed(true) pays it
        return false;
    case NotifySocket::Offer::closed:
        // Its unsubscription follows from the event loop, and with it the
        // ready callback.
        m_readyOwed = true;
        return false;
    }
    return false;
}

void Notifier::onWritable(NotifySocket *socket)
{
    const auto found = std::find_if(m_sockets.begin(), m_sockets.end(),
                                    [&](const Held &held) { return held.socket.get() == socket; });
    if (found == m_sockets.end() || !found->refused)
        return;
    postReady();
}

void Notifier::onClosed(NotifySocket *socket, bool refusalPending)
{
    const auto found = std::find_if(m_sockets.begin(), m_sockets.end(),
                                    [&](const Held &held) { return held.socket.get() == socket; });
    if (found == m_sockets.end())
        return;
    const auto central = found->central;
    const auto characteristic = found->characteristic;
    const bool owed = refusalPending || found->refused;
    m_sockets.erase(found);  // destroys the socket: allowed from its own signal
    // That device unsubscribed or left, or bluetoothd closed the oldest
    // socket for another device's leaving (bluez#1452), or could not use
    // it: the composition settles which.
    m_socketClosed(central, characteristic);
    if (owed)
        postReady();
}

void Notifier::closeSockets(const std::function<bool(const Held &)> &which)
{
    for (auto it = m_sockets.begin(); it != m_sockets.end();) {
        if (!which(*it)) {
            ++it;
            continue;
        }
        if (it->refused)
            postReady();
        it->socket->close();
        it = m_sockets.erase(it);
    }
}

bool Notifier::offer(const Bytes &value, const CharacteristicRef &characteristic,
                     const QList<CentralRef> &targets)
{
    if (value.isEmpty())
        return true;  // nothing to carry, and an empty message stops bluetoothd reading
    const QString path = m_publication.pathOf(characteristic);
    // Not published (any more): nobody can receive it.
    if (path.isEmpty() || m_watch.owner().isEmpty())
        return true;

    if (targets.size() == 1) {
        if (Held *held = socketOf(targets.front().get(), characteristic.get()))
            return offerTo(*held, value);
    }
    // A socket that ended before we know why: what bluetoothd did with it
    // settles soon, and with it where the value may go.
    for (const CentralRef &target : targets) {
        if (m_subscriptions.hasSocket(target.get(), characteristic.get())
            && !socketOf(target.get(), characteristic.get())) {
            m_readyOwed = true;
            return false;
        }
    }
    // Where values are addressed, a signal (which reaches every device
    // whose CCC is on, socket or not, reported or not) goes out only while
    // all it would reach are targets.
    if (m_reach == NotificationReach::addressed && anySubscribed(characteristic, targets)
        && !reachesOnlyTargets(characteristic, targets)) {
        m_readyOwed = true;
        return false;
    }

    // Sent for centrals that are not subscribed, the value would go to the
    // other subscribers only. A connected central that has subscribed
    // before gets it once it subscribes again; for one whose connection
    // ended, or that never subscribed, nobody is left to carry it to.
    if (!anySubscribed(characteristic, targets)) {
        if (!anyWaiting(targets))
            return true;
        m_readyOwed = true;
        return false;
    }
    if (m_heldBack && reachesLateJoiner(characteristic, targets)) {
        m_readyOwed = true;
        return false;
    }

    // bluetoothd cuts a value silently to what each subscriber takes in one
    // notification; a longer value goes out as consecutive pieces instead,
    // which the phone joins like any other run of notifications.
    const qsizetype limit = smallestMaximum(characteristic, targets);
    QList<Bytes> pieces;
    if (limit <= 0 || value.size() <= limit) {
        pieces.append(value);
    } else {
        for (qsizetype offset = 0; offset < value.size(); offset += limit)
            pieces.append(value.mid(offset, limit));
    }
    if (!m_window.tryAcquire(int(pieces.size())))
        return false;  // the window's drain brings the ready callback
    for (const Bytes &piece : std::as_const(pieces)) {
        // Addressed to bluetoothd alone: a broadcast would let any process
        // on the bus read every reply.
        auto signal = QDBusMessage::createTargetedSignal(m_watch.owner(), path, propertiesInterface,
                                                         QStringLiteral("PropertiesChanged"));
        signal << gattCharacteristicInterface << QVariantMap{{QStringLiteral("Value"), piece}}
               << QStringList();
        m_bus.send(signal);
        m_window.sent(m_watch.owner());
    }
    return true;
}

void Notifier::holdBack(const CharacteristicRef &characteristic)
{
    if (m_heldBack || m_reach == NotificationReach::addressed)
        return;
    HeldBack held;
    for (const Subscriber &subscriber : m_subscriptions.subscribers(characteristic.get()))
        held.witnesses.insert(subscriber.central.get());
    m_heldBack = std::move(held);
}

void Notifier::centralGone(const Central *central)
{
    closeSockets([&](const Held &held) { return held.central.get() == central; });
    if (m_heldBack)
        m_heldBack->witnesses.remove(central);
}

void Notifier::subscriptionsChanged()
{
    // A ready callback that finds it still blocked is refused again, which
    // costs one call.
    if (!m_readyOwed)
        return;
    m_readyOwed = false;
    postReady();
}

void Notifier::withdrawn()
{
    closeSockets([](const Held &) { return true; });
    m_window.reset();
    // The devices that saw a held message's start stay witnesses; they
    // subscribe to the next publication's characteristic.
    subscriptionsChanged();
}

void Notifier::adapterLost()
{
    // Every connection ended with it: what was held for them is dropped
    // when offered again. The next bluetoothd may be another release.
    m_heldBack.reset();
    m_distrusted = false;
    subscriptionsChanged();
}

// An empty list means every subscriber. Whether every connected device a
// signal would reach (CCC on or unknown) is among `targets`.
bool Notifier::reachesOnlyTargets(const CharacteristicRef &characteristic,
                                  const QList<CentralRef> &targets) const
{
    const QList<Listener> listeners = m_subscriptions.listeners(characteristic.get());
    return std::all_of(listeners.cbegin(), listeners.cend(), [&](const Listener &listener) {
        return targets.isEmpty() ? listener.ccc != Ccc::unknown
                                 : targets.contains(CentralRef(listener.central));
    });
}

bool Notifier::isConnected(const CentralRef &central) const
{
    return central && m_centrals.value(central->identifier()) == central;
}

// Whether a value for `targets` would reach a device that subscribed after
// the hold began and is not among them.
bool Notifier::reachesLateJoiner(const CharacteristicRef &characteristic,
                                 const QList<CentralRef> &targets) const
{
    const QList<Subscriber> subscribers = m_subscriptions.subscribers(characteristic.get());
    return std::any_of(subscribers.cbegin(), subscribers.cend(), [&](const Subscriber &s) {
        return !m_heldBack->witnesses.contains(s.central.get())
               && std::none_of(targets.cbegin(), targets.cend(),
                               [&](const CentralRef &target) { return target == s.central; });
    });
}

// A listed central still connected that has subscribed on this connection.
bool Notifier::anyWaiting(const QList<CentralRef> &targets) const
{
    return std::any_of(targets.cbegin(), targets.cend(), [this](const CentralRef &target) {
        return isConnected(target) && m_subscriptions.everSubscribed(target.get());
    });
}

// An empty list means every subscriber. A listed central that is not (or
// no longer) subscribed on this connection cannot take the value: were it
// sent, bluetoothd would hand it to the other phones instead.
bool Notifier::anySubscribed(const CharacteristicRef &characteristic,
                             const QList<CentralRef> &targets) const
{
    if (targets.isEmpty())
        return true;
    return std::any_of(targets.cbegin(), targets.cend(), [&](const CentralRef &target) {
        return target && m_subscriptions.isSubscribed(target.get(), characteristic.get());
    });
}

// What every device that will receive a value on `characteristic` takes in
// one notification: its subscribers and the connected targets. 0 when none
// of them is known.
qsizetype Notifier::smallestMaximum(const CharacteristicRef &characteristic,
                                    const QList<CentralRef> &targets) const
{
    qsizetype smallest = 0;
    const auto consider = [&smallest](const Central &central) {
        const qsizetype maximum = central.maximumUpdateValueLength();
        if (maximum > 0 && (smallest == 0 || maximum < smallest))
            smallest = maximum;
    };
    for (const Subscriber &subscriber : m_subscriptions.subscribers(characteristic.get()))
        consider(*subscriber.central);
    for (const auto &target : targets) {
        if (isConnected(target))
            consider(*target);
    }
    return smallest;
}

// One ready callback answers every refusal made before it is delivered,
// on any socket or the window: the caller tries again from it, and what is
// still full refuses anew and owes a callback of its own.
void Notifier::postReady()
{
    if (m_readyPosted)
        return;
    m_readyPosted = true;
    post([this] {
        m_readyPosted = false;
        for (Held &held : m_sockets)
            held.refused = false;
        // The delegate may call anything from here, so nothing of
        // m_sockets is held across it.
        m_ready();
    });
}

void Notifier::post(std::function<void()> callback)
{
    QMetaObject::invokeMethod(this, std::move(callback), Qt::QueuedConnection);
}

}  // namespace velloro::bluez
