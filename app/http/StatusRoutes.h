#pragma once
// What the Modbus side has done, read without the service lock from the counts that the
// Modbus thread publishes (MetricsObserver): GET /metrics in the Prometheus text format and
// GET /api/counters, the counters of SIGUSR1's COUNTERS line as JSON.

#include <httplib.h>

#include "app/http/ApiContext.h"

class StatusRoutes {
  public:
    // The context must outlive the server.
    static void registerOn(httplib::Server& server, const ApiContext& context);
};
