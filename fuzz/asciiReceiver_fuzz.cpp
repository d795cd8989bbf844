// Modbus ASCII serial receiver: the input is a line script of characters, time-outs and
// read failures (FuzzSerialLine), served cycle after cycle until it is used up. The first
// input byte sets the scene: bit 0 serves slave 1 only, else every address 1..255 as by
// default; bit 1 has the frame trace write JSON, else text, and every line it writes for
// the input must be well formed (FuzzTrace.h). Each cycle is checked from the characters the line delivered:
//  - every character is awaited for the master-activity time-out;
//  - every ':' opens a frame and is counted as received; what ends the cycle decides the
//    rest: a time-out or another ':' cuts a frame short, a 514th hex digit makes it
//    overlong, a character outside ':', '0'-'9', 'A'-'F', CR and LF is invalid, LF
//    decodes it (fewer than two bytes or a wrong LRC: checksum error), a read failure
//    is an I/O error;
//  - only a served unicast frame with a good LRC and a function code is answered, always,
//    with one write: ':', upper-case hex pairs, a valid LRC, CR LF; the request's address,
//    its function code (bit 7 set in an exception reply of 3 bytes), <= 254 bytes.

#include <cstdint>
#include <vector>

#include "engine/MbusProtocol.h"
#include "fuzz/FuzzSerialLine.h"
#include "fuzz/FuzzSerialStation.h"
#include "fuzz/FuzzSupport.h"
#include "serial/FrameChecks.h"
#include "serial/MbusAsciiSlaveProtocol.h"

namespace {

using Op = FuzzSerialLine::Op;
using Record = FuzzSerialLine::Record;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t MAX_DIGITS = MbusAsciiSlaveProtocol::MAX_FRAME_CHARS;

bool isDigit(int c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// Hex pairs as bytes; an odd last digit is left out.
Bytes decodePairs(const std::vector<char>& digits) {
    Bytes bytes;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(hexPairToByte(digits[i], digits[i + 1])));
    return bytes;
}

bool lrcValid(const Bytes& bytes) {
    std::uint8_t sum = 0;
    for (std::uint8_t b : bytes) sum = static_cast<std::uint8_t>(sum + b);
    return sum == 0;
}

void checkReply(const Bytes& text, const Bytes& request) {
    fuzzCheck(text.size() >= 11 && text.size() % 2 == 1, "reply text length");
    fuzzCheck(text.front() == ':' && text[text.size() - 2] == '\r' && text.back() == '\n',
              "reply not framed by ':' and CR LF");
    std::vector<char> digits;
    for (std::size_t i = 1; i + 2 < text.size(); ++i) {
        fuzzCheck(isDigit(text[i]), "reply character not an upper-case hex digit");
        digits.push_back(static_cast<char>(text[i]));
    }
    const Bytes reply = decodePairs(digits);
    fuzzCheck(lrcValid(reply), "reply LRC");
    fuzzCheck(reply.size() - 1 <= static_cast<std::size_t>(MBUS_MAX_FRAME_LENGTH),
              "reply longer than 254 bytes");
    fuzzCheckReplyHead(reply, request, 4);
}

using Station = FuzzSerialStation<MbusAsciiSlaveProtocol>;

void serveCycle(Station& station) {
    MbusAsciiSlaveProtocol& server = station.server;
    FuzzSerialLine& line = station.line;
    const SerialCounters before(server);
    line.records.clear();
    line.writes.clear();
    const ResultCode result = server.serveOnce();
    const std::vector<Record>& records = line.records;

    std::size_t reads = 0;
    while (reads < records.size() && records[reads].op == Op::READ) {
        fuzzCheck(records[reads].timeoutUs ==
                      static_cast<std::int64_t>(MbusSlaveServer::DEFAULT_MASTER_TIMEOUT_MS) * 1000,
                  "character awaited with another time-out");
        ++reads;
    }
    fuzzCheck(reads > 0, "no read in a cycle");

    // Walk the delivered characters: frames opened, and the digits of the last one.
    SerialCounters expected = before;
    std::size_t opened = 0;
    std::vector<char> digits;
    for (std::size_t i = 0; i + 1 < reads; ++i) {
        const int c = records[i].result;
        fuzzCheck(c >= 0, "reading went on after a time-out or failure");
        if (c == ':') {
            ++opened;
            digits.clear();
        } else if (opened > 0) {
            fuzzCheck(isDigit(c) || c == '\r', "frame went on after a character that ends it");
            if (isDigit(c)) digits.push_back(static_cast<char>(c));
        }
    }
    // Every ':' opens a frame, and every frame but the last was cut off by the next ':'.
    expected.received += opened;
    if (opened > 0) expected.shortFrames += opened - 1;

    const int last = records[reads - 1].result;
    bool answer = false;
    Bytes frame;
    if (last == FuzzSerialLine::READ_FAILURE) {
        fuzzCheck(result == ERR_IO, "read failure not reported");
        ++expected.ioErrors;
    } else {
        fuzzCheck(result == RESULT_SUCCESS, "cycle result");
        if (last == FuzzSerialLine::SILENCE) {
            if (opened > 0) ++expected.shortFrames;
        } else {
            // A character ended the cycle: only one inside a frame can.
            fuzzCheck(opened > 0 && last != ':' && last != '\r', "cycle ended by a character");
            if (isDigit(last)) {
                fuzzCheck(digits.size() == MAX_DIGITS, "frame overlong before 514 digits");
                ++expected.overlong;
            } else if (last != '\n') {
                ++expected.invalidChars;
            } else {
                frame = decodePairs(digits);
                if (frame.size() < 2 || !lrcValid(frame)) {
                    ++expected.checksum;
                } else {
                    frame.pop_back();  // the LRC
                    if (frame[0] == MBUS_BROADCAST_ADDRESS) {
                        ++expected.served;
                    } else if (station.serves(frame[0])) {
                        ++expected.served;
                        // An address alone is served but has nothing to answer.
                        answer = frame.size() >= 2;
                    }
                }
            }
        }
    }
    fuzzCheck(SerialCounters(server) == expected, "counters after a cycle");
    fuzzCheck(expected.served <= expected.received, "more served than received");
    if (!answer) {
        fuzzCheck(records.size() == reads && line.writes.empty(), "reply to a frame not served");
        return;
    }
    fuzzCheck(records.size() == reads + 3 && records[reads].op == Op::FLUSH &&
                  records[reads + 1].op == Op::WRITE &&
                  records[reads + 2].op == Op::WAIT_TRANSMITTER,
              "reply not flushed, written once and drained");
    checkReply(line.writes.front(), frame);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzSilenceStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return fuzzPlaySerialScript<MbusAsciiSlaveProtocol>(FuzzSerialLine::Check::LRC, data, size, serveCycle);
}
