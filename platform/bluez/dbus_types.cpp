/*
 * Teaches QtDBus to marshal the nested property maps, once per process, through a thread-safe
 * local static.
 */
#include "platform/bluez/dbus_types.h"

#include <QDBusMetaType>

namespace velloro::bluez {

void registerDBusTypes()
{
    static const bool registered = [] {
        qDBusRegisterMetaType<InterfaceMap>();
        qDBusRegisterMetaType<ManagedObjects>();
        return true;
    }();
    (void)registered;
}

}  // namespace velloro::bluez
