#include "platform/bluez/bluez_peripheral_manager.h"

#include "platform/bluez/manager_core.h"

namespace velloro {

PeripheralManagerFactory BluezPeripheralManager::factory(QDBusConnection bus)
{
    return [bus](PeripheralManagerDelegate &delegate) -> std::unique_ptr<PeripheralManager> {
        return std::make_unique<BluezPeripheralManager>(bus, delegate);
    };
}

BluezPeripheralManager::BluezPeripheralManager(QDBusConnection bus,
                                               PeripheralManagerDelegate &delegate)
    : m_core(std::make_unique<bluez::ManagerCore>(bus, *this, delegate))
{
}

BluezPeripheralManager::~BluezPeripheralManager() = default;

ManagerState BluezPeripheralManager::state() const
{
    return m_core->state();
}

void BluezPeripheralManager::removeAllServices()
{
    m_core->removeAllServices();
}

void BluezPeripheralManager::addService(const ServiceRef &service)
{
    m_core->addService(service);
}

void BluezPeripheralManager::startAdvertising(const AdvertisementData &data)
{
    m_core->startAdvertising(data);
}

bool BluezPeripheralManager::updateValue(const Bytes &value,
                                         const CharacteristicRef &characteristic,
                                         const QList<CentralRef> &centrals)
{
    return m_core->updateValue(value, characteristic, centrals);
}

void BluezPeripheralManager::respondToRequest(const AttRequest &request, AttResult result)
{
    m_core->respondToRequest(request.id, result);
}

}  // namespace velloro
