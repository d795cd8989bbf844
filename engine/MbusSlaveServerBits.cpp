// Request processor: the coil and discrete input functions 1, 2, 5 and 15.
// Bits travel one byte per bit between the processor and the tables, packed least
// significant bit first on the wire.

#include "engine/AccessBracket.h"
#include "engine/MbusSlaveServer.h"

namespace {

constexpr std::uint8_t COIL_ON_HIGH = 0xFF;
constexpr std::uint8_t COIL_OFF_HIGH = 0x00;

int packedByteCount(int bitCount) { return (bitCount + 7) / 8; }

}  // namespace

// 1 read coils, 2 read discrete inputs:
//   request  addr fc start:2 quantity:2
//   reply    addr fc byteCount data...
int MbusSlaveServer::readBits(std::uint8_t frame[], int length, MbusDataTableInterface* table) {
    if (length != 6) return replyIllegalDataValue(frame);
    const int startRef = getStartRef(frame + 2);
    const int quantity = getBe16Signed(frame + 4);
    if (quantity < 1 || quantity > MBUS_MAX_BITS) return replyIllegalDataAddress(frame);

    int done;
    {
        AccessBracket bracket(table, &requestContext);
        done = frame[1] == MBUS_READ_COILS
                   ? table->readCoils(startRef, bitBuffer, quantity)
                   : table->readInputDiscretes(startRef, bitBuffer, quantity);
    }
    if (done == 0) return replyRefused(frame, table);

    const int byteCount = packedByteCount(quantity);
    frame[2] = static_cast<std::uint8_t>(byteCount);
    std::uint8_t* data = frame + 3;
    for (int i = 0; i < byteCount; ++i) data[i] = 0;
    for (int i = 0; i < quantity; ++i) {
        if (bitBuffer[i] != 0)
            data[i / 8] = static_cast<std::uint8_t>(data[i / 8] | (1U << (i % 8)));
    }
    return byteCount + 3;
}

// 5 write single coil: request addr fc start:2 value:2, value 0xFF00 (ON) or 0x0000 (OFF).
int MbusSlaveServer::writeSingleCoil(std::uint8_t frame[], int length,
                                     MbusDataTableInterface* table) {
    if (length != 6) return replyIllegalDataValue(frame);
    const std::uint8_t valueHigh = frame[4];
    const std::uint8_t valueLow = frame[5];
    // A high byte other than 0x00 or 0xFF is an illegal value whatever the low byte; a
    // proper high byte with a non-zero low byte is refused as an illegal data address.
    if (valueHigh != COIL_ON_HIGH && valueHigh != COIL_OFF_HIGH)
        return replyIllegalDataValue(frame);
    if (valueLow != 0) return replyIllegalDataAddress(frame);
    bitBuffer[0] = valueHigh == COIL_ON_HIGH ? 1 : 0;

    int done;
    {
        AccessBracket bracket(table, &requestContext);
        done = table->writeCoils(getStartRef(frame + 2), bitBuffer, 1);
    }
    if (done == 0) return replyRefused(frame, table);
    return 6;  // echo of the request
}

// 15 write multiple coils: request addr fc start:2 quantity:2 byteCount data...
int MbusSlaveServer::writeMultipleCoils(std::uint8_t frame[], int length,
                                        MbusDataTableInterface* table) {
    if (length < 7 || length != frame[6] + 7) return replyIllegalDataValue(frame);
    const int quantity = getBe16Signed(frame + 4);
    if (frame[6] != packedByteCount(quantity)) return replyIllegalDataAddress(frame);
    if (quantity < 1 || quantity > MBUS_MAX_BITS) return replyIllegalDataAddress(frame);

    const std::uint8_t* data = frame + 7;
    for (int i = 0; i < quantity; ++i) {
        bitBuffer[i] = static_cast<std::uint8_t>((data[i / 8] >> (i % 8)) & 1U);
    }
    int done;
    {
        AccessBracket bracket(table, &requestContext);
        done = table->writeCoils(getStartRef(frame + 2), bitBuffer, quantity);
    }
    if (done == 0) return replyRefused(frame, table);
    return 6;  // echo of address, function, start and quantity
}
