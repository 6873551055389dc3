/*
 * Puts a Bridge on a fake peripheral manager inside a temporary data folder and steers both from
 * the test. A test that needs the add-on writes its port first, then starts the Bridge and settles
 * the event loop before it looks at the result. Starting again replaces the Bridge, and m_fake
 * then points at the new one's manager.
 */
#include "bridge_fixture.h"

#include <QDir>
#include <QFile>

#include "anki/addon_config.h"

namespace velloro::testkit {

void BridgeFixture::configureAddonPort(qint64 port)
{
    const QString path = addonConfigPath(m_home.path());
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArrayLiteral("{\"port\": ") + QByteArray::number(port) + "}");
}

void BridgeFixture::startBridge(ManagerState initialState)
{
    Bridge::Environment environment{
        .makePeripheralManager = FakePeripheralManager::factory(
            initialState, [this](FakePeripheralManager &made) { m_fake = &made; }),
        .localName = [this] { return m_localName; },
        .dataHome = m_home.path(),
        .addonTimeout = std::chrono::seconds(12),
        .runTask =
            [this](std::function<void()> task) {
                // The flag is read when a task is handed over, so a test can switch between
                // holding and running tasks on a live Bridge.
                if (m_holdTasks)
                    m_heldTasks.push_back(std::move(task));
                else
                    task();
            },
    };
    m_bridge = std::make_unique<Bridge>(std::move(environment));
    // Installed before start(), so that a status reported from within start() is recorded too.
    m_bridge->onStatusChange = [this](const Bridge::Status &status) { m_told.append(status); };
    m_bridge->start();
}

void BridgeFixture::settle()
{
    drainEvents();  // the fake never posts without end
}

void BridgeFixture::startAdvertising()
{
    startBridge(ManagerState::poweredOn);
    settle();
    ASSERT_EQ(m_bridge->status(), Bridge::Status::advertising());
}

std::shared_ptr<FakeCentral> BridgeFixture::makeCentral(qsizetype maximumUpdateValueLength)
{
    return std::make_shared<FakeCentral>(QStringLiteral("central-%1").arg(++m_centralsMade),
                                         maximumUpdateValueLength);
}

QString BridgeFixture::statusFilePath() const
{
    return m_home.filePath(QStringLiteral("VelloroBridge/status.txt"));
}

}  // namespace velloro::testkit
