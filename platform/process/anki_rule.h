#pragma once

#include <QString>
#include <QStringList>

#include <optional>

#include "shell/application_watcher.h"

namespace velloro {

// A process as it was first seen: the file /proc/<pid>/exe points at and
// its command line (argv[0] first).
struct ProcessImage {
    QString executable;
    QStringList arguments;
};

// Tells Anki apart from every other program; gives ankiIdentifier
// for Anki and absent for anything else. Anki is either of:
//  - the launcher: an executable named exactly "launcher.amd64" or
//    "launcher.arm64" in a folder that also holds Anki's start script
//    "anki" (the install folder, e.g. /usr/local/share/anki, or the
//    unpacked download);
//  - Anki's Python program, which the launcher becomes by exec and which a
//    distribution's package runs directly: a Python interpreter (executable
//    named "python" with an optional version, e.g. "python3.11") running
//    the module "aqt" (-m aqt), a script named exactly "anki" (a package's
//    /usr/bin/anki or the one in AnkiProgramFiles), or code given with -c
//    that calls aqt.run().
// Names are compared exactly, letter case included. Whose process it is
// (only the user's own count) is the watcher's business.
std::optional<QString> ankiIdentity(const ProcessImage &process);

}  // namespace velloro
