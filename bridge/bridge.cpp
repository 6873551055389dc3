#include "bridge/bridge.h"

#include "anki/addon_config.h"
#include "bridge/status_file.h"

namespace velloro {

QString Bridge::Status::text() const
{
    switch (kind_) {
    case Kind::connected:
        return QStringLiteral("Verbunden mit ") + name_;
    case Kind::bluetoothOff:
        return QStringLiteral("Bluetooth ist aus");
    case Kind::unauthorized:
        return QStringLiteral("Bluetooth nicht erlaubt");
    case Kind::advertising:
        return QStringLiteral("Bereit \u2014 warte aufs iPhone");
    }
    Q_UNREACHABLE();
}

Bridge::Bridge(Environment environment)
    : environment_(std::move(environment)), addon_(environment_.addonTimeout)
{
}

Bridge::~Bridge() = default;

void Bridge::start()
{
    readAddonConfig();
    peripheral_ = environment_.makePeripheralManager(*this);
}

void Bridge::readAddonConfig()
{
    if (const auto port = readAddonPort(addonConfigPath(environment_.dataHome)))
        ankiPort_ = *port;
}

// Only a real change is told: the callback first, synchronously, then the
// file, so a failing write never keeps the callback from running.
void Bridge::setStatus(Status status)
{
    if (status == status_)
        return;
    status_ = std::move(status);
    if (onStatusChange)
        onStatusChange(status_);
    writeStatusFile(environment_.dataHome, status_.text(), ankiPort_);
}

}  // namespace velloro
