#include "shell/app_delegate.h"

#include <QAction>
#include <QCoreApplication>
#include <QKeySequence>
#include <QPointer>

#include "shell/icons.h"
#include "shell/status_presenter.h"

namespace velloro {

namespace {

constexpr int statusLineIndex = 2;

void show(StatusItem &item, const Presentation &look)
{
    item.setImage(themedIcon(look.iconName), look.description);
}

}  // namespace

AppDelegate::AppDelegate(Bridge::Environment environment, Platform platform, QObject *parent)
    : QObject(parent), platform(std::move(platform)), bridgeObject(std::move(environment))
{
}

AppDelegate::~AppDelegate() = default;

void AppDelegate::applicationDidFinishLaunching()
{
    setUpMenu();
    followAnki();
    // Queued even on the main thread, so a redraw never runs inside the
    // Bridge's status change; each carries its own status, in order. The
    // weak pointer is read only on the main thread, where the AppDelegate
    // lives and would die.
    QPointer<AppDelegate> self(this);
    bridgeObject.onStatusChange = [self](const Bridge::Status &status) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, status] {
                if (self)
                    self->render(status);
            },
            Qt::QueuedConnection);
    };
    bridgeObject.start();
    render(bridgeObject.status());
}

void AppDelegate::setUpMenu()
{
    statusMenu = std::make_unique<QMenu>();
    QMenu &menu = *statusMenu;
    menu.addAction(QStringLiteral("Velloro Bridge"))->setEnabled(false);
    menu.addSeparator();
    menu.addAction(QStringLiteral("Zustand wird gepr\u00fcft \u2026"))->setEnabled(false);
    menu.addSeparator();
    connect(menu.addAction(QStringLiteral("Hilfe im Netz \u2026")), &QAction::triggered, this,
            &AppDelegate::openHelp);
    QAction *quit = menu.addAction(QStringLiteral("Beenden"));
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    connect(quit, &QAction::triggered, QCoreApplication::instance(), &QCoreApplication::quit);

    if (platform.makeStatusItem)
        statusItem = platform.makeStatusItem(menu);
    if (statusItem)
        show(*statusItem, present(std::nullopt));
}

void AppDelegate::followAnki()
{
    if (!platform.endedApplications)
        return;
    // Holds nothing: the notice alone decides.
    connect(platform.endedApplications, &ApplicationWatcher::applicationEnded,
            platform.endedApplications, [](const QString &identifier) {
                if (identifier == ankiIdentifier)
                    QCoreApplication::quit();
            });
}

void AppDelegate::render(const Bridge::Status &status)
{
    const Presentation look = present(status);
    const QList<QAction *> entries = statusMenu ? statusMenu->actions() : QList<QAction *>();
    if (entries.size() > statusLineIndex)
        entries[statusLineIndex]->setText(look.description);
    if (statusItem)
        show(*statusItem, look);
}

void AppDelegate::openHelp()
{
    const QUrl address(platform.helpAddress, QUrl::StrictMode);
    if (!address.isValid() || address.scheme().isEmpty() || address.host().isEmpty())
        return;
    if (platform.openUrl)
        platform.openUrl(address);
}

}  // namespace velloro
