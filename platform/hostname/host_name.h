#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include "peripheral/peripheral_manager.h"

namespace velloro::hostname {

// The computer's user-visible name, as hostnamed publishes it: the pretty
// host name, or the static host name when that is empty, or gethostname()
// when both are empty or hostnamed has not answered (yet, or at all: it is
// absent on minimal systems). Fetched asynchronously at construction and
// kept current through PropertiesChanged, so reading never blocks.
//
// Main thread only: construct it, read it and destroy it there. The cache
// is a plain field, written only by D-Bus replies and signals that Qt
// delivers to this object's (the main) thread.
class HostName : public QObject {
    Q_OBJECT
public:
    explicit HostName(QDBusConnection bus, QObject *parent = nullptr);

    // The name as cached now; absent only when even gethostname() fails.
    std::optional<QString> current() const;

    // A provider that reads current() for as long as this object lives and
    // falls back to gethostname() after it is gone.
    LocalNameProvider provider() const;

private slots:
    void onPropertiesChanged(const QString &interface, const QVariantMap &changed,
                             const QStringList &invalidated);

private:
    void fetch();
    void absorb(const QVariantMap &properties);

    QDBusConnection m_bus;
    QString m_prettyName;  // as hostnamed last reported it; empty if unknown
    QString m_staticName;
};

}  // namespace velloro::hostname
