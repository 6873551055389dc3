// The socket path on its own: real socket pairs, the test playing
// bluetoothd on the other ends with plain recv.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QList>

#include <memory>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "platform/bluez/socket_path.h"
#include "tests/support/events.h"
#include "tests/support/qt_printers.h"

namespace velloro::bluez {
namespace {

using testkit::drainEvents;

class SocketPathTest : public ::testing::Test {
public:  // a fixture the cases' own steps drive
    struct Phone {
        std::shared_ptr<BluezCentral> central;
        int peer = -1;  // bluetoothd's end
    };

    void SetUp() override
    {
        QObject::connect(&m_path, &SocketPath::refusalAnswered, [this] { ++m_answers; });
        QObject::connect(&m_path, &SocketPath::closed,
                         [this](const std::shared_ptr<BluezCentral> &, const CharacteristicRef &) {
                             ++m_closings;
                         });
    }
    void TearDown() override
    {
        m_path.closeAll();
        for (const Phone &phone : m_phones)
            ::close(phone.peer);
    }

    Phone &phone(int mtu)
    {
        Phone made{std::make_shared<BluezCentral>(
            QStringLiteral("/org/bluez/hci0/dev_%1").arg(m_phones.size()))};
        made.central->setMtu(mtu);
        made.peer = m_path.open(made.central, m_characteristic);
        EXPECT_GE(made.peer, 0);
        m_phones.push_back(made);
        return m_phones.back();
    }

    // Offers 180-byte values to `phone` alone until one is refused.
    int fill(const Phone &phone)
    {
        int taken = 0;
        while (m_path.offer({phone.central}, m_characteristic, QByteArray(180, 'f')))
            EXPECT_LT(++taken, 10'000);
        return taken;
    }

    // Every message waiting at bluetoothd's end of `phone`'s socket.
    static QList<QByteArray> read(const Phone &phone)
    {
        QList<QByteArray> messages;
        char buffer[1024];
        for (ssize_t got; (got = ::recv(phone.peer, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
            messages.append(QByteArray(buffer, got));
        return messages;
    }

    SocketPath m_path;
    CharacteristicRef m_characteristic = std::make_shared<MutableCharacteristic>();
    std::vector<Phone> m_phones;
    int m_answers = 0;
    int m_closings = 0;
};

// A value for two phones reaches both or neither: one socket full while the
// other takes it, the full one keeps it and sends it before anything later,
// refusing until then.
TEST_F(SocketPathTest, AValueForTwoSocketsReachesBothOrNeither)
{
    const Phone a = phone(185);
    const Phone b = phone(185);
    fill(a);
    read(b);
    ASSERT_TRUE(m_path.offer({a.central, b.central}, m_characteristic, "both")) << "b took it";
    EXPECT_EQ(read(b), QList<QByteArray>{"both"});
    EXPECT_FALSE(m_path.offer({a.central}, m_characteristic, "later")) << "a keeps one value";
    EXPECT_FALSE(m_path.offer({b.central, a.central}, m_characteristic, "later"))
        << "nor takes more through a list";
    EXPECT_TRUE(read(b).isEmpty()) << "the refused value reached b";

    QList<QByteArray> atA = read(a);  // bluetoothd reads a on
    ASSERT_TRUE(testkit::waitUntil([&] { return m_answers == 1; }));
    atA += read(a);
    ASSERT_FALSE(atA.isEmpty());
    EXPECT_EQ(atA.last(), "both") << "the kept value came last of what was taken before";
    EXPECT_TRUE(m_path.offer({a.central}, m_characteristic, "later"));
    EXPECT_EQ(read(a), QList<QByteArray>{"later"});
    drainEvents();
    EXPECT_EQ(m_answers, 1);
}

// Both full: refused, nothing taken anywhere; each refusing socket answers
// once, when it can take again, however often it refused.
TEST_F(SocketPathTest, AllFullIsARefusalWithNothingTaken)
{
    const Phone a = phone(185);
    const Phone b = phone(185);
    fill(a);
    fill(b);
    EXPECT_FALSE(m_path.offer({a.central, b.central}, m_characteristic, "neither"));
    EXPECT_FALSE(read(a).contains("neither"));
    ASSERT_TRUE(testkit::waitUntil([&] { return m_answers == 1; }));
    drainEvents();
    EXPECT_EQ(m_answers, 1) << "b answered while still full";
    EXPECT_FALSE(read(b).contains("neither"));
    ASSERT_TRUE(testkit::waitUntil([&] { return m_answers == 2; }));
    drainEvents();
    EXPECT_EQ(m_answers, 2);
}

// Consecutive pieces for one phone: each piece cut to what the phone takes
// (here 18 bytes, so a 20-byte piece is two messages), in order, and where
// the socket fills the count taken is whole pieces, the piece that began
// going out counted and finished first.
TEST_F(SocketPathTest, PiecesGoInOrderAndStopAtTheFirstRefused)
{
    const Phone a = phone(23);
    QByteArray bytes;
    for (int i = 0; i < 4000; ++i)
        bytes.append(char(i % 251));
    QByteArray arrived;
    qsizetype offset = 0;
    int refusals = 0;
    while (offset < bytes.size()) {
        const qsizetype taken = m_path.offerPieces(a.central, m_characteristic, bytes.mid(offset), 20);
        ASSERT_TRUE(taken % 20 == 0 || offset + taken == bytes.size()) << taken;
        offset += taken;
        if (offset < bytes.size()) {
            ++refusals;
            const int answers = m_answers;
            for (const QByteArray &message : read(a)) {
                EXPECT_LE(message.size(), 18);
                arrived += message;
            }
            ASSERT_TRUE(testkit::waitUntil([&] { return m_answers > answers; }));
        }
    }
    for (const QByteArray &message : read(a))
        arrived += message;
    EXPECT_GT(refusals, 0) << "the socket never filled";
    EXPECT_TRUE(arrived == bytes) << "lost, doubled or swapped bytes";
}

TEST_F(SocketPathTest, EachWayASocketEndsAnswersItsRefusalOnce)
{
    struct Case {
        const char *name;
        std::function<void(SocketPathTest &, Phone &)> end;
        int closings;  // reported closed
    };
    const Case cases[] = {
        {"closed by us",
         [](SocketPathTest &t, Phone &p) {
             t.m_path.close(p.central.get(), t.m_characteristic.get());
         },
         0},
        {"its connection gone",
         [](SocketPathTest &t, Phone &p) { t.m_path.closeAll(p.central.get()); }, 0},
        {"closed by bluetoothd",
         [](SocketPathTest &, Phone &p) {
             ::close(p.peer);
             p.peer = -1;
         },
         1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        m_answers = 0;
        m_closings = 0;
        Phone &p = phone(185);
        fill(p);
        c.end(*this, p);
        EXPECT_EQ(m_answers, 0) << "answered from inside the call";
        ASSERT_TRUE(testkit::waitUntil([&] { return m_answers == 1; }));
        drainEvents();
        EXPECT_EQ(m_answers, 1);
        EXPECT_EQ(m_closings, c.closings);
        EXPECT_FALSE(m_path.holds(p.central.get(), m_characteristic.get()));
    }
}

}  // namespace
}  // namespace velloro::bluez
