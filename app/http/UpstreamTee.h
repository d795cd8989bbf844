#pragma once
// An upstream observer that hands every event of the device leg to two others, first to
// first, as ObserverTee does for the frame path: how the trace, the metrics and the event
// stream watch one pass-through, which takes one observer. Neither is owned.

#include "app/upstream/UpstreamObserver.h"

class UpstreamTee final : public UpstreamObserver {
  public:
    UpstreamTee(UpstreamObserver& firstObserver, UpstreamObserver& secondObserver)
        : first(firstObserver), second(secondObserver) {}

    void upstreamRequestSent(std::uint64_t ticket, const std::uint8_t wire[],
                             std::size_t length) override;
    void upstreamReplyReceived(std::uint64_t ticket, const std::uint8_t wire[], std::size_t length,
                               std::uint64_t latencyUs) override;
    void upstreamReplyRefused(ReplyRefusal reason, const std::uint8_t wire[],
                              std::size_t length) override;
    void upstreamTimeout(std::uint64_t ticket) override;
    void upstreamLink(UpstreamLinkEvent event) override;

  private:
    UpstreamObserver& first;
    UpstreamObserver& second;
};
