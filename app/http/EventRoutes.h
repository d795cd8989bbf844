#pragma once
// GET /api/events?unit=1,3-5&function=3,16&event=RX,TX: the trace's JSON lines as
// Server-Sent Events (EventStream), filtered; 503 when every stream is taken. A stream that
// has nothing to send for IDLE_MS sends a comment, which is how a closed client is found.

#include <httplib.h>

#include "app/http/ApiContext.h"

class EventRoutes {
  public:
    static constexpr int IDLE_MS = 1000;

    // The context must outlive the server.
    static void registerOn(httplib::Server& server, const ApiContext& context);
};
