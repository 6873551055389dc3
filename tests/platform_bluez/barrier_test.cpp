#include <QDBusVirtualObject>

#include "tests/platform_bluez/sim_fixture.h"

namespace velloro::testkit {
namespace {

// Counts the calls made to its path; answers none.
class CallCounter : public QDBusVirtualObject {
public:
    QString introspect(const QString &) const override { return {}; }
    bool handleMessage(const QDBusMessage &, const QDBusConnection &) override
    {
        ++m_calls;
        return true;
    }
    int calls() const { return m_calls; }

private:
    int m_calls = 0;
};

// What the "nothing more arrived" checks stand on: when barrier() returns,
// everything the peer sent before answering the Ping has been handled here.
TEST(BarrierTest, EverythingAPeerSentBeforeThePingIsHandledWhenItReturns)
{
    PrivateBus bus;
    QDBusConnection ours = bus.connect();
    QDBusConnection peer = bus.connect();
    CallCounter counter;
    ASSERT_TRUE(ours.registerVirtualObject(QStringLiteral("/probe"), &counter));

    for (int round = 1; round <= 5; ++round) {
        for (int i = 0; i < 200; ++i) {
            QDBusMessage call = QDBusMessage::createMethodCall(
                ours.baseService(), QStringLiteral("/probe"), QStringLiteral("org.velloro.Probe"),
                QStringLiteral("Tick"));
            call.setAutoStartService(false);
            ASSERT_TRUE(peer.send(call));
        }
        barrier(ours, peer.baseService());
        EXPECT_EQ(counter.calls(), 200 * round);
    }
    ours.unregisterObject(QStringLiteral("/probe"));
}

}  // namespace
}  // namespace velloro::testkit
