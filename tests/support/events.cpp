#include "tests/support/events.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QDBusPendingCallWatcher>
#include <QDeadlineTimer>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

namespace velloro::testkit {

bool waitUntil(const std::function<bool()> &done, std::chrono::milliseconds timeout)
{
    // Some conditions change off the main thread without an event (a file
    // another process writes); the tick wakes the loop to look again.
    QTimer tick;
    tick.start(5);
    const QDeadlineTimer deadline(timeout);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

void drainEvents()
{
    QAbstractEventDispatcher *dispatcher = QThread::currentThread()->eventDispatcher();
    int quietRounds = 0;
    for (int round = 0; round < 1000 && quietRounds < 2; ++round) {
        QCoreApplication::sendPostedEvents();
        const bool handled = dispatcher->processEvents(QEventLoop::AllEvents);
        quietRounds = handled ? 0 : quietRounds + 1;
    }
}

QDBusMessage callAndWait(QDBusConnection connection, const QDBusMessage &call,
                         std::chrono::milliseconds timeout)
{
    QDBusPendingCallWatcher watcher(connection.asyncCall(call, int(timeout.count())));
    EXPECT_TRUE(waitUntil([&] { return watcher.isFinished(); }, timeout + std::chrono::seconds(5)))
        << call.member().toStdString() << " did not return";
    return watcher.reply();
}

void barrier(QDBusConnection connection, const QString &peer)
{
    drainEvents();
    const QDBusMessage ping = QDBusMessage::createMethodCall(
        peer, QStringLiteral("/"), QStringLiteral("org.freedesktop.DBus.Peer"),
        QStringLiteral("Ping"));
    const QDBusMessage answer = callAndWait(connection, ping);
    EXPECT_NE(answer.type(), QDBusMessage::ErrorMessage)
        << "Ping to " << peer.toStdString() << ": " << answer.errorMessage().toStdString();
    drainEvents();
}

}  // namespace velloro::testkit
