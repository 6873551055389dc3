#pragma once

#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace velloro::testkit {

// The stand-in add-on (tools/addon-standin) running on 127.0.0.1 for one
// test, with its request log in a private temporary folder. Killed when
// destroyed. started() is false when it could not be brought up.
// `arguments` are further command-line options (e.g. --as-user).
class Standin {
public:
    explicit Standin(const QString &mode = QStringLiteral("echo"),
                     const QStringList &arguments = {});
    ~Standin();

    bool started() const { return m_port > 0; }
    int port() const { return m_port; }

    // One object per request logged whole so far, in order (see the
    // stand-in's README for the members).
    QList<QJsonObject> requests() const;

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    int m_port = 0;
};

// A loopback port on which nothing listens (just released by the kernel).
int unusedPort();

}  // namespace velloro::testkit
