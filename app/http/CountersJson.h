#pragma once
// The counters that SIGUSR1 makes the trace write (its COUNTERS line), as one JSON object
// with the same keys, for the control API:
//
//   {"rx":12,"tx":11,"exceptions":{"2":1},"drops":{"checksum_mismatch":1},"faults":0,
//    "held":0,"opened":1,"closed":{"peer_closed":1}}
//
// Groups list only what is not 0, as the trace does.

#include <string>

#include "app/http/MetricsObserver.h"

class CountersJson {
  public:
    static std::string format(const MetricsSnapshot& metrics);
};
