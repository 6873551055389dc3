#include "platform/bluez/exported_object.h"

#include "platform/bluez/dbus_names.h"

namespace velloro::bluez {

ExportedObject::ExportedObject(QDBusConnection bus, QString rootPath, CallerCheck mayCall)
    : bus(std::move(bus)), root(std::move(rootPath)), mayCall(std::move(mayCall))
{
}

ExportedObject::~ExportedObject()
{
    unexportTree();
}

bool ExportedObject::exportTree()
{
    exported = bus.registerVirtualObject(root, this, QDBusConnection::SubPath);
    return exported;
}

void ExportedObject::unexportTree()
{
    if (exported)
        bus.unregisterObject(root, QDBusConnection::UnregisterTree);
    exported = false;
}

bool ExportedObject::handleMessage(const QDBusMessage &message, const QDBusConnection &)
{
    if (!mayCall(message)) {
        replyError(message, error::accessDenied,
                   QStringLiteral("Only the Bluetooth daemon may call this object"));
        return true;
    }
    if (message.interface() == introspectableInterface && message.member() == u"Introspect") {
        QString xml = QStringLiteral(
            "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n<node>\n");
        xml += introspect(message.path());
        for (const QString &child : childNodes(message.path()))
            xml += QStringLiteral("  <node name=\"%1\"/>\n").arg(child);
        xml += QStringLiteral("</node>\n");
        reply(message, message.createReply(xml));
        return true;
    }
    if (handleCall(message))
        return true;
    replyError(message, error::unknownMethod,
               QStringLiteral("No method %1.%2 at %3")
                   .arg(message.interface(), message.member(), message.path()));
    return true;
}

void ExportedObject::reply(const QDBusMessage &call, const QDBusMessage &reply) const
{
    if (call.isReplyRequired())
        bus.send(reply);
}

void ExportedObject::replyError(const QDBusMessage &call, const QString &name,
                                const QString &text) const
{
    reply(call, call.createErrorReply(name, text));
}

}  // namespace velloro::bluez
