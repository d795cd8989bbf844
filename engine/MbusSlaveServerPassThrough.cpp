#include <cstring>

#include "engine/MbusSlaveServer.h"

int MbusSlaveServer::passRequest(std::uint64_t ticket, std::uint8_t frame[], int length,
                                 FaultAction& action) {
    action = FaultAction{};
    // Without a function code there is nothing a device could answer.
    if (length < 2) return 0;
    if (faultInjector != nullptr) {
        // The rules may change from another thread between requests, as the tables may.
        if (serviceLock != nullptr) serviceLock->lock();
        action = faultInjector->decide(frame[0], frame + 1, static_cast<std::size_t>(length - 1));
        if (serviceLock != nullptr) serviceLock->unlock();
        // Refused or never heard: the device is not asked.
        if (action.kind == FaultAction::Kind::EXCEPTION)
            return replyException(frame, static_cast<std::uint8_t>(action.value));
        if (action.kind == FaultAction::Kind::LOSE_REQUEST) return 0;
    }
    const std::uint8_t refused =
        passThrough->submit(ticket, frame, static_cast<std::size_t>(length));
    if (refused == 0) return REQUEST_PASSED;
    if (exceptionRepliesOff != 0) return 0;
    return replyException(frame, refused);
}

int MbusSlaveServer::takePassedReply(std::uint8_t frame[], std::uint8_t unit,
                                     const std::uint8_t reply[], std::size_t length,
                                     const FaultAction& action) {
    // A reply needs a function code, and a buffer holds no more than the longest frame.
    if (length < 2 || length > static_cast<std::size_t>(MBUS_MAX_FRAME_LENGTH) ||
        action.kind == FaultAction::Kind::LOSE_REPLY)
        return 0;
    std::memcpy(frame, reply, length);
    frame[0] = unit;
    if (action.kind == FaultAction::Kind::OTHER_UNIT_ID)
        frame[0] = static_cast<std::uint8_t>(unit + 1);
    return static_cast<int>(length);
}
