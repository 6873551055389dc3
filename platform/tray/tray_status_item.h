#pragma once

#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QIcon>
#include <QObject>
#include <QString>

#include <memory>

#include "shell/status_item.h"

class QMenu;
class QSystemTrayIcon;

namespace velloro {

// The status item as a QSystemTrayIcon: on Linux desktops a
// StatusNotifierItem with the menu exported over com.canonical.dbusmenu,
// or an XEmbed icon where only such a tray exists.
//
// Qt decides once per process, at the first QSystemTrayIcon, whether the
// D-Bus tray is there (org.kde.StatusNotifierWatcher on the session bus,
// saying a host is registered), and never looks again. So the icon is made
// only once the watcher says so: at once if it does, else when the watcher
// appears or reports its host (a panel that starts after us); until then
// image and description are kept for it. A watcher that restarts later gets
// the item again from Qt itself. A tray that only speaks XEmbed, without any
// watcher, gets no icon.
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

private slots:
    void makeIconWhenHosted();

private:
    void makeIcon();

    QMenu &m_menu;
    QDBusConnection m_bus;
    QIcon m_image;
    QString m_description;
    QDBusServiceWatcher m_hostWatcher;
    std::unique_ptr<QSystemTrayIcon> m_icon;
    bool m_toldUnhosted = false;  // the log said once that no host is there
};

}  // namespace velloro
