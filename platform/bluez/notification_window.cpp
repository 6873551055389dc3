/*
 * Bounds the messages sent to a peer but not yet confirmed, using D-Bus Pings as barriers: a
 * Ping's answer confirms every message counted before it. tryAcquire reserves nothing, so callers
 * report each message through sent afterwards. A refusal leaves one drained signal owed, which
 * confirm or reset pays.
 */
#include "platform/bluez/notification_window.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QMetaObject>

#include "platform/bluez/dbus_names.h"

namespace velloro::bluez {

NotificationWindow::NotificationWindow(QDBusConnection bus, int capacity, int barrierEvery,
                                       QObject *parent)
    : QObject(parent), m_bus(std::move(bus)), m_capacity(capacity), m_barrierEvery(barrierEvery)
{
}

bool NotificationWindow::tryAcquire(int count)
{
    // With nothing outstanding even a count above the capacity passes, since no later answer could
    // make room for it.
    if (unconfirmed() + count <= m_capacity || unconfirmed() == 0)
        return true;
    m_drainOwed = true;
    // Messages since the last barrier may be too few to have triggered one; without this Ping, no
    // answer would cover them.
    if (m_barrierMark < m_sentCount)
        sendBarrier();
    return false;
}

void NotificationWindow::sent(const QString &to)
{
    m_peer = to;
    ++m_sentCount;
    if (m_sentCount - m_barrierMark >= static_cast<std::uint64_t>(m_barrierEvery))
        sendBarrier();
}

void NotificationWindow::reset()
{
    ++m_epoch;
    m_confirmedCount = m_sentCount;
    m_barrierMark = m_sentCount;
    if (m_drainOwed) {
        m_drainOwed = false;
        // Queued, so receivers run after reset's caller has finished.
        QMetaObject::invokeMethod(this, &NotificationWindow::drained, Qt::QueuedConnection);
    }
}

void NotificationWindow::sendBarrier()
{
    m_barrierMark = m_sentCount;
    auto ping = QDBusMessage::createMethodCall(m_peer, QStringLiteral("/"), peerInterface,
                                               QStringLiteral("Ping"));
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(ping), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, mark = m_sentCount, sentEpoch = m_epoch](QDBusPendingCallWatcher *finished) {
                finished->deleteLater();
                // An error answer confirms as well: bluetoothd read the
                // earlier messages or is gone, and waiting longer gains nothing.
                confirm(mark, sentEpoch);
            });
}

void NotificationWindow::confirm(std::uint64_t mark, std::uint64_t sentEpoch)
{
    if (sentEpoch != m_epoch || mark <= m_confirmedCount)
        return;
    m_confirmedCount = mark;
    // One free place suffices, so a larger batch may be refused again and owe another signal.
    if (m_drainOwed && unconfirmed() < m_capacity) {
        m_drainOwed = false;
        emit drained();  // from the Ping's answer, so already in the event loop
    }
}

}  // namespace velloro::bluez
