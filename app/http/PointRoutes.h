#pragma once
// The API's units and points: GET /api/units, GET /api/units/{unit}/points and
// GET/PUT /api/units/{unit}/points/{name}. A point read brings the unit's values that move
// up to now, as a master's read would (a per-read counter does not count it). A PUT sets the
// value as a reaction of the model does: a stateful behaviour restarts from it, a point that
// moves with time alone refuses it (409), and no on_write reaction follows, since no master
// wrote it.

#include <httplib.h>

#include "app/http/ApiContext.h"

class PointRoutes {
  public:
    // The context must outlive the server.
    static void registerOn(httplib::Server& server, const ApiContext& context);
};
