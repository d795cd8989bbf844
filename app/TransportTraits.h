#pragma once
// What sets the transports apart, as data: one row per transport, indexed by
// SimulatorProtocol, read by the trace, the fault plan, the command line and the start-up
// instead of each switching on the protocol. MODBUS/TCP Security, PROTOCOL_TCP inside TLS,
// has a row of its own after the five. The table lives with the application because its
// index is the application's numbering; the engine knows only the TRANSPORT_* kinds.

#include <cstddef>
#include <cstdint>

#include "app/SimulatorProtocol.h"
#include "table/RequestContext.h"

// How a request is delimited and addressed on the wire.
enum class Framing { MBAP, RTU, ASCII };
// The check that closes a frame.
enum class Checksum { NONE, CRC, LRC };
// What carries the frames.
enum class Carrier { CONNECTION, DATAGRAM, SERIAL_LINE };

struct TransportTraits {
    // -m's word, which the trace shows as the transport.
    const char* word;
    // The configuration report's name; the shorter name for messages.
    const char* reportName;
    const char* displayName;
    SimulatorProtocol protocol;
    Framing framing;
    Checksum checksum;
    Carrier carrier;
    // The port when -p gives none; 0 for the serial lines.
    std::int32_t defaultPort;
    // What the transport's server reports to the tables (RequestContext).
    std::int32_t transportKind;

    [[nodiscard]] constexpr bool hasMbapHeader() const { return framing == Framing::MBAP; }
    // Bytes of the check after the slave address and PDU: the CRC's two, the LRC's one.
    [[nodiscard]] constexpr std::size_t checksumLength() const {
        return checksum == Checksum::CRC ? 2 : checksum == Checksum::LRC ? 1 : 0;
    }
};

inline constexpr int TRANSPORT_TRAITS_COUNT = 6;
// The row of MODBUS/TCP Security, after the five that SimulatorProtocol numbers.
inline constexpr int SECURE_TRANSPORT_ROW = 5;

inline constexpr TransportTraits TRANSPORT_TRAITS[TRANSPORT_TRAITS_COUNT] = {
    {"rtu", "Modbus RTU", "Modbus RTU", PROTOCOL_RTU, Framing::RTU, Checksum::CRC,
     Carrier::SERIAL_LINE, 0, TRANSPORT_RTU},
    {"ascii", "Modbus ASCII", "Modbus ASCII", PROTOCOL_ASCII, Framing::ASCII, Checksum::LRC,
     Carrier::SERIAL_LINE, 0, TRANSPORT_ASCII},
    {"tcp", "MODBUS/TCP", "MODBUS/TCP", PROTOCOL_TCP, Framing::MBAP, Checksum::NONE,
     Carrier::CONNECTION, 502, TRANSPORT_TCP},
    {"udp", "MODBUS UDP", "MODBUS UDP", PROTOCOL_UDP, Framing::MBAP, Checksum::NONE,
     Carrier::DATAGRAM, 502, TRANSPORT_UDP},
    {"enc", "Encapsulated RTU over TCP", "RTU over TCP", PROTOCOL_RTU_OVER_TCP, Framing::RTU,
     Checksum::CRC, Carrier::CONNECTION, 502, TRANSPORT_RTU_OVER_TCP},
    {"tls", "MODBUS/TCP Security", "MODBUS/TCP Security", PROTOCOL_TCP, Framing::MBAP,
     Checksum::NONE, Carrier::CONNECTION, 802, TRANSPORT_TCP},
};

// The row of protocol, or of MODBUS/TCP Security when secure. PROTOCOL_NONE reads as
// MODBUS/TCP, which the command line makes of it when no serial port is given.
[[nodiscard]] constexpr const TransportTraits& transportTraits(SimulatorProtocol protocol,
                                                               bool secure = false) {
    if (secure) return TRANSPORT_TRAITS[SECURE_TRANSPORT_ROW];
    if (protocol < PROTOCOL_RTU || protocol > PROTOCOL_RTU_OVER_TCP)
        return TRANSPORT_TRAITS[PROTOCOL_TCP];
    return TRANSPORT_TRAITS[protocol];
}

// RTU and ASCII run on a serial port; every other resolved protocol runs on IP.
[[nodiscard]] constexpr bool isSerialProtocol(SimulatorProtocol protocol) {
    return transportTraits(protocol).carrier == Carrier::SERIAL_LINE;
}

// Each row sits at its own protocol's index.
static_assert([] {
    for (int row = PROTOCOL_RTU; row <= PROTOCOL_RTU_OVER_TCP; ++row) {
        if (TRANSPORT_TRAITS[row].protocol != row) return false;
    }
    return TRANSPORT_TRAITS[SECURE_TRANSPORT_ROW].protocol == PROTOCOL_TCP;
}());
