#pragma once

#include <QDBusConnection>
#include <QList>
#include <QString>

#include <sys/types.h>

// `velloro-bridge --check`: what a phone needs, item by item, each with a
// verdict and, when it fails, what to do. It runs nothing and changes
// nothing: it reads the buses, bluetoothd, the rfkill state, the add-on's
// configuration and port (a TCP connection, no request), /proc and the
// status file, through the read-only probes of the layers that own
// that knowledge. Texts are German, like the product's other texts.
namespace velloro {

struct CheckSources {
    QDBusConnection systemBus;
    QDBusConnection sessionBus;
    QString dataHome;
    uid_t user;
    QString rfkillDevice = QStringLiteral("/dev/rfkill");
    QString rfkillSysfs = QStringLiteral("/sys/class/rfkill");
};

struct CheckLine {
    enum class Verdict {
        ok,
        warning,  // worth knowing, but a phone can be served
        failure,  // no phone can be served until it is mended
        unchecked,  // an item it depends on failed
    };
    Verdict verdict;
    QString item;  // "Systembus", "bluetoothd", "Adapter", ...
    QString text;  // what was found, then after " – " what to do
};

// Blocking, on the calling thread; the answers of buses and peers are
// waited for a few seconds each at most.
QList<CheckLine> runCheck(const CheckSources &sources);

// One line per item, then the result.
QString formatCheck(const QList<CheckLine> &lines);

// 0 when no item failed (a phone could be served), else 1.
int checkStatus(const QList<CheckLine> &lines);

}  // namespace velloro
