/*
 * Maps a status in two steps, kind to symbol and symbol to icon name, and adds the text:
 * Kind::unauthorized gives "exclamationmark.triangle", then "velloro-warning", with the status's
 * own text().
 */
#include "shell/status_presenter.h"

namespace velloro {

namespace {

const QString warningSymbol = QStringLiteral("exclamationmark.triangle");
const QString readySymbol = QStringLiteral("rectangle.on.rectangle.angled");
const QString connectedSymbol = QStringLiteral("rectangle.on.rectangle.angled.fill");

QString symbolFor(Bridge::Status::Kind kind)
{
    switch (kind) {
    case Bridge::Status::Kind::bluetoothOff:
    case Bridge::Status::Kind::unauthorized:
        return warningSymbol;
    case Bridge::Status::Kind::advertising:
        return readySymbol;
    case Bridge::Status::Kind::connected:
        return connectedSymbol;
    }
    // The switch has no default, so compilers that check enum switches can point out a kind added
    // without a symbol; reaching this line is undefined behaviour.
    Q_UNREACHABLE();
}

}  // namespace

QString iconNameForSymbol(const QString &symbol)
{
    if (symbol == warningSymbol)
        return QStringLiteral("velloro-warning");
    if (symbol == readySymbol)
        return QStringLiteral("velloro-ready");
    if (symbol == connectedSymbol)
        return QStringLiteral("velloro-connected");
    // themedIcon() turns this empty name into a null icon.
    return {};
}

Presentation present(const std::optional<Bridge::Status> &status)
{
    const QString symbol = status ? symbolFor(status->kind()) : readySymbol;
    return {symbol, iconNameForSymbol(symbol), status ? status->text() : QStringLiteral("Velloro")};
}

}  // namespace velloro
