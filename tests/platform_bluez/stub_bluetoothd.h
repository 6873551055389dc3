#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QList>
#include <QUuid>
#include <QVariantMap>

namespace velloro::testkit {

// bluetoothd cut down to what lets a test call the layer's objects as
// bluetoothd would, in orders and with options the simulator never plays:
// it owns org.bluez on `connection`, offers one powered adapter (hci0) with
// both managers, with or without Adapter1.Connectable, answers every
// registration at once, and announces devices connected and gone as the
// test says. The layer learns that bluetoothd has read its answers from
// the answer to a call it makes afterwards (a Get on the adapter); the
// stub answers those at once, or holds them until the test has played
// what bluetoothd does on reading (holdReads). Main thread only.
class StubBluetoothd : public QDBusVirtualObject {
public:
    static inline const QString adapterPath = QStringLiteral("/org/bluez/hci0");

    StubBluetoothd(QDBusConnection connection, bool connectable);
    ~StubBluetoothd() override;

    // The object path of the registered application's characteristic with
    // `uuid`; empty (and a test failure) if there is none.
    QString characteristicPath(const QUuid &uuid);

    // Calls `member` on our characteristic at `path` with `args`, as
    // bluetoothd, and waits for the answer.
    QDBusMessage call(const QString &path, const QString &member, const QVariantList &args = {});
    // The same for a call that gets no reply (StartNotify, StopNotify).
    void send(const QString &path, const QString &member, const QVariantList &args = {});

    // Device1's Connected as bluetoothd announces it (PropertiesChanged).
    void setConnected(const QString &device, bool connected);
    // Holds (true) the answers to the layer's reads of the adapter, or
    // sends those held and answers at once again (false): while held, the
    // layer cannot know that the stub has read its earlier answers.
    void holdReads(bool held);

    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override;
    QString introspect(const QString &) const override { return {}; }

private:
    QDBusConnection m_connection;
    const bool m_connectable;
    QString m_appOwner;  // who registered the application, and where
    QString m_appPath;
    bool m_holdReads = false;
    QList<QDBusMessage> m_heldReads;
};

}  // namespace velloro::testkit
