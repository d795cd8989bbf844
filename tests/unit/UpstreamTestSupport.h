#pragma once
// Helpers of the pass-through tests: a recorder of what the gate hands back and tells, a
// loop that waits and pumps the way a transport does, and fake devices on loopback that
// the test answers by hand.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "app/upstream/UpstreamGate.h"
#include "engine/DeadlineTimer.h"
#include "tests/unit/NetTestSupport.h"

using WireBytes = std::vector<std::uint8_t>;

// Everything the gate hands back or tells, in order.
class GateRecorder : public PassedReplies, public UpstreamObserver {
  public:
    struct Reply {
        std::uint64_t ticket;
        WireBytes frame;
    };

    void passedReply(std::uint64_t ticket, const std::uint8_t frame[],
                     std::size_t length) override {
        replies.push_back({ticket, WireBytes(frame, frame + length)});
    }
    void upstreamRequestSent(std::uint64_t, const std::uint8_t wire[],
                             std::size_t length) override {
        sent.emplace_back(wire, wire + length);
    }
    void upstreamReplyReceived(std::uint64_t, const std::uint8_t[], std::size_t,
                               std::uint64_t latencyUs) override {
        latencies.push_back(latencyUs);
    }
    void upstreamReplyRefused(ReplyRefusal reason, const std::uint8_t[], std::size_t) override {
        refusals.push_back(reason);
    }
    void upstreamTimeout(std::uint64_t) override { ++timeouts; }
    void upstreamLink(UpstreamLinkEvent event) override { events.push_back(event); }

    [[nodiscard]] bool saw(UpstreamLinkEvent event) const {
        return std::find(events.begin(), events.end(), event) != events.end();
    }
    [[nodiscard]] std::size_t count(UpstreamLinkEvent event) const {
        return static_cast<std::size_t>(std::count(events.begin(), events.end(), event));
    }

    std::vector<Reply> replies;
    std::vector<WireBytes> sent;
    std::vector<std::uint64_t> latencies;
    std::vector<ReplyRefusal> refusals;
    std::vector<UpstreamLinkEvent> events;
    int timeouts = 0;
};

// Waits on the gate's descriptor and due time as a transport does (at most 10 ms at a time)
// and pumps, until done() holds; false when limitMs pass first.
template <class Done>
bool driveGate(UpstreamGate& gate, GateRecorder& recorder, Done done, int limitMs = 3000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        bool forWriting = false;
        const int fd = gate.descriptor(forWriting);
        int waitMs = 10;
        timespec due{};
        if (gate.nextDue(due)) {
            const timeval left = DeadlineTimer::timeUntil(due, DeadlineTimer::readClock());
            waitMs = static_cast<int>(
                std::min<long>(waitMs, left.tv_sec * 1000 + (left.tv_usec + 999) / 1000));
        }
        pollfd p{fd, static_cast<short>(forWriting ? POLLOUT : POLLIN), 0};
        const int ready = poll(&p, fd >= 0 ? 1 : 0, waitMs);
        gate.pump(ready > 0, DeadlineTimer::readClock(), recorder);
    }
    return true;
}

// Pumps for a while, whatever comes.
inline void driveGateFor(UpstreamGate& gate, GateRecorder& recorder, int ms) {
    (void)driveGate(
        gate, recorder, [] { return false; }, ms);
}

// A listening socket on 127.0.0.1 that plays the device, one connection or datagram peer
// at a time.
class FakeDevice {
  public:
    explicit FakeDevice(int socketType, std::uint16_t fixedPort = 0) : type(socketType) {
        listener = socket(AF_INET, type, 0);
        const int one = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address = netLoopback(fixedPort);
        EXPECT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        if (type == SOCK_STREAM) listen(listener, 4);
        socklen_t length = sizeof address;
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~FakeDevice() {
        dropConnection();
        close(listener);
    }
    FakeDevice(const FakeDevice&) = delete;
    FakeDevice& operator=(const FakeDevice&) = delete;

    // TCP: the next connection, waiting up to ms for it.
    bool accept(int ms = 2000) {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) return false;
        dropConnection();
        connection = ::accept(listener, nullptr, nullptr);
        return connection >= 0;
    }
    void dropConnection() {
        if (connection >= 0) close(connection);
        connection = -1;
    }
    // What arrives within ms (TCP: until 30 ms of quiet; UDP: one datagram).
    WireBytes receive(int ms = 2000) {
        WireBytes out;
        const int fd = type == SOCK_STREAM ? connection : listener;
        for (int wait = ms;; wait = 30) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, wait) != 1) return out;
            std::uint8_t chunk[1024];
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t n =
                recvfrom(fd, chunk, sizeof chunk, 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n <= 0) return out;
            out.insert(out.end(), chunk, chunk + n);
            if (type == SOCK_DGRAM) {
                peer = from;
                return out;
            }
        }
    }
    void send(const WireBytes& bytes) {
        if (type == SOCK_STREAM) {
            EXPECT_EQ(::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(bytes.size()));
        } else {
            EXPECT_EQ(sendto(listener, bytes.data(), bytes.size(), 0,
                             reinterpret_cast<const sockaddr*>(&peer), sizeof peer),
                      static_cast<ssize_t>(bytes.size()));
        }
    }

    std::uint16_t port = 0;

  private:
    int type;
    int listener = -1;
    int connection = -1;
    sockaddr_in peer{};
};

inline UpstreamEndpoint endpointOf(const std::string& text) {
    UpstreamEndpoint endpoint;
    std::string error;
    EXPECT_TRUE(UpstreamEndpoint::parse(text.c_str(), endpoint, error)) << error;
    EXPECT_EQ(endpoint.resolve(), "");
    return endpoint;
}

// An MBAP ADU around a frame.
inline WireBytes mbapAdu(std::uint16_t transactionId, const WireBytes& frame) {
    WireBytes adu = {static_cast<std::uint8_t>(transactionId >> 8),
                     static_cast<std::uint8_t>(transactionId),
                     0,
                     0,
                     0,
                     static_cast<std::uint8_t>(frame.size())};
    adu.insert(adu.end(), frame.begin(), frame.end());
    return adu;
}
