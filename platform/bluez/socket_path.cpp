/*
 * Keeps our end of a socket pair per subscribed central and characteristic, and sends values
 * through it with one accept-or-refuse result for the caller. open() registers a Held entry;
 * offer() and offerPieces() look entries up by object identity and mark those that refuse. The
 * sockets' writable and closed signals come back through onWritable() and onClosed(), which turn
 * that mark into refusalAnswered(). Code that removes an entry must therefore settle the answer it
 * owed. Pointers from find() point into m_sockets and last only until the vector grows or shrinks.
 */
#include "platform/bluez/socket_path.h"

#include <QMetaObject>

#include <algorithm>

namespace velloro::bluez {

int SocketPath::open(const std::shared_ptr<BluezCentral> &central,
                     const CharacteristicRef &characteristic)
{
    // A new subscription of the pair: the old socket carries nothing more.
    close(central.get(), characteristic.get());
    // If the old socket still owed an answer, close() has queued refusalAnswered(false) for it, so
    // replacing the socket loses no refusal.
    NotifySocket::Pair pair = NotifySocket::create();
    if (!pair.ours)
        return -1;
    // Taken before the move into m_sockets below. The socket object stays put when the vector
    // reallocates, so the handlers capture its address and look the Held up anew; a socket no
    // longer held is simply not found.
    NotifySocket *socket = pair.ours.get();
    connect(socket, &NotifySocket::writable, this, [this, socket] { onWritable(socket); });
    connect(socket, &NotifySocket::closed, this,
            [this, socket](bool refusalPending) { onClosed(socket, refusalPending); });
    m_sockets.push_back({std::move(pair.ours), central, characteristic});
    return pair.theirs;
}

bool SocketPath::holds(const Central *central, const MutableCharacteristic *characteristic) const
{
    return find(central, characteristic) != nullptr;
}

bool SocketPath::peerOpen(const Central *central, const MutableCharacteristic *characteristic)
{
    Held *held = find(central, characteristic);
    return held && held->socket->peerOpen();
}

void SocketPath::close(const Central *central, const MutableCharacteristic *characteristic)
{
    closeWhere([&](const Held &held) {
        return held.central.get() == central && held.characteristic.get() == characteristic;
    });
}

void SocketPath::closeAll(const Central *central)
{
    closeWhere([&](const Held &held) { return held.central.get() == central; });
}

void SocketPath::closeAll()
{
    closeWhere([](const Held &) { return true; });
}

bool SocketPath::offer(const Targets &targets, const CharacteristicRef &characteristic,
                       const Bytes &value)
{
    std::vector<Held *> sockets;
    for (const auto &target : targets) {
        if (Held *held = find(target.get(), characteristic.get()))
            sockets.push_back(held);
    }
    // One still sending a value taken earlier takes nothing more: all or
    // none of them take this one.
    for (Held *held : sockets) {
        // Checked for the whole list before any value is written, so a refusal here leaves nothing
        // sent to sockets earlier in the list.
        if (held->socket->keepsRest()) {
            held->socket->offer({});  // notes the refusal its writable() answers
            held->refused = true;
            return false;
        }
    }
    // Say A takes the value, B is full and C is closed: the result is true, and B is offered the
    // value again with the keep flag set. Had A been full as well, nothing would be taken or kept
    // and the result would be false.
    std::vector<Held *> full;
    bool taken = false;
    for (Held *held : sockets) {
        switch (held->socket->offer(piecesFor(*held, value))) {
        case NotifySocket::Offer::taken:
            taken = true;
            break;
        case NotifySocket::Offer::full:
            held->refused = true;  // writable() or closed(true) answers it
            full.push_back(held);
            break;
        case NotifySocket::Offer::closed:
            // Its closing, a subscription change, answers the refusal.
            held->refused = true;
            break;
        }
    }
    if (taken) {
        // Taken by one, the value must reach all: the full ones keep it.
        for (Held *held : full)
            held->socket->offer(piecesFor(*held, value), true);
    }
    return taken;
}

qsizetype SocketPath::offerPieces(const std::shared_ptr<BluezCentral> &target,
                                  const CharacteristicRef &characteristic, const Bytes &bytes,
                                  qsizetype piece)
{
    Held *held = find(target.get(), characteristic.get());
    if (!held || piece <= 0)
        return 0;
    // Rounds up to count a short last piece: 1000 bytes in pieces of 300 give 1299 / 300 = 4
    // values.
    const qsizetype values = (bytes.size() + piece - 1) / piece;
    const qsizetype taken = held->socket->offerBatch(bytes, piece, messageLimit(held->central));
    if (taken < values)
        held->refused = true;
    // With all 4 values taken, 4 * 300 would overstate the 1000 bytes, so the size itself is
    // returned; with 2 taken the caller continues at byte 600.
    return taken == values ? bytes.size() : taken * piece;
}

void SocketPath::refusalsAnswered()
{
    // With the marks cleared, a later onWritable() stays silent for these sockets. An answer
    // already queued by answerLater() is still delivered.
    for (Held &held : m_sockets)
        held.refused = false;
}

SocketPath::Held *SocketPath::find(const Central *central,
                                   const MutableCharacteristic *characteristic)
{
    const auto found = std::find_if(m_sockets.begin(), m_sockets.end(), [&](const Held &held) {
        return held.central.get() == central && held.characteristic.get() == characteristic;
    });
    return found == m_sockets.end() ? nullptr : &*found;
}

const SocketPath::Held *SocketPath::find(const Central *central,
                                         const MutableCharacteristic *characteristic) const
{
    return const_cast<SocketPath *>(this)->find(central, characteristic);
}

SocketPath::Held *SocketPath::find(const NotifySocket *socket)
{
    const auto found = std::find_if(m_sockets.begin(), m_sockets.end(),
                                    [&](const Held &held) { return held.socket.get() == socket; });
    return found == m_sockets.end() ? nullptr : &*found;
}

qsizetype SocketPath::messageLimit(const std::shared_ptr<BluezCentral> &central)
{
    // bluetoothd reads at most 512 bytes a message and cuts each value to
    // the device's MTU silently: longer values go as consecutive pieces.
    return std::clamp<qsizetype>(central->maximumUpdateValueLength(), 1,
                                 NotifySocket::maximumPiece);
}

QList<QByteArray> SocketPath::piecesFor(const Held &held, const Bytes &value)
{
    // The clamp makes this at least 1, so the loop below moves forward on each pass. With a limit
    // of 500, a value of 1200 bytes goes out as 500, 500 and 200.
    const qsizetype limit = messageLimit(held.central);
    QList<QByteArray> pieces;
    for (qsizetype offset = 0; offset < value.size(); offset += limit)
        pieces.append(value.mid(offset, limit));
    return pieces;
}

void SocketPath::onWritable(NotifySocket *socket)
{
    Held *held = find(socket);
    // A socket can report room when nobody was refused since the last answer; that is not passed
    // on.
    if (!held || !held->refused)
        return;
    // Cleared before the signal: the receiver may offer again at once and set the mark anew, or
    // close this socket, after which `held` no longer points to a valid entry.
    held->refused = false;
    emit refusalAnswered(true);
}

void SocketPath::onClosed(NotifySocket *socket, bool refusalPending)
{
    Held *held = find(socket);
    if (!held)
        return;
    // Copied because the erase below destroys the entry, and the signals still need both. The
    // entry goes first so that a receiver of closed() already sees holds() as false for this
    // socket.
    const auto central = held->central;
    const auto characteristic = held->characteristic;
    const bool owed = refusalPending || held->refused;
    std::erase_if(m_sockets, [&](const Held &h) { return h.socket.get() == socket; });
    emit closed(central, characteristic);
    if (owed)
        emit refusalAnswered(false);
}

void SocketPath::closeWhere(const std::function<bool(const Held &)> &which)
{
    // Several sockets closed in one call share a single answer, however many of them had refused.
    bool owed = false;
    for (auto it = m_sockets.begin(); it != m_sockets.end();) {
        if (!which(*it)) {
            ++it;
            continue;
        }
        owed = owed || it->refused;
        it->socket->close();
        it = m_sockets.erase(it);
    }
    if (owed)
        answerLater();
}

void SocketPath::answerLater()
{
    // Queued, so the signal arrives after the closing call has returned to its caller. With `this`
    // as the context object, Qt drops the call if the object is destroyed first.
    QMetaObject::invokeMethod(
        this, [this] { emit refusalAnswered(false); }, Qt::QueuedConnection);
}

}  // namespace velloro::bluez
