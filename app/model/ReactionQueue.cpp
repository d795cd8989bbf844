/*
 * Holds delayed reactions in a heap ordered by due time, then by a running queue number, so
 * entries due at the same moment leave in push order. push refuses once the capacity given at
 * construction is reached. popDue removes only an entry whose due time is at or before now.
 */
#include "app/model/ReactionQueue.h"

#include <algorithm>

namespace {

// std::push_heap keeps the largest first: the later entry is the "smaller" one.
bool later(const ReactionQueue::Entry& a, const ReactionQueue::Entry& b) {
    return a.due != b.due ? a.due > b.due : a.order > b.order;
}

}  // namespace

ReactionQueue::ReactionQueue(std::size_t entries) : capacity(entries) { heap.reserve(capacity); }

bool ReactionQueue::push(std::int64_t due, std::uint32_t target, double value) {
    if (heap.size() >= capacity) return false;
    // queued++ gives each entry a unique, rising order that breaks ties in due time.
    heap.push_back({due, queued++, target, value});
    std::push_heap(heap.begin(), heap.end(), later);
    return true;
}

std::optional<ReactionQueue::Entry> ReactionQueue::popDue(std::int64_t now) {
    if (heap.empty() || heap.front().due > now) return std::nullopt;
    std::pop_heap(heap.begin(), heap.end(), later);
    const Entry entry = heap.back();
    heap.pop_back();
    return entry;
}

std::optional<std::int64_t> ReactionQueue::nextDue() const {
    if (heap.empty()) return std::nullopt;
    return heap.front().due;
}
