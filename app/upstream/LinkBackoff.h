#pragma once
// When a link tries its device again after a failed connect or open: 100 ms after the
// first failure, then twice as long after each further one up to 2 s, so a device that
// comes back is reached soon and one that stays away costs little.

#include <algorithm>
#include <cstdint>
#include <ctime>

#include "engine/DeadlineTimer.h"

class LinkBackoff {
  public:
    static constexpr std::uint32_t FIRST_MS = 100;
    static constexpr std::uint32_t LAST_MS = 2000;

    void failed(const timespec& now) {
        retry.armFrom(now, delayMs);
        delayMs = std::min(delayMs * 2, LAST_MS);
    }
    void succeeded() { delayMs = FIRST_MS; }
    [[nodiscard]] timespec due() const { return retry.deadline(); }
    [[nodiscard]] bool isDue(const timespec& now) const { return retry.isExpiredAt(now); }

  private:
    DeadlineTimer retry;
    std::uint32_t delayMs = FIRST_MS;
};
