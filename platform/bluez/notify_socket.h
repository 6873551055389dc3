#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>

#include <memory>

class QSocketNotifier;

namespace velloro::bluez {

// Our end of one notification socket handed to bluetoothd for one
// subscribed connection: each message written here becomes one notification
// to that connection's device, one value per message.
//
// Why the socket is what it is:
// - SOCK_SEQPACKET keeps each value's boundaries; bluetoothd reads one
//   message (at most 512 bytes) per wake-up and sends it as one value.
// - SO_SNDBUF of 16 KiB (the kernel doubles it, and charges each unread
//   message its whole buffer, some 1.3 KiB for a 512-byte value) bounds what
//   waits for bluetoothd to a few dozen values per phone (on kernel 6.18, 26
//   of 512 bytes or 43 of 20 bytes). A full socket is therefore a prompt
//   refusal rather than a reply piling up unseen; it means bluetoothd has
//   not read them yet, as it queues what it read for the radio without
//   limit. Writability returns once about a quarter is left unread.
// - Both ends are non-blocking (SOCK_NONBLOCK applies to the pair):
//   bluetoothd writes confirmation bytes to its end from its main loop and
//   must never block there, so its end has to stay non-blocking once handed
//   over.
// - An empty message is never written: bluetoothd stops reading a socket for
//   good after one.
//
// Main thread only (the thread that called create()); nothing here is
// shared with other threads, so the fields are plain. A receiver may destroy
// the socket from either signal's slot.
class NotifySocket : public QObject {
    Q_OBJECT
public:
    // The largest value one message may carry: bluetoothd reads 512 bytes.
    static constexpr int maximumPiece = 512;

    // `theirs` is for bluetoothd: the caller closes it after handing it over
    // (QDBusUnixFileDescriptor keeps a duplicate of its own), or at once if
    // the hand-over fails.
    struct Pair {
        std::unique_ptr<NotifySocket> ours;
        int theirs = -1;
    };

    // A connected SEQPACKET pair, non-blocking and close-on-exec, with our
    // end's send buffer at 16 KiB. On failure `ours` is null, `theirs` is -1,
    // and errno tells why. A parent given here deletes the socket with it, so
    // the caller must then release() the pointer or outlive that parent.
    static Pair create(QObject *parent = nullptr);

    ~NotifySocket() override;  // closes without a signal

    enum class Offer {
        taken,  // every piece will reach bluetoothd, in order, one message each
        full,  // nothing was taken; writable() or closed(true) follows
        closed,  // the socket is closed; nothing of this offer will arrive
    };

    // Offers one value's pieces, one message each, all or none. Each piece
    // must hold 1..512 bytes; anything else is the caller's error (asserted
    // in debug builds) and never written: an empty piece is skipped, a longer
    // one dropped whole. When the socket takes the first piece but not the
    // rest, the rest is kept and sent, in order, before anything offered
    // later; until it has gone out every offer is `full`. With `keep`, a
    // socket that takes nothing now keeps the whole value that way instead
    // of refusing it (for a value other sockets took: it must reach all or
    // none); a socket already keeping a rest is `full` all the same. Nothing
    // is emitted from inside this call; a send that finds bluetoothd gone
    // closes the socket, returns `closed` and emits closed() from the event
    // loop.
    Offer offer(const QList<QByteArray> &pieces, bool keep = false);

    // Offers `bytes` as consecutive values of `value` bytes (the last may be
    // shorter), each as pieces of at most `piece` bytes, in as few system
    // calls as the kernel allows (sendmmsg): exactly as one offer() per value
    // in order would, stopping at the first it refuses. The messages point
    // into `bytes`; nothing is copied unless a value's rest is kept. Returns
    // how many values were taken (a value whose first piece went is taken,
    // its rest kept); 0 is a refusal like offer()'s `full` or `closed`
    // (isClosed() tells which). `value` must be positive and `piece` 1..512;
    // anything else is the caller's error (asserted in debug builds), and
    // then nothing is written and every value counts as taken.
    qsizetype offerBatch(const QByteArray &bytes, qsizetype value, qsizetype piece);

    // A taken value's rest waits to go out: every offer is `full` until then.
    bool keepsRest() const { return !m_rest.isEmpty(); }

    bool isClosed() const { return m_fd < 0; }

    // Whether bluetoothd's end is still open, asked of the kernel now
    // (also while its message still travels, unread, over the bus). A
    // closed one is handled as the read notifier would: our end closes and
    // closed() follows from the event loop.
    bool peerOpen();

    // Closes our end without any signal, also dropping a closed() already
    // owed and whatever was kept of a partly taken offer. A refusal still
    // waiting for writable() is then the caller's to answer.
    void close();

signals:
    // The socket can take again after an offer returned `full`: emitted once
    // for all `full`s since the last writable(), from the event loop, after
    // any kept rest has gone out. Never emitted once the socket is closed.
    void writable();

    // bluetoothd closed or shut down its end (the device unsubscribed or
    // left, or bluetoothd went): emitted once, from the event loop, after our
    // end is closed. `refusalPending`: an offer returned `full` and no
    // writable() followed; that refusal is answered by this signal instead.
    // An end that merely stops reading (shut down for reading only, which
    // bluetoothd does not do) is noticed at the next send.
    void closed(bool refusalPending);

private:
    NotifySocket(int fd, QObject *parent);

    // Sends one message; returns 0, or the errno of a failed send.
    int sendPiece(const QByteArray &piece);
    void readReady();
    // Reads and drops what bluetoothd wrote; false (and closed) if its end went.
    bool peerAlive();
    void writeReady();
    // The peer is gone: closes our end and emits closed() from the event loop.
    void lost();
    void release();

    int m_fd = -1;
    QSocketNotifier *m_readNotifier = nullptr;  // enabled while open
    // Enabled while full, while a rest is kept, and while writable() runs.
    QSocketNotifier *m_writeNotifier = nullptr;
    QList<QByteArray> m_rest;  // unsent pieces of a taken offer, in order
    bool m_refusalPending = false;  // `full` returned, writable() not yet emitted
    bool m_closedOwed = false;  // closed() posted and not yet emitted
};

}  // namespace velloro::bluez
