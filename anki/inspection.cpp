// One look at the add-on's configuration and at whether its port takes connections.

#include "anki/inspection.h"

#include <QFileInfo>

#include "anki/addon_config.h"
#include "anki/listener_owner.h"

namespace velloro {

// Finds the port first, then tries it: the state of the config file is recorded, and the port read
// from it, or else the one AddonInspection starts with, is passed to listenerOn(). So a missing or
// unreadable config does not end the look. The connection attempt may block for about `timeoutMs`.
AddonInspection inspectAddon(const QString &dataHome, int timeoutMs)
{
    AddonInspection found;
    found.configPath = addonConfigPath(dataHome);
    const QFileInfo config(found.configPath);
    if (!config.exists()) {
        found.config = AddonInspection::Config::missing;
    } else if (!config.isFile()) {
        found.config = AddonInspection::Config::notAFile;
    } else if (const std::optional<qint64> port = readAddonPort(found.configPath)) {
        found.config = AddonInspection::Config::port;
        found.port = *port;
    } else {
        found.config = AddonInspection::Config::noPort;
    }

    // Must precede the cast to quint16, which would wrap: 65537 would be tried as port 1.
    if (found.port < 1 || found.port > 65535) {
        found.listener = AddonInspection::Listener::invalidPort;
        return found;
    }
    switch (listenerOn(quint16(found.port), std::chrono::milliseconds(timeoutMs))) {
    case Listener::ours:
        found.listener = AddonInspection::Listener::ours;
        break;
    case Listener::anotherUsers:
        found.listener = AddonInspection::Listener::anotherUsers;
        break;
    case Listener::none:
        found.listener = AddonInspection::Listener::none;
        break;
    }
    return found;
}

}  // namespace velloro
