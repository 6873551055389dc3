#include "tests/support/events.h"

#include <QCoreApplication>
#include <QDBusPendingCallWatcher>
#include <QDeadlineTimer>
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

namespace {

// Counts every event delivered on the main thread while it exists.
class EventCounter : public QObject {
public:
    EventCounter() { QCoreApplication::instance()->installEventFilter(this); }
    ~EventCounter() override { QCoreApplication::instance()->removeEventFilter(this); }
    int delivered = 0;

protected:
    bool eventFilter(QObject *, QEvent *) override
    {
        ++delivered;
        return false;
    }
};

}  // namespace

void drainEvents()
{
    // Each round posts a marker and runs the loop until it has come:
    // everything posted before it has then been delivered. A round in which
    // nothing but the marker came (twice running) ends the drain.
    EventCounter counter;
    int quietRounds = 0;
    for (int round = 0; round < 1000 && quietRounds < 2; ++round) {
        const int before = counter.delivered;
        bool reached = false;
        QMetaObject::invokeMethod(
            &counter, [&reached] { reached = true; }, Qt::QueuedConnection);
        while (!reached)
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        quietRounds = counter.delivered - before <= 1 ? quietRounds + 1 : 0;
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
