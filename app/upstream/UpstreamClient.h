#pragma once
// One request at a time to a device, waiting for its answer: the blocking use of the same
// endpoints and links for a program that reads a device actively (clone). It owns its
// gate and waits in select() on the gate's descriptor and due times.

#include <cstddef>
#include <cstdint>
#include <string>

#include "app/upstream/UpstreamGate.h"

class UpstreamClient final : private PassedReplies, private UpstreamObserver {
  public:
    UpstreamClient(const UpstreamEndpoint& endpoint, const UpstreamSettings& settings);

    // Sends request (unit id and PDU) and waits for the device. True with its reply (unit id
    // and PDU, an exception reply of the device's included) in reply (MBUS_MAX_FRAME_LENGTH
    // bytes); false with the reason in failure when the device could not be reached, did not
    // answer in time (replies that failed their checks named) or the wait failed. A broadcast
    // (unit 0 to a serial device) is true with replyLength 0.
    bool exchange(const std::uint8_t request[], std::size_t length, std::uint8_t reply[],
                  std::size_t& replyLength, std::string& failure);

    [[nodiscard]] UpstreamGate::Counts counts() const { return gate.counts(); }

  private:
    void passedReply(std::uint64_t ticket, const std::uint8_t frame[], std::size_t length) override;
    void upstreamReplyRefused(ReplyRefusal reason, const std::uint8_t wire[],
                              std::size_t length) override;
    void upstreamTimeout(std::uint64_t ticket) override;
    void upstreamLink(UpstreamLinkEvent event) override;

    UpstreamGate gate;
    std::uint32_t timeoutMs;
    std::uint64_t nextTicket = 0;
    // The exchange under way.
    std::uint8_t* answer = nullptr;
    std::size_t answerLength = 0;
    bool answered = false;
    bool timedOut = false;
    bool pathFailed = false;
    std::string lastRefusal;
};
