/*
 * Brings the bridge up and funnels every status change through one setter, which feeds both the
 * callback and the status file.
 */
#include "bridge/bridge.h"

#include "anki/addon_config.h"
#include "anki/log.h"
#include "bridge/status_file.h"

namespace velloro {

QString Bridge::Status::text() const
{
    switch (m_kind) {
    case Kind::connected:
        return QStringLiteral("Verbunden mit ") + m_name;
    case Kind::bluetoothOff:
        return QStringLiteral("Bluetooth ist aus");
    case Kind::unauthorized:
        return QStringLiteral("Bluetooth nicht erlaubt");
    case Kind::advertising:
        return QStringLiteral("Bereit \u2014 warte aufs iPhone");
    }
    Q_UNREACHABLE();
}

// m_environment is declared before m_addon, so it is already filled when the timeout is read from
// it.
Bridge::Bridge(Environment environment)
    : m_environment(std::move(environment)), m_addon(m_environment.addonTimeout)
{
}

Bridge::~Bridge() = default;

void Bridge::start()
{
    // Read first, because a status change reported by the manager writes m_ankiPort to the file.
    readAddonConfig();
    m_peripheral = m_environment.makePeripheralManager(*this);
}

void Bridge::readAddonConfig()
{
    // Without a configured port the field keeps its default, 8766.
    if (const auto port = readAddonPort(addonConfigPath(m_environment.dataHome)))
        m_ankiPort = *port;
    qCInfo(lcAddon) << "the add-on is asked on port" << m_ankiPort;
}

// Only a real change is told: the callback first, synchronously, then the
// file, so a failing write never keeps the callback from running.
void Bridge::setStatus(Status status)
{
    // The initial status is bluetoothOff, so a first report of bluetoothOff calls nobody and
    // writes no file.
    if (status == m_status)
        return;
    m_status = std::move(status);
    if (onStatusChange)
        onStatusChange(m_status);
    writeStatusFile(m_environment.dataHome, m_status.text(), m_ankiPort);
}

}  // namespace velloro
