#pragma once
// The floor of a MODBUS/TCP pass-through: the least a relay between masters and a device
// can cost. One thread, one select() over the listener, the masters and one kept
// connection to the device; a master's request bytes go to the device as they come, and
// each whole reply of the canned size goes back to the master of the oldest request still
// unanswered, with a dot written per reply as kelvro writes one per cycle. No parsing, no
// checks, no time-outs: what is left is the hop through one more process.

#include <array>
#include <cstddef>
#include <cstdint>

#include "bench/floor/FloorOptions.h"

class RelayFloor {
  public:
    explicit RelayFloor(const FloorOptions& options);
    // Listens and relays until the process is killed; returns 1 when it cannot listen or
    // reach the device.
    int run();

  private:
    static constexpr int MAX_CONNECTIONS = 32;
    // Requests on their way: one per master at a time in the benchmark, a few more allowed.
    static constexpr std::size_t MAX_WAITING = 4 * MAX_CONNECTIONS;
    static constexpr std::size_t BUFFER_SIZE = 520;

    void accept();
    void fromMaster(int k);
    void fromDevice();

    const std::uint16_t port;
    const std::uint16_t devicePort;
    int listener = -1;
    int device = -1;
    std::array<int, MAX_CONNECTIONS> masters{};
    // Slots of the masters whose requests the device has not answered yet, oldest first.
    std::array<int, MAX_WAITING> waiting{};
    std::size_t firstWaiting = 0;
    std::size_t waitingCount = 0;
    std::size_t requestBytes = 0;  // of an incomplete request, over all masters
    std::size_t replyHeld = 0;
    std::array<std::uint8_t, BUFFER_SIZE> reply{};
};
