// The process entry: the application object, the one AppDelegate, and the
// event loop. Runs with a tray where the desktop has one and headless
// elsewhere: the relay never needs a display.

#include <QApplication>
#include <QDBusConnection>
#include <QDesktopServices>
#include <QTimer>

#include <unistd.h>

#include "anki/addon_config.h"
#include "platform/bluez/bluez_peripheral_manager.h"
#include "platform/hostname/host_name.h"
#include "platform/process/process_watcher.h"
#include "platform/tray/tray_status_item.h"
#include "shell/app_delegate.h"
#include "shell/icons.h"

namespace {

// The bridge's own categories ("velloro.*") go to stderr, which the
// desktop's journal keeps, one line each; Qt's own messages are dropped.
void logMessage(QtMsgType, const QMessageLogContext &context, const QString &message)
{
    const QByteArrayView category(context.category ? context.category : "");
    if (!category.startsWith("velloro."))
        return;
    const QByteArray line = category.toByteArray() + ": " + message.toUtf8() + '\n';
    ::write(STDERR_FILENO, line.constData(), size_t(line.size()));
}

// A display server when there is one, else the offscreen platform, which
// has no tray but keeps the application object (and the menu) working.
void choosePlatform()
{
    if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        return;
    const bool wayland = !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
    qputenv("QT_QPA_PLATFORM", wayland ? "wayland;xcb;offscreen" : "xcb;offscreen");
}

bool hasTray()
{
    return QGuiApplication::platformName() != QLatin1String("offscreen");
}

}  // namespace

int main(int argc, char *argv[])
{
    qInstallMessageHandler(logMessage);
    choosePlatform();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Velloro Bridge"));
    QApplication::setQuitOnLastWindowClosed(false);
    velloro::addBuiltInIcons();

    // Kept for the whole run and never destroyed: nothing is cleaned up at
    // exit, the process just ends.
    auto *hostName = new velloro::hostname::HostName(QDBusConnection::systemBus());
    auto *endedApplications =
        new velloro::ProcessWatcher(velloro::ProcessWatcher::ankiRule(), geteuid());

    velloro::AppDelegate::Platform platform;
    if (hasTray()) {
        platform.makeStatusItem = [](QMenu &menu) -> std::unique_ptr<velloro::StatusItem> {
            return std::make_unique<velloro::TrayStatusItem>(menu, QDBusConnection::sessionBus());
        };
    }
    platform.endedApplications = endedApplications;
    platform.openUrl = [](const QUrl &address) { QDesktopServices::openUrl(address); };

    velloro::Bridge::Environment environment{
        .makePeripheralManager =
            velloro::BluezPeripheralManager::factory(QDBusConnection::systemBus()),
        .localName = hostName->provider(),
        .dataHome = velloro::xdgDataHome(),
    };
    auto *delegate = new velloro::AppDelegate(std::move(environment), std::move(platform));
    QTimer::singleShot(0, delegate, &velloro::AppDelegate::applicationDidFinishLaunching);

    app.exec();
    return 0;
}
