#pragma once

// What bluetoothd holds for each device on each of our notifying
// characteristics (its CCC), worked out from what bluetoothd tells the
// application, and the subscriptions that makes for the delegate. Pure
// bookkeeping: no bus, no event loop, no clock, no callbacks. Each
// operation returns the changes to report, oldest first; the caller posts
// one delegate callback per change, in that order, after the operation.
//
// API at a glance (the caller is the BlueZ layer, on the main thread):
//   connected(c)                  a connection began
//   written(c)                    c wrote to one of our characteristics
//   acquired(c, ch, withSocket)   we answered AcquireNotify for c on ch with a
//                                 socket, or refused it (NotSupported)
//   startNotify(ch)               StartNotify on ch
//   answersRead(serial)           bluetoothd has read our answers up to `serial`
//   stopNotify(ch)                StopNotify on ch
//   socketClosed(c, ch)           the socket handed out for c on ch closed
//   deviceGone(c, bonded)         c's connection ended
//   bondRemoved(path), withdrawn(), adapterLost()
// Queries: cccOf, isSubscribed, hasSocket, subscribers, listeners,
// everSubscribed, socketEnded, socketUnread, lastAnswer, version.
//
// The rules, each the event bluetoothd gives (a row of the tests' tables):
// - AcquireNotify names the device that turned notifications on: with a
//   socket, on with it; refused, on without one. Already subscribed, it is
//   reported unsubscribed first: bluetoothd asks only when it holds no
//   socket for the device, so the old subscription has ended unseen.
// - bluetoothd reads our answers in order. A StartNotify is its fallback
//   for the oldest answer it has not read before: for a refusal, the echo
//   that counts it; for a socket, the sign that it could not use it (that
//   subscription goes on without a socket). Once it has read an answer
//   (answersRead) and sent nothing for it, a socket was taken and a
//   refusal dropped (its device's link went first). Any other StartNotify
//   names nobody and binds nobody.
// - A socket's end does not say why: CCC 0, the link dropping, or
//   bluetoothd closing another device's socket for a departure
//   (bluez#1452). The device is reported unsubscribed and its CCC is
//   unknown: a signal may still reach it. It is settled by a new
//   AcquireNotify (on), StopNotify (off), its departure (off, or kept if
//   bonded) or its write: a phone turns notifications on before it writes
//   a request, and from off that brings AcquireNotify, so a write without
//   one means they are still on (reported subscribed, without a socket).
//   A socket that ends before bluetoothd has read its answer is judged
//   once it has: taken and closed, or not taken (a StartNotify came).
// - StopNotify: bluetoothd counts no subscriber any more, so every device
//   on without a socket or unknown is off, away and bonded ones too, but
//   not one whose refusal bluetoothd has not read yet (it was not counted).
//   Devices with a socket leave by their socket.
// - A bonded device keeps its CCC over a reconnect and bluetoothd calls
//   nothing at its return: what was on without a socket is reported again
//   at the connection; what had a socket or was unknown stays unknown
//   (a socket's end never proves it on) until settled as above.
// - Withdrawal or losing the adapter: bluetoothd forgot every CCC.
//
// Centrals are told apart by object identity (one object per connection);
// a bonded device is recognised on its return by its identifier(), the
// Device1 path. Characteristics are told apart by object identity.
//
// Main thread only, like every other part of the layer; it has no lock.
// Calls with a null central or characteristic are ignored.

#include <QList>
#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

#include "peripheral/peripheral_manager.h"
#include "platform/bluez/bluez_central.h"

namespace velloro::bluez {

using BluezCentralRef = std::shared_ptr<BluezCentral>;

// One change of a subscription, to be reported to the delegate.
struct SubscriptionChange {
    enum class Kind { subscribed, unsubscribed };
    Kind kind;
    BluezCentralRef central;
    CharacteristicRef characteristic;

    friend bool operator==(const SubscriptionChange &, const SubscriptionChange &) = default;
};
using SubscriptionChanges = QList<SubscriptionChange>;

// What bluetoothd holds for one device on one characteristic.
enum class Ccc {
    off,  // notifications off, as far as anything bluetoothd did shows
    withSocket,  // on, and what we write to our socket reaches this device
    withoutSocket,  // on, with no socket of ours: a signal reaches it
    unknown,  // its socket ended and nothing else told: off, or still on
};

// A subscriber as reported, and whether bluetoothd holds a socket of ours
// for it (values written there go to that device) or not (it can be
// reached only by PropertiesChanged, which bluetoothd hands to every device
// whose CCC is on, socket or not).
struct Subscriber {
    BluezCentralRef central;
    bool socket = false;

    friend bool operator==(const Subscriber &, const Subscriber &) = default;
};

// A connected device a signal on a characteristic may reach.
struct Listener {
    BluezCentralRef central;
    Ccc ccc = Ccc::off;
};

class Subscriptions {
public:
    // What a StartNotify was.
    enum class Start {
        echo,  // the fallback that counts one of our refusals
        unadopted,  // bluetoothd could not use a socket we answered with
        unasked,  // no answer of ours was waiting for it
    };
    struct StartNotify {
        Start kind = Start::unasked;
        // unadopted: the subscriber whose socket bluetoothd did not take
        // (null if that subscription has been answered anew since).
        BluezCentralRef central;
    };

    // A connection of `central` began. A bonded device returning under the
    // same path is subscribed again to what it had on without a socket.
    // Calling it again for the same object changes nothing.
    SubscriptionChanges connected(const BluezCentralRef &central);

    // `central`, connected, wrote to one of our characteristics: whatever
    // it held unknown is on (see the rules above).
    SubscriptionChanges written(const BluezCentralRef &central);

    // We answered bluetoothd's AcquireNotify for `central` (connected) on
    // `characteristic`: with a socket, or refused with NotSupported (after
    // which bluetoothd sends one StartNotify). An answer bluetoothd does
    // nothing about (Failed) is not passed here. The answer's serial is
    // lastAnswer() afterwards, for answersRead().
    SubscriptionChanges acquired(const BluezCentralRef &central,
                                 const CharacteristicRef &characteristic, bool withSocket);

    StartNotify startNotify(const CharacteristicRef &characteristic);

    // bluetoothd has read every answer of ours up to `serial` (it answered
    // a call we made after them).
    SubscriptionChanges answersRead(std::uint64_t serial);

    SubscriptionChanges stopNotify(const CharacteristicRef &characteristic);

    // The socket handed out for `central` on `characteristic` ended.
    // Nothing happens when the pair is not subscribed with a socket.
    SubscriptionChanges socketClosed(const BluezCentralRef &central,
                                     const CharacteristicRef &characteristic);

    // `central`'s connection ended: each of its subscriptions is reported
    // gone. With `bonded`, bluetoothd keeps its CCCs for its return. Its
    // sockets, if any, are the caller's to close, without socketClosed.
    SubscriptionChanges deviceGone(const BluezCentralRef &central, bool bonded);

    // The device at `devicePath` lost its bond: what bluetoothd kept for it
    // while it is away is gone.
    void bondRemoved(const QString &devicePath);

    // Our services were withdrawn: bluetoothd dropped every CCC with them.
    // Reports nothing (the service is gone for everyone). Connections and
    // everSubscribed stay: they outlive a publication.
    void withdrawn();

    // The adapter or bluetoothd went away: withdrawn(), and every
    // connection ended with it. Reports nothing.
    void adapterLost();

    // Connected devices only; off for anything unknown to us.
    Ccc cccOf(const Central *central, const MutableCharacteristic *characteristic) const;
    bool isSubscribed(const Central *central, const MutableCharacteristic *characteristic) const;
    bool hasSocket(const Central *central, const MutableCharacteristic *characteristic) const;
    // As reported, in the order they subscribed, oldest first (a repeated
    // subscription counts from its latest AcquireNotify).
    QList<Subscriber> subscribers(const MutableCharacteristic *characteristic) const;
    // Every connected device whose CCC on `characteristic` is not off:
    // those a signal on it may reach. Oldest subscription first.
    QList<Listener> listeners(const MutableCharacteristic *characteristic) const;
    // Whether `central` has been subscribed to anything during its current
    // connection (since connected, up to deviceGone), also if not now.
    bool everSubscribed(const Central *central) const;
    // Whether the pair's socket ended before bluetoothd was seen to read
    // its answer: what it did with it is not known yet.
    bool socketEnded(const Central *central, const MutableCharacteristic *characteristic) const;
    // Whether the pair's latest answer is a socket bluetoothd has not been
    // seen to read yet.
    bool socketUnread(const Central *central, const MutableCharacteristic *characteristic) const;
    // The serial of the latest acquired(); 0 before any.
    std::uint64_t lastAnswer() const { return m_answerSerial; }
    // Changes with every change of state, reported or not: what a refusal
    // waited for may have changed.
    std::uint64_t version() const { return m_version; }

private:
    // One device on one characteristic, connected or (bonded) away.
    struct Cell {
        QString devicePath;
        BluezCentralRef central;  // null while the device is away
        CharacteristicRef characteristic;
        Ccc ccc = Ccc::off;
        std::uint64_t since = 0;  // orders subscriptions, oldest first
        std::uint64_t answer = 0;  // the serial of its latest answer
        bool closedEarly = false;  // its socket ended before bluetoothd read the answer
    };
    // An answer of ours bluetoothd has not yet read, as far as we know.
    struct Answer {
        std::uint64_t serial;
        BluezCentralRef central;
        CharacteristicRef characteristic;
        bool socket;
        bool paid = false;  // its StartNotify came
    };
    struct Connection {
        BluezCentralRef central;
        bool everSubscribed = false;
    };

    static bool reported(Ccc ccc) { return ccc == Ccc::withSocket || ccc == Ccc::withoutSocket; }
    Cell *cellOf(const Central *central, const MutableCharacteristic *characteristic);
    const Cell *cellOf(const Central *central, const MutableCharacteristic *characteristic) const;
    Connection *findConnection(const Central *central);
    const Connection *findConnection(const Central *central) const;
    // Sets the cell's CCC and appends the report that makes the delegate's
    // view follow it.
    void set(Cell &cell, Ccc ccc, SubscriptionChanges &changes);
    bool unread(const Cell &cell) const;  // its refusal bluetoothd has not read
    void prune();  // drops cells that are off

    // Kept in the order first seen, so changes come out in a stable order;
    // there are only ever a handful of each.
    std::vector<Cell> m_cells;
    std::vector<Answer> m_answers;  // oldest first
    std::vector<Connection> m_connections;
    std::uint64_t m_answerSerial = 0;
    std::uint64_t m_since = 0;
    std::uint64_t m_version = 0;
};

}  // namespace velloro::bluez
