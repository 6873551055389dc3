#include "platform/process/process_watcher.h"

#include <QFile>
#include <QSet>
#include <QSocketNotifier>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>

namespace velloro {

namespace {

using namespace std::chrono_literals;

// How many scans after the first sight look at a process again.
constexpr int lookAgainScans = 3;

QString readExecutable(int procFd, int pid)
{
    char path[32];
    char target[4096];
    std::snprintf(path, sizeof path, "%d/exe", pid);
    const ssize_t length = readlinkat(procFd, path, target, sizeof target);
    if (length <= 0 || length == sizeof target)
        return {};
    return QFile::decodeName(QByteArray(target, length));
}

QStringList readArguments(int procFd, int pid)
{
    char path[32];
    std::snprintf(path, sizeof path, "%d/cmdline", pid);
    const int fd = openat(procFd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    QByteArray all;
    char buffer[4096];
    ssize_t length;
    while ((length = read(fd, buffer, sizeof buffer)) > 0)
        all.append(buffer, length);
    close(fd);
    if (all.endsWith('\0'))
        all.chop(1);
    QStringList arguments;
    for (const QByteArray &argument : all.split('\0'))
        arguments << QFile::decodeName(argument);
    return arguments;
}

int openPidfd(int pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    errno = ENOSYS;
    return -1;
#endif
}

}  // namespace

ProcessWatcher::ProcessWatcher(Rule rule, uid_t user, QObject *parent)
    : ApplicationWatcher(parent), rule(std::move(rule)), user(user)
{
    scanTimer.setInterval(1s);
    scanTimer.setTimerType(Qt::VeryCoarseTimer);
    connect(&scanTimer, &QTimer::timeout, this, &ProcessWatcher::scan);
    scanTimer.start();
    QTimer::singleShot(0, this, &ProcessWatcher::scan);
}

ProcessWatcher::~ProcessWatcher()
{
    for (const Followed &process : std::as_const(followed)) {
        delete process.notifier;
        if (process.pidfd >= 0)
            close(process.pidfd);
    }
}

void ProcessWatcher::scan()
{
    DIR *proc = opendir("/proc");
    if (!proc)
        return;
    const int procFd = dirfd(proc);
    QSet<int> present;
    QList<std::pair<int, QString>> named;
    while (const dirent *entry = readdir(proc)) {
        char *rest = nullptr;
        const long number = std::strtol(entry->d_name, &rest, 10);
        if (number <= 0 || *rest != '\0')
            continue;
        const int pid = static_cast<int>(number);
        present.insert(pid);
        if (followed.contains(pid))
            continue;
        int looksLeft = lookAgainScans;
        std::optional<QString> lastExecutable;
        if (const auto known = unnamed.find(pid); known != unnamed.end()) {
            if (known->looksLeft == 0)
                continue;
            looksLeft = --known->looksLeft;
            lastExecutable = known->executable;
        }
        struct stat owner;
        if (fstatat(procFd, entry->d_name, &owner, 0) != 0)
            continue;
        const bool own = owner.st_uid == user;
        const QString executable = own ? readExecutable(procFd, pid) : QString();
        if (executable == lastExecutable)
            continue;
        if (own && !executable.isEmpty()) {
            if (const std::optional<QString> identifier = rule({executable, readArguments(procFd, pid)})) {
                unnamed.remove(pid);
                named.append({pid, *identifier});
                continue;
            }
        }
        unnamed.insert(pid, {executable, looksLeft});
    }
    closedir(proc);

    unnamed.removeIf([&present](const auto &entry) { return !present.contains(entry.key()); });
    const QList<int> followedPids = followed.keys();
    for (int pid : followedPids) {
        if (followed.value(pid).pidfd < 0 && !present.contains(pid))
            end(pid);
    }
    for (const auto &[pid, identifier] : named)
        follow(pid, identifier);
}

void ProcessWatcher::follow(int pid, const QString &identifier)
{
    Followed process{identifier, openPidfd(pid), nullptr};
    const bool alreadyGone = process.pidfd < 0 && errno == ESRCH;
    if (process.pidfd >= 0) {
        process.notifier = new QSocketNotifier(process.pidfd, QSocketNotifier::Read);
        connect(process.notifier, &QSocketNotifier::activated, this, [this, pid] { end(pid); });
    }
    followed.insert(pid, process);
    if (alreadyGone)
        end(pid);
}

void ProcessWatcher::end(int pid)
{
    const auto it = followed.constFind(pid);
    if (it == followed.constEnd())
        return;
    const Followed process = *it;
    followed.erase(it);
    if (process.notifier) {
        // This may run inside the notifier's own signal: let it go later.
        process.notifier->setEnabled(false);
        process.notifier->deleteLater();
        close(process.pidfd);
    }
    emit applicationEnded(process.identifier);
}

}  // namespace velloro
