// The process entry: the command line, the log's output, the application
// object, the one AppDelegate, and the event loop. Runs with a tray where
// the desktop has one and headless elsewhere: the relay never needs a
// display.

#include <QApplication>
#include <QDBusConnection>
#include <QDesktopServices>
#include <QTimer>

#include <unistd.h>

#include <cstdio>

#include "anki/addon_config.h"
#include "app/check.h"
#include "app/command_line.h"
#include "app/log_output.h"
#include "app/quit_signals.h"
#include "platform/bluez/bluez_peripheral_manager.h"
#include "platform/hostname/host_name.h"
#include "platform/process/process_watcher.h"
#include "platform/tray/log.h"
#include "platform/tray/tray_status_item.h"
#include "shell/app_delegate.h"
#include "shell/icons.h"
#include "shell/log.h"

namespace {

// A display server when there is one, else the offscreen platform, which
// has no tray but keeps the application object (and the menu) working.
void choosePlatform()
{
    if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        return;
    const bool wayland = !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
    const bool x11 = !qEnvironmentVariableIsEmpty("DISPLAY");
    // With no display at all, offscreen at once: trying xcb first only
    // adds a warning to the journal at every headless start.
    qputenv("QT_QPA_PLATFORM", wayland ? "wayland;xcb;offscreen"
                               : x11   ? "xcb;offscreen"
                                       : "offscreen");
}

bool hasTray()
{
    return QGuiApplication::platformName() != QLatin1String("offscreen");
}

void print(std::FILE *to, const QString &text)
{
    std::fputs(text.toLocal8Bit().constData(), to);
}

QStringList argumentsOf(int argc, char *argv[])
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    return arguments;
}

int runBridge(int argc, char *argv[])
{
    choosePlatform();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Velloro Bridge"));
    QApplication::setQuitOnLastWindowClosed(false);
    velloro::addBuiltInIcons();
    qCInfo(velloro::lcShell, "velloro-bridge %s starting on the %s platform", VELLORO_VERSION,
           qUtf8Printable(QGuiApplication::platformName()));
    new velloro::QuitSignals(&app);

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
    } else {
        qCInfo(velloro::lcTray, "no display: running without a tray icon");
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

int runCheck(int argc, char *argv[])
{
    // No display is needed: a plain application object, for the buses.
    QCoreApplication app(argc, argv);
    const QList<velloro::CheckLine> lines = velloro::runCheck({
        .systemBus = QDBusConnection::systemBus(),
        .sessionBus = QDBusConnection::sessionBus(),
        .dataHome = velloro::xdgDataHome(),
        .user = geteuid(),
    });
    print(stdout, velloro::formatCheck(lines));
    return velloro::checkStatus(lines);
}

}  // namespace

int main(int argc, char *argv[])
{
    velloro::installLogOutput();
    // Only the bare start makes a GUI application object; the check reads
    // the buses without a display, the other options print and end.
    const velloro::CommandLine command = velloro::parseCommandLine(argumentsOf(argc, argv));
    switch (command.action) {
    case velloro::CommandLine::Action::run:
        return runBridge(argc, argv);
    case velloro::CommandLine::Action::check:
        return runCheck(1, argv);
    case velloro::CommandLine::Action::help:
        print(stdout, velloro::helpText());
        return 0;
    case velloro::CommandLine::Action::version:
        print(stdout, velloro::versionText());
        return 0;
    case velloro::CommandLine::Action::refuse:
        print(stderr, command.error + u'\n');
        return 2;
    }
    return 2;
}
