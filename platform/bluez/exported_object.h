#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>

#include <functional>

#include "platform/bluez/dbus_types.h"

namespace velloro::bluez {

// Decides whether a call into our exported objects comes from bluetoothd
// (the current owner of its bus name). Main thread.
using CallerCheck = std::function<bool(const QDBusMessage &)>;

// Base of the subtrees the layer exports for bluetoothd: refuses callers
// other than bluetoothd, answers Introspect, answers Properties Get and
// GetAll from each path's property map (every property is read-only, so
// Set is refused), and sends replies only to calls that expect one.
// Subclasses answer the rest.
//
// QtDBus delivers the calls on the thread of the object, the main thread.
// A reply is sent on `bus`, the connection the object is exported on.
class ExportedObject : public QDBusVirtualObject {
public:
    ExportedObject(QDBusConnection bus, QString rootPath, CallerCheck mayCall);
    ~ExportedObject() override;

    // Registers the subtree at rootPath; false if the path is taken.
    bool exportTree();
    // Unregisters it; later calls get UnknownObject from QtDBus.
    void unexportTree();

    const QString &rootPath() const { return m_root; }

    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) final;

protected:
    // Answers one call that passed the caller check and is not Introspect.
    // Return false for a path or method the object does not know.
    virtual bool handleCall(const QDBusMessage &message) = 0;

    // The child node names directly below `path`, for Introspect.
    virtual QStringList childNodes(const QString &path) const = 0;

    // The interfaces of `path`, as XML <interface> elements, for
    // Introspect. The Properties interface is added here for every path
    // that has properties.
    QString introspect(const QString &path) const override = 0;

    // The properties of the object at `path`, by interface; empty where
    // the path has none (Properties calls there are unknown methods).
    virtual InterfaceMap propertiesOf(const QString &path) const = 0;

    // Sends `reply` when the call expects one; no-reply calls get nothing.
    void reply(const QDBusMessage &call, const QDBusMessage &reply) const;
    void replyError(const QDBusMessage &call, const QString &name, const QString &text) const;

    QDBusConnection m_bus;

private:
    void answerProperties(const QDBusMessage &message, const InterfaceMap &object) const;

    const QString m_root;
    const CallerCheck m_mayCall;
    bool m_exported = false;
};

}  // namespace velloro::bluez
