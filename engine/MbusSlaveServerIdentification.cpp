// Request processor: encapsulated interface transport (43), of which only read device
// identification (MEI type 14) is served.
//
//   request  addr 0x2B 0x0E readDeviceIdCode objectId
//   reply    addr 0x2B 0x0E readDeviceIdCode conformity moreFollows nextObjectId objectCount
//            { objectId valueLength value... }...

#include <cstring>

#include "engine/AccessBracket.h"
#include "engine/MbusSlaveServer.h"

namespace {

constexpr int LAST_BASIC_OBJECT = 2;
constexpr int LAST_REGULAR_OBJECT = 127;
constexpr int LAST_EXTENDED_OBJECT = 255;
constexpr int FIRST_EXTENDED_OBJECT = 128;

constexpr std::uint8_t CONFORMITY_BASIC = 0x81;
constexpr std::uint8_t CONFORMITY_REGULAR = 0x82;
constexpr std::uint8_t CONFORMITY_EXTENDED = 0x83;

constexpr int OBJECTS_OFFSET = 8;
constexpr int MAX_REPLY_LENGTH = 253;
constexpr int OBJECT_BUFFER_SIZE = 245;

}  // namespace

int MbusSlaveServer::encapsulatedInterface(std::uint8_t frame[], int length,
                                           MbusDataTableInterface* table) {
    if (length <= 2) return replyIllegalDataValue(frame);
    if (frame[2] != MBUS_MEI_READ_DEVICE_ID) return replyIllegalFunction(frame);
    if (length != 5) return replyIllegalDataValue(frame);
    const std::uint8_t code = frame[3];
    if (code < MBUS_READ_DEVICE_ID_BASIC || code > MBUS_READ_DEVICE_ID_INDIVIDUAL)
        return replyIllegalDataValue(frame);
    return readDeviceIdentification(frame, table);
}

int MbusSlaveServer::readDeviceIdentification(std::uint8_t frame[], MbusDataTableInterface* table) {
    const std::uint8_t code = frame[3];
    const int firstId = frame[4];
    int lastId = firstId;  // an individual read: that object alone
    if (code == MBUS_READ_DEVICE_ID_BASIC) lastId = LAST_BASIC_OBJECT;
    if (code == MBUS_READ_DEVICE_ID_REGULAR) lastId = LAST_REGULAR_OBJECT;
    if (code == MBUS_READ_DEVICE_ID_EXTENDED) lastId = LAST_EXTENDED_OBJECT;

    frame[4] = CONFORMITY_BASIC;
    frame[5] = 0;  // more follows
    frame[6] = 0;  // next object id
    frame[7] = 0;  // object count

    // The conformity level follows from the objects the table has at all. Existence
    // queries only: no bracket, no request record, nothing written.
    for (int id = 0; id <= LAST_EXTENDED_OBJECT; ++id) {
        if (table->readDeviceIdentification(id, nullptr, 0) <= 0) continue;
        if (id > LAST_REGULAR_OBJECT) {
            frame[4] = CONFORMITY_EXTENDED;
            break;
        }
        if (id > LAST_BASIC_OBJECT) frame[4] = CONFORMITY_REGULAR;
    }
    if (firstId > lastId) return replyIllegalDataAddress(frame);

    std::uint8_t value[OBJECT_BUFFER_SIZE];
    int replyLength = OBJECTS_OFFSET;
    int id = firstId;
    for (;;) {
        int valueLength;
        {
            AccessBracket bracket(table, &requestContext);
            valueLength = table->readDeviceIdentification(id, value, OBJECT_BUFFER_SIZE);
        }
        if (valueLength <= 0) {
            // The end of the basic and regular objects; the extended ones start at 128.
            if (id < LAST_REGULAR_OBJECT && lastId >= FIRST_EXTENDED_OBJECT) {
                id = FIRST_EXTENDED_OBJECT;
                continue;
            }
            break;
        }
        // Also stops a value longer than the buffer it was read into.
        if (replyLength + valueLength + 2 > MAX_REPLY_LENGTH) {
            frame[5] = MBUS_DEVICE_ID_MORE_FOLLOWS;
            frame[6] = static_cast<std::uint8_t>(id);
            break;
        }
        frame[replyLength] = static_cast<std::uint8_t>(id);
        frame[replyLength + 1] = static_cast<std::uint8_t>(valueLength);
        std::memcpy(frame + replyLength + 2, value, static_cast<std::size_t>(valueLength));
        frame[7] = static_cast<std::uint8_t>(frame[7] + 1);
        replyLength += valueLength + 2;
        if (++id > lastId) break;
    }
    if (frame[7] == 0) return replyIllegalDataAddress(frame);
    return replyLength;
}
