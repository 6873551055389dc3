#pragma once

#include <QString>

namespace velloro::bluez {

// The longest local name a legacy scan response carries (31 bytes less the
// field's length and type bytes). bluetoothd cuts a longer name at a byte,
// which can split a character, so the layer cuts it first.
inline constexpr qsizetype maxAdvertisedNameBytes = 29;

// `name` cut to at most `maxBytes` bytes of UTF-8, at a code point
// boundary (a character that does not fit is left out whole).
QString fitAdvertisedName(const QString &name, qsizetype maxBytes = maxAdvertisedNameBytes);

}  // namespace velloro::bluez
