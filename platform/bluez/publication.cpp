#include "platform/bluez/publication.h"

#include <QDBusMessage>
#include <QMetaObject>
#include <QPointer>

#include <atomic>

#include "platform/bluez/bluetoothd_watch.h"
#include "platform/bluez/dbus_names.h"

namespace velloro::bluez {

namespace {

// Paths are unique within the process, so several managers can share one
// connection, and bluetoothd never sees a path twice (it refuses an
// advertisement path it still holds with AlreadyExists).
QString freshPath(const char *kind)
{
    static std::atomic<std::uint64_t> serial{0};
    return QStringLiteral("/org/velloro/bridge/%1%2").arg(QLatin1String(kind)).arg(++serial);
}

PeripheralError errorOf(const QDBusMessage &reply)
{
    return {reply.errorName(), reply.errorMessage()};
}

}  // namespace

Publication::Publication(QDBusConnection bus, const BluetoothdWatch &watch,
                         GattApplicationHost &host, ServiceAnswer serviceAnswered,
                         AdvertisingAnswer advertisingAnswered, std::function<bool()> poweredOn)
    : m_bus(bus), m_watch(watch), m_host(host), m_serviceAnswered(std::move(serviceAnswered)),
      m_advertisingAnswered(std::move(advertisingAnswered)), m_poweredOn(std::move(poweredOn)),
      m_gattManager(bus, watch, this), m_advertisingManager(bus, watch, this)
{
}

Publication::~Publication()
{
    withdrawAll();
}

void Publication::withdrawAll()
{
    removeAllServices();
    m_successor.reset();
    m_registered = false;
    if (m_advertisement)
        m_advertisingManager.unregisterAdvertisement(m_advertisement->rootPath());
    m_advertisement.reset();
}

void Publication::removeAllServices()
{
    for (const auto &application : m_applications)
        m_gattManager.unregisterApplication(application->rootPath());
    m_applications.clear();
}

QString Publication::pathOf(const CharacteristicRef &characteristic) const
{
    for (const auto &application : m_applications) {
        if (QString path = application->pathOf(characteristic); !path.isEmpty())
            return path;
    }
    return {};
}

void Publication::addService(const ServiceRef &service)
{
    auto application = std::make_unique<GattApplication>(
        m_bus, freshPath("app"), service,
        [this](const QDBusMessage &message) { return m_watch.isBluetoothd(message); }, m_host);
    if (!application->exportTree()) {
        m_serviceAnswered(
            service, PeripheralError{error::failed, QStringLiteral("Cannot export the service")});
        return;
    }
    const QString path = application->rootPath();
    QPointer<GattApplication> pending(application.get());
    m_applications.push_back(std::move(application));
    m_gattManager.registerApplication(
        path, [this, pending, service, path](const QDBusMessage &reply) {
            const bool failed = reply.type() == QDBusMessage::ErrorMessage;
            if (!pending) {
                // Withdrawn while bluetoothd was reading it: nobody awaits the
                // answer, but a registration must not linger.
                if (!failed)
                    m_gattManager.unregisterApplication(path);
                return;
            }
            std::optional<PeripheralError> error;
            if (failed) {
                error = errorOf(reply);
                std::erase_if(m_applications, [&](const auto &a) { return a.get() == pending; });
            }
            m_serviceAnswered(service, error);
        });
}

void Publication::startAdvertising(const AdvertisementData &data)
{
    advertise(data, true);
}

std::unique_ptr<LeAdvertisement> Publication::makeAdvertisement(const AdvertisementData &data)
{
    const QString path = freshPath("advertisement");
    auto advertisement = std::make_unique<LeAdvertisement>(
        m_bus, path, data,
        [this](const QDBusMessage &message) { return m_watch.isBluetoothd(message); },
        [this, path] {
            // Called inside bluetoothd's call: the object goes afterwards.
            QMetaObject::invokeMethod(
                this, [this, path] { advertisementReleased(path); }, Qt::QueuedConnection);
        });
    if (!advertisement->exportTree())
        return nullptr;
    return advertisement;
}

void Publication::advertise(const AdvertisementData &data, bool reportSuccess)
{
    // bluetoothd keeps an advertisement across power cycles and refuses a
    // path it holds, so the old one goes and the new one gets a new path.
    m_successor.reset();
    m_registered = false;
    if (m_advertisement)
        m_advertisingManager.unregisterAdvertisement(m_advertisement->rootPath());
    m_advertisement = makeAdvertisement(data);
    if (!m_advertisement) {
        m_advertisingAnswered(
            PeripheralError{error::failed, QStringLiteral("Cannot export the advertisement")});
        return;
    }
    const QString path = m_advertisement->rootPath();
    QPointer<LeAdvertisement> pending(m_advertisement.get());
    m_advertisingManager.registerAdvertisement(
        path, [this, pending, path, reportSuccess](const QDBusMessage &reply) {
            const bool failed = reply.type() == QDBusMessage::ErrorMessage;
            if (!pending) {
                // Superseded or withdrawn meanwhile: no answer is owed, but a
                // registration must not linger.
                if (!failed)
                    m_advertisingManager.unregisterAdvertisement(path);
                return;
            }
            if (failed) {
                m_advertisement.reset();
                m_advertisingAnswered(errorOf(reply));
                return;
            }
            m_registered = true;
            if (reportSuccess)
                m_advertisingAnswered(std::nullopt);
        });
}

void Publication::deviceConnected()
{
    // Only once bluetoothd has taken the current one: its answer is owed.
    if (!m_advertisement || !m_registered || m_successor || !m_poweredOn())
        return;
    m_successor = makeAdvertisement(m_advertisement->data());
    if (!m_successor)
        return;
    const QString path = m_successor->rootPath();
    QPointer<LeAdvertisement> pending(m_successor.get());
    m_advertisingManager.registerAdvertisement(
        path, [this, pending, path](const QDBusMessage &reply) {
            const bool failed = reply.type() == QDBusMessage::ErrorMessage;
            if (!pending) {
                // Replaced or withdrawn meanwhile: it must not linger.
                if (!failed)
                    m_advertisingManager.unregisterAdvertisement(path);
                return;
            }
            std::unique_ptr<LeAdvertisement> successor = std::move(m_successor);
            if (failed)
                return;  // the one registered before stays
            if (m_advertisement)
                m_advertisingManager.unregisterAdvertisement(m_advertisement->rootPath());
            m_advertisement = std::move(successor);
        });
}

void Publication::advertisementReleased(const QString &path)
{
    if (!m_advertisement || m_advertisement->rootPath() != path)
        return;
    // bluetoothd dropped it on its own. While the adapter is up, advertise
    // the same data again; only a failure of that is reported, since the
    // logic still believes it is advertising.
    const AdvertisementData data = m_advertisement->data();
    m_advertisement.reset();
    m_registered = false;
    if (m_poweredOn())
        advertise(data, false);
}

}  // namespace velloro::bluez
