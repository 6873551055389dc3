#include "platform/bluez/bluez_peripheral_manager.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QMetaObject>

#include <unistd.h>

#include "platform/bluez/bluetoothd_watch.h"
#include "platform/bluez/dbus_names.h"
#include "platform/bluez/dbus_types.h"
#include "platform/bluez/publication.h"
#include "platform/bluez/write_replies.h"

namespace velloro {

using namespace bluez;

namespace {

PeripheralError notPoweredOn()
{
    return {error::notReady, QStringLiteral("Bluetooth is not powered on")};
}

// The `device` and `mtu` options bluetoothd passes with WriteValue and
// AcquireNotify.
QString deviceOf(const QVariantMap &options)
{
    return options.value(QStringLiteral("device")).value<QDBusObjectPath>().path();
}

void takeMtu(BluezCentral &central, const QVariantMap &options)
{
    if (const QVariant mtu = options.value(QStringLiteral("mtu")); mtu.isValid())
        central.setMtu(mtu.toInt());
}

}  // namespace

PeripheralManagerFactory BluezPeripheralManager::factory(QDBusConnection bus)
{
    return [bus](PeripheralManagerDelegate &delegate) -> std::unique_ptr<PeripheralManager> {
        return std::make_unique<BluezPeripheralManager>(bus, delegate);
    };
}

BluezPeripheralManager::BluezPeripheralManager(QDBusConnection bus,
                                               PeripheralManagerDelegate &delegate)
    : m_bus(bus), m_delegate(delegate)
{
    registerDBusTypes();
    m_watch = std::make_unique<BluetoothdWatch>(bus);
    m_publication = std::make_unique<Publication>(
        bus, *m_watch, static_cast<GattApplicationHost &>(*this),
        [this](const ServiceRef &service, std::optional<PeripheralError> error) {
            post([this, service, error] {
                m_delegate.peripheralManagerDidAddService(*this, service, error);
            });
        },
        [this](std::optional<PeripheralError> error) {
            post([this, error] { m_delegate.peripheralManagerDidStartAdvertising(*this, error); });
        },
        [this] { return m_current == ManagerState::poweredOn; });
    m_replies = std::make_unique<WriteReplies>(bus);
    m_notifier = std::make_unique<Notifier>(
        bus, *m_watch, *m_publication, m_subscriptions, m_centrals,
        [this] { m_delegate.peripheralManagerIsReadyToUpdateSubscribers(*this); },
        [this](const std::shared_ptr<BluezCentral> &central,
               const CharacteristicRef &characteristic) {
            // A bonded device's socket that closes as its link drops ends
            // nothing inside bluetoothd: noted, for deviceGone to keep.
            if (m_watch->isBonded(central->identifier())) {
                auto &closed = m_closedSockets[central->identifier()];
                closed.characteristics.append(characteristic);
                closed.since.start();
            }
            report(m_subscriptions.socketClosed(central, characteristic));
            m_notifier->subscriptionsChanged();
        });

    connect(m_watch.get(), &BluetoothdWatch::stateSeen, this, &BluezPeripheralManager::setState);
    connect(m_watch.get(), &BluetoothdWatch::adapterLost, this,
            &BluezPeripheralManager::loseAdapter);
    connect(m_watch.get(), &BluetoothdWatch::deviceConnected, this, [this](const QString &path) {
        connectCentral(path);
        m_publication->deviceConnected();
    });
    connect(m_watch.get(), &BluetoothdWatch::deviceDisconnected, this,
            &BluezPeripheralManager::deviceGone);
    connect(m_watch.get(), &BluetoothdWatch::bondRemoved, this,
            [this](const QString &path) { m_subscriptions.bondRemoved(path); });
    m_watch->start();
}

BluezPeripheralManager::~BluezPeripheralManager()
{
    // The parts go before the fields they read; the publication withdraws
    // what bluetoothd holds for us on its way out.
    m_notifier.reset();
    m_replies.reset();
    m_publication.reset();
}

ManagerState BluezPeripheralManager::state() const
{
    return m_reported;
}

NotificationReach BluezPeripheralManager::notificationReach() const
{
    return m_notifier->socketsTrusted() ? NotificationReach::addressed
                                        : NotificationReach::everySubscriber;
}

// ---- the state machine

void BluezPeripheralManager::setState(ManagerState next)
{
    if (m_anyReport && next == m_current)
        return;
    if (m_current == ManagerState::poweredOn)
        withdrawAll();
    m_anyReport = true;
    m_current = next;
    post([this, next] {
        m_reported = next;
        m_delegate.peripheralManagerDidUpdateState(*this);
    });
}

void BluezPeripheralManager::withdrawAll()
{
    removeAllServices();
    m_publication->withdrawAll();
}

void BluezPeripheralManager::loseAdapter()
{
    // The adapter took our registrations with it (the watch has forgotten
    // it, so withdrawing sends bluetoothd nothing) and every connection.
    withdrawAll();
    for (const auto &central : std::as_const(m_centrals)) {
        post([this, central] {
            m_delegate.peripheralManagerCentralDidDisconnect(*this, central);
        });
    }
    m_centrals.clear();
    m_closedSockets.clear();
    m_subscriptions.adapterLost();
    m_notifier->adapterLost();
}

// ---- publication

void BluezPeripheralManager::removeAllServices()
{
    m_publication->removeAllServices();
    m_subscriptions.withdrawn();
    m_closedSockets.clear();
    m_notifier->withdrawn();
}

void BluezPeripheralManager::addService(const ServiceRef &service)
{
    if (m_current != ManagerState::poweredOn) {
        post([this, service] {
            m_delegate.peripheralManagerDidAddService(*this, service, notPoweredOn());
        });
        return;
    }
    m_publication->addService(service);
}

void BluezPeripheralManager::startAdvertising(const AdvertisementData &data)
{
    if (m_current != ManagerState::poweredOn) {
        post([this] { m_delegate.peripheralManagerDidStartAdvertising(*this, notPoweredOn()); });
        return;
    }
    m_publication->startAdvertising(data);
}

// ---- centrals, subscriptions and requests

std::shared_ptr<BluezCentral> BluezPeripheralManager::connectCentral(const QString &devicePath)
{
    auto &central = m_centrals[devicePath];
    if (!central)
        central = std::make_shared<BluezCentral>(devicePath);
    const auto made = central;  // report() may post; the reference may move
    // A bonded device that comes back is still subscribed inside bluetoothd
    // to what it had when it left, and bluetoothd calls nothing.
    if (report(m_subscriptions.connected(made)))
        m_notifier->subscriptionsChanged();
    return made;
}

void BluezPeripheralManager::deviceGone(const QString &devicePath)
{
    const auto central = m_centrals.take(devicePath);
    if (!central)
        return;
    const ClosedSockets closed = m_closedSockets.take(devicePath);
    const bool asItLeft = closed.since.isValid() && closed.since.elapsed() < leavingWindowMs;
    report(
        m_subscriptions.deviceGone(central, m_watch->isBonded(devicePath),
                                   asItLeft ? closed.characteristics : QList<CharacteristicRef>()));
    m_notifier->centralGone(central.get());
    m_notifier->subscriptionsChanged();
    post([this, central] { m_delegate.peripheralManagerCentralDidDisconnect(*this, central); });
}

bool BluezPeripheralManager::report(const SubscriptionChanges &changes)
{
    for (const SubscriptionChange &change : changes) {
        post([this, change] {
            if (change.kind == SubscriptionChange::Kind::subscribed)
                m_delegate.peripheralManagerCentralDidSubscribe(*this, change.central,
                                                                change.characteristic);
            else
                m_delegate.peripheralManagerCentralDidUnsubscribe(*this, change.central,
                                                                  change.characteristic);
        });
    }
    return !changes.isEmpty();
}

void BluezPeripheralManager::notifyAcquired(const CharacteristicRef &characteristic,
                                            const QDBusMessage &call)
{
    const QVariantMap options = qdbus_cast<QVariantMap>(call.arguments().value(0));
    const QString devicePath = deviceOf(options);
    if (devicePath.isEmpty()) {
        // bluetoothd answers this with a StartNotify, which then binds the
        // old way.
        if (call.isReplyRequired())
            m_bus.send(call.createErrorReply(error::invalidArguments, QStringLiteral("No device")));
        return;
    }
    const auto central = connectCentral(devicePath);
    takeMtu(*central, options);
    const int theirs = call.isReplyRequired() && m_notifier->socketsTrusted()
                           ? m_notifier->openSocket(central, characteristic)
                           : -1;
    if (theirs >= 0) {
        // Exactly (h, q): any other reply makes bluetoothd fall back to
        // StartNotify, leaving the socket unused. The MTU is only logged.
        const QVariant mtu = options.value(QStringLiteral("mtu"));
        m_bus.send(
            call.createReply({QVariant::fromValue(QDBusUnixFileDescriptor(theirs)),
                              QVariant::fromValue(quint16(mtu.isValid() ? mtu.toUInt() : 23))}));
        ::close(theirs);  // the message holds a duplicate until it is sent
    } else if (call.isReplyRequired()) {
        // Refused, bluetoothd falls back to StartNotify: that call is this
        // subscription's echo and binds nobody.
        m_bus.send(call.createErrorReply(error::notSupported,
                                         QStringLiteral("Notifications go by signal")));
    }
    report(m_subscriptions.acquired(central, characteristic, theirs >= 0));
    m_notifier->subscriptionsChanged();
}

void BluezPeripheralManager::notifyStarted(const CharacteristicRef &characteristic)
{
    // bluetoothd that could not use the socket we answered with falls back
    // to StartNotify: that subscription goes on without a socket, and this
    // call is its echo.
    if (m_notifier->socketsTrusted()) {
        if (const auto central = m_notifier->unadopted(characteristic))
            report(m_subscriptions.acquired(central, characteristic, false));
    }
    const int before = m_subscriptions.unbound();
    const bool changed = report(m_subscriptions.startNotify(characteristic));
    m_notifier->unboundStarted(m_subscriptions.unbound() - before);
    if (changed)
        m_notifier->subscriptionsChanged();
}

void BluezPeripheralManager::notifyStopped(const CharacteristicRef &characteristic)
{
    // bluetoothd stops only when its last subscriber without a socket has
    // gone.
    report(m_subscriptions.stopNotify(characteristic));
    m_notifier->subscriptionsChanged();
}

void BluezPeripheralManager::characteristicWritten(const CharacteristicRef &characteristic,
                                                   const QDBusMessage &call)
{
    const auto reject = [&](const QString &name, const QString &text) {
        if (call.isReplyRequired())
            m_bus.send(call.createErrorReply(name, text));
    };
    constexpr auto writable =
        CharacteristicProperty::write | CharacteristicProperty::writeWithoutResponse;
    if (!(characteristic->properties & writable)) {
        reject(error::notPermitted, QStringLiteral("Write not permitted"));
        return;
    }
    const QVariantList args = call.arguments();
    const QVariantMap options = qdbus_cast<QVariantMap>(args.value(1));
    const QString devicePath = deviceOf(options);
    if (devicePath.isEmpty()) {
        reject(error::invalidArguments, QStringLiteral("No device"));
        return;
    }
    const auto central = connectCentral(devicePath);
    takeMtu(*central, options);

    // A device that writes may be the one a bare StartNotify came from;
    // it is reported subscribed before its write.
    const SubscriptionChanges bound = m_subscriptions.written(central);
    for (const SubscriptionChange &change : bound) {
        if (change.kind == SubscriptionChange::Kind::subscribed)
            m_notifier->unboundBound(change.central.get());
    }
    if (report(bound))
        m_notifier->subscriptionsChanged();

    AttRequest request;
    request.central = central;
    request.characteristic = characteristic;
    request.offset = options.value(QStringLiteral("offset")).toInt();
    request.value = args.value(0).toByteArray();
    request.id = m_replies->hold(call);
    post(
        [this, request] { m_delegate.peripheralManagerDidReceiveWriteRequests(*this, {request}); });
}

void BluezPeripheralManager::respondToRequest(const AttRequest &request, AttResult result)
{
    m_replies->answer(request.id, result);
}

// ---- notifications

bool BluezPeripheralManager::updateValue(const Bytes &value,
                                         const CharacteristicRef &characteristic,
                                         const QList<CentralRef> &centrals)
{
    return m_notifier->updateValue(value, characteristic, centrals);
}

void BluezPeripheralManager::post(std::function<void()> callback)
{
    QMetaObject::invokeMethod(this, std::move(callback), Qt::QueuedConnection);
}

}  // namespace velloro
