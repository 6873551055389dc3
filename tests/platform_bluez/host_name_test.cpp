/*
 * Checks which name a HostName's provider gives: hostnamed's pretty name, else its static name,
 * else the kernel's. Each test has its own private bus, and changed names are waited for because
 * they arrive asynchronously. kernelName() supplies the expected fallback from gethostname().
 */
#include <unistd.h>

#include <climits>

#include "platform/hostname/host_name.h"
#include "tests/platform_bluez/sim_fixture.h"

namespace velloro::testkit {
namespace {

using hostname::HostName;

QString kernelName()
{
    // Zero-filled and passed one byte short, so the name stays terminated even if gethostname()
    // cuts it off.
    char buffer[HOST_NAME_MAX + 1] = {};
    gethostname(buffer, sizeof buffer - 1);
    return QString::fromLocal8Bit(buffer);
}

TEST(HostNameTest, FollowsHostnamedPrettyThenStaticThenKernelName)
{
    PrivateBus bus;
    Simulator sim(bus, {QStringLiteral("--pretty-hostname"), QStringLiteral("Jörgs Mac")});
    HostName name(bus.connect());
    const LocalNameProvider provider = name.provider();
    EXPECT_EQ(provider(), kernelName()) << "before hostnamed answers";
    EXPECT_TRUE(waitUntil([&] { return provider() == QStringLiteral("Jörgs Mac"); }));

    const struct {
        QString pretty, stat, expected;
    } cases[] = {
        {"Neuer Name", "static-name", "Neuer Name"},
        {"", "static-name", "static-name"},
        {"", "", kernelName()},
        {"Wieder da", "", "Wieder da"},
    };
    for (const auto &c : cases) {
        sim.setHostnames(c.pretty, c.stat);
        EXPECT_TRUE(waitUntil([&] { return provider() == c.expected; }))
            << c.pretty.toStdString() << "/" << c.stat.toStdString() << " gave "
            << provider().value_or("(none)").toStdString();
    }
}

TEST(HostNameTest, WithoutHostnamedOrAfterItsCacheIsGoneTheKernelNameAnswers)
{
    PrivateBus bus;
    // Declared outside the block so that it outlives the HostName it came from; the last call must
    // still answer.
    LocalNameProvider provider;
    {
        const QDBusConnection connection = bus.connect();
        HostName name(connection);
        provider = name.provider();
        barrier(connection, QStringLiteral("org.freedesktop.DBus"));  // the lookup has failed
        EXPECT_EQ(provider(), kernelName());
    }
    EXPECT_EQ(provider(), kernelName());
}

}  // namespace
}  // namespace velloro::testkit
