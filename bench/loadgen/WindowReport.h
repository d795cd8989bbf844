#pragma once
// Figures of one slice of the measured window (option -W), printed as soon as the slice
// ends. The per-client minimum is what shows a starved connection: the window's total can
// look healthy while one client gets nothing.

#include <cstdint>
#include <cstdio>

struct WindowReport {
    int index = 0;              // 1 for the first slice
    double startSeconds = 0.0;  // from the start of the measured window
    double seconds = 0.0;       // length of this slice
    std::uint64_t requests = 0;           // requests answered correctly in the slice
    std::uint64_t minClientRequests = 0;  // the same, for the client that got the fewest
    std::uint64_t maxClientRequests = 0;
    std::uint64_t maxMicros = 0;  // worst latency of a request completed in the slice
    // Faults counted during the slice.
    std::uint64_t timeouts = 0;
    std::uint64_t connectionErrors = 0;
    std::uint64_t badReplies = 0;

    double requestsPerSecond() const;
    double minClientRequestsPerSecond() const;
};

void printWindowReportText(std::FILE* out, const WindowReport& report);
// One JSON object per line, told apart from the final result by its "window" member.
void printWindowReportJson(std::FILE* out, const WindowReport& report);
