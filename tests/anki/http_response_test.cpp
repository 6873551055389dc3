// The response reader on its own: the same answer whole or a byte at a
// time, and when a connection may carry the next request.

#include <gtest/gtest.h>

#include <optional>

#include "anki/http_response.h"

namespace velloro {
namespace {

using State = HttpResponse::State;

// One row of the table: the bytes of an answer and what the reader must make of them. The defaults
// serve rows that end in reading or failed, where expectRead stops before it looks at status, body
// or reusable.
struct Reading {
    const char *name;
    Bytes bytes;
    bool closed;  // the connection ends after the bytes
    State state;
    int status = 0;
    Bytes body = {};
    bool reusable = false;
};

// Without this GoogleTest would show a failing row as raw bytes.
void PrintTo(const Reading &c, std::ostream *os)
{
    *os << c.name;
}

// Each row's name becomes part of a test name, so it may hold only letters, digits and
// underscores.
class Readings : public ::testing::TestWithParam<Reading> {};

// The function is void because ASSERT_EQ returns from it. A wrong state ends only this reading's
// checks, and the caller still goes on to the next one.
void expectRead(HttpResponse &response, const Reading &c)
{
    // The end of the connection has to be told before the state is asked. "all of it" without a
    // length is still reading until finish(), and complete after it.
    if (c.closed)
        response.finish();
    ASSERT_EQ(response.state(), c.state) << response.failure();
    if (c.state == State::failed) {
        EXPECT_STRNE(response.failure(), "");
    }
    if (c.state != State::complete)
        return;
    EXPECT_EQ(response.status(), c.status);
    EXPECT_EQ(response.body(), c.body);
    EXPECT_EQ(response.reusable(), c.reusable);
}

// A fresh reader takes each form, so no state carries over from the whole feed to the pieces.
TEST_P(Readings, WholeOrAByteAtATimeReadsTheSame)
{
    HttpResponse whole;
    whole.feed(GetParam().bytes);
    expectRead(whole, GetParam());

    HttpResponse pieces;
    // Single bytes put a cut at every place, such as between CR and LF or inside a chunk size.
    // Feeding goes on past the end of the answer: in bytes_after_it "ok" completes the body, and
    // the four bytes of "HTTP" that follow must leave it complete but no longer reusable. The view
    // points at the loop variable, so it is valid only during the call.
    for (char byte : GetParam().bytes)
        pieces.feed(QByteArrayView(&byte, 1));
    expectRead(pieces, GetParam());
}

// The last column tells rows apart that otherwise read alike: a chunked answer is reusable, but
// one that also carries a Content-Length is not, though its body is read by the chunks. With no
// bytes at all, as in closed_without_answer, the byte loop never feeds and finish() alone must
// fail the reader.
INSTANTIATE_TEST_SUITE_P(
    Table, Readings,
    ::testing::Values(
        Reading{"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false,
                State::complete, 200, "hello", true},
        Reading{"bare_line_feeds", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", false,
                State::complete, 200, "ok", true},
        Reading{"no_reason", "HTTP/1.1 404\r\nContent-Length: 0\r\n\r\n", false, State::complete,
                404, {}, true},
        Reading{"close_asked", "HTTP/1.1 200 OK\r\nConnection: keep-alive, Close\r\nContent-Length: 2\r\n\r\nok",
                false, State::complete, 200, "ok", false},
        Reading{"http_1_0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", false, State::complete,
                200, "ok", false},
        Reading{"bytes_after_it", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP", false,
                State::complete, 200, "ok", false},
        Reading{"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
                false, State::complete, 200, "ok", true},
        Reading{"chunked_with_length",
                "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 9\r\n\r\n2\r\nok\r\n0\r\n\r\n",
                false, State::complete, 200, "ok", false},
        Reading{"to_the_close", "HTTP/1.1 200 OK\r\n\r\nall of it", true, State::complete, 200,
                "all of it", false},
        Reading{"to_the_close_still_open", "HTTP/1.1 200 OK\r\n\r\nall of it", false, State::reading},
        Reading{"interims_then_final",
                "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early\r\nLink: x\r\n\r\nHTTP/1.1 201 Made\r\n"
                "Content-Length: 1\r\n\r\n!",
                false, State::complete, 201, "!", true},
        Reading{"not_modified_has_no_body", "HTTP/1.1 304 Not Modified\r\n\r\n", false,
                State::complete, 304, {}, true},
        Reading{"closed_without_answer", {}, true, State::failed},
        Reading{"closed_in_the_head", "HTTP/1.1 200 OK\r\nContent-", true, State::failed},
        Reading{"closed_in_the_body", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nshort", true,
                State::failed},
        Reading{"closed_in_a_chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",
                true, State::failed},
        Reading{"bare_cr_in_a_header", "HTTP/1.1 200 OK\r\nX: a\rb\r\nContent-Length: 0\r\n\r\n",
                false, State::failed},
        Reading{"space_before_the_colon", "HTTP/1.1 200 OK\r\nContent-Length : 2\r\n\r\nok", false,
                State::failed},
        Reading{"chunked_in_http_1_0", "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
                false, State::failed},
        Reading{"chunked_not_last",
                "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", false,
                State::failed},
        Reading{"lowercase_protocol", "http/1.1 200 OK\r\n\r\n", false, State::failed}),
    [](const auto &info) { return std::string(info.param.name); });

// The limit counts every line of the head, interim answers' included,
// with their line ends.
TEST(HttpResponseLimit, HeadLinesMayTakeTheLimitAndNotAByteMore)
{
    const Bytes interim = "HTTP/1.1 103 E\r\n\r\n";                   // 18 bytes
    const Bytes final = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";  // 38 bytes
    // 18 + 38 = 56 fits exactly, and 55 is passed by the last byte. The count must not start
    // afresh at the final answer, whose 38 bytes alone would fit either limit.
    for (const qsizetype limit : {qsizetype(56), qsizetype(55)}) {
        HttpResponse response(limit);
        response.feed(interim + final);
        EXPECT_EQ(response.state(), limit == 56 ? State::complete : State::failed) << limit;
    }
    // A line that never ends fails once it passes the limit, not at its end.
    HttpResponse endless(64);
    // 17 bytes of status line and 10 of the unfinished header make 27, within 64. The next 64
    // bring it to 91 with no line end in sight.
    endless.feed("HTTP/1.1 200 OK\r\nX-Filler: ");
    EXPECT_EQ(endless.state(), State::reading);
    endless.feed(Bytes(64, 'a'));
    EXPECT_EQ(endless.state(), State::failed);
}

// Bytes that cannot begin a status line fail when they come, so an answer
// that is not HTTP is not waited on until the connection ends.
TEST(HttpResponseStart, NotHttpFailsAtOnce)
{
    // A brace rules out a status line at the first byte, while "HTT" may still become one and has
    // to wait for more.
    HttpResponse response;
    EXPECT_EQ(response.feed("{\"res"), State::failed);
    HttpResponse prefix;
    EXPECT_EQ(prefix.feed("HTT"), State::reading);
}

}  // namespace
}  // namespace velloro
