#pragma once
// What the RTU and ASCII receiver drivers share: a serial slave served over a FuzzSerialLine
// with the simulator's tables and the frame trace on (FuzzTrace.h), a snapshot
// of its counters, the check of a decoded reply's address and function code, and the loop
// that plays one input through the slave.

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/MbusProtocol.h"
#include "fuzz/FuzzSerialLine.h"
#include "fuzz/FuzzSupport.h"
#include "fuzz/FuzzTrace.h"
#include "serial/MbusSerialServerBase.h"

inline constexpr int FUZZ_SINGLE_ADDRESS = 1;
inline constexpr int FUZZ_TRACED_CYCLES = 16;

// Every counter of a serial slave, to compare before and after one cycle.
struct SerialCounters {
    std::uint64_t received, served, shortFrames, overlong, checksum, invalidChars, ioErrors;

    explicit SerialCounters(const MbusSerialServerBase& s)
        : received(s.getReceivedRequestCount()),
          served(s.getServedRequestCount()),
          shortFrames(s.getShortFrameCount()),
          overlong(s.getOverlongFrameCount()),
          checksum(s.getChecksumErrorCount()),
          invalidChars(s.getInvalidCharCount()),
          ioErrors(s.getIoErrorCount()) {}
    bool operator==(const SerialCounters&) const = default;
};

// A slave of every address 1..255, or of FUZZ_SINGLE_ADDRESS only, on a scripted line,
// traced.
template <class Server>
struct FuzzSerialStation {
    FuzzSerialStation(FuzzSerialLine::Check check, bool singleAddress)
        : line(check),
          single(singleAddress),
          trace(check == FuzzSerialLine::Check::LRC ? PROTOCOL_ASCII : PROTOCOL_RTU,
                single ? "1" : "1-255") {
        fuzzMapTables(server, 1, MBUS_MAX_SLAVE_ADDRESS, single ? FUZZ_SINGLE_ADDRESS : -1);
        server.useLine(&line);
    }
    bool serves(std::uint8_t address) const {
        return address != MBUS_BROADCAST_ADDRESS && (!single || address == FUZZ_SINGLE_ADDRESS);
    }

    FuzzSerialLine line;
    Server server;
    bool single;
    FuzzTrace trace;
};

// The decoded reply answers the request: its address, its function code or that code with
// bit 7 set, and then an exception code of 1 to 4 in a reply of exceptionLength bytes
// (check bytes included).
inline void fuzzCheckReplyHead(const std::vector<std::uint8_t>& reply,
                               const std::vector<std::uint8_t>& request,
                               std::size_t exceptionLength) {
    fuzzCheck(reply[0] == request[0], "reply address");
    const std::uint8_t function = request[1];
    fuzzCheck(reply[1] == function || reply[1] == (function | MBUS_EXCEPTION_FLAG),
              "reply function code");
    if ((reply[1] & MBUS_EXCEPTION_FLAG) != 0) {
        fuzzCheck(reply.size() == exceptionLength, "exception reply not 3 bytes");
        fuzzCheck(reply[2] >= MBUS_ILLEGAL_FUNCTION && reply[2] <= MBUS_SLAVE_DEVICE_FAILURE,
                  "exception code");
    }
}

// Plays one input: its first byte chooses the station (bit 0: one address only) and the
// trace's format (bit 1: JSON, else text; the first FUZZ_TRACED_CYCLES cycles are traced),
// the rest is the line script, served cycle after cycle until it is used up.
template <class Server, class ServeCycle>
int fuzzPlaySerialScript(FuzzSerialLine::Check check, const std::uint8_t* data,
                         std::size_t size, ServeCycle serveCycle) {
    using Station = FuzzSerialStation<Server>;
    static const std::unique_ptr<Station> everyAddress = std::make_unique<Station>(check, false);
    static const std::unique_ptr<Station> oneAddress = std::make_unique<Station>(check, true);
    if (size == 0) return 0;
    Station& station = (data[0] & 1) != 0 ? *oneAddress : *everyAddress;
    FuzzTracedFormat& trace = station.trace.format((data[0] & 2) != 0);
    station.server.setFrameObserver(&trace);
    station.line.load(data + 1, size - 1);
    // Every cycle reads at least once, so the script runs out.
    for (int cycle = 1; !station.line.exhausted(); ++cycle) {
        // The trace costs more than the cycle it watches: the first cycles of each input
        // show its formatting, the rest run at the receiver's own speed.
        if (cycle == FUZZ_TRACED_CYCLES + 1) station.server.setFrameObserver(nullptr);
        serveCycle(station);
        trace.endCycle();
    }
    trace.check();
    return 0;
}
