// The points a trace line names for a small device: request and reply bytes in, the
// line's points out, in text and JSON; and how replies find the reads they answer.

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/model/ModelMap.h"
#include "app/model/ModelTable.h"
#include "app/trace/PendingReads.h"
#include "app/trace/PointNames.h"
#include "app/trace/TraceLine.h"
#include "engine/RequestSpan.h"

namespace {

constexpr auto HR = PointTable::HOLDING_REGISTERS;

using Bytes = std::vector<std::uint8_t>;

// Hex digits in pairs; spaces only group them for the reader.
Bytes bytesOf(const std::string& text) {
    std::string digits;
    for (const char c : text)
        if (c != ' ') digits += c;
    Bytes bytes;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return bytes;
}

ModelPoint point(const char* name, PointTable table, std::uint16_t address, PointType type) {
    ModelPoint p;
    p.name = name;
    p.table = table;
    p.address = address;
    p.type = type;
    p.writable = true;
    return p;
}

// Holding: 0 voltage u16 at scale 0.1, 1-2 current f32 CDAB, 3 setpoint i16 at scale 0.5,
// 4-7 tag string, 8 bits run (0) and alarm (3), 10-13 energy f64, 20-21 count u32, 100 total
// i32 as a 32-bit register. Input 0 temperature i16 at scale 0.1, offset -40. Coils 0 pump,
// 1 "valve 2"; discrete input 0 door.
UnitModel device() {
    UnitModel unit;
    unit.points = {
        point("voltage", HR, 0, PointType::U16),
        point("current", HR, 1, PointType::F32),
        point("setpoint", HR, 3, PointType::I16),
        point("tag", HR, 4, PointType::STRING),
        point("run", HR, 8, PointType::BIT),
        point("alarm", HR, 8, PointType::BIT),
        point("energy", HR, 10, PointType::F64),
        point("count", HR, 20, PointType::U32),
        point("total", HR, 100, PointType::I32),
        point("temperature", PointTable::INPUT_REGISTERS, 0, PointType::I16),
        point("pump", PointTable::COILS, 0, PointType::BOOL),
        point("valve 2", PointTable::COILS, 1, PointType::BOOL),
        point("door", PointTable::DISCRETE_INPUTS, 0, PointType::BOOL),
    };
    unit.points[0].scale = 0.1;
    unit.points[1].order = {{2, 3, 0, 1}, 4};  // CDAB
    unit.points[2].scale = 0.5;
    unit.points[3].registers = 4;
    unit.points[5].bit = 3;
    unit.points[4].value = 1;  // run on: register 8 holds 0x0001
    unit.points[8].longRegister = true;
    unit.points[9].scale = 0.1;
    unit.points[9].offset = -40;
    return unit;
}

class PointNamesTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(ModelMap::build(unit, map), "");
        table = std::make_unique<ModelTable>(map, 1);
        names.addUnit(1, map, *table);
    }

    // The line's items after its time, without the line end.
    static std::string items(TraceLine& line) {
        std::string text(line.finish());
        text.pop_back();
        const std::size_t time = line.isJson() ? text.find("\",") + 1 : text.find(' ');
        if (time == std::string::npos || time == 0) return "";
        text = text.substr(time + 1);
        if (line.isJson()) text.pop_back();
        return text;
    }

    // The points of an RX line of request (a PDU in hex).
    std::string rx(const char* request, bool json = false) {
        TraceLine line(json);
        line.begin();
        const Bytes pdu = bytesOf(request);
        names.written(line, 1, RequestSpan::decode(pdu.data(), pdu.size()), pdu.data(), pdu.size());
        return items(line);
    }

    // The points of the TX line of reply to request.
    std::string tx(const char* request, const char* reply, bool json = false) {
        TraceLine line(json);
        line.begin();
        const Bytes asked = bytesOf(request);
        const RequestSpan span = RequestSpan::decode(asked.data(), asked.size());
        const Bytes pdu = bytesOf(reply);
        names.read(line, {1, span.function, span.read.start, span.read.quantity}, pdu.data(),
                   pdu.size());
        return items(line);
    }

    UnitModel unit = device();
    ModelMap map;
    std::unique_ptr<ModelTable> table;
    PointNames names;
};

struct Case {
    const char* request;
    const char* reply;  // null: the RX line's points
    const char* points;
};

TEST_F(PointNamesTest, TextNamesEveryKindOfPoint) {
    const Case cases[] = {
        // Reads: every type, a value read in part, a gap, the two register widths.
        {"03 0000 0009", "03 12 08FD A3D7 40A0 002B 4658 2022 3222 0000 0001",
         R"(points {voltage=230.1 current=5.02 setpoint=21.5 tag="FX \"2\"" run=1 alarm=0})"},
        {"03 0002 0002", "03 04 40A0 002B", "points {current=? setpoint=21.5}"},
        {"03 0007 0002", "03 04 0000 0008", "points {tag=? run=0 alarm=1}"},
        {"03 0032 0001", "03 02 0000", ""},
        {"03 000A 0004", "03 08 4093 4A45 6D5C FAAD", "points {energy=1234.5678}"},
        {"03 0014 0002", "03 04 FFFF FFFF", "points {count=4294967295}"},
        {"03 0064 0001", "03 04 FFFF FFF9", "points {total=-7}"},
        {"03 0064 0001", "03 02 FFFF", "points {total=?}"},
        {"03 0001 0002", "03 04 0000 7FC0", "points {current=nan}"},
        {"03 0001 0002", "03 04 0000 FF80", "points {current=-inf}"},
        {"04 0000 0001", "04 02 0191", "points {temperature=0.1}"},
        {"01 0000 0002", "01 01 01", R"(points {pump=1 "valve 2"=0})"},
        {"02 0000 0001", "02 01 01", "points {door=1}"},
        {"17 0000 0001 0003 0001 02 0055", "17 02 08FD", "points {voltage=230.1}"},
        // No points: an exception, a byte count that does not fit the request.
        {"03 0000 0001", "83 02", ""},
        {"03 0000 0002", "03 02 08FD", ""},
        {"01 0000 0002", "01 02 01 00", ""},
        // Writes, refused or not, with the values asked for.
        {"10 0001 0002 04 A3D7 40A0", nullptr, "points {current=5.02}"},
        {"10 0002 0001 02 1234", nullptr, "points {current=?}"},
        {"10 0000 0003 06 0001 0000 0000", nullptr, "points {voltage=0.1 current=0}"},
        {"10 0064 0001 04 FFFF FFF9", nullptr, "points {total=-7}"},
        {"10 0064 0001 02 0001", nullptr, "points {total=?}"},
        {"10 0005 0001 02 4142", nullptr, "points {tag=?}"},
        {"06 0008 0009", nullptr, "points {run=1 alarm=1}"},
        {"06 0003 FFFF", nullptr, "points {setpoint=-0.5}"},
        {"05 0001 FF00", nullptr, R"(points {"valve 2"=1})"},
        {"05 0000 1234", nullptr, "points {pump=?}"},
        {"0F 0000 0002 01 02", nullptr, R"(points {pump=0 "valve 2"=1})"},
        {"16 0008 0000 0008", nullptr, "points {run=0 alarm=1}"},
        {"16 0008 FFFF 0008", nullptr, "points {run=1 alarm=0}"},
        {"17 0000 0001 0003 0001 02 0055", nullptr, "points {setpoint=42.5}"},
        // Reads name nothing on RX; writes whose data does not fit their quantity nothing.
        {"03 0000 0009", nullptr, ""},
        {"10 0000 0002 02 0001", nullptr, ""},
        {"10 0000 0001 02 00", nullptr, ""},
        {"0F 0000 0009 01 FF", nullptr, ""},
    };
    for (const Case& c : cases) {
        const std::string got = c.reply != nullptr ? tx(c.request, c.reply) : rx(c.request);
        EXPECT_EQ(got, c.points) << c.request << " / " << (c.reply ? c.reply : "RX");
    }
}

TEST_F(PointNamesTest, JsonGivesAnObjectWithNumbersStringsAndNull) {
    EXPECT_EQ(tx("03 0000 0009", "03 12 08FD A3D7 40A0 002B 4658 2022 3222 0000 0001", true),
              R"("points":{"voltage":230.1,"current":5.02,"setpoint":21.5,"tag":"FX \"2\"",)"
              R"("run":1,"alarm":0})");
    EXPECT_EQ(tx("03 0002 0002", "03 04 40A0 002B", true),
              R"("points":{"current":null,"setpoint":21.5})");
    EXPECT_EQ(tx("01 0000 0002", "01 01 02", true), R"("points":{"pump":0,"valve 2":1})");
    EXPECT_EQ(tx("03 0001 0002", "03 04 0000 7F80", true), R"("points":{"current":"inf"})");
}

TEST_F(PointNamesTest, UnitsTheModelDoesNotPlayNameNothing) {
    TraceLine line(false);
    line.begin();
    const Bytes pdu = bytesOf("06 0003 0001");
    names.written(line, 2, RequestSpan::decode(pdu.data(), pdu.size()), pdu.data(), pdu.size());
    EXPECT_FALSE(names.plays(2));
    EXPECT_EQ(items(line), "");
}

// A read of 2000 coils with long names cannot show them all: the list ends with how many
// there were, and the line still closes.
TEST(PointNames, ALongListIsCutWithItsTotal) {
    UnitModel unit;
    for (std::uint16_t address = 0; address < 2000; ++address) {
        std::string name = "coil_" + std::to_string(address) + "_" + std::string(54, 'x');
        unit.points.push_back(point(name.c_str(), PointTable::COILS, address, PointType::BOOL));
    }
    ModelMap map;
    ASSERT_EQ(ModelMap::build(unit, map), "");
    ModelTable table(map, 1);
    PointNames names;
    names.addUnit(1, map, table);
    Bytes reply = bytesOf("01 FA");
    reply.resize(2 + 250, 0xFF);
    for (const bool json : {false, true}) {
        TraceLine line(json);
        line.begin();
        names.read(line, {1, 1, 0, 2000}, reply.data(), reply.size());
        const std::string text(line.finish());
        EXPECT_NE(text.find("coil_0_x"), std::string::npos);
        EXPECT_EQ(text.find("coil_1999_x"), std::string::npos);
        EXPECT_TRUE(text.ends_with(json ? "},\"points_total\":2000}\n" : "} (2000 in all)\n"))
            << text.substr(text.size() - 40);
    }
}

sockaddr_in peer(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

TEST(PendingReads, ARepliesFindsTheReadOfItsEndpointAndTransaction) {
    PendingReads pending;
    const sockaddr_in first = peer(5000);
    const sockaddr_in second = peer(5001);
    FrameEndpoint a;
    a.peer = reinterpret_cast<const sockaddr*>(&first);
    FrameEndpoint b;
    b.peer = reinterpret_cast<const sockaddr*>(&second);
    pending.remember(a, 7, {1, 3, 10, 2});
    pending.remember(b, 7, {2, 4, 20, 3});
    pending.remember(a, 8, {1, 1, 30, 4});
    PendingReads::Read read;
    ASSERT_TRUE(pending.take(b, 7, read));
    EXPECT_EQ(read.unit, 2);
    EXPECT_EQ(read.start, 20);
    ASSERT_TRUE(pending.take(a, 7, read));
    EXPECT_EQ(read.start, 10);
    EXPECT_FALSE(pending.take(a, 7, read)) << "taken once";

    // A serial line: a later request replaces the one before, or forgets it.
    FrameEndpoint line;
    pending.remember(line, PendingReads::NO_TRANSACTION, {1, 3, 0, 1});
    pending.remember(line, PendingReads::NO_TRANSACTION, {1, 3, 5, 1});
    ASSERT_TRUE(pending.take(line, PendingReads::NO_TRANSACTION, read));
    EXPECT_EQ(read.start, 5);
    EXPECT_FALSE(pending.take(line, PendingReads::NO_TRANSACTION, read));
    pending.remember(line, PendingReads::NO_TRANSACTION, {1, 3, 0, 1});
    pending.forget(line, PendingReads::NO_TRANSACTION);
    EXPECT_FALSE(pending.take(line, PendingReads::NO_TRANSACTION, read));

    // Beyond its capacity the oldest goes first.
    for (int id = 0; id < 100; ++id) pending.remember(a, id, {1, 3, std::uint16_t(id), 1});
    EXPECT_FALSE(pending.take(a, 0, read));
    ASSERT_TRUE(pending.take(a, 99, read));
    EXPECT_EQ(read.start, 99);
}

}  // namespace
