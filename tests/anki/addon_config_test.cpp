#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "anki/addon_config.h"
#include "tests/support/qt_printers.h"

namespace velloro {
namespace {

// A data folder of its own, in which the add-on's config file can be written.
class AddonConfig : public ::testing::Test {
protected:
    QString path() const { return addonConfigPath(m_dataHome.path()); }

    void write(const QByteArray &content)
    {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path()).path()));
        QFile file(path());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
    }

    QTemporaryDir m_dataHome;
};

struct PortCase {
    const char *content;
    std::optional<qint64> port;
};

void PrintTo(const PortCase &c, std::ostream *os)
{
    *os << c.content;
}

class AddonConfigContent : public AddonConfig, public ::testing::WithParamInterface<PortCase> {};

TEST_P(AddonConfigContent, ReadsOnlyAnExactSigned64BitInteger)
{
    write(GetParam().content);
    EXPECT_EQ(readAddonPort(path()), GetParam().port);
}

constexpr qint64 int64Max = 9223372036854775807;
constexpr qint64 int64Min = -int64Max - 1;

INSTANTIATE_TEST_SUITE_P(
    Table, AddonConfigContent,
    ::testing::Values(
        // Usable values, other members ignored.
        PortCase{R"({"port": 9000})", 9000},
        PortCase{R"({"name": "x", "port": 9000, "nested": {"port": 1}, "list": [1, 2]})", 9000},
        PortCase{R"({"port": 9000.0})", 9000}, PortCase{R"({"port": 9e3})", 9000},
        PortCase{R"({"port": 90000E-1})", 9000}, PortCase{R"({"port": -1})", -1},
        PortCase{R"({"port": 0})", 0}, PortCase{R"({"port": -0.0})", 0},
        PortCase{R"({"port": 70000})", 70000},
        PortCase{R"({"port": 1, "port": 9000})", 9000},  // the last one decides
        PortCase{R"({"port": 9000, "port": "9000"})", std::nullopt},
        // The edges of the 64-bit range, exactly: a double cannot tell these
        // apart from their neighbours.
        PortCase{R"({"port": 9223372036854775807})", int64Max},
        PortCase{R"({"port": 9223372036854775807.0})", int64Max},
        PortCase{R"({"port": -9223372036854775808})", int64Min},
        PortCase{R"({"port": 9007199254740993.0})", 9007199254740993},
        PortCase{R"({"port": 9223372036854775808})", std::nullopt},
        PortCase{R"({"port": -9223372036854775809})", std::nullopt},
        PortCase{R"({"port": 9223372036854775807.5})", std::nullopt},
        PortCase{R"({"port": 18446744073709551615})", std::nullopt},
        PortCase{R"({"port": 1e19})", std::nullopt},
        PortCase{R"({"port": 1e999999999})", std::nullopt},
        // Fractions, however small or hidden in an exponent.
        PortCase{R"({"port": 9000.5})", std::nullopt},
        PortCase{R"({"port": 9000.0000000000000001})", std::nullopt},
        PortCase{R"({"port": 90005e-1})", std::nullopt},
        PortCase{R"({"port": 1e-999999999})", std::nullopt},
        // Not numbers.
        PortCase{R"({"port": "9000"})", std::nullopt}, PortCase{R"({"port": null})", std::nullopt},
        PortCase{R"({"port": true})", std::nullopt}, PortCase{R"({"port": false})", std::nullopt},
        PortCase{R"({"port": [9000]})", std::nullopt},
        PortCase{R"({"port": {"port": 9000}})", std::nullopt},
        // Wrong name, wrong top level, not JSON.
        PortCase{R"({"Port": 9000})", std::nullopt}, PortCase{R"({})", std::nullopt},
        PortCase{R"([{"port": 9000}])", std::nullopt}, PortCase{R"(9000)", std::nullopt},
        PortCase{"", std::nullopt}, PortCase{"port = 9000", std::nullopt},
        PortCase{R"({"port": 9000)", std::nullopt},
        PortCase{R"({"port": 9000} trailing)", std::nullopt},
        PortCase{R"({"port": 9000, "x": "\xff"})", std::nullopt}));

TEST_F(AddonConfig, MissingFileOrFolderGivesNothing)
{
    EXPECT_EQ(readAddonPort(path()), std::nullopt);
    ASSERT_TRUE(QDir().mkpath(path()));  // a folder where the file belongs
    EXPECT_EQ(readAddonPort(path()), std::nullopt);
}

// Runs `read` on a thread of its own that has given up root, so that file
// permissions bind it. Credentials are per thread in the kernel; the raw
// calls (unlike the C library's wrappers) change only the calling thread,
// and that thread ends with its lower rights. Not root: runs `read` here.
std::optional<qint64> readWithoutPrivilege(const std::function<std::optional<qint64>()> &read)
{
    if (geteuid() != 0)
        return read();
    std::optional<qint64> result;
    bool dropped = false;
    std::thread([&] {
        constexpr long nobody = 65534;
        dropped = syscall(SYS_setgroups, 0, nullptr) == 0
                  && syscall(SYS_setresgid, nobody, nobody, nobody) == 0
                  && syscall(SYS_setresuid, nobody, nobody, nobody) == 0;
        if (dropped)
            result = read();
    }).join();
    EXPECT_TRUE(dropped) << "could not give up root on a thread";
    return result;
}

TEST_F(AddonConfig, UnreadableFileGivesNothing)
{
    write(R"({"port": 9000})");
    // Only the file's own permissions may stop the reader, not the folders.
    QFile::setPermissions(m_dataHome.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                 | QFile::ReadOther | QFile::ExeOther);
    EXPECT_EQ(readWithoutPrivilege([&] { return readAddonPort(path()); }), 9000);

    QFile::setPermissions(path(), QFileDevice::Permissions());
    EXPECT_EQ(readWithoutPrivilege([&] { return readAddonPort(path()); }), std::nullopt);
}

// Places where the file cannot be read with any privilege, root's included.
TEST_F(AddonConfig, FileNobodyCanReadGivesNothing)
{
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path()).path()));
    struct Case {
        const char *label;
        QString linkTarget;  // what the config file is a symbolic link to
    };
    const QString loop = QFileInfo(path()).path() + QStringLiteral("/loop");
    ASSERT_TRUE(QFile::link(loop, loop));
    for (const Case &c : {
             Case{"a link that loops: opening fails", loop},
             // Opens, but reading its first page fails: nothing is mapped there.
             Case{"a file whose reading fails", QStringLiteral("/proc/self/mem")},
         }) {
        SCOPED_TRACE(c.label);
        QFile::remove(path());
        ASSERT_TRUE(QFile::link(c.linkTarget, path()));
        EXPECT_EQ(readAddonPort(path()), std::nullopt);
    }
}

// Only a regular file is read. A FIFO would hold the reader until a writer
// came (the bridge would never start), /dev/zero never ends; each gives
// nothing at once, as a folder does.
TEST_F(AddonConfig, OnlyARegularFileIsRead)
{
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path()).path()));
    const QByteArray file = QFile::encodeName(path());
    struct Case {
        const char *label;
        std::function<bool()> make;
    };
    for (const Case &c : {
             Case{"a FIFO", [&] { return ::mkfifo(file.constData(), 0600) == 0; }},
             Case{"a link to /dev/zero", [&] { return QFile::link("/dev/zero", path()); }},
             Case{"a folder", [&] { return QDir().mkdir(path()); }},
         }) {
        SCOPED_TRACE(c.label);
        QFile::remove(path());
        QDir().rmdir(path());
        ASSERT_TRUE(c.make());
        auto read = std::async(std::launch::async, [&] { return readAddonPort(path()); });
        if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            // Frees a reader held by the FIFO, so the test can end.
            const int writer = ::open(file.constData(), O_WRONLY | O_NONBLOCK);
            ::close(writer);
            ADD_FAILURE() << "the reader did not return";
        }
        EXPECT_EQ(read.get(), std::nullopt);
    }
    // A link to a regular file is read like the file itself.
    QDir().rmdir(path());
    const QString target = QFileInfo(path()).path() + QStringLiteral("/real.json");
    QFile real(target);
    ASSERT_TRUE(real.open(QIODevice::WriteOnly));
    real.write(R"({"port": 9000})");
    real.close();
    ASSERT_TRUE(QFile::link(target, path()));
    EXPECT_EQ(readAddonPort(path()), 9000);
}

TEST(AddonConfigPath, LiesInTheAddonsUserFiles)
{
    EXPECT_EQ(addonConfigPath(QStringLiteral("/d")),
              QStringLiteral("/d/Anki2/addons21/velloro_connect/user_files/config.json"));
}

// Sets an environment variable for one scope and puts back what was there.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const char *value) : m_name(name)
    {
        if (const char *old = std::getenv(name))
            m_old = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (m_old)
            setenv(m_name, m_old->c_str(), 1);
        else
            unsetenv(m_name);
    }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    const char *m_name;
    std::optional<std::string> m_old;
};

TEST(XdgDataHome, WithoutHomeUsesTheAccountsHomeFolder)
{
    const passwd *account = getpwuid(getuid());
    ASSERT_NE(account, nullptr);
    const QString accountHome = QFile::decodeName(account->pw_dir);
    ASSERT_FALSE(accountHome.isEmpty());
    const ScopedEnv noXdg("XDG_DATA_HOME", nullptr);
    struct Case {
        const char *home;  // nullptr: unset
        QString dataHome;
    };
    for (const Case &c :
         {Case{nullptr, accountHome + QStringLiteral("/.local/share")},
          Case{"", accountHome + QStringLiteral("/.local/share")},
          Case{"/home/elsewhere", QStringLiteral("/home/elsewhere/.local/share")}}) {
        SCOPED_TRACE(c.home ? c.home : "(unset)");
        const ScopedEnv home("HOME", c.home);
        EXPECT_EQ(xdgDataHome(), QDir::cleanPath(c.dataHome));
    }
}

TEST(XdgDataHome, UsesAnAbsoluteSettingElseTheHomeDefault)
{
    const QString fallback = QDir::homePath() + QStringLiteral("/.local/share");
    struct Case {
        const char *value;  // nullptr: unset
        QString expected;
    };
    for (const Case &c :
         {Case{"/srv/data", QStringLiteral("/srv/data")}, Case{"relative/data", fallback},
          Case{"", fallback}, Case{nullptr, fallback}}) {
        if (c.value)
            setenv("XDG_DATA_HOME", c.value, 1);
        else
            unsetenv("XDG_DATA_HOME");
        EXPECT_EQ(xdgDataHome(), c.expected) << (c.value ? c.value : "(unset)");
    }
}

}  // namespace
}  // namespace velloro
