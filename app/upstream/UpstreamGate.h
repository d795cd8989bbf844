#pragma once
// The pass-through to one real device: requests for the units that pass wait in a bounded
// queue and go to the device one at a time, in arrival order, over the link its endpoint
// names; each reply that passes its checks goes back to the transport. The gate answers
// for the device when it cannot: 0x06 when the queue is full, 0x0A while the device cannot
// be reached, 0x0B when it does not answer in time. A broadcast (unit 0 from masters on a
// serial line or to a device on one) is sent and answered by nobody. Runs on the service thread;
// the counters may be read from others.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "app/upstream/DeviceLink.h"
#include "app/upstream/UpstreamEndpoint.h"
#include "app/upstream/UpstreamObserver.h"
#include "app/upstream/UpstreamSettings.h"
#include "engine/DeadlineTimer.h"
#include "engine/PassThrough.h"

class UpstreamGate final : public PassThrough, private LinkEvents {
  public:
    static constexpr std::size_t QUEUE_CAPACITY = 64;
    static constexpr std::uint8_t SERVER_BUSY = 0x06;
    static constexpr std::uint8_t GATEWAY_PATH_UNAVAILABLE = 0x0A;
    static constexpr std::uint8_t GATEWAY_TARGET_FAILED = 0x0B;

    // A snapshot of the counters.
    struct Counts {
        std::uint64_t exchanges = 0;    // requests sent to the device
        std::uint64_t timeouts = 0;     // exchanges without a reply in time
        std::uint64_t refused = 0;      // replies that failed their checks
        std::uint64_t unreachable = 0;  // requests answered 0x0A
        std::uint64_t busy = 0;         // requests answered 0x06
    };

    // endpoint: resolved (UpstreamEndpoint::resolve) when it is on IP.
    UpstreamGate(const UpstreamEndpoint& endpoint, const UpstreamSettings& settings);
    ~UpstreamGate() override;
    UpstreamGate(const UpstreamGate&) = delete;
    UpstreamGate& operator=(const UpstreamGate&) = delete;

    // Told of everything on the device leg; null for nobody. Not owned.
    void setObserver(UpstreamObserver* newObserver) { observer = newObserver; }
    [[nodiscard]] Counts counts() const;
    [[nodiscard]] const UpstreamEndpoint& endpoint() const { return device; }

    [[nodiscard]] bool passes(std::uint8_t unit) const override;
    [[nodiscard]] std::uint8_t submit(std::uint64_t ticket, const std::uint8_t frame[],
                                      std::size_t length) override;
    [[nodiscard]] int descriptor(bool& forWriting) const override;
    [[nodiscard]] bool nextDue(timespec& due) const override;
    void pump(bool ready, const timespec& now, PassedReplies& replies) override;
    void forget(std::uint64_t ticket) override;

  private:
    struct Waiting {
        std::uint64_t ticket = 0;
        std::size_t length = 0;
        // The transport wants no reply any more.
        bool forgotten = false;
        std::uint8_t frame[MBUS_MAX_FRAME_LENGTH] = {};
    };

    void linkReply(const std::uint8_t frame[], std::size_t length, const std::uint8_t wire[],
                   std::size_t wireLength) override;
    void linkRefused(ReplyRefusal reason, const std::uint8_t wire[], std::size_t length) override;
    void linkEvent(UpstreamLinkEvent event) override;

    // Hands back what is finished and starts the next exchange while the line is free.
    void settle(const timespec& now, PassedReplies& replies);
    // Ends the exchange on the line if its reply, its failure or its time-out has come.
    bool finishOnLine(const timespec& now, PassedReplies& replies);
    void startNext(const timespec& now);
    // Takes the oldest request off the queue and hands the reply to it back.
    void finish(const std::uint8_t frame[], std::size_t length, PassedReplies& replies);
    void finishWithException(std::uint8_t code, PassedReplies& replies);
    void pop();
    [[nodiscard]] Waiting& head() { return queue[first]; }

    UpstreamEndpoint device;
    UpstreamSettings settings;
    std::unique_ptr<DeviceLink> link;
    UpstreamObserver* observer = nullptr;

    Waiting queue[QUEUE_CAPACITY];
    std::size_t first = 0;
    std::size_t size = 0;

    // The exchange of the oldest request, while it is on the line.
    bool onLine = false;
    bool broadcast = false;
    bool lineLost = false;
    bool replyReady = false;
    timespec sentAt{};
    timespec pumpTime{};
    DeadlineTimer deadline;
    std::uint8_t reply[MBUS_MAX_FRAME_LENGTH] = {};
    std::size_t replyLength = 0;
    std::uint8_t exceptionReply[3] = {};

    std::atomic<std::uint64_t> exchanges{0};
    std::atomic<std::uint64_t> timeouts{0};
    std::atomic<std::uint64_t> refused{0};
    std::atomic<std::uint64_t> unreachable{0};
    std::atomic<std::uint64_t> busy{0};
};
