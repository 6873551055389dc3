/*
 * Holds the one definition behind the logging category its header declares.
 */
#include "platform/bluez/log.h"

namespace velloro {

Q_LOGGING_CATEGORY(lcBluez, "velloro.bluez", QtInfoMsg)

}  // namespace velloro
