/*
 * Records a latency by bumping one bucket counter, with total and largest tracked alongside;
 * percentile walks the buckets in order until the running count reaches the wanted rank. bucketOf
 * and lowestValueOf are inverse mappings between a value and its bucket's index and lowest value.
 */
#include "bench/loadgen/LatencyHistogram.h"

#include <algorithm>
#include <bit>
#include <cmath>

void LatencyHistogram::record(std::uint64_t micros) {
    ++buckets[bucketOf(micros)];
    ++total;
    largest = std::max(largest, micros);
}

void LatencyHistogram::clear() {
    buckets.fill(0);
    total = 0;
    largest = 0;
}

std::uint64_t LatencyHistogram::percentile(double percent) const {
    if (total == 0) {
        return 0;
    }
    // Rank of the wanted sample, 1-based: ceil(percent / 100 * total), at least 1.
    const double wanted = std::ceil(percent / 100.0 * static_cast<double>(total));
    // For example 99 % of 150 samples gives ceil(148.5) = 149; the clamp raises a 0 % request to
    // rank 1 and lowers anything above 100 % to total.
    const auto rank = std::clamp<std::uint64_t>(static_cast<std::uint64_t>(wanted), 1, total);
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < BUCKET_COUNT; ++i) {
        seen += buckets[i];
        if (seen >= rank) {
            // The bucket's lowest value, but never above what was really recorded.
            return std::min(lowestValueOf(i), largest);
        }
    }
    return largest;
}

std::size_t LatencyHistogram::bucketOf(std::uint64_t micros) {
    if (micros < EXACT_LIMIT) {
        return static_cast<std::size_t>(micros);
    }
    const unsigned topBit = static_cast<unsigned>(std::bit_width(micros)) - 1;  // >= 11
    // Values of 2^40 us or more all share the last bucket.
    if (topBit >= MAX_VALUE_BITS) {
        return BUCKET_COUNT - 1;
    }
    const unsigned shift = topBit - SUB_BUCKET_BITS;
    // For 3000 us: bit_width 12, topBit 11, shift 1, subBucket 1500 - 1024 = 476, index 2048 + 0 +
    // 476 = 2524; lowestValueOf(2524) gives 1500 << 1 = 3000.
    const std::uint64_t subBucket = (micros >> shift) - SUB_BUCKETS;  // 0 .. 1023
    return static_cast<std::size_t>(EXACT_LIMIT + (topBit - EXACT_LIMIT_BITS) * SUB_BUCKETS +
                                    subBucket);
}

std::uint64_t LatencyHistogram::lowestValueOf(std::size_t bucket) {
    if (bucket < EXACT_LIMIT) {
        return bucket;
    }
    const std::uint64_t above = bucket - EXACT_LIMIT;
    const unsigned topBit = EXACT_LIMIT_BITS + static_cast<unsigned>(above / SUB_BUCKETS);
    const std::uint64_t subBucket = above % SUB_BUCKETS;
    return (SUB_BUCKETS + subBucket) << (topBit - SUB_BUCKET_BITS);
}
