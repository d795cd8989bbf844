// Request processor: read file record (20) and write file record (21). One access bracket
// per sub-request. The table validates reference type, file number and record range;
// file and record numbers are passed as sent, without the +1 of start references.
//
//   sub-request   refType fileNo:2 recordNo:2 recordLength:2 [values... for 21]
//   sub-response  responseLength(=1+2*recordLength) refType values...

#include <cstring>

#include "engine/AccessBracket.h"
#include "engine/MbusSlaveServer.h"

namespace {

constexpr int SUB_REQUEST_HEADER = 7;
constexpr int MIN_READ_DATA_LENGTH = 7;
constexpr int MAX_READ_DATA_LENGTH = 245;
constexpr int MIN_WRITE_DATA_LENGTH = 9;
constexpr int MAX_WRITE_DATA_LENGTH = 251;
// Response data of a read, which must fit the largest reply after its byte count.
constexpr int MAX_READ_RESPONSE_DATA = 251;
// A sub-response may be started while the response data plus its values stays within this.
constexpr int MAX_RESPONSE_BEFORE_SUB = 249;

struct SubRequest {
    int refType;
    int fileNo;
    int recordNo;
    int recordLength;
};

SubRequest decodeSubRequest(const std::uint8_t* p) {
    return SubRequest{static_cast<std::int8_t>(p[0]), getBe16(p + 1), getBe16(p + 3),
                      getBe16Signed(p + 5)};
}

bool validRecordLength(int recordLength) {
    return recordLength >= 1 && recordLength <= MBUS_MAX_FILE_RECORD_REGISTERS;
}

}  // namespace

// 20 read file record: request addr fc byteCount subRequest...;
// reply addr fc responseDataLength subResponse...
int MbusSlaveServer::readFileRecord(std::uint8_t frame[], int length,
                                    MbusDataTableInterface* table) {
    if (length < 3 || length != frame[2] + 3) return replyIllegalDataValue(frame);
    const int byteCount = frame[2];
    if (byteCount < MIN_READ_DATA_LENGTH || byteCount > MAX_READ_DATA_LENGTH ||
        byteCount % SUB_REQUEST_HEADER != 0) {
        return replyIllegalDataValue(frame);
    }

    // Sub-responses outgrow their sub-requests, so they are built aside and copied in at
    // the end, after every sub-request has been read.
    std::uint8_t response[MAX_READ_RESPONSE_DATA];
    int responseLength = 0;
    const std::uint8_t* subRequest = frame + 3;
    for (int i = 0; i < byteCount / SUB_REQUEST_HEADER; ++i, subRequest += SUB_REQUEST_HEADER) {
        const SubRequest sub = decodeSubRequest(subRequest);
        if (!validRecordLength(sub.recordLength)) return replySlaveDeviceFailure(frame);
        int done;
        {
            AccessBracket bracket(table, &requestContext);
            done = table->readFileRecord(sub.refType, sub.fileNo, sub.recordNo, registerBuffer,
                                         sub.recordLength);
        }
        if (done == 0) return replyRefused(frame, table);
        if (responseLength + 2 * sub.recordLength > MAX_RESPONSE_BEFORE_SUB) {
            return replySlaveDeviceFailure(frame);
        }
        response[responseLength++] = static_cast<std::uint8_t>(2 * sub.recordLength + 1);
        response[responseLength++] = subRequest[0];
        for (int r = 0; r < sub.recordLength; ++r, responseLength += 2) {
            putBe16(response + responseLength, static_cast<std::uint16_t>(registerBuffer[r]));
        }
    }
    std::memcpy(frame + 3, response, static_cast<std::size_t>(responseLength));
    frame[2] = static_cast<std::uint8_t>(responseLength);
    return responseLength + 3;
}

// 21 write file record: request addr fc dataLength subRequest+values...; echoed whole.
// Sub-requests are written as they are met, so a later failure leaves earlier ones written.
int MbusSlaveServer::writeFileRecord(std::uint8_t frame[], int length,
                                     MbusDataTableInterface* table) {
    if (length < 3 || length != frame[2] + 3) return replyIllegalDataValue(frame);
    const int dataLength = frame[2];
    if (dataLength < MIN_WRITE_DATA_LENGTH || dataLength > MAX_WRITE_DATA_LENGTH) {
        return replyIllegalDataValue(frame);
    }

    const std::uint8_t* data = frame + 3;
    int offset = 0;
    // A sub-request can start only where its 7 header bytes still fit.
    while (offset < dataLength - (SUB_REQUEST_HEADER - 1)) {
        const SubRequest sub = decodeSubRequest(data + offset);
        if (!validRecordLength(sub.recordLength)) break;
        if (offset + SUB_REQUEST_HEADER + 2 * sub.recordLength > dataLength) break;
        const std::uint8_t* values = data + offset + SUB_REQUEST_HEADER;
        for (int r = 0; r < sub.recordLength; ++r) {
            registerBuffer[r] = static_cast<std::int16_t>(getBe16(values + 2 * r));
        }
        int done;
        {
            AccessBracket bracket(table, &requestContext);
            done = table->writeFileRecord(sub.refType, sub.fileNo, sub.recordNo, registerBuffer,
                                          sub.recordLength);
        }
        if (done == 0) return replyRefused(frame, table);
        offset += SUB_REQUEST_HEADER + 2 * sub.recordLength;
    }
    // Stopped early, or trailing bytes too few to form a sub-request.
    if (offset != dataLength) return replySlaveDeviceFailure(frame);
    return length;
}
