// One HTTP client making COUNT exchanges in a row with the add-on on
// 127.0.0.1:PORT, printing one JSON line of its figures: the exchange's
// latency (median, min, max) and its CPU per exchange (the whole process,
// getrusage). Used by addon_bench.py for the baseline and the choice of
// client.
//
//   bench_addon_clients CLIENT PORT KIND COUNT
//   CLIENT: curl      libcurl, one easy handle kept alive (the baseline)
//           curl-fresh  libcurl on a fresh connection per exchange, the
//                     only way it never sends a POST twice
//           ours      the bridge's AddonClient, one exchange at a time
//   KIND:   1k        a 1 KB JSON message, echoed back
//           64k       a small message asking for a 65,536-byte reply

#include <QCoreApplication>
#include <QFuture>

#include <curl/curl.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "anki/addon_client.h"

namespace {

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
           + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The request body, and the size of the reply it asks for.
std::string bodyOf(const std::string &kind, std::size_t *replySize)
{
    if (kind == "64k") {
        *replySize = 65536;
        return R"({"standin":{"body_size":65536}})";
    }
    const std::string head = R"({"action":"bench","pad":")";
    std::string body = head + std::string(1024 - head.size() - 2, 'x') + "\"}";
    *replySize = body.size();
    return body;
}

std::size_t collect(char *data, std::size_t size, std::size_t count, void *reply)
{
    static_cast<std::string *>(reply)->append(data, size * count);
    return size * count;
}

// Runs `exchange` `count` times; false from it stops the run.
int measure(const char *client, const std::string &kind, int count,
            const std::function<bool()> &exchange)
{
    std::vector<double> micros;
    micros.reserve(std::size_t(count));
    const double cpu = cpuSeconds();
    for (int i = 0; i < count; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (!exchange()) {
            std::fprintf(stderr, "%s: exchange %d failed\n", client, i);
            return 1;
        }
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    const double cpuPer = 1e6 * (cpuSeconds() - cpu) / count;
    std::sort(micros.begin(), micros.end());
    std::printf(R"({"client":"%s","kind":"%s","n":%d,"median_us":%.1f,"min_us":%.1f,"max_us":%.1f,"cpu_us":%.1f})"
                "\n",
                client, kind.c_str(), count, micros[micros.size() / 2], micros.front(),
                micros.back(), cpuPer);
    return 0;
}

int runCurl(bool fresh, int port, const std::string &kind, int count)
{
    std::size_t replySize = 0;
    const std::string body = bodyOf(kind, &replySize);
    curl_global_init(CURL_GLOBAL_NOTHING);
    CURL *handle = curl_easy_init();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    curl_slist *headers = curl_slist_append(nullptr, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip
    std::string reply;
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, long(body.size()));
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(handle, CURLOPT_PROXY, "");
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_TCP_NODELAY, 1L);
    if (fresh) {
        curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L);
    }
    const int status = measure(fresh ? "curl-fresh" : "curl", kind, count, [&] {
        reply.clear();
        return curl_easy_perform(handle) == CURLE_OK && reply.size() == replySize;
    });
    curl_slist_free_all(headers);
    curl_easy_cleanup(handle);
    return status;
}

int runOurs(int argc, char **argv, int port, const std::string &kind, int count)
{
    QCoreApplication application(argc, argv);
    std::size_t replySize = 0;
    const velloro::Bytes body = velloro::Bytes::fromStdString(bodyOf(kind, &replySize));
    velloro::AddonClient client;
    return measure("ours", kind, count, [&] {
        QFuture<velloro::Bytes> reply = client.forward(body, port);
        reply.waitForFinished();
        return !reply.isCanceled() && std::size_t(reply.result().size()) == replySize;
    });
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s curl|curl-fresh|ours PORT 1k|64k COUNT\n", argv[0]);
        return 2;
    }
    const std::string client = argv[1];
    const int port = std::atoi(argv[2]);
    const std::string kind = argv[3];
    const int count = std::atoi(argv[4]);
    if (client == "ours")
        return runOurs(argc, argv, port, kind, count);
    return runCurl(client == "curl-fresh", port, kind, count);
}
