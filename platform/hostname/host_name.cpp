/*
 * Keeps a cached copy of two hostnamed properties, so that a name query costs no bus call. The
 * GetAll reply and the PropertiesChanged signal both end in absorb(), which alone writes the
 * cache; current() only reads it. A signal that merely invalidates a name leads back to fetch().
 * While both cached names are empty, gethostname() answers.
 */
#include "platform/hostname/host_name.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QPointer>

#include <unistd.h>

#include <climits>

#include "platform/dbus/standard_names.h"

namespace velloro::hostname {

namespace {

using dbus::propertiesInterface;

const QString hostnamedService = QStringLiteral("org.freedesktop.hostname1");
const QString hostnamedPath = QStringLiteral("/org/freedesktop/hostname1");
const QString hostnamedInterface = QStringLiteral("org.freedesktop.hostname1");

std::optional<QString> kernelHostName()
{
    char buffer[HOST_NAME_MAX + 1] = {};
    // The zeroed last byte is never offered to gethostname(), so the text stays terminated even if
    // a long name is cut off.
    if (gethostname(buffer, sizeof buffer - 1) != 0)
        return std::nullopt;
    return QString::fromLocal8Bit(buffer);
}

}  // namespace

HostName::HostName(QDBusConnection bus, QObject *parent) : QObject(parent), m_bus(bus)
{
    // Subscribe before fetching, so a change between the two is not lost.
    m_bus.connect(hostnamedService, hostnamedPath, propertiesInterface,
                  QStringLiteral("PropertiesChanged"), this,
                  SLOT(onPropertiesChanged(QString, QVariantMap, QStringList)));
    fetch();
}

std::optional<QString> HostName::current() const
{
    if (!m_prettyName.isEmpty())
        return m_prettyName;
    if (!m_staticName.isEmpty())
        return m_staticName;
    return kernelHostName();
}

LocalNameProvider HostName::provider() const
{
    // The provider may outlive this object: the QPointer turns null on destruction, where a
    // captured this would dangle.
    QPointer<const HostName> self(this);
    return [self]() -> std::optional<QString> { return self ? self->current() : kernelHostName(); };
}

void HostName::fetch()
{
    auto call = QDBusMessage::createMethodCall(hostnamedService, hostnamedPath, propertiesInterface,
                                               QStringLiteral("GetAll"));
    call << hostnamedInterface;
    // Owned by this object, so a reply that arrives after its destruction runs no handler.
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher *finished) {
                finished->deleteLater();
                QDBusPendingReply<QVariantMap> reply = *finished;
                // Without hostnamed the cache stays empty: gethostname() answers.
                if (reply.isValid())
                    absorb(reply.value());
            });
}

// A key missing from the map leaves its field alone, while a key with an empty value clears it: a
// PrettyHostname of "" makes current() move on to the static name.
void HostName::absorb(const QVariantMap &properties)
{
    if (auto it = properties.find(QStringLiteral("PrettyHostname")); it != properties.end())
        m_prettyName = it->toString();
    if (auto it = properties.find(QStringLiteral("StaticHostname")); it != properties.end())
        m_staticName = it->toString();
}

// The constructor's SLOT string names these argument types and is matched at run time, so change
// both together.
void HostName::onPropertiesChanged(const QString &interface, const QVariantMap &changed,
                                   const QStringList &invalidated)
{
    if (interface != hostnamedInterface)
        return;
    absorb(changed);
    // hostnamed may announce a change without its value: read it again.
    if (invalidated.contains(QStringLiteral("PrettyHostname"))
        || invalidated.contains(QStringLiteral("StaticHostname")))
        fetch();
}

}  // namespace velloro::hostname
