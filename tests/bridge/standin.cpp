/*
 * Runs the Python script as a child process for as long as the object lives, and learns its port
 * from the first line it prints.
 */
#include "standin.h"

#include <QFile>
#include <QJsonDocument>

Standin::Standin(const QString &logPath, const QString &mode) : logPath_(logPath)
{
    process_.setProgram(QStringLiteral("python3"));
    process_.setArguments({QStringLiteral(VELLORO_STANDIN_SCRIPT), QStringLiteral("--port"),
                           QStringLiteral("0"), QStringLiteral("--mode"), mode,
                           QStringLiteral("--log"), logPath});
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start();
    if (!process_.waitForStarted(10000))
        return;
    // Waits for a whole line, since output may arrive in pieces. "PORT 4711" gives 4711; a timeout
    // or any other line leaves port_ at 0, so running() is false.
    while (!process_.canReadLine() && process_.waitForReadyRead(10000)) {
    }
    const QByteArray line = process_.readLine().trimmed();
    if (line.startsWith("PORT "))
        port_ = line.mid(5).toInt();
}

Standin::~Standin()
{
    process_.kill();
    // Reaps the killed child before QProcess is destroyed.
    process_.waitForFinished(5000);
}

QList<QJsonObject> Standin::log() const
{
    QList<QJsonObject> entries;
    QFile file(logPath_);
    if (!file.open(QIODevice::ReadOnly))
        return entries;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (!line.isEmpty())
            entries.append(QJsonDocument::fromJson(line).object());
    }
    return entries;
}
