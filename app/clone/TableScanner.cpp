/*
 * Reads one table of one unit into the LearnedMap with as few requests as the device allows. read
 * sends one paced request, sorts the reply into an Answer and records values on success. bisect
 * works through a stack of spans, splitting refused ones down to single addresses. discover covers
 * 0-65535 in blocks, probes round addresses in refused blocks, then bisects those showing points
 * until no neighbour is left to follow. largest only shrinks within a table; scan and discover
 * reset it.
 */
#include "app/clone/TableScanner.h"

#include <algorithm>
#include <vector>

#include "engine/MbusProtocol.h"

namespace {

// Indexed by the PointTable value, so its order must follow that enum's.
constexpr std::uint8_t READ_FUNCTIONS[] = {MBUS_READ_COILS, MBUS_READ_DISCRETE_INPUTS,
                                           MBUS_READ_INPUT_REGISTERS, MBUS_READ_HOLDING_REGISTERS};

constexpr std::uint8_t SERVER_BUSY = 0x06;
constexpr std::uint8_t GATEWAY_PATH_UNAVAILABLE = 0x0A;

bool isBitTable(PointTable table) {
    return table == PointTable::COILS || table == PointTable::DISCRETE_INPUTS;
}

constexpr std::uint32_t ADDRESS_SPACE = 65536;

struct Span {
    std::uint32_t first;
    std::uint32_t count;
};

// Where islands of a table that no whole block finds are looked for: round addresses,
// where device manuals start their blocks.
bool isProbe(std::uint32_t address) {
    constexpr std::uint32_t LOW = 10000;
    // Below 10000, multiples of 100 or 256; from 10000, multiples of 1000 or 1024: 512 and 12288
    // are probes, 250 and 12100 are not. That makes 138 + 110 = 248 addresses in the whole space.
    if (address < LOW) return address % 100 == 0 || address % 256 == 0;
    return address % 1000 == 0 || address % 1024 == 0;
}

}  // namespace

TableScanner::TableScanner(DeviceReader& reader, ClonePacer& requestPacer, LearnedMap& learned)
    : device(reader), pacer(requestPacer), map(learned) {}

TableScanner::Answer TableScanner::read(std::uint8_t unit, PointTable table, std::uint16_t start,
                                        std::uint16_t quantity) {
    if (!pacer.nextTurn()) return Answer::TIME_UP;
    // The hook runs only once the pacer granted the turn, so progress shows reads that are
    // actually sent.
    if (beforeRead) beforeRead(start);
    const std::uint8_t function = READ_FUNCTIONS[static_cast<std::size_t>(table)];
    // Slave address, function, then start and quantity, each big-endian.
    const std::uint8_t request[] = {unit,
                                    function,
                                    static_cast<std::uint8_t>(start >> 8),
                                    static_cast<std::uint8_t>(start),
                                    static_cast<std::uint8_t>(quantity >> 8),
                                    static_cast<std::uint8_t>(quantity)};
    std::uint8_t reply[MBUS_MAX_FRAME_LENGTH + 2] = {};
    std::size_t length = 0;
    if (!device.exchange(request, sizeof request, reply, length, why)) return Answer::FAILED;
    // Exceptions from this unit to this function: 01 ends the table, 03 asks for smaller blocks,
    // 06 asks for the same block again.
    if (length >= 3 && reply[0] == unit && reply[1] == (function | MBUS_EXCEPTION_FLAG)) {
        if (reply[2] == MBUS_ILLEGAL_FUNCTION) return Answer::UNSUPPORTED;
        if (reply[2] == MBUS_ILLEGAL_DATA_VALUE) return Answer::TOO_MANY;
        if (reply[2] == SERVER_BUSY) return Answer::BUSY;
        // A gateway without its device: no address would ever answer.
        if (reply[2] == GATEWAY_PATH_UNAVAILABLE || reply[2] == MBUS_GATEWAY_TARGET_FAILED) {
            why = "exception " + std::to_string(reply[2]) + " from a gateway: no device answers";
            return Answer::FAILED;
        }
        // 02, and a device failure or a busy device for a block it cannot read whole.
        return Answer::REFUSED;
    }
    const bool bits = isBitTable(table);
    // Bits pack eight to a byte and registers take two: 10 coils need 2 bytes, 125 registers 250.
    // The reply must be exactly unit, function, byte count and that many bytes.
    const std::size_t bytes = bits ? (quantity + 7U) / 8U : 2U * quantity;
    if (length != 3 + bytes || reply[0] != unit || reply[1] != function || reply[2] != bytes) {
        why = "the reply to a read of " + std::to_string(quantity) + " at " +
              std::to_string(start) + " (function " + std::to_string(function) +
              ") does not fit it";
        return Answer::FAILED;
    }
    for (std::uint32_t i = 0; i < quantity; ++i) {
        // Bit i sits in byte i/8 at bit i%8, lowest bit first.
        const auto value = bits ? static_cast<std::uint16_t>((reply[3 + i / 8] >> (i % 8)) & 1)
                                : getBe16(reply + 3 + 2 * i);
        map.record(unit, table, static_cast<std::uint16_t>(start + i), value);
    }
    foundCount += quantity;
    return Answer::VALUES;
}

TableScanner::Outcome TableScanner::scan(std::uint8_t unit, PointTable table, std::uint16_t first,
                                         std::uint16_t last) {
    largest = isBitTable(table) ? MBUS_MAX_BITS : MBUS_MAX_REGISTERS;
    return bisect(unit, table, first, last);
}

TableScanner::Outcome TableScanner::bisect(std::uint8_t unit, PointTable table, std::uint16_t first,
                                           std::uint16_t last) {
    // Spans still to read, the lowest on top.
    std::vector<Span> spans{{first, std::uint32_t{last} - first + 1}};
    while (!spans.empty()) {
        Span span = spans.back();
        spans.pop_back();
        // An oversized span is read in its first largest addresses; the rest goes back on the
        // stack beneath the part being read.
        if (span.count > largest) {
            spans.push_back({span.first + largest, span.count - largest});
            span.count = largest;
        }
        switch (read(unit, table, static_cast<std::uint16_t>(span.first),
                     static_cast<std::uint16_t>(span.count))) {
            case Answer::VALUES:
                break;
            case Answer::BUSY:
                // Asked again at the next turn; the pacer's time limit ends a device that
                // stays busy.
                spans.push_back(span);
                break;
            // The block size halves for all later reads of the table, and the span is pushed again
            // to be cut to the new size on its next pop; a single address refused this way is
            // dropped.
            case Answer::TOO_MANY:
                if (span.count > 1) {
                    largest = std::max<std::uint32_t>(1, span.count / 2);
                    spans.push_back(span);
                }
                break;
            case Answer::REFUSED:
                // A single address that fails is a gap.
                if (span.count > 1) {
                    // The upper half is pushed first so that the lower is read next: 125 addresses
                    // from 0 become 0-61 and then 62-124.
                    const std::uint32_t half = span.count / 2;
                    spans.push_back({span.first + half, span.count - half});
                    spans.push_back({span.first, half});
                }
                break;
            case Answer::UNSUPPORTED:
                return Outcome::UNSUPPORTED;
            case Answer::TIME_UP:
                return Outcome::TIME_UP;
            case Answer::FAILED:
                return Outcome::FAILED;
        }
    }
    return Outcome::DONE;
}

TableScanner::Answer TableScanner::readUntilAnswered(std::uint8_t unit, PointTable table,
                                                     std::uint32_t first, std::uint32_t& count) {
    for (;;) {
        const Answer answer =
            read(unit, table, static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(count));
        if (answer == Answer::BUSY) continue;
        if (answer != Answer::TOO_MANY || count == 1) return answer;
        largest = std::max<std::uint32_t>(1, count / 2);
        count = largest;
    }
}

TableScanner::Outcome TableScanner::discover(std::uint8_t unit, PointTable table) {
    largest = isBitTable(table) ? MBUS_MAX_BITS : MBUS_MAX_REGISTERS;
    struct Block {
        std::uint32_t first;
        std::uint32_t count;
        bool mapped;          // read whole
        bool exact = false;   // bisected: every address known
        bool wanted = false;  // something was found in it or next to it
    };
    // True for the answers that end the table, with outcome set to match; after a false return
    // outcome is not used.
    const auto stop = [](Answer answer, Outcome& outcome) {
        outcome = answer == Answer::UNSUPPORTED ? Outcome::UNSUPPORTED
                  : answer == Answer::TIME_UP   ? Outcome::TIME_UP
                                                : Outcome::FAILED;
        return answer == Answer::UNSUPPORTED || answer == Answer::TIME_UP ||
               answer == Answer::FAILED;
    };
    Outcome outcome = Outcome::DONE;
    // Whole blocks over the table.
    std::vector<Block> blocks;
    for (std::uint32_t first = 0; first < ADDRESS_SPACE;) {
        // The last block is cut at the end of the address space.
        std::uint32_t count = std::min(largest, ADDRESS_SPACE - first);
        const Answer answer = readUntilAnswered(unit, table, first, count);
        if (stop(answer, outcome)) return outcome;
        // Kept in pieces of at most a register read's size: a refused block of 2000 bits is
        // bisected only where something is found, not whole.
        for (std::uint32_t piece = first; piece < first + count; piece += MBUS_MAX_REGISTERS)
            blocks.push_back({piece,
                              std::min<std::uint32_t>(MBUS_MAX_REGISTERS, first + count - piece),
                              answer == Answer::VALUES});
        first += count;
    }
    // Round addresses in the blocks that failed.
    for (Block& block : blocks) {
        // A block stops being probed at its first round address that answers; mapped blocks are
        // never probed.
        for (std::uint32_t address = block.first;
             !block.mapped && !block.wanted && address < block.first + block.count; ++address) {
            if (!isProbe(address)) continue;
            std::uint32_t one = 1;
            const Answer answer = readUntilAnswered(unit, table, address, one);
            if (stop(answer, outcome)) return outcome;
            block.wanted = answer == Answer::VALUES;
        }
    }
    // Every failed block with something in it or next to it, address by address, and then
    // its neighbours where what it holds reaches its edge.
    std::uint16_t value = 0;
    // Repeats while a pass bisected anything, so points reaching a block's edge draw in the next
    // block, and that one its own neighbour. Each block is bisected at most once, which ends the
    // loop.
    for (bool more = true; more;) {
        more = false;
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            Block& block = blocks[i];
            // A mapped block counts as filled at both edges, a bisected one only where its first
            // or last address was recorded; value receives the recorded value and is not used.
            const bool edgeFirst =
                block.mapped ||
                (block.exact &&
                 map.recorded(unit, table, static_cast<std::uint16_t>(block.first), value));
            const std::uint32_t lastAddress = block.first + block.count - 1;
            const bool edgeLast =
                block.mapped ||
                (block.exact &&
                 map.recorded(unit, table, static_cast<std::uint16_t>(lastAddress), value));
            if (i > 0 && edgeFirst) blocks[i - 1].wanted = true;
            if (i + 1 < blocks.size() && edgeLast) blocks[i + 1].wanted = true;
        }
        for (Block& block : blocks) {
            if (block.mapped || block.exact || !block.wanted) continue;
            const Outcome bisected =
                bisect(unit, table, static_cast<std::uint16_t>(block.first),
                       static_cast<std::uint16_t>(block.first + block.count - 1));
            if (bisected != Outcome::DONE) return bisected;
            block.exact = true;
            more = true;
        }
    }
    return Outcome::DONE;
}
