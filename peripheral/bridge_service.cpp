/*
 * Builds fresh objects on every call, with the UUIDs of Wire, and keeps no state between calls.
 */
#include "peripheral/bridge_service.h"

#include "wire/wire.h"

namespace velloro {

BridgeService makeBridgeService()
{
    auto request = std::make_shared<MutableCharacteristic>(MutableCharacteristic{
        .uuid = Wire::requestUUID,
        .properties = CharacteristicProperty::write | CharacteristicProperty::writeWithoutResponse,
        .value = std::nullopt,
        .permissions = AttributePermission::writeable,
    });
    auto response = std::make_shared<MutableCharacteristic>(MutableCharacteristic{
        .uuid = Wire::responseUUID,
        .properties = CharacteristicProperty::notify,
        .value = std::nullopt,
        .permissions = AttributePermission::readable,
    });
    auto service = std::make_shared<MutableService>(MutableService{
        .uuid = Wire::serviceUUID,
        .primary = true,
        .characteristics = {request, response},
    });
    // The service's list holds its own references to these two objects, so moving them leaves it
    // intact and the caller gets the very objects listed there. Both have the same type: swapped,
    // they would still compile, and replies would go out on the write characteristic.
    return {std::move(service), std::move(request), std::move(response)};
}

AdvertisementData makeBridgeAdvertisement(const std::optional<QString> &localName)
{
    return {.serviceUUIDs = {Wire::serviceUUID},
            .localName = localName.value_or(fallbackLocalName)};
}

}  // namespace velloro
