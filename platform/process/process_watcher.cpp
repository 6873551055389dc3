/*
 * Turns repeated readings of /proc into one signal per ended application. scan() passes pids it
 * does not know yet through the rule and files them in m_followed or m_unnamed; a pid is in at
 * most one of the two. Ends come from a pidfd notifier through processEnded(), or from a scan that
 * misses a process without a pidfd. Both go through forget(), which only notes the identifier in
 * m_ending. reportEnds() has to run last, after newcomers are followed, because it emits for
 * identifiers with no process left.
 */
#include "platform/process/process_watcher.h"

#include "platform/process/log.h"

#include <QFile>
#include <QSocketNotifier>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace velloro {

namespace {

using namespace std::chrono_literals;

// How long after the first sight a process is looked at again.
constexpr auto lookAgainFor = 3s;

QString readExecutable(int procFd, int pid)
{
    char path[32];
    char target[4096];
    std::snprintf(path, sizeof path, "%d/exe", pid);
    const ssize_t length = readlinkat(procFd, path, target, sizeof target);
    // readlinkat() adds no terminator and cuts a long target silently, so a result that fills all
    // 4096 bytes may be truncated and counts as unreadable.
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
    // A read error ends the loop just as the end of the file does, and what was read so far is
    // used.
    while ((length = read(fd, buffer, sizeof buffer)) > 0)
        all.append(buffer, length);
    close(fd);
    // Each argument ends in a NUL, so "python3\0-m\0aqt\0" would split into four parts with an
    // empty last one; without the final NUL it gives three.
    if (all.endsWith('\0'))
        all.chop(1);
    QStringList arguments;
    for (const QByteArray &argument : all.split('\0'))
        arguments << QFile::decodeName(argument);
    return arguments;
}

// The process a /proc entry stands for, or 0 for an entry that names none.
int pidOf(const dirent &entry)
{
    char *rest = nullptr;
    const long number = std::strtol(entry.d_name, &rest, 10);
    // "1234" leaves rest at the terminator and passes; "self" converts to 0, and "12ab" leaves
    // rest at the "a", so both give 0.
    if (number <= 0 || *rest != '\0')
        return 0;
    return static_cast<int>(number);
}

int openPidfd(int pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    // Reports what a kernel without the call would report, so follow() needs no separate path for
    // this build.
    errno = ENOSYS;
    return -1;
#endif
}

}  // namespace

ProcessWatcher::ProcessWatcher(Rule rule, uid_t user, QObject *parent)
    : ApplicationWatcher(parent), m_rule(std::move(rule)), m_user(user)
{
    m_scanTimer.setInterval(1s);
    m_scanTimer.setTimerType(Qt::VeryCoarseTimer);
    connect(&m_scanTimer, &QTimer::timeout, this, &ProcessWatcher::scan);
    m_scanTimer.start();
    // Queued rather than called here, so whoever constructs the watcher can connect to
    // applicationEnded before a scan can emit it.
    QTimer::singleShot(0, this, &ProcessWatcher::scan);
}

ProcessWatcher::~ProcessWatcher()
{
    for (const Followed &process : std::as_const(m_followed)) {
        // The notifier goes before its descriptor is closed, so it never watches a closed one.
        delete process.notifier;
        if (process.pidfd >= 0)
            close(process.pidfd);
    }
}

void ProcessWatcher::scan()
{
    DIR *proc = opendir("/proc");
    if (!proc) {
        // processEnded() leaves its report to scan(), so ends already noted must go out even when
        // /proc cannot be opened.
        reportEnds();
        return;
    }
    // Belongs to proc and becomes invalid with closedir(), so every read relative to it happens
    // inside the loop.
    const int procFd = dirfd(proc);
    QSet<int> present;
    QList<std::pair<int, QString>> named;
    while (const dirent *entry = readdir(proc)) {
        const int pid = pidOf(*entry);
        if (pid <= 0)
            continue;
        present.insert(pid);
        if (m_followed.contains(pid))
            continue;
        // A pid seen for the first time gets three seconds from now and no last executable, which
        // differs even from an empty one, so it is always recorded. A known pid keeps its first
        // deadline: seen as a shell at 0 s and as python at 1 s, it is judged again but still left
        // alone after 3 s.
        QDeadlineTimer lookUntil(lookAgainFor);
        std::optional<QString> lastExecutable;
        if (const auto known = m_unnamed.constFind(pid); known != m_unnamed.constEnd()) {
            if (known->lookUntil.hasExpired())
                continue;
            lookUntil = known->lookUntil;
            lastExecutable = known->executable;
        }
        struct stat owner;
        if (fstatat(procFd, entry->d_name, &owner, 0) != 0)
            continue;
        const bool own = owner.st_uid == m_user;
        // Another user's process is recorded with an empty executable, so a later change of owner
        // to m_user shows up as a changed executable.
        const QString executable = own ? readExecutable(procFd, pid) : QString();
        // The rule is asked again only when the executable differs; new arguments alone do not
        // count.
        if (executable == lastExecutable)
            continue;
        if (own && !executable.isEmpty()) {
            if (const std::optional<QString> identifier =
                    m_rule({executable, readArguments(procFd, pid)})) {
                m_unnamed.remove(pid);
                named.append({pid, *identifier});
                continue;
            }
        }
        m_unnamed.insert(pid, {executable, lookUntil});
    }
    closedir(proc);
    if (!std::exchange(m_scanned, true) && named.isEmpty() && m_followed.isEmpty())
        qCInfo(lcAnki, "no process to follow yet: running on until one starts and ends");

    // Dropping pids that have left /proc keeps the table small and gives a reused number a fresh
    // look.
    m_unnamed.removeIf([&present](const auto &entry) { return !present.contains(entry.key()); });
    // Newcomers first: one that this scan found keeps its application alive
    // even if another process of it is gone by now.
    for (const auto &[pid, identifier] : named)
        follow(pid, identifier);
    // A copy of the keys, since forget() erases from m_followed during the loop. Processes with a
    // pidfd are skipped and left to their notifier.
    const QList<int> followedPids = m_followed.keys();
    for (int pid : followedPids) {
        if (m_followed.value(pid).pidfd < 0 && !present.contains(pid))
            forget(pid);
    }
    reportEnds();
}

void ProcessWatcher::follow(int pid, const QString &identifier)
{
    Followed process{identifier, openPidfd(pid), nullptr};
    // errno is still the one openPidfd() left. Only ESRCH means the process is gone; with any
    // other error it is followed without a pidfd.
    if (process.pidfd < 0 && errno == ESRCH) {
        qCInfo(lcAnki, "%s: process %d ended before it could be followed", qUtf8Printable(identifier),
               pid);
        m_ending.insert(identifier);  // it ran, if only briefly
        return;
    }
    qCInfo(lcAnki, "%s: following process %d%s", qUtf8Printable(identifier), pid,
           process.pidfd < 0 ? " (no pidfd: its end is seen by the next scan)" : "");
    if (process.pidfd >= 0) {
        // A pidfd becomes readable when its process terminates. The notifier has no parent, so
        // forget() or the destructor has to delete it.
        process.notifier = new QSocketNotifier(process.pidfd, QSocketNotifier::Read);
        connect(process.notifier, &QSocketNotifier::activated, this,
                [this, pid] { processEnded(pid); });
    }
    m_followed.insert(pid, process);
}

void ProcessWatcher::processEnded(int pid)
{
    const auto it = m_followed.constFind(pid);
    if (it == m_followed.constEnd())
        return;
    // Copied because forget() erases the entry that the iterator points to.
    const QString identifier = it->identifier;
    forget(pid);
    // The last one: first look for a process of it that started since the
    // last scan (a new launch while the old one quits).
    if (isFollowed(identifier))
        reportEnds();
    else
        scan();
}

void ProcessWatcher::forget(int pid)
{
    const auto it = m_followed.constFind(pid);
    if (it == m_followed.constEnd())
        return;
    const Followed process = *it;
    m_followed.erase(it);
    if (process.notifier) {
        // This may run inside the notifier's own signal: let it go later.
        process.notifier->setEnabled(false);
        process.notifier->deleteLater();
        close(process.pidfd);
    }
    qCInfo(lcAnki, "%s: process %d ended", qUtf8Printable(process.identifier), pid);
    // Until it leaves /proc (a zombie stays until reaped), the pid is not
    // looked at again.
    m_unnamed.insert(pid, {QString(), QDeadlineTimer(0)});
    m_ending.insert(process.identifier);
}

void ProcessWatcher::reportEnds()
{
    // Emptied before anything is emitted, so a slot that leads back here does not report the same
    // end twice. An identifier that is still followed is dropped from the set; its next lost
    // process notes it again.
    const QSet<QString> ending = std::exchange(m_ending, {});
    for (const QString &identifier : ending) {
        if (isFollowed(identifier))
            continue;
        qCInfo(lcAnki, "%s: ended, no process of it is left", qUtf8Printable(identifier));
        emit applicationEnded(identifier);
    }
}

bool ProcessWatcher::isFollowed(const QString &identifier) const
{
    for (const Followed &process : m_followed) {
        if (process.identifier == identifier)
            return true;
    }
    return false;
}

// Keeps no state between calls and does not look again, so a process that has yet to exec the real
// program is missed. An unreadable /proc gives the same empty list as no match.
QList<int> runningProcesses(const ProcessWatcher::Rule &rule, uid_t user)
{
    QList<int> found;
    DIR *proc = opendir("/proc");
    if (!proc)
        return found;
    const int procFd = dirfd(proc);
    while (const dirent *entry = readdir(proc)) {
        const int pid = pidOf(*entry);
        if (pid <= 0)
            continue;
        struct stat owner;
        if (fstatat(procFd, entry->d_name, &owner, 0) != 0 || owner.st_uid != user)
            continue;
        const QString executable = readExecutable(procFd, pid);
        if (!executable.isEmpty() && rule({executable, readArguments(procFd, pid)}))
            found.append(pid);
    }
    closedir(proc);
    return found;
}

}  // namespace velloro
