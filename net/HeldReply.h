#pragma once
// A reply frame that waits for its time, laid out as a ReplyShape measures it: junk
// before it, cut short, or split in two pieces with a pause between them, the first piece
// due after the answer's delay. The IP slaves keep one per connection (MODBUS/TCP, RTU over
// TCP) or per waiting datagram (UDP) and send piece() whenever it is due.

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "engine/DeadlineTimer.h"
#include "engine/FaultInjector.h"
#include "engine/ReplyShape.h"
#include "net/MbapHeader.h"

class HeldReply {
  public:
    // Takes a reply frame of length bytes (at most one ADU) shaped as action says; the
    // injector provides the junk. The first piece is due action.delayMs after now.
    void hold(const std::uint8_t frame[], std::size_t length, const FaultAction& action,
              FaultInjector* injector, const timespec& now);

    [[nodiscard]] bool isActive() const { return active; }
    [[nodiscard]] const DeadlineTimer& due() const { return dueTimer; }
    // The piece to send next (empty for a reply cut to nothing).
    [[nodiscard]] const std::uint8_t* piece() const { return bytes + sent; }
    [[nodiscard]] std::size_t pieceLength() const { return pieceEnd - sent; }
    // The piece has gone: true when another follows, due after the pause from now; false
    // when the reply is done and the hold released.
    bool pieceSent(const timespec& now);
    void release() { active = false; }

  private:
    std::uint8_t bytes[ReplyShape::MAX_JUNK_BYTES + MbapHeader::MAX_ADU_LENGTH] = {};
    std::size_t length = 0;
    std::size_t sent = 0;      // bytes already sent
    std::size_t pieceEnd = 0;  // end of the piece to send next
    std::uint32_t pauseMs = 0;
    DeadlineTimer dueTimer;
    bool active = false;
};
