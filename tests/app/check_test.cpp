#include "app/check.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "tests/support/qt_printers.h"
#include "tests/support/simulator.h"
#include "tests/support/standin.h"

#include <unistd.h>

#include <map>
#include <memory>
#include <optional>

// Each set-up names only what differs from the defaults; GCC 12 warns about
// the members a designated initializer leaves to their default.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace velloro {
namespace {

using Verdict = CheckLine::Verdict;

// One machine as the check finds it: the simulated bluetoothd (or none),
// an rfkill folder as sysfs has it, and the add-on's configuration.
struct SetUp {
    // Used as the test's name too, so letters and digits only.
    const char *name;
    bool bluetoothd = true;
    // Passed to the simulator's start, so they have no effect when bluetoothd is false.
    QStringList simOptions;
    struct Rfkill {
        bool soft = false;
        bool hard = false;
    };
    // The default is a Bluetooth device that is present with neither block set, which differs from
    // no device at all.
    std::optional<Rfkill> rfkill = Rfkill{};  // absent: no Bluetooth rfkill device
    // Which port the add-on's configuration names, if there is one. Only standinPort leads to the
    // listener the fixture started; invalidPort writes 70000, which is above the highest TCP port,
    // 65535.
    enum class Config { standinPort, missing, closedPort, invalidPort } config = Config::standinPort;
    // The items that must have these verdicts; the rest may have any.
    std::map<QString, Verdict> verdicts;
    // For each failing item, a piece of what it tells the user to do.
    std::map<QString, QString> advice;
    // Pieces of what an item found.
    std::map<QString, QString> mentions;
    std::optional<int> status = 0;  // absent: the machine decides
};

// The base for cases in which all of Bluetooth works, or all but an item or two that with() then
// replaces.
const std::map<QString, Verdict> allBluetoothOk = {
    {QStringLiteral("Systembus"), Verdict::ok},   {QStringLiteral("bluetoothd"), Verdict::ok},
    {QStringLiteral("Adapter"), Verdict::ok},     {QStringLiteral("Funksperre"), Verdict::ok},
    {QStringLiteral("LE-Advertising"), Verdict::ok},
};

// Takes the base by value, so the shared map stays as it is.
std::map<QString, Verdict> with(std::map<QString, Verdict> verdicts,
                                const std::map<QString, Verdict> &changes)
{
    // Assignment through [] both replaces and adds; insert() would keep the old verdict.
    // AdapterOff turns Adapter from ok to failure and keeps the other four, while AllWell adds
    // four items to the five.
    for (const auto &[item, verdict] : changes)
        verdicts[item] = verdict;
    return verdicts;
}

void PrintTo(const SetUp &setUp, std::ostream *out)
{
    *out << setUp.name;
}

// Inside this class the name SetUp means the method, so the struct has to be written
// velloro::SetUp here and in the tests.
class CheckTest : public ::testing::TestWithParam<SetUp> {
protected:
    // A fatal failure here keeps the test body from running. The rfkill folder is made even for
    // cases without a device, so they see an empty folder rather than a missing one; the data
    // folder appears only once a file is written into it.
    void SetUp() override
    {
        ASSERT_TRUE(m_folder.isValid());
        m_dataHome = m_folder.filePath(QStringLiteral("data"));
        m_rfkill = m_folder.filePath(QStringLiteral("rfkill"));
        ASSERT_TRUE(QDir().mkpath(m_rfkill));
        ASSERT_TRUE(m_standin.started());
    }

    // Creates the folders on the way to the file. A failed assertion returns from this function
    // only, and the caller carries on. The QFile closes on return, which flushes the content
    // before the check reads it.
    void writeFile(const QString &path, const QByteArray &content)
    {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }

    void prepare(const velloro::SetUp &setUp)
    {
        // Without bluetoothd m_sim stays null and the private bus runs with no simulator on it.
        if (setUp.bluetoothd)
            m_sim = std::make_unique<testkit::Simulator>(m_bus, setUp.simOptions);
        if (setUp.rfkill) {
            const QString device = m_rfkill + QStringLiteral("/rfkill0");
            writeFile(device + QStringLiteral("/type"), "bluetooth\n");
            writeFile(device + QStringLiteral("/soft"), setUp.rfkill->soft ? "1\n" : "0\n");
            writeFile(device + QStringLiteral("/hard"), setUp.rfkill->hard ? "1\n" : "0\n");
            // A blocked radio of another type beside the Bluetooth one. AllWell expects Funksperre
            // to be ok although this one's soft file says 1, so the check has to go by the type
            // file.
            writeFile(m_rfkill + QStringLiteral("/rfkill1/type"), "wlan\n");  // not ours
            writeFile(m_rfkill + QStringLiteral("/rfkill1/soft"), "1\n");
        }
        // runCheck is given only dataHome, so it has to arrive at this same path by itself.
        const QString config =
            m_dataHome + QStringLiteral("/Anki2/addons21/velloro_connect/user_files/config.json");
        switch (setUp.config) {
        case velloro::SetUp::Config::standinPort:
            writeFile(config, QByteArray("{\"port\": ") + QByteArray::number(m_standin.port()) + "}");
            break;
        case velloro::SetUp::Config::closedPort:
            writeFile(config, QByteArray("{\"port\": ") + QByteArray::number(testkit::unusedPort()) + "}");
            break;
        case velloro::SetUp::Config::invalidPort:
            // Well-formed JSON, so it is the range of the number that has to be noticed, not a
            // broken file.
            writeFile(config, "{\"port\": 70000}");
            break;
        case velloro::SetUp::Config::missing:
            break;
        }
    }

    QList<CheckLine> check()
    {
        return runCheck({
            .systemBus = m_bus.connect(),
            .sessionBus = QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent"),
                                                        QStringLiteral("no-session")),
            .dataHome = m_dataHome,
            .user = geteuid(),
            .rfkillDevice = m_folder.filePath(QStringLiteral("no-rfkill-device")),
            .rfkillSysfs = m_rfkill,
        });
    }

    // emplace() keeps the first line if an item came twice. The table test compares the full list
    // of items beforehand, so a duplicate would show there.
    static std::map<QString, CheckLine> byItem(const QList<CheckLine> &lines)
    {
        std::map<QString, CheckLine> items;
        for (const CheckLine &line : lines)
            items.emplace(line.item, line);
        return items;
    }

    QTemporaryDir m_folder;
    QString m_dataHome;
    QString m_rfkill;
    testkit::PrivateBus m_bus;
    testkit::Standin m_standin;
    // Declared after m_bus, so it is destroyed while the bus it was started on still exists. Null
    // until prepare() or a test creates it.
    std::unique_ptr<testkit::Simulator> m_sim;
};

// Lets a mismatch print as words instead of enum numbers. The switch has no default, so the
// compiler can warn when a new verdict is not handled.
const char *verdictName(Verdict verdict)
{
    switch (verdict) {
    case Verdict::ok:
        return "ok";
    case Verdict::warning:
        return "warning";
    case Verdict::failure:
        return "failure";
    case Verdict::unchecked:
        return "unchecked";
    }
    return "?";
}

// Checks the lines both as data and as the printed text, since the final sentence exists only in
// the latter.
TEST_P(CheckTest, EachItemHasItsVerdictAndAFailureSaysWhatToDo)
{
    const velloro::SetUp &setUp = GetParam();
    prepare(setUp);
    const QList<CheckLine> lines = check();
    const QString printed = formatCheck(lines);
    // Puts the whole printed check beside any failure below, so one wrong item can be read in its
    // context.
    SCOPED_TRACE(printed.toStdString());

    QStringList items;
    for (const CheckLine &line : lines)
        items << line.item;
    // The same ten items in the same order are expected on every machine. What cannot be looked
    // at, such as the adapter without bluetoothd, stays in the list as unchecked instead of
    // dropping out.
    EXPECT_EQ(items, (QStringList{"Systembus", "bluetoothd", "Adapter", "Funksperre",
                                  "LE-Advertising", "Add-on-Konfiguration", "Add-on-Port", "Anki",
                                  "Statusdatei", "Infobereich"}));
    // Ten items give 11 line ends. A line break inside an item's text would raise the count and
    // fail here.
    EXPECT_EQ(printed.count(u'\n'), lines.size() + 1);  // one line each, then the result

    const auto found = byItem(lines);
    for (const auto &[item, verdict] : setUp.verdicts) {
        // Has to be fatal: at() on the next line throws for an item that is not there.
        ASSERT_TRUE(found.count(item)) << item.toStdString();
        EXPECT_STREQ(verdictName(found.at(item).verdict), verdictName(verdict)) << item.toStdString();
    }
    for (const auto &[item, advice] : setUp.advice) {
        // A text reads as finding, dash, advice. section(..., 1) takes everything after the first
        // separator, so words that occur only in the finding do not count, and a text without a
        // separator yields an empty string and fails.
        const QString text = found.at(item).text;
        EXPECT_TRUE(text.section(QStringLiteral(" \u2013 "), 1).contains(advice))
            << item.toStdString() << ": " << text.toStdString();
    }
    // Covers failures the case does not name as well, so no item can fail without telling the user
    // what to do.
    for (const CheckLine &line : lines) {
        if (line.verdict == Verdict::failure) {
            EXPECT_TRUE(line.text.contains(u" \u2013 ")) << "no advice: " << line.item.toStdString();
        }
    }
    // Unlike advice, these pieces may stand anywhere in the text.
    for (const auto &[item, piece] : setUp.mentions)
        EXPECT_TRUE(found.at(item).text.contains(piece)) << item.toStdString();
    // trimmed() has to drop the closing line end first, or the last section would be empty.
    const QString result = printed.trimmed().section(u'\n', -1);
    EXPECT_TRUE(result.startsWith(QLatin1String("Ergebnis: ein Telefon kann "))) << result.toStdString();
    // The sentence and the status must agree: "nicht bedient" appears exactly when the status is
    // not 0.
    EXPECT_EQ(result.contains(QLatin1String("nicht bedient")), checkStatus(lines) != 0);
    if (setUp.status) {
        EXPECT_EQ(checkStatus(lines), *setUp.status);
    }
}

// Items that depend on a failed one are expected as unchecked, so BluetoothdAbsent has a single
// failure to act on. Warnings alone leave the status at 0, as in AllWell. The advice for Adapter
// depends on the cause: switched off, it names the command to power it on; with a soft block, it
// points to Funksperre instead. With no configuration the port falls back to 8766, and as the real
// machine may or may not listen there, that case leaves the status open.
INSTANTIATE_TEST_SUITE_P(
    SetUps, CheckTest,
    ::testing::Values(
        velloro::SetUp{.name = "AllWell",
                       .verdicts = with(allBluetoothOk,
                                        {{QStringLiteral("Add-on-Konfiguration"), Verdict::ok},
                                         {QStringLiteral("Add-on-Port"), Verdict::ok},
                                         {QStringLiteral("Statusdatei"), Verdict::ok},
                                         {QStringLiteral("Infobereich"), Verdict::warning}}),
                       .status = 0},
        velloro::SetUp{.name = "BluetoothdAbsent",
                       .bluetoothd = false,
                       .verdicts = {{QStringLiteral("Systembus"), Verdict::ok},
                                    {QStringLiteral("bluetoothd"), Verdict::failure},
                                    {QStringLiteral("Adapter"), Verdict::unchecked},
                                    {QStringLiteral("Funksperre"), Verdict::ok},
                                    {QStringLiteral("LE-Advertising"), Verdict::unchecked},
                                    {QStringLiteral("Add-on-Port"), Verdict::ok}},
                       .advice = {{QStringLiteral("bluetoothd"),
                                   QStringLiteral("sudo systemctl start bluetooth")}},
                       .status = 1},
        velloro::SetUp{.name = "NoAdapter",
                       .simOptions = {QStringLiteral("--no-adapter")},
                       .verdicts = {{QStringLiteral("bluetoothd"), Verdict::ok},
                                    {QStringLiteral("Adapter"), Verdict::failure},
                                    {QStringLiteral("LE-Advertising"), Verdict::unchecked}},
                       .advice = {{QStringLiteral("Adapter"), QStringLiteral("bluetoothctl list")}},
                       .status = 1},
        velloro::SetUp{.name = "AdapterOff",
                       .simOptions = {QStringLiteral("--unpowered")},
                       .verdicts = with(allBluetoothOk,
                                        {{QStringLiteral("Adapter"), Verdict::failure}}),
                       .advice = {{QStringLiteral("Adapter"), QStringLiteral("bluetoothctl power on")}},
                       .status = 1},
        velloro::SetUp{.name = "AdapterSoftBlocked",
                       .simOptions = {QStringLiteral("--unpowered")},
                       .rfkill = velloro::SetUp::Rfkill{.soft = true},
                       .verdicts = with(allBluetoothOk,
                                        {{QStringLiteral("Adapter"), Verdict::failure},
                                         {QStringLiteral("Funksperre"), Verdict::failure}}),
                       .advice = {{QStringLiteral("Funksperre"),
                                   QStringLiteral("rfkill unblock bluetooth")},
                                  {QStringLiteral("Adapter"), QStringLiteral("Funksperre")}},
                       .status = 1},
        velloro::SetUp{.name = "AdapterHardBlocked",
                       .simOptions = {QStringLiteral("--unpowered")},
                       .rfkill = velloro::SetUp::Rfkill{.hard = true},
                       .verdicts = with(allBluetoothOk,
                                        {{QStringLiteral("Adapter"), Verdict::failure},
                                         {QStringLiteral("Funksperre"), Verdict::failure}}),
                       .advice = {{QStringLiteral("Funksperre"), QStringLiteral("Funkschalter")}},
                       .status = 1},
        velloro::SetUp{.name = "NoRfkillDevice",
                       .rfkill = std::nullopt,
                       .verdicts = allBluetoothOk,
                       .status = 0},
        velloro::SetUp{.name = "NoAdvertisingManager",
                       .simOptions = {QStringLiteral("--no-advertising-manager")},
                       .verdicts = with(allBluetoothOk,
                                        {{QStringLiteral("LE-Advertising"), Verdict::failure}}),
                       .advice = {{QStringLiteral("LE-Advertising"),
                                   QStringLiteral("einen Adapter mit Bluetooth Low Energy")}},
                       .status = 1},
        velloro::SetUp{.name = "AddonConfigMissing",
                       .config = velloro::SetUp::Config::missing,
                       .verdicts = with(allBluetoothOk,
                                        {{QStringLiteral("Add-on-Konfiguration"), Verdict::warning}}),
                       .advice = {{QStringLiteral("Add-on-Konfiguration"),
                                   QStringLiteral("das Add-on velloro_connect installieren")}},
                       .mentions = {{QStringLiteral("Add-on-Port"), QStringLiteral("127.0.0.1:8766")}},
                       // Whether anything listens on 8766 is the machine's.
                       .status = std::nullopt},
        velloro::SetUp{.name = "PortClosed",
                       .config = velloro::SetUp::Config::closedPort,
                       .verdicts = with(allBluetoothOk,
                                        {{QStringLiteral("Add-on-Konfiguration"), Verdict::ok},
                                         {QStringLiteral("Add-on-Port"), Verdict::failure}}),
                       .advice = {{QStringLiteral("Add-on-Port"), QStringLiteral("Anki starten")}},
                       .status = 1},
        velloro::SetUp{.name = "PortOutOfRange",
                       .config = velloro::SetUp::Config::invalidPort,
                       .verdicts = {{QStringLiteral("Add-on-Port"), Verdict::failure}},
                       .advice = {{QStringLiteral("Add-on-Port"), QStringLiteral("1 bis 65535")}},
                       .status = 1}),
    [](const auto &info) { return std::string(info.param.name); });

// A suite of its own for tests without a parameter, because GoogleTest does not let TEST_F and
// TEST_P share one. GetParam() must not be called in them.
class CheckFixture : public CheckTest {};

// Runs nothing and changes nothing: no registration with bluetoothd, no
// request to the add-on, no file written.
TEST_F(CheckFixture, ReadsWithoutChangingAnything)
{
    // Only the defaults matter here, as prepare() does not look at verdicts or status.
    prepare(velloro::SetUp{.name = "AllWell"});
    // Taken after prepare(), so the folders it made are already in the list. It names only the top
    // level; a status file deeper in the data folder needs the separate test below.
    const QStringList before =
        QDir(m_folder.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    // Fatal, because the empty lists below would prove little if the check had given up early.
    ASSERT_EQ(checkStatus(check()), 0);
    EXPECT_TRUE(m_sim->applications().isEmpty());
    EXPECT_TRUE(m_sim->advertisements().isEmpty());
    // Trying whether the port is open is allowed, but no request may reach the add-on.
    EXPECT_TRUE(m_standin.requests().isEmpty());
    EXPECT_FALSE(QFile::exists(m_dataHome + QStringLiteral("/VelloroBridge/status.txt")));
    EXPECT_EQ(QDir(m_folder.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              before);
}

// The delivery path follows the release: a socket per phone where the
// adapter has Connectable (5.79 on), signals before.
TEST_F(CheckFixture, NamesTheDeliveryPathOfTheRelease)
{
    // The versions lie on both sides of 5.79: 5.66 and 5.72 must give signals, 5.82 the socket.
    // Only the bluetoothd line is read, so prepare() is not called and the other items may come
    // out as they like.
    for (const auto &[version, path] :
         {std::pair{"5.66", "als Signale an bluetoothd"}, std::pair{"5.72", "als Signale an bluetoothd"},
          std::pair{"5.82", "eigenen Socket je Telefon"}}) {
        SCOPED_TRACE(version);
        m_sim = std::make_unique<testkit::Simulator>(
            m_bus, QStringList{QStringLiteral("--version"), QString::fromLatin1(version)});
        const auto found = byItem(check());
        EXPECT_TRUE(found.at(QStringLiteral("bluetoothd")).text.contains(QLatin1String(path)))
            << found.at(QStringLiteral("bluetoothd")).text.toStdString();
        // The old simulator has to go before the next round. make_unique builds the new one before
        // the assignment frees the old, so without this two would run on the same bus at once.
        m_sim.reset();
    }
}

// The status file's path and last content, as a running bridge left it.
TEST_F(CheckFixture, ShowsTheStatusFileAsLastWritten)
{
    prepare(velloro::SetUp{.name = "AllWell"});
    // Three lines: time, state and port. The non-ASCII dash is written as its UTF-8 bytes and
    // expected back as one character, so the file has to be decoded as UTF-8.
    writeFile(m_dataHome + QStringLiteral("/VelloroBridge/status.txt"),
              "2026-12-18T18:00:00Z\nBereit \xe2\x80\x94 warte aufs iPhone\nAnki-Port: 9000\n");
    const CheckLine line = byItem(check()).at(QStringLiteral("Statusdatei"));
    EXPECT_EQ(line.verdict, Verdict::ok);
    // Compares the whole text, because the order changes: the state comes first in quotation
    // marks, then the port and the time in brackets, although the time is the file's first line.
    EXPECT_EQ(line.text, m_dataHome
                             + QStringLiteral("/VelloroBridge/status.txt: \u201eBereit \u2014 warte "
                                              "aufs iPhone\u201c (Anki-Port: 9000, "
                                              "2026-12-18T18:00:00Z)"));
}

}  // namespace
}  // namespace velloro
