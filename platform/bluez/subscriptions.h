#pragma once

// Who is subscribed to which of our notifying characteristics, worked out
// from what bluetoothd tells the application. Pure bookkeeping: no bus, no
// event loop, no callbacks. Each operation returns the changes it causes,
// oldest first; the caller posts one delegate callback per change, in that
// order, after the operation has returned.
//
// API at a glance (the caller is the BlueZ layer, on the main thread):
//   connected(c)                a connection began (every device, ours or not)
//   written(c)                  c wrote to one of our characteristics
//   acquired(c, ch, withSocket) AcquireNotify for c on ch, answered with a
//                               socket (true) or refused (false)
//   startNotify(ch)             StartNotify on ch (names no device)
//   stopNotify(ch)              StopNotify on ch
//   socketClosed(c, ch)         the socket handed out for c on ch closed
//   deviceGone(c, bonded)       c's connection ended
//   bondRemoved(path)           the device at path is no longer bonded
//   withdrawn()                 our services were withdrawn
//   adapterLost()               the adapter (or bluetoothd) went away
// Queries: isSubscribed, hasSocket, subscribers, everSubscribed, unbound,
// characteristics.

#include <QList>
#include <QString>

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

// A subscriber of one characteristic, and whether bluetoothd holds a socket
// of ours for it (values written there go to that device) or not (it can
// be reached only by PropertiesChanged, which bluetoothd hands to every
// subscribed device, socket or not).
struct Subscriber {
    BluezCentralRef central;
    bool socket = false;

    friend bool operator==(const Subscriber &, const Subscriber &) = default;
};

// Centrals are told apart by object identity (one object per connection);
// a bonded device is recognised on its return by its identifier(), the
// Device1 path. Characteristics are told apart by object identity.
//
// Main thread only, like every other part of the layer; it has no lock and
// is not to be shared between threads. Calls with a null central or
// characteristic are ignored.
class Subscriptions {
public:
    // A connection of `central` began. Call it for every connected device
    // the adapter shows, also ones that never talk to us. A bonded device
    // returning under the same path is subscribed again, without a socket,
    // to what it had when it left: bluetoothd keeps a bonded device's CCC
    // and calls nothing when it comes back. Calling it again for the same
    // object changes nothing.
    SubscriptionChanges connected(const BluezCentralRef &central);

    // `central` wrote to one of our characteristics (WriteValue names the
    // device). It becomes a candidate for a StartNotify that named nobody,
    // and takes one such if it is waiting for it (see startNotify). Once
    // connected() was called for it, every change returned is such a
    // binding.
    SubscriptionChanges written(const BluezCentralRef &central);

    // bluetoothd's AcquireNotify named `central`: that device enabled
    // notifications on `characteristic`. It is subscribed and reported so,
    // also when it was listed already (its CCC was rewritten: the phone
    // has restarted its side, and bluetoothd does not tell a subscriber's
    // leaving while others stay). `withSocket` says the caller answered
    // with a socket; without one the caller refused, and bluetoothd will
    // follow with one StartNotify for this characteristic, which
    // startNotify then swallows (the refusal must not be Failed, after
    // which bluetoothd sends nothing). An echo stays owed until it comes or
    // withdrawn(), also when its device leaves first and bluetoothd drops
    // it: a StartNotify swallowed wrongly loses one guessed subscription,
    // while an echo taken for a new StartNotify could bind a stranger. A
    // socket the caller held for this pair before is the caller's to drop:
    // its closing is no longer reported through socketClosed.
    SubscriptionChanges acquired(const BluezCentralRef &central,
                                 const CharacteristicRef &characteristic, bool withSocket);

    // bluetoothd's StartNotify on `characteristic`. First it pays one echo
    // owed by a refused AcquireNotify: no change. Beyond those (a
    // bluetoothd that did not call AcquireNotify) it names no device, and
    // the subscriber is guessed among the candidates: connected devices
    // that touched us (wrote, were acquired, or returned bonded) and are
    // not subscribed to it. While none such exists and nobody is
    // subscribed, every connected device is a candidate instead (a phone
    // subscribes before its first write). Exactly one candidate is
    // subscribed at once; with several, the StartNotify waits, and the
    // next candidate to write takes it. Never more wait than there are
    // candidates: a StartNotify with none came from a subscriber that left
    // and returned unseen, and binds nobody.
    SubscriptionChanges startNotify(const CharacteristicRef &characteristic);

    // bluetoothd's StopNotify on `characteristic`: its count of subscribers
    // reached 0, so every subscriber without a socket has gone (those with
    // one leave by their socket). Waiting StartNotify calls are void, and a
    // bonded device away keeps nothing of it. Echoes still owed stay owed:
    // a refused AcquireNotify's StartNotify may follow a quick CCC 0. A
    // subscriber whose echo is still owed stays: bluetoothd had not counted
    // it yet when it stopped (another phone's CCC 0 overtook our answer).
    SubscriptionChanges stopNotify(const CharacteristicRef &characteristic);

    // The socket the caller handed out for `central` on `characteristic`
    // closed: that device unsubscribed or left, or bluetoothd closed it for
    // another device's leaving (a known fault of bluetoothd). Either way it
    // is reported unsubscribed at once. Nothing happens when the pair is
    // not subscribed with a socket.
    SubscriptionChanges socketClosed(const BluezCentralRef &central,
                                     const CharacteristicRef &characteristic);

    // `central`'s connection ended: each of its subscriptions is reported
    // gone. With `bonded`, bluetoothd keeps its CCCs, so what it had is
    // remembered for connected() of the same path, and so is each of
    // `closedAsItLeft`: bluetoothd shuts a device's sockets as its link
    // drops, just before it reports the disconnect (the caller judges
    // "just"), so those closes were its leaving, not its unsubscribing.
    // Its sockets, if any, are the caller's to close, without calling
    // socketClosed.
    SubscriptionChanges deviceGone(const BluezCentralRef &central, bool bonded,
                                   const QList<CharacteristicRef> &closedAsItLeft = {});

    // The device at `devicePath` lost its bond: bluetoothd dropped its CCCs.
    void bondRemoved(const QString &devicePath);

    // Our services were withdrawn (removeAllServices): bluetoothd dropped
    // every subscription and CCC with them. Forgets all that, reports
    // nothing (the service is gone for everyone). Connections, who touched
    // us and everSubscribed stay: they outlive a publication.
    void withdrawn();

    // The adapter or bluetoothd went away: withdrawn(), and every
    // connection ended with it. Reports nothing.
    void adapterLost();

    bool isSubscribed(const Central *central, const MutableCharacteristic *characteristic) const;
    // Subscribed with a socket of ours.
    bool hasSocket(const Central *central, const MutableCharacteristic *characteristic) const;
    // In the order they subscribed, oldest first (a re-acquired one counts
    // from its latest AcquireNotify).
    QList<Subscriber> subscribers(const MutableCharacteristic *characteristic) const;
    // Whether `central` has been subscribed to anything during its current
    // connection (since connected, up to deviceGone), also if not now.
    bool everSubscribed(const Central *central) const;
    // StartNotify calls waiting for a candidate to write, on one
    // characteristic or on all.
    int unbound(const MutableCharacteristic *characteristic) const;
    int unbound() const;
    // Every characteristic with a subscriber, a waiting StartNotify or an
    // owed echo, in the order first seen.
    QList<CharacteristicRef> characteristics() const;

private:
    struct Entry {
        CharacteristicRef characteristic;
        QList<Subscriber> subscribers;
        int unbound = 0;  // StartNotify calls waiting for a candidate's write
        int owedEchoes = 0;  // StartNotify calls refused AcquireNotify calls bring
        // Whose refused AcquireNotify each owed echo answers, oldest first
        // (bluetoothd reads our answers in order).
        QList<BluezCentralRef> echoesFrom;
    };
    struct Connection {
        BluezCentralRef central;
        bool touched = false;  // wrote to us, was acquired, or came back bonded
        bool everSubscribed = false;
    };
    struct Kept {
        QString devicePath;
        QList<CharacteristicRef> characteristics;
    };

    Entry &entryFor(const CharacteristicRef &characteristic);
    Entry *findEntry(const MutableCharacteristic *characteristic);
    const Entry *findEntry(const MutableCharacteristic *characteristic) const;
    Connection &connect(const BluezCentralRef &central, SubscriptionChanges &changes);
    Connection *findConnection(const Central *central);
    const Connection *findConnection(const Central *central) const;
    QList<BluezCentralRef> candidates(const Entry &entry) const;
    void subscribe(Entry &entry, const BluezCentralRef &central, bool socket,
                   SubscriptionChanges &changes);
    void clampUnbound();
    void prune();  // drops entries with nothing left in them

    // Both kept in the order first seen, so changes come out in a stable
    // order; there are only ever a handful of each.
    std::vector<Entry> m_entries;
    std::vector<Connection> m_connections;
    std::vector<Kept> m_kept;  // bonded devices away, by Device1 path
};

}  // namespace velloro::bluez
