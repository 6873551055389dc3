#include "checks.h"

#include <QList>

#include <vector>

#include "wire/wire.h"

namespace velloro::fuzz {
namespace {

// Input layout. The first byte picks the mode:
//  - even: raw stream. Records follow: a header byte h; h == 0xFF resets
//    the reassembler, any other h feeds the next h input bytes as one chunk
//    (h == 0 feeds an empty chunk).
//  - odd: framed stream. Records follow: a length byte m and m message
//    bytes. The messages are framed and the stream is cut into chunks whose
//    sizes come from a generator seeded by the input, so every message must
//    come back exactly once, in order.
constexpr std::uint8_t resetOp = 0xFF;

std::uint64_t readLength(const Bytes &stream, qsizetype pos)
{
    const auto *p = reinterpret_cast<const unsigned char *>(stream.constData() + pos);
    return (std::uint64_t(p[0]) << 24) | (std::uint64_t(p[1]) << 16) | (std::uint64_t(p[2]) << 8)
           | std::uint64_t(p[3]);
}

// The stream since the last reset, decoded independently of the
// reassembler: `consumed` marks the first byte not yet part of a frame.
struct ReferenceDecoder {
    Bytes stream;
    qsizetype consumed = 0;

    QList<Bytes> feed(const Bytes &chunk)
    {
        stream.append(chunk);
        QList<Bytes> out;
        for (;;) {
            const qsizetype left = stream.size() - consumed;
            if (left < 4)
                break;
            const std::uint64_t length = readLength(stream, consumed);
            if (std::uint64_t(left) - 4 < length)
                break;
            out.append(stream.mid(consumed + 4, qsizetype(length)));
            consumed += 4 + qsizetype(length);
        }
        return out;
    }

    qsizetype held() const { return stream.size() - consumed; }
};

struct Harness {
    Wire::Reassembler reassembler;
    ReferenceDecoder reference;
    QList<Bytes> received;  // every message returned since the start, in order
    std::string error;

    bool feed(const Bytes &chunk)
    {
        const qsizetype before = reassembler.buffered();
        const QList<Bytes> got = reassembler.feed(chunk);
        const QList<Bytes> want = reference.feed(chunk);
        if (got != want) {
            error = "feed() returned " + std::to_string(got.size()) + " messages, the reference "
                    + std::to_string(want.size()) + " (or their bytes differ)";
            return false;
        }
        // What stays held is exactly the incomplete tail: never more than
        // the previous tail plus the chunk, never a complete frame.
        if (reassembler.buffered() != reference.held()) {
            error = "buffered() is " + std::to_string(reassembler.buffered())
                    + ", the incomplete tail " + std::to_string(reference.held());
            return false;
        }
        if (reassembler.buffered() > before + chunk.size()) {
            error = "buffered() grew by more than the chunk";
            return false;
        }
        received.append(got);
        return true;
    }

    bool reset()
    {
        reassembler.reset();
        reference = ReferenceDecoder{};
        if (reassembler.buffered() != 0) {
            error = "reset() left bytes buffered";
            return false;
        }
        return true;
    }
};

std::string runRaw(const std::uint8_t *data, std::size_t size)
{
    Harness h;
    std::size_t pos = 0;
    while (pos < size) {
        const std::uint8_t op = data[pos++];
        if (op == resetOp) {
            if (!h.reset())
                return h.error;
            continue;
        }
        const std::size_t n = std::min<std::size_t>(op, size - pos);
        if (!h.feed(Bytes(reinterpret_cast<const char *>(data + pos), qsizetype(n))))
            return h.error;
        pos += n;
    }
    return {};
}

std::string runFramed(const std::uint8_t *data, std::size_t size)
{
    QList<Bytes> messages;
    Bytes stream;
    std::uint64_t seed = 0x9E3779B97F4A7C15ull ^ size;
    std::size_t pos = 0;
    while (pos < size) {
        const std::size_t declared = data[pos++];
        const std::size_t m = std::min(declared, size - pos);
        const Bytes message(reinterpret_cast<const char *>(data + pos), qsizetype(m));
        pos += m;
        const std::optional<Bytes> frame = Wire::frame(message);
        if (!frame)
            return "frame() refused a short message";
        const char length[4] = {char(m >> 24), char(m >> 16), char(m >> 8), char(m)};
        if (*frame != Bytes(length, 4) + message)
            return "frame() of a " + std::to_string(m)
                   + "-byte message is not its length and bytes";
        messages.append(message);
        stream.append(*frame);
        for (std::size_t i = 0; i < m; ++i)
            seed = (seed ^ data[pos - m + i]) * 0x100000001B3ull;
    }

    Harness h;
    qsizetype offset = 0;
    while (offset < stream.size()) {
        // xorshift: chunk sizes 0..63, empty chunks included.
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        const qsizetype n = std::min<qsizetype>(qsizetype(seed % 64), stream.size() - offset);
        if (!h.feed(stream.mid(offset, n)))
            return h.error;
        offset += n;
    }
    if (h.received != messages)
        return "the framed messages did not all come back once, in order";
    if (h.reassembler.buffered() != 0)
        return "bytes left buffered after whole frames";
    return {};
}

}  // namespace

std::string checkReassembler(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return {};
    return (data[0] & 1) ? runFramed(data + 1, size - 1) : runRaw(data + 1, size - 1);
}

}  // namespace velloro::fuzz
