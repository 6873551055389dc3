#pragma once

#include <QObject>

class QSocketNotifier;

// Ends the event loop, as "Beenden" does, when the process is asked to end
// by SIGTERM, SIGINT or SIGHUP, and says so in the log first. The signal
// handler only writes the signal's number into a pipe; the rest runs on the
// main thread from the event loop.
namespace velloro {

class QuitSignals : public QObject {
    Q_OBJECT
public:
    // Installs the handlers; made once, on the main thread, after the
    // application object.
    explicit QuitSignals(QObject *parent = nullptr);

private:
    void onSignal();

    QSocketNotifier *m_notifier = nullptr;
};

}  // namespace velloro
