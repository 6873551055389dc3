#pragma once

// The notification sockets handed to bluetoothd, one per subscribed
// connection and characteristic, and what values they take: the socket
// path of the layer's notifications.
//
// Each value goes to its central's own socket, cut to that central's
// maximumUpdateValueLength (never over the 512 bytes bluetoothd reads in
// one message). A value for several centrals reaches all of them or none:
// refused only when no socket takes it, and then with nothing taken; a
// socket that is full while another took the value keeps it whole and
// sends it before anything later (at most that one value), refusing until
// then. A refusal is answered by refusalAnswered(), once the refusing
// socket can take again or has closed.
//
// Who calls: the notifier, on the main thread. The signals are emitted from
// the event loop, never from inside a call here, and the receiver may call
// anything from them. Fields are plain, main thread only.

#include <QList>
#include <QObject>

#include <memory>
#include <vector>

#include "peripheral/peripheral_manager.h"
#include "platform/bluez/bluez_central.h"
#include "platform/bluez/notify_socket.h"

namespace velloro::bluez {

class SocketPath : public QObject {
    Q_OBJECT
public:
    using Targets = QList<std::shared_ptr<BluezCentral>>;

    // A new socket for `central` on `characteristic` (closing, unreported,
    // one the pair held before); returns bluetoothd's end, for the caller
    // to hand over and close, or -1 on failure (errno tells why).
    int open(const std::shared_ptr<BluezCentral> &central,
             const CharacteristicRef &characteristic);

    bool holds(const Central *central, const MutableCharacteristic *characteristic) const;
    // Whether the pair's socket has an other end still open: bluetoothd
    // holds it, or has still to read it from our answer.
    bool peerOpen(const Central *central, const MutableCharacteristic *characteristic);

    // Closes sockets without reporting them closed; a refusal one owed is
    // answered all the same.
    void close(const Central *central, const MutableCharacteristic *characteristic);
    void closeAll(const Central *central);
    void closeAll();

    // One value for each of `targets` (each holding a socket on
    // `characteristic`): true if taken, false if refused.
    bool offer(const Targets &targets, const CharacteristicRef &characteristic,
               const Bytes &value);
    // Consecutive values of `piece` bytes (the last may be shorter) for
    // `target` alone, in as few system calls as the kernel allows; returns
    // the bytes taken, a multiple of `piece` unless all were.
    qsizetype offerPieces(const std::shared_ptr<BluezCentral> &target,
                          const CharacteristicRef &characteristic, const Bytes &bytes,
                          qsizetype piece);

    // A ready callback is being delivered: it answers every refusal so far.
    void refusalsAnswered();

signals:
    // bluetoothd closed the pair's socket (the device unsubscribed or left,
    // another device left, or bluetoothd could not use it).
    void closed(const std::shared_ptr<velloro::bluez::BluezCentral> &central,
                const velloro::CharacteristicRef &characteristic);
    // A socket that refused can take again (`writable`, emitted as soon as
    // it can), or has closed (emitted later, after any closed()).
    void refusalAnswered(bool writable);

private:
    // One socket handed out, and whether it refused since it last had room.
    struct Held {
        std::unique_ptr<NotifySocket> socket;
        std::shared_ptr<BluezCentral> central;
        CharacteristicRef characteristic;
        bool refused = false;
    };

    Held *find(const Central *central, const MutableCharacteristic *characteristic);
    const Held *find(const Central *central,
                     const MutableCharacteristic *characteristic) const;
    Held *find(const NotifySocket *socket);
    // The most one message to `central` may carry.
    static qsizetype messageLimit(const std::shared_ptr<BluezCentral> &central);
    // The value as the messages it goes out in to `held`'s central.
    static QList<QByteArray> piecesFor(const Held &held, const Bytes &value);
    void onWritable(NotifySocket *socket);
    void onClosed(NotifySocket *socket, bool refusalPending);
    void closeWhere(const std::function<bool(const Held &)> &which);
    void answerLater();

    std::vector<Held> m_sockets;  // a handful: one per subscribed connection
};

}  // namespace velloro::bluez
