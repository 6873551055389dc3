#pragma once

#include <QObject>
#include <QString>

namespace velloro {

// Anki's identifier, as its launcher carries it on other platforms: the
// watcher reports Anki's end with it, and an ended application with exactly
// this identifier (letter case included) ends the bridge.
inline const QString ankiIdentifier = QStringLiteral("net.ankiweb.launcher");

// The platform's notice that an application ended, with the application's
// identifier. An application has ended when the last of its processes has:
// a second process that hands over to the running one and exits is no end.
// The real source is ProcessWatcher; tests emit the signal themselves.
//
// Main thread only: the signal is emitted on the main thread, one ended
// application at a time.
class ApplicationWatcher : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

signals:
    void applicationEnded(const QString &identifier);
};

}  // namespace velloro
