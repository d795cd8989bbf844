/*
 * Formats a MetricsSnapshot as Prometheus text exposition in a single string. Writer appends each
 * family's HELP and TYPE lines and then its sample lines. histogram turns the snapshot's separate
 * bucket counts into the cumulative le buckets Prometheus expects. The device leg is added only
 * when the snapshot says --upstream was used.
 */
#include "app/http/PrometheusText.h"

#include <cstdio>

namespace {

class Writer {
  public:
    explicit Writer(std::string& text) : out(text) {}

    // Writes the HELP line, then the TYPE line. Callers emit a family's header before any of its
    // samples.
    void family(std::string_view name, std::string_view type, std::string_view help) {
        out.append("# HELP ").append(name).append(" ").append(help).append("\n");
        out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
    }
    void sample(std::string_view name, std::uint64_t value) {
        out.append(name).append(" ").append(std::to_string(value)).append("\n");
    }
    void sample(std::string_view name, std::string_view label, std::string_view labelValue,
                std::uint64_t value) {
        // Only the label's value is escaped. The metric name and label name are written as they
        // are given.
        out.append(name).append("{").append(label).append("=\"");
        PrometheusText::appendLabelValue(out, labelValue);
        out.append("\"} ").append(std::to_string(value)).append("\n");
    }
    void sample(std::string_view name, std::string_view label, std::uint64_t labelValue,
                std::uint64_t value) {
        // A numeric label value is written as decimal text: for example, function code 3 gives
        // function_code="3".
        sample(name, label, std::to_string(labelValue), value);
    }
    void seconds(std::string_view name, std::uint64_t nanoseconds) {
        char text[32];
        // Nanoseconds are printed as seconds with nine decimals: for example, 1500000 ns prints as
        // 0.001500000.
        std::snprintf(text, sizeof text, "%.9f", static_cast<double>(nanoseconds) * 1e-9);
        out.append(name).append(" ").append(text).append("\n");
    }
    // The _bucket, _sum and _count samples of a histogram of MetricsSnapshot's latency
    // buckets.
    void histogram(const std::string& name, const std::uint64_t buckets[],
                   std::uint64_t sumNanoseconds);

  private:
    std::string& out;
};

// A bucket's bound in seconds, without trailing zeros: 0.00005, 0.001, 1.
std::string boundText(std::int64_t microseconds) {
    char text[32];
    // For example, 50 µs prints as "0.000050", and stripping the trailing zeros leaves "0.00005".
    // 1000000 µs prints as "1.000000", becomes "1." once the zeros go, and then "1" once the point
    // goes.
    std::snprintf(text, sizeof text, "%.6f", static_cast<double>(microseconds) * 1e-6);
    std::string bound(text);
    while (bound.back() == '0') bound.pop_back();
    if (bound.back() == '.') bound.pop_back();
    return bound;
}

void Writer::histogram(const std::string& name, const std::uint64_t buckets[],
                       std::uint64_t sumNanoseconds) {
    // The snapshot's buckets are not cumulative, so this running sum is what each le line shows.
    // For example, bucket counts 3, 0, 2 print as 3 for le 0.00005, 3 for le 0.0001 and 5 for le
    // 0.00025. The last bucket is labelled +Inf.
    std::uint64_t cumulative = 0;
    for (int bucket = 0; bucket < MetricsSnapshot::LATENCY_BUCKETS; ++bucket) {
        cumulative += buckets[bucket];
        const bool last = bucket == MetricsSnapshot::LATENCY_BUCKETS - 1;
        sample(name + "_bucket", "le",
               last ? std::string("+Inf") : boundText(MetricsSnapshot::LATENCY_BOUNDS_US[bucket]),
               cumulative);
    }
    seconds(name + "_sum", sumNanoseconds);
    // The buckets' sum, not the count read on its own: _count must equal the +Inf bucket.
    sample(name + "_count", cumulative);
}

// The device leg of --upstream.
void upstream(Writer& w, const MetricsSnapshot::Upstream& device) {
    // The five counter families and the latency histogram of the device leg. Refusals and link
    // events share the errors family, distinguished by reason.
    w.family("kelvro_upstream_requests_total", "counter", "Requests passed on to the device.");
    w.sample("kelvro_upstream_requests_total", device.sent);
    w.family("kelvro_upstream_replies_total", "counter",
             "Replies of the device that passed every check.");
    w.sample("kelvro_upstream_replies_total", device.replies);
    w.family("kelvro_upstream_timeouts_total", "counter",
             "Requests the device did not answer in time (exception 0x0B to the master).");
    w.sample("kelvro_upstream_timeouts_total", device.timeouts);
    w.family("kelvro_upstream_errors_total", "counter",
             "Replies refused and failures of the link to the device, by reason.");
    for (int reason = 0; reason < MetricsSnapshot::REFUSALS; ++reason) {
        const auto refusal = static_cast<ReplyRefusal>(reason);
        // NONE is never a refusal, so it gets no sample.
        if (refusal != ReplyRefusal::NONE)
            w.sample("kelvro_upstream_errors_total", "reason", replyRefusalName(refusal),
                     device.refused[reason]);
    }
    for (int event = 0; event < MetricsSnapshot::LINK_EVENTS; ++event) {
        const auto link = static_cast<UpstreamLinkEvent>(event);
        // REESTABLISHED is not a failure. It is reported on its own, under reconnects, below.
        if (link != UpstreamLinkEvent::REESTABLISHED)
            w.sample("kelvro_upstream_errors_total", "reason", upstreamLinkName(link),
                     device.link[event]);
    }
    w.family("kelvro_upstream_reconnects_total", "counter",
             "Links to the device established again after a loss.");
    w.sample("kelvro_upstream_reconnects_total",
             device.link[static_cast<int>(UpstreamLinkEvent::REESTABLISHED)]);
    w.family("kelvro_upstream_gateway_exceptions_total", "counter",
             "Requests the pass-through answered for the device, by exception code: 6 queue "
             "full, 10 device unreachable, 11 no reply in time.");
    w.sample("kelvro_upstream_gateway_exceptions_total", "exception_code", 6, device.busy);
    w.sample("kelvro_upstream_gateway_exceptions_total", "exception_code", 10, device.unreachable);
    // The timeouts count appears twice: here as exception 11, and above as the timeouts counter.
    w.sample("kelvro_upstream_gateway_exceptions_total", "exception_code", 11, device.timeouts);
    w.family("kelvro_upstream_latency_seconds", "histogram",
             "Time from a request written to the device to its reply complete.");
    // The device's latency sum is kept in microseconds, and histogram expects nanoseconds: for
    // example, 2500 µs becomes 2500000 ns, which prints as 0.002500000 s.
    constexpr std::uint64_t NS_PER_US = 1000;
    w.histogram("kelvro_upstream_latency_seconds", device.latencyBuckets,
                device.latencySumUs * NS_PER_US);
}

}  // namespace

void PrometheusText::appendLabelValue(std::string& out, std::string_view value) {
    // Escapes backslash, double quote and newline, and copies every other byte as it is. For
    // example, a"b becomes a\"b.
    for (const char c : value) {
        if (c == '\\' || c == '"') {
            out.push_back('\\');
            out.push_back(c);
        } else if (c == '\n') {
            out.append("\\n");
        } else {
            out.push_back(c);
        }
    }
}

std::string PrometheusText::format(const MetricsSnapshot& m) {
    std::string text;
    // A starting size for the output. The string still grows if the families need more room.
    text.reserve(8192);
    Writer w(text);

    w.family("kelvro_frames_received_total", "counter", "Complete frames received, served or not.");
    w.sample("kelvro_frames_received_total", m.received);

    w.family("kelvro_requests_total", "counter", "Requests received, by function code.");
    // Function codes with a count of zero are left out. Drop and close reasons, by contrast, are
    // always printed, even at zero.
    for (unsigned code = 0; code < std::size(m.requests); ++code)
        if (m.requests[code] != 0)
            w.sample("kelvro_requests_total", "function_code", code, m.requests[code]);

    w.family("kelvro_replies_total", "counter",
             "Replies sent, by exception code (none: a normal reply).");
    // Exception 0 counts normal replies, so it is labelled "none" rather than "0".
    if (m.exceptions[0] != 0)
        w.sample("kelvro_replies_total", "exception_code", "none", m.exceptions[0]);
    for (unsigned code = 1; code < std::size(m.exceptions); ++code)
        if (m.exceptions[code] != 0)
            w.sample("kelvro_replies_total", "exception_code", code, m.exceptions[code]);

    w.family("kelvro_drops_total", "counter", "Frames that got no reply, by reason.");
    for (int reason = 0; reason < MetricsSnapshot::DROP_REASONS; ++reason)
        w.sample("kelvro_drops_total", "reason", dropReasonName(static_cast<DropReason>(reason)),
                 m.drops[reason]);
    // Kernel receive-buffer overflows are reported as one more reason in the drops family, after
    // the DropReason values.
    w.sample("kelvro_drops_total", "reason", "receive_buffer_overflow", m.overflowed);

    w.family("kelvro_closes_total", "counter", "Connections closed, by reason.");
    for (int reason = 0; reason < MetricsSnapshot::CLOSE_REASONS; ++reason)
        w.sample("kelvro_closes_total", "reason", closeReasonName(static_cast<CloseReason>(reason)),
                 m.closed[reason]);

    w.family("kelvro_faults_total", "counter",
             "Faults injected by --fault rules, by the rule's number.");
    // Rules are numbered from 1 in the label, so index 0 prints as rule="1". Rules that never
    // fired are left out.
    for (unsigned rule = 0; rule < std::size(m.faultsByRule); ++rule)
        if (m.faultsByRule[rule] != 0)
            w.sample("kelvro_faults_total", "rule", rule + 1, m.faultsByRule[rule]);

    w.family("kelvro_replies_held_total", "counter", "Replies held back for a delay.");
    w.sample("kelvro_replies_held_total", m.held);

    w.family("kelvro_connections_opened_total", "counter", "Connections accepted.");
    w.sample("kelvro_connections_opened_total", m.opened);

    w.family("kelvro_open_connections", "gauge", "Connections open now.");
    w.sample("kelvro_open_connections", m.openConnections);

    w.family("kelvro_reply_latency_seconds", "histogram",
             "Time from a request complete to its reply sent.");
    w.histogram("kelvro_reply_latency_seconds", m.latencyBuckets, m.latencySumNs);
    // The device leg comes last, and only when the snapshot has upstream set. Otherwise its
    // families do not appear at all.
    if (m.upstream) upstream(w, m.device);
    return text;
}
