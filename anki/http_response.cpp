// An HTTP/1.1 response read as RFC 9112 frames it, from bytes as they come.

#include "anki/http_response.h"

#include <algorithm>

namespace velloro {

namespace {

// A chunk-size line with its extensions; nothing real comes near it.
constexpr qsizetype chunkLineLimit = 4096;
// Room reserved for a body up front, whatever length it announces.
constexpr qint64 reserveLimit = qint64(16) << 20;

// ASCII digits only, whatever the locale, so callers may subtract '0' from a byte that passes.
bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Gives -1 for a byte that is no hex digit; chunkSizeLine() uses that to find where the size ends.
int hexValue(char c)
{
    if (isDigit(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t';
}

// Narrows the view without copying, so the result points into the caller's bytes and lives no
// longer than they do. All blanks give an empty view.
QByteArrayView trimmed(QByteArrayView v)
{
    while (!v.isEmpty() && isSpace(v.front()))
        v = v.sliced(1);
    while (!v.isEmpty() && isSpace(v.back()))
        v.chop(1);
    return v;
}

// 1*DIGIT, at most 18 of them (below 2^63), or -1.
qint64 decimal(QByteArrayView v)
{
    // Eighteen digits reach at most 10^18 - 1, so the loop below cannot overflow. A sign or an
    // inner blank is no digit and fails too: "+5" gives -1.
    if (v.isEmpty() || v.size() > 18)
        return -1;
    qint64 value = 0;
    for (char c : v) {
        if (!isDigit(c))
            return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

// Calls `f` with each element of a comma-separated list, trimmed; empty
// elements are skipped, as RFC 9110 allows. Stops when `f` returns false.
template <typename F>
bool eachElement(QByteArrayView list, F f)
{
    // The part after the last comma is an element as well, so the end is tested only after the
    // call: "a, ,b" calls `f` with "a" and "b".
    while (true) {
        const qsizetype comma = list.indexOf(',');
        const QByteArrayView element = trimmed(comma < 0 ? list : list.first(comma));
        if (!element.isEmpty() && !f(element))
            return false;
        if (comma < 0)
            return true;
        list = list.sliced(comma + 1);
    }
}

}  // namespace

HttpResponse::HttpResponse(qsizetype headerLimit) : m_headerLimit(headerLimit) {}

// Drops the buffer and the partial body, and returns the failed state so that feed() can return it
// directly. Only the pointer `why` is kept, so it must outlive this object; the callers here pass
// string literals.
HttpResponse::State HttpResponse::fail(const char *why)
{
    m_state = State::failed;
    m_failure = why;
    m_buffer.clear();
    m_offset = 0;
    m_body.clear();
    return m_state;
}

bool HttpResponse::reusable() const
{
    // Bytes left in the buffer after completion belong to no request, so even one of them rules
    // out reuse.
    return m_state == State::complete && m_http11 && !m_close && m_offset == m_buffer.size();
}

HttpResponse::State HttpResponse::feed(QByteArrayView bytes)
{
    // An empty read does not count as a start and does not mean the end of the connection;
    // finish() reports that.
    if (bytes.isEmpty())
        return m_state;
    m_started = true;
    if (m_state == State::complete)
        m_buffer.append(bytes);  // past the response: this connection is spent
    if (m_state != State::reading)
        return m_state;

    // Body bytes with nothing buffered before them go straight to the body.
    const bool inBody = m_phase == Phase::lengthBody || m_phase == Phase::chunkData
                        || m_phase == Phase::bodyToClose;
    // Only valid while the buffer is used up: otherwise older bytes would land in the body after
    // newer ones. With 10 bytes left and 14 fed, 10 go to the body and 4 go on to the buffer,
    // where the loop below deals with them.
    if (inBody && m_offset == m_buffer.size()) {
        const qsizetype n = m_phase == Phase::bodyToClose ? bytes.size()
                                                          : qsizetype(std::min<qint64>(m_left, bytes.size()));
        m_body.append(bytes.first(n));
        if (m_phase != Phase::bodyToClose)
            m_left -= n;
        bytes = bytes.sliced(n);
        if (m_left == 0 && m_phase == Phase::lengthBody)
            m_phase = Phase::done;
        else if (m_left == 0 && m_phase == Phase::chunkData)
            m_phase = Phase::chunkEnd;
    }
    // Drops the bytes already taken before appending, so the buffer does not grow with the whole
    // response.
    if (m_offset == m_buffer.size()) {
        m_buffer.clear();
        m_offset = 0;
    } else if (m_offset > 0) {
        m_buffer.remove(0, m_offset);
        m_offset = 0;
    }
    m_buffer.append(bytes);

    QByteArray line;
    // Each pass takes one line or one stretch of body and may change the phase. It returns as soon
    // as the current phase needs more bytes, and the next feed() resumes in that phase.
    while (m_state == State::reading) {
        switch (m_phase) {
        case Phase::statusLine:
        case Phase::headers:
        case Phase::trailers: {
            if (!takeLine(line, true)) {
                // An unfinished line is not yet in m_headerBytes, so its bytes are added here;
                // without that, a line that never ends could grow without limit.
                const qsizetype pending = m_buffer.size() - m_offset;
                if (m_headerBytes + pending > m_headerLimit)
                    return fail("headers too long");
                // Bytes that cannot become a status line fail now, not at the close.
                const QByteArrayView start = QByteArrayView(m_buffer).sliced(m_offset);
                // Compares as many bytes as have come, up to 7: "HTT" may still become a status
                // line, "SSH" cannot. A leading CR is let through because it may begin an empty
                // line, which is skipped before the status line.
                if (m_phase == Phase::statusLine && !start.isEmpty() && start.front() != '\r'
                    && !QByteArrayView("HTTP/1.").startsWith(start.first(std::min<qsizetype>(start.size(), 7))))
                    return fail("not an HTTP response");
                return m_state;
            }
            if (m_headerBytes > m_headerLimit)
                return fail("headers too long");
            if (line.contains('\r'))
                return fail("a bare CR in the head");
            if (m_phase == Phase::statusLine) {
                if (!line.isEmpty() && !statusLine(line))
                    return m_state;
            } else if (m_phase == Phase::headers) {
                if (!headerLine(line))
                    return m_state;
            } else if (line.isEmpty()) {
                m_phase = Phase::done;  // trailer fields are read and dropped
            }
            break;
        }
        case Phase::chunkSize:
            if (!takeLine(line, false)) {
                if (m_buffer.size() - m_offset > chunkLineLimit)
                    return fail("bad chunk size");
                return m_state;
            }
            if (!chunkSizeLine(line))
                return m_state;
            break;
        case Phase::lengthBody:
        case Phase::chunkData:
            takeBody(m_left);
            // Something still left means the buffer ran out, as takeBody() takes all it can.
            if (m_left > 0)
                return m_state;
            m_phase = m_phase == Phase::lengthBody ? Phase::done : Phase::chunkEnd;
            break;
        case Phase::chunkEnd:
            if (!takeLine(line, false)) {
                // Without a LF, at most a lone CR can be the start of a proper line end, so a
                // second pending byte already proves the chunk too long.
                if (m_buffer.size() - m_offset > 1)
                    return fail("a chunk longer than its size");
                return m_state;
            }
            if (!line.isEmpty())
                return fail("a chunk longer than its size");
            m_phase = Phase::chunkSize;
            break;
        // No length tells where this body ends, so the state stays reading until finish() is
        // called.
        case Phase::bodyToClose:
            m_body.append(QByteArrayView(m_buffer).sliced(m_offset));
            m_buffer.clear();
            m_offset = 0;
            return m_state;
        case Phase::done:
            m_state = State::complete;
            break;
        }
    }
    return m_state;
}

HttpResponse::State HttpResponse::finish()
{
    // A response that is already complete or failed keeps its state when the connection closes.
    if (m_state != State::reading)
        return m_state;
    if (m_phase == Phase::bodyToClose) {
        m_state = State::complete;
        return m_state;
    }
    return fail(m_started ? "cut short" : "closed without an answer");
}

bool HttpResponse::takeLine(QByteArray &line, bool head)
{
    // A line ends at LF, and one CR before it is dropped, so a bare LF is accepted too. "A: b\r\n"
    // gives "A: b" and adds 6 to m_headerBytes when it is part of the head.
    const qsizetype end = m_buffer.indexOf('\n', m_offset);
    if (end < 0)
        return false;
    qsizetype length = end - m_offset;
    if (length > 0 && m_buffer.at(end - 1) == '\r')
        --length;
    line = m_buffer.mid(m_offset, length);
    if (head)
        m_headerBytes += end + 1 - m_offset;
    m_offset = end + 1;
    return true;
}

// HTTP/1.x SP 3DIGIT [SP reason]; a new response begins with it.
bool HttpResponse::statusLine(const QByteArray &line)
{
    // The shortest line that passes is 12 bytes, as in "HTTP/1.1 200"; the size test must come
    // first, since the fixed positions are read after it.
    const QByteArrayView v(line);
    if (v.size() < 12 || !v.startsWith("HTTP/1.") || !isDigit(v[7]) || v[8] != ' '
        || !isDigit(v[9]) || !isDigit(v[10]) || !isDigit(v[11]) || (v.size() > 12 && v[12] != ' ')) {
        fail("not an HTTP response");
        return false;
    }
    m_status = (v[9] - '0') * 100 + (v[10] - '0') * 10 + (v[11] - '0');
    if (m_status == 101) {
        fail("switching protocols");
        return false;
    }
    m_http11 = v[7] != '0';
    // Clears what an interim answer's headers set, so that its framing or codings do not leak into
    // the final response. m_headerBytes is kept: the limit covers all the heads together.
    m_close = m_chunked = m_hasLength = false;
    m_length = 0;
    m_lastField.clear();
    m_contentEncoding.clear();
    m_phase = Phase::headers;
    return true;
}

bool HttpResponse::headerLine(const QByteArray &line)
{
    if (line.isEmpty())
        return headersDone();
    QByteArray name;
    QByteArrayView value;
    // The fold goes through the same branches as a field of its own: "Content-Encoding: gzip"
    // followed by " br" ends as "gzip, br".
    if (isSpace(line.front())) {
        // obs-fold: more of the field before, as further list elements
        if (m_lastField.isEmpty()) {
            fail("a folded line without a field");
            return false;
        }
        name = m_lastField;
        value = trimmed(line);
    } else {
        // No whitespace before the colon (RFC 9112 5.1): such a name is read
        // differently by different parsers.
        const qsizetype colon = line.indexOf(':');
        name = line.first(std::max<qsizetype>(colon, 0)).toLower();
        // A missing colon gives -1 and an empty name gives 0; both fail here, before the value is
        // cut out after the colon.
        if (colon <= 0 || name.contains(' ') || name.contains('\t')) {
            fail("a header line without a name");
            return false;
        }
        value = trimmed(QByteArrayView(line).sliced(colon + 1));
        m_lastField = name;
    }

    if (name == "content-length") {
        // Repeats must agree, within one field or across several: "5, 5" is 5, while "5, 6" fails.
        const bool good = eachElement(value, [this](QByteArrayView element) {
            const qint64 length = decimal(element);
            if (length < 0 || (m_hasLength && length != m_length))
                return false;
            m_hasLength = true;
            m_length = length;
            return true;
        });
        if (!good) {
            fail("a bad Content-Length");
            return false;
        }
    } else if (name == "transfer-encoding") {
        // m_chunked persists across fields, so a second Transfer-Encoding field naming another
        // coding fails just as "chunked, chunked" does.
        const bool good = eachElement(value, [this](QByteArrayView element) {
            if (m_chunked || element.compare("chunked", Qt::CaseInsensitive) != 0)
                return false;  // chunked must come last, and nothing else is decoded
            m_chunked = true;
            return true;
        });
        if (!good) {
            fail("a transfer coding other than chunked");
            return false;
        }
    } else if (name == "connection") {
        eachElement(value, [this](QByteArrayView element) {
            if (element.compare("close", Qt::CaseInsensitive) == 0)
                m_close = true;
            return true;
        });
    } else if (name == "content-encoding") {
        if (!m_contentEncoding.isEmpty() && !value.isEmpty())
            m_contentEncoding += ", ";
        m_contentEncoding += value;
    }
    return true;
}

bool HttpResponse::headersDone()
{
    m_lastField.clear();
    // Must come before the framing choices: an interim answer has no body, whatever its headers
    // say.
    if (m_status >= 100 && m_status <= 199) {
        m_phase = Phase::statusLine;  // an interim answer: the final one follows
        return true;
    }
    if (m_chunked && !m_http11) {
        fail("chunked coding in HTTP/1.0");
        return false;
    }
    // Tested before the length, because a 304 may state the Content-Length of a body it does not
    // send; waiting for it would stall.
    if (m_status == 204 || m_status == 304) {
        m_phase = Phase::done;
    } else if (m_chunked) {
        m_close |= m_hasLength;  // both framings given: this connection is not trusted again
        m_phase = Phase::chunkSize;
    } else if (m_hasLength) {
        m_left = m_length;
        // Only room is reserved: a longer body still fits, as appending grows it, but a huge
        // announced length alone takes no more than reserveLimit.
        m_body.reserve(qsizetype(std::min(m_length, reserveLimit)));
        m_phase = m_left == 0 ? Phase::done : Phase::lengthBody;
    } else {
        m_close = true;
        m_phase = Phase::bodyToClose;
    }
    return true;
}

// 1*HEXDIG [BWS ";" chunk-ext]
bool HttpResponse::chunkSizeLine(const QByteArray &line)
{
    qsizetype i = 0;
    // Leading zeros do not count towards the 15 digits, so "0001A" is 26 with two significant
    // digits. Fifteen hex digits stay below 2^60, within qint64.
    while (i < line.size() && line[i] == '0')
        ++i;
    const qsizetype significant = i;
    qint64 size = 0;
    while (i < line.size() && hexValue(line[i]) >= 0) {
        // Past 15 digits the size is refused below; it stops growing here
        // so that it cannot overflow first.
        if (i - significant < 15)
            size = size * 16 + hexValue(line[i]);
        ++i;
    }
    const QByteArrayView rest = trimmed(QByteArrayView(line).sliced(i));
    // No digit at all fails, and after the digits only blanks or an extension may follow: "1A;x=y"
    // is 26, "1A x" fails.
    if (i == 0 || i - significant > 15 || (!rest.isEmpty() && rest.front() != ';')) {
        fail("bad chunk size");
        return false;
    }
    if (size == 0) {
        m_phase = Phase::trailers;
    } else {
        m_left = size;
        m_phase = Phase::chunkData;
    }
    return true;
}

void HttpResponse::takeBody(qint64 &left)
{
    // Takes the smaller of what is owed and what is buffered, so bytes after the body or chunk
    // stay in the buffer for the next phase.
    const qsizetype n = qsizetype(std::min<qint64>(left, m_buffer.size() - m_offset));
    m_body.append(QByteArrayView(m_buffer).sliced(m_offset, n));
    m_offset += n;
    left -= n;
}

}  // namespace velloro
