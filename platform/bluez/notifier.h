#pragma once

#include <QDBusConnection>
#include <QHash>
#include <QObject>
#include <QSet>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "peripheral/peripheral_manager.h"
#include "platform/bluez/bluez_central.h"
#include "platform/bluez/notification_window.h"

namespace velloro::bluez {

class BluetoothdWatch;
class Publication;
class Subscriptions;

// Connected centrals by Device1 path, one object per connection.
using Centrals = QHash<QString, std::shared_ptr<BluezCentral>>;

// Carries updateValue's values to bluetoothd as PropertiesChanged signals
// addressed to bluetoothd alone, and decides what to refuse: the bounded
// window of values bluetoothd has not provably read, values for centrals
// none of which is subscribed, and (after a refusal, while the caller is
// inside a message) values that would reach a device that subscribed
// meanwhile. bluetoothd hands every such signal to every subscriber.
//
// Who calls: the composition, on the main thread: updateValue from the
// delegate's calls, and the bookkeeping hooks after each change it has
// made to the subscriptions or connections (their reports posted first).
// `ready` is called from the event loop, never inside an operation or a
// hook, once for every refusal; it goes straight to the delegate. It reads
// the watch, the publication, the subscriptions and the centrals, all
// owned by the composition on the same thread; its own fields are plain,
// main thread only.
class Notifier : public QObject {
    Q_OBJECT
public:
    Notifier(QDBusConnection bus, const BluetoothdWatch &watch, const Publication &publication,
             const Subscriptions &subscriptions, const Centrals &centrals,
             std::function<void()> ready);

    bool updateValue(const Bytes &value, const CharacteristicRef &characteristic,
                     const QList<CentralRef> &targets);

    // StartNotify calls were left waiting for a writer (`added` of them).
    void unboundStarted(int added);
    // A waiting StartNotify was bound to `central` by its write.
    void unboundBound(const Central *central);
    // `central`'s connection ended.
    void centralGone(const Central *central);
    // After every change of who is connected or subscribed: a value refused
    // for want of its central's subscription, or for a device that joined
    // mid-message, may go out now.
    void subscriptionsChanged();
    // Our services were withdrawn: nothing in flight counts any more.
    void withdrawn();
    // bluetoothd or the adapter went: every connection ended with it.
    void adapterLost();

private:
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
    void post(std::function<void()> callback);

    QDBusConnection m_bus;
    const BluetoothdWatch &m_watch;
    const Publication &m_publication;
    const Subscriptions &m_subscriptions;
    const Centrals &m_centrals;
    const std::function<void()> m_ready;
    NotificationWindow m_window;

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
