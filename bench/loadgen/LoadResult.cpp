/*
 * Derives the summary figures of a LoadResult and prints them either as a readable text block or
 * as one JSON object on a single line. Both printers read the same fields. Faults come from the
 * per-status reply counts, where every status but OK is a bad reply, plus the connection errors.
 * The option -U figures appear in either form only when otherUnit is set.
 */
#include "bench/loadgen/LoadResult.h"

// Sums the per-status counts and skips only the OK slot, so BAD_TRANSACTION and well-formed
// exception replies count as bad too. The slot order follows the ReplyStatus enum.
std::uint64_t LoadResult::badReplies() const {
    std::uint64_t bad = 0;
    for (std::size_t i = 0; i < replyChecks.size(); ++i) {
        if (static_cast<ReplyStatus>(i) != ReplyStatus::OK) {
            bad += replyChecks[i];
        }
    }
    return bad;
}

// A zero window, as when nothing was measured, yields 0 instead of a division by zero; 50000
// requests over 2.5 s give 20000/s.
double LoadResult::requestsPerSecond() const {
    return windowSeconds > 0.0 ? static_cast<double>(requests) / windowSeconds : 0.0;
}

// std::uint64_t may be unsigned long rather than unsigned long long, so each value is cast before
// it reaches a %llu conversion.
static unsigned long long asUll(std::uint64_t value) {
    return static_cast<unsigned long long>(value);
}

// The figures of the client of option -U, in the order unit, requests, p50, p99, max; nothing
// without that option, so that the output stays as it was.
static void printOtherUnit(std::FILE* out, const LoadResult& r, const char* format) {
    // Each format passed in must take exactly one int followed by four %llu conversions, since
    // fprintf cannot check the arguments against it.
    if (r.otherUnit >= 0) {
        std::fprintf(out, format, r.otherUnit, asUll(r.otherRequests), asUll(r.otherP50Micros),
                     asUll(r.otherP99Micros), asUll(r.otherMaxMicros));
    }
}

void printLoadResultText(std::FILE* out, const LoadResult& r) {
    // Pluralises the client count, giving "1 client" but "4 clients".
    std::fprintf(out, "mode %s, %d client%s, %.2f s measured after %.2f s warm-up\n",
                 loadModeName(r.mode), r.connections, r.connections == 1 ? "" : "s",
                 r.windowSeconds, r.warmupSeconds);
    std::fprintf(out, "requests    %llu (%.0f/s)\n", asUll(r.requests), r.requestsPerSecond());
    std::fprintf(out, "per client  min %llu, max %llu requests\n", asUll(r.minClientRequests),
                 asUll(r.maxClientRequests));
    std::fprintf(out, "latency us  p50 %llu, p99 %llu, max %llu, mean %.1f\n", asUll(r.p50Micros),
                 asUll(r.p99Micros), asUll(r.maxMicros), r.meanMicros);
    printOtherUnit(out, r,
                   "other unit  %d: %llu requests (the last client), latency us p50 %llu, "
                   "p99 %llu, max %llu\n");
    std::fprintf(out, "timeouts    %llu", asUll(r.timeouts));
    // Late replies are only reported for UDP, so the other modes omit that figure.
    if (r.mode == LoadMode::UDP) {
        std::fprintf(out, " (each resent; %llu late replies)", asUll(r.lateReplies));
    }
    std::fprintf(out, "\nerrors      %llu (connection %llu, reconnects %llu", asUll(r.errors()),
                 asUll(r.connectionErrors), asUll(r.reconnects));
    // Only the non-OK statuses that actually occurred are listed, inside the same parentheses as
    // the connection counts, so a clean run shows just connection and reconnects.
    for (std::size_t i = 0; i < r.replyChecks.size(); ++i) {
        const auto status = static_cast<ReplyStatus>(i);
        if (status != ReplyStatus::OK && r.replyChecks[i] != 0) {
            std::fprintf(out, ", %s %llu", replyStatusName(status), asUll(r.replyChecks[i]));
        }
    }
    // The leading parenthesis closes the errors list opened above.
    std::fprintf(out, ")\nsent        %llu requests, %llu replies in all (warm-up included)\n",
                 asUll(r.requestsSent), asUll(r.repliesTotal));
}

void printLoadResultJson(std::FILE* out, const LoadResult& r) {
    std::fprintf(out,
                 "{\"mode\": \"%s\", \"connections\": %d, \"warmup_seconds\": %.3f, "
                 "\"seconds\": %.6f, \"requests\": %llu, \"rps\": %.1f, "
                 "\"min_client_requests\": %llu, \"max_client_requests\": %llu, \"p50_us\": %llu, "
                 "\"p99_us\": %llu, \"max_us\": %llu, \"mean_us\": %.2f, \"timeouts\": %llu, "
                 "\"late_replies\": %llu, \"connection_errors\": %llu, \"reconnects\": %llu, "
                 "\"errors\": %llu, \"bad_replies\": {",
                 loadModeName(r.mode), r.connections, r.warmupSeconds, r.windowSeconds,
                 asUll(r.requests), r.requestsPerSecond(), asUll(r.minClientRequests),
                 asUll(r.maxClientRequests), asUll(r.p50Micros), asUll(r.p99Micros),
                 asUll(r.maxMicros), r.meanMicros, asUll(r.timeouts), asUll(r.lateReplies),
                 asUll(r.connectionErrors), asUll(r.reconnects), asUll(r.errors()));
    // Unlike the text form, every non-OK status is written even when it is zero, so bad_replies
    // always has the same keys. The separator puts a comma before each key but the first.
    const char* separator = "";
    for (std::size_t i = 0; i < r.replyChecks.size(); ++i) {
        const auto status = static_cast<ReplyStatus>(i);
        if (status != ReplyStatus::OK) {
            std::fprintf(out, "%s\"%s\": %llu", separator, replyStatusName(status),
                         asUll(r.replyChecks[i]));
            separator = ", ";
        }
    }
    std::fprintf(out, "}, \"requests_sent\": %llu, \"replies_total\": %llu", asUll(r.requestsSent),
                 asUll(r.repliesTotal));
    // The other_unit member goes inside the outer object, before that object is closed below, and
    // is absent without -U.
    printOtherUnit(out, r,
                   ", \"other_unit\": {\"unit\": %d, \"requests\": %llu, \"p50_us\": %llu, "
                   "\"p99_us\": %llu, \"max_us\": %llu}");
    std::fprintf(out, "}\n");
}
