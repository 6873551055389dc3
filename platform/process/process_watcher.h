#pragma once

#include <QHash>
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
// /proc.
//
// Discovery: /proc is scanned at once and then once a second; only
// processes of one user (the program's own in production) count. A
// process's identity is read from /proc/<pid>/exe and cmdline when it is
// first seen and kept once the rule names it, since the program may
// replace itself by exec (Anki's launcher does). A process the rule does
// not name is looked at again in the next three scans if its owner or
// executable changed, which catches a start script (or sudo) that execs
// the real program within its first seconds; after that it is left alone.
// A pid that ends and is reused between two scans could go unnoticed.
//
// End: each named process is held by a pidfd watched with a
// QSocketNotifier, so its end is reported at once; where the kernel has no
// pidfd_open, it is reported by the first scan that no longer finds it.
//
// Main thread only; applicationEnded is emitted there, once per named
// process. Idle cost: one directory read of /proc a second, plus a stat
// and a readlink for each process in its first seconds.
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
        int pidfd;                  // -1: none, the scan notices the end
        QSocketNotifier *notifier;  // owned; null without a pidfd
    };

    void scan();
    void follow(int pid, const QString &identifier);
    void end(int pid);

    Rule rule;
    uid_t user;
    QTimer scanTimer;
    struct Unnamed {
        QString executable;  // when last looked at; empty: not ours, or none
        int looksLeft;       // scans that still look at it again
    };
    QHash<int, Unnamed> unnamed;
    QHash<int, Followed> followed;
};

}  // namespace velloro
