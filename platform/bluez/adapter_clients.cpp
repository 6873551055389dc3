#include "platform/bluez/adapter_clients.h"

#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QVariantMap>

#include "platform/bluez/bluetoothd_watch.h"
#include "platform/bluez/dbus_names.h"

namespace velloro::bluez {

AdapterClient::AdapterClient(QDBusConnection bus, const BluetoothdWatch &watch, QString interface,
                             QObject *context)
    : m_bus(std::move(bus)), m_watch(watch), m_interface(std::move(interface)), m_context(context)
{
}

void AdapterClient::call(const QString &method, const QString &path, Answer answer) const
{
    if (!m_watch.hasAdapter())
        return;
    auto call =
        QDBusMessage::createMethodCall(m_watch.owner(), m_watch.adapterPath(), m_interface, method);
    QVariantList args{QVariant::fromValue(QDBusObjectPath(path))};
    if (method.startsWith(u"Register"))
        args << QVariantMap();
    call.setArguments(args);
    if (!answer) {
        m_bus.send(call);  // sent as no-reply: nobody waits for the answer
        return;
    }
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), m_context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, m_context,
                     [answer = std::move(answer)](QDBusPendingCallWatcher *finished) {
                         finished->deleteLater();
                         answer(finished->reply());
                     });
}

GattManagerClient::GattManagerClient(QDBusConnection bus, const BluetoothdWatch &watch,
                                     QObject *context)
    : AdapterClient(std::move(bus), watch, gattManagerInterface, context)
{
}

void GattManagerClient::registerApplication(const QString &path, Answer answer) const
{
    call(QStringLiteral("RegisterApplication"), path, std::move(answer));
}

void GattManagerClient::unregisterApplication(const QString &path) const
{
    call(QStringLiteral("UnregisterApplication"), path);
}

AdvertisingManagerClient::AdvertisingManagerClient(QDBusConnection bus,
                                                   const BluetoothdWatch &watch, QObject *context)
    : AdapterClient(std::move(bus), watch, advertisingManagerInterface, context)
{
}

void AdvertisingManagerClient::registerAdvertisement(const QString &path, Answer answer) const
{
    call(QStringLiteral("RegisterAdvertisement"), path, std::move(answer));
}

void AdvertisingManagerClient::unregisterAdvertisement(const QString &path) const
{
    call(QStringLiteral("UnregisterAdvertisement"), path);
}

}  // namespace velloro::bluez
