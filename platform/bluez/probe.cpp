// One read-only look at bluetoothd, its adapter and the rfkill switches.

#include "platform/bluez/probe.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <linux/rfkill.h>
#include <unistd.h>

#include <cerrno>

#include "platform/bluez/dbus_names.h"
#include "platform/bluez/dbus_types.h"

namespace velloro::bluez {

namespace {

// Blocks the calling thread until the reply or the time-out; either kind of failure comes back as
// an ErrorMessage, so callers test the reply's type.
QDBusMessage callBluetoothd(QDBusConnection &bus, const QString &owner, const QString &path,
                            const QString &interface, const QString &method,
                            const QVariantList &arguments, int timeoutMs)
{
    QDBusMessage call = QDBusMessage::createMethodCall(owner, path, interface, method);
    call.setArguments(arguments);
    return bus.call(call, QDBus::Block, timeoutMs);
}

// A file that can't be opened gives an empty string, which matches neither "bluetooth" nor "1", so
// it counts as another kind of switch or as not blocked. Trimming drops the newline sysfs puts
// after a value, which would defeat those comparisons.
QString readSysfs(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLatin1(file.readAll()).trimmed();
}

}  // namespace

// Goes from bus to owner to object tree to adapter and returns at the first step that yields
// nothing. Fields of later steps keep their defaults, so usable() is then false.
BluetoothdProbe probeBluetoothd(QDBusConnection systemBus, int timeoutMs)
{
    registerDBusTypes();
    BluetoothdProbe found;
    found.busConnected = systemBus.isConnected();
    if (!found.busConnected) {
        found.busError = systemBus.lastError().message();
        return found;
    }
    found.descriptorPassing =
        systemBus.connectionCapabilities() & QDBusConnection::UnixFileDescriptorPassing;

    const QDBusReply<QString> owner = systemBus.interface()->call(
        QDBus::Block, QStringLiteral("GetNameOwner"), serviceName);
    if (!owner.isValid())
        return found;  // NameHasNoOwner: bluetoothd is not running
    found.owner = owner.value();

    // Addressed to the unique name just found, so the answer comes from that very process; if it
    // exits in between, the call fails rather than reaching a successor.
    const QDBusMessage objects = callBluetoothd(systemBus, found.owner, QStringLiteral("/"),
                                                objectManagerInterface,
                                                QStringLiteral("GetManagedObjects"), {}, timeoutMs);
    if (objects.type() == QDBusMessage::ErrorMessage) {
        found.refusal = objects.errorName();
        return found;
    }
    const auto managed = qdbus_cast<ManagedObjects>(objects.arguments().value(0));
    // The adapter the layer would use, else the first that has Adapter1.
    QString first;
    // With one adapter offering only Adapter1 and a second offering all three interfaces, the
    // second wins in either order: the first merely fills `first`, and the loop goes on.
    for (auto it = managed.cbegin(); it != managed.cend(); ++it) {
        const InterfaceMap &interfaces = it.value();
        if (!interfaces.contains(adapterInterface))
            continue;
        if (first.isEmpty())
            first = it.key().path();
        if (interfaces.contains(gattManagerInterface)
            && interfaces.contains(advertisingManagerInterface)) {
            found.adapterPath = it.key().path();
            break;
        }
    }
    if (found.adapterPath.isEmpty())
        found.adapterPath = first;
    if (found.adapterPath.isEmpty())
        return found;

    const InterfaceMap interfaces = managed.value(QDBusObjectPath(found.adapterPath));
    const QVariantMap adapter = interfaces.value(adapterInterface);
    found.adapterAddress = adapter.value(QStringLiteral("Address")).toString();
    found.powered = adapter.value(QStringLiteral("Powered")).toBool();
    // Presence is what counts here, not the value: an adapter whose Connectable is false still
    // sets this.
    found.connectable = adapter.contains(QStringLiteral("Connectable"));
    found.gattManager = interfaces.contains(gattManagerInterface);
    found.advertisingManager = interfaces.contains(advertisingManagerInterface);
    if (found.advertisingManager) {
        const QVariantMap manager = interfaces.value(advertisingManagerInterface);
        bool ok = false;
        // A missing property leaves `ok` false and the optional empty, which keeps "not told"
        // apart from a count of 0.
        if (const int active = manager.value(QStringLiteral("ActiveInstances")).toInt(&ok); ok)
            found.activeInstances = active;
        if (const int free = manager.value(QStringLiteral("SupportedInstances")).toInt(&ok); ok)
            found.freeInstances = free;
    }
    return found;
}

// Sysfs is consulted only when the device can't be opened. A device that opens but queues no
// Bluetooth event gives `devices` 0 with `source` set.
RfkillProbe probeRfkill(const QString &device, const QString &sysfs)
{
    RfkillProbe found;
    // Opening the device queues one "add" event per rfkill device, with its
    // state; reading stops when no more are queued.
    const int fd = ::open(QFile::encodeName(device).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        found.source = device;
        rfkill_event event;
        for (;;) {
            const ssize_t length = ::read(fd, &event, RFKILL_EVENT_SIZE_V1);
            if (length < 0 && errno == EINTR)
                continue;
            // Ends the loop once the non-blocking read returns -1 with the queue empty. The cast
            // keeps the comparison signed; against an unsigned size, -1 would count as huge and
            // the loop would not stop.
            if (length < ssize_t(RFKILL_EVENT_SIZE_V1))
                break;
            if (event.op != RFKILL_OP_ADD || event.type != RFKILL_TYPE_BLUETOOTH)
                continue;
            ++found.devices;
            // One blocked switch is enough: soft states 0, 1, 0 give true, as a later free one
            // doesn't clear it.
            found.softBlocked |= event.soft != 0;
            found.hardBlocked |= event.hard != 0;
        }
        ::close(fd);
        return found;
    }
    const QDir folder(sysfs);
    if (!folder.exists())
        return found;
    found.source = sysfs;
    // The entries of the sysfs class folder are links to directories, which QDir::Dirs includes as
    // long as NoSymLinks isn't set.
    for (const QString &name : folder.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        const QString base = folder.filePath(name);
        if (readSysfs(base + QStringLiteral("/type")) != QLatin1String("bluetooth"))
            continue;
        ++found.devices;
        found.softBlocked |= readSysfs(base + QStringLiteral("/soft")) == QLatin1String("1");
        found.hardBlocked |= readSysfs(base + QStringLiteral("/hard")) == QLatin1String("1");
    }
    return found;
}

}  // namespace velloro::bluez
