#pragma once

#include <QDBusConnection>
#include <QObject>

#include <cstdint>

namespace velloro::bluez {

// Bounds the notifications handed to bluetoothd ahead of what it has
// provably read. bluetoothd reads its bus messages in order and answers a
// Peer.Ping only after everything we sent before it, so a Ping's answer
// confirms every notification sent before the Ping. After every
// `barrierEvery` notifications one Ping goes out; at most `capacity`
// notifications may be unconfirmed. This keeps our and the bus daemon's
// queues small however long a reply is; bluetoothd's own radio queue is out
// of our sight (it gives no feedback).
//
// Main thread only; the counters are plain fields touched by the caller and
// by Ping answers that QtDBus delivers to this object's thread.
class NotificationWindow : public QObject {
    Q_OBJECT
public:
    // 32 values of at most 512 bytes keep at most 16 KiB queued, yet on the
    // fastest LE link (about 1.4 Mbit/s, some 340 full notifications per
    // second) that is ~90 ms of air time, while a Ping round trip over a
    // local bus takes well under a millisecond: the radio never waits for
    // the window. A Ping after every 8 keeps the refills small and cheap.
    static constexpr int defaultCapacity = 32;
    static constexpr int defaultBarrierEvery = 8;

    NotificationWindow(QDBusConnection bus, int capacity = defaultCapacity,
                       int barrierEvery = defaultBarrierEvery, QObject *parent = nullptr);

    // Whether `count` more notifications may be sent now (a count larger
    // than the window fits once the window is empty). When not, a Ping is
    // made sure to be on its way and drained() follows once there is room.
    bool tryAcquire(int count = 1);

    // Counts a notification just sent to `peer` (bluetoothd's unique name).
    void sent(const QString &peer);

    // Forgets what is in flight (bluetoothd left, or our application is
    // gone); answers of earlier Pings are then ignored. A refused caller
    // still gets drained(), from the event loop.
    void reset();

    int unconfirmed() const { return static_cast<int>(m_sentCount - m_confirmedCount); }

signals:
    // There is room again after tryAcquire() returned false. Emitted from
    // the event loop, never from inside tryAcquire/sent/reset.
    void drained();

private:
    void sendBarrier();
    void confirm(std::uint64_t mark, std::uint64_t epoch);

    QDBusConnection m_bus;
    const int m_capacity;
    const int m_barrierEvery;
    QString m_peer;  // where the last notification went
    std::uint64_t m_sentCount = 0;  // notifications sent, ever
    std::uint64_t m_confirmedCount = 0;
    std::uint64_t m_barrierMark = 0;  // sentCount when the last Ping went out
    std::uint64_t m_epoch = 0;  // bumped by reset()
    bool m_drainOwed = false;
};

}  // namespace velloro::bluez
