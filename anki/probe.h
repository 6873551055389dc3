#pragma once

#include <QString>

#include <optional>

// The add-on as the bridge would find it at start, looked at once for
// `velloro-bridge --check`: its configuration file, the port the bridge
// would take from it (8766 without one), and whose listener, if any,
// accepts a TCP connection on 127.0.0.1 at that port (listenerOn: the
// connection is closed at once, no request is sent). Blocking; any thread;
// never fails toward the caller.
namespace velloro {

struct AddonProbe {
    enum class Config {
        missing,  // no file at the path
        notAFile,  // a folder, a FIFO, a device: not read (it could block or never end)
        noPort,  // read, but without a usable "port"
        port,  // "port" read from it
    };
    enum class Listener {
        ours,  // a listener of this user took the connection
        anotherUsers,  // another account's: the bridge sends it nothing
        none,  // nothing took it in time
        invalidPort,  // outside 1..65535: the bridge would not even try
    };

    QString configPath;
    Config config = Config::missing;
    qint64 port = 8766;  // the port the bridge would use
    Listener listener = Listener::none;
};

AddonProbe probeAddon(const QString &dataHome, int timeoutMs = 2000);

}  // namespace velloro
