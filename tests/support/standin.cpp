/*
 * Runs a Python script as a child process and learns its port from the first line it prints. The
 * constructor blocks until then; requests() later re-reads the log in m_dir.
 */
#include "tests/support/standin.h"

#include <QFile>
#include <QJsonDocument>
#include <QTcpServer>

namespace velloro::testkit {

Standin::Standin(const QString &mode, const QStringList &arguments)
{
    const QString script = QStringLiteral(VELLORO_ADDON_STANDIN);
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start(QStringLiteral(VELLORO_PYTHON),
                    QStringList{script, QStringLiteral("--port"), QStringLiteral("0"),
                     QStringLiteral("--mode"), mode, QStringLiteral("--log"),
                     m_dir.filePath(QStringLiteral("requests.log"))}
                        + arguments);
    if (!m_process.waitForStarted(10'000))
        return;
    // Output may arrive mid-line, so this repeats until a newline, an exit or 10 silent seconds.
    while (!m_process.canReadLine() && m_process.waitForReadyRead(10'000)) {}
    const QByteArray line = m_process.readLine().trimmed();
    // "PORT 40123" gives 40123; other text leaves 0, so started() is false.
    if (line.startsWith("PORT "))
        m_port = line.mid(5).toInt();
}

Standin::~Standin()
{
    // The child is reaped before m_dir removes its folder.
    m_process.kill();
    m_process.waitForFinished(5'000);
}

QList<QJsonObject> Standin::requests() const
{
    QFile log(m_dir.filePath(QStringLiteral("requests.log")));
    QList<QJsonObject> entries;
    if (!log.open(QIODevice::ReadOnly))
        return entries;
    // Only whole lines: the stand-in may be appending one right now, and a
    // reader can see the first part of that write without the rest.
    QByteArray text = log.readAll();
    // Without a newline, lastIndexOf gives -1 and nothing is kept.
    text.truncate(text.lastIndexOf('\n') + 1);
    for (const QByteArray &line : text.split('\n')) {
        if (!line.isEmpty())
            entries.append(QJsonDocument::fromJson(line).object());
    }
    return entries;
}

int unusedPort()
{
    QTcpServer server;
    // Port 0 lets the system choose; the destructor releases it on return.
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

}  // namespace velloro::testkit
