#include <QByteArray>
#include <QList>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/bluez/notify_socket.h"
#include "tests/support/events.h"
#include "tests/support/qt_printers.h"

namespace velloro::testkit {
namespace {

using bluez::NotifySocket;
using Offer = NotifySocket::Offer;

QByteArray bytes(int size, char fill)
{
    return QByteArray(size, fill);
}

// A value of `size` bytes that tells which offer it came from.
QByteArray numbered(int size, int number)
{
    QByteArray value(size, static_cast<char>('a' + number % 26));
    value.replace(0, qMin(size, 4), QByteArray::number(number).rightJustified(4, '0').left(size));
    return value;
}

// A fresh pair; the test plays bluetoothd on the other end with plain
// recv/send, and every signal is recorded.
class NotifySocketTest : public ::testing::Test {
protected:
    void SetUp() override { open(); }
    void TearDown() override { closePeer(); }

    void open()
    {
        closePeer();
        NotifySocket::Pair pair = NotifySocket::create();
        ASSERT_NE(pair.ours, nullptr) << std::strerror(errno);
        ASSERT_GE(pair.theirs, 0);
        m_socket = std::move(pair.ours);
        m_peer = pair.theirs;
        m_writables = 0;
        m_closings.clear();
        QObject::connect(m_socket.get(), &NotifySocket::writable, [this] { ++m_writables; });
        QObject::connect(m_socket.get(), &NotifySocket::closed,
                         [this](bool refusalPending) { m_closings.append(refusalPending); });
    }

    void closePeer()
    {
        if (m_peer >= 0)
            ::close(m_peer);
        m_peer = -1;
    }

    // Every message waiting at the peer now, in order.
    QList<QByteArray> readPeer(int atMost = -1)
    {
        QList<QByteArray> messages;
        char buffer[4096];
        while (atMost < 0 || messages.size() < atMost) {
            const ssize_t got = ::recv(m_peer, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got < 0) {
                EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
                break;
            }
            EXPECT_GT(got, 0) << "an empty message reached the peer";
            if (got == 0)
                break;
            messages.append(QByteArray(buffer, static_cast<int>(got)));
        }
        return messages;
    }

    // Offers distinct values of `size` bytes, one piece each, until one is
    // refused; returns the values taken, and the refused one in `refused`.
    QList<QByteArray> fillUntilFull(int size, QByteArray *refused = nullptr)
    {
        QList<QByteArray> taken;
        for (int number = 0; number < 100000; ++number) {
            const QByteArray value = numbered(size, number);
            const Offer result = m_socket->offer({value});
            if (result == Offer::full) {
                if (refused)
                    *refused = value;
                return taken;
            }
            EXPECT_EQ(result, Offer::taken);
            if (result != Offer::taken)
                return taken;
            taken.append(value);
        }
        ADD_FAILURE() << "the socket never refused";
        return taken;
    }

    std::unique_ptr<NotifySocket> m_socket;
    int m_peer = -1;
    int m_writables = 0;
    QList<bool> m_closings;  // closed()'s argument, per emission
};

// Each piece is one message at the peer, in order, its boundaries kept
// (bluetoothd sends one message as one value).
TEST_F(NotifySocketTest, EachPieceArrivesAsOneMessageInOrder)
{
    const struct {
        const char *name;
        QList<QByteArray> pieces;
    } cases[] = {
        {"one byte", {"x"}},
        {"the largest value", {bytes(512, 'L')}},
        {"a value cut at MTU 23", QList<QByteArray>(25, bytes(20, 'c')) << bytes(7, 't')},
        {"mixed sizes", {"a", bytes(20, 'b'), bytes(512, 'c'), bytes(180, 'd'), "e"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        open();
        ASSERT_EQ(m_socket->offer(c.pieces), Offer::taken);
        EXPECT_EQ(readPeer(), c.pieces);
        const QList<QByteArray> next{"next"};
        ASSERT_EQ(m_socket->offer(next), Offer::taken);
        EXPECT_EQ(readPeer(), next);
        drainEvents();
        EXPECT_EQ(m_writables, 0);
        EXPECT_TRUE(m_closings.isEmpty());
    }
}

// A piece outside 1..512 bytes is the caller's error: never written, the
// rest of the offer still is. Debug builds stop at the assertion instead.
TEST_F(NotifySocketTest, AnEmptyOrOverlongPieceIsNeverWritten)
{
    const struct {
        const char *name;
        QList<QByteArray> pieces;
        QList<QByteArray> arriving;
    } cases[] = {
        {"empty piece among others", {"a", "", "b"}, {"a", "b"}},
        {"only an empty piece", {""}, {}},
        {"513 bytes", {bytes(513, 'x'), "y"}, {"y"}},
        {"600 bytes between", {"a", bytes(600, 'x'), "b"}, {"a", "b"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        open();
#ifdef QT_NO_DEBUG
        EXPECT_EQ(m_socket->offer(c.pieces), Offer::taken);
        EXPECT_EQ(readPeer(), c.arriving);
        ASSERT_EQ(m_socket->offer({"after"}), Offer::taken);
        EXPECT_EQ(readPeer(), QList<QByteArray>{"after"});
        EXPECT_FALSE(m_socket->isClosed());
#else
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        EXPECT_DEATH(m_socket->offer(c.pieces), "1\\.\\.512");
#endif
    }
}

// Filling the socket: the refused offer leaves nothing behind, and once the
// peer has read, exactly one writable() follows, also after several
// refusals, and the socket takes again.
TEST_F(NotifySocketTest, AFullSocketTakesNothingAndSignalsWritableOnceAfterTheReaderDrains)
{
    for (const int size : {512, 20}) {
        SCOPED_TRACE(size);
        open();
        QByteArray refused;
        const QList<QByteArray> taken = fillUntilFull(size, &refused);
        ASSERT_FALSE(taken.isEmpty());
        EXPECT_EQ(m_socket->offer({refused}), Offer::full);
        EXPECT_EQ(m_socket->offer({"other", "pieces"}), Offer::full);
        drainEvents();
        EXPECT_EQ(m_writables, 0) << "writable before the reader took anything";

        // Reads one message at a time until the socket reports room.
        QList<QByteArray> arrived;
        int readsBeforeWritable = 0;
        while (m_writables == 0 && arrived.size() < taken.size()) {
            arrived += readPeer(1);
            ++readsBeforeWritable;
            drainEvents();
        }
        EXPECT_EQ(m_writables, 1);
        arrived += readPeer();
        EXPECT_EQ(arrived, taken) << "something of a refused offer arrived";

        std::cout << "FIGURE notify_socket_fill sndbuf_asked=16384 value_bytes=" << size
                  << " values_before_full=" << taken.size()
                  << " reads_before_writable=" << readsBeforeWritable << std::endl;

        ASSERT_EQ(m_socket->offer({refused}), Offer::taken);
        EXPECT_EQ(readPeer(), QList<QByteArray>{refused});
        drainEvents();
        EXPECT_EQ(m_writables, 1);
        EXPECT_TRUE(m_closings.isEmpty());
    }
}

// An offer whose first piece fits but whose rest does not is taken whole:
// the rest follows once the reader drains, before any later offer's bytes,
// and later offers are refused until it has gone out.
TEST_F(NotifySocketTest, APartlyFittingOfferIsTakenWholeAndItsRestGoesFirst)
{
    const QList<QByteArray> filled = fillUntilFull(512);
    ASSERT_FALSE(filled.isEmpty());
    QList<QByteArray> arrived = readPeer(1);  // room for about one more message

    QList<QByteArray> value;
    for (int i = 0; i < 40; ++i)
        value.append(numbered(20, 1000 + i));
    ASSERT_EQ(m_socket->offer(value), Offer::taken);
    // The reader makes room, but too little to wake us: the kernel would
    // take a message now, yet it must not overtake the kept rest.
    arrived += readPeer(2);
    const QList<QByteArray> later{"later"};
    EXPECT_EQ(m_socket->offer(later), Offer::full) << "an offer overtook the kept rest";
    drainEvents();
    EXPECT_EQ(m_writables, 0);

    ASSERT_TRUE(waitUntil([&] {
        arrived += readPeer();
        return m_writables > 0;
    }));
    arrived += readPeer();
    EXPECT_EQ(arrived, filled + value) << "writable() came before the rest had gone out";

    ASSERT_EQ(m_socket->offer(later), Offer::taken);
    EXPECT_EQ(readPeer(), later);
    drainEvents();
    EXPECT_EQ(m_writables, 1);
    EXPECT_TRUE(m_closings.isEmpty());
}

// The writable() slot offers again at once, as the ready callback does:
// filled up anew it is told again once the reader drains, and a rest kept
// from its offer still goes out unasked.
TEST_F(NotifySocketTest, AnOfferFromTheWritableSlotIsCarriedOn)
{
    const struct {
        const char *name;
        std::function<QList<QByteArray>()> offerAgain;  // what it took
        int writables;
    } cases[] = {
        {"fills the socket again", [this] { return fillUntilFull(20); }, 2},
        {"leaves a rest",
         [this] {
             QList<QByteArray> value;
             for (int i = 0; i < 100; ++i)
                 value.append(numbered(512, 1000 + i));
             EXPECT_EQ(m_socket->offer(value), Offer::taken);
             return value;
         },
         1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        open();
        QList<QByteArray> expected = fillUntilFull(512);
        ASSERT_FALSE(expected.isEmpty());
        EXPECT_EQ(m_socket->offer({"refused"}), Offer::full);
        QObject::connect(m_socket.get(), &NotifySocket::writable, [&] {
            if (m_writables == 1)
                expected += c.offerAgain();
        });
        QList<QByteArray> arrived;
        ASSERT_TRUE(waitUntil([&] {
            arrived += readPeer();
            return m_writables == c.writables && arrived.size() == expected.size();
        })) << arrived.size()
            << " of " << expected.size() << " arrived";
        EXPECT_EQ(arrived, expected);
        drainEvents();
        EXPECT_EQ(m_writables, c.writables);
        EXPECT_TRUE(m_closings.isEmpty());
    }
}

// A kept rest that goes out without any refusal in between owes no signal:
// here one offer larger than the whole socket, on an empty one.
TEST_F(NotifySocketTest, AKeptRestAloneSignalsNothing)
{
    QList<QByteArray> value;
    for (int i = 0; i < 100; ++i)
        value.append(numbered(512, i));
    ASSERT_EQ(m_socket->offer(value), Offer::taken);
    QList<QByteArray> arrived;
    ASSERT_TRUE(waitUntil([&] {
        arrived += readPeer();
        return arrived.size() >= value.size();
    }));
    EXPECT_EQ(arrived, value);
    drainEvents();
    EXPECT_EQ(m_writables, 0);
    EXPECT_EQ(m_socket->offer({"x"}), Offer::taken);
}

// How bluetoothd's end can go, each seen without an offer: the device
// unsubscribed or left (bluetoothd closes or shuts its end down), or
// bluetoothd exited.
TEST_F(NotifySocketTest, ThePeerGoingIsReportedOnceWithNoRefusalPending)
{
    const struct {
        const char *name;
        bool valueUnread;  // our last value still unread at the peer
        std::function<void(int)> go;
    } cases[] = {
        {"close", false, [](int fd) { ::close(fd); }},
        {"close with a value unread", true, [](int fd) { ::close(fd); }},
        {"shutdown both ways", false, [](int fd) { ::shutdown(fd, SHUT_RDWR); }},
        {"shutdown of its writing", false, [](int fd) { ::shutdown(fd, SHUT_WR); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        open();
        ASSERT_EQ(m_socket->offer({"value"}), Offer::taken);
        if (!c.valueUnread)
            readPeer();
        c.go(m_peer);
        ASSERT_TRUE(waitUntil([&] { return !m_closings.isEmpty(); }));
        drainEvents();
        EXPECT_EQ(m_closings, QList<bool>{false});
        EXPECT_TRUE(m_socket->isClosed());
        EXPECT_EQ(m_socket->offer({"more"}), Offer::closed);
        drainEvents();
        EXPECT_EQ(m_closings, QList<bool>{false});
        EXPECT_EQ(m_writables, 0);
    }
}

// A peer that stops reading but keeps its end open is only noticed by a
// send (EPIPE): that offer is `closed`, and closed() follows from the event
// loop, not from inside the offer.
TEST_F(NotifySocketTest, ASendThatFindsThePeerNotReadingCloses)
{
    ASSERT_EQ(::shutdown(m_peer, SHUT_RD), 0);
    EXPECT_EQ(m_socket->offer({"value"}), Offer::closed);
    EXPECT_TRUE(m_socket->isClosed());
    EXPECT_TRUE(m_closings.isEmpty()) << "closed() from inside offer()";
    drainEvents();
    EXPECT_EQ(m_closings, QList<bool>{false});
    EXPECT_EQ(m_socket->offer({"value"}), Offer::closed);
    drainEvents();
    EXPECT_EQ(m_closings, QList<bool>{false});
}

// A refusal still open when the peer goes is answered by closed(true), and
// writable() never comes after it.
TEST_F(NotifySocketTest, ThePeerGoingWhileRefusedReportsThePendingRefusal)
{
    const struct {
        const char *name;
        bool keptRest;  // refused because a partly taken offer waits
    } cases[] = {
        {"refused when full", false},
        {"refused behind a kept rest", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        open();
        ASSERT_FALSE(fillUntilFull(512).isEmpty());
        if (c.keptRest) {
            readPeer(1);
            ASSERT_EQ(m_socket->offer(QList<QByteArray>(40, bytes(20, 'r'))), Offer::taken);
            ASSERT_EQ(m_socket->offer({"x"}), Offer::full);
        }
        closePeer();
        ASSERT_TRUE(waitUntil([&] { return !m_closings.isEmpty(); }));
        drainEvents();
        EXPECT_EQ(m_closings, QList<bool>{true});
        EXPECT_EQ(m_writables, 0);
    }
}

// The layer drops a socket from its slots: destroying it from inside either
// signal is safe (the sanitizer builds watch this).
TEST_F(NotifySocketTest, ASlotMayDestroyTheSocket)
{
    for (const bool onWritable : {true, false}) {
        SCOPED_TRACE(onWritable ? "from writable()" : "from closed()");
        open();
        const auto destroy = [this] { m_socket.reset(); };
        if (onWritable)
            QObject::connect(m_socket.get(), &NotifySocket::writable, destroy);
        else
            QObject::connect(m_socket.get(), &NotifySocket::closed, destroy);
        ASSERT_FALSE(fillUntilFull(512).isEmpty());
        if (onWritable)
            readPeer();
        else
            closePeer();
        ASSERT_TRUE(waitUntil([&] { return m_socket == nullptr; }));
        drainEvents();
        EXPECT_EQ(m_writables, onWritable ? 1 : 0);
        EXPECT_EQ(m_closings, onWritable ? QList<bool>{} : QList<bool>{true});
    }
}

// bluetoothd may write to its end (confirmations of indications, 0x01 each
// on newer releases); none of it is a close, and none reaches the values.
TEST_F(NotifySocketTest, BytesFromThePeerAreIgnored)
{
    const char confirmation = 0x01;
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(::send(m_peer, &confirmation, 1, MSG_DONTWAIT), 1);
    const QByteArray large = bytes(600, 'p');
    ASSERT_EQ(::send(m_peer, large.constData(), large.size(), MSG_DONTWAIT), large.size());
    drainEvents();
    EXPECT_TRUE(m_closings.isEmpty());
    EXPECT_FALSE(m_socket->isClosed());

    ASSERT_EQ(m_socket->offer({"value"}), Offer::taken);
    EXPECT_EQ(readPeer(), QList<QByteArray>{"value"});
    ::send(m_peer, &confirmation, 1, MSG_DONTWAIT);
    drainEvents();
    EXPECT_TRUE(m_closings.isEmpty());
}

// Closing or destroying our end signals nothing, whatever was owed: not a
// refusal's writable(), not a closed() already found; the peer sees the end.
TEST_F(NotifySocketTest, CloseAndDestructionSignalNothing)
{
    enum class State { idle, refused, closedOwed };
    const struct {
        const char *name;
        State state;
        bool destroy;
    } cases[] = {
        {"close idle", State::idle, false},
        {"close while refused", State::refused, false},
        {"close with closed() owed", State::closedOwed, false},
        {"destroy idle", State::idle, true},
        {"destroy while refused", State::refused, true},
        {"destroy with closed() owed", State::closedOwed, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        open();
        switch (c.state) {
        case State::idle:
            break;
        case State::refused:
            ASSERT_FALSE(fillUntilFull(512).isEmpty());
            break;
        case State::closedOwed:
            ::shutdown(m_peer, SHUT_RD);
            ASSERT_EQ(m_socket->offer({"x"}), Offer::closed);
            break;
        }
        if (c.destroy) {
            m_socket.reset();
        } else {
            m_socket->close();
            EXPECT_TRUE(m_socket->isClosed());
            EXPECT_EQ(m_socket->offer({"x"}), Offer::closed);
        }
        // Reading makes room, as it would for a refused socket that lived on.
        char buffer[512];
        ssize_t got = 0;
        while ((got = ::recv(m_peer, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {}
        if (c.state != State::closedOwed) {
            EXPECT_EQ(got, 0) << "the peer sees no end: " << std::strerror(errno);
        }
        drainEvents();
        EXPECT_EQ(m_writables, 0);
        EXPECT_TRUE(m_closings.isEmpty());
    }
}

}  // namespace
}  // namespace velloro::testkit
