// The client against an add-on that breaks HTTP in every way it can: each
// message reaches it once, and the phone gets the add-on's body or the error.

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <zlib.h>

#include <unistd.h>

#include <chrono>
#include <optional>

#include "anki/addon_client.h"
#include "tests/support/events.h"
#include "tests/support/standin.h"

namespace velloro {
namespace {

using namespace std::chrono_literals;
using testkit::Standin;

const Bytes noAnswer =
    QByteArrayLiteral("{\"error\":\"Anki antwortet nicht. L\xc3\xa4uft es gerade?\",\"result\":null}");

bool isNoAnswer(const Bytes &reply)
{
    const QJsonObject object = QJsonDocument::fromJson(reply).object();
    return object.size() == 2 && object["result"].isNull()
           && object["error"].toString() == QJsonDocument::fromJson(noAnswer)["error"].toString();
}

// A message that makes the stand-in act as `control` says.
Bytes steer(const QJsonObject &control)
{
    return QJsonDocument(QJsonObject{{"standin", control}}).toJson(QJsonDocument::Compact);
}

// A message whose answer is `response`, byte for byte, then `then` (keep,
// close or reset).
Bytes raw(const Bytes &response, const char *then = "keep")
{
    return steer({{"raw_hex", QString::fromLatin1(response.toHex())}, {"then", then}});
}

Bytes framed(const Bytes &body, const Bytes &headers = {}, const Bytes &status = "200 OK")
{
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + Bytes::number(body.size()) + "\r\n"
           + headers + "\r\n" + body;
}

Bytes gzipOf(const Bytes &data)
{
    z_stream stream{};
    deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    Bytes out(qsizetype(deflateBound(&stream, uLong(data.size()))), '\0');
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    stream.avail_in = uInt(data.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(qsizetype(stream.total_out));
    deflateEnd(&stream);
    return out;
}

// One reply and how long it took.
struct Timed {
    Bytes reply;
    qint64 ms;
};

Timed timedReply(AddonClient &client, const Bytes &message, int port)
{
    QElapsedTimer clock;
    clock.start();
    QFuture<Bytes> future = client.forward(message, port);
    future.waitForFinished();
    EXPECT_FALSE(future.isCanceled());
    return {future.isCanceled() ? Bytes() : future.result(), clock.elapsed()};
}

// A stand-in and a client whose idle limit is long enough for any answer
// here and short enough that waiting it out would show.
class HostileAddon : public ::testing::Test {
protected:
    static constexpr auto limit = 4s;

    void SetUp() override { ASSERT_TRUE(m_addon.started()); }

    Timed exchange(const Bytes &message) { return timedReply(m_client, message, m_addon.port()); }

    // How often `message` reached the add-on, and on which connections.
    QList<int> connectionsOf(const Bytes &message) const
    {
        QList<int> seen;
        const Bytes sha256 = QCryptographicHash::hash(message, QCryptographicHash::Sha256).toHex();
        for (const QJsonObject &request : m_addon.requests()) {
            if (request["sha256"].toString().toLatin1() == sha256)
                seen.append(request["connection"].toInt());
        }
        return seen;
    }

    // The next message gets its own reply: nothing of an earlier answer was
    // left to be taken for it.
    void expectNextGetsItsOwn(const char *marker = "next")
    {
        EXPECT_EQ(exchange(marker).reply, Bytes(marker));
    }

    Standin m_addon;
    AddonClient m_client{limit};
};

struct Breakage {
    const char *name;
    Bytes message;
};

void PrintTo(const Breakage &c, std::ostream *os)
{
    *os << c.name;
}

class ConnectionBroken : public HostileAddon, public ::testing::WithParamInterface<Breakage> {};

// Whether the connection is fresh or kept alive from the exchange before,
// a connection that ends without a whole answer gives one copy at the
// add-on and one error, at once rather than after the idle limit.
TEST_P(ConnectionBroken, OneCopyAndOneErrorOnFreshAndKeptAliveConnections)
{
    const Bytes &message = GetParam().message;
    for (const bool keptAlive : {false, true}) {
        SCOPED_TRACE(keptAlive ? "kept alive" : "fresh");
        Bytes warmUp;
        if (keptAlive) {
            warmUp = "warm-up";
            ASSERT_EQ(exchange(warmUp).reply, warmUp);
        }
        const Timed broken = exchange(message);
        EXPECT_TRUE(isNoAnswer(broken.reply)) << broken.reply.constData();
        EXPECT_LT(broken.ms, std::chrono::milliseconds(limit).count() / 2);
        expectNextGetsItsOwn();  // also the barrier: a second copy would be in by now

        const QList<int> copies = connectionsOf(message);
        ASSERT_EQ(copies.size(), keptAlive ? 2 : 1);  // once in each round
        if (keptAlive) {
            EXPECT_EQ(copies.last(), connectionsOf(warmUp).first()) << "not on the kept-alive one";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConnectionBroken,
    ::testing::Values(
        Breakage{"fin_without_answer", steer({{"drop", true}})},
        Breakage{"fin_after_a_while", steer({{"drop", true}, {"delay_ms", 200}})},
        Breakage{"reset_without_answer", steer({{"reset", true}})},
        Breakage{"reset_after_a_while", steer({{"reset", true}, {"delay_ms", 200}})},
        Breakage{"not_http_then_fin", raw(R"({"result":"http09"})", "close")},
        Breakage{"not_http_kept_open", raw(R"({"result":"http09"})")},
        Breakage{"status_line_cut_then_fin", raw("HTTP/1.1 20", "close")},
        Breakage{"garbage_status", raw("HTTP/1.1 abc OK\r\nContent-Length: 2\r\n\r\nhi")},
        Breakage{"http2_preface", raw("HTTP/2 200\r\n\r\n")},
        Breakage{"body_cut_then_fin",
                 raw("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + Bytes(500, 'R'), "close")},
        Breakage{"body_cut_then_reset",
                 raw("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + Bytes(500, 'R'), "reset")},
        Breakage{"body_to_the_close_then_reset", raw("HTTP/1.1 200 OK\r\n\r\npartial", "reset")},
        Breakage{"switching_protocols", raw("HTTP/1.1 101 Switching Protocols\r\n\r\nraw")}),
    [](const auto &info) { return std::string(info.param.name); });

// Interim answers are skipped, however many: the final answer's body is
// the reply, and the next request on the same connection gets its own.
TEST_F(HostileAddon, InterimAnswersAreSkippedUntilTheFinalOne)
{
    const Bytes final = framed(R"({"result":"after-1xx"})");
    const Bytes interims[] = {
        "HTTP/1.1 103 Early Hints\r\nLink: </a>; rel=preload\r\n\r\n",
        "HTTP/1.1 102 Processing\r\n\r\n",
        "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </b>\r\n\r\n",
        "HTTP/1.1 100 Continue\r\n\r\n",
    };
    for (const Bytes &interim : interims) {
        SCOPED_TRACE(interim.constData());
        const Bytes message = raw(interim + final);
        EXPECT_EQ(exchange(message).reply, R"({"result":"after-1xx"})");
        expectNextGetsItsOwn();
        expectNextGetsItsOwn("and the one after");
        EXPECT_EQ(connectionsOf(message).size(), 1);
        EXPECT_EQ(connectionsOf(message), connectionsOf("and the one after").mid(0, 1));
    }
}

struct Framing {
    const char *name;
    Bytes response;                // what the add-on sends, then it keeps the connection
    std::optional<Bytes> reply;  // absent: the error object
};

void PrintTo(const Framing &c, std::ostream *os)
{
    *os << c.name;
}

class Framings : public HostileAddon, public ::testing::WithParamInterface<Framing> {};

// A body that is whole goes to the phone byte for byte; one whose framing
// or coding is broken is the error, never a part of it. Either way the
// next message gets its own reply.
TEST_P(Framings, WholeBodyOrTheError)
{
    const Bytes message = raw(GetParam().response);
    const Timed answer = exchange(message);
    if (GetParam().reply)
        EXPECT_EQ(answer.reply, *GetParam().reply);
    else
        EXPECT_TRUE(isNoAnswer(answer.reply)) << answer.reply.left(200).constData();
    EXPECT_LT(answer.ms, std::chrono::milliseconds(limit).count() / 2);
    expectNextGetsItsOwn();
    EXPECT_EQ(connectionsOf(message).size(), 1);
}

const Bytes note = R"({"result":[{"noteId":1,"fields":{"Front":"Grüße"}}],"error":null})";
const Bytes chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// What a chunk of 64 KiB of header lines needs: the status line and the
// Content-Length line with their line ends, then this filler line.
Bytes headersOf(qsizetype total)
{
    const Bytes status = "HTTP/1.1 200 OK\r\n";
    const Bytes length = "Content-Length: 2\r\n";
    const qsizetype filler = total - status.size() - length.size() - 2 - 2 - 5;
    return status + length + "X-A: " + Bytes(filler, 'a') + "\r\n\r\nok";
}

INSTANTIATE_TEST_SUITE_P(
    Table, Framings,
    ::testing::Values(
        // Compression nobody asked for: decoded whole, or the error.
        Framing{"gzip_decoded", framed(gzipOf(note), "Content-Encoding: gzip\r\n"), note},
        Framing{"gzip_of_empty_403_is_wrong_key",
                framed(gzipOf({}), "Content-Encoding: gzip\r\n", "403 Forbidden"),
                QByteArrayLiteral("{\"error\":\"Falscher Schl\xc3\xbcssel\",\"result\":null}")},
        Framing{"gzip_corrupt",
                framed("\x1f\x8b\x08\x00garbagegarbage", "Content-Encoding: gzip\r\n"), {}},
        Framing{"gzip_cut_short",
                framed(gzipOf(Bytes(20000, 'x') + note).chopped(8), "Content-Encoding: gzip\r\n"),
                {}},
        Framing{"gzip_with_bytes_after", framed(gzipOf(note) + "tail", "Content-Encoding: gzip\r\n"),
                {}},
        Framing{"plain_body_labelled_gzip", framed(R"({"result":42})", "Content-Encoding: gzip\r\n"),
                {}},
        Framing{"unknown_coding", framed(R"({"result":42})", "Content-Encoding: br\r\n"), {}},
        Framing{"identity_coding", framed(note, "Content-Encoding: identity\r\n"), note},
        // Chunked bodies.
        Framing{"chunked_with_extensions_and_trailer",
                chunkedHead + "4;ext=1\r\nabcd\r\n3\r\nefg\r\n0\r\nX-Trailer: t\r\n\r\n", "abcdefg"},
        Framing{"chunked_lower_and_upper_hex",
                chunkedHead + "a\r\n0123456789\r\nA\r\n0123456789\r\n0\r\n\r\n",
                "01234567890123456789"},
        Framing{"chunk_size_not_hex", chunkedHead + "zz\r\nhello\r\n0\r\n\r\n", {}},
        Framing{"chunk_size_negative", chunkedHead + "-5\r\nhello\r\n0\r\n\r\n", {}},
        Framing{"chunk_size_beyond_64_bits", chunkedHead + "10000000000000005\r\nhello\r\n0\r\n\r\n",
                {}},
        Framing{"chunk_size_huge", chunkedHead + "ffffffffffffffff\r\n" + Bytes(100, 'A'), {}},
        Framing{"bad_size_after_a_good_chunk",
                chunkedHead + "b\r\n{\"result\":[\r\nzz\r\n1,2,3]}\r\n0\r\n\r\n", {}},
        Framing{"chunk_longer_than_its_size", chunkedHead + "3\r\nhello\r\n0\r\n\r\n", {}},
        Framing{"chunked_over_content_length",
                "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
                "5\r\nhello\r\n0\r\n\r\n",
                "hello"},
        Framing{"transfer_coding_other_than_chunked",
                "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nabc", {}},
        // Content-Length.
        Framing{"content_lengths_differ",
                "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 6\r\n\r\nabcdef", {}},
        Framing{"content_lengths_agree",
                "HTTP/1.1 200 OK\r\nContent-Length: 3, 3\r\nContent-Length: 3\r\n\r\nabc", "abc"},
        Framing{"content_length_not_a_number",
                "HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\nabc", {}},
        Framing{"content_length_negative", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nneg", {}},
        Framing{"more_bytes_than_the_length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello, world",
                "hello"},
        Framing{"two_answers_back_to_back", framed("first") + framed("forged"), "first"},
        Framing{"no_content_for_204", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nhello",
                Bytes()},
        Framing{"status_999_passed_through", framed("nine", {}, "999 Odd"), "nine"},
        Framing{"http_1_0_answer", "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nold", "old"},
        Framing{"folded_header_line",
                "HTTP/1.1 200 OK\r\nX-Long: one\r\n two\r\nContent-Length: 2\r\n\r\nok", "ok"},
        Framing{"header_line_without_colon", "HTTP/1.1 200 OK\r\nnonsense\r\n\r\n", {}},
        // Header lines: up to 64 KiB in all.
        Framing{"headers_of_64_kib", headersOf(64 * 1024), "ok"},
        Framing{"headers_a_byte_over_64_kib", headersOf(64 * 1024 + 1), {}}),
    [](const auto &info) { return std::string(info.param.name); });

// Connections of ours to `port` that the kernel still holds established:
// one the far end has closed is in CLOSE_WAIT, or gone once we closed it.
int establishedTo(int port)
{
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        return -1;
    int count = 0;
    for (const QByteArray &line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 3 && fields[2].endsWith(':' + QByteArray::number(port, 16).toUpper().rightJustified(4, '0'))
            && fields[3] == "01")
            ++count;
    }
    return count;
}

// An add-on that closes a kept-alive connection while it is idle (as one
// with a keep-alive limit does): the next message goes, once, on a fresh
// connection rather than failing on the closed one.
TEST_F(HostileAddon, ConnectionClosedWhileIdleIsNotUsedAgain)
{
    const Bytes first = raw(framed("first"), "close");
    EXPECT_EQ(exchange(first).reply, "first");
    ASSERT_TRUE(testkit::waitUntil([&] { return establishedTo(m_addon.port()) == 0; }));
    EXPECT_EQ(exchange("after").reply, "after");
    ASSERT_EQ(connectionsOf("after").size(), 1);
    EXPECT_NE(connectionsOf("after"), connectionsOf(first));
}

// Bodies that run to the end of the connection are whole once it closes.
TEST_F(HostileAddon, BodyToTheCloseIsWholeAtTheClose)
{
    EXPECT_EQ(exchange(raw("HTTP/1.1 200 OK\r\n\r\nuntil the end", "close")).reply, "until the end");
    EXPECT_EQ(exchange(raw("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nclosing", "close")).reply,
              "closing");
    expectNextGetsItsOwn();
}

// A large reply compressed far beyond 40:1 is decoded whole, not dropped.
TEST_F(HostileAddon, HighlyCompressedReplyIsDecodedWhole)
{
    Bytes body = R"({"result":")" + Bytes(12 << 20, 'a') + R"("})";
    const Bytes compressed = gzipOf(body);
    ASSERT_GT(body.size() / compressed.size(), 40);
    EXPECT_EQ(exchange(raw(framed(compressed, "Content-Encoding: gzip\r\n"))).reply, body);
}

// Headers that never end fail that exchange as soon as they pass the
// limit, while another exchange is answered meanwhile.
TEST_F(HostileAddon, EndlessHeadersFailAloneAndSoon)
{
    QFuture<Bytes> endless = m_client.forward(steer({{"endless_headers", true}}), m_addon.port());
    QFuture<Bytes> other = m_client.forward(steer({{"body", "meanwhile"}, {"delay_ms", 300}}),
                                            m_addon.port());
    QElapsedTimer clock;
    clock.start();
    endless.waitForFinished();
    EXPECT_TRUE(isNoAnswer(endless.result()));
    EXPECT_LT(clock.elapsed(), std::chrono::milliseconds(limit).count() / 2);
    other.waitForFinished();
    EXPECT_EQ(other.result(), "meanwhile");
    expectNextGetsItsOwn();
}

// A listener of another account gets nothing at all, not even the first
// bytes: it might have taken the port while the add-on was not listening.
TEST(AddonClientListener, AnotherUsersListenerReceivesNothing)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to listen as another account";
    Standin stranger(QStringLiteral("echo"), {QStringLiteral("--as-user"), QStringLiteral("65534")});
    ASSERT_TRUE(stranger.started());
    AddonClient client(4s);
    const Timed answer = timedReply(client, R"({"key":"secret"})", stranger.port());
    EXPECT_TRUE(isNoAnswer(answer.reply)) << answer.reply.constData();
    EXPECT_LT(answer.ms, 2000);
    EXPECT_TRUE(isNoAnswer(timedReply(client, "again", stranger.port()).reply));
    EXPECT_EQ(stranger.requests().size(), 0);
}

}  // namespace
}  // namespace velloro
