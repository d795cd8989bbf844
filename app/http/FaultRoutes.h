#pragma once
// The fault rules and the delay at run time (FaultControl): GET and POST /api/faults,
// PUT and DELETE /api/faults/{n}, PUT /api/faults/delay. A body is read and checked before
// the service lock is taken; under it only the plan changes or is copied out.

#include <httplib.h>

#include "app/http/ApiContext.h"

class FaultRoutes {
  public:
    // The context must outlive the server.
    static void registerOn(httplib::Server& server, const ApiContext& context);
};
