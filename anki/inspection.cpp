// One look at the add-on's configuration and at whether its port takes connections.

#include "anki/inspection.h"

#include <QFileInfo>
#include <QHostAddress>
#include <QTcpSocket>

#include "anki/addon_config.h"

namespace velloro {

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

    if (found.port < 1 || found.port > 65535) {
        found.listener = AddonInspection::Listener::invalidPort;
        return found;
    }
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, quint16(found.port));
    if (socket.waitForConnected(timeoutMs))
        found.listener = AddonInspection::Listener::accepted;
    else if (socket.error() == QAbstractSocket::SocketTimeoutError)
        found.listener = AddonInspection::Listener::timedOut;
    else
        found.listener = AddonInspection::Listener::refused;
    socket.abort();
    return found;
}

}  // namespace velloro
