#pragma once

// Plays scripts of what bluetoothd and the phones do against one
// Subscriptions, for the tables of subscriptions_test.cpp and
// delivery_policy_test.cpp.

#include <gtest/gtest.h>

#include <QHash>
#include <QStringList>

#include "platform/bluez/subscriptions.h"

namespace velloro::bluez::script {

// Plays a script against one Subscriptions and keeps, as text, every change
// it reported and whatever the script asked: "+phone" is a subscription of
// phone to the response characteristic, "-phone@other" an unsubscription
// from the other one.
//
// Steps, separated by ';' (X is phone, phone2, phone3 or keyboard; a step
// on a characteristic takes "@other" for the second one):
//   connect X      a connection of X began
//   write X        X wrote to us
//   acquire X      AcquireNotify for X, answered with a socket
//   refuse X       AcquireNotify for X, refused with NotSupported
//   start          StartNotify; logs "unadopted X" when bluetoothd could not
//                  use X's socket, "stray" when no answer was waiting
//   read           bluetoothd has read every answer given so far
//   stop           StopNotify
//   close X        X's socket ended
//   gone X         X's connection ended, unbonded
//   bondgone X     X's connection ended, bonded
//   return X       X connected again, as a new object under the same path
//   unbond X       X lost its bond while away
//   withdraw       our services were withdrawn
//   lost           the adapter went
//   mtu X N        X's ATT MTU is N
//   ccc X          logs "X:" and the state bluetoothd holds for X
//   listeners      logs "listeners:" and who a signal would reach
class Script {
public:
    Script()
    {
        for (const char *name : {"phone", "phone2", "phone3", "keyboard"})
            m_centrals.insert(QLatin1String(name), fresh(QLatin1String(name)));
    }

    Script &run(const QString &steps)
    {
        for (const QString &step : steps.split(u';', Qt::SkipEmptyParts))
            apply(step.trimmed());
        return *this;
    }

    QString log() const { return m_log.join(u' '); }
    Subscriptions &subscriptions() { return m_subscriptions; }
    BluezCentralRef central(const char *name) const
    {
        return m_centrals.value(QLatin1String(name));
    }
    const CharacteristicRef &response() const { return m_response; }

private:
    static BluezCentralRef fresh(const QString &name)
    {
        return std::make_shared<BluezCentral>(QStringLiteral("/org/bluez/hci0/dev_") + name);
    }

    static QString nameOf(const BluezCentralRef &central)
    {
        return central->identifier().section(QStringLiteral("dev_"), 1);
    }

    static QString text(Ccc ccc)
    {
        switch (ccc) {
        case Ccc::off:
            return QStringLiteral("off");
        case Ccc::withSocket:
            return QStringLiteral("socket");
        case Ccc::withoutSocket:
            return QStringLiteral("on");
        case Ccc::unknown:
            return QStringLiteral("unknown");
        }
        return {};
    }

    void apply(const QString &step)
    {
        QString verb = step.section(u' ', 0, 0);
        QString object = step.section(u' ', 1);
        CharacteristicRef characteristic = m_response;
        for (QString *part : {&verb, &object}) {
            if (part->endsWith(QStringLiteral("@other"))) {
                part->chop(6);
                characteristic = m_other;
            }
        }
        const BluezCentralRef central = m_centrals.value(object);
        ASSERT_TRUE(object.isEmpty() || central || verb == u"mtu")
            << "no such device: " << object.toStdString();
        SubscriptionChanges changes;
        if (verb == u"connect") {
            changes = m_subscriptions.connected(central);
        } else if (verb == u"write") {
            changes = m_subscriptions.written(central);
        } else if (verb == u"acquire" || verb == u"refuse") {
            changes = m_subscriptions.acquired(central, characteristic, verb == u"acquire");
        } else if (verb == u"start") {
            const Subscriptions::StartNotify start = m_subscriptions.startNotify(characteristic);
            if (start.kind == Subscriptions::Start::unadopted)
                m_log.append(QStringLiteral("unadopted ")
                             + (start.central ? nameOf(start.central) : QStringLiteral("-")));
            else if (start.kind == Subscriptions::Start::unasked)
                m_log.append(QStringLiteral("stray"));
        } else if (verb == u"read") {
            changes = m_subscriptions.answersRead(m_subscriptions.lastAnswer());
        } else if (verb == u"stop") {
            changes = m_subscriptions.stopNotify(characteristic);
        } else if (verb == u"close") {
            changes = m_subscriptions.socketClosed(central, characteristic);
        } else if (verb == u"gone" || verb == u"bondgone") {
            changes = m_subscriptions.deviceGone(central, verb == u"bondgone");
        } else if (verb == u"return") {
            const BluezCentralRef back = fresh(object);
            m_centrals.insert(object, back);
            changes = m_subscriptions.connected(back);
        } else if (verb == u"unbond") {
            m_subscriptions.bondRemoved(central->identifier());
        } else if (verb == u"withdraw") {
            m_subscriptions.withdrawn();
        } else if (verb == u"lost") {
            m_subscriptions.adapterLost();
        } else if (verb == u"mtu") {
            const BluezCentralRef named = m_centrals.value(object.section(u' ', 0, 0));
            ASSERT_TRUE(named) << step.toStdString();
            named->setMtu(object.section(u' ', 1).toInt());
        } else if (verb == u"ccc") {
            m_log.append(object + u':'
                         + text(m_subscriptions.cccOf(central.get(), characteristic.get())));
        } else if (verb == u"listeners") {
            QStringList names;
            for (const Listener &listener : m_subscriptions.listeners(characteristic.get()))
                names.append(nameOf(listener.central));
            m_log.append(QStringLiteral("listeners:") + names.join(u','));
        } else {
            FAIL() << "no such step: " << step.toStdString();
        }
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
    CharacteristicRef m_response = std::make_shared<MutableCharacteristic>();
    CharacteristicRef m_other = std::make_shared<MutableCharacteristic>();
    QStringList m_log;
};

}  // namespace velloro::bluez::script
