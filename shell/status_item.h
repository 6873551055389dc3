#pragma once

#include <QIcon>
#include <QString>

namespace velloro {

// The item in the desktop's tray: an icon with an accessible text, whose
// click opens the menu it was made with. The real one is TrayStatusItem;
// tests use a recording fake.
//
// Main thread only: made, called and destroyed there.
class StatusItem {
public:
    virtual ~StatusItem() = default;

    // Shows `icon` with `description` as its tooltip and accessible text.
    // A null icon leaves the item without an image. Never fails visibly:
    // without a tray host the values are kept for when one appears.
    virtual void setImage(const QIcon &icon, const QString &description) = 0;
};

}  // namespace velloro
