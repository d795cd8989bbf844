#include "net/HeldReply.h"

#include <algorithm>
#include <cstring>

void HeldReply::hold(const std::uint8_t frame[], std::size_t frameLength, const FaultAction& action,
                     FaultInjector* injector, const timespec& now) {
    const auto value = static_cast<std::size_t>(std::max(action.value, 0));
    std::size_t n = 0;
    if (action.kind == FaultAction::Kind::JUNK_BEFORE && injector != nullptr) {
        n = std::min(value, MAX_JUNK_BYTES);
        injector->fillJunk(bytes, n);
    }
    std::memcpy(bytes + n, frame, frameLength);
    n += frameLength;
    if (action.kind == FaultAction::Kind::CUT_REPLY) n = std::min(n, value);
    length = n;
    sent = 0;
    const bool split = action.kind == FaultAction::Kind::SPLIT_REPLY && n > 1;
    pieceEnd = split ? n / 2 : n;
    pauseMs = split ? static_cast<std::uint32_t>(value) : 0;
    dueTimer.armFrom(now, action.delayMs);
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
