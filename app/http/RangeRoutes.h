#pragma once
// Raw ranges of any table of a served unit, with a model or without one:
// GET /api/units/{unit}/{table}?address=A&count=N and PUT with {"address": A, "values": [...]}
// (tables: coils, discrete_inputs, input_registers, holding_registers; addresses 0-based as
// on the wire; 1-2000 values, registers as 0-65535, bits as 0 or 1). The default image keeps
// holding and input registers in one store, and coils and discrete inputs in another, as a
// master sees them. On a model unit a write must fall on points (409 otherwise) and is stored
// as it is: a moving point overwrites it at its next read. And POST /api/reset: every unit
// back to its start values (zeros or the model's start values, then --load's values).

#include <httplib.h>

#include "app/http/ApiContext.h"

class RangeRoutes {
  public:
    // The context must outlive the server.
    static void registerOn(httplib::Server& server, const ApiContext& context);
};
