#pragma once

#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QIcon>
#include <QObject>
#include <QString>

#include <memory>

#include "platform/tray/status_item.h"

class QMenu;
class QSystemTrayIcon;

namespace velloro {

// The status item as a QSystemTrayIcon: on Linux desktops a
// StatusNotifierItem with the menu exported over com.canonical.dbusmenu,
// or an XEmbed icon where only such a tray exists.
//
// Qt decides between the two when the QSystemTrayIcon is constructed, and
// registers with org.kde.StatusNotifierWatcher only if the watcher exists
// at that moment. So the icon is made at once and made anew whenever the
// watcher appears on the session bus (a panel that starts after us, or
// restarts); image and description are kept and given to each new icon.
//
// Hosts send a left click as Activate, which Qt reports as a Trigger; the
// item then pops the menu up at the pointer, so a left click opens the menu
// as a right click does. Where the platform cannot place a popup (Wayland
// without a parent surface), the left click does nothing.
//
// Main thread only. The menu is not owned and must outlive the item.
class TrayStatusItem : public QObject, public StatusItem {
    Q_OBJECT
public:
    TrayStatusItem(QMenu &menu, QDBusConnection sessionBus, QObject *parent = nullptr);
    ~TrayStatusItem() override;

    void setImage(const QIcon &icon, const QString &description) override;

private:
    void makeIcon();

    QMenu &menu;
    QIcon image;
    QString description;
    QDBusServiceWatcher hostWatcher;
    std::unique_ptr<QSystemTrayIcon> icon;
};

}  // namespace velloro
