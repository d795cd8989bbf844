// Request processor: the register functions 3, 4, 6, 16, 22 and 23, with the 32-bit
// register paths. Registers travel high byte first on the wire and as host-order 16-bit
// values (or sign-extended longs) between the processor and the tables.

#include "engine/AccessBracket.h"
#include "engine/MbusSlaveServer.h"

namespace {

void putRegisters(std::uint8_t* dest, const std::int16_t* values, int count) {
    for (int i = 0; i < count; ++i) putBe16(dest + 2 * i, static_cast<std::uint16_t>(values[i]));
}

void getRegisters(std::int16_t* dest, const std::uint8_t* src, int count) {
    for (int i = 0; i < count; ++i) dest[i] = static_cast<std::int16_t>(getBe16(src + 2 * i));
}

}  // namespace

// 3 read holding registers, 4 read input registers:
//   request  addr fc start:2 quantity:2
//   reply    addr fc byteCount values...  (2 bytes per register, or 4 for 32-bit registers)
int MbusSlaveServer::readRegisters(std::uint8_t frame[], int length,
                                   MbusDataTableInterface* table) {
    if (length != 6) return replyIllegalDataValue(frame);
    const int startRef = getStartRef(frame + 2);
    const int quantity = getBe16Signed(frame + 4);
    if (quantity < 1 || quantity > MBUS_MAX_REGISTERS) return replyIllegalDataAddress(frame);

    // A table may keep 32-bit registers at this reference; it gets the first say, in a
    // bracket of its own, for input and holding registers alike.
    if (quantity <= MBUS_MAX_LONG_REGISTERS) {
        int served;
        {
            AccessBracket bracket(table, &requestContext);
            served = table->readLongRegisters(startRef, longRegisterBuffer, quantity);
        }
        if (served != 0) {
            frame[2] = static_cast<std::uint8_t>(4 * quantity);
            std::uint8_t* data = frame + 3;
            for (int i = 0; i < quantity; ++i) {
                const auto value = static_cast<std::uint32_t>(longRegisterBuffer[i]);
                putBe16(data + 4 * i, static_cast<std::uint16_t>(value >> 16));
                putBe16(data + 4 * i + 2, static_cast<std::uint16_t>(value));
            }
            return 4 * quantity + 3;
        }
    }

    int done;
    {
        AccessBracket bracket(table, &requestContext);
        done = frame[1] == MBUS_READ_INPUT_REGISTERS
                   ? table->readInputRegisters(startRef, registerBuffer, quantity)
                   : table->readHoldingRegisters(startRef, registerBuffer, quantity);
    }
    if (done == 0) return replyRefused(frame, table);
    frame[2] = static_cast<std::uint8_t>(2 * quantity);
    putRegisters(frame + 3, registerBuffer, quantity);
    return 2 * quantity + 3;
}

// 6 write single register: request addr fc start:2 value:2, echoed.
int MbusSlaveServer::writeSingleRegister(std::uint8_t frame[], int length,
                                         MbusDataTableInterface* table) {
    if (length != 6) return replyIllegalDataValue(frame);
    registerBuffer[0] = static_cast<std::int16_t>(getBe16(frame + 4));
    int done;
    {
        AccessBracket bracket(table, &requestContext);
        done = table->writeHoldingRegisters(getStartRef(frame + 2), registerBuffer, 1);
    }
    if (done == 0) return replyRefused(frame, table);
    return 6;
}

// 16 write multiple registers: request addr fc start:2 quantity:2 byteCount values...
// The byte count tells the register width: 2 bytes per register, or 4 for 32-bit registers.
int MbusSlaveServer::writeMultipleRegisters(std::uint8_t frame[], int length,
                                            MbusDataTableInterface* table) {
    if (length < 7 || length != frame[6] + 7) return replyIllegalDataValue(frame);
    const int startRef = getStartRef(frame + 2);
    const int quantity = getBe16Signed(frame + 4);
    const int byteCount = frame[6];
    const std::uint8_t* data = frame + 7;

    int done;
    if (byteCount == 2 * quantity) {
        if (quantity < 1 || quantity > MBUS_MAX_REGISTERS) return replyIllegalDataAddress(frame);
        getRegisters(registerBuffer, data, quantity);
        AccessBracket bracket(table, &requestContext);
        done = table->writeHoldingRegisters(startRef, registerBuffer, quantity);
    } else if (byteCount == 4 * quantity) {
        if (quantity < 1 || quantity > MBUS_MAX_LONG_REGISTERS) {
            return replyIllegalDataAddress(frame);
        }
        for (int i = 0; i < quantity; ++i) {
            const std::uint32_t value =
                (std::uint32_t{getBe16(data + 4 * i)} << 16) | getBe16(data + 4 * i + 2);
            longRegisterBuffer[i] = static_cast<std::int32_t>(value);  // sign-extended
        }
        AccessBracket bracket(table, &requestContext);
        done = table->writeLongRegisters(startRef, longRegisterBuffer, quantity);
    } else {
        return replyIllegalDataValue(frame);
    }
    if (done == 0) return replyRefused(frame, table);
    return 6;  // echo of address, function, start and quantity
}

// 22 mask write register: request addr fc start:2 andMask:2 orMask:2, echoed.
// Read and write-back run in one bracket.
int MbusSlaveServer::maskWriteRegister(std::uint8_t frame[], int length,
                                       MbusDataTableInterface* table) {
    if (length != 8) return replyIllegalDataValue(frame);
    const int startRef = getStartRef(frame + 2);
    const std::uint16_t andMask = getBe16(frame + 4);
    const std::uint16_t orMask = getBe16(frame + 6);

    AccessBracket bracket(table, &requestContext);
    if (table->readHoldingRegisters(startRef, registerBuffer, 1) == 0) {
        return replyRefused(frame, table);
    }
    const auto current = static_cast<std::uint16_t>(registerBuffer[0]);
    registerBuffer[0] = static_cast<std::int16_t>((current & andMask) | (orMask & ~andMask));
    if (table->writeHoldingRegisters(startRef, registerBuffer, 1) == 0) {
        return replyRefused(frame, table);
    }
    return 8;
}

// 23 read/write multiple registers:
//   request  addr fc readStart:2 readQuantity:2 writeStart:2 writeQuantity:2 byteCount values...
//   reply    addr fc byteCount values...
// The write goes first, so a read range that overlaps it returns the new values.
int MbusSlaveServer::readWriteMultipleRegisters(std::uint8_t frame[], int length,
                                                MbusDataTableInterface* table) {
    if (length < 11 || length != frame[10] + 11) return replyIllegalDataValue(frame);
    const int readRef = getStartRef(frame + 2);
    const int readQuantity = getBe16Signed(frame + 4);
    const int writeRef = getStartRef(frame + 6);
    const int writeQuantity = getBe16Signed(frame + 8);
    const int writeByteCount = frame[10];

    if (readQuantity < 1 || readQuantity > MBUS_MAX_REGISTERS) {
        // Tables watching their brackets see this refusal as an empty one.
        { AccessBracket bracket(table, &requestContext); }
        return replyIllegalDataAddress(frame);
    }
    {
        AccessBracket bracket(table, &requestContext);
        if (writeQuantity < 1 || writeQuantity > MBUS_MAX_REGISTERS ||
            writeByteCount != 2 * writeQuantity) {
            return replyIllegalDataAddress(frame);
        }
        getRegisters(registerBuffer, frame + 11, writeQuantity);
        if (table->writeHoldingRegisters(writeRef, registerBuffer, writeQuantity) == 0) {
            return replyRefused(frame, table);
        }
        if (table->readHoldingRegisters(readRef, registerBuffer, readQuantity) == 0) {
            return replyRefused(frame, table);
        }
    }
    frame[2] = static_cast<std::uint8_t>(2 * readQuantity);
    putRegisters(frame + 3, registerBuffer, readQuantity);
    return 2 * readQuantity + 3;
}
