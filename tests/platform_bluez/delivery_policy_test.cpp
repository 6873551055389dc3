// Where a value may go, as tables: what bluetoothd holds for each device,
// played as a script, and who the value is for; no bus.

#include <gtest/gtest.h>

#include "platform/bluez/delivery_policy.h"
#include "tests/platform_bluez/subscription_script.h"
#include "tests/support/qt_printers.h"

namespace velloro::bluez {
namespace {

using script::Script;

// The decision as text: "drop", "refuse", "sockets phone phone2",
// "signal 180" (the piece size).
QString text(const Delivery &delivery)
{
    // The switch has no default label; each route returns from its own case.
    switch (delivery.route) {
    case Delivery::Route::drop:
        return QStringLiteral("drop");
    case Delivery::Route::refuse:
        return QStringLiteral("refuse");
    case Delivery::Route::sockets: {
        QStringList names{QStringLiteral("sockets")};
        // Keeps what follows the first "dev_" of the identifier, so an expected route can use the
        // script's short names. They stay in the order of delivery.centrals, so a row also pins
        // that order.
        for (const BluezCentralRef &central : delivery.centrals)
            names.append(central->identifier().section(QStringLiteral("dev_"), 1));
        return names.join(u' ');
    }
    case Delivery::Route::signal:
        return QStringLiteral("signal %1").arg(delivery.piece);
    }
    // Reached only by a value outside the enumerators; the null string matches no row's route, so
    // such a row fails.
    return {};
}

// One row of a table. Steps are split by semicolons, and adjacent literals join into one script,
// so a fragment that continues on the next line has to end with its semicolon.
struct Case {
    const char *name;
    const char *steps;
    const char *targets;  // names separated by spaces; empty: every subscriber
    const char *route;
};

// Plays each row on a Script of its own, so nothing carries over between rows. A mismatch is an
// EXPECT, so the later rows still run, and the message names the row because the reported line is
// the same for all.
void runTable(const std::vector<Case> &cases)
{
    for (const Case &c : cases) {
        Script script;
        script.run(QLatin1String(c.steps));
        QList<CentralRef> targets;
        // Targets are looked up only after the steps have run. SkipEmptyParts matters for "":
        // without it the split would yield one empty name instead of the empty list that stands
        // for every subscriber.
        for (const QString &name : QString::fromLatin1(c.targets).split(u' ', Qt::SkipEmptyParts))
            targets.append(script.central(name.toLatin1().constData()));
        EXPECT_EQ(text(deliveryOf(script.subscriptions(), script.response(), targets)),
                  QLatin1String(c.route))
            << c.name << "\n  steps: " << c.steps << "\n  for: " << c.targets;
    }
}

// The line between drop and refuse: a phone that subscribed and is still connected makes the
// sender wait, while one that never subscribed or whose connection ended lets the value go.
TEST(DeliveryPolicyTest, NobodySubscribedAmongTheTargets)
{
    runTable({
        {"never subscribed: nobody may get it", "connect phone; write phone", "phone", "drop"},
        {"away after subscribing: kept for its return",
         "connect phone; acquire phone; read; close phone; stop", "phone", "refuse"},
        {"its connection ended", "connect phone; acquire phone; gone phone", "phone", "drop"},
        {"a stranger beside a subscriber", "connect phone; connect phone2; acquire phone; read",
         "phone2", "drop"},
        {"nobody at all for every subscriber", "connect phone", "", "drop"},
    });
}

// An away phone does not hold up the others: listed beside a phone with a live socket it is
// skipped, whereas alone it gives "refuse".
TEST(DeliveryPolicyTest, SocketsCarryValuesToTheirOwnPhones)
{
    runTable({
        {"one phone", "connect phone; acquire phone; read", "phone", "sockets phone"},
        {"two phones, each by its own", "connect phone; connect phone2; acquire phone;"
                                        "acquire phone2; read",
         "phone phone2", "sockets phone phone2"},
        {"every subscriber", "connect phone; connect phone2; acquire phone; acquire phone2; read",
         "", "sockets phone phone2"},
        {"the other phone has nothing to do with it",
         "connect phone; connect phone2; acquire phone; acquire phone2; read", "phone2",
         "sockets phone2"},
        {"a listed phone away is skipped",
         "connect phone; connect phone2; acquire phone; acquire phone2; read; close phone2; stop",
         "phone phone2", "sockets phone"},
        {"a socket that ended before bluetoothd was seen to read its answer",
         "connect phone; acquire phone; close phone", "phone", "refuse"},
    });
}

// A signal cannot be aimed at one phone, so a device that may hear it must be listed, and none may
// be served by a socket. The piece is the smallest listed MTU less 5: 185 gives 180, and 185 with
// 23 gives 18. With no mtu step the rows also expect 18.
TEST(DeliveryPolicyTest, ASignalGoesOnlyWhereEveryoneItReachesIsListed)
{
    // In the last two rows phone2's socket closes with no sign that it unsubscribed, so it may
    // still hear. Naming it allows the signal; the empty list does not count it as a subscriber,
    // so the same state is refused.
    runTable({
        {"the only subscriber", "connect phone; mtu phone 185; refuse phone; start", "phone",
         "signal 180"},
        {"every subscriber listed, in pieces the smallest takes",
         "connect phone; connect phone2; mtu phone 185; mtu phone2 23; refuse phone; start;"
         "refuse phone2; start",
         "phone phone2", "signal 18"},
        {"a subscriber left out would hear it",
         "connect phone; connect phone2; refuse phone; start; refuse phone2; start", "phone",
         "refuse"},
        {"a bonded phone back beside a bluez#1452 victim, which may still hear",
         "connect phone2; acquire phone2; read; close phone2; connect phone; acquire phone; read;"
         "close phone; bondgone phone; return phone; write phone",
         "phone", "refuse"},
        {"the victim gone, the phone back alone",
         "connect phone2; acquire phone2; read; close phone2; gone phone2; connect phone;"
         "acquire phone; read; close phone; bondgone phone; return phone; write phone",
         "phone", "signal 18"},
        {"a socket holder would get a signal beside what waits in its socket",
         "connect phone; connect phone2; acquire phone; read; close phone; write phone;"
         "acquire phone2; read",
         "phone phone2", "refuse"},
        {"an unknown device is heard only when listed",
         "connect phone; connect phone2; refuse phone; start; acquire phone2; read;"
         "close phone2",
         "phone phone2", "signal 18"},
        {"every subscriber leaves out a device that may still hear",
         "connect phone; connect phone2; refuse phone; start; acquire phone2; read;"
         "close phone2",
         "", "refuse"},
    });
}

}  // namespace
}  // namespace velloro::bluez
