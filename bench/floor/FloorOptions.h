#pragma once
// The command line of kelvro_floor_server.

#include <cstdint>

struct FloorOptions {
    enum class Transport { TCP, UDP, RTU_OVER_TCP };

    Transport transport = Transport::TCP;
    std::uint16_t port = 0;
    // Socket buffer sizes as kelvro sets them (TCP and RTU over TCP: SO_RCVBUF of 4160 and
    // 4096 bytes and SO_KEEPALIVE on each connection; UDP: SO_SNDBUF and SO_RCVBUF of 260
    // bytes), instead of the kernel's defaults: shows what those sizes cost on their own.
    bool kelvroBuffers = false;
    // Writes nothing: the floor of a server that prints nothing per request, which shows
    // what kelvro's log output costs.
    bool quiet = false;
    // Relays to the device on 127.0.0.1 at this port instead of answering (MODBUS/TCP
    // only): the floor of kelvro --upstream. 0: answers with canned replies.
    std::uint16_t devicePort = 0;
};

// Fills `options` from the command line; prints the usage and returns false when it is unusable.
[[nodiscard]] bool parseFloorOptions(int argc, char** argv, FloorOptions& options);
