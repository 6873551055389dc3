/*
 * Plays short text scripts of bluetoothd calls and device events against Subscriptions and
 * compares the changes it reports, as text, with the expected ones. Script::run() splits a script
 * into steps, apply() turns a step into a call on Subscriptions and logs the changes that call
 * returned, and runTable() repeats this with a new Script for each row of a table. Tests that need
 * more than the log query the same Subscriptions between runs. The order of steps matters: a
 * StartNotify names no device, so what it means depends on the connects, writes and AcquireNotify
 * calls before it.
 */
#include <gtest/gtest.h>

#include <QHash>
#include <QStringList>

#include "platform/bluez/subscriptions.h"

namespace velloro::bluez {
namespace {

// Plays a script of what bluetoothd and the devices do against one
// Subscriptions, and keeps every change it reported as text: "+phone" is a
// subscription of phone to the response characteristic, "-phone@other" an
// unsubscription from the other one.
//
// Steps, separated by ';' (X is phone, phone2, stranger or keyboard; a
// step on a characteristic takes "@other" for the second one):
//   connect X      a connection of X began
//   write X        X wrote to us
//   acquire X      AcquireNotify for X, answered with a socket
//   refuse X       AcquireNotify for X, refused
//   start / stop   StartNotify / StopNotify
//   close X        X's socket closed
//   gone X         X's connection ended, unbonded
//   bondgone X     X's connection ended, bonded
//   bondleft X     the same, just after its socket on the characteristic
//                  closed as its link dropped
//   return X       X connected again, as a new object under the same path
//   unbond X       X lost its bond
//   withdraw       our services were withdrawn
//   lost           the adapter went
class Script {
public:
    // Nobody is connected yet; a connect step does that. Steps can name just these four devices,
    // as apply() fails on other names.
    Script()
    {
        for (const char *name : {"phone", "phone2", "stranger", "keyboard"})
            m_centrals.insert(QLatin1String(name), fresh(QLatin1String(name)));
    }

    // May be called again on the same Script: subscriptions, devices and log carry on from where
    // the last call left them, so a later log() still begins with the earlier changes.
    Script &run(const QString &steps)
    {
        // Empty pieces, such as the one after a trailing ';', are dropped before trimming. A piece
        // of blanks alone is therefore kept, reaches apply() as an empty verb and fails there.
        for (const QString &step : steps.split(u';', Qt::SkipEmptyParts))
            apply(step.trimmed());
        return *this;
    }

    QString log() const { return m_log.join(u' '); }

    // The device's current object, null for an unknown name. A return step replaces it, so look it
    // up again after such a step instead of keeping the old pointer.
    BluezCentralRef central(const QString &name) const { return m_centrals.value(name); }
    const CharacteristicRef &response() const { return m_response; }
    const CharacteristicRef &other() const { return m_other; }
    Subscriptions &subscriptions() { return m_subscriptions; }

    // The subscribers of the response characteristic as "name" or
    // "name(socket)", oldest first.
    QString subscribers() const
    {
        QStringList names;
        for (const Subscriber &s : m_subscriptions.subscribers(m_response.get()))
            names.append(nameOf(s.central) + (s.socket ? QStringLiteral("(socket)") : QString()));
        return names.join(u' ');
    }

private:
    // Each call makes a new object, so two calls with the same name differ as pointers but share a
    // path, "/org/bluez/hci0/dev_phone" for "phone". The return step relies on that.
    static BluezCentralRef fresh(const QString &name)
    {
        return std::make_shared<BluezCentral>(QStringLiteral("/org/bluez/hci0/dev_") + name);
    }

    // Undoes fresh(): takes all that follows the first "dev_", so "/org/bluez/hci0/dev_phone"
    // gives "phone" again.
    static QString nameOf(const BluezCentralRef &central)
    {
        return central->identifier().section(QStringLiteral("dev_"), 1);
    }

    // A failure here ends the step, not the script: ASSERT_TRUE and FAIL return from apply()
    // alone, and run() goes on with the next step.
    void apply(const QString &step)
    {
        QString verb = step.section(u' ', 0, 0);
        QString object = step.section(u' ', 1);
        CharacteristicRef characteristic = m_response;
        // The suffix may sit on either part: "refuse phone@other" carries it on the object,
        // "stop@other" on the verb, which has no object after it. It must go before the device
        // lookup and the verb comparisons below; 6 is the length of "@other".
        for (QString *part : {&verb, &object}) {
            if (part->endsWith(QStringLiteral("@other"))) {
                part->chop(6);
                characteristic = m_other;
            }
        }
        const BluezCentralRef central = m_centrals.value(object);
        // An empty object is legal because start, stop, withdraw and lost name no device.
        ASSERT_TRUE(object.isEmpty() || central) << "no such device: " << object.toStdString();
        // Stays empty for unbond, withdraw and lost, which therefore never add to the log.
        SubscriptionChanges changes;
        if (verb == u"connect") {
            changes = m_subscriptions.connected(central);
        } else if (verb == u"write") {
            changes = m_subscriptions.written(central);
        } else if (verb == u"acquire" || verb == u"refuse") {
            changes = m_subscriptions.acquired(central, characteristic, verb == u"acquire");
        } else if (verb == u"start") {
            changes = m_subscriptions.startNotify(characteristic);
        } else if (verb == u"stop") {
            changes = m_subscriptions.stopNotify(characteristic);
        } else if (verb == u"close") {
            changes = m_subscriptions.socketClosed(central, characteristic);
        } else if (verb == u"gone" || verb == u"bondgone") {
            changes = m_subscriptions.deviceGone(central, verb == u"bondgone");
        } else if (verb == u"bondleft") {
            // The third argument lists the characteristics whose sockets closed as the link
            // dropped. A preceding close step has already ended that subscription, so without the
            // list the device would return unsubscribed, as the bondgone row of the same table
            // shows.
            changes = m_subscriptions.deviceGone(central, true, {characteristic});
        } else if (verb == u"return") {
            // The new object replaces the old one in m_centrals before the changes are checked
            // below; otherwise the check would compare them with the object that left.
            const BluezCentralRef back = fresh(object);
            m_centrals.insert(object, back);
            changes = m_subscriptions.connected(back);
        } else if (verb == u"unbond") {
            m_subscriptions.bondRemoved(central->identifier());
        } else if (verb == u"withdraw") {
            m_subscriptions.withdrawn();
        } else if (verb == u"lost") {
            m_subscriptions.adapterLost();
        } else {
            FAIL() << "no such step: " << step.toStdString();
        }
        // Pointers are compared here, not paths: a change that names the object of an earlier
        // connection fails although its path is the same.
        for (const SubscriptionChange &change : changes) {
            // A change names the very objects the caller handed in.
            EXPECT_EQ(change.central, m_centrals.value(nameOf(change.central)));
            const bool isOther = change.characteristic == m_other;
            EXPECT_TRUE(isOther || change.characteristic == m_response);
            m_log.append((change.kind == SubscriptionChange::Kind::subscribed ? u'+' : u'-')
                         + nameOf(change.central)
                         + (isOther ? QStringLiteral("@other") : QString()));
        }
    }

    Subscriptions m_subscriptions;
    QHash<QString, BluezCentralRef> m_centrals;
    // Both characteristics are built alike, so only their addresses tell them apart, in
    // Subscriptions as in the checks above.
    CharacteristicRef m_response = std::make_shared<MutableCharacteristic>();
    CharacteristicRef m_other = std::make_shared<MutableCharacteristic>();
    QStringList m_log;
};

// One table row. Long scripts are split into adjacent string literals, which the compiler joins
// with nothing between them, so a piece must end in ';' or its last step runs into the next one.
struct Case {
    const char *name;
    const char *steps;
    const char *changes;
};

// A new Script per row keeps rows independent, and EXPECT_EQ lets the rows after a failed one
// still run. The whole log must match, so an extra change or another order fails too, and an empty
// expectation means that nothing was reported.
void runTable(const std::vector<Case> &cases)
{
    for (const Case &c : cases) {
        Script script;
        script.run(QLatin1String(c.steps));
        EXPECT_EQ(script.log(), QLatin1String(c.changes)) << c.name << "\n  steps: " << c.steps;
    }
}

// What went wrong while bluetoothd's StartNotify was the only news of a
// subscription, with AcquireNotify naming the device instead.
TEST(SubscriptionsTest, AcquireNotifyBindsTheNamedDeviceAndNoStranger)
{
    // An echo is the StartNotify that follows a refused AcquireNotify. The device is subscribed at
    // the refusal, and the echo must then bind nobody. In the first row, refuse reports +phone,
    // start is the echo owed, and the stranger's writes before and after it find nothing to take.
    // In the StopNotify row, phone's echo has come but phone2's has not: stop ends phone alone,
    // and the last start is phone2's echo. In the last row the echo is owed on the other
    // characteristic, so start on this one is a real subscription, bound to the only device.
    runTable({
        {"a stranger writes while the refused acquire's StartNotify is pending",
         "connect phone; connect stranger; refuse phone; write stranger; start; write stranger;"
         "write phone",
         "+phone"},
        {"a subscriber leaves and returns unseen, then a stranger writes",
         "connect phone; connect phone2; refuse phone; start; refuse phone2; start;"
         "refuse phone; start; connect stranger; write stranger",
         "+phone +phone2 +phone"},
        {"the only phone beside a keyboard is subscribed at its acquire",
         "connect keyboard; connect phone; refuse phone", "+phone"},
        {"two phones subscribe at once",
         "connect phone; connect phone2; refuse phone;"
         "refuse phone2; start; start; write phone2; write phone",
         "+phone +phone2"},
        {"with sockets no echo is owed: a later StartNotify is the legacy kind",
         "connect phone; acquire phone; connect phone2; write phone2; start", "+phone +phone2"},
        {"an echo owed survives a StopNotify and binds nobody when it comes: bluetoothd had not "
         "counted that phone yet",
         "connect phone; connect phone2; write phone2; refuse phone; stop; start; write phone2",
         "+phone"},
        {"a StopNotify overtaking a second phone's answer ends only the phone it counted",
         "connect phone; connect phone2; refuse phone; start; refuse phone2; stop; start",
         "+phone +phone2 -phone"},
        {"each characteristic owes its own echoes", "connect phone; refuse phone@other; start",
         "+phone@other +phone"},
    });
}

// A bluetoothd that never calls AcquireNotify: StartNotify names nobody.
TEST(SubscriptionsTest, StartNotifyWithoutAcquireGuessesOnlyAmongCandidates)
{
    // A StartNotify is bound at once if just one candidate remains, and otherwise waits for a
    // candidate's write. Subscribed devices are no candidates, and devices that wrote come before
    // those that did not. With phone and phone2 both having written, three starts leave two
    // waiting; the third is dropped, so once both phones have written, a stranger's write finds
    // nothing. A waiting call is also closed to devices that connect after it.
    runTable({
        {"the only connected device", "connect phone; start", "+phone"},
        {"a keyboard beside the phone: bound at the phone's first write",
         "connect keyboard; connect phone; start; write phone", "+phone"},
        {"one of two phones that wrote: the next of them to write",
         "connect phone; connect phone2; write phone; write phone2; start; write phone2;"
         "write phone",
         "+phone2"},
        {"two waiting, two writers",
         "connect phone; connect phone2; write phone; write phone2;"
         "start; start; write phone2; write phone",
         "+phone2 +phone"},
        {"never more waiting than candidates",
         "connect phone; connect phone2; write phone; write phone2; start; start; start;"
         "write phone; write phone2; connect stranger; write stranger",
         "+phone +phone2"},
        {"a device new to us cannot take a candidate's StartNotify",
         "connect phone; connect phone2; write phone; write phone2; start; connect stranger;"
         "write stranger; write phone",
         "+phone"},
        {"the one candidate that wrote is bound at once, an untouched stranger is none",
         "connect phone; connect stranger; write phone; start", "+phone"},
        {"a subscriber toggling unseen leaves nothing for a stranger to take",
         "connect phone; start; connect phone2; write phone2; start; start; connect stranger;"
         "write stranger",
         "+phone +phone2"},
        {"a candidate leaves: the one left takes the waiting StartNotify, no stranger",
         "connect phone; connect phone2; write phone; write phone2; start; gone phone2;"
         "connect stranger; write stranger; write phone",
         "+phone"},
        {"StopNotify voids what waits",
         "connect phone; connect phone2; write phone;"
         "write phone2; start; stop; write phone",
         ""},
    });
}

TEST(SubscriptionsTest, UnsubscribingByStopSocketOrDeparture)
{
    // StopNotify names nobody, so it ends the subscriptions without a socket and leaves the others
    // to their sockets. In the row with a refusal after a socket, the second AcquireNotify reports
    // +phone again with no -phone between, and the subscription no longer depends on the first
    // socket: its closing reports nothing. Withdrawal and adapter loss report no ends, so the log
    // stops at +phone even when the device leaves later.
    runTable({
        {"StopNotify ends every socket-less subscription",
         "connect phone; connect phone2; refuse phone; start; refuse phone2; start; stop",
         "+phone +phone2 -phone -phone2"},
        {"StopNotify leaves socket holders to their sockets",
         "connect phone; connect phone2; acquire phone; refuse phone2; start; stop; close phone",
         "+phone +phone2 -phone2 -phone"},
        {"StopNotify on the other characteristic touches nothing here",
         "connect phone; refuse phone; start; stop@other", "+phone"},
        {"a closed socket is reported while the other phone stays",
         "connect phone; connect phone2; acquire phone; acquire phone2; close phone",
         "+phone +phone2 -phone"},
        {"a socket-less subscriber has no socket to close",
         "connect phone; refuse phone; start; close phone", "+phone"},
        {"a refusal after a socket: the old socket's closing ends nothing",
         "connect phone; acquire phone; refuse phone; start; close phone", "+phone +phone"},
        {"a socket closing twice is reported once",
         "connect phone; acquire phone; close phone; close phone", "+phone -phone"},
        {"the oldest socket closes for another phone's departure (the victim stays connected)",
         "connect phone; connect phone2; acquire phone; acquire phone2; close phone;"
         "gone phone2; stop",
         "+phone +phone2 -phone -phone2"},
        {"departure ends every subscription, in the order first seen",
         "connect phone; refuse phone@other; start@other; acquire phone; gone phone",
         "+phone@other +phone -phone@other -phone"},
        {"a device that never subscribed leaves quietly", "connect keyboard; gone keyboard", ""},
        {"withdrawal reports nothing and forgets all",
         "connect phone; acquire phone; withdraw; close phone; gone phone", "+phone"},
        {"an adapter lost reports nothing", "connect phone; acquire phone; lost; gone phone",
         "+phone"},
    });
}

// bluetoothd keeps a bonded device's CCC over a reconnect and calls nothing
// when it returns.
TEST(SubscriptionsTest, ABondedDeviceReturnsSubscribedWithoutASocket)
{
    // What a bonded device had when it left is kept for its path and reported as new subscriptions
    // on return, without an AcquireNotify. It is used up by that: after bondgone, return, gone,
    // the second return reports nothing. A StopNotify, a lost bond or a withdrawal in the meantime
    // voids it. In the last row the returned phone wins start@other at once over a connected
    // stranger, though it has not written since.
    runTable({
        {"bonded", "connect phone; acquire phone; bondgone phone; return phone",
         "+phone -phone +phone"},
        {"bonded, to each characteristic it had",
         "connect phone; refuse phone@other; start@other; acquire phone; bondgone phone;"
         "return phone",
         "+phone@other +phone -phone@other -phone +phone@other +phone"},
        {"unbonded", "connect phone; acquire phone; gone phone; return phone", "+phone -phone"},
        {"bonded, its socket closed as it left",
         "connect phone; acquire phone; close phone; bondleft phone; return phone",
         "+phone -phone +phone"},
        {"bonded, its socket closed long before it left",
         "connect phone; acquire phone; close phone; bondgone phone; return phone",
         "+phone -phone"},
        {"bond removed while away",
         "connect phone; acquire phone; bondgone phone; unbond phone; return phone",
         "+phone -phone"},
        {"StopNotify while away",
         "connect phone; refuse phone; start; bondgone phone; stop;"
         "return phone",
         "+phone -phone"},
        {"withdrawn while away",
         "connect phone; acquire phone; bondgone phone; withdraw;"
         "return phone",
         "+phone -phone"},
        {"another device's return brings nothing",
         "connect phone; acquire phone; bondgone phone; return phone2", "+phone -phone"},
        {"the return is kept once",
         "connect phone; acquire phone; bondgone phone; return phone; gone phone; return phone",
         "+phone -phone +phone -phone"},
        {"connected twice for the same object brings nothing more",
         "connect phone; acquire phone; bondgone phone; return phone; connect phone; write phone",
         "+phone -phone +phone"},
        {"back, it is a candidate for a StartNotify on another characteristic",
         "connect phone; acquire phone; bondgone phone; connect stranger; return phone;"
         "start@other",
         "+phone -phone +phone +phone@other"},
    });
}

TEST(SubscriptionsTest, SubscribersInOrderWithTheirSockets)
{
    Script script;
    // The start is the echo of phone2's refusal and adds no subscriber.
    script.run("connect phone; connect phone2; acquire phone; refuse phone2; start");
    EXPECT_EQ(script.subscribers(), "phone(socket) phone2");
    // A socket belongs to a pair of device and characteristic: the same phone has none on the
    // other characteristic, which it never acquired.
    EXPECT_TRUE(
        script.subscriptions().hasSocket(script.central("phone").get(), script.response().get()));
    EXPECT_FALSE(
        script.subscriptions().hasSocket(script.central("phone2").get(), script.response().get()));
    EXPECT_FALSE(
        script.subscriptions().hasSocket(script.central("phone").get(), script.other().get()));

    // A repeated acquire is the newest subscriber, with what it got now.
    script.run("refuse phone; start");
    // The refusal moved phone from first to last and took its socket mark away; phone2, untouched,
    // is now the oldest.
    EXPECT_EQ(script.subscribers(), "phone2 phone");
    script.run("acquire phone2");
    EXPECT_EQ(script.subscribers(), "phone phone2(socket)");
    // Four subscriptions and no end: a repeated acquire replaces the old entry without reporting
    // that it went.
    EXPECT_EQ(script.log(), "+phone +phone2 +phone +phone2");

    script.run("bondgone phone2; return phone2");
    EXPECT_EQ(script.subscribers(), "phone phone2") << "back without its socket";
}

TEST(SubscriptionsTest, EverSubscribedLastsTheConnection)
{
    Script script;
    Subscriptions &subscriptions = script.subscriptions();
    // Looks the device up at each call. The gone and lost steps leave the object in place, so a
    // false after them means that Subscriptions forgot the connection, not that it was asked about
    // another object.
    const auto ever = [&](const char *name) {
        return subscriptions.everSubscribed(script.central(QLatin1String(name)).get());
    };
    script.run("connect phone; connect keyboard; write phone");
    EXPECT_FALSE(ever("phone")) << "writing is not subscribing";
    // The closed socket ends the subscription, which isSubscribed() shows, but not the record that
    // there was one.
    script.run("acquire phone; close phone");
    EXPECT_TRUE(ever("phone"));
    EXPECT_FALSE(
        subscriptions.isSubscribed(script.central("phone").get(), script.response().get()));
    EXPECT_FALSE(ever("keyboard"));
    script.run("withdraw");
    EXPECT_TRUE(ever("phone")) << "a connection outlives a publication";
    script.run("gone phone");
    EXPECT_FALSE(ever("phone"));
    script.run("connect phone2; acquire phone2; lost");
    EXPECT_FALSE(ever("phone2"));
}

TEST(SubscriptionsTest, UnboundCountsWaitingStartNotifyCalls)
{
    Script script;
    Subscriptions &subscriptions = script.subscriptions();
    // Only phone and phone2 have written, so they are the candidates and the stranger is not.
    // Three starts on the response characteristic leave 2 waiting, start@other leaves 1, and
    // unbound() without an argument adds them up to 3.
    script.run("connect phone; connect phone2; connect stranger; write phone; write phone2;"
               "start; start; start; start@other");
    EXPECT_EQ(subscriptions.unbound(script.response().get()), 2);
    EXPECT_EQ(subscriptions.unbound(script.other().get()), 1);
    EXPECT_EQ(subscriptions.unbound(), 3);
    // One write takes one waiting call on each characteristic: 2 becomes 1 and 1 becomes 0,
    // reported in that order.
    script.run("write phone2");
    EXPECT_EQ(subscriptions.unbound(script.response().get()), 1);
    EXPECT_EQ(subscriptions.unbound(script.other().get()), 0);
    EXPECT_EQ(script.log(), "+phone2 +phone2@other");
    // With phone gone no candidate is left for the last waiting call, so it is dropped. The
    // stranger, still connected, does not inherit it.
    script.run("gone phone");
    EXPECT_EQ(subscriptions.unbound(), 0);
}

TEST(SubscriptionsTest, NullArgumentsChangeNothing)
{
    // Calls Subscriptions directly, since a Script step naming an unknown device fails before it
    // gets there.
    Subscriptions subscriptions;
    const auto phone = std::make_shared<BluezCentral>(QStringLiteral("/org/bluez/hci0/dev_1"));
    const auto characteristic = std::make_shared<MutableCharacteristic>();
    EXPECT_TRUE(subscriptions.connected(nullptr).isEmpty());
    EXPECT_TRUE(subscriptions.written(nullptr).isEmpty());
    EXPECT_TRUE(subscriptions.acquired(nullptr, characteristic, false).isEmpty());
    EXPECT_TRUE(subscriptions.acquired(phone, nullptr, true).isEmpty());
    EXPECT_TRUE(subscriptions.startNotify(nullptr).isEmpty());
    EXPECT_TRUE(subscriptions.deviceGone(nullptr, true).isEmpty());
    // Still empty, so the calls above with one null and one real argument left no half-made entry
    // behind.
    EXPECT_TRUE(subscriptions.characteristics().isEmpty());
    EXPECT_FALSE(subscriptions.isSubscribed(nullptr, characteristic.get()));
}

}  // namespace
}  // namespace velloro::bluez
