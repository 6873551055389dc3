#pragma once

// Where the process's log lines go: standard error, one line per line of a
// message, "category: text". When standard error is the journal's stream
// (JOURNAL_STREAM names its device and inode), each line starts with its
// syslog priority, "<6>" for info, "<4>" for a warning and so on, which
// the journal takes as the line's level; elsewhere warnings and worse say
// so in words.
//
// Kept: every message of our own categories ("velloro.*") that the logging
// rules let through; of Qt's own (and any other) categories, warnings and
// worse, each distinct text once per run, since Qt repeats some for every
// call (the causes reach our own lines anyway).
//
// Any thread: Qt calls the handler on the thread that logs; the one shared
// field (the texts already shown) is guarded by a mutex, and each message
// goes out in one write(2).
namespace velloro {

void installLogOutput();

}  // namespace velloro
