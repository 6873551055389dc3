/*
 * Defines the one lcTray category object that the header declares.
 */
#include "platform/tray/log.h"

namespace velloro {

Q_LOGGING_CATEGORY(lcTray, "velloro.tray", QtInfoMsg)

}  // namespace velloro
