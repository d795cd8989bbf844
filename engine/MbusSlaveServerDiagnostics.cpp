// Request processor: read exception status (7), diagnostics (8) and report slave ID (17).

#include "engine/AccessBracket.h"
#include "engine/MbusSlaveServer.h"

namespace {

constexpr std::uint16_t RETURN_QUERY_DATA = 0;
// reportSlaveId may write this many bytes from byte 3 on; 1..249 of them are sent, which
// leaves room for the run indicator within the largest reply.
constexpr int SLAVE_ID_CAPACITY = 250;
constexpr int MAX_SLAVE_ID_LENGTH = 249;
constexpr std::uint8_t RUN_INDICATOR_ON = 0xFF;
constexpr std::uint8_t RUN_INDICATOR_OFF = 0x00;

}  // namespace

// 7 read exception status: request addr fc; reply addr fc status.
int MbusSlaveServer::readExceptionStatus(std::uint8_t frame[], int length,
                                         MbusDataTableInterface* table) {
    if (length != 2) return replyIllegalDataValue(frame);
    int status;
    {
        AccessBracket bracket(table, &requestContext);
        status = table->readExceptionStatus();
    }
    frame[2] = static_cast<std::uint8_t>(status);  // the low 8 bits
    return 3;
}

// 8 diagnostics: only sub-function 0 (return query data), answered by the request itself.
// No table is involved.
int MbusSlaveServer::diagnostics(std::uint8_t frame[], int length) {
    // Without a complete sub-function field there is nothing to echo.
    if (length < 4) return replyIllegalDataValue(frame);
    if (getBe16(frame + 2) != RETURN_QUERY_DATA) return replyIllegalFunction(frame);
    return length;
}

// 17 report slave ID: request addr fc; reply addr fc byteCount id... runIndicator.
// The table writes its identification straight into the reply.
int MbusSlaveServer::reportSlaveId(std::uint8_t frame[], int length,
                                   MbusDataTableInterface* table) {
    if (length != 2) return replyIllegalDataValue(frame);
    int idLength;
    {
        AccessBracket bracket(table, &requestContext);
        idLength = table->reportSlaveId(frame + 3, SLAVE_ID_CAPACITY);
    }
    if (idLength < 1 || idLength > MAX_SLAVE_ID_LENGTH) return replySlaveDeviceFailure(frame);
    // Asked outside the bracket, once the identification is known to be good.
    const bool running = table->reportRunIndicatorStatus() != 0;
    frame[3 + idLength] = running ? RUN_INDICATOR_ON : RUN_INDICATOR_OFF;
    frame[2] = static_cast<std::uint8_t>(idLength + 1);
    return idLength + 4;
}
