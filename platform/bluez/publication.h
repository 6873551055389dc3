#pragma once

#include <QDBusConnection>
#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "peripheral/peripheral_manager.h"
#include "platform/bluez/adapter_clients.h"
#include "platform/bluez/gatt_application.h"
#include "platform/bluez/le_advertisement.h"

namespace velloro::bluez {

class BluetoothdWatch;

// What the layer has published: the GATT applications (one per service)
// and the one advertisement, their export on our connection and their
// registration with the adapter.
//
// Who calls: the composition, on the main thread, only while the state is
// poweredOn for add/advertise (it answers NotReady itself otherwise).
// Answers arrive through `serviceAnswered` / `advertisingAnswered`, called
// from QtDBus's delivery of bluetoothd's answer (never inside an operation
// here); the receiver posts them on. Failure: an export or a registration
// that fails is answered with its error and dropped. A service withdrawn,
// or an advertisement replaced, before bluetoothd answered gets no answer,
// and a registration that lands after that is unregistered again. When
// bluetoothd releases the advertisement while we are up, it is registered
// again and only a failure of that is answered; a device's connection
// brings a new registration too (deviceConnected). Fields are plain, main
// thread only.
class Publication : public QObject {
    Q_OBJECT
public:
    using ServiceAnswer = std::function<void(const ServiceRef &, std::optional<PeripheralError>)>;
    using AdvertisingAnswer = std::function<void(std::optional<PeripheralError>)>;

    Publication(QDBusConnection bus, const BluetoothdWatch &watch, GattApplicationHost &host,
                ServiceAnswer serviceAnswered, AdvertisingAnswer advertisingAnswered,
                std::function<bool()> poweredOn);
    ~Publication() override;

    void addService(const ServiceRef &service);
    // Unregisters and unexports every application.
    void removeAllServices();
    // Replaces the advertisement by one with `data`.
    void startAdvertising(const AdvertisementData &data);
    // removeAllServices() and the advertisement withdrawn too.
    void withdrawAll();
    // A device connected. The controller stops advertising at a connection
    // and the kernel resumes our instance only when that connection ends,
    // while the logic goes on advertising (a second phone must find us):
    // the advertisement is registered anew, and the old one goes once the
    // new one is in. A refusal (no room for another instance) leaves the
    // old one as it was and is reported to nobody.
    void deviceConnected();

    // The object path of a published characteristic, or empty.
    QString pathOf(const CharacteristicRef &characteristic) const;

private:
    // A new advertisement of `data`, exported; null when the export fails.
    std::unique_ptr<LeAdvertisement> makeAdvertisement(const AdvertisementData &data);
    void advertise(const AdvertisementData &data, bool reportSuccess);
    void advertisementReleased(const QString &path);

    QDBusConnection m_bus;
    const BluetoothdWatch &m_watch;
    GattApplicationHost &m_host;
    const ServiceAnswer m_serviceAnswered;
    const AdvertisingAnswer m_advertisingAnswered;
    const std::function<bool()> m_poweredOn;
    GattManagerClient m_gattManager;
    AdvertisingManagerClient m_advertisingManager;
    std::vector<std::unique_ptr<GattApplication>> m_applications;
    std::unique_ptr<LeAdvertisement> m_advertisement;
    bool m_registered = false;  // bluetoothd took m_advertisement
    // A registration of the same data under a new path, on its way to take
    // m_advertisement's place; dropped by any replacement or withdrawal.
    std::unique_ptr<LeAdvertisement> m_successor;
};

}  // namespace velloro::bluez
