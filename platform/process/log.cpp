/*
 * Defines the one lcAnki category object that the header declares.
 */
#include "platform/process/log.h"

namespace velloro {

Q_LOGGING_CATEGORY(lcAnki, "velloro.anki", QtInfoMsg)

}  // namespace velloro
