#pragma once

// INTERFACE FIXED; implementation belongs to the anki layer.

#include <QFuture>

#include <chrono>
#include <memory>

#include "wire/bytes.h"

namespace velloro {

// The HTTP exchange with the add-on: each message is POSTed unchanged to
// http://127.0.0.1:<port>/ with "Content-Type: application/json", and the
// reply body, or the bridge's own German error object, comes back.
//
// Threads: forward() may be called from any thread. Exchanges run on the
// client's own worker thread, never on the caller's, so the main thread is
// never blocked. Several exchanges run at once; each gets its full time-out
// on the wire (time spent queued inside the client does not count).
class AddonClient {
public:
    explicit AddonClient(std::chrono::milliseconds timeout = std::chrono::seconds(12));
    ~AddonClient();  // stops the worker; exchanges still running are dropped

    AddonClient(const AddonClient &) = delete;
    AddonClient &operator=(const AddonClient &) = delete;

    // Starts one exchange. The future always finishes with reply bytes
    // (never an exception): the add-on's body, or an error object
    //   {"result":null,"error":"<German text>"}
    // for a bad port, a failed exchange, or a 403 with an empty body.
    // If `guard` is given and has expired when the exchange is about to be
    // sent, no request is made and the future is cancelled instead.
    QFuture<Bytes> forward(const Bytes &message, qint64 port,
                           std::weak_ptr<const void> guard = {});

private:
    struct Worker;
    std::unique_ptr<Worker> worker;
};

}  // namespace velloro
