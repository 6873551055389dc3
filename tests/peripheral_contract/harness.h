#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <string>

#include "peripheral/peripheral_manager.h"
#include "tests/support/delegates.h"

namespace velloro::testkit {

// Records like RecordingDelegate, and notes every callback that arrives
// while the test is inside one of the manager's operations or its factory:
// the test brackets each such call with an OperationScope.
class ContractDelegate : public RecordingDelegate {
public:
    QStringList callbacksInsideOperations;
    QList<ServiceRef> answeredServices;  // in the order of their answers
    int depth = 0;  // operations under way

    void peripheralManagerDidUpdateState(PeripheralManager &manager) override;
    void peripheralManagerDidAddService(PeripheralManager &manager, const ServiceRef &service,
                                        const std::optional<PeripheralError> &error) override;
    void peripheralManagerDidStartAdvertising(PeripheralManager &manager,
                                              const std::optional<PeripheralError> &error) override;
    void peripheralManagerCentralDidSubscribe(PeripheralManager &manager, const CentralRef &central,
                                              const CharacteristicRef &characteristic) override;
    void peripheralManagerCentralDidUnsubscribe(PeripheralManager &manager,
                                                const CentralRef &central,
                                                const CharacteristicRef &characteristic) override;
    void peripheralManagerCentralDidDisconnect(PeripheralManager &manager,
                                               const CentralRef &central) override;
    void peripheralManagerDidReceiveWriteRequests(PeripheralManager &manager,
                                                  const QList<AttRequest> &requests) override;
    void peripheralManagerIsReadyToUpdateSubscribers(PeripheralManager &manager) override;

private:
    void arrived(const char *callback);
};

class OperationScope {
public:
    explicit OperationScope(ContractDelegate &delegate) : m_delegate(delegate)
    {
        ++m_delegate.depth;
    }
    ~OperationScope() { --m_delegate.depth; }
    OperationScope(const OperationScope &) = delete;
    OperationScope &operator=(const OperationScope &) = delete;

private:
    ContractDelegate &m_delegate;
};

// One implementation of PeripheralManager with the platform's side under
// the test's control: the adapter's power and the phones. Phones are named
// by a handle the harness hands out. Every hook runs on the main thread;
// what it sets off reaches the manager later, unless the hook says so.
class Harness {
public:
    virtual ~Harness() = default;

    // Makes the manager; it reports poweredOn first.
    virtual std::unique_ptr<PeripheralManager> create(PeripheralManagerDelegate &delegate) = 0;

    virtual void setPowered(bool powered) = 0;
    // The platform's daemon ends, taking every connection and
    // registration with it, and starts afresh (powered) on comeBack().
    virtual void vanish() = 0;
    virtual void comeBack() = 0;

    // A phone connects; the handle names it in the other hooks.
    virtual QString connectPhone(const QString &address) = 0;
    virtual void disconnect(const QString &phone) = 0;
    // The phone enables or disables notifications on the response
    // characteristic of the service published last.
    virtual void subscribe(const QString &phone) = 0;
    virtual void unsubscribe(const QString &phone) = 0;
    // What the manager's Central for this phone calls its identifier.
    virtual QString identifierOf(const QString &phone) = 0;

    // The phone writes `value` to a published characteristic (a write
    // request, not a command) and waits for the answer: "" for success,
    // else the ATT error as "0xnn".
    virtual QString write(const QString &phone, const CharacteristicRef &characteristic,
                          const Bytes &value) = 0;

    // How many notification bytes the phone has received so far, once
    // everything on its way has arrived (call settle() first).
    virtual qint64 bytesReceived(const QString &phone) = 0;

    // The next burst of values finds the platform's queue filling: after
    // some are taken, updateValue refuses until letDrain() (a platform
    // that drains by itself ignores that).
    virtual void fillSoon() = 0;
    virtual void letDrain() = 0;

    // The payloads of the first `count` whole frames the phone has
    // received, waiting for them as long as the platform may take.
    virtual QList<Bytes> frames(const QString &phone, int count) = 0;

    // Returns once nothing more is on its way between the manager and the
    // platform: everything either side sent has been handled.
    virtual void settle() = 0;
};

std::unique_ptr<Harness> makeFakeHarness();
// BlueZ on a private bus, bluetoothd played by the simulator as `version`.
std::unique_ptr<Harness> makeBluezHarness(const QString &version);

}  // namespace velloro::testkit
