#include "bridge_fixture.h"

#include <QDir>
#include <QFile>

#include "anki/addon_config.h"

namespace velloro::testkit {

void BridgeFixture::configureAddonPort(qint64 port)
{
    const QString path = addonConfigPath(home.path());
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArrayLiteral("{\"port\": ") + QByteArray::number(port) + "}");
}

void BridgeFixture::startBridge(ManagerState initialState)
{
    Bridge::Environment environment{
        .makePeripheralManager = FakePeripheralManager::factory(
            initialState, [this](FakePeripheralManager &made) { fake = &made; }),
        .localName = [this] { return localName; },
        .dataHome = home.path(),
        .addonTimeout = std::chrono::seconds(12),
        .runTask = [this](std::function<void()> task) {
            if (holdTasks)
                heldTasks.push_back(std::move(task));
            else
                task();
        },
    };
    bridge = std::make_unique<Bridge>(std::move(environment));
    bridge->onStatusChange = [this](const Bridge::Status &status) { told.append(status); };
    bridge->start();
}

void BridgeFixture::settle()
{
    drainEvents();  // the fake never posts without end
}

void BridgeFixture::startAdvertising()
{
    startBridge(ManagerState::poweredOn);
    settle();
    ASSERT_EQ(bridge->status(), Bridge::Status::advertising());
}

std::shared_ptr<FakeCentral> BridgeFixture::makeCentral(qsizetype maximumUpdateValueLength)
{
    return std::make_shared<FakeCentral>(QStringLiteral("central-%1").arg(++centralsMade),
                                         maximumUpdateValueLength);
}

QString BridgeFixture::statusFilePath() const
{
    return home.filePath(QStringLiteral("VelloroBridge/status.txt"));
}

}  // namespace velloro::testkit
