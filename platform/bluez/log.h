#pragma once

#include <QLoggingCategory>

namespace velloro {

// "velloro.bluez": bluetoothd, the adapter, publication, advertising and the phones' connections. Info and above are on by default;
// debug (per request and per chunk) is enabled with QT_LOGGING_RULES.
// Never log message bodies, the add-on's key or card content.
Q_DECLARE_LOGGING_CATEGORY(lcBluez)

}  // namespace velloro
