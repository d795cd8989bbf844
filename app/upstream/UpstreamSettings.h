#pragma once
// How requests go on to the device: which unit ids pass (all unless the user narrows
// them), how long a device may take to answer, and how long a serial line rests after a
// broadcast, which no device answers.

#include <bitset>
#include <cstdint>

#include "engine/MbusProtocol.h"

struct UpstreamSettings {
    static constexpr std::uint32_t DEFAULT_TIMEOUT_MS = 1000;
    static constexpr std::uint32_t DEFAULT_TURNAROUND_MS = 100;

    UpstreamSettings() { units.set(); }

    std::bitset<MBUS_SLAVE_ADDRESS_COUNT> units;
    // No reply within this time: the master gets exception 0x0B.
    std::uint32_t timeoutMs = DEFAULT_TIMEOUT_MS;
    // A serial line's rest after a broadcast, for the devices to act on it.
    std::uint32_t turnaroundMs = DEFAULT_TURNAROUND_MS;
};
