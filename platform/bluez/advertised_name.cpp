#include "platform/bluez/advertised_name.h"

namespace velloro::bluez {

QString fitAdvertisedName(const QString &name, qsizetype maxBytes)
{
    const QByteArray utf8 = name.toUtf8();
    if (utf8.size() <= maxBytes)
        return name;
    qsizetype end = maxBytes;
    // Step back over continuation bytes (10xxxxxx) to the start of the
    // character that would be split.
    while (end > 0 && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80)
        --end;
    return QString::fromUtf8(utf8.first(end));
}

}  // namespace velloro::bluez
