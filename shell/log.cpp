// The shell's logging category.

#include "shell/log.h"

namespace velloro {

Q_LOGGING_CATEGORY(lcShell, "velloro.shell", QtInfoMsg)

}  // namespace velloro
