#include "tests/support/standin.h"

#include <QFile>
#include <QJsonDocument>
#include <QStandardPaths>
#include <QTcpServer>

namespace velloro::testing {

Standin::Standin(const QString &mode)
{
    const QString script = QStringLiteral(VELLORO_SOURCE_DIR "/tools/addon-standin/addon_standin.py");
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QStandardPaths::findExecutable(QStringLiteral("python3")),
                  {script, QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--mode"),
                   mode, QStringLiteral("--log"), dir.filePath(QStringLiteral("requests.log"))});
    if (!process.waitForStarted(10'000))
        return;
    while (!process.canReadLine() && process.waitForReadyRead(10'000)) {
    }
    const QByteArray line = process.readLine().trimmed();
    if (line.startsWith("PORT "))
        port_ = line.mid(5).toInt();
}

Standin::~Standin()
{
    process.kill();
    process.waitForFinished(5'000);
}

QList<QJsonObject> Standin::requests() const
{
    QFile log(dir.filePath(QStringLiteral("requests.log")));
    QList<QJsonObject> entries;
    if (!log.open(QIODevice::ReadOnly))
        return entries;
    for (const QByteArray &line : log.readAll().split('\n')) {
        if (!line.isEmpty())
            entries.append(QJsonDocument::fromJson(line).object());
    }
    return entries;
}

int unusedPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

}  // namespace velloro::testing
