#include "platform/tray/tray_status_item.h"

#include <QCursor>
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
    connect(&hostWatcher, &QDBusServiceWatcher::serviceRegistered, this, &TrayStatusItem::makeIcon);
    makeIcon();
}

TrayStatusItem::~TrayStatusItem() = default;

void TrayStatusItem::setImage(const QIcon &newImage, const QString &newDescription)
{
    image = newImage;
    description = newDescription;
    icon->setIcon(image);
    icon->setToolTip(description);
}

void TrayStatusItem::makeIcon()
{
    icon.reset();  // the old registration goes with its object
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
