#pragma once

#include <QList>
#include <QUuid>

#include <cstdint>
#include <optional>

#include "wire/bytes.h"

namespace velloro {

// The protocol shared with the phone: every message travels as a frame, a
// 4-byte unsigned big-endian length followed by exactly that many bytes, in
// both directions. Namespace only; no instances, no state.
struct Wire {
    Wire() = delete;

    // The largest payload a frame can carry: the range of the length field.
    static constexpr std::uint64_t maxPayload = 0xFFFFFFFFu;

    // Wraps one message in a frame. Pure; callable from any thread.
    // A payload longer than maxPayload cannot be framed: the result is then
    // empty, never a frame with a truncated length field.
    [[nodiscard]] static std::optional<Bytes> frame(const Bytes &payload);

    // Cuts complete messages out of a stream of written chunks.
    //
    // Not synchronised: the owner calls feed() and reset() from one thread.
    // There is no resynchronisation and no time-out: after bytes are lost,
    // the next four bytes are read as a length, whatever they are, until
    // reset(). Nothing below the 32-bit length field caps a message's size.
    //
    // Cost is linear in the bytes fed, however they are split: appends grow
    // the buffer geometrically and the consumed prefix is dropped once per
    // feed(), not once per frame.
    class Reassembler {
    public:
        // Appends the chunk (any length, 0 included) and returns the
        // messages it completes, in stream order, payloads only. An empty
        // message is a message. Each returned buffer is an owned copy that
        // shares nothing with the reassembler. Never fails.
        QList<Bytes> feed(const Bytes &chunk);

        // Discards any partly collected frame; the next byte fed starts a
        // new length field.
        void reset();

        // Bytes held for the frame being collected (for tests and memory
        // figures; the protocol never needs it).
        qsizetype buffered() const { return m_buffer.size(); }

    private:
        // Between calls: fewer than 4 bytes, or one length field followed by
        // fewer payload bytes than it declares. Starts at a frame boundary.
        Bytes m_buffer;
    };

    // GATT identifiers of the one service the phone looks for.
    static constexpr QUuid serviceUUID{0xA5F0D100, 0x6C7B, 0x4B3E, 0x9A, 0x1D, 0x2E,
                                       0x4F,       0x8C,   0x7B,   0x1A, 0x01};
    static constexpr QUuid requestUUID{0xA5F0D101, 0x6C7B, 0x4B3E, 0x9A, 0x1D, 0x2E,
                                       0x4F,       0x8C,   0x7B,   0x1A, 0x01};
    static constexpr QUuid responseUUID{0xA5F0D102, 0x6C7B, 0x4B3E, 0x9A, 0x1D, 0x2E,
                                        0x4F,       0x8C,   0x7B,   0x1A, 0x01};
};

}  // namespace velloro
