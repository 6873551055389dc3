#pragma once

#include <QString>

#include <optional>

namespace velloro {

// The user's home folder: $HOME when set and not empty, else the home
// folder of the process's account in the password database, else "/".
// Any thread; reads the environment and, without HOME, the password
// database (getpwuid_r, which may ask NSS services and so may block).
QString homeFolder();

// The XDG data folder: $XDG_DATA_HOME if set to an absolute path, else
// <homeFolder()>/.local/share. Anki's own data and the bridge's status file
// live here.
QString xdgDataHome();

// Where the add-on keeps its configuration under a data folder:
// <dataHome>/Anki2/addons21/velloro_connect/user_files/config.json
QString addonConfigPath(const QString &dataHome);

// The add-on's port as its configuration file states it, or absent when
// the file is missing, not a regular file (a FIFO, a device, a folder; a
// symbolic link counts as what it points to), unreadable, not JSON, not an object, has no "port"
// member, or "port" is not a JSON number with an exact signed 64-bit
// integer value (true/false do not count). The number is judged on its
// decimal text, not on a double made of it: 9000.0 and 9e3 count, while
// 9223372036854775808 and 9000.0000000000000001 do not. When "port" occurs
// more than once, the last one decides. Reads the whole file once, whatever
// its size; never fails toward its caller.
std::optional<qint64> readAddonPort(const QString &configPath);

}  // namespace velloro
