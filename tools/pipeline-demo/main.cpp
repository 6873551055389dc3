// Walks a few messages down the request path without Bluetooth: frames
// them, cuts the byte stream into random pieces as the phone's writes would,
// reassembles, forwards each message to a stand-in add-on and prints
// request and reply.
//
// Usage: pipeline-demo <path to addon_standin.py>

#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>

#include <cstdio>
#include <random>

#include "anki/addon_client.h"
#include "wire/wire.h"

using namespace velloro;

namespace {

// Starts the stand-in on a free port; returns the port, or 0.
int startStandin(QProcess &process, const QString &script)
{
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QStandardPaths::findExecutable(QStringLiteral("python3")),
                  {script, QStringLiteral("--port"), QStringLiteral("0")});
    while (!process.canReadLine() && process.waitForReadyRead(10'000)) {
    }
    const QByteArray line = process.readLine().trimmed();
    return line.startsWith("PORT ") ? line.mid(5).toInt() : 0;
}

void show(const char *label, const Bytes &bytes)
{
    std::printf("  %-8s %4lld bytes  %s\n", label, static_cast<long long>(bytes.size()),
                bytes.left(120).constData());
}

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: pipeline-demo <path to addon_standin.py>\n");
        return 2;
    }
    QProcess standin;
    const int port = startStandin(standin, QString::fromLocal8Bit(argv[1]));
    if (port == 0) {
        std::fprintf(stderr, "pipeline-demo: the stand-in add-on did not start\n");
        return 1;
    }
    std::printf("stand-in add-on listening on 127.0.0.1:%d\n", port);

    const QList<Bytes> messages{
        R"({"action":"deckNames","version":6})",
        R"({"action":"guiCurrentCard","note":"Grüße aus dem Zug"})",
        Bytes(),
        R"({"standin":{"status":403}})",
        R"({"standin":{"status":200,"body":"{\"result\":[1,2,3],\"error\":null}","delay_ms":300}})",
    };

    Bytes stream;
    for (const Bytes &message : messages)
        stream += Wire::frame(message).value();

    std::random_device seeder;
    const unsigned seed = seeder();
    std::mt19937 random(seed);
    std::uniform_int_distribution<qsizetype> pieceSize(1, 40);
    std::printf("%lld framed bytes, cut into random pieces of 1 to 40 bytes (seed %u)\n",
                static_cast<long long>(stream.size()), seed);

    Wire::Reassembler reassembler;
    AddonClient client;
    QList<std::pair<Bytes, QFuture<Bytes>>> exchanges;
    int pieces = 0;
    for (qsizetype at = 0; at < stream.size(); ++pieces) {
        const Bytes piece = stream.mid(at, pieceSize(random));
        at += piece.size();
        for (const Bytes &message : reassembler.feed(piece))
            exchanges.append({message, client.forward(message, port)});
    }
    std::printf("%d pieces gave %lld messages\n\n", pieces, static_cast<long long>(exchanges.size()));

    // A port that makes no URL is answered without any request.
    exchanges.append({R"({"action":"deckNames"})", client.forward(R"({"action":"deckNames"})", -1)});

    for (qsizetype i = 0; i < exchanges.size(); ++i) {
        auto &[request, reply] = exchanges[i];
        reply.waitForFinished();
        std::printf("exchange %lld%s\n", static_cast<long long>(i + 1),
                    i + 1 == exchanges.size() ? " (port -1)" : "");
        show("request", request);
        show("reply", reply.result());
    }

    standin.kill();
    standin.waitForFinished();
    return 0;
}
