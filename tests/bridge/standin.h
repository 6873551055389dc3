#pragma once

#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>

// The stand-in add-on on 127.0.0.1, on a port of its own, logging every
// request it receives.
class Standin {
public:
    explicit Standin(const QString &logPath, const QString &mode = QStringLiteral("echo"));
    ~Standin();

    bool running() const { return port_ > 0; }
    int port() const { return port_; }

    // One object per request received so far.
    QList<QJsonObject> log() const;

private:
    QProcess process_;
    QString logPath_;
    int port_ = 0;
};
