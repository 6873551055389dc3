#include "bridge/status_file.h"

#include <QDir>
#include <QSaveFile>

namespace velloro {

void writeStatusFile(const QString &dataHome, const QString &statusText, qint64 ankiPort,
                     const QDateTime &now)
{
    const QString folder = dataHome + QStringLiteral("/VelloroBridge");
    QDir().mkpath(folder);  // a failure shows when the file cannot be opened

    const QString content = now.toUTC().toString(Qt::ISODate) + u'\n' + statusText
                            + QStringLiteral("\nAnki-Port: ") + QString::number(ankiPort) + u'\n';
    QSaveFile file(folder + QStringLiteral("/status.txt"));
    if (!file.open(QIODevice::WriteOnly))
        return;
    file.write(content.toUtf8());
    file.commit();  // renames over the old file only if everything was written
}

}  // namespace velloro
