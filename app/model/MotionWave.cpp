/*
 * Maps the position within a period to a value between low and high, and makes random draws by
 * hashing. pointKey folds the seed, unit id and point into one key, and draw mixes that key with
 * k, so no generator state is kept between draws.
 */
#include "app/model/MotionWave.h"

#include <cmath>
#include <numbers>

namespace {

// splitmix64's output function: every input bit reaches every output bit.
std::uint64_t mix(std::uint64_t z) {
    z += 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

constexpr double TWO_POW_MINUS_53 = 0x1.0p-53;
constexpr int DRAW_SHIFT = 11;  // 64 - 53 bits

}  // namespace

double MotionWave::ramp(double low, double high, double position, bool triangle) {
    if (!triangle) return low + (high - low) * position;
    // With a triangle, position 0.25 and position 0.75 both give 0.5, and the peak (1, so high) is
    // at 0.5.
    const double rising = position < 0.5 ? 2.0 * position : 2.0 * (1.0 - position);
    return low + (high - low) * rising;
}

double MotionWave::sine(double low, double high, double position, double phase) {
    const double turn = position + phase;
    // Subtracting floor keeps turn in [0, 1) when phase pushes it past 1. For example, position
    // 0.75 with phase 0.5 turns 0.25.
    const double angle = 2.0 * std::numbers::pi * (turn - std::floor(turn));
    return low + (high - low) * (1.0 + std::sin(angle)) / 2.0;
}

double MotionWave::square(double low, double high, double position, double duty) {
    // With duty 0.25, the value stays low while position is below 0.75.
    return position < 1.0 - duty ? low : high;
}

std::uint64_t MotionWave::pointKey(std::uint64_t seed, int unitId, std::uint32_t point) {
    // The unit id fills the high 32 bits and the point the low 32, so each pair gives a distinct
    // input.
    const std::uint64_t where = std::uint64_t{static_cast<std::uint32_t>(unitId)} << 32 | point;
    return mix(seed ^ mix(where));
}

double MotionWave::draw(std::uint64_t key, std::int64_t k) {
    const std::uint64_t bits = mix(key ^ mix(static_cast<std::uint64_t>(k)));
    // The top 53 bits times 2^-53 give an exact double in [0, 1) that never reaches 1.
    return static_cast<double>(bits >> DRAW_SHIFT) * TWO_POW_MINUS_53;
}
