#pragma once

// Where one notification may go, decided from what bluetoothd holds for
// each device (Subscriptions): by each target's own socket, by one signal,
// not now, or nowhere. Pure: no bus, no sockets, no event loop; the
// notifier carries the decision out.
//
// The rules, in order (`targets` empty means every reported subscriber):
// 1. None of the targets is subscribed: refused while one of them has been
//    subscribed during its current connection (it keeps an unfinished
//    frame until it subscribes again), else dropped: nobody is left to
//    receive it, and nobody else may.
// 2. A subscribed target whose socket ended before we know why (bluetoothd
//    has not yet been seen to read its answer): refused; what bluetoothd
//    did with that socket settles soon.
// 3. Every subscribed target holds a socket: each one's own socket.
// 4. Else one signal, which bluetoothd hands to every connected device
//    whose CCC is on, socket or not, reported or not (a device whose socket
//    ended may still be one). Allowed only while every such device is a
//    target and none of them holds a socket (a signal would overtake what
//    waits in its socket); else refused. It goes in pieces of what the
//    smallest of them takes in one notification.
// A refusal of rules 1, 2 and 4 is lifted by a change of what bluetoothd
// holds, and answered then.

#include <QList>

#include "peripheral/peripheral_manager.h"
#include "platform/bluez/subscriptions.h"

namespace velloro::bluez {

struct Delivery {
    enum class Route {
        drop,  // accepted; nobody can or may receive it
        refuse,  // not now: a change of subscriptions may allow it
        sockets,  // to each of `centrals` by its own socket
        signal,  // one signal, in pieces of `piece` bytes
    };
    Route route = Route::drop;
    QList<BluezCentralRef> centrals;  // sockets: the subscribed targets
    qsizetype piece = 0;  // signal: the most every device it reaches takes at once

    friend bool operator==(const Delivery &, const Delivery &) = default;
};

Delivery deliveryOf(const Subscriptions &subscriptions, const CharacteristicRef &characteristic,
                    const QList<CentralRef> &targets);

}  // namespace velloro::bluez
