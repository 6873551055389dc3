#include "shell/icons.h"

#include <QFile>

// The icons live in a static library, whose resources must be pulled in by
// name; Q_INIT_RESOURCE only works outside a namespace.
static void initBuiltInIcons()
{
    Q_INIT_RESOURCE(icons);
}

namespace velloro {

namespace {
const QString builtInRoot = QStringLiteral(":/velloro/icons");
}

void addBuiltInIcons()
{
    initBuiltInIcons();
    // Without a desktop theme (headless, bare X) Qt looks in no theme at all.
    if (QIcon::themeName().isEmpty())
        QIcon::setThemeName(QStringLiteral("hicolor"));
    QStringList paths = QIcon::themeSearchPaths();
    if (!paths.contains(builtInRoot))
        QIcon::setThemeSearchPaths(paths << builtInRoot);
}

QIcon themedIcon(const QString &name)
{
    const QString file =
        builtInRoot + QStringLiteral("/hicolor/scalable/apps/") + name + QStringLiteral(".svg");
    if (name.isEmpty() || !QFile::exists(file))
        return {};
    return QIcon::fromTheme(name, QIcon(file));
}

}  // namespace velloro
