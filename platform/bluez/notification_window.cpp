#include "platform/bluez/notification_window.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QMetaObject>

#include "platform/bluez/dbus_names.h"

namespace velloro::bluez {

NotificationWindow::NotificationWindow(QDBusConnection bus, int capacity, int barrierEvery,
                                       QObject *parent)
    : QObject(parent), bus(std::move(bus)), capacity(capacity), barrierEvery(barrierEvery)
{
}

bool NotificationWindow::tryAcquire(int count)
{
    if (unconfirmed() + count <= capacity || unconfirmed() == 0)
        return true;
    drainOwed = true;
    if (barrierMark < sentCount)
        sendBarrier();
    return false;
}

void NotificationWindow::sent(const QString &to)
{
    peer = to;
    ++sentCount;
    if (sentCount - barrierMark >= static_cast<std::uint64_t>(barrierEvery))
        sendBarrier();
}

void NotificationWindow::reset()
{
    ++epoch;
    confirmedCount = sentCount;
    barrierMark = sentCount;
    if (drainOwed) {
        drainOwed = false;
        QMetaObject::invokeMethod(this, &NotificationWindow::drained, Qt::QueuedConnection);
    }
}

void NotificationWindow::sendBarrier()
{
    barrierMark = sentCount;
    auto ping = QDBusMessage::createMethodCall(peer, QStringLiteral("/"), peerInterface,
                                               QStringLiteral("Ping"));
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(ping), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, mark = sentCount, sentEpoch = epoch](QDBusPendingCallWatcher *finished) {
                finished->deleteLater();
                // An error answer confirms as well: bluetoothd read the
                // earlier messages or is gone, and waiting longer gains nothing.
                confirm(mark, sentEpoch);
            });
}

void NotificationWindow::confirm(std::uint64_t mark, std::uint64_t sentEpoch)
{
    if (sentEpoch != epoch || mark <= confirmedCount)
        return;
    confirmedCount = mark;
    if (drainOwed && unconfirmed() < capacity) {
        drainOwed = false;
        emit drained();  // from the Ping's answer, so already in the event loop
    }
}

}  // namespace velloro::bluez
