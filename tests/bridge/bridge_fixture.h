#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "bridge/bridge.h"
#include "peripheral/fake_peripheral_manager.h"
#include "tests/support/delegates.h"
#include "tests/support/events.h"

namespace velloro::testkit {

// Counts the replies the Bridge hands to the main thread: it posts each one
// to the application object, so each call event delivered there is one
// reply that has come back.
class ReplyHandovers : public QObject {
public:
    ReplyHandovers() { QCoreApplication::instance()->installEventFilter(this); }
    ~ReplyHandovers() override { QCoreApplication::instance()->removeEventFilter(this); }

    int count() const { return m_count; }
    // Runs once, just before the next handover is delivered.
    std::function<void()> beforeNext;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == QCoreApplication::instance() && event->type() == QEvent::MetaCall) {
            ++m_count;
            if (auto act = std::exchange(beforeNext, {}))
                act();
        }
        return false;
    }

private:
    int m_count = 0;
};

// A Bridge on a fake manager in a temporary data folder, recording every
// status it reports.
class BridgeFixture : public ::testing::Test {
protected:
    using Kind = FakePeripheralManager::Kind;

    // Writes the add-on's configuration so that the Bridge reads `port`.
    void configureAddonPort(qint64 port);

    // Creates the Bridge, installs the status recorder, calls start().
    // Events are not yet processed.
    void startBridge(ManagerState initialState = ManagerState::poweredOn);

    // Delivers everything the fake has posted, and whatever that posts.
    void settle();

    // Starts powered on and settles: the service is published, advertising.
    void startAdvertising();

    std::shared_ptr<FakeCentral> makeCentral(qsizetype maximumUpdateValueLength = 20);

    QString statusFilePath() const;

    QTemporaryDir m_home;
    std::optional<QString> m_localName = QStringLiteral("Werkbank");
    bool m_holdTasks = false;  // keep per-message tasks in heldTasks
    std::deque<std::function<void()>> m_heldTasks;
    std::unique_ptr<Bridge> m_bridge;
    FakePeripheralManager *m_fake = nullptr;  // owned by the Bridge
    QList<Bridge::Status> m_told;  // every onStatusChange call
    int m_centralsMade = 0;
    ReplyHandovers m_handovers;  // every reply that has come back
};

}  // namespace velloro::testkit
