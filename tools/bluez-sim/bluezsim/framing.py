"""The frames of the link: a 4-byte big-endian length, then the payload.

The simulated phone writes its requests this way; tests build and cut
frames with the same two functions."""


def frame(payload):
    """One frame holding `payload` (bytes-like)."""
    return len(payload).to_bytes(4, "big") + bytes(payload)


def unframe(stream):
    """The payloads of the complete frames at the start of `stream`; an
    unfinished frame at its end is left out."""
    payloads, pos = [], 0
    while len(stream) - pos >= 4:
        length = int.from_bytes(stream[pos:pos + 4], "big")
        if len(stream) - pos - 4 < length:
            break
        payloads.append(bytes(stream[pos + 4:pos + 4 + length]))
        pos += 4 + length
    return payloads
