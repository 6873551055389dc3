#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include "wire/bytes.h"

namespace velloro {

// Reads the one HTTP/1.1 response to a request from the bytes of its
// connection, as they arrive. Pure: no I/O, no clock; any thread, one at a
// time.
//
// Interim 1xx answers are skipped until the final one (a 101 is a failure:
// no upgrade is ever asked for). The body is framed by chunked coding, by
// Content-Length, or by the end of the connection; 1xx, 204 and 304 have
// none. Whatever breaks the framing fails the whole response: a bad
// status line, a header line without a colon, differing Content-Lengths,
// a transfer coding other than chunked, a bad chunk size, a chunk without
// its line end, a body cut short by the end of the connection. Status
// lines, header lines and trailers together may take `headerLimit` bytes;
// one byte more fails. A failed response stays failed.
class HttpResponse {
public:
    enum class State { reading, complete, failed };

    explicit HttpResponse(qsizetype headerLimit = 64 * 1024);

    // The next bytes read from the connection.
    State feed(QByteArrayView bytes);
    // The connection has ended (the peer closed it): a body that runs to
    // the end is complete now; anything else unfinished fails.
    State finish();

    State state() const { return m_state; }
    // Why it failed, in a few words, for the log; never any of its bytes.
    const char *failure() const { return m_failure; }
    // Any bytes at all have come.
    bool started() const { return m_started; }

    // Valid once complete.
    int status() const { return m_status; }
    const Bytes &body() const { return m_body; }  // still content-coded
    // Every Content-Encoding the response named, comma-joined, as sent.
    const QByteArray &contentEncoding() const { return m_contentEncoding; }
    // The connection may carry another request: HTTP/1.1, no "close", a
    // body of known length, and nothing that came after the response.
    bool reusable() const;

private:
    enum class Phase { statusLine, headers, lengthBody, chunkSize, chunkData, chunkEnd, trailers,
                       bodyToClose, done };

    State fail(const char *why);
    // Takes one line from the buffer, without its line end; a line of the
    // head is counted, line end included, in m_headerBytes. False while
    // none is complete.
    bool takeLine(QByteArray &line, bool head);
    bool statusLine(const QByteArray &line);
    bool headerLine(const QByteArray &line);
    bool headersDone();
    bool chunkSizeLine(const QByteArray &line);
    void takeBody(qint64 &left);

    const qsizetype m_headerLimit;
    qsizetype m_headerBytes = 0;  // status lines, header lines, trailers so far
    State m_state = State::reading;
    Phase m_phase = Phase::statusLine;
    const char *m_failure = "";
    bool m_started = false;

    QByteArray m_buffer;  // bytes not yet taken; m_offset of them already taken
    qsizetype m_offset = 0;

    // The response being read (an interim one is forgotten at its end).
    int m_status = 0;
    bool m_http11 = false;
    bool m_close = false;
    bool m_chunked = false;
    bool m_hasLength = false;
    qint64 m_length = 0;
    QByteArray m_lastField;  // lower-case name of the previous field, for obs-fold
    QByteArray m_contentEncoding;
    qint64 m_left = 0;  // body or chunk bytes still to come
    Bytes m_body;
};

}  // namespace velloro
