#pragma once

#include <QIcon>
#include <QString>

namespace velloro {

// Puts the icons built into the program behind the installed ones on the
// icon theme search path, so an uninstalled binary finds them too.
void addBuiltInIcons();

// Our icon `name` from the icon theme (which gives hosts a name and
// pixmaps), or the built-in SVG when no theme has it; null for an unknown
// name.
QIcon themedIcon(const QString &name);

}  // namespace velloro
