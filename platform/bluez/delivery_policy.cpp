/*
 * Picks a route for one notification, reading the subscription state and changing nothing. Targets
 * are first narrowed to those subscribed now. The checks after that return at the first match, so
 * each relies on the earlier ones not having applied.
 */
#include "platform/bluez/delivery_policy.h"

#include <algorithm>

namespace velloro::bluez {

namespace {

Delivery routed(Delivery::Route route)
{
    Delivery delivery;
    delivery.route = route;
    return delivery;
}

}  // namespace

Delivery deliveryOf(const Subscriptions &subscriptions, const CharacteristicRef &characteristic,
                    const QList<CentralRef> &targets)
{
    const MutableCharacteristic *const ch = characteristic.get();
    const QList<Subscriber> subscribers = subscriptions.subscribers(ch);
    QList<CentralRef> meant = targets;
    // With no subscribers either, the list stays empty and the value is dropped below, not
    // refused.
    if (meant.isEmpty()) {
        for (const Subscriber &subscriber : subscribers)
            meant.append(subscriber.central);
    }
    // Compares pointers, so a central kept from an ended connection does not match the new one
    // made when its device reconnects.
    const auto listed = [&](const Central *central) {
        return std::any_of(meant.cbegin(), meant.cend(),
                           [&](const CentralRef &target) { return target.get() == central; });
    };

    QList<Subscriber> subscribed;
    for (const Subscriber &subscriber : subscribers) {
        if (listed(subscriber.central.get()))
            subscribed.append(subscriber);
    }
    if (subscribed.isEmpty()) {
        const bool waiting = std::any_of(meant.cbegin(), meant.cend(), [&](const CentralRef &t) {
            return t && subscriptions.everSubscribed(t.get());
        });
        return routed(waiting ? Delivery::Route::refuse : Delivery::Route::drop);
    }
    if (std::any_of(subscribed.cbegin(), subscribed.cend(), [&](const Subscriber &s) {
            return subscriptions.socketEnded(s.central.get(), ch);
        }))
        return routed(Delivery::Route::refuse);
    // The list is not empty here, so all_of cannot hold vacuously.
    if (std::all_of(subscribed.cbegin(), subscribed.cend(),
                    [](const Subscriber &s) { return s.socket; })) {
        Delivery delivery = routed(Delivery::Route::sockets);
        for (const Subscriber &s : subscribed)
            delivery.centrals.append(s.central);
        return delivery;
    }

    const QList<Listener> listeners = subscriptions.listeners(ch);
    qsizetype piece = 0;
    // Checks listeners, not just subscribers: a single unlisted one vetoes the signal.
    for (const Listener &listener : listeners) {
        if (!listed(listener.central.get()) || listener.ccc == Ccc::withSocket)
            return routed(Delivery::Route::refuse);
        const qsizetype maximum = listener.central->maximumUpdateValueLength();
        // Zero means no limit yet: maxima of 180, then 18, give 180, then 18. Piece stays 0 if no
        // listener has a positive maximum.
        if (maximum > 0 && (piece == 0 || maximum < piece))
            piece = maximum;
    }
    Delivery delivery = routed(Delivery::Route::signal);
    delivery.piece = piece;
    return delivery;
}

}  // namespace velloro::bluez
