/*
 * Sends registration and unregistration calls to two of bluetoothd's manager interfaces. Each call
 * first asks proxy() for a proxy that matches what the watch reports at that moment, and goes
 * unsent when there is none. The pending reply to a registration goes on to await(), which passes
 * it to the caller's callback; the reply to an unregistration is dropped.
 */
#include "platform/bluez/adapter_clients.h"

#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QVariantMap>

#include "platform/bluez/advertising_manager_proxy.h"
#include "platform/bluez/bluetoothd_watch.h"
#include "platform/bluez/gatt_manager_proxy.h"

namespace velloro::bluez {

template <typename Proxy>
AdapterClient<Proxy>::AdapterClient(QDBusConnection bus, const BluetoothdWatch &watch,
                                    QObject *context)
    : m_bus(std::move(bus)), m_watch(watch), m_context(context)
{
}

// Defined here because destroying the unique_ptr needs the complete Proxy type, which the header
// only forward-declares.
template <typename Proxy>
AdapterClient<Proxy>::~AdapterClient() = default;

template <typename Proxy>
Proxy *AdapterClient<Proxy>::proxy() const
{
    if (!m_watch.hasAdapter()) {
        m_proxy.reset();
        return nullptr;
    }
    // Both parts are compared: a restarted bluetoothd has a new unique name, while its adapter may
    // well return at the same path.
    if (!m_proxy || m_proxy->service() != m_watch.owner()
        || m_proxy->path() != m_watch.adapterPath())
        m_proxy = std::make_unique<Proxy>(m_watch.owner(), m_watch.adapterPath(), m_bus);
    return m_proxy.get();
}

template <typename Proxy>
void AdapterClient<Proxy>::await(const QDBusPendingCall &pending, Answer answer) const
{
    auto *watcher = new QDBusPendingCallWatcher(pending, m_context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, m_context,
                     [answer = std::move(answer)](QDBusPendingCallWatcher *finished) {
                         // Deferred, since the watcher is still emitting this signal. Error
                         // replies reach `answer` too, so the callback must check the message
                         // type.
                         finished->deleteLater();
                         answer(finished->reply());
                     });
}

// The template's members are defined only in this file, so a client for another proxy type needs
// its own line here to link.
template class AdapterClient<GattManagerProxy>;
template class AdapterClient<AdvertisingManagerProxy>;

void GattManagerClient::registerApplication(const QString &path, Answer answer) const
{
    if (auto *manager = proxy())
        await(manager->RegisterApplication(QDBusObjectPath(path), {}), std::move(answer));
}

void GattManagerClient::unregisterApplication(const QString &path) const
{
    if (auto *manager = proxy())
        manager->UnregisterApplication(QDBusObjectPath(path));
}

void AdvertisingManagerClient::registerAdvertisement(const QString &path, Answer answer) const
{
    if (auto *manager = proxy())
        await(manager->RegisterAdvertisement(QDBusObjectPath(path), {}), std::move(answer));
}

void AdvertisingManagerClient::unregisterAdvertisement(const QString &path) const
{
    if (auto *manager = proxy())
        manager->UnregisterAdvertisement(QDBusObjectPath(path));
}

}  // namespace velloro::bluez
