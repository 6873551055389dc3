/*
 * Launches a real AppDelegate against a fake peripheral manager, a tray item that writes down what
 * it is given, a list of opened addresses and a signal source the tests fire by hand. A test
 * launches first, then acts through a menu entry, the bridge's status callback or the fake
 * manager. Redraws after launch come through the event loop, so a test has to run that loop before
 * it looks at the status line or the recorded images. Quitting is checked inside a real exec(),
 * which quitsOn() sets up.
 */
#include "shell/app_delegate.h"

#include <QAction>
#include <QCoreApplication>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include "tests/support/events.h"
#include "tests/support/qt_printers.h"

#include <thread>

#include "peripheral/fake_peripheral_manager.h"
#include "shell/icons.h"

namespace velloro {
namespace {

using testkit::drainEvents;
using testkit::waitUntil;

// Compared whole with the menu line, so the escaped ellipsis and dash must match the program's own
// text character for character.
const QString checking = QStringLiteral("Zustand wird gepr\u00fcft \u2026");
const QString off = QStringLiteral("Bluetooth ist aus");
const QString ready = QStringLiteral("Bereit \u2014 warte aufs iPhone");
const QString connected = QStringLiteral("Verbunden mit iPhone");

// What the tray was told, one entry per setImage.
struct Shown {
    QString iconName;
    QString description;
    // Not part of operator==, so expected values can pass nullptr; the threading test reads it
    // directly.
    QThread *thread;
    friend bool operator==(const Shown &a, const Shown &b)
    {
        return a.iconName == b.iconName && a.description == b.description;
    }
    friend std::ostream &operator<<(std::ostream &out, const Shown &s)
    {
        return out << s.iconName.toStdString() << " / " << s.description.toStdString();
    }
};

// Writes into a list it does not own, because the delegate receives the item itself and the
// fixture needs the record independently of the item's lifetime.
class RecordingStatusItem : public StatusItem {
public:
    explicit RecordingStatusItem(QList<Shown> &shown) : m_shown(shown) {}
    void setImage(const QIcon &icon, const QString &description) override
    {
        m_shown.append({icon.name(), description, QThread::currentThread()});
    }

private:
    QList<Shown> &m_shown;
};

// Whether the application has been told to quit since the watch was made.
class QuitWatch : public QObject {
public:
    // A filter on the application object is shown events for other objects in the main thread too,
    // hence the check of `watched` in eventFilter().
    QuitWatch() { QCoreApplication::instance()->installEventFilter(this); }
    ~QuitWatch() override { QCoreApplication::instance()->removeEventFilter(this); }
    bool seen = false;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == QCoreApplication::instance() && event->type() == QEvent::Quit)
            seen = true;
        // Returning false lets the Quit event go on to the application, so watching does not stop
        // the loop from ending.
        return false;
    }
};

// m_delegate is declared last and so destroyed first, while the lists, the watcher and the
// temporary directory that its environment and platform refer to still exist.
class AppDelegateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without a
        // usable data directory.
        ASSERT_TRUE(m_home.isValid());
        addBuiltInIcons();
    }

    // Builds the delegate and runs its launch step, but not the event loop: whatever launch queues
    // is still pending on return. The members it fills are what the tests read afterwards.
    AppDelegate &launch(ManagerState state = ManagerState::poweredOff,
                        QString helpAddress = helpPageAddress)
    {
        Bridge::Environment environment{
            .makePeripheralManager = FakePeripheralManager::factory(
                state, [this](FakePeripheralManager &made) { m_manager = &made; }),
            .localName = [] { return std::optional<QString>(QStringLiteral("Testrechner")); },
            .dataHome = m_home.path(),
        };
        AppDelegate::Platform platform;
        platform.makeStatusItem = [this](QMenu &menu) {
            // Reads the status line at the moment the tray item is requested. The menu must
            // already hold its first three entries by then, since value(2) gives a null pointer
            // for a shorter list.
            m_lineWhenItemMade = menu.actions().value(2)->text();
            return std::make_unique<RecordingStatusItem>(m_shown);
        };
        platform.endedApplications = &m_endedApplications;
        platform.openUrl = [this](const QUrl &address) { m_opened.append(address); };
        platform.helpAddress = std::move(helpAddress);
        m_delegate = std::make_unique<AppDelegate>(std::move(environment), std::move(platform));
        m_delegate->applicationDidFinishLaunching();
        return *m_delegate;
    }

    // Valid only after launch(), as it goes through m_delegate. Positions used here: 0 title, 2
    // status line, 4 help, 5 quit; an index past the end gives nullptr.
    QAction *entry(int index) const { return m_delegate->menu().actions().value(index); }
    QString statusLine() const { return entry(2)->text(); }

    // Runs `act` from the application's event loop; true when it, or what
    // it set off through the event loop, quit the application. A check
    // behind `act`'s zero timers and queued calls ends the loop otherwise.
    bool quitsOn(const std::function<void()> &act)
    {
        QuitWatch watch;
        // Stays empty until the check has run, which keeps "did not quit" apart from "not checked
        // yet".
        std::optional<bool> quit;
        QTimer::singleShot(0, [&] {
            act();
            QTimer::singleShot(0, [&] {
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(),
                    [&] {
                        // Taken before the quit() below; the other way round, the helper's own
                        // Quit event would count as one caused by `act`.
                        quit = watch.seen;
                        if (!*quit)
                            QCoreApplication::quit();
                    },
                    Qt::QueuedConnection);
            });
        });
        // quit() has no effect without a running exec(), so processing events alone could not show
        // whether `act` ends the application.
        QCoreApplication::exec();
        // The pending lambdas hold references to this function's locals, so they have to run
        // before it returns. When `act` has quit, the late check finds watch.seen true and does
        // not quit again.
        waitUntil([&] { return quit.has_value(); });  // if the loop ended before the check
        return quit.value_or(false);
    }

    QTemporaryDir m_home;
    QList<Shown> m_shown;
    QString m_lineWhenItemMade;
    QList<QUrl> m_opened;
    ApplicationWatcher m_endedApplications;
    // Set by the factory's callback in launch(); null until a manager has been made.
    FakePeripheralManager *m_manager = nullptr;
    std::unique_ptr<AppDelegate> m_delegate;
};

TEST_F(AppDelegateTest, LaunchBuildsTheSixEntriesAndDrawsTheCurrentStatusOnce)
{
    launch();

    const QList<QAction *> entries = m_delegate->menu().actions();
    // Fatal, because the lines below index the list directly.
    ASSERT_EQ(entries.size(), 6);
    EXPECT_EQ(entries[0]->text(), QStringLiteral("Velloro Bridge"));
    EXPECT_FALSE(entries[0]->isEnabled());
    EXPECT_TRUE(entries[1]->isSeparator());
    EXPECT_FALSE(entries[2]->isEnabled());
    EXPECT_TRUE(entries[3]->isSeparator());
    EXPECT_EQ(entries[4]->text(), QStringLiteral("Hilfe im Netz \u2026"));
    EXPECT_TRUE(entries[4]->isEnabled());
    EXPECT_EQ(entries[5]->text(), QStringLiteral("Beenden"));
    EXPECT_EQ(entries[5]->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));

    // The line reads "checking" until the last launch step draws the status,
    // synchronously, although the status never changed.
    EXPECT_EQ(m_lineWhenItemMade, checking);
    EXPECT_EQ(statusLine(), off);
    // Two images: a neutral one when the item is made, then the real status. The "checking" text
    // appears in the menu only.
    EXPECT_EQ(m_shown, (QList<Shown>{{"velloro-ready", "Velloro", nullptr},
                                     {"velloro-warning", off, nullptr}}));
}

TEST_F(AppDelegateTest, RealStatusChangesReachTheLineAndTheIcon)
{
    launch(ManagerState::poweredOn);
    ASSERT_TRUE(waitUntil([&] { return statusLine() == ready; })) << statusLine().toStdString();
    // Looks at the last image only, so extra redraws on the way to this status do not matter.
    EXPECT_EQ(m_shown.last(), (Shown{"velloro-ready", ready, nullptr}));

    ASSERT_NE(m_manager, nullptr);
    // The central is identified as "phone" while the line says "iPhone", so the name shown is not
    // this identifier.
    m_manager->subscribe(std::make_shared<FakeCentral>(QStringLiteral("phone")));
    ASSERT_TRUE(waitUntil([&] { return statusLine() == connected; })) << statusLine().toStdString();
    EXPECT_EQ(m_shown.last(), (Shown{"velloro-connected", connected, nullptr}));
    EXPECT_EQ(entry(0)->text(), QStringLiteral("Velloro Bridge"));
}

TEST_F(AppDelegateTest, RedrawsAreQueuedInOrderAndEachShowsTheStatusItCarries)
{
    AppDelegate &app = launch();
    // Delivers what launch left queued before clearing, so the list below holds only redraws
    // caused by the two calls.
    drainEvents();
    m_shown.clear();

    app.bridge().onStatusChange(Bridge::Status::advertising());
    app.bridge().onStatusChange(Bridge::Status::connected(QStringLiteral("iPhone")));
    EXPECT_TRUE(m_shown.isEmpty()) << "redrawn inside the status change";
    EXPECT_EQ(statusLine(), off);

    drainEvents();
    // The Bridge itself is still off: what is drawn is what each call carried.
    EXPECT_EQ(m_shown, (QList<Shown>{{"velloro-ready", ready, nullptr},
                                     {"velloro-connected", connected, nullptr}}));
    EXPECT_EQ(statusLine(), connected);
}

TEST_F(AppDelegateTest, AStatusChangeOnAnotherThreadIsDrawnOnTheMainThread)
{
    AppDelegate &app = launch();
    drainEvents();
    m_shown.clear();

    // join() returns once the callback has finished on the other thread, before the main loop runs
    // again; only the queued redraw is left to wait for.
    std::thread([&app] { app.bridge().onStatusChange(Bridge::Status::unauthorized()); }).join();
    ASSERT_TRUE(waitUntil([&] { return !m_shown.isEmpty(); }));
    EXPECT_EQ(m_shown.last().thread, QThread::currentThread());
    EXPECT_EQ(statusLine(), QStringLiteral("Bluetooth nicht erlaubt"));
}

// `label` names the generated test as well as the failure output, so it must be unique and made of
// letters and digits.
struct HelpCase {
    const char *label;
    const char *address;
    bool opens;
    friend void PrintTo(const HelpCase &c, std::ostream *out) { *out << c.label; }
};

class HelpEntry : public AppDelegateTest, public ::testing::WithParamInterface<HelpCase> {};

TEST_P(HelpEntry, OpensOnlyAWebAddressThatParses)
{
    const HelpCase &c = GetParam();
    launch(ManagerState::poweredOff, QString::fromUtf8(c.address));
    // trigger() calls directly connected slots before it returns, so m_opened can be checked
    // without running the loop.
    entry(4)->trigger();
    if (c.opens)
        EXPECT_EQ(m_opened, QList<QUrl>{QUrl(QString::fromUtf8(c.address))});
    else
        EXPECT_TRUE(m_opened.isEmpty()) << m_opened.value(0).toString().toStdString();
}

// The rejected rows fail in different ways. "words" parses as a relative address without a scheme,
// so validity alone is not enough. "badEscape" would be repaired to "%25zz" by QUrl's default
// tolerant mode, so it is refused only if parsing is strict.
INSTANTIATE_TEST_SUITE_P(
    Addresses, HelpEntry,
    ::testing::Values(HelpCase{"programsOwnPage", "https://velloro.app/hilfe/bridge", true},
                      HelpCase{"empty", "", false}, HelpCase{"words", "Hilfe im Netz", false},
                      HelpCase{"brokenHost", "https://[velloro.app/hilfe", false},
                      HelpCase{"badEscape", "https://velloro.app/%zz", false}),
    [](const auto &info) { return std::string(info.param.label); });

// Uses launch()'s default address, so it checks the program's constant rather than a copy in the
// table above.
TEST_F(AppDelegateTest, TheProgramsHelpAddressIsAWebPage)
{
    launch();
    entry(4)->trigger();
    ASSERT_EQ(m_opened.size(), 1);
    EXPECT_EQ(m_opened[0].scheme(), QStringLiteral("https"));
}

TEST_F(AppDelegateTest, QuitEntryEndsTheEventLoop)
{
    launch();
    EXPECT_TRUE(quitsOn([this] { entry(5)->trigger(); }));
}

struct EndedCase {
    const char *label;
    const char *identifier;
    bool quits;
    friend void PrintTo(const EndedCase &c, std::ostream *out) { *out << c.label; }
};

class EndOfApplication : public AppDelegateTest, public ::testing::WithParamInterface<EndedCase> {};

TEST_P(EndOfApplication, QuitsOnlyForAnkisExactIdentifier)
{
    const EndedCase &c = GetParam();
    launch();
    const QString identifier = QString::fromUtf8(c.identifier);
    // Emitted from inside the running loop, as a quit can only be observed there.
    EXPECT_EQ(quitsOn([&] { emit m_endedApplications.applicationEnded(identifier); }), c.quits);
}

// The near misses rule out looser comparisons: ignoring case, matching a prefix in either
// direction, or trimming spaces.
INSTANTIATE_TEST_SUITE_P(
    Identifiers, EndOfApplication,
    ::testing::Values(EndedCase{"anki", "net.ankiweb.launcher", true},
                      EndedCase{"otherApplication", "org.mozilla.firefox", false},
                      EndedCase{"capitalised", "net.ankiweb.Launcher", false},
                      EndedCase{"upperCase", "NET.ANKIWEB.LAUNCHER", false},
                      EndedCase{"prefixOnly", "net.ankiweb", false},
                      EndedCase{"longerWithPrefix", "net.ankiweb.launcher.helper", false},
                      EndedCase{"trailingSpace", "net.ankiweb.launcher ", false},
                      EndedCase{"none", "", false}),
    [](const auto &info) { return std::string(info.param.label); });

TEST_F(AppDelegateTest, WithoutATrayTheMenuIsStillKeptUpToDate)
{
    Bridge::Environment environment{
        .makePeripheralManager = FakePeripheralManager::factory(ManagerState::poweredOff, {}),
        .localName = [] { return std::optional<QString>(); },
        .dataHome = m_home.path(),
    };
    // A default Platform has no status item factory, so the redraw must update the menu line
    // without a tray to draw on.
    m_delegate = std::make_unique<AppDelegate>(std::move(environment), AppDelegate::Platform{});
    m_delegate->applicationDidFinishLaunching();
    m_delegate->bridge().onStatusChange(Bridge::Status::advertising());
    drainEvents();
    EXPECT_EQ(statusLine(), ready);
}

}  // namespace
}  // namespace velloro
