/*
 * Keeps one Cell per device and characteristic and turns each move into or out of the subscribed
 * states into a change for the caller. Such reports are made in set(); the places that assign ccc
 * directly do so where nothing is to be reported. Replies to AcquireNotify queue in m_answers by
 * serial, and a cell's `answer` names its latest one: acquired() adds them, startNotify() marks
 * them paid, answersRead() judges and drops them. A cell with a null central belongs to a bonded
 * device that is away, which connected() finds again by its path.
 */
#include "platform/bluez/subscriptions.h"

#include <algorithm>

namespace velloro::bluez {

// ---- what bluetoothd and the centrals do

SubscriptionChanges Subscriptions::connected(const BluezCentralRef &central)
{
    SubscriptionChanges changes;
    if (!central || findConnection(central.get()))
        return changes;
    m_connections.push_back({central});
    // Adopts the cells kept for this path by deviceGone(). One that is unknown gets its central
    // back without a report, so listeners() includes it while subscribers() does not.
    for (Cell &cell : m_cells) {
        if (cell.central || cell.devicePath != central->identifier())
            continue;
        cell.central = central;
        ++m_version;
        // On without a socket: a signal reaches it from now on.
        if (cell.ccc == Ccc::withoutSocket) {
            // set() reports only a change between unsubscribed and subscribed, and the cell
            // already says withoutSocket from before. Going through off makes the return count as
            // a new subscription.
            cell.ccc = Ccc::off;
            cell.since = ++m_since;
            set(cell, Ccc::withoutSocket, changes);
        }
    }
    return changes;
}

SubscriptionChanges Subscriptions::written(const BluezCentralRef &central)
{
    SubscriptionChanges changes;
    if (!central || !findConnection(central.get()))
        return changes;
    for (Cell &cell : m_cells) {
        if (cell.central == central && cell.ccc == Ccc::unknown) {
            // The cell was reported unsubscribed when it became unknown, so the device now
            // subscribes afresh and moves to the end of the order.
            cell.since = ++m_since;
            set(cell, Ccc::withoutSocket, changes);
        }
    }
    return changes;
}

SubscriptionChanges Subscriptions::acquired(const BluezCentralRef &central,
                                            const CharacteristicRef &characteristic,
                                            bool withSocket)
{
    SubscriptionChanges changes;
    if (!central || !characteristic || !findConnection(central.get()))
        return changes;
    Cell *cell = cellOf(central.get(), characteristic.get());
    if (!cell) {
        m_cells.push_back({central->identifier(), central, characteristic});
        // Taken after push_back, which may move the cells. Nothing below adds or removes one, so
        // the pointer holds to the end.
        cell = &m_cells.back();
    }
    // bluetoothd asks only for a device it holds no socket of ours for:
    // whatever was reported before has ended unseen.
    if (reported(cell->ccc))
        set(*cell, Ccc::off, changes);
    // For a pair already subscribed, the result is two changes, unsubscribed then subscribed. From
    // unknown it is only subscribed, since the end was reported earlier.
    cell->since = ++m_since;
    cell->answer = ++m_answerSerial;
    cell->closedEarly = false;
    set(*cell, withSocket ? Ccc::withSocket : Ccc::withoutSocket, changes);
    m_answers.push_back({m_answerSerial, central, characteristic, withSocket});
    return changes;
}

Subscriptions::StartNotify Subscriptions::startNotify(const CharacteristicRef &characteristic)
{
    StartNotify outcome;
    // Say a refusal to A has serial 4 and a socket for B serial 5, both on this characteristic and
    // unpaid. The first StartNotify pays 4 and is an echo, the second pays 5 and is unadopted with
    // B as central, and a third is unasked.
    const auto oldest = std::find_if(m_answers.begin(), m_answers.end(), [&](const Answer &a) {
        return !a.paid && a.characteristic == characteristic;
    });
    if (!characteristic || oldest == m_answers.end())
        return outcome;
    // Only marked here; the entry stays queued until answersRead(), and the mark keeps the next
    // StartNotify from matching it again.
    oldest->paid = true;
    ++m_version;
    if (!oldest->socket) {
        outcome.kind = Start::echo;
        return outcome;
    }
    outcome.kind = Start::unadopted;
    Cell *cell = cellOf(oldest->central.get(), characteristic.get());
    // The serials differ if the pair was answered again after this reply. The newer answer then
    // decides the cell, and the outcome names no central.
    if (cell && cell->answer == oldest->serial) {
        // Still subscribed, now without a socket; nothing to report.
        cell->ccc = Ccc::withoutSocket;
        // An end noted by socketClosed() is settled by this: the socket was not taken, so its end
        // says nothing about the subscription.
        cell->closedEarly = false;
        outcome.central = oldest->central;
    }
    return outcome;
}

SubscriptionChanges Subscriptions::answersRead(std::uint64_t serial)
{
    SubscriptionChanges changes;
    for (const Answer &answer : m_answers) {
        // Serials only rise along the queue, so the first one beyond the limit ends the walk.
        if (answer.serial > serial)
            break;
        // Counted even if no cell changes, because socketUnread() can give a different result once
        // the answer is dropped.
        ++m_version;
        Cell *cell = cellOf(answer.central.get(), answer.characteristic.get());
        if (!cell || cell->answer != answer.serial)
            continue;
        // A socket taken that ended before we knew: that end stands now.
        if (answer.socket && !answer.paid && cell->closedEarly && cell->ccc == Ccc::withSocket)
            set(*cell, Ccc::unknown, changes);
        cell->closedEarly = false;
    }
    // Dropped only after the loop, which needs the entries to judge their cells.
    std::erase_if(m_answers, [&](const Answer &answer) { return answer.serial <= serial; });
    prune();
    return changes;
}

SubscriptionChanges Subscriptions::stopNotify(const CharacteristicRef &characteristic)
{
    SubscriptionChanges changes;
    if (!characteristic)
        return changes;
    for (Cell &cell : m_cells) {
        // A refusal still unread was not counted by bluetoothd, so this StopNotify does not speak
        // for that device.
        if (cell.characteristic != characteristic || unread(cell))
            continue;
        if (cell.ccc == Ccc::withoutSocket || cell.ccc == Ccc::unknown)
            set(cell, Ccc::off, changes);
    }
    // Off cells are removed after the loop, since erasing during it would invalidate the
    // iteration. Cells of devices that are away turned off without a report, as set() needs a
    // central for one.
    prune();
    return changes;
}

SubscriptionChanges Subscriptions::socketClosed(const BluezCentralRef &central,
                                                const CharacteristicRef &characteristic)
{
    SubscriptionChanges changes;
    Cell *cell = cellOf(central.get(), characteristic.get());
    if (!cell || cell->ccc != Ccc::withSocket)
        return changes;
    // True while the cell's latest reply is still queued without a StartNotify. Until that is
    // settled the cell stays withSocket and counts as subscribed, with closedEarly holding the
    // news.
    const bool answerUnread =
        std::any_of(m_answers.cbegin(), m_answers.cend(),
                    [&](const Answer &a) { return a.serial == cell->answer && !a.paid; });
    if (answerUnread) {
        cell->closedEarly = true;  // judged at answersRead or startNotify
        ++m_version;
        return changes;
    }
    set(*cell, Ccc::unknown, changes);
    return changes;
}

SubscriptionChanges Subscriptions::deviceGone(const BluezCentralRef &central, bool bonded)
{
    SubscriptionChanges changes;
    if (!central || !findConnection(central.get()))
        return changes;
    for (Cell &cell : m_cells) {
        if (cell.central != central)
            continue;
        // Remembered because set() below overwrites it, and what a bonded device keeps depends on
        // it: withoutSocket stays, while withSocket and unknown both become unknown.
        const Ccc was = cell.ccc;
        set(cell, Ccc::off, changes);
        // Cleared after set(), which reports nothing for a cell without a central. The device's
        // replies stay in m_answers, so a StartNotify still matches the oldest unpaid one and is
        // not credited to another device.
        cell.central = nullptr;
        // bluetoothd keeps a bonded device's CCC. Only a refusal's echo
        // proves it on; a socket's end never does.
        if (bonded && was != Ccc::off)
            cell.ccc = was == Ccc::withoutSocket ? Ccc::withoutSocket : Ccc::unknown;
    }
    // Its end is a change too: a value that waited for its return may go.
    std::erase_if(m_connections, [&](const Connection &c) { return c.central == central; });
    ++m_version;
    prune();
    return changes;
}

void Subscriptions::bondRemoved(const QString &devicePath)
{
    // Touches only cells of a device that is away. Those of a connected one stay until
    // deviceGone() is told whether it is bonded.
    const auto away = [&](const Cell &cell) {
        return !cell.central && cell.devicePath == devicePath;
    };
    if (std::erase_if(m_cells, away) > 0)
        ++m_version;
}

void Subscriptions::withdrawn()
{
    // m_answerSerial keeps counting, so an answersRead() for a serial from before this cannot drop
    // a reply made later.
    m_cells.clear();
    m_answers.clear();
    ++m_version;
}

void Subscriptions::adapterLost()
{
    withdrawn();
    m_connections.clear();
}

// ---- queries

Ccc Subscriptions::cccOf(const Central *central, const MutableCharacteristic *characteristic) const
{
    const Cell *cell = cellOf(central, characteristic);
    // A device that is away is off here too, whatever its kept cell says, because cellOf() does
    // not match cells without a central.
    return cell ? cell->ccc : Ccc::off;
}

bool Subscriptions::isSubscribed(const Central *central,
                                 const MutableCharacteristic *characteristic) const
{
    return reported(cccOf(central, characteristic));
}

bool Subscriptions::hasSocket(const Central *central,
                              const MutableCharacteristic *characteristic) const
{
    return cccOf(central, characteristic) == Ccc::withSocket;
}

QList<Subscriber> Subscriptions::subscribers(const MutableCharacteristic *characteristic) const
{
    QList<Subscriber> found;
    // Relies on listeners() for the order and leaves out unknown devices, which were already
    // reported unsubscribed.
    for (const Listener &listener : listeners(characteristic)) {
        if (reported(listener.ccc))
            found.append({listener.central, listener.ccc == Ccc::withSocket});
    }
    return found;
}

QList<Listener> Subscriptions::listeners(const MutableCharacteristic *characteristic) const
{
    std::vector<const Cell *> on;
    for (const Cell &cell : m_cells) {
        if (cell.central && cell.characteristic.get() == characteristic && cell.ccc != Ccc::off)
            on.push_back(&cell);
    }
    // m_cells keeps first-seen order while `since` is renewed by a new subscription. If A has 1
    // and B has 2, and A is acquired again, A gets 3 and the order becomes B, A.
    std::sort(on.begin(), on.end(), [](const Cell *a, const Cell *b) { return a->since < b->since; });
    QList<Listener> found;
    for (const Cell *cell : on)
        found.append({cell->central, cell->ccc});
    return found;
}

bool Subscriptions::socketEnded(const Central *central,
                                const MutableCharacteristic *characteristic) const
{
    const Cell *cell = cellOf(central, characteristic);
    return cell && cell->ccc == Ccc::withSocket && cell->closedEarly;
}

bool Subscriptions::socketUnread(const Central *central,
                                 const MutableCharacteristic *characteristic) const
{
    const Cell *cell = cellOf(central, characteristic);
    return cell && std::any_of(m_answers.cbegin(), m_answers.cend(), [&](const Answer &a) {
               return a.serial == cell->answer && a.socket && !a.paid;
           });
}

bool Subscriptions::everSubscribed(const Central *central) const
{
    const Connection *connection = findConnection(central);
    return connection && connection->everSubscribed;
}

// ---- helpers

Subscriptions::Cell *Subscriptions::cellOf(const Central *central,
                                           const MutableCharacteristic *characteristic)
{
    const auto found = std::find_if(m_cells.begin(), m_cells.end(), [&](const Cell &cell) {
        return cell.central.get() == central && cell.characteristic.get() == characteristic;
    });
    // The check on `central` matters: cells of devices that are away hold null, so a null argument
    // would match one of them.
    return central && characteristic && found != m_cells.end() ? &*found : nullptr;
}

const Subscriptions::Cell *
Subscriptions::cellOf(const Central *central, const MutableCharacteristic *characteristic) const
{
    return const_cast<Subscriptions *>(this)->cellOf(central, characteristic);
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

void Subscriptions::set(Cell &cell, Ccc ccc, SubscriptionChanges &changes)
{
    const bool before = reported(cell.ccc);
    cell.ccc = ccc;
    // Raised even when nothing is reported, as for withSocket to withoutSocket, so that a caller
    // waiting on version() notices the change.
    ++m_version;
    // Both subscribed states count as one here. From unknown to withoutSocket reports subscribed,
    // from unknown to off reports nothing.
    if (before == reported(ccc) || !cell.central)
        return;
    if (reported(ccc)) {
        if (Connection *connection = findConnection(cell.central.get()))
            connection->everSubscribed = true;
    }
    changes.append({reported(ccc) ? SubscriptionChange::Kind::subscribed
                                  : SubscriptionChange::Kind::unsubscribed,
                    cell.central, cell.characteristic});
}

bool Subscriptions::unread(const Cell &cell) const
{
    // Looks at the cell's latest reply only, and only at refusals; an unread socket does not
    // count.
    return std::any_of(m_answers.cbegin(), m_answers.cend(), [&](const Answer &a) {
        return a.serial == cell.answer && !a.socket && !a.paid;
    });
}

void Subscriptions::prune()
{
    // Removes cells, so pointers and references to them must not be used after the call.
    std::erase_if(m_cells, [](const Cell &cell) { return cell.ccc == Ccc::off; });
}

}  // namespace velloro::bluez
