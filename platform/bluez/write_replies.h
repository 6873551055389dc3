#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QHash>
#include <QObject>

#include <cstdint>

#include "peripheral/peripheral_manager.h"

namespace velloro::bluez {

// The WriteValue calls that wait for their reply, by request id.
//
// Who calls: the composition, on the main thread: hold() for each write
// before its request reaches the delegate, answer() from respondToRequest.
// A held call that the delegate leaves unanswered for replyDeadlineMs is
// answered success here (bluetoothd gives up at 5 s and would send the
// phone an error). A no-reply call gets an id but nothing is ever sent for
// it; answering an id twice, or one already answered by the deadline,
// does nothing. Fields are plain, main thread only (the deadline timers
// fire there).
class WriteReplies : public QObject {
    Q_OBJECT
public:
    static constexpr int replyDeadlineMs = 4000;

    explicit WriteReplies(QDBusConnection bus, QObject *parent = nullptr);

    // A fresh request id for `call`, kept for answer() if it expects a reply.
    std::uint64_t hold(const QDBusMessage &call);
    void answer(std::uint64_t requestId, AttResult result);

private:
    QDBusConnection m_bus;
    QHash<std::uint64_t, QDBusMessage> m_pending;
    std::uint64_t m_serial = 0;
};

}  // namespace velloro::bluez
