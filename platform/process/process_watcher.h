#pragma once

#include <QDeadlineTimer>
#include <QHash>
#include <QSet>
#include <QString>
#include <QTimer>

#include <sys/types.h>

#include <functional>
#include <optional>

#include "platform/process/anki_rule.h"
#include "shell/application_watcher.h"

class QSocketNotifier;

namespace velloro {

// Reports the end of the user's own applications that a rule names, from
// /proc. An application has ended when the last of its processes that the
// watcher follows has ended.
//
// Discovery: /proc is scanned at once and then once a second; only
// processes of one user (the program's own in production) count. A
// process's identity is read from /proc/<pid>/exe and cmdline when it is
// first seen and kept once the rule names it, since the program may
// replace itself by exec (Anki's launcher does). A process the rule does
// not name is looked at again during its first three seconds if its owner
// or executable changed, which catches a start script (or sudo) that execs
// the real program; after that it is left alone. A pid that ends and is
// reused between two scans could go unnoticed.
//
// End: an application may run more than one process for a while; a second
// launch of Anki starts a process that hands its arguments to the running
// one and exits. The end of a process is reported only when no other
// process with the same identifier is followed. Each followed process is
// held by a pidfd watched with a QSocketNotifier, so its end is seen at
// once; where the kernel has no pidfd_open, it is seen by the first scan
// that no longer finds the process. Before the end of the last one is
// reported, /proc is scanned once more, so a process that started since
// the previous scan keeps the application alive. Processes that one scan
// finds are followed before that scan's ends count. A named process that
// is gone before it can be held has started and ended all the same.
//
// Main thread only; applicationEnded is emitted there, once each time the
// last followed process with that identifier ends; an application named
// again after that is followed afresh. Idle cost: one directory read of
// /proc a second, plus a stat and a readlink for each process in its first
// seconds.
class ProcessWatcher : public ApplicationWatcher {
    Q_OBJECT
public:
    using Rule = std::function<std::optional<QString>(const ProcessImage &)>;

    // The rule for following Anki.
    static Rule ankiRule() { return &ankiIdentity; }

    // Follows the processes of `user` (an effective uid) that `rule` names.
    ProcessWatcher(Rule rule, uid_t user, QObject *parent = nullptr);
    ~ProcessWatcher() override;

private:
    struct Followed {
        QString identifier;
        int pidfd;  // -1: none, the scan notices the end
        QSocketNotifier *notifier;  // owned; null without a pidfd
    };
    struct Unnamed {
        QString executable;  // when last looked at; empty: not ours, or none
        QDeadlineTimer lookUntil;  // looked at again until it expires
    };

    void scan();
    void follow(int pid, const QString &identifier);
    void processEnded(int pid);
    void forget(int pid);
    void reportEnds();
    bool isFollowed(const QString &identifier) const;

    Rule m_rule;
    uid_t m_user;
    QTimer m_scanTimer;
    QHash<int, Unnamed> m_unnamed;
    QHash<int, Followed> m_followed;
    // Identifiers that lost a process since the last report; reportEnds()
    // tells which of them have no process left.
    QSet<QString> m_ending;
    bool m_scanned = false;  // the first scan is done
};

// The pids of `user`'s processes that `rule` names now, in one look at
// /proc, judged as the watcher judges them; for `velloro-bridge --check`.
// Blocking; any thread.
QList<int> runningProcesses(const ProcessWatcher::Rule &rule, uid_t user);

}  // namespace velloro
