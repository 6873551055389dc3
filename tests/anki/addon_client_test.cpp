#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>

#include <chrono>
#include <memory>

#include "anki/addon_client.h"
#include "tests/support/events.h"
#include "tests/support/standin.h"

namespace velloro {
namespace {

using namespace std::chrono_literals;
using testkit::Standin;

const char *const noAnswer = "Anki antwortet nicht. Läuft es gerade?";
const char *const invalidPort = "Ungültiger Port";
const char *const wrongKey = "Falscher Schlüssel";

// The bridge's own error object, byte for byte: compact JSON, the text in
// UTF-8; the order of its two members is not part of the contract.
void expectErrorObject(const Bytes &reply, const char *text)
{
    const Bytes error = Bytes(R"("error":")") + text + '"';
    const Bytes result = R"("result":null)";
    EXPECT_TRUE(reply == "{" + result + "," + error + "}"
                || reply == "{" + error + "," + result + "}")
        << reply.constData();
}

Bytes replyOf(QFuture<Bytes> future)
{
    future.waitForFinished();
    EXPECT_FALSE(future.isCanceled());
    return future.isCanceled() ? Bytes() : future.result();
}

// A message that makes the stand-in answer `status` with `body` after `delayMs`.
Bytes steer(int status, const QByteArray &body = {}, int delayMs = 0, bool withBody = true)
{
    QJsonObject control{{"status", status}, {"delay_ms", delayMs}};
    if (withBody)
        control.insert("body", QString::fromUtf8(body));
    return QJsonDocument(QJsonObject{{"standin", control}}).toJson(QJsonDocument::Compact);
}

class AddonClientTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_addon.started()); }

    Standin m_addon;
};

struct AnswerCase {
    const char *name;
    Bytes message;
    Bytes expectedReply;
};

void PrintTo(const AnswerCase &c, std::ostream *os)
{
    *os << c.name;
}

class AddonAnswers : public AddonClientTest, public ::testing::WithParamInterface<AnswerCase> {};

// Whatever status the add-on answers with, its body comes back byte for
// byte; only a 403 without a body is replaced.
TEST_P(AddonAnswers, BodyComesBackUnchanged)
{
    AddonClient client;
    EXPECT_EQ(replyOf(client.forward(GetParam().message, m_addon.port())),
              GetParam().expectedReply);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AddonAnswers,
    ::testing::Values(
        AnswerCase{"ok_with_body", steer(200, R"({"result":"Grüße","error":null})"),
                   R"({"result":"Grüße","error":null})"},
        AnswerCase{"ok_empty", steer(200, {}, 0, false), {}},
        AnswerCase{"not_found_body", steer(404, "kein Deck"), "kein Deck"},
        AnswerCase{"server_error_body", steer(500, "Traceback"), "Traceback"},
        AnswerCase{"server_error_empty", steer(500, {}, 0, false), {}},
        AnswerCase{"unauthorized_body", steer(401, "wer bist du"), "wer bist du"},
        AnswerCase{"proxy_auth_body", steer(407, "kein Proxy"), "kein Proxy"},
        AnswerCase{"forbidden_with_body", steer(403, R"({"error":"nope"})"), R"({"error":"nope"})"},
        AnswerCase{
            "redirect_not_followed",
            R"({"standin":{"status":302,"body":"moved","headers":{"Location":"/elsewhere"}}})",
            "moved"},
        AnswerCase{"echo_binary", Bytes::fromHex("00ff7b0a0d22"), Bytes::fromHex("00ff7b0a0d22")}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(AddonClientTest, ForbiddenWithoutBodyIsWrongKey)
{
    AddonClient client;
    expectErrorObject(replyOf(client.forward(steer(403, {}, 0, false), m_addon.port())), wrongKey);
}

TEST_F(AddonClientTest, LargeBodyComesBackWhole)
{
    AddonClient client;
    const Bytes reply =
        replyOf(client.forward(R"({"standin":{"body_size":3000000}})", m_addon.port()));
    ASSERT_EQ(reply.size(), 3'000'000);
    for (qsizetype i = 0; i < reply.size(); ++i)
        ASSERT_EQ(quint8(reply[i]), i % 251) << "at " << i;
}

// Empty and non-JSON messages go out unchanged, as a POST to "/" with the
// JSON content type; the add-on's log shows what it received.
TEST_F(AddonClientTest, PostsTheMessageUnchanged)
{
    AddonClient client;
    const QList<Bytes> messages{Bytes(), Bytes("not json at all"), Bytes::fromHex("00010203fffe"),
                                Bytes(R"({"action":"sync"})")};
    for (const Bytes &message : messages)
        EXPECT_EQ(replyOf(client.forward(message, m_addon.port())), message);

    const auto requests = m_addon.requests();
    ASSERT_EQ(requests.size(), messages.size());
    for (qsizetype i = 0; i < messages.size(); ++i) {
        EXPECT_EQ(requests[i]["method"].toString(), "POST");
        EXPECT_EQ(requests[i]["path"].toString(), "/");
        EXPECT_EQ(requests[i]["content_type"].toString(), "application/json");
        EXPECT_EQ(requests[i]["body_hex"].toString().toLatin1(), messages[i].toHex());
    }
}

TEST_F(AddonClientTest, DroppedConnectionIsNoAnswer)
{
    AddonClient client;
    expectErrorObject(replyOf(client.forward(R"({"standin":{"drop":true}})", m_addon.port())),
                      noAnswer);
}

// The object callers give for a message they do not send is the client's
// own answer, byte for byte.
TEST(AddonClientNoAddon, NothingListeningIsNoAnswer)
{
    AddonClient client;
    const Bytes reply = replyOf(client.forward("{}", testkit::unusedPort()));
    expectErrorObject(reply, noAnswer);
    EXPECT_EQ(reply, noAnswerReply());
}

// Port 0 makes a valid URL through which no connection can be made; a
// negative port or one above 65535 makes no URL at all, so nothing is sent
// and the reply is ready at once.
TEST(AddonClientPorts, OutOfRangePortsGiveErrorObjects)
{
    AddonClient client;
    expectErrorObject(replyOf(client.forward("{}", 0)), noAnswer);
    for (qint64 port : {qint64(-1), qint64(-8766), qint64(65536), qint64(70000),
                        std::numeric_limits<qint64>::min(), std::numeric_limits<qint64>::max()}) {
        QFuture<Bytes> reply = client.forward("{}", port);
        EXPECT_TRUE(reply.isFinished()) << port;
        expectErrorObject(replyOf(reply), invalidPort);
    }
}

TEST_F(AddonClientTest, NegativePortSendsNothing)
{
    AddonClient client;
    expectErrorObject(replyOf(client.forward("{}", -qint64(m_addon.port()))), invalidPort);
    replyOf(client.forward("marker", m_addon.port()));  // the log is read after this one arrived
    ASSERT_EQ(m_addon.requests().size(), 1);
    EXPECT_EQ(m_addon.requests()[0]["body_hex"].toString().toLatin1(), Bytes("marker").toHex());
}

// The add-on going away between exchanges (here: after two answers, as when
// Anki quits) turns the next one into the no-answer error, not a hang.
TEST(AddonClientGone, AddonQuittingBetweenExchangesIsNoAnswer)
{
    Standin addon(QStringLiteral("down-after-2"));
    ASSERT_TRUE(addon.started());
    AddonClient client;
    EXPECT_EQ(replyOf(client.forward("one", addon.port())), "one");
    EXPECT_EQ(replyOf(client.forward("two", addon.port())), "two");
    expectErrorObject(replyOf(client.forward("three", addon.port())), noAnswer);
}

TEST(AddonClientSilent, SilentAddonTimesOut)
{
    Standin silent(QStringLiteral("silent"));
    ASSERT_TRUE(silent.started());
    AddonClient client(300ms);
    QElapsedTimer clock;
    clock.start();
    expectErrorObject(replyOf(client.forward("{}", silent.port())), noAnswer);
    EXPECT_GE(clock.elapsed(), 250);  // coarse timers may fire a little early
    EXPECT_LT(clock.elapsed(), 10'000);
}

// Exchanges run side by side: a quick answer does not wait for a slow one,
// and each reply reaches its own caller.
TEST_F(AddonClientTest, ConcurrentExchangesCompleteInTheirOwnOrder)
{
    AddonClient client;
    QFuture<Bytes> slow = client.forward(steer(200, "slow", 2000), m_addon.port());
    QFuture<Bytes> middle = client.forward(steer(200, "middle", 1000), m_addon.port());
    QFuture<Bytes> quick = client.forward(steer(200, "quick", 0), m_addon.port());
    EXPECT_EQ(replyOf(quick), "quick");
    EXPECT_FALSE(slow.isFinished());
    EXPECT_EQ(replyOf(middle), "middle");
    EXPECT_EQ(replyOf(slow), "slow");
}

// More exchanges than the HTTP client has connections: waiting for a
// connection does not eat into an exchange's time-out.
TEST_F(AddonClientTest, QueuedExchangesGetTheirFullTimeOut)
{
    AddonClient client(3s);
    QList<QFuture<Bytes>> replies;
    for (int i = 0; i < 20; ++i)
        replies.append(client.forward(steer(200, QByteArray::number(i), 1000), m_addon.port()));
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(replyOf(replies[i]), QByteArray::number(i));
}

TEST_F(AddonClientTest, GuardDecidesWhetherTheRequestIsSent)
{
    AddonClient client;
    auto alive = std::make_shared<int>(0);
    auto gone = std::make_shared<int>(0);
    std::weak_ptr<const void> goneGuard = gone;
    gone.reset();

    EXPECT_EQ(replyOf(client.forward("unguarded", m_addon.port())), "unguarded");
    EXPECT_EQ(replyOf(client.forward("alive", m_addon.port(), alive)), "alive");
    QFuture<Bytes> cancelled = client.forward("gone", m_addon.port(), goneGuard);
    cancelled.waitForFinished();
    EXPECT_TRUE(cancelled.isCanceled());

    replyOf(client.forward("last", m_addon.port()));
    QStringList received;
    for (const QJsonObject &request : m_addon.requests())
        received.append(
            QString::fromLatin1(QByteArray::fromHex(request["body_hex"].toString().toLatin1())));
    EXPECT_EQ(received, (QStringList{"unguarded", "alive", "last"}));
}

// The guard is looked at when the exchange is about to be sent, not when it
// is queued: one whose owner goes while it waits for a connection is dropped.
TEST_F(AddonClientTest, GuardExpiringWhileQueuedSendsNothing)
{
    AddonClient client;
    QList<QFuture<Bytes>> busy;
    for (int i = 0; i < 6; ++i)
        busy.append(client.forward(steer(200, "busy", 1000), m_addon.port()));
    auto owner = std::make_shared<int>(0);
    QFuture<Bytes> queued = client.forward("queued", m_addon.port(), owner);
    owner.reset();

    queued.waitForFinished();
    EXPECT_TRUE(queued.isCanceled());
    for (auto &reply : busy)
        EXPECT_EQ(replyOf(reply), "busy");
    EXPECT_EQ(m_addon.requests().size(), 6);
}

// The bodies the add-on was sent, in the order it read them.
QList<Bytes> bodiesSent(const Standin &addon)
{
    QList<Bytes> bodies;
    for (const QJsonObject &request : addon.requests())
        bodies.append(QByteArray::fromHex(request["body_hex"].toString().toLatin1()));
    return bodies;
}

// Waiting exchanges take turns by guard: a phone's one request behind a
// stranger's hundred goes out at the second free place (one more of the
// hundred first), not after the hundred. Each answer takes 150 ms, so the
// exchanges go out in rounds of six.
TEST_F(AddonClientTest, OneGuardsManyWaitingHoldUpAnothersNextForOneTurn)
{
    AddonClient client;
    auto stranger = std::make_shared<int>(0);
    auto phone = std::make_shared<int>(0);
    QList<QFuture<Bytes>> flood;
    for (int i = 0; i < 100; ++i)
        flood.append(client.forward(steer(200, "flut", 150), m_addon.port(), stranger));
    const Bytes request = steer(200, "telefon", 150);
    EXPECT_EQ(replyOf(client.forward(request, m_addon.port(), phone)), "telefon");

    const QList<Bytes> sent = bodiesSent(m_addon);
    const qsizetype at = sent.indexOf(request);
    ASSERT_GE(at, 0);
    EXPECT_LT(at, 12) << "sent as the " << at + 1 << "th, not within the second round";
    EXPECT_FALSE(flood.last().isFinished()) << "the hundred came first";
}

// A guard found expired at its turn has none of its waiting exchanges
// sent, all of them cancelled, and its turn passes at once to the next.
TEST_F(AddonClientTest, AnExpiredGuardsWaitingExchangesAreAllDropped)
{
    AddonClient client;
    auto leaving = std::make_shared<int>(0);
    auto staying = std::make_shared<int>(0);
    QList<QFuture<Bytes>> left;
    for (int i = 0; i < 20; ++i)
        left.append(client.forward(steer(200, "weg", 300), m_addon.port(), leaving));
    ASSERT_TRUE(testkit::waitUntil([&] { return m_addon.requests().size() == 6; }));
    leaving.reset();
    const Bytes request = steer(200, "bleibt", 0);
    EXPECT_EQ(replyOf(client.forward(request, m_addon.port(), staying)), "bleibt");

    for (int i = 0; i < 20; ++i) {
        left[i].waitForFinished();
        EXPECT_EQ(left[i].isCanceled(), i >= 6) << i;
    }
    const QList<Bytes> sent = bodiesSent(m_addon);
    EXPECT_EQ(sent.size(), 7);
    EXPECT_EQ(sent.last(), request);
}

TEST_F(AddonClientTest, DestroyingTheClientCancelsWhatIsInFlight)
{
    QFuture<Bytes> pending;
    {
        AddonClient client;
        pending = client.forward(steer(200, "late", 5000), m_addon.port());
    }
    EXPECT_TRUE(pending.isFinished());
    EXPECT_TRUE(pending.isCanceled());
}

}  // namespace
}  // namespace velloro
