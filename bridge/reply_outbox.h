#pragma once

#include <deque>
#include <vector>

#include "peripheral/peripheral_manager.h"
#include "wire/bytes.h"

namespace velloro {

// Sends reply frames to their centrals as runs of notifications, with the
// platform's flow control, so that every listener's stream stays a
// sequence of whole frames.
//
// Each central has its own queue. A frame is begun once the platform has
// taken its first chunk; its audience is who heard that start. The rest
// goes to the audience still connected, chunk after chunk, until one is
// refused; it then waits for the next resume(). Nothing is dropped for an
// unsubscription: a phone keeps its unfinished frame across unsubscribing
// and subscribing again (and across a new publication), so the rest and
// the frames behind it stay for it. What is held for a central goes at
// its disconnect, except a begun frame that others heard (below).
//
// By the platform's reach (read at every send):
// - addressed: every central is a stream of its own. A frame's audience
//   is its central; a refusal holds only that central's frames, and
//   resume() tries every central with something begun or queued.
// - everySubscriber: one stream for all listeners, so one frame at a
//   time. The next frame to start is the oldest one whose central is
//   subscribed; its audience is its central plus every central
//   subscribed when its first chunk is taken. A refused first chunk
//   begins nothing, and the audience is taken anew at the next try. A
//   begun frame is finished to its audience even if its own central
//   leaves, and dropped only when all of its audience has disconnected.
//   A frame for a central that is not subscribed is offered to the
//   platform for that central alone, as on an addressed stream: the
//   platform drops it if that central has not subscribed during its
//   connection (a stranger's reply would otherwise wait for its
//   subscription and then reach every subscriber), and refuses it
//   otherwise, so it waits without holding anyone up.
//
// Chunks are max(20, the smallest maximumUpdateValueLength in the
// audience) bytes, read once per run of chunks; only a frame's last chunk
// may be shorter, none is empty.
//
// A frame equal to the last one queued for the same central is kept as a
// second copy of it, so a stream of identical answers (the bridge's own
// error object) holds one frame however long it is.
//
// Not synchronised: its owner calls it on the main thread only.
class ReplyOutbox {
public:
    // What delivery needs to know of the link, told as the platform
    // reports it. A disconnect drops what waits for that central.
    void subscribed(const CentralRef &central);
    void unsubscribed(const CentralRef &central);
    void disconnected(const CentralRef &central);
    // A new publication: every subscription has ended without a report.
    void republished();
    bool anySubscribed() const;

    // Queues `frame` for `central`, and sends it now if nothing is ahead of
    // it on its stream.
    void deliver(PeripheralManager &manager, const CharacteristicRef &characteristic,
                 const Bytes &frame, const CentralRef &central);
    // Sends what can go now: after a ready callback, a subscription change
    // or a publication. Nothing waiting: no call.
    void resume(PeripheralManager &manager, const CharacteristicRef &characteristic);
    // Queues without sending, while nothing can go out.
    void hold(const Bytes &frame, const CentralRef &central);

    // The frames for `central` not yet taken whole by the platform,
    // counting the copies of each.
    qsizetype waiting(const Central *central) const;

private:
    struct Queued {
        Bytes frame;
        qsizetype copies = 1;
        quint64 order = 0;  // when it was queued, across all centrals
    };
    struct Link {
        CentralRef central;
        bool subscribed = false;
        std::deque<Queued> queue;
    };
    // A frame whose first chunk the platform took. The rest is kept as the
    // whole frame plus an offset: copying it at every refusal would cost
    // time quadratic in the reply's size.
    struct Begun {
        Bytes frame;
        qsizetype sent = 0;
        CentralRef owner;  // absent once its central has gone
        QList<CentralRef> audience;  // who heard its start and is still connected
    };

    Link *linkOf(const Central *central);
    Link &linkFor(const CentralRef &central);
    bool isListening(const Central *central) const;
    // Sends what is left of `begun`; true once all of it is taken.
    bool proceed(PeripheralManager &manager, const CharacteristicRef &characteristic, Begun &begun);
    // Starts the front frame of `link` for `audience`; true once it went
    // out whole, false if it was refused or is begun and waiting.
    bool start(PeripheralManager &manager, const CharacteristicRef &characteristic, Link &link,
               QList<CentralRef> audience);
    void resumeAddressed(PeripheralManager &manager, const CharacteristicRef &characteristic);
    void startAddressed(PeripheralManager &manager, const CharacteristicRef &characteristic,
                        Link &link);
    void resumeShared(PeripheralManager &manager, const CharacteristicRef &characteristic);
    void startShared(PeripheralManager &manager, const CharacteristicRef &characteristic);
    // Offers the frames of centrals that are not subscribed, each to its
    // own central alone, while nothing is begun.
    void offerUnsubscribed(PeripheralManager &manager, const CharacteristicRef &characteristic);

    std::vector<Link> m_links;  // in order of first appearance
    // addressed: at most one per central; everySubscriber: at most one in
    // all, unless begun before the reach changed.
    std::vector<Begun> m_begun;
    quint64 m_nextOrder = 0;
};

}  // namespace velloro
