#pragma once
// What the API's routes reach: the tables of the served units and the lock that hands them
// over between the Modbus thread and the HTTP threads. Filled once by the simulator before
// the HTTP server starts; everything it points to outlives the server.

#include <memory>

#include "app/SimulatorProtocol.h"
#include "app/faults/FaultPlan.h"
#include "app/http/EventStream.h"
#include "app/http/MetricsObserver.h"
#include "app/images/DataImages.h"
#include "app/model/ModelUnits.h"
#include "app/units/UnitList.h"
#include "engine/ServiceLock.h"
#include "table/DiagnosticMbusDataTable.h"

struct ApiContext {
    // Held for every read or write of a table, a model value or the fault plan, briefly:
    // values are copied out under it and formatted after.
    ServiceLock* lock = nullptr;
    // Null without --model.
    const ModelUnits* models = nullptr;
    // One per slave address, as the simulator keeps them.
    DataImages::Tables diagnosticTables;
    const DataImages* images = nullptr;
    // The unit ids that get an answer.
    UnitList served;
    // What the Modbus thread counts (read without the lock), the fault plan (under the lock),
    // the trace's lines for the event streams, and the protocol whose needs a rule must meet.
    const MetricsObserver* metrics = nullptr;
    FaultPlan* faults = nullptr;
    EventStream* events = nullptr;
    SimulatorProtocol protocol = PROTOCOL_TCP;

    // The model table of a served unit, or null.
    [[nodiscard]] ModelTable* modelTable(int unit) const {
        return models != nullptr && served.contains(unit) ? models->table(unit) : nullptr;
    }
    // The diagnostic table of a served unit that no model device plays, or null.
    [[nodiscard]] DiagnosticMbusDataTable* diagnosticTable(int unit) const {
        if (!served.contains(unit) || (models != nullptr && models->table(unit) != nullptr))
            return nullptr;
        return diagnosticTables[static_cast<std::size_t>(unit)].get();
    }
};
