/*
 * Builds the menu and the status item, keeps both in step with the Bridge, and quits when the user
 * asks or Anki ends. applicationDidFinishLaunching() fixes the order: the menu comes first because
 * render() writes into it, and the status handler is installed before the Bridge starts so no
 * change is lost. The platform's makeStatusItem, endedApplications and openUrl may each be empty
 * and are checked before use.
 */
#include "shell/app_delegate.h"

#include <QAction>
#include <QCoreApplication>
#include <QKeySequence>
#include <QPointer>

#include "shell/icons.h"
#include "shell/log.h"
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
    : QObject(parent), m_platform(std::move(platform)), m_bridge(std::move(environment))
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
    m_bridge.onStatusChange = [self](const Bridge::Status &status) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, status] {
                if (self)
                    self->render(status);
            },
            Qt::QueuedConnection);
    };
    m_bridge.start();
    // Changes reported during start() are only queued, so this draws the current status without
    // waiting for the event loop.
    render(m_bridge.status());
}

void AppDelegate::setUpMenu()
{
    m_menu = std::make_unique<QMenu>();
    QMenu &menu = *m_menu;
    menu.addAction(QStringLiteral("Velloro Bridge"))->setEnabled(false);
    menu.addSeparator();
    menu.addAction(QStringLiteral("Zustand wird gepr\u00fcft \u2026"))->setEnabled(false);
    menu.addSeparator();
    connect(menu.addAction(QStringLiteral("Hilfe im Netz \u2026")), &QAction::triggered, this,
            &AppDelegate::openHelp);
    QAction *quit = menu.addAction(QStringLiteral("Beenden"));
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    connect(quit, &QAction::triggered, QCoreApplication::instance(), [] {
        qCInfo(lcShell, "quitting: \"Beenden\" was chosen");
        QCoreApplication::quit();
    });

    // The factory may be absent or return null; the program then runs with the menu built but no
    // status item.
    if (m_platform.makeStatusItem)
        m_statusItem = m_platform.makeStatusItem(menu);
    // No status exists yet, so the item shows the look for none until the first render().
    if (m_statusItem)
        show(*m_statusItem, present(std::nullopt));
}

void AppDelegate::followAnki()
{
    if (!m_platform.endedApplications)
        return;
    // Captures nothing; quitting depends only on the identifier.
    connect(m_platform.endedApplications, &ApplicationWatcher::applicationEnded,
            m_platform.endedApplications, [](const QString &identifier) {
                if (identifier != ankiIdentifier)
                    return;
                qCInfo(lcShell, "quitting: Anki has ended");
                QCoreApplication::quit();
            });
}

void AppDelegate::render(const Bridge::Status &status)
{
    const Presentation look = present(status);
    // Without a menu the list is empty, and the size check below then skips the text.
    const QList<QAction *> entries = m_menu ? m_menu->actions() : QList<QAction *>();
    if (entries.size() > statusLineIndex)
        entries[statusLineIndex]->setText(look.description);
    if (m_statusItem)
        show(*m_statusItem, look);
}

void AppDelegate::openHelp()
{
    const QUrl address(m_platform.helpAddress, QUrl::StrictMode);
    if (!address.isValid() || address.scheme().isEmpty() || address.host().isEmpty())
        return;
    if (m_platform.openUrl)
        m_platform.openUrl(address);
}

}  // namespace velloro
