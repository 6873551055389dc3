// What bluetoothd holds for each device, played as scripts of what it and
// the phones do, against one Subscriptions: tables of cases, no bus.

#include <gtest/gtest.h>

#include "tests/platform_bluez/subscription_script.h"
#include "tests/support/qt_printers.h"

namespace velloro::bluez {
namespace {

using script::Script;

// One row of a table. The steps are in the language of Script, and the name appears only when the
// row fails.
struct Case {
    const char *name;
    const char *steps;
    // For runTable this is the whole log expected, entries joined by single spaces.
    // EveryChangeOfStateMovesTheVersion puts a further step here instead.
    const char *log;
};

// Each row gets a Script of its own, so no device, subscription or waiting answer carries over.
// The log is compared whole: an extra report fails a row just as a missing one does. A start that
// meets the answer it belongs to logs nothing, so its silence in an expected log is itself a
// check.
void runTable(const std::vector<Case> &cases)
{
    for (const Case &c : cases) {
        Script script;
        script.run(QLatin1String(c.steps));
        // For "connect phone; acquire phone; ccc phone" the connect adds nothing, the acquire adds
        // "+phone" and the ccc adds "phone:socket", which join to "+phone phone:socket". EXPECT
        // lets the remaining rows run after a failure.
        EXPECT_EQ(script.log(), QLatin1String(c.log)) << c.name << "\n  steps: " << c.steps;
    }
}

TEST(SubscriptionsTest, AcquireNotifyNamesTheSubscriberAndNothingElseDoes)
{
    // In the row on echoes, the refusal on the other characteristic logs "+phone@other". The plain
    // start then goes to the response characteristic, where no answer waits, hence "stray"; the
    // last start finds the refusal just before it and is silent. In the last row the read matters:
    // it shows the socket was taken, so the start cannot be about phone. Without that read,
    // phone's unread socket would be the older answer waiting.
    runTable({
        {"a socket", "connect phone; acquire phone; ccc phone", "+phone phone:socket"},
        {"a refusal, and its echo binds nobody",
         "connect phone; connect phone2; refuse phone; start; write phone2; ccc phone2",
         "+phone phone2:off"},
        {"a StartNotify no answer waits for binds nobody, also with one device connected",
         "connect phone; start; write phone; listeners", "stray listeners:"},
        {"the only phone beside a keyboard is subscribed at its acquire",
         "connect keyboard; connect phone; refuse phone; start", "+phone"},
        {"a device that is not connected is ignored", "acquire phone; ccc phone", "phone:off"},
        {"each characteristic owes its own echoes",
         "connect phone; refuse phone@other; start; refuse phone; start", "+phone@other stray +phone"},
        {"a socket bluetoothd has read, then a refusal: the StartNotify is the refusal's",
         "connect phone; connect phone2; acquire phone; read; refuse phone2; start; ccc phone",
         "+phone +phone2 phone:socket"},
    });
}

// bluetoothd asks again only when it holds no socket of ours for the device
// (or on 5.66 and 5.72 after an unsubscription it did not tell while
// others stayed subscribed): the old subscription has ended unseen.
TEST(SubscriptionsTest, AnAcquireForASubscriberEndsTheOldSubscriptionFirst)
{
    // The end and the new subscription come from the same acquire step, in that order, so a caller
    // never sees two subscriptions of one phone at once. In the second row the third refusal alone
    // logs "-phone +phone", and the start after it is silent because it belongs to that refusal.
    runTable({
        {"with sockets", "connect phone; acquire phone; read; acquire phone",
         "+phone -phone +phone"},
        {"refused, one phone's unseen unsubscription while the other stays",
         "connect phone; connect phone2; refuse phone; start; refuse phone2; start; refuse phone;"
         "start",
         "+phone +phone2 -phone +phone"},
    });
}

TEST(SubscriptionsTest, UnsubscribingBySocketStopNotifyOrDeparture)
{
    // StopNotify and a socket's end divide the subscribers between them: with phone on a socket
    // and phone2 refused, the stop logs only "-phone2", and "-phone" waits for the close. In the
    // departure row the other characteristic comes first because it was refused first. After a
    // withdrawal or a lost adapter, the later close or departure finds nothing to end and must
    // stay silent.
    runTable({
        {"a closed socket while the other phone stays",
         "connect phone; connect phone2; acquire phone; acquire phone2; read; close phone",
         "+phone +phone2 -phone"},
        {"a socket closing twice is reported once",
         "connect phone; acquire phone; read; close phone; close phone", "+phone -phone"},
        {"StopNotify ends every subscription without a socket",
         "connect phone; connect phone2; refuse phone; start; refuse phone2; start; read; stop",
         "+phone +phone2 -phone -phone2"},
        {"StopNotify leaves socket holders to their sockets",
         "connect phone; connect phone2; acquire phone; read; refuse phone2; start; read; stop;"
         "close phone",
         "+phone +phone2 -phone2 -phone"},
        {"StopNotify on the other characteristic touches nothing here",
         "connect phone; refuse phone; start; read; stop@other", "+phone"},
        {"departure ends every subscription, in the order first seen",
         "connect phone; refuse phone@other; start@other; acquire phone; gone phone",
         "+phone@other +phone -phone@other -phone"},
        {"a device that never subscribed leaves quietly", "connect keyboard; gone keyboard", ""},
        {"withdrawal reports nothing and forgets all",
         "connect phone; acquire phone; withdraw; close phone; gone phone; ccc phone",
         "+phone phone:off"},
        {"an adapter lost reports nothing", "connect phone; acquire phone; lost; gone phone",
         "+phone"},
    });
}

// StopNotify says bluetoothd counts nobody any more; a refused phone it has
// not read the answer for was never counted (another phone's CCC 0 overtook
// our answer), and its echo may come after.
TEST(SubscriptionsTest, StopNotifySparesOnlyTheRefusalsBluetoothdHasNotRead)
{
    // An echo proves its refusal was read, so the first row needs no read step: both phones had
    // their start and both end. In the second row nothing after phone2's refusal shows that it was
    // read, so the stop ends phone alone, and the later start is not "stray" because that refusal
    // still waits. In the third row the departed phone's refusal must be dropped at the read;
    // otherwise it would take phone2's echo, and the stop would spare phone2.
    runTable({
        {"read before the stop: counted and ended",
         "connect phone; connect phone2; refuse phone; start; refuse phone2; start; stop",
         "+phone +phone2 -phone -phone2"},
        {"not read when the stop came: spared, its echo still pays it",
         "connect phone; connect phone2; refuse phone; start; read; refuse phone2; stop; start;"
         "ccc phone2",
         "+phone +phone2 -phone phone2:on"},
        {"a phone that left before bluetoothd read its refusal gets no echo: the next phone's "
         "echo is its own, and the next StopNotify ends it",
         "connect phone; connect phone2; refuse phone; gone phone; read; refuse phone2; start;"
         "stop",
         "+phone -phone +phone2 -phone2"},
    });
}

// A socket's end does not say why: the device may still hear signals
// (bluez#1452 closes another device's socket at an unbonded departure).
TEST(SubscriptionsTest, ASocketsEndLeavesTheDeviceAListenerUntilSomethingSettlesIt)
{
    // Reported state and listening differ here: after the close phone is logged as "-phone", yet
    // its state is "unknown" and it stays among the listeners. The read before each close makes
    // the close count at once instead of being put off. The last two rows belong together: a write
    // turns "unknown" into a reported subscription, but from "off" it changes nothing, so writing
    // alone never subscribes a device.
    runTable({
        {"reported gone, still a listener",
         "connect phone; connect phone2; acquire phone; acquire phone2; read; close phone;"
         "ccc phone; listeners",
         "+phone +phone2 -phone phone:unknown listeners:phone,phone2"},
        {"settled off by StopNotify",
         "connect phone; acquire phone; read; close phone; stop; ccc phone; listeners",
         "+phone -phone phone:off listeners:"},
        {"settled by its departure",
         "connect phone; acquire phone; read; close phone; gone phone; listeners",
         "+phone -phone listeners:"},
        {"settled on by a new AcquireNotify",
         "connect phone; acquire phone; read; close phone; acquire phone; ccc phone",
         "+phone -phone +phone phone:socket"},
        {"settled on by its write: it never turned notifications off",
         "connect phone; acquire phone; read; close phone; write phone; ccc phone",
         "+phone -phone +phone phone:on"},
        {"a write settles nothing that is off", "connect phone; write phone; ccc phone",
         "phone:off"},
    });
}

// bluetoothd could not use a socket we answered with: it closes it unread
// and sends StartNotify, in either order as seen from here. The phone stays
// subscribed without a socket, with nothing reported in between.
TEST(SubscriptionsTest, ASocketBluetoothdDidNotTakeLeavesItsPhoneSubscribedWithoutOne)
{
    // A close before any read is not yet reported, since a StartNotify may still explain it. If
    // one comes, the log has "unadopted phone" and no "-phone"; if the read comes with no
    // StartNotify before it, the close stands and "-phone" follows. Two waiting sockets are
    // matched to StartNotify calls in the order they were answered. In the last row the refusal
    // has replaced the socket, so the first start names no central, logged as "-", and the second
    // belongs to the refusal.
    runTable({
        {"closed first", "connect phone; acquire phone; close phone; start; read; ccc phone",
         "+phone unadopted phone phone:on"},
        {"StartNotify first", "connect phone; acquire phone; start; close phone; read; ccc phone",
         "+phone unadopted phone phone:on"},
        {"taken, then closed before we heard it was read: the close stands once read",
         "connect phone; acquire phone; close phone; read; ccc phone",
         "+phone -phone phone:unknown"},
        {"two sockets it could not use, each StartNotify names its own",
         "connect phone; connect phone2; acquire phone; acquire phone2; start; start; read;"
         "ccc phone; ccc phone2",
         "+phone +phone2 unadopted phone unadopted phone2 phone:on phone2:on"},
        {"answered anew meanwhile: the StartNotify names no current socket",
         "connect phone; acquire phone; refuse phone; start; start; ccc phone",
         "+phone -phone +phone unadopted - phone:on"},
    });
}

// bluetoothd keeps a bonded device's CCC over a reconnect and calls nothing
// when it returns.
TEST(SubscriptionsTest, ABondedDeviceReturnsWithWhatBluetoothdKept)
{
    // The return step makes a new central object under the old path, so what was kept has to be
    // found by path, and Script checks that the report carries the new object. Only a state known
    // to be on without a socket is reported at the return itself. One that involved a socket comes
    // back unknown and waits for a write or an acquire; that acquire logs a single "+phone" with
    // no "-phone" before it, as nothing was reported since the return. Rows where the bond or the
    // kept state is gone end at "-phone".
    runTable({
        {"on without a socket: reported at the return",
         "connect phone; refuse phone; start; bondgone phone; return phone",
         "+phone -phone +phone"},
        {"to each characteristic it had",
         "connect phone; refuse phone@other; start@other; refuse phone; start; bondgone phone;"
         "return phone",
         "+phone@other +phone -phone@other -phone +phone@other +phone"},
        {"with a socket: unknown, reported at its first write",
         "connect phone; acquire phone; read; close phone; bondgone phone; return phone;"
         "ccc phone; write phone",
         "+phone -phone phone:unknown +phone"},
        {"socket still open when it left: unknown too",
         "connect phone; acquire phone; read; bondgone phone; return phone; ccc phone",
         "+phone -phone phone:unknown"},
        {"unsubscribed, then gone at once: back unsubscribed, and its real subscription is "
         "reported once",
         "connect phone; acquire phone; read; close phone; bondgone phone; return phone;"
         "acquire phone",
         "+phone -phone +phone"},
        {"its socket closed for another's departure: served again at its first write",
         "connect phone; connect phone2; acquire phone; acquire phone2; read; close phone;"
         "gone phone2; bondgone phone; return phone; write phone",
         "+phone +phone2 -phone -phone2 +phone"},
        {"unbonded", "connect phone; refuse phone; start; gone phone; return phone",
         "+phone -phone"},
        {"bond removed while away",
         "connect phone; refuse phone; start; bondgone phone; unbond phone; return phone",
         "+phone -phone"},
        {"StopNotify while away",
         "connect phone; refuse phone; start; bondgone phone; stop; return phone", "+phone -phone"},
        {"withdrawn while away", "connect phone; refuse phone; start; bondgone phone; withdraw;"
                                 "return phone",
         "+phone -phone"},
        {"another device's return brings nothing",
         "connect phone; refuse phone; start; bondgone phone; return phone2", "+phone -phone"},
        {"connected twice for the same object brings nothing more",
         "connect phone; refuse phone; start; bondgone phone; return phone; connect phone",
         "+phone -phone +phone"},
        {"away, it hears nothing", "connect phone; refuse phone; start; bondgone phone; listeners",
         "+phone -phone listeners:"},
    });
}

TEST(SubscriptionsTest, SubscribersInOrderWithTheirSockets)
{
    Script script;
    // Captures the script by reference, so each call lists the subscribers as they are then, in
    // the order Subscriptions gives them.
    const auto subscribers = [&] {
        QStringList names;
        for (const Subscriber &s : script.subscriptions().subscribers(script.response().get()))
            names.append(s.central->identifier().section(QStringLiteral("dev_"), 1)
                         + (s.socket ? QStringLiteral("(socket)") : QString()));
        return names.join(u' ');
    };
    // phone is answered with a socket that is read, phone2 is refused and echoed, which gives one
    // subscriber of each sort.
    script.run("connect phone; connect phone2; acquire phone; read; refuse phone2; start");
    EXPECT_EQ(subscribers(), "phone(socket) phone2");
    // A repeated acquire is the newest subscriber, with what it got now.
    script.run("refuse phone; start");
    // phone moves behind phone2 and loses its "(socket)": the new answer replaces the old entry
    // rather than updating it in place.
    EXPECT_EQ(subscribers(), "phone2 phone");
    script.run("read; close phone");
    EXPECT_EQ(subscribers(), "phone2 phone") << "a socketless subscriber has no socket to close";
}

// Tells a connection's history from its present state: the answer must survive the end of a
// subscription but not the end of the connection.
TEST(SubscriptionsTest, EverSubscribedLastsTheConnection)
{
    Script script;
    Subscriptions &subscriptions = script.subscriptions();
    // The central is looked up by name at each call, so the question is about the object Script
    // holds at that moment.
    const auto ever = [&](const char *name) {
        return subscriptions.everSubscribed(script.central(name).get());
    };
    script.run("connect phone; connect keyboard; write phone");
    EXPECT_FALSE(ever("phone")) << "writing is not subscribing";
    // The subscription is over after the close, yet the answer stays true. The keyboard, connected
    // all along, shows that it is kept for each device.
    script.run("acquire phone; read; close phone");
    EXPECT_TRUE(ever("phone"));
    EXPECT_FALSE(ever("keyboard"));
    script.run("withdraw");
    EXPECT_TRUE(ever("phone")) << "a connection outlives a publication";
    script.run("gone phone");
    EXPECT_FALSE(ever("phone"));
    // phone2 has no departure step of its own: losing the adapter has to end its connection's
    // history as well.
    script.run("connect phone2; acquire phone2; lost");
    EXPECT_FALSE(ever("phone2"));
}

// A refusal waits for a change of what bluetoothd holds; every change moves
// the version, also those reported to nobody.
TEST(SubscriptionsTest, EveryChangeOfStateMovesTheVersion)
{
    // Here the third field is the step under test, run after the steps in the second. These steps
    // report no change to the caller, so someone who watched only the reports would miss them. For
    // example, a close before the read is still undecided and reports nothing, but the version
    // must move. In the last row the phone is already off, and its departure counts all the same.
    const Case changes[] = {
        {"an unadopted socket", "connect phone; acquire phone", "start"},
        {"an unknown settled off", "connect phone; acquire phone; read; close phone", "stop"},
        {"a bond lost while away", "connect phone; acquire phone; read; bondgone phone",
         "unbond phone"},
        {"a close judged later", "connect phone; acquire phone", "close phone"},
        {"the end of a connection that holds nothing", "connect phone; acquire phone; read;"
                                                        "close phone; stop",
         "gone phone"},
    };
    for (const Case &c : changes) {
        Script script;
        script.run(QLatin1String(c.steps));
        // Taken after the preparing steps, which move the version themselves, so only the step
        // under test can satisfy the comparison.
        const std::uint64_t before = script.subscriptions().version();
        script.run(QLatin1String(c.log));
        // Asks only for a greater number, not for a step of one, so a single event may move the
        // version more than once.
        EXPECT_GT(script.subscriptions().version(), before) << c.name;
    }
}

// Uses Subscriptions directly, because a Script step always acts on one of its two characteristics
// and cannot pass a null one.
TEST(SubscriptionsTest, NullArgumentsChangeNothing)
{
    Subscriptions subscriptions;
    const auto phone = std::make_shared<BluezCentral>(QStringLiteral("/org/bluez/hci0/dev_1"));
    const auto characteristic = std::make_shared<MutableCharacteristic>();
    // With phone really connected, the acquire with a null characteristic below can be turned away
    // only for that null, not because the device is unknown.
    subscriptions.connected(phone);
    EXPECT_TRUE(subscriptions.connected(nullptr).isEmpty());
    EXPECT_TRUE(subscriptions.written(nullptr).isEmpty());
    // One argument is null at a time, once with a refusal and once with a socket, so each has to
    // be checked by itself.
    EXPECT_TRUE(subscriptions.acquired(nullptr, characteristic, false).isEmpty());
    EXPECT_TRUE(subscriptions.acquired(phone, nullptr, true).isEmpty());
    // A null characteristic has no answer waiting, so it gives the same result as a StartNotify
    // nobody asked for.
    EXPECT_EQ(subscriptions.startNotify(nullptr).kind, Subscriptions::Start::unasked);
    EXPECT_TRUE(subscriptions.deviceGone(nullptr, true).isEmpty());
    EXPECT_FALSE(subscriptions.isSubscribed(nullptr, characteristic.get()));
    EXPECT_TRUE(subscriptions.listeners(nullptr).isEmpty());
}

}  // namespace
}  // namespace velloro::bluez
