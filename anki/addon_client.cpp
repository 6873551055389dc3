#include "anki/addon_client.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPromise>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <deque>

namespace velloro {

namespace {

// Qt's HTTP/1.1 client opens at most this many connections per host and
// queues further requests inside itself, where their transfer time-out
// already runs. The client keeps its own queue and hands over no more.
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

// True when the reply carries a whole HTTP response, whatever its status.
// Qt reports 4xx/5xx statuses as errors too (a 407 even as a proxy error,
// though no proxy is used); only network-level failures (refused, closed,
// timed out, aborted...) and broken responses count as failed exchanges.
bool exchangeCompleted(const QNetworkReply &reply)
{
    if (!reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
        return false;
    const auto error = reply.error();
    const bool transport = (error >= QNetworkReply::ConnectionRefusedError
                            && error < QNetworkReply::ProxyConnectionRefusedError)
                           || error == QNetworkReply::ProtocolFailure
                           || error == QNetworkReply::ProtocolUnknownError;
    return !transport;
}

Bytes replyFor(QNetworkReply &reply)
{
    if (!exchangeCompleted(reply))
        return errorObject(noAnswerText);
    const Bytes body = reply.readAll();
    const int status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status == 403 && body.isEmpty())
        return errorObject(wrongKeyText);
    return body;
}

}  // namespace

// Lives on the worker thread once started: `context` and everything below it
// (the network manager, the queue, the count) are touched only there, from
// events posted to `context`. `timeout` is fixed at construction.
struct AddonClient::Worker {
    struct Exchange {
        QUrl url;
        Bytes message;
        std::weak_ptr<const void> guard;
        bool guarded;
        std::shared_ptr<QPromise<Bytes>> promise;
    };

    explicit Worker(std::chrono::milliseconds timeout) : timeout(timeout)
    {
        network = new QNetworkAccessManager(context);
        network->setProxy(QNetworkProxy::NoProxy);  // loopback only, never via a proxy
        context->moveToThread(&thread);
        QObject::connect(&thread, &QThread::finished, context, &QObject::deleteLater);
        thread.setObjectName(QStringLiteral("addon-client"));
        thread.start();
    }

    ~Worker()
    {
        thread.quit();
        thread.wait();
    }

    void enqueue(Exchange exchange)
    {
        QMetaObject::invokeMethod(
            context,
            [this, exchange = std::move(exchange)]() mutable {
                waiting.push_back(std::move(exchange));
                sendWaiting();
            },
            Qt::QueuedConnection);
    }

    void sendWaiting()
    {
        while (onTheWire < maxExchangesOnTheWire && !waiting.empty()) {
            Exchange exchange = std::move(waiting.front());
            waiting.pop_front();
            if (exchange.guarded && exchange.guard.expired()) {
                exchange.promise->future().cancel();
                exchange.promise->finish();
                continue;
            }
            send(std::move(exchange));
        }
    }

    void send(Exchange exchange)
    {
        QNetworkRequest request(exchange.url);
        request.setHeader(QNetworkRequest::ContentTypeHeader,
                          QByteArrayLiteral("application/json"));
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                             QNetworkRequest::ManualRedirectPolicy);
        ++onTheWire;
        QNetworkReply *reply = network->post(request, exchange.message);
        watchForSilence(reply);
        QObject::connect(reply, &QNetworkReply::finished, context,
                         [this, reply, promise = std::move(exchange.promise)] {
                             promise->addResult(replyFor(*reply));
                             promise->finish();
                             reply->deleteLater();
                             --onTheWire;
                             sendWaiting();
                         });
    }

    // Aborts the exchange after `timeout` without progress either way. Started
    // now, with the request on a free connection: the message's whole
    // time-out is spent on the wire, none of it queued. A precise timer,
    // since Qt's own transfer time-out may fire up to 5 % early.
    void watchForSilence(QNetworkReply *reply) const
    {
        auto *silence = new QTimer(reply);
        silence->setTimerType(Qt::PreciseTimer);
        silence->setSingleShot(true);
        silence->setInterval(timeout);
        QObject::connect(silence, &QTimer::timeout, reply, &QNetworkReply::abort);
        const auto progress = [silence] { silence->start(); };
        QObject::connect(reply, &QNetworkReply::uploadProgress, silence, progress);
        QObject::connect(reply, &QNetworkReply::downloadProgress, silence, progress);
        silence->start();
    }

    const std::chrono::milliseconds timeout;
    QThread thread;
    QObject *context = new QObject;  // deleted on the worker thread as it ends
    QNetworkAccessManager *network;  // child of context
    std::deque<Exchange> waiting;
    int onTheWire = 0;
};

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

    // QUrl refuses a negative port and one above 65535: no request is made.
    // Port 0 is a valid URL; the connection to it fails like any other.
    const QUrl url(QStringLiteral("http://127.0.0.1:") + QString::number(port), QUrl::StrictMode);
    if (!url.isValid()) {
        promise->addResult(errorObject(invalidPortText));
        promise->finish();
        return future;
    }

    const bool guarded = isSet(guard);
    m_worker->enqueue({url, message, std::move(guard), guarded, std::move(promise)});
    return future;
}

}  // namespace velloro
