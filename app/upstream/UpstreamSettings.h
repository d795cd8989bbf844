#pragma once
// How requests go on to the device: which unit ids pass (all unless the user narrows
// them), how long a device may take to answer, how long a serial line rests after a
// broadcast, which no device answers, and whether the masters broadcast. The line settings
// of a serial device come with its endpoint.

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
    // The masters are on a serial line, where unit 0 is a broadcast: theirs is sent to the
    // device and answered by nobody whatever the device's transport. Masters on IP use unit
    // 0 as an ordinary unit, a broadcast only towards a serial device.
    bool serialMasters = false;
};
