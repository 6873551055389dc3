#pragma once

#include <QString>
#include <QStringList>

// What the command line asks of the program. Without arguments it runs as
// the tray agent; the options only print and end.
namespace velloro {

struct CommandLine {
    enum class Action {
        run,  // no arguments: the bridge itself
        check,  // --check: the check's lines on stdout, status 0 or 1
        help,  // -h, --help: help text on stdout, status 0
        version,  // -v, --version: version on stdout, status 0
        refuse,  // anything else: `error` on stderr, status 2
    };
    Action action = Action::run;
    QString error;  // one line, for refuse
};

// `arguments` as the process got them, the program's name first.
CommandLine parseCommandLine(const QStringList &arguments);

QString helpText();
QString versionText();

}  // namespace velloro
