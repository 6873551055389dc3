/*
 * Checks how a bridge status, or the lack of one, becomes a symbol, an icon name and a German
 * description, and then that those icon names can be loaded and drawn. The first half is a table
 * run through present(); the second registers the built-in icons and looks them up through the
 * theme.
 */
#include "shell/status_presenter.h"

#include <gtest/gtest.h>

#include "tests/support/qt_printers.h"

#include "shell/icons.h"

namespace velloro {
namespace {

struct LookCase {
    const char *label;
    // Empty stands for the time before any status is known, which present() must accept as well.
    std::optional<Bridge::Status> status;
    const char *symbol;
    const char *iconName;
    QString description;
    friend void PrintTo(const LookCase &c, std::ostream *out) { *out << c.label; }
};

class StatusLook : public ::testing::TestWithParam<LookCase> {};

TEST_P(StatusLook, MapsStatusToSymbolIconAndText)
{
    const LookCase &c = GetParam();
    const Presentation look = present(c.status);
    EXPECT_EQ(look.symbol, QString::fromUtf8(c.symbol));
    EXPECT_EQ(look.iconName, QString::fromUtf8(c.iconName));
    EXPECT_EQ(look.description, c.description);
}

// Bluetooth off and unauthorized share symbol and icon, so only the text tells them apart. The two
// connected rows differ just in the name, showing that the text takes it from the status: "Pad"
// gives "Verbunden mit Pad".
INSTANTIATE_TEST_SUITE_P(
    EveryStatus, StatusLook,
    ::testing::Values(
        LookCase{"beforeAnyStatus", std::nullopt, "rectangle.on.rectangle.angled", "velloro-ready",
                 QStringLiteral("Velloro")},
        LookCase{"bluetoothOff", Bridge::Status::bluetoothOff(), "exclamationmark.triangle",
                 "velloro-warning", QStringLiteral("Bluetooth ist aus")},
        LookCase{"unauthorized", Bridge::Status::unauthorized(), "exclamationmark.triangle",
                 "velloro-warning", QStringLiteral("Bluetooth nicht erlaubt")},
        LookCase{"advertising", Bridge::Status::advertising(), "rectangle.on.rectangle.angled",
                 "velloro-ready", QStringLiteral("Bereit \u2014 warte aufs iPhone")},
        LookCase{"connected", Bridge::Status::connected(QStringLiteral("iPhone")),
                 "rectangle.on.rectangle.angled.fill", "velloro-connected",
                 QStringLiteral("Verbunden mit iPhone")},
        LookCase{"connectedOtherName", Bridge::Status::connected(QStringLiteral("Pad")),
                 "rectangle.on.rectangle.angled.fill", "velloro-connected",
                 QStringLiteral("Verbunden mit Pad")}),
    [](const auto &info) { return std::string(info.param.label); });

TEST(StatusIcons, EveryIconThePresenterNamesIsBuiltIn)
{
    // Has to come before the lookups, which rely on the icons being registered.
    addBuiltInIcons();
    for (const char *name : {"velloro-warning", "velloro-ready", "velloro-connected"}) {
        const QIcon icon = themedIcon(QString::fromLatin1(name));
        ASSERT_FALSE(icon.isNull()) << name;
        EXPECT_EQ(icon.name(), QString::fromLatin1(name)) << "not found through the icon theme";
        EXPECT_FALSE(icon.pixmap(22).isNull()) << name << ": no SVG icon engine";
    }
    // An unknown name must give a null icon; if it fell back to some default, the isNull() check
    // in the loop would prove nothing.
    EXPECT_TRUE(themedIcon(QStringLiteral("velloro-nonesuch")).isNull());
    // The match is on the whole symbol: adding ".fill" to a known one finds nothing.
    EXPECT_TRUE(iconNameForSymbol(QStringLiteral("exclamationmark.triangle.fill")).isEmpty());
}

}  // namespace
}  // namespace velloro
