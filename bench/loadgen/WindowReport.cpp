/*
 * Rates and printing of one window slice. Both printers take the rate from requestsPerSecond: the
 * text form is one aligned line for a person, the JSON form one object per line.
 */
#include "bench/loadgen/WindowReport.h"

static unsigned long long asUll(std::uint64_t value) {
    return static_cast<unsigned long long>(value);
}

// A zero-length slice gives 0 instead of dividing by zero; e.g. 4500 requests over 1.5 s give 3000
// per second.
static double perSecond(std::uint64_t count, double seconds) {
    return seconds > 0.0 ? static_cast<double>(count) / seconds : 0.0;
}

double WindowReport::requestsPerSecond() const { return perSecond(requests, seconds); }

double WindowReport::minClientRequestsPerSecond() const {
    return perSecond(minClientRequests, seconds);
}

void printWindowReportText(std::FILE* out, const WindowReport& r) {
    // The errors figure here is connection errors plus bad replies; the JSON line keeps the two
    // apart.
    std::fprintf(out,
                 "window %d  %6.1f-%6.1f s  %8.0f req/s  per client min %llu max %llu  "
                 "max latency %llu us  timeouts %llu  errors %llu\n",
                 r.index, r.startSeconds, r.startSeconds + r.seconds, r.requestsPerSecond(),
                 asUll(r.minClientRequests), asUll(r.maxClientRequests), asUll(r.maxMicros),
                 asUll(r.timeouts), asUll(r.connectionErrors + r.badReplies));
    // Flushed at once so each slice shows up while the run continues, even when out is buffered.
    std::fflush(out);
}

void printWindowReportJson(std::FILE* out, const WindowReport& r) {
    std::fprintf(out,
                 "{\"window\": %d, \"start_seconds\": %.3f, \"seconds\": %.6f, \"requests\": %llu, "
                 "\"rps\": %.1f, \"min_client_requests\": %llu, \"min_client_rps\": %.1f, "
                 "\"max_client_requests\": %llu, \"max_us\": %llu, \"timeouts\": %llu, "
                 "\"connection_errors\": %llu, \"bad_replies\": %llu}\n",
                 r.index, r.startSeconds, r.seconds, asUll(r.requests), r.requestsPerSecond(),
                 asUll(r.minClientRequests), r.minClientRequestsPerSecond(),
                 asUll(r.maxClientRequests), asUll(r.maxMicros), asUll(r.timeouts),
                 asUll(r.connectionErrors), asUll(r.badReplies));
    // The reader follows the run live.
    std::fflush(out);
}
