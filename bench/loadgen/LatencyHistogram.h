#pragma once
// Latency samples in microseconds, kept as counts in fixed buckets so that recording
// is a few instructions and never allocates while the load runs. Values below 2048 us
// are exact; above that each power of two is split into 1024 buckets (error < 0.1 %).

#include <array>
#include <cstdint>

class LatencyHistogram {
  public:
    void record(std::uint64_t micros);
    void clear();

    std::uint64_t count() const { return total; }
    std::uint64_t maximum() const { return largest; }
    // The smallest recorded value v such that at least `percent` % of all samples are <= v
    // (at bucket resolution); 0 when nothing was recorded.
    std::uint64_t percentile(double percent) const;

  private:
    static constexpr unsigned EXACT_LIMIT_BITS = 11;  // values below 2^11 get their own bucket
    static constexpr unsigned SUB_BUCKET_BITS = 10;   // 1024 buckets per power of two above that
    static constexpr unsigned MAX_VALUE_BITS = 40;    // about 12 days in microseconds
    static constexpr std::uint64_t EXACT_LIMIT = std::uint64_t{1} << EXACT_LIMIT_BITS;
    static constexpr std::uint64_t SUB_BUCKETS = std::uint64_t{1} << SUB_BUCKET_BITS;
    static constexpr std::size_t BUCKET_COUNT =
        EXACT_LIMIT + (MAX_VALUE_BITS - EXACT_LIMIT_BITS) * SUB_BUCKETS;

    static std::size_t bucketOf(std::uint64_t micros);
    static std::uint64_t lowestValueOf(std::size_t bucket);

    std::array<std::uint64_t, BUCKET_COUNT> buckets{};
    std::uint64_t total = 0;
    std::uint64_t largest = 0;
};
