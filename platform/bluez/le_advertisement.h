#pragma once

#include <functional>

#include "peripheral/peripheral_manager.h"
#include "platform/bluez/exported_object.h"

namespace velloro::bluez {

// One advertisement as bluetoothd reads it: connectable ("peripheral"),
// discoverable, the service UUIDs and the local name cut to fit the scan
// response. bluetoothd reads it once with Properties.GetAll; Release() is
// its notice that it dropped the advertisement, passed to `onRelease`
// (which runs inside the call, so it must not destroy this object there).
class LeAdvertisement : public ExportedObject {
public:
    LeAdvertisement(QDBusConnection bus, QString path, AdvertisementData data, CallerCheck mayCall,
                    std::function<void()> onRelease);

    const AdvertisementData &data() const { return m_advertised; }

    // The LEAdvertisement1 properties.
    QVariantMap properties() const;

protected:
    bool handleCall(const QDBusMessage &message) override;
    QStringList childNodes(const QString &) const override { return {}; }
    QString introspect(const QString &path) const override;
    InterfaceMap propertiesOf(const QString &path) const override;

private:
    const AdvertisementData m_advertised;
    const std::function<void()> m_onRelease;
};

}  // namespace velloro::bluez
