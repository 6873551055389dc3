// One look at the add-on's configuration and at whether its port takes connections.

#include "anki/probe.h"

#include <QFileInfo>

#include "anki/addon_config.h"
#include "anki/listener_owner.h"

namespace velloro {

// Works in two steps, the file first and then the connection, because the port to connect to comes
// out of the first. Only a port read from the file replaces the default in `found.port`.
AddonProbe probeAddon(const QString &dataHome, int timeoutMs)
{
    AddonProbe found;
    found.configPath = addonConfigPath(dataHome);
    const QFileInfo config(found.configPath);
    // Asked before isFile(), which is false for a missing path too. A dangling symlink also counts
    // as missing, as QFileInfo follows it.
    if (!config.exists()) {
        found.config = AddonProbe::Config::missing;
    } else if (!config.isFile()) {
        found.config = AddonProbe::Config::notAFile;
    } else if (const std::optional<qint64> port = readAddonPort(found.configPath)) {
        found.config = AddonProbe::Config::port;
        found.port = *port;
    } else {
        found.config = AddonProbe::Config::noPort;
    }

    // Must come before the quint16 cast below, which keeps only the low 16 bits: 70000 would turn
    // into 4464 and a different port would be asked.
    if (found.port < 1 || found.port > 65535) {
        found.listener = AddonProbe::Listener::invalidPort;
        return found;
    }
    switch (listenerOn(quint16(found.port), std::chrono::milliseconds(timeoutMs))) {
    case Listener::ours:
        found.listener = AddonProbe::Listener::ours;
        break;
    case Listener::anotherUsers:
        found.listener = AddonProbe::Listener::anotherUsers;
        break;
    case Listener::none:
        found.listener = AddonProbe::Listener::none;
        break;
    }
    return found;
}

}  // namespace velloro
