#pragma once
// The counts of MetricsObserver in the Prometheus text exposition format (version 0.0.4),
// for /metrics: a HELP and a TYPE line per metric family, counters ending in _total, the
// reply latency as a histogram in seconds (cumulative _bucket{le=...}, then _sum and
// _count), label values escaped. Families whose labels name a reason list every reason,
// also at 0, so that a rate() over them starts from the first scrape.

#include <string>
#include <string_view>

#include "app/http/MetricsObserver.h"

class PrometheusText {
  public:
    // The Content-Type that /metrics answers with.
    static constexpr const char* CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

    static std::string format(const MetricsSnapshot& metrics);
    // A label value with '\\', '"' and line feeds escaped, as the format asks.
    static void appendLabelValue(std::string& out, std::string_view value);
};
