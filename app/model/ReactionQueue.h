#pragma once
// The reactions waiting for their time, nearest first: a binary heap in storage reserved at
// construction, so queueing allocates nothing while requests are served. Reactions due at
// the same time come out in the order they were queued.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

class ReactionQueue {
  public:
    struct Entry {
        std::int64_t due;  // MotionTime::monotonic
        std::uint64_t order;
        std::uint32_t target;  // index in the unit's points
        double value;
    };

    explicit ReactionQueue(std::size_t capacity);

    // False, and nothing queued, when capacity entries wait already.
    [[nodiscard]] bool push(std::int64_t due, std::uint32_t target, double value);
    // The nearest entry when it is due at or before now.
    [[nodiscard]] std::optional<Entry> popDue(std::int64_t now);
    [[nodiscard]] std::optional<std::int64_t> nextDue() const;
    [[nodiscard]] std::size_t size() const { return heap.size(); }

  private:
    std::size_t capacity;
    std::uint64_t queued = 0;
    std::vector<Entry> heap;
};
