#include "platform/bluez/write_replies.h"

#include <QTimer>

#include "platform/bluez/dbus_names.h"

namespace velloro::bluez {

namespace {

// The D-Bus error that makes bluetoothd send `result` to the central.
QString errorNameFor(AttResult result)
{
    switch (result) {
    case AttResult::success:
        return {};
    case AttResult::writeNotPermitted:
        return error::notPermitted;
    case AttResult::requestNotSupported:
        return error::notSupported;
    case AttResult::invalidOffset:
        return error::invalidOffset;
    case AttResult::invalidAttributeValueLength:
        return error::invalidValueLength;
    case AttResult::unlikelyError:
        break;
    }
    // A name outside bluetoothd's table is 0x0E (unlikely error); its own
    // Failed would be read as an application error code instead.
    return error::genericFailed;
}

}  // namespace

WriteReplies::WriteReplies(QDBusConnection bus, QObject *parent) : QObject(parent), m_bus(bus)
{
}

std::uint64_t WriteReplies::hold(const QDBusMessage &call)
{
    const std::uint64_t id = ++m_serial;
    if (call.isReplyRequired()) {
        m_pending.insert(id, call);
        QTimer::singleShot(replyDeadlineMs, this, [this, id] { answer(id, AttResult::success); });
    }
    return id;
}

void WriteReplies::answer(std::uint64_t requestId, AttResult result)
{
    const auto call = m_pending.take(requestId);
    if (call.type() != QDBusMessage::MethodCallMessage)
        return;  // answered already, or a no-reply call
    if (result == AttResult::success)
        m_bus.send(call.createReply());
    else
        m_bus.send(call.createErrorReply(errorNameFor(result), QString()));
}

}  // namespace velloro::bluez
