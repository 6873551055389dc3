#include "platform/bluez/manager_core.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QMetaObject>
#include <QTimer>

#include <algorithm>
#include <atomic>

#include "platform/bluez/dbus_names.h"

namespace velloro::bluez {

namespace {

// Paths are unique within the process, so several managers can share one
// connection, and bluetoothd never sees a path twice (it refuses an
// advertisement path it still holds with AlreadyExists).
QString freshPath(const char *kind)
{
    static std::atomic<std::uint64_t> serial{0};
    return QStringLiteral("/org/velloro/bridge/%1%2").arg(QLatin1String(kind)).arg(++serial);
}

PeripheralError errorOf(const QDBusMessage &reply)
{
    return {reply.errorName(), reply.errorMessage()};
}

PeripheralError notPoweredOn()
{
    return {error::notReady, QStringLiteral("Bluetooth is not powered on")};
}

// The D-Bus error that makes bluetoothd send `result` to the central.
QString errorNameFor(AttResult result)
{
    switch (result) {
    case AttResult::success:
        return {};
    case AttResult::writeNotPermitted:
        return error::notPermitted;
    case AttResult::requestNotSupported:
        return error::notSupported;
    case AttResult::invalidOffset:
        return error::invalidOffset;
    case AttResult::invalidAttributeValueLength:
        return error::invalidValueLength;
    case AttResult::unlikelyError:
        break;
    }
    // A name outside bluetoothd's table is 0x0E (unlikely error); its own
    // Failed would be read as an application error code instead.
    return error::genericFailed;
}

bool hasManagers(const InterfaceMap &interfaces)
{
    return interfaces.contains(adapterInterface) && interfaces.contains(gattManagerInterface)
           && interfaces.contains(advertisingManagerInterface);
}

}  // namespace

ManagerCore::ManagerCore(QDBusConnection bus, PeripheralManager &manager,
                         PeripheralManagerDelegate &delegate)
    : m_bus(bus), m_manager(manager), m_delegate(delegate),
      m_ownerWatcher(serviceName, bus, QDBusServiceWatcher::WatchForOwnerChange), m_window(bus)
{
    registerDBusTypes();
    connect(&m_ownerWatcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            &ManagerCore::onOwnerChanged);
    connect(&m_window, &NotificationWindow::drained, this, [this] {
        post([this] {
            this->m_delegate.peripheralManagerIsReadyToUpdateSubscribers(this->m_manager);
        });
    });
    // Subscribed before the first look-up, so no change slips between the two.
    bus.connect(serviceName, QString(), objectManagerInterface, QStringLiteral("InterfacesAdded"),
                this, SLOT(onInterfacesAdded(QDBusMessage)));
    bus.connect(serviceName, QString(), objectManagerInterface, QStringLiteral("InterfacesRemoved"),
                this, SLOT(onInterfacesRemoved(QDBusMessage)));
    bus.connect(serviceName, QString(), propertiesInterface, QStringLiteral("PropertiesChanged"),
                this, SLOT(onPropertiesChanged(QDBusMessage)));
    lookUp();
}

ManagerCore::~ManagerCore()
{
    withdrawAll();
}

// ---- bluetoothd and its adapter

void ManagerCore::lookUp()
{
    const std::uint64_t serial = ++m_lookUpSerial;
    if (!m_bus.isConnected()) {
        // No system bus at all: a call would never be answered.
        setState(ManagerState::unsupported);
        return;
    }
    // bluetoothd's unique name comes from the bus: a reply's sender is not
    // to be relied on (Qt 6.8 leaves QDBusMessage::service() of a method
    // reply empty). The objects are then read from that very connection.
    onLookUpAnswer(m_bus.interface()->asyncCall(QStringLiteral("GetNameOwner"), serviceName),
                   serial, [this, serial](const QDBusMessage &reply) {
                       readObjects(reply.arguments().value(0).toString(), serial);
                   });
}

void ManagerCore::readObjects(const QString &owner, std::uint64_t serial)
{
    if (owner.isEmpty()) {
        setState(ManagerState::unsupported);
        return;
    }
    const auto call = QDBusMessage::createMethodCall(
        owner, QStringLiteral("/"), objectManagerInterface, QStringLiteral("GetManagedObjects"));
    onLookUpAnswer(m_bus.asyncCall(call), serial, [this, owner](const QDBusMessage &reply) {
        m_owner = owner;
        absorbObjects(qdbus_cast<ManagedObjects>(reply.arguments().value(0)));
    });
}

void ManagerCore::onLookUpAnswer(const QDBusPendingCall &call, std::uint64_t serial, Answer next)
{
    auto *watcher = new QDBusPendingCallWatcher(call, this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, serial, next = std::move(next)](QDBusPendingCallWatcher *finished) {
                finished->deleteLater();
                if (serial != m_lookUpSerial)
                    return;
                const QDBusMessage reply = finished->reply();
                if (reply.type() == QDBusMessage::ErrorMessage) {
                    setState(reply.errorName() == error::accessDenied ? ManagerState::unauthorized
                                                                      : ManagerState::unsupported);
                    return;
                }
                next(reply);
            });
}

void ManagerCore::absorbObjects(const ManagedObjects &objects)
{
    m_adapterPath.clear();
    for (auto it = objects.cbegin(); it != objects.cend(); ++it) {
        if (hasManagers(it.value())) {
            m_adapterPath = it.key().path();
            break;
        }
    }
    if (m_adapterPath.isEmpty()) {
        setState(ManagerState::unsupported);
        return;
    }
    const QString devicePrefix = m_adapterPath + u'/';
    for (auto it = objects.cbegin(); it != objects.cend(); ++it) {
        const QVariantMap device = it.value().value(deviceInterface);
        if (!it.key().path().startsWith(devicePrefix) || device.isEmpty())
            continue;
        noteBond(it.key().path(), device);
        if (device.value(QStringLiteral("Connected")).toBool())
            centralAt(it.key().path());
    }
    const bool powered = objects.value(QDBusObjectPath(m_adapterPath))
                             .value(adapterInterface)
                             .value(QStringLiteral("Powered"))
                             .toBool();
    setState(powered ? ManagerState::poweredOn : ManagerState::poweredOff);
}

void ManagerCore::setState(ManagerState next)
{
    if (m_anyReport && next == m_current)
        return;
    if (m_current == ManagerState::poweredOn)
        withdrawAll();
    m_anyReport = true;
    m_current = next;
    post([this, next] {
        m_reported = next;
        m_delegate.peripheralManagerDidUpdateState(m_manager);
    });
}

void ManagerCore::onOwnerChanged(const QString &, const QString &oldOwner, const QString &newOwner)
{
    if (!oldOwner.isEmpty() || !m_owner.isEmpty()) {
        // Everything bluetoothd held for us died with it.
        m_owner.clear();
        ++m_lookUpSerial;
        loseAdapter();
        setState(ManagerState::resetting);
    }
    if (!newOwner.isEmpty())
        lookUp();
}

void ManagerCore::loseAdapter()
{
    // Cleared first: the adapter took our registrations with it, so
    // withdrawing sends bluetoothd nothing.
    m_adapterPath.clear();
    withdrawAll();
    m_centrals.clear();
    m_touched.clear();
    m_bonded.clear();  // read again with the next adapter
    // Every connection ended with it: what was held for them is dropped
    // when offered again.
    m_everSubscribed.clear();
    m_heldBack.reset();
    subscriptionsChanged();
}

void ManagerCore::onInterfacesAdded(const QDBusMessage &signal)
{
    const QVariantList args = signal.arguments();
    const QString path = args.value(0).value<QDBusObjectPath>().path();
    const InterfaceMap interfaces = qdbus_cast<InterfaceMap>(args.value(1));
    // bluetoothd announces an adapter's LEAdvertisingManager1 in a signal of
    // its own once the controller has answered, which can be after our
    // look-up read the adapter without it: any of the three interfaces
    // arriving for a missing adapter is a reason to read it whole again.
    if (m_adapterPath.isEmpty() && !m_owner.isEmpty()
        && (interfaces.contains(adapterInterface) || interfaces.contains(gattManagerInterface)
            || interfaces.contains(advertisingManagerInterface))) {
        lookUp();
        return;
    }
    if (m_adapterPath.isEmpty() || !path.startsWith(m_adapterPath + u'/')
        || !interfaces.contains(deviceInterface))
        return;
    const QVariantMap device = interfaces.value(deviceInterface);
    noteBond(path, device);
    if (device.value(QStringLiteral("Connected")).toBool())
        centralAt(path);
}

void ManagerCore::onInterfacesRemoved(const QDBusMessage &signal)
{
    const QVariantList args = signal.arguments();
    const QString path = args.value(0).value<QDBusObjectPath>().path();
    const QStringList interfaces = args.value(1).toStringList();
    if (path.isEmpty() || path != m_adapterPath) {
        if (interfaces.contains(deviceInterface))
            deviceGone(path);
        return;
    }
    if (interfaces.contains(adapterInterface) || interfaces.contains(gattManagerInterface)
        || interfaces.contains(advertisingManagerInterface)) {
        loseAdapter();
        lookUp();  // another adapter may serve, or none: unsupported
    }
}

void ManagerCore::onPropertiesChanged(const QDBusMessage &signal)
{
    const QVariantList args = signal.arguments();
    const QString interface = args.value(0).toString();
    const QVariantMap changed = qdbus_cast<QVariantMap>(args.value(1));
    const QString &path = signal.path();
    if (m_adapterPath.isEmpty()) {
        // An adapter that was not whole when read may be by now.
        if (!m_owner.isEmpty() && interface == adapterInterface
            && changed.contains(QStringLiteral("Powered")))
            lookUp();
        return;
    }
    if (interface == adapterInterface && path == m_adapterPath) {
        if (changed.contains(QStringLiteral("Powered")))
            setState(changed.value(QStringLiteral("Powered")).toBool() ? ManagerState::poweredOn
                                                                       : ManagerState::poweredOff);
        return;
    }
    if (interface == deviceInterface && path.startsWith(m_adapterPath + u'/')) {
        noteBond(path, changed);
        if (!changed.contains(QStringLiteral("Connected")))
            return;
        if (changed.value(QStringLiteral("Connected")).toBool())
            centralAt(path);
        else
            deviceGone(path);
    }
}

bool ManagerCore::isBluetoothd(const QDBusMessage &message) const
{
    return !m_owner.isEmpty() && message.service() == m_owner;
}

void ManagerCore::callAdapter(const QString &interface, const QString &method,
                              const QVariantList &args, Answer answer)
{
    auto call = QDBusMessage::createMethodCall(m_owner, m_adapterPath, interface, method);
    call.setArguments(args);
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [answer](QDBusPendingCallWatcher *finished) {
                finished->deleteLater();
                if (answer)
                    answer(finished->reply());
            });
}

// ---- publication

void ManagerCore::withdrawAll()
{
    removeAllServices();
    if (m_advertisement && !m_owner.isEmpty() && !m_adapterPath.isEmpty())
        callAdapter(advertisingManagerInterface, QStringLiteral("UnregisterAdvertisement"),
                    {QVariant::fromValue(QDBusObjectPath(m_advertisement->rootPath()))});
    m_advertisement.reset();
}

void ManagerCore::removeAllServices()
{
    const bool tell = !m_owner.isEmpty() && !m_adapterPath.isEmpty();
    for (const auto &application : m_applications) {
        if (tell)
            callAdapter(gattManagerInterface, QStringLiteral("UnregisterApplication"),
                        {QVariant::fromValue(QDBusObjectPath(application->rootPath()))});
    }
    m_applications.clear();
    m_subscriptions.clear();
    m_keptSubscriptions.clear();
    m_window.reset();
    // The devices that saw a held message's start stay witnesses; they
    // subscribe to the next publication's characteristic.
    clampUnbound();
    subscriptionsChanged();
}

void ManagerCore::addService(const ServiceRef &service)
{
    if (m_current != ManagerState::poweredOn) {
        post([this, service] {
            m_delegate.peripheralManagerDidAddService(m_manager, service, notPoweredOn());
        });
        return;
    }
    auto application = std::make_unique<GattApplication>(
        m_bus, freshPath("app"), service,
        [this](const QDBusMessage &message) { return isBluetoothd(message); },
        static_cast<GattApplicationHost &>(*this));
    if (!application->exportTree()) {
        post([this, service] {
            m_delegate.peripheralManagerDidAddService(
                m_manager, service,
                PeripheralError{error::failed, QStringLiteral("Cannot export the service")});
        });
        return;
    }
    const QString path = application->rootPath();
    QPointer<GattApplication> pending(application.get());
    m_applications.push_back(std::move(application));
    callAdapter(
        gattManagerInterface, QStringLiteral("RegisterApplication"),
        {QVariant::fromValue(QDBusObjectPath(path)), QVariantMap()},
        [this, pending, service, path](const QDBusMessage &reply) {
            const bool failed = reply.type() == QDBusMessage::ErrorMessage;
            if (!pending) {
                // Withdrawn while bluetoothd was reading it: nobody
                // awaits the answer, but a registration must not linger.
                if (!failed && !m_owner.isEmpty() && !m_adapterPath.isEmpty())
                    callAdapter(gattManagerInterface, QStringLiteral("UnregisterApplication"),
                                {QVariant::fromValue(QDBusObjectPath(path))});
                return;
            }
            std::optional<PeripheralError> error;
            if (failed) {
                error = errorOf(reply);
                std::erase_if(m_applications, [&](const auto &a) { return a.get() == pending; });
            }
            post([this, service, error] {
                m_delegate.peripheralManagerDidAddService(m_manager, service, error);
            });
        });
}

void ManagerCore::startAdvertising(const AdvertisementData &data)
{
    if (m_current != ManagerState::poweredOn) {
        post(
            [this] { m_delegate.peripheralManagerDidStartAdvertising(m_manager, notPoweredOn()); });
        return;
    }
    registerAdvertisement(data, true);
}

void ManagerCore::registerAdvertisement(const AdvertisementData &data, bool reportSuccess)
{
    // bluetoothd keeps an advertisement across power cycles and refuses a
    // path it holds, so the old one goes and the new one gets a new path.
    if (m_advertisement)
        callAdapter(advertisingManagerInterface, QStringLiteral("UnregisterAdvertisement"),
                    {QVariant::fromValue(QDBusObjectPath(m_advertisement->rootPath()))});
    const QString path = freshPath("advertisement");
    m_advertisement = std::make_unique<LeAdvertisement>(
        m_bus, path, data, [this](const QDBusMessage &message) { return isBluetoothd(message); },
        [this, path] { post([this, path] { advertisementReleased(path); }); });
    if (!m_advertisement->exportTree()) {
        m_advertisement.reset();
        post([this] {
            m_delegate.peripheralManagerDidStartAdvertising(
                m_manager,
                PeripheralError{error::failed, QStringLiteral("Cannot export the advertisement")});
        });
        return;
    }
    QPointer<LeAdvertisement> pending(m_advertisement.get());
    callAdapter(advertisingManagerInterface, QStringLiteral("RegisterAdvertisement"),
                {QVariant::fromValue(QDBusObjectPath(path)), QVariantMap()},
                [this, pending, path, reportSuccess](const QDBusMessage &reply) {
                    const bool failed = reply.type() == QDBusMessage::ErrorMessage;
                    if (!pending) {
                        // Superseded or withdrawn meanwhile: no answer is
                        // owed, but a registration must not linger.
                        if (!failed && !m_owner.isEmpty() && !m_adapterPath.isEmpty())
                            callAdapter(advertisingManagerInterface,
                                        QStringLiteral("UnregisterAdvertisement"),
                                        {QVariant::fromValue(QDBusObjectPath(path))});
                        return;
                    }
                    if (failed) {
                        m_advertisement.reset();
                        post([this, error = errorOf(reply)] {
                            m_delegate.peripheralManagerDidStartAdvertising(m_manager, error);
                        });
                    } else if (reportSuccess) {
                        post([this] {
                            m_delegate.peripheralManagerDidStartAdvertising(m_manager,
                                                                            std::nullopt);
                        });
                    }
                });
}

void ManagerCore::advertisementReleased(const QString &path)
{
    if (!m_advertisement || m_advertisement->rootPath() != path)
        return;
    // bluetoothd dropped it on its own. While the adapter is up, advertise
    // the same data again; only a failure of that is reported, since the
    // logic still believes it is advertising.
    const AdvertisementData data = m_advertisement->data();
    m_advertisement.reset();
    if (m_current == ManagerState::poweredOn)
        registerAdvertisement(data, false);
}

// ---- centrals and their requests

std::shared_ptr<BluezCentral> ManagerCore::centralAt(const QString &devicePath)
{
    auto &central = m_centrals[devicePath];
    if (central)
        return central;
    central = std::make_shared<BluezCentral>(devicePath);
    // A bonded device that comes back is still subscribed inside bluetoothd
    // to what it was subscribed to when it left, and bluetoothd calls
    // nothing: it is reported subscribed again, as far as that is still
    // published.
    for (const CharacteristicRef &characteristic : m_keptSubscriptions.take(devicePath)) {
        if (m_subscriptions.contains(characteristic.get()))
            subscribe(central, characteristic);
    }
    return central;
}

void ManagerCore::noteBond(const QString &devicePath, const QVariantMap &deviceProperties)
{
    for (const QString &name : {QStringLiteral("Bonded"), QStringLiteral("Paired")}) {
        if (!deviceProperties.contains(name))
            continue;
        if (deviceProperties.value(name).toBool()) {
            m_bonded.insert(devicePath);
        } else {
            m_bonded.remove(devicePath);
            m_keptSubscriptions.remove(devicePath);
        }
        return;
    }
}

void ManagerCore::deviceGone(const QString &devicePath)
{
    const auto central = m_centrals.take(devicePath);
    if (!central)
        return;
    for (auto &subscription : m_subscriptions) {
        if (subscription.subscribers.removeOne(central)) {
            if (m_bonded.contains(devicePath))
                m_keptSubscriptions[devicePath].append(subscription.characteristic);
            post([this, central, characteristic = subscription.characteristic] {
                m_delegate.peripheralManagerCentralDidUnsubscribe(m_manager, central,
                                                                  characteristic);
            });
        }
        // An unbound StartNotify may have been this device's: keep no more
        // of them than there are connected devices left to bind them to.
        int unsubscribed = 0;
        for (const auto &connected : std::as_const(m_centrals))
            unsubscribed += subscription.subscribers.contains(connected) ? 0 : 1;
        subscription.unbound = std::min(subscription.unbound, unsubscribed);
    }
    m_everSubscribed.remove(central.get());
    m_touched.remove(central.get());
    if (m_heldBack)
        m_heldBack->witnesses.remove(central.get());
    clampUnbound();
    subscriptionsChanged();
}

void ManagerCore::subscribe(const std::shared_ptr<BluezCentral> &central,
                            const CharacteristicRef &characteristic)
{
    auto &subscription = m_subscriptions[characteristic.get()];
    subscription.characteristic = characteristic;
    if (!subscription.subscribers.contains(central))
        subscription.subscribers.append(central);
    m_everSubscribed.insert(central.get());
    post([this, central, characteristic] {
        m_delegate.peripheralManagerCentralDidSubscribe(m_manager, central, characteristic);
    });
    subscriptionsChanged();  // after the subscription's report
}

void ManagerCore::notifyAcquired(const CharacteristicRef &characteristic, const QDBusMessage &call)
{
    const QVariantMap options = qdbus_cast<QVariantMap>(call.arguments().value(0));
    const QString devicePath =
        options.value(QStringLiteral("device")).value<QDBusObjectPath>().path();
    if (devicePath.isEmpty()) {
        // bluetoothd answers this with a StartNotify, which then binds the
        // old way.
        if (call.isReplyRequired())
            m_bus.send(call.createErrorReply(error::invalidArguments, QStringLiteral("No device")));
        return;
    }
    const auto central = centralAt(devicePath);
    m_touched.insert(central.get());
    if (const QVariant mtu = options.value(QStringLiteral("mtu")); mtu.isValid())
        central->setMtu(mtu.toInt());
    // Refused, bluetoothd falls back to StartNotify: that call is this
    // subscription's echo and binds nobody.
    ++m_subscriptions[characteristic.get()].owedEchoes;
    if (call.isReplyRequired())
        m_bus.send(call.createErrorReply(error::notSupported,
                                         QStringLiteral("Notifications go by signal")));
    // Reported even when it is listed already: its CCC really was written,
    // and the phone started its reassembly afresh.
    subscribe(central, characteristic);
}

void ManagerCore::notifyStarted(const CharacteristicRef &characteristic)
{
    auto &subscription = m_subscriptions[characteristic.get()];
    subscription.characteristic = characteristic;
    if (subscription.owedEchoes > 0) {
        --subscription.owedEchoes;
        return;
    }
    // A StartNotify of its own names no device: it is the one device that
    // called us on this connection and is not yet subscribed, if there is
    // exactly one; otherwise the next that writes.
    std::shared_ptr<BluezCentral> candidate;
    int candidates = 0;
    for (const auto &central : std::as_const(m_centrals)) {
        if (m_touched.contains(central.get()) && !subscription.subscribers.contains(central)) {
            candidate = central;
            ++candidates;
        }
    }
    if (candidates == 1) {
        subscribe(candidate, characteristic);
    } else {
        ++subscription.unbound;
        if (m_heldBack)
            ++m_heldBack->lateUnbound;
    }
}

void ManagerCore::notifyStopped(const CharacteristicRef &characteristic)
{
    // bluetoothd stops only when its last subscriber has gone.
    const auto found = m_subscriptions.find(characteristic.get());
    if (found == m_subscriptions.end())
        return;
    for (const auto &central : std::as_const(found->subscribers)) {
        post([this, central, characteristic] {
            m_delegate.peripheralManagerCentralDidUnsubscribe(m_manager, central, characteristic);
        });
    }
    m_subscriptions.erase(found);
    clampUnbound();
    subscriptionsChanged();
}

void ManagerCore::characteristicWritten(const CharacteristicRef &characteristic,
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
    const QString devicePath =
        options.value(QStringLiteral("device")).value<QDBusObjectPath>().path();
    if (devicePath.isEmpty()) {
        reject(error::invalidArguments, QStringLiteral("No device"));
        return;
    }
    const auto central = centralAt(devicePath);
    m_touched.insert(central.get());
    if (const QVariant mtu = options.value(QStringLiteral("mtu")); mtu.isValid())
        central->setMtu(mtu.toInt());

    // A device that writes is the one an unbound StartNotify came from.
    for (auto &subscription : m_subscriptions) {
        if (subscription.unbound > 0 && !subscription.subscribers.contains(central)) {
            --subscription.unbound;
            if (m_heldBack) {
                // Whether this StartNotify came before the hold or during
                // it cannot be told; during it is the safe guess.
                if (m_heldBack->lateUnbound > 0) {
                    --m_heldBack->lateUnbound;
                } else if (m_heldBack->unboundWitnesses > 0) {
                    --m_heldBack->unboundWitnesses;
                    m_heldBack->witnesses.insert(central.get());
                }
            }
            subscribe(central, subscription.characteristic);
        }
    }

    AttRequest request;
    request.central = central;
    request.characteristic = characteristic;
    request.offset = options.value(QStringLiteral("offset")).toInt();
    request.value = args.value(0).toByteArray();
    request.id = ++m_requestSerial;
    if (call.isReplyRequired()) {
        m_pendingReplies.insert(request.id, call);
        QTimer::singleShot(replyDeadlineMs, this,
                           [this, id = request.id] { answerWrite(id, AttResult::success); });
    }
    post([this, request] {
        m_delegate.peripheralManagerDidReceiveWriteRequests(m_manager, {request});
    });
}

void ManagerCore::respondToRequest(std::uint64_t requestId, AttResult result)
{
    answerWrite(requestId, result);
}

void ManagerCore::answerWrite(std::uint64_t requestId, AttResult result)
{
    const auto call = m_pendingReplies.take(requestId);
    if (call.type() != QDBusMessage::MethodCallMessage)
        return;  // answered already, or a no-reply call
    if (result == AttResult::success)
        m_bus.send(call.createReply());
    else
        m_bus.send(call.createErrorReply(errorNameFor(result), QString()));
}

// ---- notifications

bool ManagerCore::updateValue(const Bytes &value, const CharacteristicRef &characteristic,
                              const QList<CentralRef> &targets)
{
    const bool accepted = offer(value, characteristic, targets);
    if (!accepted) {
        ++m_refusals;
        holdBack();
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

bool ManagerCore::offer(const Bytes &value, const CharacteristicRef &characteristic,
                        const QList<CentralRef> &targets)
{
    QString path;
    for (const auto &application : m_applications) {
        if (path = application->pathOf(characteristic); !path.isEmpty())
            break;
    }
    // Not published (any more): nobody can receive it.
    if (path.isEmpty() || m_owner.isEmpty())
        return true;

    // Sent for centrals that are not subscribed, the value would go to the
    // other subscribers only. A connected central that has subscribed
    // before gets it once it subscribes again; for one whose connection
    // ended, or that never subscribed, nobody is left to carry it to.
    if (!anySubscribed(characteristic, targets)) {
        if (!anyWaiting(targets))
            return true;
        refuseUntilSubscriptionsChange();
        return false;
    }
    if (m_heldBack && reachesLateJoiner(characteristic, targets)) {
        refuseUntilSubscriptionsChange();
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
        auto signal = QDBusMessage::createTargetedSignal(m_owner, path, propertiesInterface,
                                                         QStringLiteral("PropertiesChanged"));
        signal << gattCharacteristicInterface << QVariantMap{{QStringLiteral("Value"), piece}}
               << QStringList();
        m_bus.send(signal);
        m_window.sent(m_owner);
    }
    return true;
}

void ManagerCore::holdBack()
{
    if (m_heldBack)
        return;
    HeldBack held;
    for (const auto &subscription : std::as_const(m_subscriptions)) {
        for (const auto &subscriber : subscription.subscribers)
            held.witnesses.insert(subscriber.get());
        held.unboundWitnesses += subscription.unbound;
    }
    m_heldBack = std::move(held);
}

void ManagerCore::refuseUntilSubscriptionsChange()
{
    m_readyOwed = true;
}

// Called after every change of who is connected or subscribed: a value
// refused for want of its central's subscription, or for a device that
// joined mid-message, may go out now. A ready callback that finds it still
// blocked is refused again, which costs one call.
void ManagerCore::subscriptionsChanged()
{
    if (!m_readyOwed)
        return;
    m_readyOwed = false;
    post([this] { m_delegate.peripheralManagerIsReadyToUpdateSubscribers(m_manager); });
}

// The late-joiner counts cannot exceed the StartNotify calls still unbound.
void ManagerCore::clampUnbound()
{
    if (!m_heldBack)
        return;
    int unbound = 0;
    for (const auto &subscription : std::as_const(m_subscriptions))
        unbound += subscription.unbound;
    m_heldBack->lateUnbound = std::min(m_heldBack->lateUnbound, unbound);
    m_heldBack->unboundWitnesses =
        std::min(m_heldBack->unboundWitnesses, unbound - m_heldBack->lateUnbound);
}

// Whether a value for `targets` would reach a device that subscribed after
// the hold began and is not among them. A StartNotify not yet bound may be
// such a device.
bool ManagerCore::reachesLateJoiner(const CharacteristicRef &characteristic,
                                    const QList<CentralRef> &targets) const
{
    if (m_heldBack->lateUnbound > 0)
        return true;
    const auto found = m_subscriptions.find(characteristic.get());
    if (found == m_subscriptions.end())
        return false;
    return std::any_of(
        found->subscribers.cbegin(), found->subscribers.cend(), [&](const auto &subscriber) {
            return !m_heldBack->witnesses.contains(subscriber.get())
                   && std::none_of(targets.cbegin(), targets.cend(),
                                   [&](const CentralRef &target) { return target == subscriber; });
        });
}

// A listed central still connected that has subscribed on this connection.
bool ManagerCore::anyWaiting(const QList<CentralRef> &targets) const
{
    return std::any_of(targets.cbegin(), targets.cend(), [this](const CentralRef &target) {
        return target && m_centrals.value(target->identifier()) == target
               && m_everSubscribed.contains(target.get());
    });
}

// An empty list means every subscriber. A listed central that is not (or
// no longer) subscribed on this connection cannot take the value: were it
// sent, bluetoothd would hand it to the other phones instead.
bool ManagerCore::anySubscribed(const CharacteristicRef &characteristic,
                                const QList<CentralRef> &targets) const
{
    if (targets.isEmpty())
        return true;
    const auto found = m_subscriptions.find(characteristic.get());
    if (found == m_subscriptions.end())
        return false;
    return std::any_of(targets.cbegin(), targets.cend(), [&](const CentralRef &target) {
        return std::any_of(found->subscribers.cbegin(), found->subscribers.cend(),
                           [&](const auto &subscriber) { return subscriber == target; });
    });
}

// What every device that will receive a value on `characteristic` takes in
// one notification: its bound subscribers and the connected targets. 0 when
// none of them is known.
qsizetype ManagerCore::smallestMaximum(const CharacteristicRef &characteristic,
                                       const QList<CentralRef> &targets) const
{
    qsizetype smallest = 0;
    const auto consider = [&smallest](const Central &central) {
        const qsizetype maximum = central.maximumUpdateValueLength();
        if (maximum > 0 && (smallest == 0 || maximum < smallest))
            smallest = maximum;
    };
    if (const auto found = m_subscriptions.find(characteristic.get());
        found != m_subscriptions.end()) {
        for (const auto &subscriber : found->subscribers)
            consider(*subscriber);
    }
    for (const auto &target : targets) {
        if (target && m_centrals.value(target->identifier()) == target)
            consider(*target);
    }
    return smallest;
}

// ---- callbacks

void ManagerCore::post(std::function<void()> callback)
{
    QMetaObject::invokeMethod(this, std::move(callback), Qt::QueuedConnection);
}

}  // namespace velloro::bluez
