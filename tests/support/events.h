#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QString>

#include <chrono>
#include <functional>

// Waiting in tests without sleeping. All of these run the calling thread's
// event loop and must be called on the main thread.
namespace velloro::testkit {

// Runs the event loop until `done` holds or `timeout` has passed; returns
// done(). It blocks in the event loop between checks rather than spinning.
bool waitUntil(const std::function<bool()> &done,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Delivers every event already posted, and whatever those post in turn,
// until a round finds nothing to do (bounded, for a timer that re-arms
// itself at zero).
void drainEvents();

// Sends `call` on `connection` and runs the event loop until its answer
// (or an error answer after `timeout`), which it returns.
QDBusMessage callAndWait(QDBusConnection connection, const QDBusMessage &call,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Proves that nothing more is on its way between this side and `peer`:
// drains the event loop (so what we meant to send is sent), then makes a
// Peer.Ping to `peer` on `connection` and waits for its answer, then drains
// again. A bus peer reads its messages in order and its answer comes after
// everything it sent before, so afterwards `peer` has seen all we sent and
// we have handled all it sent. Fails the test if the Ping fails.
void barrier(QDBusConnection connection, const QString &peer);

}  // namespace velloro::testkit
