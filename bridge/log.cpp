/*
 * Defines the one logging category that the bridge's messages go through.
 */
#include "bridge/log.h"

namespace velloro {

Q_LOGGING_CATEGORY(lcBridge, "velloro.bridge", QtInfoMsg)

}  // namespace velloro
