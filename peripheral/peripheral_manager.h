#pragma once

// The Bluetooth LE peripheral platform: the operations the bridge's logic
// calls and the callbacks it receives, shaped after the classic
// peripheral-manager model (one manager, one delegate, callbacks on the
// main thread). platform/ implements it over BlueZ; tests use the fake in
// peripheral/fake_peripheral_manager.h. The logic relies only on what the
// comments here promise, and every implementation MUST keep all of it;
// tests/peripheral_contract runs the same cases against each of them.
//
// Threads: every operation is called on the main thread, and every
// delegate callback is delivered on the main thread from the event loop,
// one at a time. An implementation MUST NOT call the delegate from inside
// one of its own operations or from its factory; results of operations
// arrive later, as callbacks.
//
// Publication: below poweredOn, addService and startAdvertising MUST fail
// (an error answer, later, like any answer). Leaving poweredOn withdraws
// every service and the advertisement, as removeAllServices does; the
// logic publishes and advertises again on the next poweredOn.
//
// Withdrawal: a service withdrawn (removeAllServices, or leaving
// poweredOn) before the platform answered its addService gets no answer,
// and an advertisement replaced by a later startAdvertising, or withdrawn,
// before the platform answered gets no answer of its own. An answer the
// platform had already given may still be delivered after the withdrawal:
// the logic MUST NOT wait for an answer to anything it withdrew, and MUST
// ignore one that comes.
//
// Many centrals: any device in radio range may connect, write and
// subscribe, and several may be connected at once. Every callback about a
// connection names its Central (writes through AttRequest::central); the
// ready callback and the state report name none. What one central may see
// of another's values is the platform's reach (notificationReach below):
// - addressed: a value reaches only the listed centrals that are
//   subscribed. Two centrals never see each other's values, and a refusal
//   says only that the listed centrals cannot take more now.
// - everySubscriber: the platform can only notify every subscriber at once
//   (BlueZ before per-device sockets). A value that would reach a
//   subscribed central the list does not name is refused, so the list
//   still says exactly who hears it; the logic lists every subscriber it
//   means to hear a value, and the one flow of values is shared by all.

#include <QList>
#include <QString>
#include <QUuid>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "wire/bytes.h"

namespace velloro {

// Bluetooth state as the manager reports it. The numbers are part of the
// contract (they are shown in logs and compared in tests).
enum class ManagerState : int {
    unknown = 0,
    resetting = 1,
    unsupported = 2,
    unauthorized = 3,
    poweredOff = 4,
    poweredOn = 5,
};

// How far one accepted notification reaches (see "Many centrals" above).
enum class NotificationReach {
    addressed,  // the listed subscribed centrals, and no one else
    everySubscriber,  // every subscriber; refused if the list leaves one out
};

// Characteristic property bits (ATT values).
namespace CharacteristicProperty {
inline constexpr std::uint8_t read = 0x02;
inline constexpr std::uint8_t writeWithoutResponse = 0x04;
inline constexpr std::uint8_t write = 0x08;
inline constexpr std::uint8_t notify = 0x10;
inline constexpr std::uint8_t indicate = 0x20;
}  // namespace CharacteristicProperty

// Attribute permission bits.
namespace AttributePermission {
inline constexpr std::uint8_t readable = 0x01;
inline constexpr std::uint8_t writeable = 0x02;
}  // namespace AttributePermission

// ATT result codes used when answering requests.
enum class AttResult : std::uint8_t {
    success = 0x00,
    writeNotPermitted = 0x03,
    requestNotSupported = 0x06,
    invalidOffset = 0x07,
    invalidAttributeValueLength = 0x0D,
    unlikelyError = 0x0E,
};

// One connection of a remote device. Identity is the object: the platform
// makes a Central when the connection begins and hands out that same
// object in every callback of the connection, so centrals may be compared
// by pointer. A new connection of the same device is a new Central; once
// peripheralManagerCentralDidDisconnect has named one, no callback names
// it again.
class Central {
public:
    virtual ~Central() = default;

    // A stable text for this device (a platform path or address).
    virtual QString identifier() const = 0;

    // The largest value that one notification carries to this central.
    // May change while connected (after an MTU exchange); read it when
    // needed rather than caching it. Main thread.
    virtual qsizetype maximumUpdateValueLength() const = 0;
};
using CentralRef = std::shared_ptr<Central>;

// A characteristic we publish. Identity is the object: a new publication
// makes new objects, and the layer recognises "its" characteristic by
// pointer.
struct MutableCharacteristic {
    QUuid uuid;
    std::uint8_t properties = 0;  // CharacteristicProperty bits
    std::optional<Bytes> value;  // absent: dynamic, no cached value
    std::uint8_t permissions = 0;  // AttributePermission bits
};
using CharacteristicRef = std::shared_ptr<MutableCharacteristic>;

struct MutableService {
    QUuid uuid;
    bool primary = true;
    QList<CharacteristicRef> characteristics;  // in published order
};
using ServiceRef = std::shared_ptr<MutableService>;

// What to advertise: the service UUIDs and the local name, nothing else.
struct AdvertisementData {
    QList<QUuid> serviceUUIDs;
    std::optional<QString> localName;
};

// One write from a central, as the platform delivers it.
struct AttRequest {
    CentralRef central;
    CharacteristicRef characteristic;  // the written characteristic
    qsizetype offset = 0;
    std::optional<Bytes> value;  // absent when the platform gave none
    std::uint64_t id = 0;  // the layer's handle for respondToRequest
};

// An error reported with a service-added or advertising-started callback.
struct PeripheralError {
    QString name;  // platform error name, e.g. "org.bluez.Error.Failed"
    QString message;  // platform text, not for display
};

class PeripheralManager;

// Receives the manager's callbacks, on the main thread. The manager holds
// its delegate without owning it; the delegate outlives the manager.
class PeripheralManagerDelegate {
public:
    virtual ~PeripheralManagerDelegate() = default;

    // Once after the manager is created, and after every change of state().
    virtual void peripheralManagerDidUpdateState(PeripheralManager &manager) = 0;

    // Answer to addService(): error absent on success. At most one per
    // call, and exactly one unless the service was withdrawn first.
    virtual void peripheralManagerDidAddService(PeripheralManager &manager,
                                                const ServiceRef &service,
                                                const std::optional<PeripheralError> &error) = 0;

    // Answer to startAdvertising(): error absent on success. At most one
    // per call, and exactly one unless it was replaced or withdrawn first.
    virtual void
    peripheralManagerDidStartAdvertising(PeripheralManager &manager,
                                         const std::optional<PeripheralError> &error) = 0;

    // A central enabled notifications on one of our characteristics.
    // Reported once per subscription: never again for the same central and
    // characteristic until its unsubscription has been reported.
    virtual void peripheralManagerCentralDidSubscribe(PeripheralManager &manager,
                                                      const CentralRef &central,
                                                      const CharacteristicRef &characteristic) = 0;

    // A central disabled notifications, or went away while subscribed.
    // Reported once, and only for a subscription reported before.
    // Withdrawing a service ends its subscriptions without this report.
    virtual void
    peripheralManagerCentralDidUnsubscribe(PeripheralManager &manager, const CentralRef &central,
                                           const CharacteristicRef &characteristic) = 0;

    // The central's connection ended: the device left, or the adapter or
    // the platform's daemon went and took every connection with it.
    // Reported once for each central that an earlier callback named, after
    // the unsubscriptions its end brings and before any later state
    // report; no later callback names that central. What the logic keeps
    // for it can go: nothing sent to it can arrive any more.
    virtual void peripheralManagerCentralDidDisconnect(PeripheralManager &manager,
                                                       const CentralRef &central) = 0;

    // One batch of writes, in arrival order; never empty from a real
    // platform, though the logic must accept an empty list.
    //
    // The delegate MUST answer each non-empty batch exactly once, with
    // respondToRequest on its first request; that answer stands for every
    // request in the batch. A platform that is not answered in time
    // answers success by itself (BlueZ: after 4 s, before bluetoothd gives
    // up at 5 s), after which the delegate's answer is a no-op. A batch of
    // writes that need no answer (write without response) may be answered
    // all the same; that is a no-op too.
    virtual void peripheralManagerDidReceiveWriteRequests(PeripheralManager &manager,
                                                          const QList<AttRequest> &requests) = 0;

    // After updateValue() returned false: the manager can take more now.
    // Every refusal MUST be followed by exactly one such call, also when
    // the refused value's service is withdrawn or the state leaves
    // poweredOn meanwhile; refusals made before it is delivered share it.
    // It says only that trying again may succeed: the next updateValue may
    // be refused again, and gets a callback of its own. The logic should
    // shrug off one that comes when nothing was refused.
    virtual void peripheralManagerIsReadyToUpdateSubscribers(PeripheralManager &manager) = 0;
};

// The platform's peripheral manager. Main thread only.
class PeripheralManager {
public:
    virtual ~PeripheralManager() = default;

    // The last state reported through peripheralManagerDidUpdateState.
    virtual ManagerState state() const = 0;

    // Withdraws every service this manager published. Takes effect at once
    // from the logic's point of view; no callback (see Withdrawal above).
    virtual void removeAllServices() = 0;

    // Publishes a service; answered by peripheralManagerDidAddService, with
    // an error below poweredOn.
    virtual void addService(const ServiceRef &service) = 0;

    // Starts advertising; answered by peripheralManagerDidStartAdvertising.
    // Starting again while already advertising replaces the data and
    // succeeds. Below poweredOn the answer is an error.
    virtual void startAdvertising(const AdvertisementData &data) = 0;

    // How far an accepted value reaches on this platform now. It changes
    // only across a state report: read it after any
    // peripheralManagerDidUpdateState and it holds until the next one.
    virtual NotificationReach notificationReach() const = 0;

    // Sends one notification of `value` (at most the centrals'
    // maximumUpdateValueLength) on `characteristic` to `centrals`.
    // True: accepted; it reaches each of `centrals` that is subscribed,
    // after every value accepted before it for that central, and no
    // central that `centrals` does not name (with everySubscriber: a value
    // that would reach one is refused). A value for a characteristic that
    // is not published (any more) is accepted and dropped: nobody can
    // receive it. When none of `centrals` is subscribed, the value is
    // refused while one of them is still connected and has been subscribed
    // during this connection (it keeps an unfinished frame until it
    // subscribes again), and accepted and dropped otherwise.
    // False: refused. A refused value MUST NOT reach any central, not even
    // in part, and peripheralManagerIsReadyToUpdateSubscribers follows once
    // the manager can take more (exactly once, see there); a refusal for
    // want of a subscription, or for a subscriber outside `centrals`, is
    // followed by it after the next subscription change reported to the
    // delegate (or the disconnect that ends one).
    virtual bool updateValue(const Bytes &value, const CharacteristicRef &characteristic,
                             const QList<CentralRef> &centrals) = 0;

    // Sends `bytes` as consecutive notifications of `piece` bytes each (the
    // last may be shorter; `piece` > 0), exactly as one updateValue per
    // piece in order would, and stops at the first refusal. Returns how
    // many bytes were accepted: all of them, or a multiple of `piece`
    // before the refused piece, which was not taken, with the ready
    // callback to follow as for updateValue. A platform that can hand
    // several pieces to the kernel in one call overrides this.
    virtual qsizetype updateValues(const Bytes &bytes, qsizetype piece,
                                   const CharacteristicRef &characteristic,
                                   const QList<CentralRef> &centrals)
    {
        qsizetype sent = 0;
        for (; sent < bytes.size(); sent += piece) {
            if (!updateValue(bytes.mid(sent, piece), characteristic, centrals))
                return sent;
        }
        return bytes.size();
    }

    // Answers the batch that `request` opened. Only the first answer to a
    // batch counts: a second one, one through a request that opened no
    // batch, or one after the platform acknowledged the write itself, MUST
    // be a no-op.
    virtual void respondToRequest(const AttRequest &request, AttResult result) = 0;
};

// Creates the manager with its delegate; the first state report follows
// from the event loop, never from inside the factory. The bridge calls it
// once, from start().
using PeripheralManagerFactory =
    std::function<std::unique_ptr<PeripheralManager>(PeripheralManagerDelegate &delegate)>;

// The computer's user-visible name, or absent when the platform has none.
// Main thread; returns at once (implementations cache).
using LocalNameProvider = std::function<std::optional<QString>()>;

}  // namespace velloro
