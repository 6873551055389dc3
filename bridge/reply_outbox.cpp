#include "bridge/reply_outbox.h"

#include <algorithm>

namespace velloro {

namespace {

// The smallest chunk size: a phone always takes this much, whatever its
// maximum says.
constexpr qsizetype minimumChunk = 20;

}  // namespace

void ReplyOutbox::deliver(PeripheralManager &manager, const CharacteristicRef &characteristic,
                          const Bytes &frame, const CentralRef &central)
{
    if (m_parked || !m_queued.empty()) {
        m_queued.push_back({frame, central});
        return;
    }
    push(manager, characteristic, {frame, central});
}

void ReplyOutbox::resume(PeripheralManager &manager, const CharacteristicRef &characteristic)
{
    if (m_parked) {
        Outgoing tail = std::move(*m_parked);
        m_parked.reset();
        if (!push(manager, characteristic, std::move(tail)))
            return;
    }
    while (!m_queued.empty()) {
        Outgoing next = std::move(m_queued.front());
        m_queued.pop_front();
        if (!push(manager, characteristic, std::move(next)))
            return;
    }
}

bool ReplyOutbox::push(PeripheralManager &manager, const CharacteristicRef &characteristic,
                       Outgoing outgoing)
{
    // Chunks count from the first unsent byte, as if the tail were a buffer
    // of its own.
    const qsizetype size = std::max(outgoing.central->maximumUpdateValueLength(), minimumChunk);
    const qsizetype count = outgoing.frame.size();
    for (; outgoing.sent < count; outgoing.sent += size) {
        const Bytes chunk = outgoing.frame.mid(outgoing.sent, size);
        if (!manager.updateValue(chunk, characteristic, {outgoing.central})) {
            m_parked = std::move(outgoing);
            return false;
        }
    }
    return true;
}

}  // namespace velloro
