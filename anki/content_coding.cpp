// Content codings undone with zlib, all or nothing.

#include "anki/content_coding.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace velloro {

namespace {

enum class Format { gzip, zlib, raw };

int windowBits(Format format)
{
    switch (format) {
    case Format::gzip:
        return 16 + MAX_WBITS;
    case Format::zlib:
        return MAX_WBITS;
    case Format::raw:
        return -MAX_WBITS;
    }
    return MAX_WBITS;
}

// The whole of `data` inflated, or absent unless the data ends exactly
// where its stream (or, for gzip, its last member) ends.
std::optional<Bytes> inflateAll(const Bytes &data, Format format)
{
    z_stream stream{};
    if (inflateInit2(&stream, windowBits(format)) != Z_OK)
        return std::nullopt;
    Bytes out;
    out.resize(std::min<qsizetype>(std::max<qsizetype>(data.size() * 4, 4096), qsizetype(64) << 20));
    qsizetype produced = 0;
    qsizetype consumed = 0;
    std::optional<Bytes> result;
    for (;;) {
        if (produced == out.size())
            out.resize(out.size() * 2);
        // zlib counts in uInt: feed and fill at most that much per call.
        constexpr qsizetype step = std::numeric_limits<uInt>::max();
        const qsizetype inLeft = std::min(data.size() - consumed, step);
        const qsizetype outLeft = std::min(out.size() - produced, step);
        stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData() + consumed));
        stream.avail_in = uInt(inLeft);
        stream.next_out = reinterpret_cast<Bytef *>(out.data() + produced);
        stream.avail_out = uInt(outLeft);
        const int status = inflate(&stream, Z_NO_FLUSH);
        const bool moved = stream.avail_in != uInt(inLeft) || stream.avail_out != uInt(outLeft);
        consumed += inLeft - stream.avail_in;
        produced += outLeft - stream.avail_out;
        if (status == Z_STREAM_END) {
            if (consumed == data.size()) {
                out.resize(produced);
                result = std::move(out);
                break;
            }
            // gzip allows members back to back; any other data after its end is broken.
            if (format != Format::gzip || inflateReset(&stream) != Z_OK)
                break;
            continue;
        }
        if (status == Z_BUF_ERROR && (consumed == data.size() || !moved))
            break;  // cut short: the stream wants more than there is
        if (status != Z_OK && status != Z_BUF_ERROR)
            break;  // broken data, or not this format at all
    }
    inflateEnd(&stream);
    return result;
}

std::optional<Bytes> undo(const Bytes &body, QByteArrayView coding)
{
    if (coding.compare("identity", Qt::CaseInsensitive) == 0)
        return body;
    if (coding.compare("gzip", Qt::CaseInsensitive) == 0
        || coding.compare("x-gzip", Qt::CaseInsensitive) == 0)
        return inflateAll(body, Format::gzip);
    if (coding.compare("deflate", Qt::CaseInsensitive) == 0) {
        if (auto decoded = inflateAll(body, Format::zlib))
            return decoded;
        return inflateAll(body, Format::raw);
    }
    return std::nullopt;
}

}  // namespace

std::optional<Bytes> decodeContent(const Bytes &body, QByteArrayView codings)
{
    if (body.isEmpty())
        return body;
    std::optional<Bytes> decoded = body;
    // Applied left to right, so undone right to left.
    qsizetype end = codings.size();
    while (decoded && end > 0) {
        const qsizetype comma = codings.first(end).lastIndexOf(',');
        const QByteArrayView coding = codings.sliced(comma + 1, end - comma - 1).trimmed();
        end = std::max<qsizetype>(comma, 0);
        if (!coding.isEmpty())
            decoded = undo(*decoded, coding);
    }
    return decoded;
}

}  // namespace velloro
