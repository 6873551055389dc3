// The exchanges with the add-on: a small HTTP/1.1 client on the worker's event loop.

#include "anki/addon_client.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPromise>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "anki/content_coding.h"
#include "anki/fair_queue.h"
#include "anki/http_response.h"
#include "anki/listener_owner.h"
#include "anki/log.h"

namespace velloro {

namespace {

constexpr int maxExchangesOnTheWire = 6;

Bytes errorObject(const char *germanText)
{
    const QJsonObject object{{QStringLiteral("result"), QJsonValue::Null},
                             {QStringLiteral("error"), QString::fromUtf8(germanText)}};
    const Bytes json = QJsonDocument(object).toJson(QJsonDocument::Compact);
    return json.isEmpty() ? fallbackReply : json;  // a writer that failed gives no text
}

const char *const invalidPortText = "Ungültiger Port";
const char *const noAnswerText = "Anki antwortet nicht. Läuft es gerade?";
const char *const wrongKeyText = "Falscher Schlüssel";

// A default-constructed weak_ptr shares no owner with anything, not even
// with another empty one; an expired guard still remembers its owner.
bool isSet(const std::weak_ptr<const void> &guard)
{
    const std::weak_ptr<const void> none;
    return guard.owner_before(none) || none.owner_before(guard);
}

Bytes requestFor(const Bytes &message, quint16 port)
{
    Bytes request = "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + Bytes::number(port)
                    + "\r\nContent-Type: application/json\r\nAccept-Encoding: identity\r\n"
                      "Content-Length: "
                    + Bytes::number(message.size()) + "\r\n\r\n";
    request += message;
    return request;
}

// How the add-on last behaved, for a log line per change rather than per
// request.
struct Health {
    enum Kind { unknown, answering, unreachable, anotherUser, errorStatus } kind = unknown;
    int status = 0;
    friend bool operator==(const Health &, const Health &) = default;
};

}  // namespace

// Everything below lives on the worker thread: the engine is moved there
// before the thread starts and deleted there as it ends, and every member
// is touched only from events delivered to it. `timeout` is fixed.
//
// Each connection is a plain non-blocking socket watched by two notifiers,
// so the end of the stream (0 from recv) is told apart from a reset
// (ECONNRESET): a body that runs to the close is whole only after a close.
class AddonClient::Engine : public QObject {
public:
    struct Exchange {
        Bytes message;
        quint16 port;
        std::shared_ptr<QPromise<Bytes>> promise;
    };

    explicit Engine(std::chrono::milliseconds timeout) : m_timeout(timeout) {}

    ~Engine() override
    {
        // Exchanges still on the wire are cancelled with their promises.
        while (!m_connections.empty())
            drop(m_connections.begin());
    }

    void enqueue(const std::weak_ptr<const void> &guard, Exchange exchange)
    {
        m_waiting.push(guard, std::move(exchange));
        sendWaiting();
    }

private:
    // One connection to the add-on and the exchange it carries, if any. It
    // carries one exchange at a time, and another only when its response
    // said it may and nothing has come on it since.
    struct Connection {
        int fd = -1;  // closed by drop()
        quint16 port = 0;
        QSocketNotifier *readable = nullptr;  // children of the engine, deleted later
        QSocketNotifier *writable = nullptr;
        QTimer *silence = nullptr;
        int connectError = 0;  // connect() failed at once with this
        bool connected = false;
        bool verified = false;  // the listener that accepted it is the user's own
        std::optional<Exchange> exchange;
        std::optional<HttpResponse> response;
        Bytes request;  // what is still to be written of it from `written` on
        qsizetype written = 0;
        QElapsedTimer clock;
    };
    using Connections = std::vector<std::unique_ptr<Connection>>;

    // Each free place goes to the next guard's turn. A guard found expired
    // at its turn gets nothing sent: all it has waiting is cancelled, and
    // the place goes to the next. Not re-entered: an exchange that fails at
    // once, from within the loop, only frees its place, and the loop goes on.
    void sendWaiting()
    {
        if (m_sending)
            return;
        m_sending = true;
        while (m_onTheWire < maxExchangesOnTheWire && !m_waiting.empty()) {
            const std::weak_ptr<const void> &guard = m_waiting.nextGuard();
            if (isSet(guard) && guard.expired()) {
                for (Exchange &dropped : m_waiting.takeAllOfNext()) {
                    dropped.promise->future().cancel();
                    dropped.promise->finish();
                }
                continue;
            }
            ++m_onTheWire;
            start(m_waiting.take());
        }
        m_sending = false;
    }

    void start(Exchange exchange)
    {
        Connection *c = idleConnectionTo(exchange.port);
        if (!c)
            c = open(exchange.port);
        c->request = requestFor(exchange.message, exchange.port);
        c->written = 0;
        c->exchange = std::move(exchange);
        c->response.emplace();
        c->clock.start();
        c->silence->start();  // the idle limit starts as the message goes out
        if (c->fd < 0 || c->connectError != 0)
            unreachable(*c);
        else if (c->verified)
            write(*c);
        else if (c->connected)
            verify(*c);
    }

    // An idle connection to `port` that is still open with nothing unread;
    // idle ones found closed are dropped on the way.
    Connection *idleConnectionTo(quint16 port)
    {
        for (auto it = m_connections.begin(); it != m_connections.end();) {
            Connection &c = **it;
            if (c.exchange || c.port != port) {
                ++it;
                continue;
            }
            char byte;
            if (::recv(c.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0
                && (errno == EAGAIN || errno == EWOULDBLOCK))
                return &c;
            it = drop(it);
        }
        return nullptr;
    }

    Connection *open(quint16 port)
    {
        // At most as many connections as exchanges on the wire: an idle one
        // to another port gives way.
        if (m_connections.size() >= std::size_t(maxExchangesOnTheWire)) {
            for (auto it = m_connections.begin(); it != m_connections.end(); ++it) {
                if (!(*it)->exchange) {
                    drop(it);
                    break;
                }
            }
        }
        auto owned = std::make_unique<Connection>();
        Connection *c = owned.get();
        c->port = port;
        c->silence = new QTimer(this);
        c->silence->setTimerType(Qt::PreciseTimer);  // Qt's coarse timers may fire 5 % early
        c->silence->setSingleShot(true);
        c->silence->setInterval(m_timeout);
        QObject::connect(c->silence, &QTimer::timeout, this,
                         [this, c] { fail(*c, "no bytes moved within the idle limit"); });
        m_connections.push_back(std::move(owned));

        c->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c->fd < 0)
            return c;
        const int on = 1;
        ::setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        c->readable = new QSocketNotifier(c->fd, QSocketNotifier::Read, this);
        c->writable = new QSocketNotifier(c->fd, QSocketNotifier::Write, this);
        QObject::connect(c->readable, &QSocketNotifier::activated, this, [this, c] { read(*c); });
        QObject::connect(c->writable, &QSocketNotifier::activated, this, [this, c] { writableNow(*c); });
        c->readable->setEnabled(false);

        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(c->fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
            c->connected = true;
            c->readable->setEnabled(true);
            c->writable->setEnabled(false);
        } else if (errno != EINPROGRESS) {
            // Refused at once (nothing listens): told when the exchange starts.
            c->writable->setEnabled(false);
            c->connectError = errno;
        }
        return c;
    }

    void writableNow(Connection &c)
    {
        if (!c.connected) {
            int error = 0;
            socklen_t size = sizeof error;
            ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &size);
            if (error != 0) {
                unreachable(c);
                return;
            }
            c.connected = true;
            c.readable->setEnabled(true);
            c.writable->setEnabled(false);
            if (c.exchange)
                verify(c);
            return;
        }
        write(c);
    }

    void unreachable(Connection &c)
    {
        report({Health::unreachable}, c.port);
        fail(c, "the connection was refused");
    }

    // Nothing is sent until the listener that accepted us is known to be
    // the user's own: another account may have bound the port while the
    // add-on was not listening.
    void verify(Connection &c)
    {
        sockaddr_in local{};
        socklen_t size = sizeof local;
        std::optional<uid_t> owner;
        if (::getsockname(c.fd, reinterpret_cast<sockaddr *>(&local), &size) == 0)
            owner = listenerOwnerOf(ntohs(local.sin_port), c.port);
        if (!owner) {
            // Gone again before it could be told, or never there: nothing to send to.
            report({Health::unreachable}, c.port);
            fail(c, "the listener could not be told");
            return;
        }
        if (*owner != ::geteuid()) {
            report({Health::anotherUser}, c.port);
            fail(c, "a listener of another user");
            return;
        }
        c.verified = true;
        write(c);
    }

    void write(Connection &c)
    {
        while (c.written < c.request.size()) {
            const ssize_t n = ::send(c.fd, c.request.constData() + c.written,
                                     size_t(c.request.size() - c.written), MSG_NOSIGNAL);
            if (n > 0) {
                c.written += n;
                c.silence->start();
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                c.writable->setEnabled(true);
                return;
            }
            // The far end is gone; what it sent before may still be read.
            c.writable->setEnabled(false);
            return;
        }
        c.writable->setEnabled(false);
        c.request.clear();
        c.written = 0;
    }

    // Reads what has come, a bounded amount per turn so that one fast
    // reply does not hold up the other exchanges.
    void read(Connection &c)
    {
        for (int turn = 0; turn < 16; ++turn) {
            const ssize_t n = ::recv(c.fd, m_readBuffer.data(), m_readBuffer.size(), 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            if (!c.exchange) {
                close(c);  // closed, or bytes nobody asked for: this connection is spent
                return;
            }
            if (n > 0) {
                c.silence->start();
                if (c.response->feed(QByteArrayView(m_readBuffer.data(), n))
                    != HttpResponse::State::reading) {
                    answered(c);
                    return;
                }
                continue;
            }
            if (n == 0) {
                c.response->finish();  // the far end closed: the end of the stream
                answered(c);
            } else {
                fail(c, "the connection was reset");
            }
            return;
        }
    }

    void answered(Connection &c)
    {
        const HttpResponse &response = *c.response;
        if (response.state() == HttpResponse::State::failed) {
            fail(c, response.failure());
            return;
        }
        std::optional<Bytes> body = decodeContent(response.body(), response.contentEncoding());
        if (!body) {
            fail(c, "a content coding that cannot be undone");
            return;
        }
        const int status = response.status();
        report(status >= 400 ? Health{Health::errorStatus, status} : Health{Health::answering},
               c.port);
        qCDebug(lcAddon).nospace() << "exchange: status " << status << ", "
                                   << c.exchange->message.size() << " bytes out, "
                                   << response.body().size() << " in, " << body->size()
                                   << " decoded, " << c.clock.elapsed() << " ms";
        const bool wrongKey = status == 403 && body->isEmpty();
        // An answer that came before the whole request was written leaves
        // the rest of it unsent: that connection cannot carry another.
        const bool reusable = response.reusable() && c.request.isEmpty();
        finish(c, wrongKey ? errorObject(wrongKeyText) : std::move(*body), reusable);
    }

    void fail(Connection &c, const char *why)
    {
        if (!c.exchange)
            return;
        qCDebug(lcAddon).nospace() << "exchange failed after " << c.clock.elapsed() << " ms: " << why;
        finish(c, noAnswerReply(), false);
    }

    // Hands the reply over, once, and keeps the connection for the next
    // exchange or closes it.
    void finish(Connection &c, Bytes reply, bool reusable)
    {
        Exchange exchange = std::move(*c.exchange);
        c.exchange.reset();
        c.response.reset();
        c.silence->stop();
        if (!reusable)
            close(c);
        exchange.promise->addResult(std::move(reply));
        exchange.promise->finish();
        --m_onTheWire;
        sendWaiting();
    }

    void close(Connection &c)
    {
        for (auto it = m_connections.begin(); it != m_connections.end(); ++it) {
            if (it->get() == &c) {
                drop(it);
                return;
            }
        }
    }

    // The connection leaves the pool and its socket is closed now; its
    // notifiers and timer go once the current signal has returned.
    Connections::iterator drop(Connections::iterator it)
    {
        Connection &c = **it;
        for (QObject *watcher : {static_cast<QObject *>(c.readable),
                                 static_cast<QObject *>(c.writable),
                                 static_cast<QObject *>(c.silence)}) {
            if (!watcher)
                continue;
            watcher->disconnect(this);
            if (auto *notifier = qobject_cast<QSocketNotifier *>(watcher))
                notifier->setEnabled(false);
            watcher->deleteLater();
        }
        c.silence->stop();
        if (c.fd >= 0)
            ::close(c.fd);
        return m_connections.erase(it);
    }

    void report(Health health, quint16 port)
    {
        if (health == m_health)
            return;
        const Health before = std::exchange(m_health, health);
        switch (health.kind) {
        case Health::unknown:
            break;
        case Health::answering:
            if (before.kind != Health::unknown)
                qCInfo(lcAddon) << "the add-on answers again on port" << port;
            break;
        case Health::unreachable:
            qCWarning(lcAddon) << "the add-on cannot be reached on port" << port;
            break;
        case Health::anotherUser:
            qCWarning(lcAddon) << "port" << port
                               << "is held by another user's listener: nothing is sent to it";
            break;
        case Health::errorStatus:
            qCWarning(lcAddon) << "the add-on answers with status" << health.status;
            break;
        }
    }

    const std::chrono::milliseconds m_timeout;
    FairQueue<Exchange> m_waiting;  // in turns by guard, arrival order within one
    Connections m_connections;
    int m_onTheWire = 0;
    bool m_sending = false;
    Health m_health;
    std::vector<char> m_readBuffer = std::vector<char>(256 * 1024);
};

// The worker thread and its engine. The engine is deleted on the worker as
// the thread ends; exchanges not finished then are cancelled with their
// promises, and events still posted to it are dropped with it.
struct AddonClient::Worker {
    explicit Worker(std::chrono::milliseconds timeout) : engine(new Engine(timeout))
    {
        engine->moveToThread(&thread);
        QObject::connect(&thread, &QThread::finished, engine, &QObject::deleteLater);
        thread.setObjectName(QStringLiteral("addon-client"));
        thread.start();
    }

    ~Worker()
    {
        thread.quit();
        thread.wait();
    }

    QThread thread;
    Engine *engine;
};

const Bytes &noAnswerReply()
{
    static const Bytes reply = errorObject(noAnswerText);
    return reply;
}

AddonClient::AddonClient(std::chrono::milliseconds timeout)
    : m_worker(std::make_unique<Worker>(timeout))
{
}

AddonClient::~AddonClient() = default;

QFuture<Bytes> AddonClient::forward(const Bytes &message, qint64 port,
                                    std::weak_ptr<const void> guard)
{
    auto promise = std::make_shared<QPromise<Bytes>>();
    QFuture<Bytes> future = promise->future();
    promise->start();

    // "http://127.0.0.1:<port>" is a URL only for a port of 0 to 65535;
    // port 0 is tried, and fails like any port on which nothing listens.
    if (port < 0 || port > 65535) {
        promise->addResult(errorObject(invalidPortText));
        promise->finish();
        return future;
    }

    Engine::Exchange exchange{message, quint16(port), std::move(promise)};
    Engine *engine = m_worker->engine;
    QMetaObject::invokeMethod(
        engine,
        [engine, guard = std::move(guard), exchange = std::move(exchange)]() mutable {
            engine->enqueue(guard, std::move(exchange));
        },
        Qt::QueuedConnection);
    return future;
}

}  // namespace velloro
