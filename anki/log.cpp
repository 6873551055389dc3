/*
 * Defines the velloro.addon logging category; its default level leaves debug messages off.
 */
#include "anki/log.h"

namespace velloro {

Q_LOGGING_CATEGORY(lcAddon, "velloro.addon", QtInfoMsg)

}  // namespace velloro
