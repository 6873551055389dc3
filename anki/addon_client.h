#pragma once

#include <QFuture>

#include <chrono>
#include <memory>

#include "wire/bytes.h"

namespace velloro {

// The error object that stands in for any reply the bridge cannot give:
// one the client's JSON writer failed to make, or one too long to frame.
inline const Bytes fallbackReply = QByteArrayLiteral(R"({"result":null,"error":"Fehler"})");

// The error object "Anki antwortet nicht. Läuft es gerade?": what the
// client answers for a message the add-on did not answer (nothing
// listening, another user's listener, a failed exchange, the idle limit),
// and what a caller answers for a message it will not send. Made once;
// callable from any thread.
const Bytes &noAnswerReply();

// The HTTP exchange with the add-on: each message is POSTed unchanged to
// http://127.0.0.1:<port>/ with "Content-Type: application/json", and the
// reply body, or the bridge's own German error object, comes back.
//
// Each message is sent at most once, whatever the add-on does: a
// connection that closes, resets or answers with something that is not a
// whole HTTP response gives the error object, never a second attempt. The
// response is read as RFC 9112 frames it (interim 1xx answers skipped;
// Content-Length, chunked, or to the close; 64 KiB of header lines at
// most), and no compression is asked for; a body the add-on content-codes
// anyway is decoded whole (gzip, deflate) or is the error. Nothing is sent
// until the listener that accepted the connection is known to be the
// user's own: one of another account gets nothing and gives the error.
// Redirects are not followed; any status is passed through.
//
// A small client of our own on plain sockets rather than libcurl: libcurl
// sends a POST again when a reused connection fails before any answer and
// has no switch against it, so it would need a fresh connection per
// exchange, which measured 3.7 to 6.4 times the latency of a kept-alive
// 1 KB exchange with the stand-in add-on (bench/README.md). Here connections are kept alive
// and used again only when found open with nothing unread; a close racing
// with the next request gives that request the error.
//
// Threads: forward() may be called from any thread. Exchanges run on the
// client's own worker thread, never on the caller's, so the main thread is
// never blocked; futures finish there, so continuations attached with
// then() run on the worker unless given another context. Up to 6 exchanges
// are on the wire at once. The rest wait in fair turns by their guard:
// whenever a place frees, it goes round robin to the next guard with
// exchanges waiting, and within one guard in arrival order; exchanges
// without a guard take their turns together, as one guard. So an exchange
// at the front of its guard's line waits for at most one exchange of each
// other guard, however many another has waiting. Each one's time-out
// starts when it is sent, so time spent waiting inside the client does
// not count. The time-out is an idle time: it restarts whenever bytes
// move. A QCoreApplication must exist.
class AddonClient {
public:
    // `timeout`: 12 s in production; tests inject shorter ones.
    explicit AddonClient(std::chrono::milliseconds timeout = std::chrono::seconds(12));
    // Stops the worker; the futures of exchanges not yet finished are
    // cancelled, and their requests dropped.
    ~AddonClient();

    AddonClient(const AddonClient &) = delete;
    AddonClient &operator=(const AddonClient &) = delete;

    // Starts one exchange. The future always finishes with reply bytes
    // (never an exception): the add-on's body, or an error object
    //   {"result":null,"error":"<German text>"}
    // for a bad port, a failed exchange, or a 403 with an empty body.
    // A negative port or one above 65535 makes no URL: the future is
    // finished on return, and nothing is sent. Port 0 is tried, and fails
    // like a port on which nothing listens.
    // `guard` names whom the exchange is for, for its turns (above). If it
    // is given and has expired when the guard's turn comes, no request is
    // made: the futures of all of its waiting exchanges are cancelled.
    QFuture<Bytes> forward(const Bytes &message, qint64 port, std::weak_ptr<const void> guard = {});

private:
    class Engine;
    struct Worker;
    std::unique_ptr<Worker> m_worker;
};

}  // namespace velloro
