// Reply delivery: per-central queues, begun frames and their audiences, by
// the platform's reach.

#include "bridge/reply_outbox.h"

#include <algorithm>

namespace velloro {

namespace {

// The smallest chunk size: a phone always takes this much, whatever its
// maximum says.
constexpr qsizetype minimumChunk = 20;

// At most this many chunks are handed over in one call, so that a long
// tail is copied a window at a time, not whole at every try.
constexpr qsizetype chunksPerCall = 64;

// Gives the chunk size that every member of the audience can take: limits of 182 and 64 give 64,
// and a single limit of 10 is raised to 20. An empty audience gives 20.
qsizetype chunkSizeFor(const QList<CentralRef> &audience)
{
    qsizetype smallest =
        audience.isEmpty() ? minimumChunk : audience.first()->maximumUpdateValueLength();
    for (const CentralRef &central : audience)
        smallest = std::min(smallest, central->maximumUpdateValueLength());
    return std::max(smallest, minimumChunk);
}

}  // namespace

// The pointer leads into m_links and holds only until that vector grows or shrinks; null means the
// central has no link yet.
ReplyOutbox::Link *ReplyOutbox::linkOf(const Central *central)
{
    const auto found = std::find_if(m_links.begin(), m_links.end(), [&](const Link &link) {
        return link.central.get() == central;
    });
    return found == m_links.end() ? nullptr : &*found;
}

// Adding a link may move the others, so a Link pointer or reference obtained earlier must not be
// used after this call.
ReplyOutbox::Link &ReplyOutbox::linkFor(const CentralRef &central)
{
    if (Link *link = linkOf(central.get()))
        return *link;
    m_links.push_back({.central = central, .subscribed = false, .queue = {}});
    return m_links.back();
}

void ReplyOutbox::subscribed(const CentralRef &central)
{
    linkFor(central).subscribed = true;
}

void ReplyOutbox::unsubscribed(const CentralRef &central)
{
    if (Link *link = linkOf(central.get()))
        link->subscribed = false;
}

// The link goes with its whole queue, but a begun frame loses only this central. With the owner
// reset, waiting() stops counting the frame for it while the remaining audience still gets the
// rest.
void ReplyOutbox::disconnected(const CentralRef &central)
{
    std::erase_if(m_links, [&](const Link &link) { return link.central == central; });
    for (Begun &begun : m_begun) {
        if (begun.owner == central)
            begun.owner.reset();
        begun.audience.removeAll(central);
    }
    std::erase_if(m_begun, [](const Begun &begun) { return begun.audience.isEmpty(); });
}

// Only the flags change. Queues and begun frames keep their place, and an unfinished frame
// continues from its offset on the characteristic given to the next resume().
void ReplyOutbox::republished()
{
    for (Link &link : m_links)
        link.subscribed = false;
}

bool ReplyOutbox::anySubscribed() const
{
    return std::any_of(m_links.cbegin(), m_links.cend(),
                       [](const Link &link) { return link.subscribed; });
}

// A begun frame counts for its owner, not for those who merely hear it. With three copies of one
// frame queued, one other frame behind them and one begun, the result is 3 + 1 + 1 = 5.
qsizetype ReplyOutbox::waiting(const Central *central) const
{
    qsizetype count = 0;
    for (const Link &link : m_links) {
        if (link.central.get() == central) {
            for (const Queued &queued : link.queue)
                count += queued.copies;
        }
    }
    for (const Begun &begun : m_begun)
        count += begun.owner.get() == central ? 1 : 0;
    return count;
}

void ReplyOutbox::hold(const Bytes &frame, const CentralRef &central)
{
    Link &link = linkFor(central);
    // Only the last entry is compared, so A, A, B makes two entries while A, B, A makes three. A
    // further copy shares the entry's order number, so on a shared stream it also goes ahead of
    // frames that other centrals queued in between.
    if (!link.queue.empty() && link.queue.back().frame == frame)
        ++link.queue.back().copies;
    else
        link.queue.push_back({frame, 1, m_nextOrder++});
}

// A frame goes out at once only onto an idle stream: behind anything
// begun or queued it waits for resume(), as a refusal's rest does.
void ReplyOutbox::deliver(PeripheralManager &manager, const CharacteristicRef &characteristic,
                          const Bytes &frame, const CentralRef &central)
{
    if (manager.notificationReach() == NotificationReach::addressed) {
        const Link *link = linkOf(central.get());
        // Idleness has to be read before hold(), which makes the queue non-empty. The link is then
        // looked up again for sending, because hold() may have added one and moved the vector's
        // contents.
        const bool idle = !isListening(central.get()) && (!link || link->queue.empty());
        hold(frame, central);
        if (idle)
            startAddressed(manager, characteristic, linkFor(central));
    } else {
        // Queues of centrals that are not subscribed do not count here: they are offered
        // separately and must not keep a subscriber's frame waiting.
        const bool idle =
            m_begun.empty() && std::none_of(m_links.cbegin(), m_links.cend(), [](const Link &link) {
                return link.subscribed && !link.queue.empty();
            });
        hold(frame, central);
        if (idle)
            startShared(manager, characteristic);
    }
}

void ReplyOutbox::resume(PeripheralManager &manager, const CharacteristicRef &characteristic)
{
    if (manager.notificationReach() == NotificationReach::addressed)
        resumeAddressed(manager, characteristic);
    else
        resumeShared(manager, characteristic);
}

// True while some begun frame still has bytes to go to this central, whoever owns it. Starting
// another frame to it then would put that frame's bytes inside the unfinished one.
bool ReplyOutbox::isListening(const Central *central) const
{
    return std::any_of(m_begun.cbegin(), m_begun.cend(), [&](const Begun &begun) {
        return std::any_of(begun.audience.cbegin(), begun.audience.cend(),
                           [&](const CentralRef &heard) { return heard.get() == central; });
    });
}

// Chunks count from the first unsent byte, as if the tail were a buffer of
// its own.
bool ReplyOutbox::proceed(PeripheralManager &manager, const CharacteristicRef &characteristic,
                          Begun &begun)
{
    const qsizetype piece = chunkSizeFor(begun.audience);
    const qsizetype size = begun.frame.size();
    while (begun.sent < size) {
        // The window is a whole number of chunks, so no short chunk can arise in mid-frame. With
        // 20-byte chunks it is 1280 bytes, and a 3000-byte frame goes as 1280, 1280 and 440.
        const qsizetype length = std::min(piece * chunksPerCall, size - begun.sent);
        const Bytes window = length == size ? begun.frame : begun.frame.mid(begun.sent, length);
        const qsizetype taken = manager.updateValues(window, piece, characteristic, begun.audience);
        // What was taken counts even when the run ends in a refusal, so the next try continues at
        // the first byte not taken and repeats nothing.
        begun.sent += taken;
        if (taken < length)
            return false;
    }
    return true;
}

bool ReplyOutbox::start(PeripheralManager &manager, const CharacteristicRef &characteristic,
                        Link &link, QList<CentralRef> audience)
{
    // The queue must not be empty. The entry stays in place until its first bytes are taken, so a
    // refusal leaves the order and the number of copies as they were.
    Queued &front = link.queue.front();
    Begun begun{front.frame, 0, link.central, std::move(audience)};
    const bool whole = proceed(manager, characteristic, begun);
    if (!whole && begun.sent == 0)
        return false;  // refused: nothing begun, nobody heard anything
    // Only one copy leaves the queue. The reference to the entry is dead once it is popped, which
    // is why the frame was put into `begun` beforehand.
    if (--front.copies == 0)
        link.queue.pop_front();
    if (!whole)
        m_begun.push_back(std::move(begun));
    return whole;
}

void ReplyOutbox::resumeAddressed(PeripheralManager &manager,
                                  const CharacteristicRef &characteristic)
{
    // The predicate does the sending: erase_if asks once per entry, and an entry goes when
    // proceed() has finished it. Begun frames come first, so that the loop below finds their
    // centrals free again.
    std::erase_if(m_begun, [&](Begun &begun) { return proceed(manager, characteristic, begun); });
    for (Link &link : m_links) {
        if (!isListening(link.central.get()))  // else its stream is inside a frame
            startAddressed(manager, characteristic, link);
    }
}

void ReplyOutbox::startAddressed(PeripheralManager &manager,
                                 const CharacteristicRef &characteristic, Link &link)
{
    while (!link.queue.empty() && start(manager, characteristic, link, {link.central})) {}
}

void ReplyOutbox::resumeShared(PeripheralManager &manager, const CharacteristicRef &characteristic)
{
    std::erase_if(m_begun, [&](Begun &begun) { return proceed(manager, characteristic, begun); });
    startShared(manager, characteristic);
}

void ReplyOutbox::offerUnsubscribed(PeripheralManager &manager,
                                    const CharacteristicRef &characteristic)
{
    for (Link &link : m_links) {
        if (link.subscribed)
            continue;
        // A refusal ends only this central's turn and the next one is tried. A frame that is begun
        // but not finished ends the turn of all, since the shared stream is then inside it.
        while (m_begun.empty() && !link.queue.empty()
               && start(manager, characteristic, link, {link.central})) {}
    }
}

void ReplyOutbox::startShared(PeripheralManager &manager, const CharacteristicRef &characteristic)
{
    offerUnsubscribed(manager, characteristic);
    while (m_begun.empty()) {
        Link *next = nullptr;
        for (Link &link : m_links) {
            // Comparing the front entries is enough, because order numbers rise within each queue.
            // Fronts numbered 7 and 4 make 4 the next to go.
            if (link.subscribed && !link.queue.empty()
                && (!next || link.queue.front().order < next->queue.front().order))
                next = &link;
        }
        if (!next)
            return;
        QList<CentralRef> audience{next->central};
        for (const Link &link : m_links) {
            if (link.subscribed && link.central != next->central)
                audience.append(link.central);
        }
        // Leaving on false is what ends the loop after a refused first chunk: m_begun is still
        // empty then, and the same frame would be tried without end.
        if (!start(manager, characteristic, *next, std::move(audience)))
            return;
    }
}

}  // namespace velloro
