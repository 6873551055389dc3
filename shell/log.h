#pragma once

#include <QLoggingCategory>

namespace velloro {

// "velloro.shell": the process's start and why it ends (Anki ended,
// "Beenden", a signal). Info and above are on by default; debug is enabled
// with QT_LOGGING_RULES. Never log message bodies, the add-on's key or card
// content.
Q_DECLARE_LOGGING_CATEGORY(lcShell)

}  // namespace velloro
