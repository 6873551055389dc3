#include "platform/bluez/notify_socket.h"

#include <QPointer>
#include <QSocketNotifier>
#include <QtGlobal>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace velloro::bluez {

namespace {

// Asked of the kernel, which doubles it for its own bookkeeping.
constexpr int sendBufferBytes = 16 * 1024;

bool validPiece(const QByteArray &piece)
{
    return !piece.isEmpty() && piece.size() <= NotifySocket::maximumPiece;
}

// The socket cannot take now but still works: wait for writability.
bool transient(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS || error == ENOMEM;
}

}  // namespace

NotifySocket::Pair NotifySocket::create(QObject *parent)
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
        return {};
    const int size = sendBufferBytes;
    if (::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0) {
        const int error = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        errno = error;
        return {};
    }
    Pair pair;
    pair.ours.reset(new NotifySocket(fds[0], parent));
    pair.theirs = fds[1];
    return pair;
}

NotifySocket::NotifySocket(int fd, QObject *parent)
    : QObject(parent), m_fd(fd),
      m_readNotifier(new QSocketNotifier(fd, QSocketNotifier::Read, this)),
      m_writeNotifier(new QSocketNotifier(fd, QSocketNotifier::Write, this))
{
    m_writeNotifier->setEnabled(false);
    connect(m_readNotifier, &QSocketNotifier::activated, this, &NotifySocket::readReady);
    connect(m_writeNotifier, &QSocketNotifier::activated, this, &NotifySocket::writeReady);
}

NotifySocket::~NotifySocket()
{
    release();
}

NotifySocket::Offer NotifySocket::offer(const QList<QByteArray> &pieces, bool keep)
{
    if (isClosed())
        return Offer::closed;
    if (!m_rest.isEmpty()) {
        m_refusalPending = true;
        return Offer::full;
    }
    QList<QByteArray> valid;
    valid.reserve(pieces.size());
    for (const QByteArray &piece : pieces) {
        Q_ASSERT_X(validPiece(piece), "NotifySocket::offer", "a piece must hold 1..512 bytes");
        if (validPiece(piece))
            valid.append(piece);
    }
    if (valid.isEmpty())
        return Offer::taken;

    const int first = sendPiece(valid.first());
    if (first != 0) {
        if (!transient(first)) {
            lost();
            return Offer::closed;
        }
        m_writeNotifier->setEnabled(true);
        if (keep) {
            m_rest = valid;
            return Offer::taken;
        }
        m_refusalPending = true;
        return Offer::full;
    }
    for (qsizetype i = 1; i < valid.size(); ++i) {
        const int error = sendPiece(valid.at(i));
        if (error == 0)
            continue;
        if (!transient(error)) {
            lost();
            return Offer::closed;
        }
        m_rest = valid.mid(i);
        m_writeNotifier->setEnabled(true);
        break;
    }
    return Offer::taken;
}

qsizetype NotifySocket::offerBatch(const QByteArray &bytes, qsizetype value, qsizetype piece)
{
    if (isClosed())
        return 0;
    if (!m_rest.isEmpty()) {
        m_refusalPending = true;
        return 0;
    }
    const qsizetype values = value > 0 ? (bytes.size() + value - 1) / value : 0;
    Q_ASSERT_X(value > 0 && piece >= 1 && piece <= maximumPiece, "NotifySocket::offerBatch",
               "a value must be positive and a piece 1..512 bytes");
    if (values == 0 || piece < 1 || piece > maximumPiece)
        return values;
    // Every message in order, each remembering the value it belongs to.
    std::vector<iovec> pieces;
    std::vector<qsizetype> valueOf;
    pieces.reserve(size_t(values));
    valueOf.reserve(size_t(values));
    char *const data = const_cast<char *>(bytes.constData());  // sendmmsg only reads it
    for (qsizetype v = 0; v < values; ++v) {
        const qsizetype end = std::min(bytes.size(), (v + 1) * value);
        for (qsizetype at = v * value; at < end; at += piece) {
            pieces.push_back({data + at, size_t(std::min(piece, end - at))});
            valueOf.push_back(v);
        }
    }
    std::vector<mmsghdr> messages(pieces.size());
    for (size_t i = 0; i < pieces.size(); ++i) {
        messages[i].msg_hdr.msg_iov = &pieces[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    size_t sent = 0;
    int error = 0;
    while (sent < messages.size()) {
        const unsigned int count = unsigned(std::min<size_t>(messages.size() - sent, UIO_MAXIOV));
        const int done =
            ::sendmmsg(m_fd, messages.data() + sent, count, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (done < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            break;
        }
        sent += size_t(done);
    }
    if (sent == messages.size())
        return values;
    if (error != 0 && !transient(error)) {
        lost();
        return 0;
    }
    // The first value not taken is refused: writable() answers it.
    m_writeNotifier->setEnabled(true);
    m_refusalPending = true;
    if (sent == 0)
        return 0;
    // The value whose first piece went is taken: its rest goes out first.
    const qsizetype partial = valueOf[sent - 1];
    for (size_t i = sent; i < messages.size() && valueOf[i] == partial; ++i)
        m_rest.append(QByteArray(static_cast<const char *>(pieces[i].iov_base),
                                 qsizetype(pieces[i].iov_len)));
    return partial + 1;
}

void NotifySocket::close()
{
    m_closedOwed = false;
    release();
}

int NotifySocket::sendPiece(const QByteArray &piece)
{
    for (;;) {
        const ssize_t sent = ::send(m_fd, piece.constData(), static_cast<size_t>(piece.size()),
                                    MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent >= 0)
            return 0;  // a SEQPACKET message goes whole or not at all
        if (errno != EINTR)
            return errno;
    }
}

void NotifySocket::readReady()
{
    peerAlive();
}

bool NotifySocket::peerOpen()
{
    return !isClosed() && peerAlive();
}

bool NotifySocket::peerAlive()
{
    // bluetoothd writes nothing we need (confirmations of indications at
    // most); reading only tells us when its end goes.
    char buffer[maximumPiece];
    for (;;) {
        const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0)
            continue;
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        lost();
        return false;
    }
}

void NotifySocket::writeReady()
{
    // A closed peer also makes the socket writable; whichever notifier runs
    // first, a refusal is then answered by closed(true), not writable().
    if (!peerAlive())
        return;
    while (!m_rest.isEmpty()) {
        const int error = sendPiece(m_rest.first());
        if (error == 0) {
            m_rest.removeFirst();
            continue;
        }
        if (!transient(error))
            lost();
        return;  // still full: the notifier stays armed
    }
    if (m_refusalPending) {
        m_refusalPending = false;
        // The notifier stays armed while the slot runs: one that offers
        // again and fills the socket would only arm it anew, and every
        // change of what the event loop watches costs it a wake-up.
        const QPointer<NotifySocket> alive(this);
        emit writable();  // the slot may offer again or destroy us
        if (!alive || isClosed() || m_refusalPending || keepsRest())
            return;
    }
    m_writeNotifier->setEnabled(false);
}

void NotifySocket::lost()
{
    const bool refusalPending = m_refusalPending;
    release();
    m_closedOwed = true;
    // Queued so that no signal comes from inside offer(), and so a close()
    // or our destruction before the event loop gets there cancels it.
    QMetaObject::invokeMethod(
        this,
        [this, refusalPending] {
            if (!m_closedOwed)
                return;
            m_closedOwed = false;
            emit closed(refusalPending);
        },
        Qt::QueuedConnection);
}

void NotifySocket::release()
{
    if (m_fd < 0)
        return;
    // The notifiers stop watching before the descriptor goes; they are
    // deleted later, as this may run inside one of their own signals.
    for (QSocketNotifier *notifier : {m_readNotifier, m_writeNotifier}) {
        notifier->setEnabled(false);
        notifier->deleteLater();
    }
    m_readNotifier = nullptr;
    m_writeNotifier = nullptr;
    ::close(m_fd);
    m_fd = -1;
    m_rest.clear();
    m_refusalPending = false;
}

}  // namespace velloro::bluez
