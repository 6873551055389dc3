#pragma once

#include <QHash>
#include <QString>
#include <QTimer>

#include <sys/types.h>

#include <functional>
#include <optional>

#include "platform/process/anki_rule.h"
#include "platform/process/application_watcher.h"

class QSocketNotifier;

namespace velloro {

// Reports the end of the user's own applications that a rule names, from
// /proc.
//
// Discovery: /proc is scanned at once and then once a second; only
// processes of one user (the program's own in production) are looked at. A process's
// identity is read from /proc/<pid>/exe and cmdline when it is first seen
// and kept once the rule names it, since the program may replace itself by
// exec (Anki's launcher does). A process the rule does not name is looked
// at again only when its executable changes (exec), which catches a start
// script that execs the real program. A pid that ends and is reused within
// one scan could go unnoticed.
//
// End: each named process is held by a pidfd watched with a
// QSocketNotifier, so its end is reported at once; where the kernel has no
// pidfd_open, it is reported by the first scan that no longer finds it.
//
// Main thread only; applicationEnded is emitted there, once per named
// process. Idle cost: one directory read of /proc and one stat and readlink
// per own process a second.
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
    QHash<int, QString> unnamed;  // pid -> executable when last looked at
    QHash<int, Followed> followed;
};

}  // namespace velloro
