/*
 * Turns BlueZ events into subscription changes by updating three lists: per-characteristic
 * entries, current connections, and what absent bonded devices had. Events that name a device
 * first pass through connect(), except those for closing or leaving, and every new subscription
 * goes through subscribe(), which appends the change to report. Where an event may reduce who
 * could own a waiting StartNotify, clampUnbound() lowers the waiting count and prune() drops empty
 * entries. Both can erase from the entry vector, and entryFor() can grow it, so a reference to an
 * entry must not be used after any of them runs.
 */
#include "platform/bluez/subscriptions.h"

#include <algorithm>

namespace velloro::bluez {

namespace {

SubscriptionChange change(SubscriptionChange::Kind kind, const BluezCentralRef &central,
                          const CharacteristicRef &characteristic)
{
    return {kind, central, characteristic};
}

}  // namespace

// ---- what bluetoothd and the centrals do

SubscriptionChanges Subscriptions::connected(const BluezCentralRef &central)
{
    SubscriptionChanges changes;
    if (central)
        connect(central, changes);
    return changes;
}

SubscriptionChanges Subscriptions::written(const BluezCentralRef &central)
{
    SubscriptionChanges changes;
    if (!central)
        return changes;
    // This reference stays valid through the loop because subscribe() changes subscriber lists and
    // connection flags but adds no connection.
    Connection &connection = connect(central, changes);
    // Whether the writer is a candidate is judged before its write makes
    // it one: a device new to us cannot take a StartNotify meant for one
    // that had touched us already.
    for (Entry &entry : m_entries) {
        if (entry.unbound == 0 || isSubscribed(central.get(), entry.characteristic.get()))
            continue;
        if (!candidates(entry).contains(central))
            continue;
        // One write takes at most one waiting call per characteristic. With phones A and B both
        // touched and two calls waiting, A's write binds A and leaves 1, which B's write can take
        // later.
        --entry.unbound;
        subscribe(entry, central, false, changes);
    }
    connection.touched = true;
    // Runs after the loop because pruning would erase entries while they are being iterated. The
    // count can also fall here: with two untouched phones and two calls waiting, the first write
    // binds one phone and leaves 1, but the other phone stops being a candidate once there is a
    // subscriber, so 1 becomes 0.
    clampUnbound();
    return changes;
}

SubscriptionChanges Subscriptions::acquired(const BluezCentralRef &central,
                                            const CharacteristicRef &characteristic,
                                            bool withSocket)
{
    SubscriptionChanges changes;
    if (!central || !characteristic)
        return changes;
    // Must come before entryFor(): restoring a returning bonded device can add or erase entries,
    // which would leave an earlier reference dangling.
    connect(central, changes);
    Entry &entry = entryFor(characteristic);
    subscribe(entry, central, withSocket, changes);
    if (!withSocket) {
        // The count and the list grow together here and shrink together in startNotify(), so the
        // front of the list belongs to the next echo to arrive.
        ++entry.owedEchoes;
        entry.echoesFrom.append(central);
    }
    // The new subscriber is no longer a candidate. With A and B touched and two calls waiting,
    // acquiring A leaves only B, so the count drops to 1.
    clampUnbound();
    return changes;
}

SubscriptionChanges Subscriptions::startNotify(const CharacteristicRef &characteristic)
{
    SubscriptionChanges changes;
    if (!characteristic)
        return changes;
    Entry &entry = entryFor(characteristic);
    if (entry.owedEchoes > 0) {
        --entry.owedEchoes;
        if (!entry.echoesFrom.isEmpty())
            entry.echoesFrom.removeFirst();
        return changes;
    }
    // Computed before anything is bound, since subscribing a device removes it from its own
    // candidates.
    const QList<BluezCentralRef> found = candidates(entry);
    // With two candidates the waiting count goes 0, 1, 2 and then stays at 2 however many calls
    // follow; with none it becomes 0.
    if (found.size() == 1)
        subscribe(entry, found.front(), false, changes);
    else
        entry.unbound = std::min<int>(entry.unbound + 1, int(found.size()));
    // entryFor() may have created an entry just for this call; if nobody was bound and nothing
    // waits, it is removed again.
    prune();
    return changes;
}

SubscriptionChanges Subscriptions::stopNotify(const CharacteristicRef &characteristic)
{
    SubscriptionChanges changes;
    Entry *entry = findEntry(characteristic.get());
    if (entry) {
        // If A has a socket, B has none and C has none but is still owed an echo, only B is
        // reported and removed.
        const auto counted = [&](const Subscriber &s) {
            return !s.socket && !entry->echoesFrom.contains(s.central);
        };
        for (const Subscriber &subscriber : std::as_const(entry->subscribers)) {
            if (counted(subscriber))
                changes.append(change(SubscriptionChange::Kind::unsubscribed, subscriber.central,
                                      entry->characteristic));
        }
        // Removal follows the reporting loop because the changes are built from the subscribers
        // about to go.
        entry->subscribers.removeIf(counted);
        entry->unbound = 0;
    }
    // Done even without an entry, since a characteristic may be known only through absent devices.
    // Otherwise connect() would subscribe them to it again on their return.
    for (Kept &kept : m_kept)
        kept.characteristics.removeAll(characteristic);
    std::erase_if(m_kept, [](const Kept &kept) { return kept.characteristics.isEmpty(); });
    prune();
    return changes;
}

SubscriptionChanges Subscriptions::socketClosed(const BluezCentralRef &central,
                                                const CharacteristicRef &characteristic)
{
    SubscriptionChanges changes;
    Entry *entry = findEntry(characteristic.get());
    if (!central || !entry)
        return changes;
    // The socket flag matters: if a later AcquireNotify for the same pair was refused, the
    // subscriber is now listed without a socket, and the old socket's closing must not end that
    // newer subscription.
    const auto held = [&](const Subscriber &s) { return s.central == central && s.socket; };
    if (entry->subscribers.removeIf(held) > 0)
        changes.append(
            change(SubscriptionChange::Kind::unsubscribed, central, entry->characteristic));
    clampUnbound();
    return changes;
}

SubscriptionChanges Subscriptions::deviceGone(const BluezCentralRef &central, bool bonded,
                                              const QList<CharacteristicRef> &closedAsItLeft)
{
    SubscriptionChanges changes;
    // A second call for the same connection ends here, so nothing is reported or remembered twice.
    if (!central || !findConnection(central.get()))
        return changes;
    QList<CharacteristicRef> had;
    for (Entry &entry : m_entries) {
        const auto own = [&](const Subscriber &s) { return s.central == central; };
        if (entry.subscribers.removeIf(own) == 0)
            continue;
        had.append(entry.characteristic);
        changes.append(
            change(SubscriptionChange::Kind::unsubscribed, central, entry.characteristic));
    }
    std::erase_if(m_connections, [&](const Connection &c) { return c.central == central; });
    // These were already reported when socketClosed() ran, so they are only added to what is
    // remembered, without another change.
    for (const CharacteristicRef &closed : closedAsItLeft) {
        if (closed && !had.contains(closed))
            had.append(closed);
    }
    // connect() removes the record when the device returns, so each departure stores a fresh one.
    if (bonded && !had.isEmpty())
        m_kept.push_back({central->identifier(), had});
    // A StartNotify still waiting may have been this device's.
    clampUnbound();
    return changes;
}

void Subscriptions::bondRemoved(const QString &devicePath)
{
    std::erase_if(m_kept, [&](const Kept &kept) { return kept.devicePath == devicePath; });
}

void Subscriptions::withdrawn()
{
    // Owed echoes and waiting calls live in the entries and are forgotten with them.
    m_entries.clear();
    m_kept.clear();
}

void Subscriptions::adapterLost()
{
    withdrawn();
    m_connections.clear();
}

// ---- queries

bool Subscriptions::isSubscribed(const Central *central,
                                 const MutableCharacteristic *characteristic) const
{
    const Entry *entry = findEntry(characteristic);
    return central && entry
           && std::any_of(entry->subscribers.cbegin(), entry->subscribers.cend(),
                          [&](const Subscriber &s) { return s.central.get() == central; });
}

bool Subscriptions::hasSocket(const Central *central,
                              const MutableCharacteristic *characteristic) const
{
    const Entry *entry = findEntry(characteristic);
    return central && entry
           && std::any_of(
               entry->subscribers.cbegin(), entry->subscribers.cend(),
               [&](const Subscriber &s) { return s.central.get() == central && s.socket; });
}

QList<Subscriber> Subscriptions::subscribers(const MutableCharacteristic *characteristic) const
{
    const Entry *entry = findEntry(characteristic);
    return entry ? entry->subscribers : QList<Subscriber>();
}

bool Subscriptions::everSubscribed(const Central *central) const
{
    const Connection *connection = findConnection(central);
    return connection && connection->everSubscribed;
}

int Subscriptions::unbound(const MutableCharacteristic *characteristic) const
{
    const Entry *entry = findEntry(characteristic);
    return entry ? entry->unbound : 0;
}

int Subscriptions::unbound() const
{
    int total = 0;
    for (const Entry &entry : m_entries)
        total += entry.unbound;
    return total;
}

// An entry that was pruned and later created again moves to the end of this order.
QList<CharacteristicRef> Subscriptions::characteristics() const
{
    QList<CharacteristicRef> all;
    for (const Entry &entry : m_entries)
        all.append(entry.characteristic);
    return all;
}

// ---- helpers

Subscriptions::Entry &Subscriptions::entryFor(const CharacteristicRef &characteristic)
{
    if (Entry *entry = findEntry(characteristic.get()))
        return *entry;
    // Growing the vector may move every entry, so callers use the returned reference before asking
    // for another.
    m_entries.push_back({characteristic, {}, 0, 0, {}});
    return m_entries.back();
}

Subscriptions::Entry *Subscriptions::findEntry(const MutableCharacteristic *characteristic)
{
    const auto found = std::find_if(m_entries.begin(), m_entries.end(), [&](const Entry &e) {
        return e.characteristic.get() == characteristic;
    });
    return characteristic && found != m_entries.end() ? &*found : nullptr;
}

const Subscriptions::Entry *
Subscriptions::findEntry(const MutableCharacteristic *characteristic) const
{
    // The cast only shares the search; the non-const version modifies nothing and the result is
    // const again.
    return const_cast<Subscriptions *>(this)->findEntry(characteristic);
}

Subscriptions::Connection &Subscriptions::connect(const BluezCentralRef &central,
                                                  SubscriptionChanges &changes)
{
    if (Connection *known = findConnection(central.get()))
        return *known;
    m_connections.push_back({central});
    const auto kept = std::find_if(m_kept.begin(), m_kept.end(), [&](const Kept &k) {
        return k.devicePath == central->identifier();
    });
    if (kept != m_kept.end()) {
        // Copied because erasing the record destroys its list while the loop below still needs it.
        const QList<CharacteristicRef> had = kept->characteristics;
        m_kept.erase(kept);
        for (const CharacteristicRef &characteristic : had)
            subscribe(entryFor(characteristic), central, false, changes);
        // A restored subscriber can end the fallback to untouched devices. If two untouched phones
        // had two calls waiting and a third, bonded phone returns subscribed, no candidates remain
        // and the count falls from 2 to 0.
        clampUnbound();
    }
    // Found again: subscribe() may have grown m_entries, never m_connections.
    return *findConnection(central.get());
}

Subscriptions::Connection *Subscriptions::findConnection(const Central *central)
{
    const auto found =
        std::find_if(m_connections.begin(), m_connections.end(),
                     [&](const Connection &c) { return c.central.get() == central; });
    return central && found != m_connections.end() ? &*found : nullptr;
}

const Subscriptions::Connection *Subscriptions::findConnection(const Central *central) const
{
    return const_cast<Subscriptions *>(this)->findConnection(central);
}

// The connected devices a StartNotify on `entry` that named nobody may
// have come from, in the order they connected.
QList<BluezCentralRef> Subscriptions::candidates(const Entry &entry) const
{
    const auto subscribed = [&](const Connection &c) {
        return std::any_of(entry.subscribers.cbegin(), entry.subscribers.cend(),
                           [&](const Subscriber &s) { return s.central == c.central; });
    };
    // If A is touched and subscribed, B touched but not subscribed and C untouched, the result is
    // B alone.
    QList<BluezCentralRef> found;
    for (const Connection &connection : m_connections) {
        if (connection.touched && !subscribed(connection))
            found.append(connection.central);
    }
    // Nobody touched us yet and nobody is subscribed: a phone's first
    // subscription comes before its first write, and any connected device
    // may be it. With subscribers, a StartNotify may be one of them
    // returning unseen, so strangers stay out.
    if (found.isEmpty() && entry.subscribers.isEmpty()) {
        for (const Connection &connection : m_connections)
            found.append(connection.central);
    }
    return found;
}

void Subscriptions::subscribe(Entry &entry, const BluezCentralRef &central, bool socket,
                              SubscriptionChanges &changes)
{
    // A repeated subscription counts from now: its socket is the newest.
    entry.subscribers.removeIf([&](const Subscriber &s) { return s.central == central; });
    // Appending keeps the list ordered by latest subscription. A repeated one is reported as
    // subscribed again, with no unsubscribed change before it.
    entry.subscribers.append({central, socket});
    if (Connection *connection = findConnection(central.get())) {
        connection->touched = true;
        connection->everSubscribed = true;
    }
    changes.append(change(SubscriptionChange::Kind::subscribed, central, entry.characteristic));
}

void Subscriptions::clampUnbound()
{
    for (Entry &entry : m_entries)
        entry.unbound = std::min<int>(entry.unbound, int(candidates(entry).size()));
    prune();
}

void Subscriptions::prune()
{
    // An owed echo keeps an entry alive without subscribers; if it were dropped, the StartNotify
    // that follows would be taken for a new subscription and could bind another device.
    std::erase_if(m_entries, [](const Entry &entry) {
        return entry.subscribers.isEmpty() && entry.unbound == 0 && entry.owedEchoes == 0;
    });
}

}  // namespace velloro::bluez
