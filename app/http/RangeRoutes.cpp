/*
 * Serves raw reads and writes of any table of a served unit over HTTP, and a reset of every unit.
 * Each handler first resolves the path through rangeOf into a Range, which points at the unit's
 * ModelTable, its DiagnosticMbusDataTable, or both. The input is validated without the service
 * lock, and the tables are touched only inside a lock_guard on context.lock. readValues and
 * writeValues choose the store for each element: model words through storeArray, otherwise the
 * diagnostic bits or registers. putRange writes and then reads back under the same hold, so its
 * reply echoes what was stored.
 */
#include "app/http/RangeRoutes.h"

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/http/JsonReply.h"
#include "app/http/WriteRequest.h"
#include "app/model/MotionText.h"
#include "app/model/MotionTime.h"

namespace {

using json = nlohmann::json;

// The two capture groups come back as request.matches[1], the unit digits, and request.matches[2],
// the table name; a path that does not fit the pattern never reaches these handlers.
constexpr const char* TABLE_PATTERN =
    R"(/api/units/(\d+)/(coils|discrete_inputs|input_registers|holding_registers))";

// The range a request names, and where its values live.
struct Range {
    int unit = -1;
    ModelMap::Table table = ModelMap::HOLDING_REGISTERS;
    bool bits = false;
    // rangeOf sets both pointers when a unit has both tables; readValues and writeValues test
    // model first, so the model then wins for ranges.
    ModelTable* model = nullptr;
    DiagnosticMbusDataTable* diagnostic = nullptr;
};

// Any name other than the three tested falls back to holding registers; the route pattern admits
// only the four table names, so the fallback serves holding_registers itself.
ModelMap::Table tableNamed(const std::string& name) {
    if (name == "coils") return ModelMap::COILS;
    if (name == "discrete_inputs") return ModelMap::DISCRETE_INPUTS;
    if (name == "input_registers") return ModelMap::INPUT_REGISTERS;
    return ModelMap::HOLDING_REGISTERS;
}

// The unit and table of the path, or false after a 404.
bool rangeOf(const ApiContext& context, const httplib::Request& request,
             httplib::Response& response, Range& range) {
    const std::string& unitText = request.matches[1].str();
    // Only texts of up to three digits are converted, so std::stoi can neither overflow nor meet a
    // sign, since the pattern takes only digits; a longer text such as 0007 becomes -1 and gets
    // the 404.
    range.unit = unitText.size() <= 3 ? std::stoi(unitText) : -1;
    range.table = tableNamed(request.matches[2].str());
    range.bits = range.table == ModelMap::COILS || range.table == ModelMap::DISCRETE_INPUTS;
    // Units outside [0, UNIT_COUNT) are never looked up, so both pointers stay null and the
    // request ends in 404.
    if (range.unit >= 0 && range.unit < UnitList::UNIT_COUNT) {
        range.model = context.modelTable(range.unit);
        range.diagnostic = context.diagnosticTable(range.unit);
    }
    if (range.model != nullptr || range.diagnostic != nullptr) return true;
    JsonReply::error(response, 404, "unit " + unitText + " is not served");
    return false;
}

// The array of a unit's ModelStore that serves table (an aliased table lives in another).
ModelStore::Array storeArray(const UnitModel& unit, ModelMap::Table table) {
    // The cast below assumes ModelStore::Array numbers the four tables as ModelMap::Table does;
    // for example, input registers of a unit flagged inputRegistersAreHolding are read and written
    // in the holding array.
    if (table == ModelMap::INPUT_REGISTERS && unit.inputRegistersAreHolding)
        return ModelStore::HOLDING_REGISTERS;
    if (table == ModelMap::DISCRETE_INPUTS && unit.discreteInputsAreCoils) return ModelStore::COILS;
    return static_cast<ModelStore::Array>(table);
}

// A decimal query parameter within [low, high], or false.
bool parameter(const httplib::Request& request, const char* name, int low, int high, int& value) {
    const std::string text = request.get_param_value(name);
    // Capping the text at five digits keeps std::stoi within int, and the digit test rejects
    // signs, spaces and an absent parameter (empty text); 99999 then fails the range test instead.
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::stoi(text);
    return value >= low && value <= high;
}

// Under the lock.
void readValues(const Range& range, int address, std::vector<std::uint16_t>& values) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        const int at = address + static_cast<int>(i);
        if (range.model != nullptr) {
            const UnitModel& unit = range.model->modelMap().unit();
            values[i] = range.model->words()[ModelStore::word(storeArray(unit, range.table), at)];
        } else if (range.bits) {
            values[i] = range.diagnostic->getStore().bits[at] != 0 ? 1 : 0;
        } else {
            values[i] = static_cast<std::uint16_t>(range.diagnostic->getStore().registers[at]);
        }
    }
}

// Under the lock.
void writeValues(const Range& range, const WriteRequest::RangeWrite& write) {
    for (std::size_t i = 0; i < write.values.size(); ++i) {
        const int at = write.address + static_cast<int>(i);
        const std::uint16_t value = write.values[i];
        if (range.model != nullptr) {
            const UnitModel& unit = range.model->modelMap().unit();
            range.model->words()[ModelStore::word(storeArray(unit, range.table), at)] = value;
        } else if (range.bits) {
            range.diagnostic->getStore().bits[at] = static_cast<std::uint8_t>(value);
        } else {
            range.diagnostic->getStore().registers[at] = static_cast<std::int16_t>(value);
        }
    }
}

void sendValues(httplib::Response& response, const Range& range, const std::string& table,
                int address, const std::vector<std::uint16_t>& values) {
    JsonReply::send(
        response,
        {{"unit", range.unit}, {"table", table}, {"address", address}, {"values", values}});
}

void getRange(const ApiContext& context, const httplib::Request& request,
              httplib::Response& response) {
    Range range;
    if (!rangeOf(context, request, response, range)) return;
    int address = 0;
    int count = 0;
    if (!parameter(request, "address", 0, WriteRequest::ADDRESS_COUNT - 1, address) ||
        !parameter(request, "count", 1, WriteRequest::MAX_RANGE_COUNT, count)) {
        JsonReply::error(response, 400, "address=0-65535 and count=1-2000 are required");
        return;
    }
    // Example: address ADDRESS_COUNT - 10 with count 20 passes both parameter checks but ends 10
    // past the last address, so it is refused here before any store is indexed.
    if (address + count > WriteRequest::ADDRESS_COUNT) {
        JsonReply::error(response, 400, "the range goes past address 65535");
        return;
    }
    std::vector<std::uint16_t> values(static_cast<std::size_t>(count));
    {
        const std::lock_guard<ServiceLock> held(*context.lock);
        readValues(range, address, values);
    }
    sendValues(response, range, request.matches[2].str(), address, values);
}

void putRange(const ApiContext& context, const httplib::Request& request,
              httplib::Response& response) {
    Range range;
    if (!rangeOf(context, request, response, range)) return;
    WriteRequest::RangeWrite write;
    std::string why;
    if (!WriteRequest::parseRange(request.body, range.bits, write, why)) {
        JsonReply::error(response, 400, why);
        return;
    }
    const auto count = static_cast<int>(write.values.size());
    // Only model units are checked: fullRange yields null when some address of the range has no
    // point, whereas diagnostic tables take any range that parseRange lets through. The check runs
    // before the lock is taken.
    if (range.model != nullptr &&
        range.model->modelMap().fullRange(range.table, write.address, count, 0) == nullptr) {
        JsonReply::error(response, 409, "the range holds addresses without a point of the model");
        return;
    }
    {
        const std::lock_guard<ServiceLock> held(*context.lock);
        writeValues(range, write);
        // Reading back into write.values under the same hold makes the reply show what the store
        // now holds; for example, a bit written to a diagnostic table comes back normalised to 0
        // or 1.
        readValues(range, write.address, write.values);
    }
    sendValues(response, range, request.matches[2].str(), write.address, write.values);
}

// Every served unit back to its start values, one unit per hold of the lock.
void reset(const ApiContext& context, const httplib::Request& request,
           httplib::Response& response) {
    // accept runs first so that parse, which throws on malformed JSON, only ever sees valid text;
    // valid arrays and scalars are still refused.
    if (!json::accept(request.body) || !json::parse(request.body).is_object()) {
        JsonReply::error(response, 400, "the body must be a JSON object, {} will do");
        return;
    }
    // Counts every unit that has either table, and is sent back in the reply.
    int units = 0;
    for (int unit = 0; unit < UnitList::UNIT_COUNT; ++unit) {
        ModelTable* model = context.modelTable(unit);
        DiagnosticMbusDataTable* diagnostic = context.diagnosticTable(unit);
        if (model == nullptr && diagnostic == nullptr) continue;
        ++units;
        // The lock is taken per unit and released at the end of each iteration, including every
        // continue, so Modbus traffic can run between units.
        const std::lock_guard<ServiceLock> held(*context.lock);
        // A unit with a diagnostic table is cleared and skips the model steps, even if it also has
        // a model.
        if (diagnostic != nullptr) {
            diagnostic->clear();
            continue;
        }
        model->restoreStartValues();
        UnitMotion* motion = context.models->motion(unit);
        if (motion == nullptr) continue;
        // Stateful behaviours restart from their start values.
        const UnitModel& device = model->modelMap().unit();
        const MotionTime now = MotionTime::now();
        for (std::size_t i = 0; i < device.points.size(); ++i) {
            const ModelPoint& point = device.points[i];
            // Points without a behaviour, and points whose motion kind is time driven, are
            // skipped; every other point is restarted through motion->set from point.value, with
            // one shared now for the whole unit.
            if (point.behaviour == ModelPoint::NO_BEHAVIOUR ||
                MotionText::timeDriven(
                    device.behaviours[static_cast<std::size_t>(point.behaviour)].motion.kind))
                continue;
            motion->set(i, point.value, now, *model);
        }
    }
    {
        const std::lock_guard<ServiceLock> held(*context.lock);
        // This runs once, after every unit has been reset, so the loaded values are laid over the
        // start values rather than being replaced by them.
        context.images->rewriteLoadedValues(context.diagnosticTables, context.models);
    }
    JsonReply::send(response, {{"reset", true}, {"units", units}});
}

}  // namespace

void RangeRoutes::registerOn(httplib::Server& server, const ApiContext& context) {
    // The lambdas capture this pointer by value, so the ApiContext must stay alive for as long as
    // the server can call them.
    const ApiContext* api = &context;
    server.Get(TABLE_PATTERN, [api](const httplib::Request& request, httplib::Response& response) {
        getRange(*api, request, response);
    });
    server.Put(TABLE_PATTERN, [api](const httplib::Request& request, httplib::Response& response) {
        putRange(*api, request, response);
    });
    server.Post("/api/reset", [api](const httplib::Request& request, httplib::Response& response) {
        reset(*api, request, response);
    });
}
