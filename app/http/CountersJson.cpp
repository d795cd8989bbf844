/*
 * Turns a metrics snapshot into the control API's counters as one line of JSON. Each group
 * (exception codes, drop and close reasons, and the device leg's refusals and link events) is
 * first built as an object holding only its non-zero entries, named by that reason's name
 * function. The top-level keys are then set in a fixed order, and the upstream object is added
 * only when the snapshot has a device leg.
 */
#include "app/http/CountersJson.h"

#include "app/http/JsonText.h"

std::string CountersJson::format(const MetricsSnapshot& m) {
    nlohmann::json exceptions = nlohmann::json::object();
    // Index 0 is never listed, and each other code becomes its decimal text as the key, so
    // exceptions[2] == 1 gives {"2":1}.
    for (unsigned code = 1; code < std::size(m.exceptions); ++code)
        if (m.exceptions[code] != 0) exceptions[std::to_string(code)] = m.exceptions[code];
    nlohmann::json drops = nlohmann::json::object();
    for (int reason = 0; reason < MetricsSnapshot::DROP_REASONS; ++reason)
        if (m.drops[reason] != 0)
            drops[dropReasonName(static_cast<DropReason>(reason))] = m.drops[reason];
    // Overflows are counted apart from the drop reasons but shown inside the drops group.
    if (m.overflowed != 0) drops["receive_buffer_overflow"] = m.overflowed;
    nlohmann::json closed = nlohmann::json::object();
    for (int reason = 0; reason < MetricsSnapshot::CLOSE_REASONS; ++reason)
        if (m.closed[reason] != 0)
            closed[closeReasonName(static_cast<CloseReason>(reason))] = m.closed[reason];
    // Keys in the order of the trace's line.
    nlohmann::ordered_json counters;
    // The groups are plain json objects, whose keys come out sorted by name; ordered_json keeps
    // these keys in the order they are set.
    counters["rx"] = m.received;
    counters["tx"] = m.replies;
    counters["exceptions"] = exceptions;
    counters["drops"] = drops;
    counters["faults"] = m.faults;
    counters["held"] = m.held;
    counters["opened"] = m.opened;
    counters["closed"] = closed;
    // With --upstream, the trace's DEV_COUNTERS line.
    if (m.upstream) {
        const MetricsSnapshot::Upstream& device = m.device;
        nlohmann::json refused = nlohmann::json::object();
        for (int reason = 0; reason < MetricsSnapshot::REFUSALS; ++reason)
            if (device.refused[reason] != 0)
                refused[replyRefusalName(static_cast<ReplyRefusal>(reason))] =
                    device.refused[reason];
        nlohmann::json link = nlohmann::json::object();
        for (int event = 0; event < MetricsSnapshot::LINK_EVENTS; ++event)
            if (device.link[event] != 0)
                link[upstreamLinkName(static_cast<UpstreamLinkEvent>(event))] = device.link[event];
        nlohmann::ordered_json upstream;
        upstream["tx"] = device.sent;
        upstream["rx"] = device.replies;
        upstream["timeouts"] = device.timeouts;
        upstream["refused"] = refused;
        upstream["link"] = link;
        upstream["busy"] = device.busy;
        upstream["unreachable"] = device.unreachable;
        counters["upstream"] = upstream;
    }
    // No indent is given, so the dump is a single line.
    return counters.dump();
}
