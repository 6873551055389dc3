#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QObject>

#include <functional>
#include <memory>

// Proxies generated from the XML files in interfaces/.
class GattManagerProxy;
class AdvertisingManagerProxy;

namespace velloro::bluez {

class BluetoothdWatch;

// Typed calls to the adapter's GattManager1 and LEAdvertisingManager1.
//
// Who calls: Publication, on the main thread; each answer is delivered by
// QtDBus on that thread to `answer`. Failure: a call while there is no
// adapter (or no bluetoothd) is not sent, and its `answer` is never called;
// unregistering is sent without waiting for an answer (bluetoothd's
// DoesNotExist for what it dropped itself changes nothing for us). Beyond
// the watch they read, they hold only the proxy for the current bluetoothd
// and adapter (main thread only, like the calls).
//
// Calls go through proxies generated from interfaces/*.xml, addressed at
// bluetoothd's unique name (a successor that takes org.bluez never gets a
// call meant for the one before) and at the adapter's path; a proxy is made
// anew at the first call after either changed. Making one calls nothing of
// bluetoothd's (a generated proxy does not introspect, a unique name needs
// no owner look-up); QtDBus only adds one match rule for that name leaving.
// The objects the layer exports stay hand-written: each serves a tree of
// paths from one object, which generated adaptors cannot.
template <typename Proxy>
class AdapterClient {
public:
    using Answer = std::function<void(const QDBusMessage &reply)>;

    AdapterClient(QDBusConnection bus, const BluetoothdWatch &watch, QObject *context);
    ~AdapterClient();

protected:
    // The proxy for the current bluetoothd and adapter; null without one.
    Proxy *proxy() const;
    // Hands the answer to `pending` to `answer`, unless the context is gone.
    void await(const QDBusPendingCall &pending, Answer answer) const;

private:
    QDBusConnection m_bus;
    const BluetoothdWatch &m_watch;
    QObject *const m_context;  // answers are dropped once it is gone
    mutable std::unique_ptr<Proxy> m_proxy;
};

class GattManagerClient : public AdapterClient<GattManagerProxy> {
public:
    using AdapterClient::AdapterClient;
    // RegisterApplication(o, {}): bluetoothd reads the tree, then answers.
    void registerApplication(const QString &path, Answer answer) const;
    void unregisterApplication(const QString &path) const;
};

class AdvertisingManagerClient : public AdapterClient<AdvertisingManagerProxy> {
public:
    using AdapterClient::AdapterClient;
    // RegisterAdvertisement(o, {}): bluetoothd reads it, then answers.
    void registerAdvertisement(const QString &path, Answer answer) const;
    void unregisterAdvertisement(const QString &path) const;
};

}  // namespace velloro::bluez
