#include "shell/icons.h"

#include <QFile>

namespace velloro {

namespace {
const QString builtInRoot = QStringLiteral(":/velloro/icons");
}

void addBuiltInIcons()
{
    QStringList paths = QIcon::themeSearchPaths();
    if (!paths.contains(builtInRoot))
        QIcon::setThemeSearchPaths(paths << builtInRoot);
}

QIcon themedIcon(const QString &name)
{
    const QString file = builtInRoot + QStringLiteral("/hicolor/scalable/apps/") + name + QStringLiteral(".svg");
    if (name.isEmpty() || !QFile::exists(file))
        return {};
    return QIcon::fromTheme(name, QIcon(file));
}

}  // namespace velloro
