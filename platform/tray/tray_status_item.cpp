#include "platform/tray/tray_status_item.h"

#include <QCursor>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QMenu>
#include <QSystemTrayIcon>

#include "platform/dbus/standard_names.h"

namespace velloro {

namespace {
const QString watcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString watcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString watcherInterface = QStringLiteral("org.kde.StatusNotifierWatcher");
}  // namespace

TrayStatusItem::TrayStatusItem(QMenu &menu, QDBusConnection sessionBus, QObject *parent)
    : QObject(parent),
      menu(menu),
      bus(sessionBus),
      hostWatcher(watcherService, sessionBus, QDBusServiceWatcher::WatchForRegistration)
{
    connect(&hostWatcher, &QDBusServiceWatcher::serviceRegistered, this, &TrayStatusItem::makeIconWhenHosted);
    bus.connect(watcherService, watcherPath, watcherInterface, QStringLiteral("StatusNotifierHostRegistered"),
                this, SLOT(makeIconWhenHosted()));
    makeIconWhenHosted();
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

void TrayStatusItem::makeIconWhenHosted()
{
    if (icon)
        return;
    QDBusMessage get = QDBusMessage::createMethodCall(watcherService, watcherPath,
                                                      dbus::propertiesInterface,
                                                      QStringLiteral("Get"));
    get << watcherInterface << QStringLiteral("IsStatusNotifierHostRegistered");
    auto *call = new QDBusPendingCallWatcher(bus.asyncCall(get), this);
    connect(call, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *call) {
        call->deleteLater();
        const QDBusPendingReply<QDBusVariant> hosted = *call;
        if (!icon && hosted.isValid() && hosted.value().variant().toBool())
            makeIcon();
    });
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
