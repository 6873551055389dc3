#include "platform/process/process_watcher.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "tests/support/events.h"
#include "tests/support/qt_printers.h"

#include <unistd.h>

#include <cctype>

#include <memory>
#include <optional>
#include <vector>

namespace velloro {
namespace {

// Real processes under names of our choosing: copies of sleep and sh in an
// "Anki install folder" (with the start script beside the launchers).
//
// Run as root (as CI does), the stand-ins run under a user id of their own
// that no other test uses, so that bridges which other tests run at the
// same time, as root, do not take them for Anki.
class ProcessWatcherTest : public ::testing::Test {
protected:
    static uid_t standInUser() { return geteuid() == 0 ? 3000000 + getpid() % 1000000 : geteuid(); }

    void SetUp() override
    {
        ASSERT_TRUE(m_root.isValid());
        QFile::setPermissions(m_root.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                 | QFile::ReadOther | QFile::ExeOther);
        m_install = m_root.path() + QStringLiteral("/anki");
        ASSERT_TRUE(QDir().mkpath(m_install));
        QFile script(m_install + QStringLiteral("/anki"));
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        m_sleepPath = QStandardPaths::findExecutable(QStringLiteral("sleep"));
        m_shPath = QStandardPaths::findExecutable(QStringLiteral("sh"));
        ASSERT_FALSE(m_sleepPath.isEmpty());
        ASSERT_FALSE(m_shPath.isEmpty());
        if (geteuid() == 0) {
            m_setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
            ASSERT_FALSE(m_setpriv.isEmpty());
        }
        connect();
    }

    void TearDown() override
    {
        for (auto &process : m_processes) {
            process->kill();
            process->waitForFinished(2000);
        }
    }

    void connect()
    {
        QObject::connect(&m_watcher, &ApplicationWatcher::applicationEnded,
                         [this](const QString &identifier) { m_ended.append(identifier); });
    }

    // A copy of `original` named `name` in the install folder.
    QString copy(const QString &original, const QString &name)
    {
        const QString path = m_install + u'/' + name;
        if (!QFile::exists(path)) {
            EXPECT_TRUE(QFile::copy(original, path));
        }
        QFile::setPermissions(path, QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther
                                        | QFile::ExeOther);
        return path;
    }

    // Starts `program` as the stand-in user, or as `user` when given.
    QProcess &start(const QString &program, const QStringList &arguments,
                    std::optional<uid_t> user = {})
    {
        m_processes.push_back(std::make_unique<QProcess>());
        QProcess &process = *m_processes.back();
        if (m_setpriv.isEmpty()) {
            process.start(program, arguments);
        } else {
            const QString id = QString::number(user.value_or(standInUser()));
            process.start(m_setpriv, QStringList{QStringLiteral("--reuid=") + id,
                                                 QStringLiteral("--regid=") + id,
                                                 QStringLiteral("--clear-groups"), program}
                                         + arguments);
        }
        EXPECT_TRUE(process.waitForStarted(2000)) << program.toStdString();
        return process;
    }

    // Starts `program` and waits, without running the event loop, until
    // the process is `program` (setpriv has exec'd it), so that no scan has
    // seen it yet and the next one sees it as what it is.
    QProcess &startSeen(const QString &program, const QStringList &arguments)
    {
        QProcess &process = start(program, arguments);
        const QString exe = QStringLiteral("/proc/%1/exe").arg(process.processId());
        QElapsedTimer clock;
        clock.start();
        while (QFileInfo(exe).symLinkTarget() != program && clock.elapsed() < 2000)
            usleep(1000);
        EXPECT_EQ(QFileInfo(exe).symLinkTarget(), program);
        return process;
    }

    // Runs the event loop for at least `ms`, long enough for scans to see
    // what has started.
    void runFor(int ms)
    {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < ms)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }

    bool runUntilEnded(qsizetype count)
    {
        return testkit::waitUntil([&] { return m_ended.size() >= count; }, std::chrono::seconds(3));
    }

    void stop(QProcess &process)
    {
        process.kill();
        process.waitForFinished(2000);
    }

    QTemporaryDir m_root;
    QString m_install;
    QString m_sleepPath;
    QString m_shPath;
    QString m_setpriv;  // empty unless root
    std::vector<std::unique_ptr<QProcess>> m_processes;
    ProcessWatcher m_watcher{ProcessWatcher::ankiRule(), standInUser()};
    QStringList m_ended;
};

TEST_F(ProcessWatcherTest, ReportsAnkisLauncherEndingOnceAndNothingForLookAlikes)
{
    QProcess &anki =
        start(copy(m_sleepPath, QStringLiteral("launcher.amd64")), {QStringLiteral("30")});
    QList<QProcess *> lookAlikes;
    for (const char *name : {"Launcher.amd64", "launcher.amd64x", "launcher.amd", "sleep"})
        lookAlikes << &start(copy(m_sleepPath, QString::fromLatin1(name)), {QStringLiteral("30")});
    runFor(1300);

    // Look-alikes end first: a false match would be reported before Anki's.
    for (QProcess *process : lookAlikes)
        stop(*process);
    runFor(300);
    EXPECT_TRUE(m_ended.isEmpty()) << m_ended.join(u',').toStdString();

    stop(anki);
    ASSERT_TRUE(runUntilEnded(1));
    runFor(1300);
    EXPECT_EQ(m_ended, QStringList{QStringLiteral("net.ankiweb.launcher")});
}

// Two processes of Anki, as when Anki is started again (or opens a file)
// while it runs: the new one hands over to the running one and exits.
// Anki has ended only when neither is left.
enum class Act { startFirst, startSecond, stopFirst, stopSecond };

struct Step {
    std::vector<Act> acts;  // done together, with no event loop in between
    qsizetype ends;  // ends reported so far, once things have settled
};

struct TwoAnkisCase {
    const char *label;
    std::vector<Step> steps;
    friend void PrintTo(const TwoAnkisCase &c, std::ostream *out) { *out << c.label; }
};

class TwoAnkis : public ProcessWatcherTest, public ::testing::WithParamInterface<TwoAnkisCase> {};

TEST_P(TwoAnkis, ReportsTheEndWhenNoAnkiProcessIsLeft)
{
    const QString launcher = copy(m_sleepPath, QStringLiteral("launcher.amd64"));
    QProcess *first = nullptr;
    QProcess *second = nullptr;
    for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
        const Step &step = GetParam().steps[i];
        for (Act act : step.acts) {
            switch (act) {
            case Act::startFirst:
                first = &startSeen(launcher, {QStringLiteral("30")});
                break;
            case Act::startSecond:
                second = &startSeen(launcher, {QStringLiteral("30")});
                break;
            case Act::stopFirst:
                stop(*first);
                break;
            case Act::stopSecond:
                stop(*second);
                break;
            }
        }
        // Ends come at once by pidfd; a second's scan shows nothing more comes.
        runUntilEnded(step.ends);
        runFor(1300);
        EXPECT_EQ(m_ended, QStringList(step.ends, ankiIdentifier)) << "after step " << i + 1;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, TwoAnkis,
    ::testing::Values(TwoAnkisCase{"the second ends while the first runs",
                                   {{{Act::startFirst}, 0},
                                    {{Act::startSecond}, 0},
                                    {{Act::stopSecond}, 0},
                                    {{Act::stopFirst}, 1}}},
                      TwoAnkisCase{"the first ends while the second runs",
                                   {{{Act::startFirst}, 0},
                                    {{Act::startSecond}, 0},
                                    {{Act::stopFirst}, 0},
                                    {{Act::stopSecond}, 1}}},
                      TwoAnkisCase{"both found by one scan",
                                   {{{Act::startFirst, Act::startSecond}, 0},
                                    {{Act::stopSecond}, 0},
                                    {{Act::stopFirst}, 1}}},
                      TwoAnkisCase{"both end together",
                                   {{{Act::startFirst}, 0},
                                    {{Act::startSecond}, 0},
                                    {{Act::stopFirst, Act::stopSecond}, 1}}},
                      // The first ends before any scan has seen the second.
                      TwoAnkisCase{"the second starts just before the first ends",
                                   {{{Act::startFirst}, 0},
                                    {{Act::startSecond, Act::stopFirst}, 0},
                                    {{Act::stopSecond}, 1}}},
                      TwoAnkisCase{"a new Anki after the end is Anki by itself",
                                   {{{Act::startFirst}, 0},
                                    {{Act::stopFirst}, 1},
                                    {{Act::startSecond}, 1},
                                    {{Act::stopSecond}, 2}}}),
    [](const ::testing::TestParamInfo<TwoAnkisCase> &info) {
        std::string name;
        for (const char *c = info.param.label; *c; ++c) {
            if (std::isalnum(static_cast<unsigned char>(*c)))
                name += *c;
            else if (!name.empty() && name.back() != '_')
                name += '_';
        }
        return name;
    });

TEST_F(ProcessWatcherTest, KeepsTheIdentityWhenTheLauncherExecsAnotherProgram)
{
    // The launcher (here a copy of sh) replaces itself with sleep, as Anki's
    // launcher replaces itself with Python.
    QProcess &anki =
        start(copy(m_shPath, QStringLiteral("launcher.arm64")),
              {QStringLiteral("-c"), QStringLiteral("sleep 1.5; exec %1 30").arg(m_sleepPath)});
    runFor(2500);
    EXPECT_TRUE(m_ended.isEmpty());
    stop(anki);
    ASSERT_TRUE(runUntilEnded(1));
    EXPECT_EQ(m_ended, QStringList{QStringLiteral("net.ankiweb.launcher")});
}

TEST_F(ProcessWatcherTest, RecognisesAProgramThatBecomesAnkiByExec)
{
    // A start script seen first as the shell, then as the launcher it execs.
    const QString launcher = copy(m_sleepPath, QStringLiteral("launcher.amd64"));
    QProcess &script = start(
        m_shPath, {QStringLiteral("-c"), QStringLiteral("sleep 1.5; exec %1 30").arg(launcher)});
    runFor(2800);
    EXPECT_TRUE(m_ended.isEmpty());
    stop(script);
    ASSERT_TRUE(runUntilEnded(1));
    EXPECT_EQ(m_ended, QStringList{QStringLiteral("net.ankiweb.launcher")});
}

TEST_F(ProcessWatcherTest, IgnoresAnotherUsersAnki)
{
    if (m_setpriv.isEmpty())
        GTEST_SKIP() << "needs root to start a process as another user";
    const QString launcher = copy(m_sleepPath, QStringLiteral("launcher.amd64"));
    QProcess &other = start(launcher, {QStringLiteral("30")}, 5000000 + getpid() % 1000000);
    QProcess &own = start(launcher, {QStringLiteral("30")});
    runFor(1300);
    stop(other);
    runFor(300);
    EXPECT_TRUE(m_ended.isEmpty());
    stop(own);
    EXPECT_TRUE(runUntilEnded(1));
}

}  // namespace
}  // namespace velloro
