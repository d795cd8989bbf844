#pragma once
// A frame observer that hands every event to two others, first to first: how the trace and
// the metrics (or the event stream) watch one server, which takes one observer. Neither
// is owned.

#include "engine/FrameObserver.h"

class ObserverTee final : public FrameObserver {
  public:
    ObserverTee(FrameObserver& firstObserver, FrameObserver& secondObserver)
        : first(firstObserver), second(secondObserver) {}

    void bytesReceived(const FrameEndpoint& from, const std::uint8_t bytes[],
                       std::size_t length) override;
    void frameReceived(const FrameEndpoint& from, const std::uint8_t frame[],
                       std::size_t length) override;
    void frameDropped(const FrameEndpoint& from, DropReason reason, const std::uint8_t bytes[],
                      std::size_t length) override;
    void replySent(const FrameEndpoint& to, const std::uint8_t frame[], std::size_t length,
                   bool sent) override;
    void connectionOpened(const FrameEndpoint& peer) override;
    void connectionClosed(const FrameEndpoint& peer, CloseReason reason) override;
    void connectionsFull() override;
    void faultInjected(const FrameEndpoint& from, const FaultAction& action) override;
    void replyHeld(const FrameEndpoint& to, std::uint32_t delayMs) override;
    void beforeWait() override;
    void connectionSecured(const FrameEndpoint& peer, const char* subject,
                           const char* role) override;
    void requestRefused(const FrameEndpoint& from, const char* role) override;
    void datagramsLost(std::uint32_t count) override;
    void handshakeFailed(const FrameEndpoint& peer, const char* reason) override;

  private:
    FrameObserver& first;
    FrameObserver& second;
};
