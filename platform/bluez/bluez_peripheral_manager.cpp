#include "platform/bluez/bluez_peripheral_manager.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QMetaObject>

#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "platform/bluez/bluetoothd_watch.h"
#include "platform/bluez/dbus_names.h"
#include "platform/bluez/dbus_types.h"
#include "platform/bluez/log.h"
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
            if (error)
                qCInfo(lcBluez) << "service not published:" << error->name << error->message;
            else
                qCInfo(lcBluez) << "service published";
            post([this, service, error] {
                m_delegate.peripheralManagerDidAddService(*this, service, error);
            });
        },
        [this](std::optional<PeripheralError> error) {
            if (error)
                qCInfo(lcBluez) << "advertising refused:" << error->name << error->message;
            else
                qCInfo(lcBluez) << "advertising";
            post([this, error] { m_delegate.peripheralManagerDidStartAdvertising(*this, error); });
        },
        [this] { return m_current == ManagerState::poweredOn; });
    m_replies = std::make_unique<WriteReplies>(bus);
    m_notifier = std::make_unique<Notifier>(
        bus, *m_watch, *m_publication, m_subscriptions,
        [this] { m_delegate.peripheralManagerIsReadyToUpdateSubscribers(*this); },
        [this](const std::shared_ptr<BluezCentral> &central,
               const CharacteristicRef &characteristic) { socketClosed(central, characteristic); });

    connect(m_watch.get(), &BluetoothdWatch::stateSeen, this, &BluezPeripheralManager::setState);
    connect(m_watch.get(), &BluetoothdWatch::adapterLost, this,
            &BluezPeripheralManager::loseAdapter);
    connect(m_watch.get(), &BluetoothdWatch::deviceConnected, this,
            &BluezPeripheralManager::deviceConnected);
    connect(m_watch.get(), &BluetoothdWatch::deviceDisconnected, this,
            &BluezPeripheralManager::deviceGone);
    connect(m_watch.get(), &BluetoothdWatch::bondRemoved, this, [this](const QString &path) {
        m_subscriptions.bondRemoved(path);
        apply({});
    });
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
    return m_reach;
}

// ---- the state machine

void BluezPeripheralManager::setState(ManagerState next)
{
    if (m_anyReport && next == m_current)
        return;
    if (m_current == ManagerState::poweredOn) {
        withdrawAll();
        endConnections();  // the radio is off or gone: no link is left
    }
    m_anyReport = true;
    m_current = next;
    // Decided now, told with the state: it holds until the next report,
    // whatever the socket self-check finds meanwhile.
    const NotificationReach reach = m_notifier->socketsTrusted()
                                        ? NotificationReach::addressed
                                        : NotificationReach::everySubscriber;
    if (next == ManagerState::poweredOn) {
        qCInfo(lcBluez) << "powered on; notifications go"
                        << (reach == NotificationReach::addressed
                                ? "by a socket per phone, each to its own phone"
                                : "by signals, to every subscribed phone");
    }
    post([this, next, reach] {
        m_reported = next;
        m_reach = reach;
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
    endConnections();
    m_notifier->adapterLost();
}

void BluezPeripheralManager::endConnections()
{
    // Withdrawn with our services, the subscriptions end unreported.
    for (const auto &central : std::as_const(m_centrals)) {
        m_notifier->centralGone(central.get());
        if (m_named.remove(central.get()))
            post([this, central] {
                m_delegate.peripheralManagerCentralDidDisconnect(*this, central);
            });
    }
    m_centrals.clear();
    m_named.clear();
    m_subscriptions.adapterLost();
    apply({});
}

// ---- publication

void BluezPeripheralManager::removeAllServices()
{
    m_publication->removeAllServices();
    m_subscriptions.withdrawn();
    m_paidVersion = m_subscriptions.version();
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

// ---- connections and subscriptions

void BluezPeripheralManager::deviceConnected(const QString &devicePath)
{
    if (m_centrals.contains(devicePath))
        return;
    const auto central = std::make_shared<BluezCentral>(devicePath);
    m_centrals.insert(devicePath, central);
    qCInfo(lcBluez) << "connected:" << devicePath;
    // A bonded device that comes back may still be subscribed inside
    // bluetoothd to what it had when it left; bluetoothd calls nothing.
    apply(m_subscriptions.connected(central));
    m_publication->deviceConnected();
}

void BluezPeripheralManager::deviceGone(const QString &devicePath)
{
    const auto central = m_centrals.take(devicePath);
    if (!central)
        return;
    const bool bonded = m_watch->isBonded(devicePath);
    qCInfo(lcBluez) << "gone:" << devicePath << (bonded ? "(bonded)" : "");
    const SubscriptionChanges changes = m_subscriptions.deviceGone(central, bonded);
    m_notifier->centralGone(central.get());
    apply(changes);
    if (m_named.remove(central.get()))
        post([this, central] { m_delegate.peripheralManagerCentralDidDisconnect(*this, central); });
}

void BluezPeripheralManager::socketClosed(const std::shared_ptr<BluezCentral> &central,
                                          const CharacteristicRef &characteristic)
{
    qCDebug(lcBluez) << "notify socket closed:" << central->identifier();
    apply(m_subscriptions.socketClosed(central, characteristic));
}

void BluezPeripheralManager::apply(const SubscriptionChanges &changes)
{
    for (const SubscriptionChange &change : changes) {
        const bool subscribed = change.kind == SubscriptionChange::Kind::subscribed;
        qCInfo(lcBluez) << (subscribed ? "subscribed:" : "unsubscribed:")
                        << change.central->identifier();
        name(change.central);
        post([this, change, subscribed] {
            if (subscribed)
                m_delegate.peripheralManagerCentralDidSubscribe(*this, change.central,
                                                                change.characteristic);
            else
                m_delegate.peripheralManagerCentralDidUnsubscribe(*this, change.central,
                                                                  change.characteristic);
        });
    }
    if (m_subscriptions.version() == m_paidVersion)
        return;
    m_paidVersion = m_subscriptions.version();
    m_notifier->subscriptionsChanged();
}

void BluezPeripheralManager::notifyAcquired(const CharacteristicRef &characteristic,
                                            const QDBusMessage &call)
{
    const QVariantMap options = qdbus_cast<QVariantMap>(call.arguments().value(0));
    const QString devicePath = deviceOf(options);
    const auto central = m_centrals.value(devicePath);
    // Failed is the one answer after which bluetoothd does nothing more.
    const auto fail = [&](const QString &why) {
        if (call.isReplyRequired())
            m_bus.send(call.createErrorReply(error::failed, why));
    };
    if (!central) {
        // Its connection has ended (bluetoothd read the link's end first):
        // nothing of this subscription can reach anyone.
        qCDebug(lcBluez) << "AcquireNotify for a device not connected:" << devicePath;
        fail(QStringLiteral("Not connected"));
        return;
    }
    takeMtu(*central, options);
    if (m_notifier->socketsTrusted()
        && m_subscriptions.socketUnread(central.get(), characteristic.get())
        && m_notifier->socketOpen(central.get(), characteristic.get())) {
        // bluetoothd has not read our last answer for this pair yet (the
        // phone turned notifications off and on meanwhile): it will take
        // that socket and only count this call, so this answer asks for
        // nothing more.
        qCDebug(lcBluez) << "AcquireNotify again before the last answer was read:" << devicePath;
        fail(QStringLiteral("Already acquired"));
        return;
    }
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
        if (m_notifier->socketsTrusted())
            qCWarning(lcBluez) << "no notify socket for" << devicePath << "(" << strerror(errno)
                               << "): its notifications go by signal";
        // Refused, bluetoothd falls back to StartNotify: that call is this
        // subscription's echo.
        m_bus.send(call.createErrorReply(error::notSupported,
                                         QStringLiteral("Notifications go by signal")));
    }
    const SubscriptionChanges changes =
        m_subscriptions.acquired(central, characteristic, theirs >= 0);
    // Once bluetoothd has read this answer, what it did not answer with a
    // StartNotify stands.
    m_watch->whenRead([this, serial = m_subscriptions.lastAnswer()] {
        apply(m_subscriptions.answersRead(serial));
    });
    apply(changes);
}

void BluezPeripheralManager::notifyStarted(const CharacteristicRef &characteristic)
{
    const Subscriptions::StartNotify start = m_subscriptions.startNotify(characteristic);
    if (start.kind == Subscriptions::Start::unadopted) {
        // bluetoothd could not use the socket we answered with (the socket
        // self-check): that phone goes on without one, and so does every
        // later subscription while this bluetoothd runs.
        if (start.central) {
            qCInfo(lcBluez) << "bluetoothd did not take the notify socket of"
                            << start.central->identifier()
                            << "; notifications go by signal until bluetoothd restarts";
            m_notifier->dropSocket(start.central.get(), characteristic.get());
        }
        m_notifier->distrust();
    } else if (start.kind == Subscriptions::Start::unasked) {
        qCDebug(lcBluez) << "StartNotify that no answer of ours asked for: ignored";
    }
    apply({});
}

void BluezPeripheralManager::notifyStopped(const CharacteristicRef &characteristic)
{
    // bluetoothd counts no subscriber any more.
    apply(m_subscriptions.stopNotify(characteristic));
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
    const auto central = m_centrals.value(devicePath);
    if (!central) {
        // Handed on after its connection ended: its reply could reach
        // nobody, and the next connection is another central.
        qCDebug(lcBluez) << "write after the end of its connection dropped:" << devicePath;
        if (call.isReplyRequired())
            m_bus.send(call.createReply());
        return;
    }
    takeMtu(*central, options);
    qCDebug(lcBluez) << "write of" << args.value(0).toByteArray().size() << "bytes from"
                     << devicePath;
    // A device whose notifications may still be on writes: they are.
    apply(m_subscriptions.written(central));

    AttRequest request;
    request.central = central;
    request.characteristic = characteristic;
    request.offset = options.value(QStringLiteral("offset")).toInt();
    request.value = args.value(0).toByteArray();
    request.id = m_replies->hold(call);
    name(central);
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

qsizetype BluezPeripheralManager::updateValues(const Bytes &bytes, qsizetype piece,
                                              const CharacteristicRef &characteristic,
                                              const QList<CentralRef> &centrals)
{
    return m_notifier->updateValues(bytes, piece, characteristic, centrals);
}

void BluezPeripheralManager::post(std::function<void()> callback)
{
    QMetaObject::invokeMethod(this, std::move(callback), Qt::QueuedConnection);
}

}  // namespace velloro
