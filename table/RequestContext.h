#pragma once
// The request being served, as the transports describe it to the data tables.
// One lives inside each server object; tables only ever see it read-only.

#include <cstdint>

// Which transport delivered a request; fixed for the life of a server object.
inline constexpr std::int32_t TRANSPORT_RTU = 0;
inline constexpr std::int32_t TRANSPORT_ASCII = 1;
inline constexpr std::int32_t TRANSPORT_TCP = 2;
inline constexpr std::int32_t TRANSPORT_RTU_OVER_TCP = 3;
inline constexpr std::int32_t TRANSPORT_UDP = 4;

struct RequestContext {
    std::int32_t transportKind = 0;
    // Slave address (serial) or unit identifier (IP); 0 while a serial broadcast is served.
    std::int32_t slaveAddress = 0;
    // Serial: the port name the server was opened with. IP: the master address text (see
    // net/MbusIpServerBase.h): dotted decimal for IPv4, RFC 5952 text for IPv6.
    const char* masterAddress = nullptr;
    // MBAP transaction identifier (MODBUS/TCP and UDP only, 0 otherwise).
    std::uint16_t transactionId = 0;
    // The request's function code, for tables whose answer depends on it (a 32-bit register
    // read of holding or of input registers goes through the same operation).
    std::uint8_t functionCode = 0;
};
