#pragma once

#include <QObject>
#include <QString>

namespace velloro {

// The platform's notice that an application ended, with the application's
// identifier. The real source is ProcessWatcher; tests emit the signal
// themselves.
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
