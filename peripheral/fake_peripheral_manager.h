#pragma once

// A scripted peripheral manager for tests. It keeps the platform's promises
// that the logic relies on, as strictly as the real platform does: every
// callback comes from the event loop, one at a time, never from inside an
// operation; below poweredOn publishing fails; a withdrawn service or a
// replaced advertisement gets no answer; only the first answer to a batch
// counts; refusals waiting for the same ready callback share it. It keeps
// each central's connection and subscriptions as a platform knows them
// (ahead of what it has reported): a value reaches exactly the listed
// centrals that are subscribed, in either reach, and what each central
// received is recorded. What the script adds (a ready callback at any time)
// is for testing the logic's robustness. Every operation is recorded in
// order. Main thread only, like the real one: every field is touched only
// there.

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "peripheral/peripheral_manager.h"

namespace velloro {

class FakeCentral : public Central {
public:
    explicit FakeCentral(QString identifier, qsizetype maximumUpdateValueLength = 20);

    QString identifier() const override { return m_identifier; }
    qsizetype maximumUpdateValueLength() const override { return m_maximumUpdateValueLength; }

    // As after an MTU exchange; the logic must read it anew.
    void setMaximumUpdateValueLength(qsizetype length) { m_maximumUpdateValueLength = length; }

private:
    QString m_identifier;
    qsizetype m_maximumUpdateValueLength;
};

class FakePeripheralManager : public PeripheralManager {
public:
    // One recorded operation; only the members of its kind are filled in.
    struct Call {
        enum class Kind {
            removeAllServices,
            addService,
            startAdvertising,
            updateValue,
            respondToRequest
        };
        Kind kind;
        ServiceRef service = {};  // addService
        AdvertisementData advertisement = {};  // startAdvertising
        Bytes value = {};  // updateValue
        CharacteristicRef characteristic = {};  // updateValue
        QList<CentralRef> centrals = {};  // updateValue
        bool accepted = false;  // updateValue: what the fake answered
        bool delivered = false;  // updateValue: accepted and received by a central;
                                 // respondToRequest: the answer the phone got
        QList<CentralRef> reached = {};  // updateValue: the centrals that received it
        AttRequest request = {};  // respondToRequest
        AttResult result = AttResult::success;
    };
    using Kind = Call::Kind;

    // Reports `initialState` from the event loop, as a real manager does
    // once after it is created.
    FakePeripheralManager(PeripheralManagerDelegate &delegate, ManagerState initialState);

    // A factory for Bridge::Environment that hands each fake it makes to
    // `made`, so a test can script and inspect it.
    static PeripheralManagerFactory factory(ManagerState initialState,
                                            std::function<void(FakePeripheralManager &)> made);

    // Script: how operations are answered. Queues are used front first.
    std::deque<std::optional<PeripheralError>> addServiceResults;  // empty: success
    std::deque<std::optional<PeripheralError>> advertisingResults;  // empty: success
    std::deque<bool> updateResults;  // empty: ask updatePolicy
    std::function<bool(const Bytes &value)> updatePolicy;  // absent: accept
    // Post a ready callback after a refusal of the script's at once (one for
    // all refusals made before it is delivered). Otherwise the script
    // answers its refusals itself (becomeReady), and only then: unlike a
    // platform, not also when the service is withdrawn.
    bool readyAfterRefusal = false;
    // How far values reach, as notificationReach() reports it; the script
    // changes it only before a state report. everySubscriber refuses a
    // value that would reach a subscriber the list does not name.
    NotificationReach reach = NotificationReach::addressed;

    // A queue has room for `room` more values: the platform's one for
    // every central, or with `central` that central's own (a phone's
    // notify socket). Once the room is taken, every updateValue that would
    // go through that queue (not for a withdrawn characteristic, reaching
    // a subscriber) is refused, before the script is asked, until
    // drainQueue() of the same queue or a withdrawal (removeAllServices,
    // leaving poweredOn). Either delivers the one ready callback owed to
    // the refusals since, from the event loop; none if nothing was
    // refused. So does an unsubscription, right after its report, as over
    // BlueZ, where the queue may be the phone's own notify socket and
    // closes with the subscription; the queue stays full.
    void fillQueue(int room = 0, const CentralRef &central = {});
    void drainQueue(const CentralRef &central = {});

    // Events from the platform's side. The platform's own view changes at
    // once; the delegate hears of it later, from the event loop.
    // Subscriptions default to the notify characteristic of the service
    // added last. A central is connected from the first event that names
    // it (a write or a subscription) until disconnect(); a subscription
    // already in place, or an unsubscription of none, is not reported, and
    // a disconnected central is never named again (the script makes a new
    // one for a new connection).
    void reportState(ManagerState state);
    void subscribe(const CentralRef &central, CharacteristicRef characteristic = {});
    void unsubscribe(const CentralRef &central, CharacteristicRef characteristic = {});
    // The central's connection ends: each of its subscriptions is reported
    // ended, then the disconnect.
    void disconnect(const CentralRef &central);
    // Delivers a batch; its first request opens it for one answer, unless
    // it writes a characteristic that offers write-without-response: such
    // writes are acknowledged by the platform itself (as over BlueZ), and
    // answering them is a no-op.
    void receiveWrites(QList<AttRequest> requests);
    // A ready callback whether one is owed or not (no platform sends one
    // unowed; the logic must shrug it off all the same).
    void becomeReady();

    // A write of `value` by `central` to the request characteristic (the
    // written one of the service added last), with a fresh id.
    AttRequest writeRequest(const CentralRef &central, std::optional<Bytes> value);

    // What the logic did, in order.
    QList<Call> calls;
    QList<Call> callsOf(Kind kind) const;
    QList<Bytes> acceptedValues() const;  // the notifications some central received
    Bytes receivedBy(const CentralRef &central) const;  // all it received, joined
    bool isSubscribed(const CentralRef &central) const;  // as the platform knows it now
    ServiceRef lastAddedService() const;
    // The answer the phone got to the batch `requestId` opened: the first
    // respondToRequest through it, or success when the platform
    // acknowledged it; absent while unanswered.
    std::optional<AttResult> answerTo(std::uint64_t requestId) const;

    ManagerState state() const override { return m_reported; }
    NotificationReach notificationReach() const override { return reach; }
    void removeAllServices() override;
    void addService(const ServiceRef &service) override;
    void startAdvertising(const AdvertisementData &data) override;
    bool updateValue(const Bytes &value, const CharacteristicRef &characteristic,
                     const QList<CentralRef> &centrals) override;
    void respondToRequest(const AttRequest &request, AttResult result) override;

private:
    struct Subscription {
        CentralRef central;
        CharacteristicRef characteristic;
        friend bool operator==(const Subscription &, const Subscription &) = default;
    };

    void post(std::function<void()> callback);
    void connect(const CentralRef &central);
    bool isConnected(const CentralRef &central) const;
    QList<CentralRef> subscribersOf(const CharacteristicRef &characteristic) const;
    bool queueFullFor(const QList<CentralRef> &reached) const;
    void takeRoom(const QList<CentralRef> &reached);
    void subscriptionsChanged();
    CharacteristicRef lastCharacteristicWith(std::uint8_t property) const;
    bool isWithdrawn(const CharacteristicRef &characteristic) const;
    void withdraw(const ServiceRef &service);
    bool nextUpdateResult(const Bytes &value);
    void postOwedReady();
    void withdrawAll();
    void withdrawServices();

    PeripheralManagerDelegate &m_delegate;
    // The state as the platform knows it (what operations go by) and as
    // last delivered to the delegate (what state() returns).
    ManagerState m_current = ManagerState::unknown;
    ManagerState m_reported = ManagerState::unknown;
    std::uint64_t m_nextRequestId = 1;
    // Services added since the last withdrawal and not refused; an answer
    // still on its way is delivered only while its service is among them.
    // Values for the characteristics of withdrawn ones are taken and
    // dropped; one never added at all (a bare test) goes by the script.
    QList<ServiceRef> m_published;
    QList<ServiceRef> m_withdrawn;
    // Bumped by every startAdvertising and withdrawal: only the answer to
    // the latest advertisement is delivered.
    std::uint64_t m_advertisement = 0;
    std::optional<int> m_queueRoom;  // absent: the queue never fills
    QHash<const Central *, int> m_roomOf;  // centrals' own queues that fill
    bool m_queueOwesReady = false;  // a refusal by a full queue awaits its ready callback
    // A refusal for want of a subscription, or for a subscriber the list
    // left out, awaits the next subscription change.
    bool m_subscriptionOwesReady = false;
    QList<CentralRef> m_connected;  // in order of connection
    QList<CentralRef> m_disconnected;  // held, so that no new central takes an address
    QList<const Central *> m_everSubscribed;  // during their current connection
    QList<Subscription> m_subscriptions;
    bool m_readyPosted = false;  // an owed ready callback is on its way
    // First requests of delivered batches not answered yet.
    QSet<std::uint64_t> m_openBatches;
    QSet<std::uint64_t> m_acknowledged;  // batches the platform answered itself
    QObject m_context;  // callbacks not yet delivered die with the fake
};

}  // namespace velloro
