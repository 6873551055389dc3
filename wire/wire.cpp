#include "wire/wire.h"

#include <QtEndian>

namespace velloro {

std::optional<Bytes> Wire::frame(const Bytes &payload)
{
    const auto n = static_cast<std::uint64_t>(payload.size());
    if (n > maxPayload)
        return std::nullopt;

    Bytes frame;
    frame.reserve(4 + payload.size());
    char length[4];
    qToBigEndian(static_cast<quint32>(n), length);
    frame.append(length, 4);
    frame.append(payload);
    return frame;
}

QList<Bytes> Wire::Reassembler::feed(const Bytes &chunk)
{
    // Appending to an empty buffer only shares the chunk; the first frame
    // copied out below is then the only copy made of those bytes.
    m_buffer.append(chunk);

    QList<Bytes> messages;
    const char *const data = m_buffer.constData();
    const qsizetype size = m_buffer.size();
    qsizetype pos = 0;
    while (size - pos >= 4) {
        // 64-bit arithmetic: a length near 2^32 must not wrap.
        const auto length = static_cast<qsizetype>(qFromBigEndian<quint32>(data + pos));
        if (size - pos - 4 < length)
            break;
        messages.append(Bytes(data + pos + 4, length));
        pos += 4 + length;
    }

    // Once per call, not per frame. The tail left over lies within this
    // chunk, so copying it keeps the cost linear, and a fresh buffer lets go
    // of the storage a long frame just completed had grown.
    if (pos == size)
        m_buffer = Bytes();
    else if (pos > 0)
        m_buffer = m_buffer.sliced(pos);
    return messages;
}

void Wire::Reassembler::reset()
{
    m_buffer = Bytes();
}

}  // namespace velloro
