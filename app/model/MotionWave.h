#pragma once
// The pure parts of the values that move: waveforms of the position within a period, and
// the random draws. Draw k of a point is a function of the seed, the unit id, the point and
// k alone (a counter-based generator), so a value does not depend on when, or whether,
// earlier values were read.

#include <cstdint>

class MotionWave {
  public:
    // position: the fraction of the period gone, in [0, 1).
    // Sawtooth: low at the start of each period, rising to high; triangle: rising over the
    // first half of the period and falling over the second.
    [[nodiscard]] static double ramp(double low, double high, double position, bool triangle);
    // low + (high - low) * (1 + sin(2 pi (position + phase))) / 2: with phase 0 it starts
    // midway, rising.
    [[nodiscard]] static double sine(double low, double high, double position, double phase);
    // low for the first 1 - duty of each period, then high.
    [[nodiscard]] static double square(double low, double high, double position, double duty);

    // The key of one point of one unit id under seed: mixed into every draw of the point.
    [[nodiscard]] static std::uint64_t pointKey(std::uint64_t seed, int unitId,
                                                std::uint32_t point);
    // Draw k of the point with key: uniform in [0, 1), 53 bits.
    [[nodiscard]] static double draw(std::uint64_t key, std::int64_t k);
};
