#pragma once

#include <QDBusConnection>
#include <QString>

// Whether the session has a tray host the bridge's icon can go to, looked
// at once for `velloro-bridge --check`: a session bus, a
// StatusNotifierWatcher on it, and a host registered with that watcher
// (what TrayStatusItem waits for before it makes the icon). Blocking;
// never fails toward the caller.
namespace velloro {

struct TrayHostProbe {
    bool sessionBus = false;
    QString watcherOwner;  // the watcher's unique name; empty: none
    bool hostRegistered = false;
};

TrayHostProbe probeTrayHost(QDBusConnection sessionBus, int timeoutMs = 2000);

}  // namespace velloro
