#pragma once

#include <QDateTime>
#include <QString>

namespace velloro {

// The status file for outside readers: <dataHome>/VelloroBridge/status.txt
// holding three lines, each ended by "\n", in UTF-8:
//   the time in UTC, YYYY-MM-DDTHH:MM:SSZ
//   the status text
//   "Anki-Port: " and the port in decimal
// Folders are created with their parents. The file is replaced atomically:
// a reader sees the old or the new content, never a part. The new content
// is written to a file made beside it and renamed onto "status.txt", so a
// link at that name is replaced, its target never opened or created; an
// existing file's mode is kept. Failures are dropped without a trace; the
// next change tries again. Blocking; called on the main thread.
// <dataHome>/VelloroBridge/status.txt
QString statusFilePath(const QString &dataHome);

void writeStatusFile(const QString &dataHome, const QString &statusText, qint64 ankiPort,
                     const QDateTime &now = QDateTime::currentDateTimeUtc());

}  // namespace velloro
