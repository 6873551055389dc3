#pragma once

#include <QLoggingCategory>

namespace velloro {

// "velloro.anki": the Anki processes followed, and Anki's end. Info and above are on by default;
// debug (per request and per chunk) is enabled with QT_LOGGING_RULES.
// Never log message bodies, the add-on's key or card content.
Q_DECLARE_LOGGING_CATEGORY(lcAnki)

}  // namespace velloro
