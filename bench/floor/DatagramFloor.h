#pragma once
// The floor of MODBUS UDP: one thread, one select() and one datagram per cycle as kelvro
// serves them, and per request recvfrom, sendto to the sender's address and one write of
// what kelvro prints for a datagram (its validator line, the log line and the dot).

#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "bench/floor/FloorOptions.h"

class DatagramFloor {
  public:
    explicit DatagramFloor(const FloorOptions& options);
    // Serves until the process is killed; returns 1 when the port cannot be bound.
    int run();

  private:
    // kelvro's buffer of one maximum-size ADU, also its SO_SNDBUF and SO_RCVBUF.
    static constexpr int ADU_SIZE = 260;

    // The text printed per datagram, rebuilt only when the sender's address changes.
    const std::string& logFor(const in_addr& sender);

    const bool kelvroBuffers;
    const std::uint16_t port;
    in_addr lastSender{};
    std::string log;
};
