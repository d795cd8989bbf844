#pragma once
// Requests for some unit ids go on to a real device instead of a table, as a gateway
// passes them. The transport asks where it would serve the request: the fault answer is
// decided first (an exception or a lost request never reaches the device), then a passed
// request is handed over under a ticket of the transport's and the transport serves its
// other masters meanwhile. The pass-through's descriptor is watched in the transport's
// wait beside the transport's own; after each wait the pass-through does its I/O and hands
// every finished request back, and the transport wraps that reply for its master and
// shapes it by the same fault answer as a reply it served itself.
//
// Runs on the service thread, between requests; nothing in it blocks.

#include <cstddef>
#include <cstdint>
#include <ctime>

// Where the replies of passed requests go: the transport.
class PassedReplies {
  public:
    virtual ~PassedReplies() = default;
    // The reply to the request filed under ticket: slave address and PDU (the device's, or
    // an exception reply the pass-through made, 0x0A or 0x0B), length bytes; length 0: no
    // reply is to be sent (a broadcast). The bytes are the pass-through's and stay valid only
    // during the call.
    virtual void passedReply(std::uint64_t ticket, const std::uint8_t frame[],
                             std::size_t length) = 0;

  protected:
    PassedReplies() = default;
    PassedReplies(const PassedReplies&) = default;
    PassedReplies& operator=(const PassedReplies&) = default;
};

class PassThrough {
  public:
    virtual ~PassThrough() = default;

    // True when requests for the unit id (slave address; 0 is a serial broadcast) go to
    // the device.
    [[nodiscard]] virtual bool passes(std::uint8_t unit) const = 0;
    // Takes a request (slave address and PDU, length bytes, copied) under ticket. Returns 0
    // when queued, or the exception code the master is to get at once instead: 0x06 (the
    // queue is full) or 0x0A (no path to the device).
    [[nodiscard]] virtual std::uint8_t submit(std::uint64_t ticket, const std::uint8_t frame[],
                                              std::size_t length) = 0;
    // The descriptor to watch in the next wait, -1 for none; forWriting: watch it for
    // writing (a connect in progress), not for reading.
    [[nodiscard]] virtual int descriptor(bool& forWriting) const = 0;
    // When the pass-through next needs pump without its descriptor ready (a time-out, a
    // reconnect, a line's silence), on DeadlineTimer's clock; false while nothing waits.
    [[nodiscard]] virtual bool nextDue(timespec& due) const = 0;
    // After each wait: ready says whether the descriptor was ready as asked. Does the I/O
    // and the time-outs due at now and hands each finished request to replies.
    virtual void pump(bool ready, const timespec& now, PassedReplies& replies) = 0;
    // The transport wants no reply under ticket any more (its connection closed). A request
    // already on its way to the device finishes, and its reply is dropped.
    virtual void forget(std::uint64_t ticket) = 0;

  protected:
    PassThrough() = default;
    PassThrough(const PassThrough&) = default;
    PassThrough& operator=(const PassThrough&) = default;
};
