#pragma once

#include <QMenu>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

#include "bridge/bridge.h"
#include "shell/application_watcher.h"
#include "shell/status_item.h"

namespace velloro {

// The help page on the program's support site.
inline const QString helpPageAddress = QStringLiteral("https://velloro.app/hilfe/bridge");

// The application's delegate: owns the one Bridge, builds the tray menu,
// shows the Bridge's status, and quits when Anki has ended.
//
// Main thread only, for its whole life: it is created there, and every
// launch step, menu action, redraw and end-of-Anki notice runs there. The
// Bridge tells each status change synchronously on the main thread; the
// callback installed for it queues the redraw on the main thread's event
// queue, so no redraw runs inside a status change.
class AppDelegate : public QObject {
    Q_OBJECT
public:
    // What the platform supplies.
    struct Platform {
        // Makes the tray item for the menu; null (or a null result) when the
        // desktop has no tray: the menu is kept up to date all the same.
        std::function<std::unique_ptr<StatusItem>(QMenu &menu)> makeStatusItem;
        // Notices of ended applications; null: Anki is not followed.
        ApplicationWatcher *endedApplications = nullptr;
        // Opens a web address in the default browser; its outcome is ignored.
        std::function<void(const QUrl &)> openUrl;
        QString helpAddress = helpPageAddress;
    };

    AppDelegate(Bridge::Environment environment, Platform platform, QObject *parent = nullptr);
    ~AppDelegate() override;

    // The launch sequence: menu, following Anki, status callback, the
    // Bridge's start(), and one synchronous redraw of the current status.
    // Called once, from the running event loop.
    void applicationDidFinishLaunching();

    Bridge &bridge() { return m_bridge; }
    // The tray menu; there from applicationDidFinishLaunching() on.
    const QMenu &menu() const { return *m_menu; }

private:
    void setUpMenu();
    void followAnki();
    void render(const Bridge::Status &status);
    void openHelp();

    // Every field is touched on the main thread only.
    Platform m_platform;
    std::unique_ptr<QMenu> m_menu;
    std::unique_ptr<StatusItem> m_statusItem;  // absent without a tray
    Bridge m_bridge;
};

}  // namespace velloro
