/*
 * Holds the tray icon back until a StatusNotifierWatcher confirms a host. The constructor, the
 * watcher's appearance and its host signal all lead to makeIconWhenHosted(), which asks without
 * blocking and lets the reply call makeIcon(). Whether m_icon is set is the state the methods
 * share: before that, setImage() only stores what makeIcon() will use; afterwards it also updates
 * the icon.
 */
#include "platform/tray/tray_status_item.h"

#include <QCursor>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QMenu>
#include <QSystemTrayIcon>

#include <utility>

#include "platform/dbus/standard_names.h"
#include "platform/tray/log.h"

namespace velloro {

namespace {
const QString watcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString watcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString watcherInterface = QStringLiteral("org.kde.StatusNotifierWatcher");
}  // namespace

TrayStatusItem::TrayStatusItem(QMenu &menu, QDBusConnection sessionBus, QObject *parent)
    : QObject(parent), m_menu(menu), m_bus(sessionBus),
      m_hostWatcher(watcherService, sessionBus,
                    QDBusServiceWatcher::WatchForRegistration
                        | QDBusServiceWatcher::WatchForUnregistration)
{
    if (!m_bus.isConnected())
        qCInfo(lcTray, "no session bus: no tray icon");
    connect(&m_hostWatcher, &QDBusServiceWatcher::serviceRegistered, this, [this] {
        if (m_icon)
            qCInfo(lcTray, "tray host back on the session bus; Qt registers the icon again");
        makeIconWhenHosted();
    });
    // The icon is kept when the watcher leaves, so its return does not build a second one.
    connect(&m_hostWatcher, &QDBusServiceWatcher::serviceUnregistered, this, [this] {
        if (m_icon)
            qCInfo(lcTray, "tray host gone: the StatusNotifierWatcher left the session bus");
    });
    // Subscribed before the first query below, so a host that registers in between is not missed.
    // The string-based connect needs makeIconWhenHosted to be a declared slot.
    m_bus.connect(watcherService, watcherPath, watcherInterface,
                  QStringLiteral("StatusNotifierHostRegistered"), this, SLOT(makeIconWhenHosted()));
    makeIconWhenHosted();
}

// Defined here because the header only forward-declares QSystemTrayIcon, and the unique_ptr needs
// the complete type to delete it.
TrayStatusItem::~TrayStatusItem() = default;

void TrayStatusItem::setImage(const QIcon &newImage, const QString &newDescription)
{
    m_image = newImage;
    m_description = newDescription;
    if (!m_icon)
        return;
    m_icon->setIcon(m_image);
    m_icon->setToolTip(m_description);
}

void TrayStatusItem::makeIconWhenHosted()
{
    if (m_icon)
        return;
    QDBusMessage get = QDBusMessage::createMethodCall(
        watcherService, watcherPath, dbus::propertiesInterface, QStringLiteral("Get"));
    get << watcherInterface << QStringLiteral("IsStatusNotifierHostRegistered");
    // A child of this object, so a reply still outstanding at destruction is dropped with it.
    auto *call = new QDBusPendingCallWatcher(m_bus.asyncCall(get), this);
    connect(call, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *call) {
        call->deleteLater();
        const QDBusPendingReply<QDBusVariant> hosted = *call;
        // Several queries can be under way, for instance one from the watcher's registration and
        // one from its host signal; the first positive reply makes the icon and the others stop
        // here.
        if (m_icon)
            return;
        if (hosted.isValid() && hosted.value().variant().toBool()) {
            qCInfo(lcTray, "tray host found: showing the icon");
            makeIcon();
        } else if (!std::exchange(m_toldUnhosted, true)) {
            qCInfo(lcTray, "no tray host on the session bus yet: the icon comes when a panel "
                           "registers one");
        }
    });
}

void TrayStatusItem::makeIcon()
{
    m_icon = std::make_unique<QSystemTrayIcon>(m_image);
    m_icon->setToolTip(m_description);
    m_icon->setContextMenu(&m_menu);
    connect(m_icon.get(), &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                // Other activation reasons are ignored; the context menu set above already serves
                // the right click.
                if (reason == QSystemTrayIcon::Trigger)
                    m_menu.popup(QCursor::pos());
            });
    m_icon->show();
}

}  // namespace velloro
