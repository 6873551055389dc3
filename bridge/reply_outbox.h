#pragma once

#include <deque>
#include <optional>

#include "peripheral/peripheral_manager.h"
#include "wire/bytes.h"

namespace velloro {

// Sends reply frames as runs of notifications, each frame to one central,
// with the platform's flow control: when the manager refuses a chunk, the
// rest of the frame is parked until the manager is ready again, and frames
// handed over meanwhile wait behind it in order. So the chunks of one frame
// reach the phone back to back, never interleaved with another frame.
//
// Nothing is dropped here, whatever the central's subscription does: a
// phone keeps its unfinished frame across unsubscribing and subscribing
// again, so the parked rest and the whole frames behind it stay for it.
// Whether a central can take a chunk now is the manager's to say; one that
// cannot yet is refused, and the manager is ready again once that changes.
//
// Chunks are max(central's maximumUpdateValueLength, 20) bytes, read once
// per frame sent; only a frame's last chunk may be shorter, none is empty.
//
// Not synchronised: its owner calls it on the main thread only.
class ReplyOutbox {
public:
    // Sends `frame` to `central`, or queues it if anything is parked or
    // queued already.
    void deliver(PeripheralManager &manager, const CharacteristicRef &characteristic,
                 const Bytes &frame, const CentralRef &central);

    // The manager can take more: sends the parked remainder, then queued
    // frames in order, until one chunk is refused. Nothing waiting: no call.
    void resume(PeripheralManager &manager, const CharacteristicRef &characteristic);

private:
    // A frame and how much of it the manager has taken. The tail is kept as
    // the whole frame plus an offset: copying it at every refusal would
    // cost time quadratic in the reply's size.
    struct Outgoing {
        Bytes frame;
        CentralRef central;
        qsizetype sent = 0;
    };

    // True once every chunk is accepted; on a refusal parks the rest.
    bool push(PeripheralManager &manager, const CharacteristicRef &characteristic,
              Outgoing outgoing);

    std::optional<Outgoing> m_parked;
    std::deque<Outgoing> m_queued;
};

}  // namespace velloro
