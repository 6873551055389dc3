#pragma once

// Items waiting for a place, served in fair turns by whom they are for.

#include <deque>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <utility>

namespace velloro {

// A queue of items, each pushed with a guard (the weak token of whoever
// it is for), served round robin between guards and in arrival order
// within one: the guard whose turn it is gives its oldest item and, if it
// has more, goes to the back of the round; a guard with nothing waiting
// joins at the back when its next item comes. So with n guards waiting,
// the oldest item of any of them has at most n - 1 items of others ahead
// of it, however many those others have queued. Items pushed without a
// guard (an empty weak_ptr) take their turns together, as one guard.
//
// Guards are told apart by owner, not by address: an expired guard is
// still itself while items of it wait, and no new one can be taken for
// it. Deciding what an expired guard's items are worth is the owner's
// (nextGuard(), takeAllOfNext()).
//
// Not synchronised: its owner uses it from one thread.
template <typename Item>
class FairQueue {
public:
    using Guard = std::weak_ptr<const void>;

    void push(const Guard &guard, Item item)
    {
        auto found = m_byGuard.find(guard);
        if (found == m_byGuard.end()) {
            m_round.push_back({guard, {}});
            found = m_byGuard.emplace(guard, std::prev(m_round.end())).first;
        }
        found->second->items.push_back(std::move(item));
        ++m_size;
    }

    bool empty() const { return m_round.empty(); }
    std::size_t size() const { return m_size; }

    // The guard whose turn it is. Not empty() only.
    const Guard &nextGuard() const { return m_round.front().guard; }

    // The oldest item of the guard whose turn it is; the turn passes on.
    // Not empty() only.
    Item take()
    {
        const auto next = m_round.begin();
        Item item = std::move(next->items.front());
        next->items.pop_front();
        --m_size;
        if (next->items.empty())
            forget(next);
        else
            m_round.splice(m_round.end(), m_round, next);
        return item;
    }

    // Every item of the guard whose turn it is, oldest first; that guard
    // leaves the round. Not empty() only.
    std::deque<Item> takeAllOfNext()
    {
        const auto next = m_round.begin();
        std::deque<Item> items = std::move(next->items);
        m_size -= items.size();
        forget(next);
        return items;
    }

private:
    struct Waiting {
        Guard guard;
        std::deque<Item> items;  // never empty while in the round
    };
    using Round = std::list<Waiting>;

    void forget(typename Round::iterator waiting)
    {
        m_byGuard.erase(waiting->guard);
        m_round.erase(waiting);
    }

    Round m_round;  // front: whose turn it is
    std::map<Guard, typename Round::iterator, std::owner_less<Guard>> m_byGuard;
    std::size_t m_size = 0;
};

}  // namespace velloro
