#pragma once
// The floor of MODBUS/TCP and of RTU over TCP: one thread, one select() over the listener
// and up to 32 connections, and per request exactly what kelvro does: recv, send of the
// reply, one write of the log line and dot. No parsing beyond the fixed request size, no
// tables: what is left is the cost of the system calls themselves.

#include <array>
#include <cstddef>
#include <cstdint>

#include "bench/floor/FloorOptions.h"

class StreamFloor {
  public:
    explicit StreamFloor(const FloorOptions& options);
    // Listens and serves until the process is killed; returns 1 when it cannot listen.
    int run();

  private:
    static constexpr int MAX_CONNECTIONS = 32;
    static constexpr std::size_t BUFFER_SIZE = 260;

    struct Connection {
        int fd = -1;
        std::size_t held = 0;  // bytes of an incomplete request
        std::array<std::uint8_t, BUFFER_SIZE> buffer{};
    };

    void accept();
    void serve(Connection& connection);
    void close(Connection& connection);
    void reply(const std::uint8_t* request, int fd);

    const bool mbap;
    const bool kelvroBuffers;
    const std::uint16_t port;
    const std::size_t requestSize;
    int listener = -1;
    int connectionCount = 0;
    int slotsEnd = 0;  // one past the highest slot in use: the loops stop there
    std::array<Connection, MAX_CONNECTIONS> connections{};
};
