#include "app/http/CountersJson.h"

#include "app/http/JsonText.h"

std::string CountersJson::format(const MetricsSnapshot& m) {
    nlohmann::json exceptions = nlohmann::json::object();
    for (unsigned code = 1; code < std::size(m.exceptions); ++code)
        if (m.exceptions[code] != 0) exceptions[std::to_string(code)] = m.exceptions[code];
    nlohmann::json drops = nlohmann::json::object();
    for (int reason = 0; reason < MetricsSnapshot::DROP_REASONS; ++reason)
        if (m.drops[reason] != 0)
            drops[dropReasonName(static_cast<DropReason>(reason))] = m.drops[reason];
    if (m.overflowed != 0) drops["receive_buffer_overflow"] = m.overflowed;
    nlohmann::json closed = nlohmann::json::object();
    for (int reason = 0; reason < MetricsSnapshot::CLOSE_REASONS; ++reason)
        if (m.closed[reason] != 0)
            closed[closeReasonName(static_cast<CloseReason>(reason))] = m.closed[reason];
    // Keys in the order of the trace's line.
    nlohmann::ordered_json counters;
    counters["rx"] = m.received;
    counters["tx"] = m.replies;
    counters["exceptions"] = exceptions;
    counters["drops"] = drops;
    counters["faults"] = m.faults;
    counters["held"] = m.held;
    counters["opened"] = m.opened;
    counters["closed"] = closed;
    return counters.dump();
}
