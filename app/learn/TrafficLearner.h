#pragma once
// --learn: watches the frames of the masters and the replies they get (served or passed
// on to a device, the same to it) and learns the map they poll (LearnedMap). A request is
// kept under who sent it until its reply leaves; the normal reply then tells what the
// request read or wrote. The model is written on the service thread, never in a signal
// handler: when SIGUSR1 asks for it, and before the process ends on SIGINT or SIGTERM.

#include <cstddef>
#include <cstdint>
#include <string>

#include "app/TransportTraits.h"
#include "app/learn/LearnedMap.h"
#include "app/trace/EndpointKey.h"
#include "app/trace/FrameUnwrap.h"
#include "engine/FrameObserver.h"
#include "engine/MbusProtocol.h"

class TrafficLearner final : public FrameObserver {
  public:
    TrafficLearner(const TransportTraits& transport, std::string modelPath);

    // Serving has begun: takes SIGUSR1 (passing it on to whoever had it), SIGINT and SIGTERM.
    void start();
    // Writes the model now and says so on standard output; a failure is said on standard
    // error and serving goes on. Nothing before start().
    void writeModel();
    // Writes the model when a signal asked for it; after SIGINT or SIGTERM ends the process
    // as that signal would have.
    void takeRequests();

    [[nodiscard]] const LearnedMap& learned() const { return map; }

    void bytesReceived(const FrameEndpoint&, const std::uint8_t[], std::size_t) override {}
    void frameReceived(const FrameEndpoint& from, const std::uint8_t frame[],
                       std::size_t length) override;
    void frameDropped(const FrameEndpoint&, DropReason, const std::uint8_t[],
                      std::size_t) override {}
    void replySent(const FrameEndpoint& to, const std::uint8_t frame[], std::size_t length,
                   bool sent) override;
    void connectionOpened(const FrameEndpoint&) override {}
    void connectionClosed(const FrameEndpoint&, CloseReason) override {}
    void connectionsFull() override {}
    void faultInjected(const FrameEndpoint&, const FaultAction&) override {}
    void replyHeld(const FrameEndpoint&, std::uint32_t) override {}
    void beforeWait() override { takeRequests(); }

  private:
    // More than a server holds at once: one request per connection, or the held datagrams.
    static constexpr std::size_t PENDING = 64;

    struct Pending {
        EndpointKey key;
        bool used = false;
        std::uint8_t unit = 0;
        std::uint8_t pdu[MBUS_MAX_FRAME_LENGTH] = {};
        std::size_t length = 0;
    };

    Pending* find(const EndpointKey& key);

    const TransportTraits& transport;
    FrameUnwrap unwrap;
    const std::string path;
    bool started = false;
    LearnedMap map;
    Pending pending[PENDING];
    // Where the next request with a new key goes, taking the place of the oldest.
    std::size_t nextPending = 0;
};
