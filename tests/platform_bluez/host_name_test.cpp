#include <unistd.h>

#include <climits>

#include "platform/bluez/host_name.h"
#include "tests/platform_bluez/sim_fixture.h"

namespace velloro::testkit {
namespace {

QString kernelName()
{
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
        sim.call(QStringLiteral("SetHostnames"), {c.pretty, c.stat});
        EXPECT_TRUE(waitUntil([&] { return provider() == c.expected; }))
            << c.pretty.toStdString() << "/" << c.stat.toStdString() << " gave "
            << provider().value_or("(none)").toStdString();
    }
}

TEST(HostNameTest, WithoutHostnamedOrAfterItsCacheIsGoneTheKernelNameAnswers)
{
    PrivateBus bus;
    LocalNameProvider provider;
    {
        HostName name(bus.connect());
        provider = name.provider();
        waitUntil([] { return false; }, std::chrono::milliseconds(200));
        EXPECT_EQ(provider(), kernelName());
    }
    EXPECT_EQ(provider(), kernelName());
}

}  // namespace
}  // namespace velloro::testkit
