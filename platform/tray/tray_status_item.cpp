#include "platform/tray/tray_status_item.h"

#include <QCursor>
#include <QDBusConnectionInterface>
#include <QMenu>
#include <QSystemTrayIcon>

namespace velloro {

namespace {
const QString statusNotifierWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");
}

TrayStatusItem::TrayStatusItem(QMenu &menu, QDBusConnection sessionBus, QObject *parent)
    : QObject(parent),
      menu(menu),
      hostWatcher(statusNotifierWatcher, sessionBus, QDBusServiceWatcher::WatchForRegistration)
{
    connect(&hostWatcher, &QDBusServiceWatcher::serviceRegistered, this, [this] {
        if (!icon)
            makeIcon();
    });
    const QDBusConnectionInterface *bus = sessionBus.interface();
    if (bus && bus->isServiceRegistered(statusNotifierWatcher))
        makeIcon();
}

TrayStatusItem::~TrayStatusItem() = default;

void TrayStatusItem::setImage(const QIcon &newImage, const QString &newDescription)
{
    image = newImage;
    description = newDescription;
    if (!icon)
        return;
    icon->setIcon(image);
    icon->setToolTip(description);
}

void TrayStatusItem::makeIcon()
{
    icon = std::make_unique<QSystemTrayIcon>(image);
    icon->setToolTip(description);
    icon->setContextMenu(&menu);
    connect(icon.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger)
            menu.popup(QCursor::pos());
    });
    icon->show();
}

}  // namespace velloro
