#pragma once
// Figures of one load run and their two printed forms.

#include <array>
#include <cstdint>
#include <cstdio>

#include "bench/loadgen/LoadConfig.h"
#include "bench/loadgen/ReadRequestFraming.h"

struct LoadResult {
    LoadMode mode = LoadMode::TCP;
    int connections = 0;
    double warmupSeconds = 0.0;

    // The measured window only.
    double windowSeconds = 0.0;
    std::uint64_t requests = 0;  // requests answered correctly
    std::uint64_t p50Micros = 0;
    std::uint64_t p99Micros = 0;
    std::uint64_t maxMicros = 0;
    double meanMicros = 0.0;
    // Requests answered correctly per client: the fewest and the most any client got.
    std::uint64_t minClientRequests = 0;
    std::uint64_t maxClientRequests = 0;
    // Option -U: the unit of the last client, -1 without it. That client's replies count in
    // none of the figures above, only in these.
    int otherUnit = -1;
    std::uint64_t otherRequests = 0;
    std::uint64_t otherP50Micros = 0;
    std::uint64_t otherP99Micros = 0;
    std::uint64_t otherMaxMicros = 0;

    // The whole run, warm-up included: faults are faults whenever they happen.
    std::uint64_t timeouts = 0;          // replies not there in time (TCP: reopened; UDP: resent)
    std::uint64_t lateReplies = 0;       // UDP: replies that came after their request was done
    std::uint64_t connectionErrors = 0;  // peer closed, failed connect, receive or send
    std::uint64_t reconnects = 0;
    std::array<std::uint64_t, static_cast<std::size_t>(ReplyStatus::COUNT_OF_STATUSES)>
        replyChecks{};               // per status; OK counts the good replies
    std::uint64_t repliesTotal = 0;  // every complete reply received: what the server served
    std::uint64_t requestsSent = 0;  // every request sent, UDP retries included

    std::uint64_t badReplies() const;  // replies that failed a check (exceptions included)
    std::uint64_t errors() const { return badReplies() + connectionErrors; }
    double requestsPerSecond() const;
};

void printLoadResultText(std::FILE* out, const LoadResult& result);
void printLoadResultJson(std::FILE* out, const LoadResult& result);
