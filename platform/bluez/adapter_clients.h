#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>

#include <functional>

namespace velloro::bluez {

class BluetoothdWatch;

// Typed calls to the adapter's GattManager1 and LEAdvertisingManager1.
//
// Who calls: Publication, on the main thread; each answer is delivered by
// QtDBus on that thread to `answer`. Failure: a call while there is no
// adapter (or no bluetoothd) is not sent, and its `answer` is never called;
// unregistering is sent without waiting for an answer (bluetoothd's
// DoesNotExist for what it dropped itself changes nothing for us). They
// hold no state of their own beyond the watch they read.
class AdapterClient {
public:
    using Answer = std::function<void(const QDBusMessage &reply)>;

    AdapterClient(QDBusConnection bus, const BluetoothdWatch &watch, QString interface,
                  QObject *context);

protected:
    void call(const QString &method, const QString &path, Answer answer = {}) const;

private:
    QDBusConnection m_bus;
    const BluetoothdWatch &m_watch;
    const QString m_interface;
    QObject *const m_context;  // answers are dropped once it is gone
};

class GattManagerClient : public AdapterClient {
public:
    GattManagerClient(QDBusConnection bus, const BluetoothdWatch &watch, QObject *context);
    // RegisterApplication(o, {}): bluetoothd reads the tree, then answers.
    void registerApplication(const QString &path, Answer answer) const;
    void unregisterApplication(const QString &path) const;
};

class AdvertisingManagerClient : public AdapterClient {
public:
    AdvertisingManagerClient(QDBusConnection bus, const BluetoothdWatch &watch, QObject *context);
    // RegisterAdvertisement(o, {}): bluetoothd reads it, then answers.
    void registerAdvertisement(const QString &path, Answer answer) const;
    void unregisterAdvertisement(const QString &path) const;
};

}  // namespace velloro::bluez
