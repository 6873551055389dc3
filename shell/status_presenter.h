#pragma once

#include <QString>

#include <optional>

#include "bridge/bridge.h"

namespace velloro {

// How one status looks in the tray: the one place that maps a Bridge::Status
// to its icon and text.
struct Presentation {
    QString symbol;  // the symbol the icon stands for, e.g. "exclamationmark.triangle"
    QString iconName;  // our themed icon drawn for that symbol, e.g. "velloro-warning"
    QString description;  // tooltip and accessible text
};

// The look for `status`, or, while no status has been drawn yet, the
// neutral start look with the description "Velloro".
Presentation present(const std::optional<Bridge::Status> &status);

// Our icon for a symbol name; empty for a symbol we do not draw.
QString iconNameForSymbol(const QString &symbol);

}  // namespace velloro
