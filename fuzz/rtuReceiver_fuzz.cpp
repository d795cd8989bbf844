// Modbus RTU serial receiver: the input is a line script of bytes, silences and read
// failures (FuzzSerialLine), served cycle after cycle until it is used up. The first
// input byte sets the scene: bit 0 serves slave 1 only, else every address 1..255 as by
// default; bit 1 has the frame trace write JSON, else text, and every line it writes for
// the input must be well formed (FuzzTrace.h). Each cycle is checked from what the line saw:
//  - the first byte is awaited for the master-activity time-out, the rest with
//    frameTimeout;
//  - a frame for a served address ends as soon as it has the length its function code
//    announces, never later; any other frame ends by silence;
//  - the counters move as the frame demands (received, and then one of overlong, short,
//    checksum error, served or a foreign address), the I/O error count on a failure;
//  - only a served unicast frame with a good CRC is answered, always, and the reply is
//    one write after the flush and the wait for silence: a valid CRC, the request's
//    address, its function code (bit 7 set in an exception reply of 3 bytes), <= 256 bytes.

#include <cstdint>
#include <vector>

#include "engine/MbusProtocol.h"
#include "fuzz/FuzzSerialLine.h"
#include "fuzz/FuzzSerialStation.h"
#include "fuzz/FuzzSupport.h"
#include "serial/FrameChecks.h"
#include "serial/MbusRtuSlaveProtocol.h"

namespace {

using Op = FuzzSerialLine::Op;
using Record = FuzzSerialLine::Record;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t BUFFER_SIZE = MbusRtuSlaveProtocol::FRAME_BUFFER_SIZE;
constexpr std::size_t MIN_FRAME = MbusRtuSlaveProtocol::MIN_FRAME_LENGTH;

bool crcValid(const std::uint8_t* bytes, std::size_t length) {
    const std::size_t covered = length - 2;
    const std::uint16_t crc = crc16(bytes, static_cast<unsigned>(covered), CRC16_INITIAL_BYTE);
    return bytes[covered] == (crc & 0xFF) && bytes[covered + 1] == (crc >> 8);
}

void checkReply(const Bytes& reply, const Bytes& request) {
    fuzzCheck(reply.size() >= 5 && reply.size() <= BUFFER_SIZE, "reply length");
    fuzzCheck(crcValid(reply.data(), reply.size()), "reply CRC");
    fuzzCheckReplyHead(reply, request, 5);
}

// The reply sequence after the frame: flush, reads until the line is quiet, one write,
// the transmitter wait; no RTS control without RS-485.
void checkReplySequence(const std::vector<Record>& records, std::size_t from,
                        std::int64_t frameTimeout) {
    std::size_t i = from;
    fuzzCheck(i < records.size() && records[i].op == Op::FLUSH, "reply without a flush first");
    ++i;
    while (i < records.size() && records[i].op == Op::READ) {
        fuzzCheck(records[i].timeoutUs == frameTimeout, "silence wait with another time-out");
        const bool last = i + 1 == records.size() || records[i + 1].op != Op::READ;
        fuzzCheck(last == (records[i].result < 0), "silence wait ended wrongly");
        ++i;
    }
    fuzzCheck(i > from + 1, "no wait for silence before the reply");
    fuzzCheck(i + 2 == records.size() && records[i].op == Op::WRITE &&
                  records[i + 1].op == Op::WAIT_TRANSMITTER,
              "reply not written once and drained");
}

using Station = FuzzSerialStation<MbusRtuSlaveProtocol>;

void serveCycle(Station& station) {
    MbusRtuSlaveProtocol& server = station.server;
    FuzzSerialLine& line = station.line;
    const std::int64_t frameTimeout = server.getFrameTimeout();
    const SerialCounters before(server);
    line.records.clear();
    line.writes.clear();
    const ResultCode result = server.serveOnce();
    const std::vector<Record>& records = line.records;

    // The reads of the receiver, up to the reply's flush.
    std::size_t reads = 0;
    while (reads < records.size() && records[reads].op == Op::READ) ++reads;
    fuzzCheck(reads > 0, "no read in a cycle");
    fuzzCheck(records[0].timeoutUs ==
                  static_cast<std::int64_t>(MbusSlaveServer::DEFAULT_MASTER_TIMEOUT_MS) * 1000,
              "first byte awaited with another time-out");
    Bytes frame;
    for (std::size_t i = 0; i < reads && records[i].result >= 0; ++i) {
        if (i > 0)
            fuzzCheck(records[i].timeoutUs == frameTimeout, "byte awaited with another time-out");
        frame.push_back(static_cast<std::uint8_t>(records[i].result));
    }
    SerialCounters expected = before;

    if (frame.empty()) {
        fuzzCheck(reads == 1 && records.size() == 1, "idle cycle did more than wait");
        fuzzCheck(records[0].result == FuzzSerialLine::SILENCE ? result == RESULT_SUCCESS
                                                               : result == ERR_IO,
                  "idle cycle result");
        if (result == ERR_IO) ++expected.ioErrors;
        fuzzCheck(SerialCounters(server) == expected, "idle cycle moved a counter");
        return;
    }
    const bool endedByRead = frame.size() < reads;
    if (endedByRead) {
        fuzzCheck(frame.size() + 1 == reads, "reads after the end of the frame");
        fuzzCheck(records[reads - 1].timeoutUs == frameTimeout,
                  "silence awaited with another time-out");
        if (records[reads - 1].result == FuzzSerialLine::READ_FAILURE) {
            fuzzCheck(result == ERR_IO && records.size() == reads, "read failure not reported");
            ++expected.ioErrors;
            fuzzCheck(SerialCounters(server) == expected, "counters after a read failure");
            return;
        }
    }
    fuzzCheck(result == RESULT_SUCCESS, "frame cycle result");

    // The earliest point at which a served frame is whole by its announced length.
    const bool served = station.serves(frame[0]);
    std::size_t completeAt = 0;
    for (std::size_t k = MIN_FRAME; served && k <= frame.size() && k < BUFFER_SIZE; ++k) {
        if (fuzzAnnouncedRtuLength(frame.data(), k) == static_cast<long>(k)) {
            completeAt = k;
            break;
        }
    }
    if (completeAt != 0) {
        fuzzCheck(frame.size() == completeAt && !endedByRead, "frame not ended at its length");
    } else {
        fuzzCheck(endedByRead, "frame ended before the silence");
    }

    ++expected.received;
    bool answer = false;
    if (frame.size() >= BUFFER_SIZE) {
        ++expected.overlong;
    } else if (frame.size() < MIN_FRAME) {
        ++expected.shortFrames;
    } else if (!crcValid(frame.data(), frame.size())) {
        ++expected.checksum;
    } else if (frame[0] == MBUS_BROADCAST_ADDRESS) {
        ++expected.served;
    } else if (served) {
        ++expected.served;
        answer = true;
    }
    fuzzCheck(SerialCounters(server) == expected, "counters after a frame");
    fuzzCheck(expected.served <= expected.received, "more served than received");
    if (!answer) {
        fuzzCheck(records.size() == reads && line.writes.empty(), "reply to a frame not served");
        return;
    }
    checkReplySequence(records, reads, frameTimeout);
    checkReply(line.writes.front(), frame);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzSilenceStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return fuzzPlaySerialScript<MbusRtuSlaveProtocol>(FuzzSerialLine::Check::CRC16, data, size, serveCycle);
}
