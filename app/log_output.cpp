// The message handler that writes every kept log line to stderr.

#include "app/log_output.h"

#include <QByteArray>
#include <QMutex>
#include <QSet>
#include <QString>
#include <QtGlobal>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace velloro {

namespace {

// Whether standard error is the stream the journal gave us: JOURNAL_STREAM
// is "device:inode" of that stream, and still true only while fd 2 is it
// (a child whose stderr was redirected inherits the variable).
bool stderrIsJournal()
{
    const QByteArray stream = qgetenv("JOURNAL_STREAM");
    const qsizetype colon = stream.indexOf(':');
    if (colon <= 0)
        return false;
    struct stat status;
    if (fstat(STDERR_FILENO, &status) != 0)
        return false;
    bool deviceOk = false;
    bool inodeOk = false;
    const qulonglong device = stream.left(colon).toULongLong(&deviceOk);
    const qulonglong inode = stream.mid(colon + 1).toULongLong(&inodeOk);
    return deviceOk && inodeOk && device == status.st_dev && inode == status.st_ino;
}

const bool toJournal = stderrIsJournal();

// syslog(3) priorities, as sd-daemon(3) prefixes take them.
char priority(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return '7';
    case QtInfoMsg:
        return '6';
    case QtWarningMsg:
        return '4';
    case QtCriticalMsg:
        return '3';
    case QtFatalMsg:
        return '2';
    }
    return '6';
}

const char *levelWord(QtMsgType type)
{
    switch (type) {
    case QtWarningMsg:
        return "warning: ";
    case QtCriticalMsg:
        return "error: ";
    case QtFatalMsg:
        return "fatal: ";
    default:
        return "";
    }
}

QMutex shownLock;
QSet<QByteArray> shownForeign;  // guarded by shownLock

void logMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // Messages without a category of their own are Qt's (or a library's).
    const QByteArray category = context.category && qstrcmp(context.category, "default") != 0
                                    ? QByteArray(context.category)
                                    : QByteArrayLiteral("qt");
    const bool ours = category.startsWith("velloro.");
    const QByteArray text = message.toUtf8();
    if (!ours) {
        if (type == QtDebugMsg || type == QtInfoMsg)
            return;
        QMutexLocker locker(&shownLock);
        if (shownForeign.contains(category + '\0' + text))
            return;
        shownForeign.insert(category + '\0' + text);
    }
    QByteArray out;
    for (const QByteArray &line : text.split('\n')) {
        if (toJournal)
            out += QByteArray("<") + priority(type) + '>';
        out += category + ": ";
        if (!toJournal)
            out += levelWord(type);
        out += line + '\n';
    }
    for (qsizetype written = 0; written < out.size();) {
        const ssize_t n = ::write(STDERR_FILENO, out.constData() + written, size_t(out.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;  // nowhere to log to: dropped
        written += n;
    }
}

}  // namespace

void installLogOutput()
{
    qInstallMessageHandler(logMessage);
}

}  // namespace velloro
