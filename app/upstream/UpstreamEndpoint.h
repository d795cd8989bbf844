#pragma once
// Where the real device behind kelvro is, as --upstream and --clone write it:
//
//   tcp://HOST[:PORT]            MODBUS/TCP, port 502 unless given
//   udp://HOST[:PORT]            MODBUS UDP, port 502 unless given
//   rtu-over-tcp://HOST:PORT     RTU frames on a TCP stream
//   rtu:DEVICE[:BAUD[:FORMAT]]   serial RTU, 19200 8E1 unless given
//   ascii:DEVICE[:BAUD[:FORMAT]] serial ASCII, 19200 7E1 unless given
//
// HOST is a name, an IPv4 address or an IPv6 address in brackets; FORMAT is data bits
// (7, 8), parity (N, E, O) and stop bits (1, 2), as in 8E1. A plain value.

#include <cstdint>
#include <string>

#include "net/IpAddress.h"

class UpstreamEndpoint {
  public:
    enum class Transport : std::uint8_t { TCP, UDP, RTU_OVER_TCP, RTU, ASCII };

    static constexpr std::uint16_t DEFAULT_PORT = 502;
    static constexpr std::int32_t DEFAULT_BAUD_RATE = 19200;

    // Fills out from text; false with a one-line reason in error (out then undefined).
    [[nodiscard]] static bool parse(const char* text, UpstreamEndpoint& out, std::string& error);

    [[nodiscard]] bool isSerial() const {
        return transport == Transport::RTU || transport == Transport::ASCII;
    }
    // The endpoint written back in its full form (defaults filled in), for messages.
    [[nodiscard]] std::string describe() const;
    // IP transports: looks host and port up into address, once, at start-up: a name's
    // lookup may wait for seconds on a resolver, which the service path must never do.
    // Empty, or the line that says why not. Serial transports have nothing to look up.
    [[nodiscard]] std::string resolve();

    Transport transport = Transport::TCP;
    // IP transports: the host without brackets, and the port.
    std::string host;
    std::uint16_t port = DEFAULT_PORT;
    // What resolve() found for host and port.
    IpSocketAddress address{};
    // Serial transports: the device path and the line settings.
    std::string device;
    std::int32_t baudRate = DEFAULT_BAUD_RATE;
    int dataBits = 8;
    char parity = 'E';  // 'N', 'E' or 'O'
    int stopBits = 1;
};
