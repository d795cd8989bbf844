#pragma once
// Closed-loop load on one Modbus server: every client keeps exactly one Read Holding
// Registers request in flight and sends the next one as soon as the reply has been
// checked. One thread serves all clients through epoll with non-blocking sockets, so the
// generator costs a few system calls per request and leaves the other core to the server.

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/loadgen/LatencyHistogram.h"
#include "bench/loadgen/LoadClient.h"
#include "bench/loadgen/LoadConfig.h"
#include "bench/loadgen/LoadResult.h"
#include "bench/loadgen/ReadRequestFraming.h"
#include "bench/loadgen/SocketHandle.h"
#include "bench/loadgen/TlsClientContext.h"

class LoadGenerator {
  public:
    explicit LoadGenerator(const LoadConfig& config);

    // Opens every client, runs the warm-up and the measured window and fills `result`.
    // Returns false, with the reason in `failure`, when the server cannot be reached at the
    // start; faults during the run are counted in `result` instead.
    [[nodiscard]] bool run(LoadResult& result, std::string& failure);

  private:
    bool openClient(std::size_t index, std::string* failure);
    void reopenClient(std::size_t index, std::int64_t now);
    void closeClient(LoadClient& client, std::int64_t retryAt);
    void sendRequest(std::size_t index, std::int64_t now, bool resend);
    void completeRequest(std::size_t index, std::int64_t now);
    // Option -N: the connection that carried a request closes and a new one sends the next.
    void renewConnection(std::size_t index);
    ssize_t sendBytes(LoadClient& client, const std::uint8_t* bytes, std::size_t length);
    ssize_t receiveBytes(LoadClient& client, std::uint8_t* buffer, std::size_t length);
    // The client of option -U, measured apart from the others.
    bool isOther(std::size_t index) const {
        return config.otherUnit >= 0 && index + 1 == clients.size();
    }
    const ReadRequestFraming& framingOf(std::size_t index) const {
        return isOther(index) ? otherFraming : framing;
    }
    bool limitReached() const { return config.requestLimit != 0 && answered >= config.requestLimit; }
    // Receive handlers; they take the time of arrival themselves, after the receive.
    void onReadable(std::size_t index);
    void onStreamReadable(std::size_t index);
    void onDatagramReadable(std::size_t index);
    // Handles the clients whose deadline has passed; returns the earliest deadline left.
    std::int64_t handleDeadlines(std::int64_t now, std::int64_t horizon);
    void countReply(ReplyStatus status);
    void startWindow(std::int64_t now);
    // Prints the report of the slice that ends `now` and starts the next one (option -W).
    void reportSlice(std::int64_t now);

    const LoadConfig config;
    const ReadRequestFraming framing;
    const ReadRequestFraming otherFraming;  // option -U; the same as `framing` without it
    // With a single client there is nothing to multiplex: it waits inside a blocking receive
    // bounded by SO_RCVTIMEO, which saves the epoll_wait call of every request.
    const bool waitInReceive;
    const std::int64_t reportNanos;  // length of a report slice; 0 without -W
    sockaddr_in serverAddress{};
    SocketHandle epoll;
    TlsClientContext tlsContext;  // mode tls
    std::vector<LoadClient> clients;

    bool measuring = false;
    std::uint64_t answered = 0;  // requests answered correctly, warm-up included (option -n)
    LatencyHistogram latencies;
    double latencySumMicros = 0.0;
    std::uint64_t windowRequests = 0;
    // The client of option -U, in the measured window.
    LatencyHistogram otherLatencies;
    LoadResult totals;  // whole-run counters

    // The report slice in progress (option -W).
    std::int64_t windowStartedAt = 0;
    std::int64_t sliceStart = 0;
    std::int64_t nextReportAt = 0;
    int sliceIndex = 0;
    std::uint64_t sliceRequests = 0;
    std::uint64_t sliceMaxMicros = 0;
    LoadResult sliceBaseline;  // `totals` as they were when the slice began
};
