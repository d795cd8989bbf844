/*
 * Drives DeviceCloner against FakeDevice, an in-memory DeviceReader that answers request frames as
 * a device with gaps would. The tests check that the LearnedMap the cloner fills holds exactly the
 * device's mapped addresses and values. cloneInto wires the device, a ClonePacer built on FakeTime
 * and the output map into one cloner run, and learnedTable then reads every address of unit 1 back
 * for comparison. The device's fields set how it refuses requests: quantity limits, unsupported
 * tables, blanket exceptions and silence. Its counters let the tests check that every request went
 * through the pacer and that nothing was written.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "app/clone/DeviceCloner.h"
#include "app/learn/LearnedMap.h"
#include "app/model/ModelNotation.h"
#include "engine/MbusProtocol.h"

namespace {

// A device of one unit with a map per table, that answers reads as a device with gaps
// does: exception 02 for a block that touches an unmapped address.
struct FakeDevice final : DeviceReader {
    // One map per PointTable, indexed by the enum value. An address with no key is a gap, and any
    // read touching it gets exception 2.
    std::array<std::map<std::uint16_t, std::uint16_t>, 4> tables;
    // Requests addressed to any other unit are answered with exception 0x0B.
    std::uint8_t unit = 1;
    // Quantities above this get tooManyException.
    std::uint32_t maxQuantity = 2000;
    // Reply code when a quantity exceeds maxQuantity. The parameterised tests set it to 3 or 2;
    // code 2 makes an oversized block look like a gap.
    std::uint8_t tooManyException = MBUS_ILLEGAL_DATA_VALUE;
    // Tables whose read function is refused with exception 01.
    std::set<PointTable> unsupported;
    // Every request answered with this exception, 0 for none.
    std::uint8_t everyException = 0;
    // Silent from this request on.
    std::uint64_t silentFrom = UINT64_MAX;
    // Objects 0.., one per reply with "more follows"; empty texts are missing.
    std::array<std::string, 7> objects;
    // When empty, the report-slave-id request fails with exception 1.
    std::string slaveId;
    // Counts every call, answered or silent, and is compared with the pacer's own count.
    std::uint64_t requests = 0;
    // Counts requests with a write function code, whether or not they are refused.
    std::uint64_t writes = 0;

    // Writes the bytes at the start of reply and returns how many; callers append any payload
    // after that count.
    static std::size_t put(std::uint8_t reply[], std::initializer_list<std::uint8_t> bytes) {
        std::copy(bytes.begin(), bytes.end(), reply);
        return bytes.size();
    }

    bool exchange(const std::uint8_t request[], std::size_t length, std::uint8_t reply[],
                  std::size_t& replyLength, std::string& failure) override {
        // The count rises before the check, so silentFrom = 5 answers requests 1 to 4 and fails
        // from the fifth on, as a timeout with no reply bytes.
        if (++requests >= silentFrom) {
            failure = "no reply within 1000 ms";
            return false;
        }
        const std::uint8_t function = request[1];
        // Writes are counted before any refusal, so even a refused write shows in the count.
        if (function == 5 || function == 6 || function == 15 || function == 16 || function == 22 ||
            function == 23)
            ++writes;
        // Exception replies echo the request's unit, set the high bit of the function code and
        // carry one code byte.
        const auto exception = [&](std::uint8_t code) {
            replyLength = put(reply, {request[0], std::uint8_t(function | 0x80), code});
            return true;
        };
        // A wrong unit or a blanket exception is answered before the function is examined.
        if (request[0] != unit || everyException != 0)
            return exception(everyException != 0 ? everyException : 0x0B);
        // Reads are accepted only as six-byte frames: unit, function, then big-endian start and
        // quantity.
        if (function >= 1 && function <= 4 && length == 6) return read(request, reply, replyLength);
        if (function == MBUS_REPORT_SLAVE_ID) {
            if (slaveId.empty()) return exception(1);
            // The reply is unit, function, a byte count of text length plus one, the text, then a
            // trailing 0xFF. For a 26-byte text the count is 27 and replyLength ends at 30.
            replyLength = put(reply, {unit, function, std::uint8_t(slaveId.size() + 1)});
            std::memcpy(reply + 3, slaveId.data(), slaveId.size());
            reply[3 + slaveId.size()] = 0xFF;
            replyLength += slaveId.size() + 1;
            return true;
        }
        // request[3] is the code and request[4] the first object id. Code 4 asks for that one
        // object only.
        if (function == MBUS_ENCAPSULATED_INTERFACE && length == 5) {
            const std::uint8_t code = request[3];
            std::uint8_t id = request[4];
            if (code == 4) {
                if (id >= objects.size() || objects[id].empty()) return exception(2);
            } else {
                while (id < objects.size() && objects[id].empty()) ++id;
                if (id >= objects.size() || objects[0].empty()) return exception(2);
            }
            // One object per reply; the stream stops at a missing object.
            const bool more = code != 4 && id + 1 < int(objects.size()) && !objects[id + 1].empty();
            // After the header bytes come the more-follows flag, the next id, an object count of
            // 1, this id and the text length; the text follows.
            replyLength = put(
                reply, {unit, function, 0x0E, code, 0x82, std::uint8_t(more ? 0xFF : 0),
                        std::uint8_t(more ? id + 1 : 0), 1, id, std::uint8_t(objects[id].size())});
            std::memcpy(reply + replyLength, objects[id].data(), objects[id].size());
            replyLength += objects[id].size();
            return true;
        }
        // Any other function, or a frame of the wrong length, gets exception 1.
        return exception(1);
    }

    // Checks run in this order: unsupported table (1); a quantity of 0 or above the frame limit of
    // 2000 bits or 125 registers (3); a quantity above maxQuantity (tooManyException); any
    // unmapped address or one past 0xFFFF (2). Only then is the block answered.
    bool read(const std::uint8_t request[], std::uint8_t reply[], std::size_t& replyLength) {
        const std::uint8_t function = request[1];
        // Functions 1 to 4 index this array, and exchange calls read only for those.
        static constexpr PointTable BY_FUNCTION[] = {PointTable::COILS, PointTable::DISCRETE_INPUTS,
                                                     PointTable::HOLDING_REGISTERS,
                                                     PointTable::INPUT_REGISTERS};
        const PointTable table = BY_FUNCTION[function - 1];
        const auto exception = [&](std::uint8_t code) {
            replyLength = put(reply, {unit, std::uint8_t(function | 0x80), code});
            return true;
        };
        if (unsupported.count(table) != 0) return exception(1);
        const std::uint32_t start = getBe16(request + 2);
        const std::uint32_t quantity = getBe16(request + 4);
        const bool bits = function <= 2;
        if (quantity == 0 || quantity > (bits ? 2000U : 125U)) return exception(3);
        if (quantity > maxQuantity) return exception(tooManyException);
        const auto& values = tables[static_cast<std::size_t>(table)];
        // start is at most 0xFFFF and quantity at most 2000, so start + quantity cannot wrap a
        // 32-bit value. Addresses past 0xFFFF are refused inside the loop.
        for (std::uint32_t a = start; a < start + quantity; ++a) {
            if (a > 0xFFFF || values.count(std::uint16_t(a)) == 0) return exception(2);
        }
        // Bits pack eight to a byte, so 10 coils take 2 bytes; registers take two bytes each.
        const std::size_t bytes = bits ? (quantity + 7) / 8 : 2 * quantity;
        replyLength = put(reply, {unit, function, std::uint8_t(bytes)});
        // Zeroed first because bits are ORed in.
        std::memset(reply + 3, 0, bytes);
        for (std::uint32_t i = 0; i < quantity; ++i) {
            const std::uint16_t value = values.at(std::uint16_t(start + i));
            if (bits) {
                // Bit i of the block goes to byte i/8 at bit i%8, so the lowest address sits in
                // the lowest bit.
                reply[3 + i / 8] |= std::uint8_t((value & 1) << (i % 8));
            } else {
                putBe16(reply + 3 + 2 * i, value);
            }
        }
        replyLength += bytes;
        return true;
    }

    // Includes last, and the 32-bit counter lets last be 65535 without wrapping. Bit tables hold 1
    // where the address is a multiple of 3. Registers hold a*7+1 truncated to 16 bits (60000 gives
    // 26785), so a value read from the wrong address shows.
    void mapRange(PointTable table, std::uint32_t first, std::uint32_t last) {
        for (std::uint32_t a = first; a <= last; ++a) {
            const bool bits = table == PointTable::COILS || table == PointTable::DISCRETE_INPUTS;
            tables[static_cast<std::size_t>(table)][std::uint16_t(a)] =
                std::uint16_t(bits ? a % 3 == 0 : a * 7 + 1);
        }
    }
};

// Time that moves only when the pacer sleeps, or when a request takes it.
struct FakeTime {
    // Only the sleep callback moves it. In the rate test a 10 s limit is checked as 10,000,000
    // ticks.
    std::int64_t now = 1000000;
    // Both callbacks capture this, so the FakeTime must outlive the pacer it makes.
    ClonePacer pacer(double rate, std::int64_t limitMs) {
        return ClonePacer(
            rate, limitMs, [this] { return now; }, [this](std::int64_t at) { now = at; });
    }
};

// The outcome and failure text of one run, and the map the cloner filled.
struct Cloned {
    DeviceCloner::Outcome outcome;
    std::string failure;
    LearnedMap map;
};

void cloneInto(FakeDevice& device, ClonePacer& pacer, Cloned& out,
               const std::vector<CloneRange>& ranges = {}) {
    // The progress callback is ignored. The cloner gets references to the device, pacer and map,
    // all of which outlive it here.
    DeviceCloner cloner(device, pacer, out.map, [](const std::string&, bool) {});
    // An empty UnitList, and no ranges unless some are given, so whole tables are searched.
    out.outcome = cloner.clone(UnitList{}, ranges);
    out.failure = cloner.failure();
}

// The values learned of a table, as the device holds them.
std::map<std::uint16_t, std::uint16_t> learnedTable(const LearnedMap& map, PointTable table) {
    std::map<std::uint16_t, std::uint16_t> found;
    // A 32-bit counter, so 0xFFFF is scanned and the loop still ends. Only unit 1 is examined,
    // which is the fake's default unit.
    for (std::uint32_t a = 0; a <= 0xFFFF; ++a) {
        std::uint16_t value = 0;
        if (map.recorded(1, table, std::uint16_t(a), value)) found[std::uint16_t(a)] = value;
    }
    return found;
}

// The holding blocks give 50 addresses in all. Inputs 1000 to 1124 are exactly one 125-register
// block, and coils 1999 and 2000 lie on either side of a 2000-address step.
FakeDevice gappyDevice() {
    FakeDevice device;
    // Blocks at round addresses, across the 125- and 2000-address steps and reaching from
    // one block into the next, a whole block, and single addresses.
    device.mapRange(PointTable::HOLDING_REGISTERS, 0, 9);
    device.mapRange(PointTable::HOLDING_REGISTERS, 100, 130);
    device.mapRange(PointTable::HOLDING_REGISTERS, 255, 257);
    device.mapRange(PointTable::HOLDING_REGISTERS, 60000, 60005);
    device.mapRange(PointTable::INPUT_REGISTERS, 1000, 1124);
    device.mapRange(PointTable::INPUT_REGISTERS, 4096, 4096);
    device.mapRange(PointTable::COILS, 0, 0);
    device.mapRange(PointTable::COILS, 1999, 2000);
    device.mapRange(PointTable::DISCRETE_INPUTS, 20000, 20003);
    return device;
}

struct LimitCase {
    const char* name;
    std::uint32_t maxQuantity;
    std::uint8_t exception;
};

class ClonerLimits : public ::testing::TestWithParam<LimitCase> {};

// Whatever the device lets a request read, every mapped address is found with its value
// and no gap is taken for one; and the clone never writes.
TEST_P(ClonerLimits, FindsEveryMappedAddressAndNoOther) {
    FakeDevice device = gappyDevice();
    device.maxQuantity = GetParam().maxQuantity;
    device.tooManyException = GetParam().exception;
    FakeTime time;
    ClonePacer pacer = time.pacer(10000, 86400000);
    Cloned cloned;
    cloneInto(device, pacer, cloned);
    ASSERT_EQ(cloned.outcome, DeviceCloner::Outcome::DONE) << cloned.failure;
    for (const PointTable table : {PointTable::COILS, PointTable::DISCRETE_INPUTS,
                                   PointTable::INPUT_REGISTERS, PointTable::HOLDING_REGISTERS}) {
        EXPECT_EQ(learnedTable(cloned.map, table), device.tables[static_cast<std::size_t>(table)])
            << ModelNotation::tableName(table);
    }
    EXPECT_EQ(device.writes, 0U);
    // Every exchange went through the pacer, so its count matches the device's.
    EXPECT_EQ(pacer.requests(), device.requests);
}

// Four devices: no extra limit; a 10-address limit refused with exception 3; the same limit
// refused with exception 2, so it looks like a gap; and reads of one address at a time. The empty
// first argument gives the instances no prefix.
INSTANTIATE_TEST_SUITE_P(, ClonerLimits,
                         ::testing::Values(LimitCase{"any_quantity", 2000, 3},
                                           LimitCase{"ten_or_exception_03", 10, 3},
                                           LimitCase{"ten_or_exception_02", 10, 2},
                                           LimitCase{"one_at_a_time", 1, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// An island that holds no round address and touches no other is not looked for over the
// whole table; the ranges given are read address by address.
TEST(DeviceCloner, ReadsTheRangesGivenOnlyAndExactly) {
    FakeDevice device = gappyDevice();
    // Holding 7007 to 7009 is an island away from every other block.
    device.mapRange(PointTable::HOLDING_REGISTERS, 7000 + 7, 7000 + 9);
    {
        FakeTime time;
        ClonePacer pacer = time.pacer(10000, 86400000);
        Cloned cloned;
        cloneInto(device, pacer, cloned);
        std::uint16_t value = 0;
        // Without ranges, the island is not found.
        EXPECT_FALSE(cloned.map.recorded(1, PointTable::HOLDING_REGISTERS, 7007, value));
    }
    FakeTime time;
    ClonePacer pacer = time.pacer(10000, 86400000);
    Cloned cloned;
    cloneInto(
        device, pacer, cloned,
        {{PointTable::HOLDING_REGISTERS, 5, 104}, {PointTable::HOLDING_REGISTERS, 7000, 7010}});
    ASSERT_EQ(cloned.outcome, DeviceCloner::Outcome::DONE) << cloned.failure;
    const auto holding = learnedTable(cloned.map, PointTable::HOLDING_REGISTERS);
    // 13 addresses: 5 to 9 and 100 to 104 from the first range, and 7007 to 7009 from the second.
    ASSERT_EQ(holding.size(), 13U);
    EXPECT_EQ(holding.begin()->first, 5);
    EXPECT_EQ(holding.rbegin()->first, 7009);
    EXPECT_TRUE(learnedTable(cloned.map, PointTable::COILS).empty());
}

TEST(DeviceCloner, IdentificationFollowsTheChainAndFillsItsGaps) {
    FakeDevice device;
    device.mapRange(PointTable::HOLDING_REGISTERS, 0, 0);
    // Object 3 is empty, and object 6 lies past the six identification entries the model keeps.
    device.objects = {"Quorvel", "QEM-3", "2.1", "", "Meter", "QEM-3 3x230", "ignored"};
    device.slaveId = "Quorvel QEM-3 energy meter";
    FakeTime time;
    ClonePacer pacer = time.pacer(10000, 86400000);
    Cloned cloned;
    cloneInto(device, pacer, cloned);
    ASSERT_EQ(cloned.outcome, DeviceCloner::Outcome::DONE) << cloned.failure;
    const DeviceModel model = cloned.map.model();
    ASSERT_EQ(model.units.size(), 1U);
    const std::array<std::string, 6> want = {"Quorvel", "QEM-3", "2.1", "", "Meter", "QEM-3 3x230"};
    // Six entries, with an empty one for object 3; object 6 is not kept.
    EXPECT_EQ(model.units[0].identification, want);
    EXPECT_EQ(model.units[0].slaveIdText, device.slaveId);
}

TEST(DeviceCloner, ATableTheDeviceLacksIsSkipped) {
    FakeDevice device = gappyDevice();
    // The read functions of both bit tables get exception 1.
    device.unsupported = {PointTable::COILS, PointTable::DISCRETE_INPUTS};
    FakeTime time;
    ClonePacer pacer = time.pacer(10000, 86400000);
    Cloned cloned;
    cloneInto(device, pacer, cloned);
    ASSERT_EQ(cloned.outcome, DeviceCloner::Outcome::DONE) << cloned.failure;
    EXPECT_TRUE(learnedTable(cloned.map, PointTable::COILS).empty());
    // All 50 holding addresses of gappyDevice are still learned after the bit tables are refused.
    EXPECT_EQ(learnedTable(cloned.map, PointTable::HOLDING_REGISTERS).size(), 10U + 31 + 3 + 6);
}

TEST(DeviceCloner, SilenceAndAGatewayWithoutItsDeviceFail) {
    for (const bool silent : {true, false}) {
        FakeDevice device = gappyDevice();
        if (silent) {
            // The first four requests are answered, then none.
            device.silentFrom = 5;
        } else {
            // Every request gets 0x0B, the same reply the fake gives for a wrong unit.
            device.everyException = 0x0B;
        }
        FakeTime time;
        ClonePacer pacer = time.pacer(10000, 86400000);
        Cloned cloned;
        cloneInto(device, pacer, cloned);
        EXPECT_EQ(cloned.outcome, DeviceCloner::Outcome::FAILED);
        // Failure texts are matched by part: the device's timeout text, or one naming the gateway.
        EXPECT_NE(cloned.failure.find(silent ? "no reply" : "gateway"), std::string::npos)
            << cloned.failure;
        // It gave up at once rather than bisecting the address space.
        EXPECT_LT(device.requests, 10U);
    }
}

TEST(DeviceCloner, KeepsToTheRateAndStopsAtTheTimeLimitKeepingWhatItRead) {
    FakeDevice device;
    device.mapRange(PointTable::HOLDING_REGISTERS, 0, 65535);
    FakeTime time;
    const std::int64_t began = time.now;
    // 4 requests a second, with a 10,000 ms limit.
    ClonePacer pacer = time.pacer(4, 10000);
    Cloned cloned;
    // One range spanning the whole table, every address mapped.
    cloneInto(device, pacer, cloned, {{PointTable::HOLDING_REGISTERS, 0, 65535}});
    EXPECT_EQ(cloned.outcome, DeviceCloner::Outcome::TIME_UP);
    // 4 a second for 10 s: the first at once, one every 250 ms after it.
    EXPECT_EQ(device.requests, 40U);
    // The run does not overshoot the limit.
    EXPECT_LE(time.now - began, 10000000);
    // 37 reads of 125 registers each, 4625 addresses.
    EXPECT_EQ(learnedTable(cloned.map, PointTable::HOLDING_REGISTERS).size(),
              (40U - 3) * 125);  // identification (2, refused) and FC 17 came first
}

}  // namespace
