#include "platform/bluez/notifier.h"

#include <QDBusMessage>
#include <QMetaObject>

#include "platform/bluez/bluetoothd_watch.h"
#include "platform/bluez/dbus_names.h"
#include "platform/bluez/log.h"
#include "platform/bluez/publication.h"
#include "platform/bluez/subscriptions.h"

namespace velloro::bluez {

Notifier::Notifier(QDBusConnection bus, const BluetoothdWatch &watch,
                   const Publication &publication, const Subscriptions &subscriptions,
                   std::function<void()> ready, SocketClosed socketClosed)
    : m_bus(bus), m_watch(watch), m_publication(publication), m_subscriptions(subscriptions),
      m_ready(std::move(ready)), m_window(bus)
{
    connect(&m_window, &NotificationWindow::drained, this, [this] { postReady(); });
    // A socket that can take again answers from the event loop already: the
    // callback goes at once, sparing each refill of a long reply a trip
    // through the event queue. A closing is answered after the reports its
    // closing posted.
    connect(&m_sockets, &SocketPath::refusalAnswered, this,
            [this](bool writable) { writable ? deliverReady() : postReady(); });
    connect(&m_sockets, &SocketPath::closed, this, std::move(socketClosed));
}

bool Notifier::updateValue(const Bytes &value, const CharacteristicRef &characteristic,
                           const QList<CentralRef> &targets)
{
    const QString path = pathOf(characteristic);
    // Nothing to carry (an empty socket message would stop bluetoothd
    // reading it for good), or nobody can receive it.
    if (value.isEmpty() || path.isEmpty())
        return true;
    const Delivery delivery = deliveryOf(m_subscriptions, characteristic, targets);
    switch (delivery.route) {
    case Delivery::Route::drop:
        qCDebug(lcBluez) << "value of" << value.size() << "bytes for nobody subscribed: dropped";
        return true;
    case Delivery::Route::refuse:
        qCDebug(lcBluez) << "value of" << value.size()
                         << "bytes refused until a subscription changes";
        m_readyOwed = true;
        return false;
    case Delivery::Route::sockets: {
        const bool taken = m_sockets.offer(delivery.centrals, characteristic, value);
        qCDebug(lcBluez) << "value of" << value.size() << "bytes to" << delivery.centrals.size()
                         << "socket(s):" << (taken ? "taken" : "refused, full");
        return taken;
    }
    case Delivery::Route::signal:
        return signal(path, value, delivery.piece);
    }
    return false;
}

qsizetype Notifier::updateValues(const Bytes &bytes, qsizetype piece,
                                 const CharacteristicRef &characteristic,
                                 const QList<CentralRef> &targets)
{
    if (piece > 0 && !bytes.isEmpty() && !pathOf(characteristic).isEmpty()) {
        const Delivery delivery = deliveryOf(m_subscriptions, characteristic, targets);
        if (delivery.route == Delivery::Route::sockets && delivery.centrals.size() == 1) {
            const qsizetype taken =
                m_sockets.offerPieces(delivery.centrals.first(), characteristic, bytes, piece);
            qCDebug(lcBluez) << taken << "of" << bytes.size() << "bytes in pieces of" << piece
                             << "to a socket";
            return taken;
        }
    }
    qsizetype sent = 0;
    for (; sent < bytes.size(); sent += piece) {
        if (!updateValue(bytes.mid(sent, piece), characteristic, targets))
            return sent;
    }
    return bytes.size();
}

bool Notifier::socketsTrusted() const
{
    return !m_distrusted && m_watch.adapterConnectable()
           && (m_bus.connectionCapabilities() & QDBusConnection::UnixFileDescriptorPassing);
}

int Notifier::openSocket(const std::shared_ptr<BluezCentral> &central,
                         const CharacteristicRef &characteristic)
{
    return m_sockets.open(central, characteristic);
}

bool Notifier::socketOpen(const Central *central, const MutableCharacteristic *characteristic)
{
    return m_sockets.peerOpen(central, characteristic);
}

void Notifier::dropSocket(const Central *central, const MutableCharacteristic *characteristic)
{
    m_sockets.close(central, characteristic);
}

void Notifier::centralGone(const Central *central)
{
    m_sockets.closeAll(central);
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
    m_sockets.closeAll();
    m_window.reset();
    subscriptionsChanged();
}

void Notifier::adapterLost()
{
    m_distrusted = false;
    subscriptionsChanged();
}

QString Notifier::pathOf(const CharacteristicRef &characteristic) const
{
    return m_watch.owner().isEmpty() ? QString() : m_publication.pathOf(characteristic);
}

bool Notifier::signal(const QString &path, const Bytes &value, qsizetype piece)
{
    // bluetoothd cuts a value silently to what each subscriber takes in one
    // notification; a longer value goes out as consecutive pieces instead,
    // which the phone joins like any other run of notifications.
    QList<Bytes> pieces;
    if (piece <= 0 || value.size() <= piece) {
        pieces.append(value);
    } else {
        for (qsizetype offset = 0; offset < value.size(); offset += piece)
            pieces.append(value.mid(offset, piece));
    }
    if (!m_window.tryAcquire(int(pieces.size()))) {
        qCDebug(lcBluez) << "value of" << value.size() << "bytes refused: bluetoothd reads behind";
        return false;  // the window's drain brings the ready callback
    }
    for (const Bytes &chunk : std::as_const(pieces)) {
        // Addressed to bluetoothd alone: a broadcast would let any process
        // on the bus read every reply.
        auto message = QDBusMessage::createTargetedSignal(
            m_watch.owner(), path, propertiesInterface, QStringLiteral("PropertiesChanged"));
        message << gattCharacteristicInterface << QVariantMap{{QStringLiteral("Value"), chunk}}
                << QStringList();
        m_bus.send(message);
        m_window.sent(m_watch.owner());
    }
    return true;
}

void Notifier::postReady()
{
    if (m_readyPosted)
        return;
    m_readyPosted = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (m_readyPosted)  // else delivered meanwhile
                deliverReady();
        },
        Qt::QueuedConnection);
}

void Notifier::deliverReady()
{
    m_readyPosted = false;  // it answers what the posted one was for
    m_sockets.refusalsAnswered();
    // The delegate may call anything from here.
    m_ready();
}

}  // namespace velloro::bluez
