#pragma once

#include <QFuture>

#include <chrono>
#include <memory>

#include "wire/bytes.h"

namespace velloro {

// The error object that stands in for any reply the bridge cannot give:
// one the client's JSON writer failed to make, or one too long to frame.
inline const Bytes fallbackReply = QByteArrayLiteral(R"({"result":null,"error":"Fehler"})");

// The HTTP exchange with the add-on: each message is POSTed unchanged to
// http://127.0.0.1:<port>/ with "Content-Type: application/json", and the
// reply body, or the bridge's own German error object, comes back.
//
// Threads: forward() may be called from any thread. Exchanges run on the
// client's own worker thread, never on the caller's, so the main thread is
// never blocked; futures finish there, so continuations attached with
// then() run on the worker unless given another context. Up to 6 exchanges
// are on the wire at once (Qt's connections per host); the rest wait in
// arrival order, and each one's time-out starts when it is sent, so time
// spent waiting inside the client does not count. The time-out is an idle
// time: it restarts whenever bytes move. A QCoreApplication must exist.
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
    // If `guard` is given and has expired when the exchange is about to be
    // sent, no request is made and the future is cancelled instead.
    QFuture<Bytes> forward(const Bytes &message, qint64 port, std::weak_ptr<const void> guard = {});

private:
    struct Worker;
    std::unique_ptr<Worker> m_worker;
};

}  // namespace velloro
