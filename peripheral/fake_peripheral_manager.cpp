/*
 * Plays the platform's part for the bridge in memory. Calls from the logic change the fake's state
 * at once and are recorded in `calls`, while the delegate hears of events through post(), so an
 * event loop has to run before a callback arrives. Subscriptions, published services, queue room
 * and scripted results together decide what updateValue() does with a value. A refusal may leave a
 * ready callback owed, which a later change of subscriptions, room or publication pays through
 * postOwedReady().
 */
#include "peripheral/fake_peripheral_manager.h"

#include <algorithm>

namespace velloro {

namespace {

PeripheralError notPoweredOn()
{
    return {QStringLiteral("org.velloro.Fake.Error.NotReady"),
            QStringLiteral("Bluetooth is not powered on")};
}

}  // namespace

FakeCentral::FakeCentral(QString identifier, qsizetype maximumUpdateValueLength)
    : m_identifier(std::move(identifier)), m_maximumUpdateValueLength(maximumUpdateValueLength)
{
}

FakePeripheralManager::FakePeripheralManager(PeripheralManagerDelegate &delegate,
                                             ManagerState initialState)
    : m_delegate(delegate)
{
    // The first state is posted like any later one, so the delegate is not called from inside this
    // constructor.
    reportState(initialState);
}

// `made` gets the manager before its new owner does and may be empty. Results can be scripted
// there ahead of the first callback; a reference kept from it is valid only while that owner keeps
// the manager.
PeripheralManagerFactory
FakePeripheralManager::factory(ManagerState initialState,
                               std::function<void(FakePeripheralManager &)> made)
{
    return [initialState, made = std::move(made)](PeripheralManagerDelegate &delegate) {
        auto manager = std::make_unique<FakePeripheralManager>(delegate, initialState);
        if (made)
            made(*manager);
        return std::unique_ptr<PeripheralManager>(std::move(manager));
    };
}

// Callbacks run in the order they were posted. Qt discards those still pending when m_context is
// destroyed, so none of them reaches a manager that is gone.
void FakePeripheralManager::post(std::function<void()> callback)
{
    QMetaObject::invokeMethod(&m_context, std::move(callback), Qt::QueuedConnection);
}

void FakePeripheralManager::reportState(ManagerState state)
{
    // Like the real platform, the fake acts on the new state at once and
    // tells the delegate later; leaving poweredOn withdraws what it
    // published. A ready callback that the withdrawal owes follows the
    // state's report, as over BlueZ.
    const bool leaving = m_current == ManagerState::poweredOn && state != ManagerState::poweredOn;
    // m_current is what the fake acts on, m_reported what the delegate has been told. After a
    // switch to poweredOff, addService() fails at once even though the report is still in the
    // event queue.
    m_current = state;
    post([this, state] {
        m_reported = state;
        m_delegate.peripheralManagerDidUpdateState(*this);
    });
    if (leaving)
        withdrawAll();
}

// The platform's own withdrawal: not a call of the logic's, so not recorded.
void FakePeripheralManager::withdrawAll()
{
    withdrawServices();
    // Makes the number held by a pending startAdvertising() answer out of date, so that answer is
    // not delivered.
    ++m_advertisement;
}

void FakePeripheralManager::withdrawServices()
{
    // Their subscriptions end without a report; the centrals stay
    // connected, and a value for one that was subscribed is refused until
    // it subscribes again.
    m_subscriptions.removeIf([this](const Subscription &subscription) {
        // The subscriptions are matched against m_published, so this has to happen before that
        // list is cleared below.
        return std::any_of(
            m_published.cbegin(), m_published.cend(), [&](const ServiceRef &service) {
                return service->characteristics.contains(subscription.characteristic);
            });
    });
    // The list grows with each withdrawal, because isWithdrawn() must also recognise
    // characteristics from earlier publications.
    m_withdrawn.append(m_published);
    m_published.clear();
    // What was queued for them is gone, and so is the wait for room. A
    // refusal of the script's own stays the script's to answer.
    m_queueRoom.reset();
    m_roomOf.clear();
    if (m_queueOwesReady || m_subscriptionOwesReady)
        postOwedReady();
}

// Connecting is not reported to the delegate, which first learns of a central from its
// subscription or write. A repeated call changes nothing.
void FakePeripheralManager::connect(const CentralRef &central)
{
    if (!m_connected.contains(central))
        m_connected.append(central);
}

bool FakePeripheralManager::isConnected(const CentralRef &central) const
{
    return m_connected.contains(central);
}

bool FakePeripheralManager::isSubscribed(const CentralRef &central) const
{
    return std::any_of(m_subscriptions.cbegin(), m_subscriptions.cend(),
                       [&](const Subscription &s) { return s.central == central; });
}

QList<CentralRef>
FakePeripheralManager::subscribersOf(const CharacteristicRef &characteristic) const
{
    QList<CentralRef> subscribers;
    for (const Subscription &subscription : m_subscriptions) {
        if (subscription.characteristic == characteristic)
            subscribers.append(subscription.central);
    }
    return subscribers;
}

// After the report of a subscription change: what it may have made
// deliverable is worth trying again.
void FakePeripheralManager::subscriptionsChanged()
{
    if (m_subscriptionOwesReady || m_queueOwesReady)
        postOwedReady();
}

void FakePeripheralManager::subscribe(const CentralRef &central, CharacteristicRef characteristic)
{
    // A central that has disconnected stays gone; coming back takes a new central object.
    if (m_disconnected.contains(central))
        return;
    // Without a characteristic, the notifying one of the service added last is meant.
    if (!characteristic)
        characteristic = lastCharacteristicWith(CharacteristicProperty::notify);
    connect(central);
    const Subscription subscription{central, characteristic};
    if (m_subscriptions.contains(subscription))
        return;
    // The subscription counts from here on, before its report is delivered, so a value sent in
    // between already reaches the central.
    m_subscriptions.append(subscription);
    // This record outlives an unsubscription and ends with the connection. It is how updateValue()
    // tells a central whose value is refused until it returns from a stranger whose value is
    // dropped.
    if (!m_everSubscribed.contains(central.get()))
        m_everSubscribed.append(central.get());
    post([this, central, characteristic] {
        m_delegate.peripheralManagerCentralDidSubscribe(*this, central, characteristic);
        // Only the wait for a subscription is answered here; a new subscriber makes no room in a
        // full queue.
        if (m_subscriptionOwesReady)
            postOwedReady();
    });
}

void FakePeripheralManager::unsubscribe(const CentralRef &central, CharacteristicRef characteristic)
{
    if (!characteristic)
        characteristic = lastCharacteristicWith(CharacteristicProperty::notify);
    // Ending a subscription that does not exist is ignored and not reported.
    if (!m_subscriptions.removeOne(Subscription{central, characteristic}))
        return;
    post([this, central, characteristic] {
        m_delegate.peripheralManagerCentralDidUnsubscribe(*this, central, characteristic);
        // As a platform whose queue toward a phone closes with its
        // subscription: the wait for room ends there, though the queue
        // stays full for whoever is left.
        subscriptionsChanged();
    });
}

void FakePeripheralManager::disconnect(const CentralRef &central)
{
    if (!isConnected(central))
        return;
    // A copy is walked because unsubscribe() removes entries from m_subscriptions. Each ended
    // subscription is reported before the disconnection: a central with two of them causes three
    // reports.
    const QList<Subscription> ending = m_subscriptions;
    for (const Subscription &subscription : ending) {
        if (subscription.central == central)
            unsubscribe(central, subscription.characteristic);
    }
    // The central is gone at once, before any of the reports is delivered: a value for it alone is
    // from now on dropped as accepted, not refused.
    m_connected.removeOne(central);
    m_everSubscribed.removeOne(central.get());
    m_roomOf.remove(central.get());
    m_disconnected.append(central);
    post([this, central] {
        m_delegate.peripheralManagerCentralDidDisconnect(*this, central);
        subscriptionsChanged();
    });
}

void FakePeripheralManager::receiveWrites(QList<AttRequest> requests)
{
    // A central's first write is its first event; one that has left writes
    // no more.
    const bool any = !requests.isEmpty();
    requests.removeIf(
        [this](const AttRequest &request) { return m_disconnected.contains(request.central); });
    // A batch whose writers have all left is not reported, whereas one that was empty from the
    // start still reaches the delegate.
    if (any && requests.isEmpty())
        return;
    for (const AttRequest &request : std::as_const(requests))
        connect(request.central);
    post([this, requests = std::move(requests)] {
        // A write to a characteristic that offers write-without-response
        // is taken as one: the platform has acknowledged it itself.
        if (!requests.isEmpty()) {
            // A batch is answered through its first request, so only that id is recorded. This
            // happens on delivery, so an answer given earlier would not count.
            const AttRequest &first = requests.first();
            if (first.characteristic
                && (first.characteristic->properties
                    & CharacteristicProperty::writeWithoutResponse))
                m_acknowledged.insert(first.id);
            else
                m_openBatches.insert(first.id);
        }
        m_delegate.peripheralManagerDidReceiveWriteRequests(*this, requests);
    });
}

// Reports readiness whether or not it is owed, and each call makes its own callback. Any debt is
// settled along with it.
void FakePeripheralManager::becomeReady()
{
    post([this] {
        m_queueOwesReady = false;
        m_subscriptionOwesReady = false;
        m_delegate.peripheralManagerIsReadyToUpdateSubscribers(*this);
    });
}

void FakePeripheralManager::postOwedReady()
{
    if (m_readyPosted)
        return;  // refusals before its delivery share it
    m_readyPosted = true;
    post([this] {
        // The flags are cleared before the delegate is called, because it usually sends again from
        // inside the callback: a new refusal there must be able to owe and post the next one.
        m_readyPosted = false;
        m_queueOwesReady = false;
        m_subscriptionOwesReady = false;
        m_delegate.peripheralManagerIsReadyToUpdateSubscribers(*this);
    });
}

// `room` is how many more values are taken: with 2, two go through and the third is refused, and 0
// is full at once. With a central the limit is that central's own, otherwise it is shared by all.
void FakePeripheralManager::fillQueue(int room, const CentralRef &central)
{
    if (central)
        m_roomOf.insert(central.get(), room);
    else
        m_queueRoom = room;
}

// Lifts one limit only, either the shared one or that of the given central. The owed callback is
// posted even if another limit is still at zero; a value that meets it is refused again.
void FakePeripheralManager::drainQueue(const CentralRef &central)
{
    if (central)
        m_roomOf.remove(central.get());
    else
        m_queueRoom.reset();
    if (m_queueOwesReady)
        postOwedReady();
}

// An absent shared limit does not equal 0, and -1 stands for a central without a limit, so neither
// counts as full. One full central holds back the value for all it was meant to reach.
bool FakePeripheralManager::queueFullFor(const QList<CentralRef> &reached) const
{
    return m_queueRoom == 0
           || std::any_of(reached.cbegin(), reached.cend(),
                          [&](const CentralRef &c) { return m_roomOf.value(c.get(), -1) == 0; });
}

// To be called only after queueFullFor() has returned false, which keeps the counts from passing
// below zero. A value for three centrals takes one from the shared room and one from each of their
// own limits.
void FakePeripheralManager::takeRoom(const QList<CentralRef> &reached)
{
    if (m_queueRoom)
        --*m_queueRoom;
    for (const CentralRef &central : reached) {
        const auto room = m_roomOf.find(central.get());
        if (room != m_roomOf.end())
            --*room;
    }
}

// Only builds the request; receiveWrites() delivers it. The fresh id is what answerTo() later
// looks for.
AttRequest FakePeripheralManager::writeRequest(const CentralRef &central,
                                               std::optional<Bytes> value)
{
    return {.central = central,
            .characteristic = lastCharacteristicWith(CharacteristicProperty::write),
            .offset = 0,
            .value = std::move(value),
            .id = m_nextRequestId++};
}

QList<FakePeripheralManager::Call> FakePeripheralManager::callsOf(Kind kind) const
{
    QList<Call> matching;
    std::copy_if(calls.begin(), calls.end(), std::back_inserter(matching),
                 [kind](const Call &call) { return call.kind == kind; });
    return matching;
}

QList<Bytes> FakePeripheralManager::acceptedValues() const
{
    QList<Bytes> values;
    for (const Call &call : calls) {
        // The test is `delivered`, not `accepted`: a dropped value is reported to the logic as
        // accepted, yet nobody received it.
        if (call.kind == Kind::updateValue && call.delivered)
            values.append(call.value);
    }
    return values;
}

// Joins the chunks in sending order, across characteristics and publications, so the result can be
// compared with whole frames.
Bytes FakePeripheralManager::receivedBy(const CentralRef &central) const
{
    Bytes joined;
    for (const Call &call : calls) {
        if (call.kind == Kind::updateValue && call.reached.contains(central))
            joined += call.value;
    }
    return joined;
}

// Writes the platform acknowledged itself count as success whatever the logic answered. Otherwise
// the effective answer is returned, or nothing while there is none; a later request of a batch has
// no answer under its own id.
std::optional<AttResult> FakePeripheralManager::answerTo(std::uint64_t requestId) const
{
    if (m_acknowledged.contains(requestId))
        return AttResult::success;
    for (const Call &call : calls) {
        if (call.kind == Kind::respondToRequest && call.delivered && call.request.id == requestId)
            return call.result;
    }
    return std::nullopt;
}

// A characteristic that was never published is not withdrawn, and one whose service has been
// published again no longer is.
bool FakePeripheralManager::isWithdrawn(const CharacteristicRef &characteristic) const
{
    const auto holds = [&](const ServiceRef &service) {
        return service->characteristics.contains(characteristic);
    };
    return std::any_of(m_withdrawn.cbegin(), m_withdrawn.cend(), holds)
           && std::none_of(m_published.cbegin(), m_published.cend(), holds);
}

void FakePeripheralManager::withdraw(const ServiceRef &service)
{
    m_published.removeOne(service);
    m_withdrawn.append(service);
}

ServiceRef FakePeripheralManager::lastAddedService() const
{
    const QList<Call> added = callsOf(Kind::addService);
    return added.isEmpty() ? ServiceRef{} : added.last().service;
}

CharacteristicRef FakePeripheralManager::lastCharacteristicWith(std::uint8_t property) const
{
    // This goes by the record of calls, so the service is found even if adding it failed or it has
    // since been withdrawn.
    if (const ServiceRef service = lastAddedService()) {
        for (const CharacteristicRef &characteristic : service->characteristics) {
            if (characteristic->properties & property)
                return characteristic;
        }
    }
    return {};
}

// Unlike a loss of power, this leaves the advertisement alone, so a pending answer to
// startAdvertising() still arrives.
void FakePeripheralManager::removeAllServices()
{
    calls.append({.kind = Kind::removeAllServices});
    withdrawServices();
}

void FakePeripheralManager::addService(const ServiceRef &service)
{
    calls.append({.kind = Kind::addService, .service = service});
    // The failure uses up no scripted result, and the service never counts as published.
    if (m_current != ManagerState::poweredOn) {
        post([this, service] {
            m_delegate.peripheralManagerDidAddService(*this, service, notPoweredOn());
        });
        return;
    }
    std::optional<PeripheralError> error;
    // Each call made while powered on takes the next scripted result; when none is left, adding
    // succeeds.
    if (!addServiceResults.empty()) {
        error = addServiceResults.front();
        addServiceResults.pop_front();
    }
    // Published from the call on, so the service can be subscribed to before the delegate has its
    // answer.
    m_published.append(service);
    // The platform answers when this is delivered: withdrawn before, the
    // service gets no answer.
    post([this, service, error] {
        if (!m_published.contains(service))
            return;
        // Withdrawn before the delegate hears of the error, so that values it sends on this
        // service from the callback are dropped.
        if (error)
            withdraw(service);
        m_delegate.peripheralManagerDidAddService(*this, service, error);
    });
}

void FakePeripheralManager::startAdvertising(const AdvertisementData &data)
{
    calls.append({.kind = Kind::startAdvertising, .advertisement = data});
    if (m_current != ManagerState::poweredOn) {
        post([this] { m_delegate.peripheralManagerDidStartAdvertising(*this, notPoweredOn()); });
        return;
    }
    std::optional<PeripheralError> error;
    if (!advertisingResults.empty()) {
        error = advertisingResults.front();
        advertisingResults.pop_front();
    }
    // Replaced or withdrawn before this is delivered, it gets no answer.
    post([this, error, advertisement = ++m_advertisement] {
        // Of two calls in a row numbered 1 and 2, the first finds 2 here and stays silent; only
        // the second is answered.
        if (advertisement == m_advertisement)
            m_delegate.peripheralManagerDidStartAdvertising(*this, error);
    });
}

// Scripted results come first, then the policy, and with neither the value is accepted. Only
// values that got past the checks for subscriptions and room come here, so others use up no entry.
bool FakePeripheralManager::nextUpdateResult(const Bytes &value)
{
    if (!updateResults.empty()) {
        const bool accepted = updateResults.front();
        updateResults.pop_front();
        return accepted;
    }
    return !updatePolicy || updatePolicy(value);
}

bool FakePeripheralManager::updateValue(const Bytes &value, const CharacteristicRef &characteristic,
                                        const QList<CentralRef> &centrals)
{
    enum class Outcome { received, dropped, wantsSubscription, queueFull, refusedByScript };
    const QList<CentralRef> subscribers = subscribersOf(characteristic);
    QList<CentralRef> reached;
    // Keeps the addressees that are subscribed now, each once, so a central listed twice receives
    // one copy and loses room once.
    for (const CentralRef &central : centrals) {
        if (subscribers.contains(central) && !reached.contains(central))
            reached.append(central);
    }
    const auto awayButKeepingAFrame = [&](const CentralRef &central) {
        return isConnected(central) && m_everSubscribed.contains(central.get());
    };
    // On a stream shared by all, a value cannot be kept from a subscriber who is not listed. With
    // A and B subscribed, a value for A alone is therefore refused; on an addressed stream it goes
    // to A.
    const auto unlisted = [&](const CentralRef &subscriber) {
        return !centrals.contains(subscriber);
    };
    Outcome outcome = Outcome::received;
    if (isWithdrawn(characteristic))
        outcome = Outcome::dropped;  // no longer published: nobody can receive it
    else if (reached.isEmpty())
        outcome = std::any_of(centrals.cbegin(), centrals.cend(), awayButKeepingAFrame)
                      ? Outcome::wantsSubscription
                      : Outcome::dropped;
    else if (reach == NotificationReach::everySubscriber
             && std::any_of(subscribers.cbegin(), subscribers.cend(), unlisted))
        outcome = Outcome::wantsSubscription;
    else if (queueFullFor(reached))
        outcome = Outcome::queueFull;
    else if (!nextUpdateResult(value))
        outcome = Outcome::refusedByScript;

    // A dropped value counts as accepted so that the logic does not keep it for a retry that could
    // reach nobody.
    const bool accepted = outcome == Outcome::received || outcome == Outcome::dropped;
    if (outcome == Outcome::received)
        takeRoom(reached);
    else
        reached.clear();
    calls.append({.kind = Kind::updateValue,
                  .value = value,
                  .characteristic = characteristic,
                  .centrals = centrals,
                  .accepted = accepted,
                  .delivered = outcome == Outcome::received,
                  .reached = reached});
    switch (outcome) {
    case Outcome::queueFull:
        m_queueOwesReady = true;  // drainQueue() or a withdrawal answers it
        break;
    case Outcome::wantsSubscription:
        m_subscriptionOwesReady = true;  // the next subscription change answers it
        break;
    case Outcome::refusedByScript:
        // Without readyAfterRefusal no callback follows by itself, and the caller has to bring it
        // about with becomeReady().
        if (readyAfterRefusal)
            postOwedReady();
        break;
    case Outcome::received:
    case Outcome::dropped:
        break;
    }
    return accepted;
}

// An answer without effect is still recorded, with `delivered` false: a second one to the same
// batch, or one to a write the platform had already acknowledged.
void FakePeripheralManager::respondToRequest(const AttRequest &request, AttResult result)
{
    // Only the first answer through the request that opened a batch counts.
    calls.append({.kind = Kind::respondToRequest,
                  .delivered = m_openBatches.remove(request.id),
                  .request = request,
                  .result = result});
}

}  // namespace velloro
