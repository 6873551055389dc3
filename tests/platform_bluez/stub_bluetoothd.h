#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QUuid>
#include <QVariantMap>

namespace velloro::testkit {

// bluetoothd cut down to what lets a test call the layer's objects as
// bluetoothd would, with options the simulator never sends: it owns
// org.bluez on `connection`, offers one powered adapter (hci0) with both
// managers, with or without Adapter1.Connectable, and answers every
// registration at once. Main thread only.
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

    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override;
    QString introspect(const QString &) const override { return {}; }

private:
    QDBusConnection m_connection;
    const bool m_connectable;
    QString m_appOwner;  // who registered the application, and where
    QString m_appPath;
};

}  // namespace velloro::testkit
