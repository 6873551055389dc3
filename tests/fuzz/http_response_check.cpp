#include "checks.h"

#include "anki/content_coding.h"
#include "anki/http_response.h"

namespace velloro::fuzz {
namespace {

// Input layout: the first byte seeds the sizes of the pieces the rest is
// fed in (and, when odd, the connection ends after it); the rest is what
// the add-on sends.
struct Outcome {
    HttpResponse::State state;
    int status = 0;
    Bytes body;
    bool reusable = false;
};

Outcome outcomeOf(const HttpResponse &response)
{
    Outcome o{response.state(), 0, {}, false};
    if (o.state == HttpResponse::State::complete) {
        o.status = response.status();
        o.body = response.body();
        o.reusable = response.reusable();
    }
    return o;
}

}  // namespace

std::string checkHttpResponse(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return {};
    const std::uint8_t seed = data[0];
    const bool closes = seed & 1;
    const QByteArrayView bytes(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));

    HttpResponse whole(256);  // a small head limit, so inputs reach it
    whole.feed(bytes);
    if (closes)
        whole.finish();

    HttpResponse pieces(256);
    std::uint32_t state = seed * 2654435761u + 1;
    for (qsizetype at = 0; at < bytes.size();) {
        state = state * 1103515245u + 12345u;
        const qsizetype n = std::min<qsizetype>(1 + (state >> 16) % 17, bytes.size() - at);
        pieces.feed(bytes.sliced(at, n));
        at += n;
    }
    if (closes)
        pieces.finish();

    const Outcome a = outcomeOf(whole), b = outcomeOf(pieces);
    if (a.state != b.state)
        return "whole and in pieces end in different states";
    if (a.status != b.status || a.body != b.body || a.reusable != b.reusable)
        return "whole and in pieces read different responses";
    if (closes && a.state == HttpResponse::State::reading)
        return "still reading after the connection ended";
    if (a.body.size() > bytes.size())
        return "a body longer than what came";
    if (a.state == HttpResponse::State::complete)
        (void)decodeContent(whole.body(), whole.contentEncoding());  // must not crash
    return {};
}

}  // namespace velloro::fuzz
