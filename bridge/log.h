#pragma once

#include <QLoggingCategory>

namespace velloro {

// "velloro.bridge": the Bridge: phones' subscriptions and requests as the link sees them, the status. Info and above are on by default;
// debug (per request and per chunk) is enabled with QT_LOGGING_RULES.
// Never log message bodies, the add-on's key or card content.
Q_DECLARE_LOGGING_CATEGORY(lcBridge)

}  // namespace velloro
