#pragma once
// What happens on the device leg of the pass-through, for the trace, the counters and the
// metrics. Called on the service thread from inside UpstreamGate; the byte arrays stay
// valid only during the call. Every call has an empty default body. The ticket is the
// transport's, as given to UpstreamGate::submit.

#include <cstddef>
#include <cstdint>

#include "app/upstream/ReplyCheck.h"

enum class UpstreamLinkEvent : std::uint8_t {
    UNREACHABLE,     // a connect or an open of the device failed
    LOST,            // an established connection or line went away
    REESTABLISHED,   // connected (or opened) again
    FRAMING_BROKEN,  // a stream no longer frames; it is closed and connected again
};

class UpstreamObserver {
  public:
    virtual ~UpstreamObserver() = default;

    // A request went to the device: wire is what was written (MBAP header, CRC or the
    // ASCII text included).
    virtual void upstreamRequestSent(std::uint64_t /*ticket*/, const std::uint8_t /*wire*/[],
                                     std::size_t /*length*/) {}
    // The device's reply passed every check; latencyUs from the request's write to the
    // reply's last byte.
    virtual void upstreamReplyReceived(std::uint64_t /*ticket*/, const std::uint8_t /*wire*/[],
                                       std::size_t /*length*/, std::uint64_t /*latencyUs*/) {}
    // Bytes from the device that are no reply to the request on the line (or came when none
    // was); they are not passed on.
    virtual void upstreamReplyRefused(ReplyRefusal /*reason*/, const std::uint8_t /*wire*/[],
                                      std::size_t /*length*/) {}
    // The device did not answer in time; the master gets exception 0x0B.
    virtual void upstreamTimeout(std::uint64_t /*ticket*/) {}
    virtual void upstreamLink(UpstreamLinkEvent /*event*/) {}

  protected:
    UpstreamObserver() = default;
    UpstreamObserver(const UpstreamObserver&) = default;
    UpstreamObserver& operator=(const UpstreamObserver&) = default;
};
