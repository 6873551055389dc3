#pragma once

#include <QString>

#include <optional>

#include "peripheral/peripheral_manager.h"

namespace velloro {

// The one GATT service the phone looks for, as made for one publication.
// Every call makes new objects: the platform tells publications apart by
// the identity of their characteristics.
struct BridgeService {
    ServiceRef service;  // primary; characteristics [request, response]
    CharacteristicRef request;  // the phone writes request frames here
    CharacteristicRef response;  // replies are notified here
};

// Request: write and write-without-response, writeable. Response: notify,
// readable. Both without a value, no descriptors.
BridgeService makeBridgeService();

// The name advertised when the platform reports none.
inline const QString fallbackLocalName = QStringLiteral("Linux");

// Exactly the service UUID and the local name. An absent name becomes
// fallbackLocalName; a present one, even empty, is used unchanged.
AdvertisementData makeBridgeAdvertisement(const std::optional<QString> &localName);

}  // namespace velloro
