#include "bridge/status_file.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

namespace velloro {

QString statusFilePath(const QString &dataHome)
{
    return dataHome + QStringLiteral("/VelloroBridge/status.txt");
}

void writeStatusFile(const QString &dataHome, const QString &statusText, qint64 ankiPort,
                     const QDateTime &now)
{
    const QString path = statusFilePath(dataHome);
    QDir().mkpath(QFileInfo(path).path());  // a failure shows when the file cannot be opened

    const QString content = now.toUTC().toString(Qt::ISODate) + u'\n' + statusText
                            + QStringLiteral("\nAnki-Port: ") + QString::number(ankiPort) + u'\n';
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return;
    file.write(content.toUtf8());
    file.commit();  // renames over the old file only if everything was written
}

}  // namespace velloro
