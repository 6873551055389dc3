// The status file: three lines written beside the old file, then renamed
// onto its path.

#include "bridge/status_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velloro {

namespace {

bool writeAll(int fd, const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        done += written;
    }
    return true;
}

// A new file of our own beside `path`: never an existing one, and never
// through a link someone put there. An existing regular file at `path`
// lends it its mode, so a reader keeps the access it had.
int createBeside(const QByteArray &path, QByteArray &created)
{
    struct stat old {};
    const bool hadFile = ::lstat(path.constData(), &old) == 0 && S_ISREG(old.st_mode);
    for (int attempt = 0; attempt < 8; ++attempt) {
        created = path + ".new-" + QByteArray::number(QRandomGenerator::global()->generate(), 16);
        const int fd = ::open(created.constData(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            if (hadFile)
                ::fchmod(fd, old.st_mode & 07777);
            return fd;
        }
        if (errno != EEXIST)
            return -1;
    }
    return -1;
}

}  // namespace

QString statusFilePath(const QString &dataHome)
{
    return dataHome + QStringLiteral("/VelloroBridge/status.txt");
}

// rename() replaces the name itself: a link at status.txt is replaced by
// the file, and its target is never opened.
void writeStatusFile(const QString &dataHome, const QString &statusText, qint64 ankiPort,
                     const QDateTime &now)
{
    const QString path = statusFilePath(dataHome);
    QDir().mkpath(QFileInfo(path).path());  // a failure shows when the file cannot be made

    const QString content = now.toUTC().toString(Qt::ISODate) + u'\n' + statusText
                            + QStringLiteral("\nAnki-Port: ") + QString::number(ankiPort) + u'\n';
    const QByteArray name = QFile::encodeName(path);
    QByteArray created;
    const int fd = createBeside(name, created);
    if (fd < 0)
        return;
    const bool written = writeAll(fd, content.toUtf8()) && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(created.constData(), name.constData()) != 0)
        ::unlink(created.constData());
}

}  // namespace velloro
