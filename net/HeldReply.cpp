/*
 * hold places the frame behind any junk and arms the timer for the first piece. pieceSent moves
 * past each sent piece; once the first is gone, the next piece runs to the end of the reply.
 */
#include "net/HeldReply.h"

#include <cstring>

void HeldReply::hold(const std::uint8_t frame[], std::size_t frameLength, const FaultAction& action,
                     FaultInjector* injector, const timespec& now) {
    const ReplyShape shape(action, frameLength);
    const std::size_t junk = shape.junkLength();
    // Without an injector the junk bytes keep whatever the buffer last held.
    if (junk > 0 && injector != nullptr) injector->fillJunk(bytes, junk);
    std::memcpy(bytes + junk, frame, shape.frameLength());
    length = shape.wireLength();
    sent = 0;
    pieceEnd = shape.firstPieceEnd();
    pauseMs = shape.pauseMs();
    dueTimer.armFrom(now, shape.delayMs());
    active = true;
}

bool HeldReply::pieceSent(const timespec& now) {
    sent = pieceEnd;
    if (sent < length) {
        // The rest goes after the pause, as a piece of its own.
        pieceEnd = length;
        dueTimer.armFrom(now, pauseMs);
        return true;
    }
    active = false;
    return false;
}
