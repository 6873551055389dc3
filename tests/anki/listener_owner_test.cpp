// Who listens on a loopback port, as the kernel tells it.

#include <gtest/gtest.h>

#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>

#include <unistd.h>

#include "anki/listener_owner.h"
#include "tests/support/standin.h"

namespace velloro {
namespace {

TEST(ListenerOwner, OurOwnListenerIsOurs)
{
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    ASSERT_TRUE(client.waitForConnected(5000));
    // Asked before the listener has taken the connection from its queue.
    EXPECT_EQ(listenerOwnerOf(client.localPort(), server.serverPort()), ::geteuid());
    EXPECT_EQ(listenerOn(server.serverPort()), Listener::ours);
}

TEST(ListenerOwner, NoConnectionNoOwner)
{
    const int port = testkit::unusedPort();
    EXPECT_EQ(listenerOwnerOf(40000, quint16(port)), std::nullopt);
    EXPECT_EQ(listenerOn(quint16(port)), Listener::none);
}

TEST(ListenerOwner, AnotherUsersListenerIsTold)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to listen as another account";
    testkit::Standin stranger(QStringLiteral("echo"),
                              {QStringLiteral("--as-user"), QStringLiteral("65534")});
    ASSERT_TRUE(stranger.started());
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, quint16(stranger.port()));
    ASSERT_TRUE(client.waitForConnected(5000));
    EXPECT_EQ(listenerOwnerOf(client.localPort(), quint16(stranger.port())), uid_t(65534));
    EXPECT_EQ(listenerOn(quint16(stranger.port())), Listener::anotherUsers);
}

// A connection waiting in the queue of a listener that does not accept:
// kernels before 6.5 show it with no account of its own (uid 0), so the
// listener's account must decide.
TEST(ListenerOwner, AConnectionNotYetAcceptedIsItsListenersOwners)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to listen as another account";
    QProcess stranger;
    stranger.start(QStringLiteral("python3"),
                   {QStringLiteral("-c"),
                    QStringLiteral("import os, socket, time\n"
                                   "os.setgid(65534); os.setuid(65534)\n"
                                   "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(8)\n"
                                   "print(s.getsockname()[1], flush=True); time.sleep(60)\n")});
    ASSERT_TRUE(stranger.waitForReadyRead(10000));
    const quint16 port = quint16(stranger.readLine().trimmed().toUInt());
    ASSERT_NE(port, 0);
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, port);
    ASSERT_TRUE(client.waitForConnected(5000));
    EXPECT_EQ(listenerOwnerOf(client.localPort(), port), uid_t(65534));
    EXPECT_EQ(listenerOn(port), Listener::anotherUsers);
    stranger.kill();
    stranger.waitForFinished();
}

}  // namespace
}  // namespace velloro
