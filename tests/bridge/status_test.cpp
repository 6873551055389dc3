/*
 * Checks how the bridge's status is worded, compared, reported and written to a small text file.
 * The event tests start a bridge on a fake Bluetooth manager, feed it platform events, call
 * settle() and then compare the bridge's own status, what the callback received and the bytes on
 * disk. The StatusFile tests skip the bridge and call writeStatusFile on a temporary folder,
 * covering replacement, links, permissions and time zones. Both groups read the result through
 * readAll.
 */
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTimeZone>

#include "bridge/status_file.h"
#include "bridge_fixture.h"

namespace velloro::testkit {
namespace {

using Status = Bridge::Status;

TEST(BridgeStatus, TextsAreTheFixedGermanOnes)
{
    EXPECT_EQ(Status::connected(QStringLiteral("iPhone")).text().toUtf8(), "Verbunden mit iPhone");
    // An empty name gets no fallback text: the prefix stays, trailing space included.
    EXPECT_EQ(Status::connected(QString()).text().toUtf8(), "Verbunden mit ");
    EXPECT_EQ(Status::bluetoothOff().text().toUtf8(), "Bluetooth ist aus");
    EXPECT_EQ(Status::unauthorized().text().toUtf8(), "Bluetooth nicht erlaubt");
    // The escapes are the three UTF-8 bytes of an em dash. The space after \x94 also ends that
    // escape, since a hex escape swallows every hex digit that follows it.
    EXPECT_EQ(Status::advertising().text().toUtf8(), "Bereit \xE2\x80\x94 warte aufs iPhone");
}

TEST(BridgeStatus, EqualWhenSameCaseAndForConnectedSameName)
{
    EXPECT_EQ(Status::connected(QStringLiteral("iPhone")),
              Status::connected(QStringLiteral("iPhone")));
    EXPECT_FALSE(Status::connected(QStringLiteral("iPhone"))
                 == Status::connected(QStringLiteral("iPad")));
    // Having no name must not make a connected status equal to one that never carries a name.
    EXPECT_FALSE(Status::connected(QString()) == Status::advertising());
    EXPECT_FALSE(Status::bluetoothOff() == Status::unauthorized());
    EXPECT_EQ(Status::advertising(), Status::advertising());
}

// A file that cannot be opened reads as empty, so a caller that must tell a missing file from an
// empty one has to check its existence separately.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The file's three lines for `status` at `port`, checked byte for byte; the
// time line must be a whole second in UTC within the test's own run.
void expectStatusFile(const QString &path, const Status &status, qint64 port,
                      const QDateTime &notBefore)
{
    const QByteArray content = readAll(path);
    const QList<QByteArray> lines = content.split('\n');
    // The assertion leaves only this helper, not the calling test. It must come first because the
    // lines below index up to lines[3].
    ASSERT_EQ(lines.size(), 4) << content.constData();  // three lines, each ended by "\n"
    EXPECT_TRUE(lines[3].isEmpty());
    EXPECT_FALSE(content.contains('\r'));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$"))
                    .match(QString::fromLatin1(lines[0]))
                    .hasMatch())
        << lines[0].constData();
    const QDateTime written = QDateTime::fromString(QString::fromLatin1(lines[0]), Qt::ISODate);
    // The file holds whole seconds, so the lower bound is cut to its second too. With a start at
    // 12:00:05.700 and a write at 12:00:05.900, the file says 12:00:05, which would otherwise look
    // too early.
    EXPECT_GE(written, notBefore.addMSecs(-notBefore.time().msec()));
    EXPECT_LE(written, QDateTime::currentDateTimeUtc());
    EXPECT_EQ(lines[1], status.text().toUtf8());
    EXPECT_EQ(lines[2], "Anki-Port: " + QByteArray::number(port));
}

// One step of the Bluetooth life: what the platform reports, and the status
// it must lead to; `changes` says whether that is a real change.
struct Step {
    const char *event;
    std::function<void(FakePeripheralManager &)> act;
    Status expected;
    // When false, the step must cause neither a callback nor a file write, even if the platform
    // reported something.
    bool changes;
};

class StatusEvents : public BridgeFixture {};

// The steps form one chain on a single bridge: each starts from the state the previous one left,
// so inserting, removing or moving one can change what later steps must expect.
TEST_F(StatusEvents, EachRealChangeIsToldOnceThenWrittenAndNoOtherIs)
{
    // Differs from the 8766 expected where no port is configured, so the file proves that the
    // configured value was used.
    configureAddonPort(9123);
    const auto phone = makeCentral();
    const auto tablet = makeCentral();
    const auto stranger = makeCentral();
    // The state is captured by value because the returned function runs long after this parameter
    // is gone.
    const auto report = [](ManagerState state) {
        return [state](FakePeripheralManager &m) { m.reportState(state); };
    };
    // The error is queued before power-on is reported, so that it is there when the bridge adds
    // its service. The next plain power-on step expects advertising again, so the error may affect
    // one attempt only.
    const auto failingAdd = [](FakePeripheralManager &m) {
        m.addServiceResults.push_back(
            PeripheralError{QStringLiteral("org.bluez.Error.Failed"), {}});
        m.reportState(ManagerState::poweredOn);
    };
    const auto failingAdvertising = [](FakePeripheralManager &m) {
        m.advertisingResults.push_back(
            PeripheralError{QStringLiteral("org.bluez.Error.Failed"), {}});
        m.reportState(ManagerState::poweredOn);
    };
    // Both phone and tablet lead to this same status, which is why a second subscriber is no
    // change.
    const Status iPhone = Status::connected(QStringLiteral("iPhone"));
    // Repeating a power-on report has two outcomes here: with nobody subscribed the status stays
    // advertising and nothing is told, while with the tablet subscribed it falls from connected to
    // advertising, which is a change.
    const QList<Step> steps{
        {"off at start equals the initial status", [](FakePeripheralManager &) {},
         Status::bluetoothOff(), false},
        {"powered on, advertising started", report(ManagerState::poweredOn), Status::advertising(),
         true},
        {"powered on again", report(ManagerState::poweredOn), Status::advertising(), false},
        {"a central subscribes", [&](FakePeripheralManager &m) { m.subscribe(phone); }, iPhone,
         true},
        {"a second central subscribes", [&](FakePeripheralManager &m) { m.subscribe(tablet); },
         iPhone, false},
        {"one of two unsubscribes", [&](FakePeripheralManager &m) { m.unsubscribe(tablet); },
         iPhone, false},
        {"the last one unsubscribes", [&](FakePeripheralManager &m) { m.unsubscribe(phone); },
         Status::advertising(), true},
        {"one subscribes again", [&](FakePeripheralManager &m) { m.subscribe(phone); }, iPhone,
         true},
        {"another leaves without having subscribed",
         [&](FakePeripheralManager &m) {
             // The stranger writes but never subscribes, so its departure must not be counted
             // against the phone's subscription.
             m.receiveWrites({m.writeRequest(stranger, Bytes("x"))});
             m.disconnect(stranger);
         },
         iPhone, false},
        {"the subscribed one leaves", [&](FakePeripheralManager &m) { m.disconnect(phone); },
         Status::advertising(), true},
        {"unauthorized", report(ManagerState::unauthorized), Status::unauthorized(), true},
        {"unknown", report(ManagerState::unknown), Status::bluetoothOff(), true},
        {"powered on", report(ManagerState::poweredOn), Status::advertising(), true},
        {"resetting", report(ManagerState::resetting), Status::bluetoothOff(), true},
        {"unsupported", report(ManagerState::unsupported), Status::bluetoothOff(), false},
        {"powered on", report(ManagerState::poweredOn), Status::advertising(), true},
        {"service cannot be added", failingAdd, Status::bluetoothOff(), true},
        {"powered on", report(ManagerState::poweredOn), Status::advertising(), true},
        {"advertising cannot start", failingAdvertising, Status::bluetoothOff(), true},
        {"powered on", report(ManagerState::poweredOn), Status::advertising(), true},
        {"a central subscribes", [&](FakePeripheralManager &m) { m.subscribe(tablet); }, iPhone,
         true},
        {"a new publication ends its subscription unreported", report(ManagerState::poweredOn),
         Status::advertising(), true},
        {"it subscribes to the new service", [&](FakePeripheralManager &m) { m.subscribe(tablet); },
         iPhone, true},
        {"and unsubscribes: nobody is subscribed",
         [&](FakePeripheralManager &m) { m.unsubscribe(tablet); }, Status::advertising(), true},
    };

    startBridge(ManagerState::poweredOff);
    for (const Step &step : steps) {
        SCOPED_TRACE(step.event);
        // Removing the file first makes its existence afterwards proof that this very step wrote
        // it.
        QFile::remove(statusFilePath());
        const qsizetype toldBefore = m_told.size();
        const QDateTime before = QDateTime::currentDateTimeUtc();

        step.act(*m_fake);
        settle();

        EXPECT_EQ(m_bridge->status(), step.expected);
        if (step.changes) {
            // Must stop the test on failure: last() needs a non-empty list, and later steps build
            // on this one.
            ASSERT_EQ(m_told.size(), toldBefore + 1);
            EXPECT_EQ(m_told.last(), step.expected);
            expectStatusFile(statusFilePath(), step.expected, 9123, before);
        } else {
            EXPECT_EQ(m_told.size(), toldBefore);
            EXPECT_FALSE(QFile::exists(statusFilePath()));
        }
    }
}

TEST_F(StatusEvents, TheCallbackRunsBeforeTheFileIsWritten)
{
    // The marker separates a callback that never ran from one that ran and found no file, which
    // reads as empty.
    QByteArray fileSeenByCallback = "not called";
    startBridge(ManagerState::poweredOn);
    // Set before settle(), so it is in place when the first change is reported.
    m_bridge->onStatusChange = [&](const Status &) {
        fileSeenByCallback = readAll(statusFilePath());
    };
    settle();
    EXPECT_EQ(fileSeenByCallback, QByteArray());
    expectStatusFile(statusFilePath(), Status::advertising(), 8766,
                     QDateTime::currentDateTimeUtc().addSecs(-60));
}

TEST_F(StatusEvents, WithoutACallbackTheFileIsStillWritten)
{
    startBridge(ManagerState::poweredOn);
    m_bridge->onStatusChange = nullptr;
    settle();
    // value(1) yields an empty array if there is no second line, so a missing file fails the
    // comparison instead of indexing out of range.
    EXPECT_EQ(readAll(statusFilePath()).split('\n').value(1),
              Status::advertising().text().toUtf8());
}

TEST_F(StatusEvents, AnUnwritableDataFolderStillChangesAndTellsTheStatus)
{
    // A data folder below a plain file can never be created, not even by root.
    QFile blocker(m_home.filePath(QStringLiteral("plain-file")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QString unwritable = m_home.filePath(QStringLiteral("plain-file/data"));

    Bridge::Environment environment{
        .makePeripheralManager = FakePeripheralManager::factory(ManagerState::poweredOn, {}),
        .localName = {},
        .dataHome = unwritable,
    };
    Bridge lonely(std::move(environment));
    QList<Status> seen;
    lonely.onStatusChange = [&](const Status &status) { seen.append(status); };
    lonely.start();
    settle();

    EXPECT_EQ(lonely.status(), Status::advertising());
    // Exactly one entry: the failed write neither suppresses the report nor repeats it.
    EXPECT_EQ(seen, QList<Status>{Status::advertising()});
    EXPECT_FALSE(QFileInfo::exists(unwritable));
}

TEST(StatusFile, ReplacesAnEarlierFileWholeAndLeavesNothingBeside)
{
    QTemporaryDir home;
    const QString folder = home.filePath(QStringLiteral("VelloroBridge"));
    const QString path = folder + QStringLiteral("/status.txt");
    // The 987 milliseconds must be cut off, not rounded: the file says second 10, not 11.
    const QDateTime at(QDate(2026, 3, 7), QTime(8, 9, 10, 987), QTimeZone::utc());

    // Longer than the second text, so overwriting in place without truncating would leave a
    // visible tail. The folder does not exist yet, so this call has to create it.
    writeStatusFile(home.path(),
                    QStringLiteral("erste Zeile, die deutlich länger ist als die zweite"), 1, at);
    writeStatusFile(home.path(), Status::advertising().text(), -42, at);

    EXPECT_EQ(readAll(path),
              "2026-03-07T08:09:10Z\nBereit \xE2\x80\x94 warte aufs iPhone\nAnki-Port: -42\n");
    // Hidden entries are listed too, so a leftover temporary file with a leading dot would show
    // up.
    EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList{QStringLiteral("status.txt")});
}

// Whoever can write the data folder must not make the bridge write
// elsewhere: a link at status.txt is replaced by the file itself.
TEST(StatusFile, ALinkAtItsPathIsReplacedNeverFollowed)
{
    struct Case {
        const char *name;
        bool targetExists;
    };
    for (const Case &c : {Case{"a link to a file", true}, Case{"a dangling link", false}}) {
        SCOPED_TRACE(c.name);
        QTemporaryDir home;
        QTemporaryDir elsewhere;
        const QString folder = home.filePath(QStringLiteral("VelloroBridge"));
        ASSERT_TRUE(QDir().mkpath(folder));
        const QString target = elsewhere.filePath(QStringLiteral("precious.txt"));
        // The inner scope closes the file, and so flushes its content, before the status is
        // written.
        if (c.targetExists) {
            QFile precious(target);
            ASSERT_TRUE(precious.open(QIODevice::WriteOnly));
            precious.write("precious data\n");
        }
        const QString path = folder + QStringLiteral("/status.txt");
        ASSERT_TRUE(QFile::link(target, path));

        writeStatusFile(home.path(), QStringLiteral("x"), 8766,
                        QDateTime(QDate(2026, 3, 7), QTime(8, 9, 10), QTimeZone::utc()));

        EXPECT_FALSE(QFileInfo(path).isSymLink());
        EXPECT_EQ(readAll(path), "2026-03-07T08:09:10Z\nx\nAnki-Port: 8766\n");
        // For the dangling link this catches a write that went through the link and created its
        // target.
        EXPECT_EQ(QFileInfo::exists(target), c.targetExists);
        if (c.targetExists) {
            EXPECT_EQ(readAll(target), "precious data\n");
        }
        EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                  QStringList{QStringLiteral("status.txt")});
    }
}

TEST(StatusFile, AnExistingFileKeepsItsMode)
{
    QTemporaryDir home;
    writeStatusFile(home.path(), QStringLiteral("erste"), 1);
    const QString path = home.filePath(QStringLiteral("VelloroBridge/status.txt"));
    ASSERT_TRUE(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner));

    writeStatusFile(home.path(), QStringLiteral("zweite"), 1);

    // QFile::permissions also reports flags for the current user. The mask keeps only the nine
    // owner, group and other bits.
    const QFile::Permissions modeBits = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                        | QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup
                                        | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
    EXPECT_EQ(QFile::permissions(path) & modeBits, QFile::ReadOwner | QFile::WriteOwner);
    // Shows that the second write took place, so the mode was not kept merely because the file
    // went untouched.
    EXPECT_TRUE(readAll(path).contains("zweite"));
}

TEST(StatusFile, TimeIsWrittenInUtcWhateverZoneItComesIn)
{
    QTemporaryDir home;
    // A fixed offset of 7200 seconds needs no time zone database: 14:00 at +2 hours is 12:00 UTC.
    const QDateTime inBerlin(QDate(2026, 7, 1), QTime(14, 0, 0), QTimeZone(2 * 3600));
    writeStatusFile(home.path(), QStringLiteral("x"), 8766, inBerlin);
    EXPECT_TRUE(readAll(home.filePath(QStringLiteral("VelloroBridge/status.txt")))
                    .startsWith("2026-07-01T12:00:00Z\n"));
}

}  // namespace
}  // namespace velloro::testkit
