/*
 * Serves a whole subtree of D-Bus objects through one registration at its root path. A call first
 * has to pass the caller check; it is then tried as Introspect, as a Properties call and through
 * handleCall, and is answered with UnknownMethod if none takes it. Answers are worked out from the
 * message's path at the time of the call, so no object is registered per node.
 */
#include "platform/bluez/exported_object.h"

#include "platform/bluez/dbus_names.h"

#include <QDBusVariant>

namespace velloro::bluez {

namespace {

// The signatures here must agree with those answerProperties accepts: s for GetAll, ss for Get,
// ssv for Set.
const QString propertiesXml = QStringLiteral(
    "  <interface name=\"org.freedesktop.DBus.Properties\">\n"
    "    <method name=\"Get\"><arg name=\"interface\" type=\"s\" direction=\"in\"/>"
    "<arg name=\"name\" type=\"s\" direction=\"in\"/><arg name=\"value\" type=\"v\" "
    "direction=\"out\"/></method>\n"
    "    <method name=\"GetAll\"><arg name=\"interface\" type=\"s\" direction=\"in\"/>"
    "<arg name=\"properties\" type=\"a{sv}\" direction=\"out\"/></method>\n"
    "    <method name=\"Set\"><arg name=\"interface\" type=\"s\" direction=\"in\"/>"
    "<arg name=\"name\" type=\"s\" direction=\"in\"/><arg name=\"value\" type=\"v\" "
    "direction=\"in\"/></method>\n"
    "    <signal name=\"PropertiesChanged\"><arg name=\"interface\" type=\"s\"/>"
    "<arg name=\"changed\" type=\"a{sv}\"/><arg name=\"invalidated\" type=\"as\"/></signal>\n"
    "  </interface>\n");

}  // namespace

// Nothing is reachable yet; that takes exportTree. The check is kept and run per call, so its
// answer may change over time.
ExportedObject::ExportedObject(QDBusConnection bus, QString rootPath, CallerCheck mayCall)
    : m_bus(std::move(bus)), m_root(std::move(rootPath)), m_mayCall(std::move(mayCall))
{
}

ExportedObject::~ExportedObject()
{
    unexportTree();
}

bool ExportedObject::exportTree()
{
    // SubPath routes calls for paths below the root here too. Registration fails if the root is
    // already taken.
    m_exported = m_bus.registerVirtualObject(m_root, this, QDBusConnection::SubPath);
    return m_exported;
}

void ExportedObject::unexportTree()
{
    // Skipped after a failed export, so that another object's registration at this root is left
    // alone.
    if (m_exported)
        m_bus.unregisterObject(m_root, QDBusConnection::UnregisterTree);
    m_exported = false;
}

bool ExportedObject::handleMessage(const QDBusMessage &message, const QDBusConnection &)
{
    // Comes before all else, so a refused caller can't even introspect the tree.
    if (!m_mayCall(message)) {
        replyError(message, error::accessDenied,
                   QStringLiteral("Only the Bluetooth daemon may call this object"));
        // True tells QtDBus the call is dealt with; false would make it send an error of its own.
        return true;
    }
    if (message.interface() == introspectableInterface && message.member() == u"Introspect") {
        QString xml = QStringLiteral(
            "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n<node>\n");
        xml += introspect(message.path());
        if (!propertiesOf(message.path()).isEmpty())
            xml += propertiesXml;
        for (const QString &child : childNodes(message.path()))
            xml += QStringLiteral("  <node name=\"%1\"/>\n").arg(child);
        xml += QStringLiteral("</node>\n");
        reply(message, message.createReply(xml));
        return true;
    }
    if (message.interface() == propertiesInterface) {
        // A path without interfaces falls through to handleCall.
        if (const InterfaceMap object = propertiesOf(message.path()); !object.isEmpty()) {
            answerProperties(message, object);
            return true;
        }
    }
    if (handleCall(message))
        return true;
    replyError(message, error::unknownMethod,
               QStringLiteral("No method %1.%2 at %3")
                   .arg(message.interface(), message.member(), message.path()));
    return true;
}

void ExportedObject::answerProperties(const QDBusMessage &message, const InterfaceMap &object) const
{
    const QVariantList args = message.arguments();
    const QString &member = message.member();
    const QString interface = args.value(0).toString();
    const auto properties = object.constFind(interface);
    // Checking the signature first is what makes args[1] valid below for Get and Set. GetAll has
    // one argument, so its branch must come before any use of args[1].
    const bool wellFormed = (member == u"GetAll" && message.signature() == u"s")
                            || (member == u"Get" && message.signature() == u"ss")
                            || (member == u"Set" && message.signature() == u"ssv");
    if (!wellFormed) {
        replyError(message, error::unknownMethod,
                   QStringLiteral("No method %1.%2(%3) at %4")
                       .arg(message.interface(), member, message.signature(), message.path()));
    } else if (properties == object.cend()) {
        replyError(message, error::unknownInterface, QStringLiteral("No interface ") + interface);
    } else if (member == u"GetAll") {
        reply(message, message.createReply(*properties));
    } else if (!properties->contains(args[1].toString())) {
        replyError(message, error::unknownProperty,
                   QStringLiteral("No property ") + args[1].toString());
    } else if (member == u"Get") {
        // Get must return type v. Without the QDBusVariant wrapper a string property would go out
        // as plain s.
        reply(message, message.createReply(QVariant::fromValue(
                           QDBusVariant(properties->value(args[1].toString())))));
    } else {
        // Only a Set on an existing property gets here; on an unknown one it has already failed
        // with UnknownProperty.
        replyError(message, error::propertyReadOnly, QStringLiteral("Properties are read-only"));
    }
}

void ExportedObject::reply(const QDBusMessage &call, const QDBusMessage &reply) const
{
    // Errors pass through here as well, so a no-reply call gets nothing back even when it fails.
    if (call.isReplyRequired())
        m_bus.send(reply);
}

void ExportedObject::replyError(const QDBusMessage &call, const QString &name,
                                const QString &text) const
{
    reply(call, call.createErrorReply(name, text));
}

}  // namespace velloro::bluez
